// Grid pages written row by row as text answer what the grid of JSON rows answers; settings posts
// are checked against their fields' rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "qxroute_test_support.h"
#include "qxweb.h"

namespace {

struct cRow {
    uint32 mId;
    uint64 mNumber;
    const char* mText;
};

// The same rows through both grids: their bodies and statuses.
std::pair<qxtest::cRouteReply, qxtest::cRouteReply> BothGrids(const std::vector<cRow>& rows, uint32 records,
                                                              const std::map<std::string, std::string>& query) {
    const auto json = [&](cHttpTransaction* t) {
        return qxweb::Grid(t, {"id", "name"}, [&](cDBPredicate&, Json::Value& out) {
            for (const cRow& r : rows)
                out.append(qxweb::GridRow(r.mId, [&](Json::Value& cells) {
                    cells.append(Json::UInt64(r.mNumber));
                    cells.append(r.mText != nullptr ? r.mText : "");
                }));
            return records;
        });
    };
    const auto text = [&](cHttpTransaction* t) {
        return qxweb::GridText(t, {"id", "name"}, [&](cDBPredicate&, qxweb::cGridRows& out) {
            for (const cRow& r : rows) {
                out.Row(r.mId);
                out.Cell(r.mNumber);
                out.Cell(r.mText);
            }
            return records;
        });
    };
    const int32 get = cZKHttpRequest::kMethodGet;
    return {qxtest::CallRoute(json, get, "/grid", "", query), qxtest::CallRoute(text, get, "/grid", "", query)};
}

TEST(QxwebGrid, RowsWrittenAsTextAnswerWhatTheJsonRowsAnswer) {
    const std::map<std::string, std::string> page = {{"sidx", "id"}, {"sord", "asc"}, {"page", "3"}, {"rows", "2"}};
    const struct {
        const char* mWhat;
        std::vector<cRow> mRows;
        uint32 mRecords;
    } cases[] = {
        {"no row", {}, 0},
        {"one row", {{7, 0, "plain"}}, 5},
        {"texts to escape",
         {{1, 18446744073709551615ull, "quote \" backslash \\ slash / tab \t line \n bell \x07"},
          {4294967295u, 42, "caf\xc3\xa9 \xf0\x9f\x8e\xb5 <b>&amp;</b>"},
          {3, 1, nullptr}},
         25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const auto [json, text] = BothGrids(c.mRows, c.mRecords, page);
        ASSERT_TRUE(json.answered);
        ASSERT_TRUE(text.answered);
        EXPECT_EQ(text.body, json.body);
        EXPECT_EQ(text.json["rows"].size(), c.mRows.size());
    }
    // A refused request is refused alike.
    const auto [json, text] = BothGrids({{1, 1, "x"}}, 1, {{"sidx", "x;DROP"}, {"sord", "asc"}});
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.body, json.body);
}

}  // namespace

// A settings post's fields against their rules: what passes and the refusal's message.
TEST(QxwebSettings, FieldsAreCheckedAgainstTheirRulesAndAPostKeepsWhatItLeavesOut) {
    const struct {
        const char* body;
        const char* message;  // "" when taken
    } cases[] = {
        {R"({"port":1,"on":true,"name":"a+b%41 c"})", ""},
        {R"({"port":"65535","on":"false"})", ""},  // pages that post every value as text
        {R"({"other":[1]})", ""},                  // members without a rule are not looked at
        {R"({"port":0})", "port must be between 1 and 65535"},
        {R"({"port":65536})", "port must be between 1 and 65535"},
        {R"({"port":-5})", "port must be between 1 and 65535"},
        {R"({"port":99999999999999999999})", "port must be between 1 and 65535"},
        {R"({"port":1.5})", "port must be a whole number"},
        {R"({"port":"12a"})", "port must be a whole number"},
        {R"({"port":true})", "port must be a whole number"},
        {R"({"on":"maybe"})", "on must be true or false"},
        {R"({"on":5})", "on must be true or false"},
        {R"({"name":"123456789"})", "name must be at most 8 bytes long"},
        {R"({"name":5})", "name must be a text"},
        {R"({"name":null})", "name must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string message;
        const auto reply = qxtest::CallRoute(
            [&](cHttpTransaction* t) {
                Json::Value refusal;
                tAutoRefCount<cIConfig> stored(cConfig::Create());
                stored->SetString(cAssetKey::FromText("kept"), "yes");
                stored->SetString(cAssetKey::FromText("port"), "4455");
                tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
                    t, "Update Test",
                    {qxweb::IntField("port", 1, qxweb::kMaxPort), qxweb::FlagField("on"), qxweb::TextField("name", 8)},
                    stored.Get(), refusal);
                if (form.Get() == nullptr) return qxweb::Answer(t, refusal);
                Json::Value answer = qxweb::Result("Update Test", true);
                answer["kept"] = form->GetString(cAssetKey::FromText("kept")).GetString();
                answer["name"] = form->GetString(cAssetKey::FromText("name")).GetString();
                return qxweb::Answer(t, answer);
            },
            cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", c.body);
        if (*c.message == 0) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.json["result"].asString(), "Successful");
            EXPECT_EQ(reply.json["kept"].asString(), "yes") << "what the post leaves out keeps its value";
        } else {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json["title"].asString(), "Update Test");
            EXPECT_EQ(reply.json["result"].asString(), "Failed");
            EXPECT_EQ(reply.json["message"].asString(), c.message);
        }
    }
    // Texts come as posted, never form-decoded; a body that is no object is refused the same way.
    for (const char* body : {"[]", "null", "5", "\"x\"", "{\"a\":"}) {
        const auto reply = qxtest::CallRoute(
            [](cHttpTransaction* t) {
                Json::Value refusal;
                if (qxweb::ReadSettings(t, "Update Test", {}, nullptr, refusal).Get() == nullptr)
                    return qxweb::Answer(t, refusal);
                return qxweb::Answer(t, qxweb::Result("Update Test", true));
            },
            cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.json["message"].asString(), "the body must be a JSON object") << body;
    }
}
