// Grid pages written row by row as text answer what the grid of JSON rows answers; settings posts
// are checked against their fields' rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "qxroute_test_support.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "zkpacketheader.h"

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
        {R"({"port":"65535","on":false})", ""},   // a number as a decimal text
        {R"({"other":[1]})", ""},                  // members without a rule are not looked at
        {R"({"x":{"name":"nested","port":0}})", ""},  // an object's members are not the form's
        {R"({"port":0})", "port must be between 1 and 65535"},
        {R"({"port":65536})", "port must be between 1 and 65535"},
        {R"({"port":-5})", "port must be between 1 and 65535"},
        {R"({"port":99999999999999999999})", "port must be between 1 and 65535"},
        {R"({"port":1.5})", "port must be a whole number"},
        {R"({"port":"12a"})", "port must be a whole number"},
        {R"({"port":true})", "port must be a whole number"},
        {R"({"on":"maybe"})", "on must be true or false"},
        {R"({"on":5})", "on must be true or false"},
        // A switch is JSON true or false only: a text or a number could mean either.
        {R"({"on":"true"})", "on must be true or false"},
        {R"({"on":1})", "on must be true or false"},
        {R"({"on":"yes"})", "on must be true or false"},
        {R"({"on":[true]})", "on must be true or false"},
        {R"({"port":""})", "port must be a whole number"},
        {R"({"port":null})", "port must be a whole number"},
        {R"({"port":1e20})", "port must be between 1 and 65535"},
        // Texts are UTF-8 without a NUL, which would cut them short.
        {R"({"name":"a\u0000b"})", "name must not hold a NUL character"},
        {"{\"name\":\"a\xff\"}", "name must be UTF-8 text"},
        {"{\"name\":\"\xc0\xaf\"}", "name must be UTF-8 text"},           // an overlong '/'
        {"{\"name\":\"\xed\xa0\x80\"}", "name must be UTF-8 text"},       // a lone surrogate
        {"{\"name\":\"\xc0\x80\"}", "name must be UTF-8 text"},           // an overlong NUL
        {"{\"name\":\"\xe0\x80\xaf\"}", "name must be UTF-8 text"},       // an overlong '/' in three bytes
        {"{\"name\":\"\xf4\x90\x80\x80\"}", "name must be UTF-8 text"},  // past U+10FFFF
        {"{\"name\":\"\xe2\x82\"}", "name must be UTF-8 text"},           // a cut character
        {"{\"name\":\"\xf4\x8f\xbf\xbf\"}", ""},                        // U+10FFFF itself
        {"{\"name\":\"\xc3\xa9\xf0\x9f\x8e\xb5\"}", ""},               // two and four bytes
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
            EXPECT_NE(reply.json["name"].asString(), "nested") << "a nested member passes no rule into the form";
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

// The body is one JSON object and nothing else: text after it, a second object or a comment is
// refused with nothing read; a leading byte order mark and whitespace around the object are taken.
TEST(QxwebSettings, TheBodyIsOneJsonObjectAndNothingElse) {
    const struct {
        const char* mWhat;
        std::string mBody;
        bool mTaken;
    } cases[] = {
        {"plain", R"({"name":"a"})", true},
        {"whitespace around", " \r\n\t{\"name\":\"a\"} \n", true},
        {"byte order mark", "\xef\xbb\xbf{\"name\":\"a\"}", true},
        {"slashes inside texts", R"({"name":"a","link":"http://x/*y*/ \"//\""})", true},
        {"trailing text", R"({"name":"a"}xyz)", false},
        {"second object", R"({"name":"a"}{"name":"b"})", false},
        {"trailing comma and value", R"({"name":"a"},1)", false},
        {"block comment inside", R"({"name":"a" /* c */})", false},
        {"block comment after", R"({"name":"a"}/* c */)", false},
        {"comment in a list", R"({"name":"a","list":[1 // c
]})", false},
        {"line comment before", "// c\n{\"name\":\"a\"}", false},
        {"byte order mark twice", "\xef\xbb\xbf\xef\xbb\xbf{\"name\":\"a\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const auto reply = qxtest::CallRoute(
            [](cHttpTransaction* t) {
                Json::Value body;
                if (!qxweb::ReadJsonObject(t, "Update Test", body))
                    return qxweb::Answer(t, qxweb::Result("Update Test", false));
                Json::Value answer = qxweb::Result("Update Test", true);
                answer["name"] = body["name"];
                return qxweb::Answer(t, answer);
            },
            cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", c.mBody);
        if (c.mTaken) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.json["name"].asString(), "a");
        } else {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json["result"].asString(), "Failed");
            EXPECT_EQ(reply.json["message"].asString(), "the body must be a JSON object");
        }
    }
}

