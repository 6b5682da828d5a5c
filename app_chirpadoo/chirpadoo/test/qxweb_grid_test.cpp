// Grid pages written row by row as text answer what the grid of JSON rows answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