// A body nested deeper than any page's form is refused before it costs the stack; a form post,
// which the server turns into an object, is no page's change; a route's own "Failed" after a 400
// gets the reader's reason only when the reader refused the body.
TEST(QxwebSettings, DeepBodiesAndFormPostsAreRefusedWithTheirReason) {
    const auto route = [](cHttpTransaction* t) {
        Json::Value refusal;
        if (qxweb::ReadSettings(t, "Update Test", {}, nullptr, refusal).Get() == nullptr)
            return qxweb::Answer(t, refusal);
        return qxweb::Answer(t, qxweb::Result("Update Test", true));
    };
    const std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    auto reply = qxtest::CallRoute(route, cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", deep);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json["message"].asString(), "the body must be a JSON object");
    const std::string fine = "{\"a\":" + std::string(qxweb::kMaxBodyDepth - 1, '[') +
                             std::string(qxweb::kMaxBodyDepth - 1, ']') + "}";
    EXPECT_EQ(qxtest::CallRoute(route, cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", fine).status, 200);

    cHttpTransaction form;
    form.mResponse.SetStatusCode(200);
    form.mRequest.mMethod = cZKHttpRequest::kMethodPost;
    form.mRequest.mContentType = cIZKPacketHeader::kFormUrlEncodedData;
    form.mRequest.mRawBody = cZKString("a=1&b=2");
    form.mRequest.mBody = cZKString(R"({"a":"1","b":"2"})");
    route(&form);
    EXPECT_EQ(form.mResponse.GetStatusCode(), 400);
    EXPECT_NE(std::string(form.mResponseBody.GetString()).find("not a form"), std::string::npos)
        << form.mResponseBody.GetString();

    // A route's own refusal status without a reason of the reader's is not labelled as one.
    reply = qxtest::CallRoute(
        [](cHttpTransaction* t) {
            t->mResponse.SetStatusCode(400);
            return qxweb::Answer(t, qxweb::Result("Update Test", false));
        },
        cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", "{}");
    EXPECT_FALSE(reply.json.isMember("message")) << reply.body;
}

// The switch route: JSON true or false only, each posted switch set and saved, nothing set when
// one is refused.
namespace {
// Settings whose save succeeds or fails as the test says.
class cSavedConfig : public cConfig {
public:
    bool Save() override {
        ++mSaves;
        return mSaveWorks;
    }
    bool mSaveWorks = true;
    int mSaves = 0;
};
}  // namespace

TEST(QxwebSettings, TheSwitchRouteTakesJsonTrueOrFalseOnly) {
    tAutoRefCount<cSavedConfig> config(new cSavedConfig());
    config->SetBool(cAssetKey::FromText("pluginEnabled"), false);
    config->SetBool(cAssetKey::FromText("widget"), true);
    int after = 0;
    const auto post = [&](const std::string& body) {
        return qxtest::CallRoute(
            [&](cHttpTransaction* t) {
                return qxweb::PostSwitches(t, "Update Test", config.Get(), {"pluginEnabled", "widget"},
                                           [&after] { ++after; });
            },
            cZKHttpRequest::kMethodPost, "/plugin/test/config/plugin", body);
    };
    for (const char* body : {R"({"pluginEnabled":"true"})", R"({"pluginEnabled":1})", R"({"pluginEnabled":"yes"})",
                             R"({"pluginEnabled":null})", R"({"widget":false,"pluginEnabled":[true]})", "[]", "a=1"}) {
        SCOPED_TRACE(body);
        const auto reply = post(body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
        EXPECT_FALSE(reply.json["message"].asString().empty());
        EXPECT_FALSE(config->GetBool(cAssetKey::FromText("pluginEnabled"), true));
        EXPECT_TRUE(config->GetBool(cAssetKey::FromText("widget"), false));
    }
    EXPECT_EQ(after, 0);
    auto reply = post(R"({"pluginEnabled":true})");
    EXPECT_EQ(reply.json["result"].asString(), "Successful");
    EXPECT_TRUE(config->GetBool(cAssetKey::FromText("pluginEnabled"), false));
    EXPECT_TRUE(config->GetBool(cAssetKey::FromText("widget"), false)) << "what the post leaves out keeps its value";
    reply = post("{}");
    EXPECT_EQ(reply.json["result"].asString(), "Successful");
    EXPECT_EQ(after, 2);
    // A failed save is answered as one, and what follows a save does not run.
    config->mSaveWorks = false;
    reply = post(R"({"widget":false})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.json["result"].asString(), "Failed");
    EXPECT_EQ(reply.json["message"].asString(), ZKWeb::kNotStoredMessage);
    EXPECT_EQ(after, 2);
    EXPECT_TRUE(config->GetBool(cAssetKey::FromText("widget"), false)) << "a refused save leaves the switch as it was";
}

// A change held beside a route's own code: a refused save puts every value back as it was (a value
// changed, one added, one removed), a save that is taken keeps the change.
TEST(QxwebSettings, AHeldChangeIsPutBackWhenTheSaveIsRefused) {
    tAutoRefCount<cSavedConfig> config(new cSavedConfig());
    config->SetString(cAssetKey::FromText("name"), "stored");
    config->SetBool(cAssetKey::FromText("gone"), true);
    const auto change = [&] {
        qxweb::cSettingsChange held(*config);
        config->SetString(cAssetKey::FromText("name"), "posted");
        config->SetUint32(cAssetKey::FromText("added"), 7);
        config->Remove(cAssetKey::FromText("gone"));
        return held.Save();
    };
    config->mSaveWorks = false;
    EXPECT_FALSE(change());
    EXPECT_STREQ(config->GetString(cAssetKey::FromText("name")).GetString(), "stored");
    EXPECT_FALSE(config->IsSwitchPresent(cAssetKey::FromText("added")));
    EXPECT_TRUE(config->GetBool(cAssetKey::FromText("gone"), false));
    config->mSaveWorks = true;
    EXPECT_TRUE(change());
    EXPECT_STREQ(config->GetString(cAssetKey::FromText("name")).GetString(), "posted");
    EXPECT_EQ(config->GetUint32(cAssetKey::FromText("added"), 0), 7u);
    EXPECT_FALSE(config->IsSwitchPresent(cAssetKey::FromText("gone")));
    EXPECT_EQ(config->mSaves, 2);
}
