// The discovery service's reply applied to the bridge rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hue_test_support.h"
#include "qxhue_discovery.h"

namespace {

// Feeds discovery replies to qxhue::ApplyDiscovery and checks both of its results: the lines it
// hands to its callback and the rows left in qxhue_device. Apply gathers the lines and Rows
// flattens the table into one text, in id order. In the first test each reply works on the rows
// the one before it left, so the order of the calls matters; the second test empties the table
// before each case.
class HueDiscovery : public huetest::HueTableTest {
protected:
    std::vector<std::string> Apply(const std::string& body, int32 status = 200, const char* reason = "OK") {
        std::vector<std::string> lines;
        qxhue::ApplyDiscovery(status, reason, body, [&lines](const std::string& l) { lines.push_back(l); });
        return lines;
    }
    // An empty table makes group_concat yield NULL, which the cases below expect to read as an
    // empty text.
    std::string Rows() {
        return Select("SELECT group_concat(id||'|'||type||'|'||bridgeid||'|'||url, ';') AS v FROM "
                      "(SELECT * FROM qxhue_device ORDER BY id)");
    }
};

const char* kTwo =
    R"([{"id":"001788fffe100001","internalipaddress":"127.0.0.2"},)"
    R"({"id":"001788fffe100002","internalipaddress":"127.0.0.3","port":8443}])";

TEST_F(HueDiscovery, NewBridgesEnterWithTheirAddressAndKnownOnesAreWrittenOnlyWhenMoved) {
    EXPECT_TRUE(Apply(kTwo).empty());
    const std::string two = "1|bridge|001788fffe100001|https://127.0.0.2;2|bridge|001788fffe100002|https://127.0.0.3:8443";
    EXPECT_EQ(two, Rows());

    // Drops the count built up so far, so that the check below covers this one reply and its
    // listing.
    TakeStatementCount();
    // The id in capitals must match the stored lower-case one, and port 443, the https default,
    // must give the same address as no port at all; otherwise there would be a write.
    EXPECT_TRUE(Apply(R"([{"id":"001788FFFE100001","internalipaddress":"127.0.0.2","port":443}])").empty());
    EXPECT_EQ(two, Rows());
    EXPECT_EQ(2, TakeStatementCount());  // the lookup and the listing above: no write

    // Bridge 2 moves and loses its :8443, as the reply names no port. Bridge 1 is absent from the
    // reply and keeps its row.
    EXPECT_TRUE(Apply(R"([{"id":"001788fffe100002","internalipaddress":"192.168.1.9"}])").empty());
    EXPECT_EQ("1|bridge|001788fffe100001|https://127.0.0.2;2|bridge|001788fffe100002|https://192.168.1.9", Rows());
}

TEST_F(HueDiscovery, BadRepliesLogALineAndKeepWhatCameBefore) {
    // A refused address skips only its own entry: b2 is still examined after b1. An entry without
    // an id ends the reply there: b1 before it is stored, b3 after it is not.
    const struct {
        const char* body;
        int32 status;
        std::vector<std::string> lines;
        std::string rows;
    } kCases[] = {
        {"[]", 200, {}, ""},
        {"<html>", 200, {}, ""},
        {R"({"error":"x"})", 200, {}, ""},
        {"[]", 429, {"cQXHue::API_GetHubIPAddress() err: 429 Too Many Requests"}, ""},
        {R"([{"id":"b1","internalipaddress":"8.8.8.8"},{"id":"b2","internalipaddress":"bridge.local"}])",
         200,
         {"cQXHue::API_GetHubIPAddress() bridge b1 refused: not a local network address: 8.8.8.8",
          "cQXHue::API_GetHubIPAddress() bridge b2 refused: not an IP address: bridge.local"},
         ""},
        {R"([{"id":"b1","internalipaddress":"10.0.0.1"},{"internalipaddress":"10.0.0.2"},)"
         R"({"id":"b3","internalipaddress":"10.0.0.3"}])",
         200,
         {R"(cQXHue::API_GetHubIPAddress() - Json::Exception() member "id" is not text)"},
         "1|bridge|b1|https://10.0.0.1"},
        {R"([{"id":"","internalipaddress":"10.0.0.1"}])",
         200,
         {"cQXHue::API_GetHubIPAddress() bridge  refused: empty id"},
         ""},
    };
    for (const auto& c : kCases) {
        ASSERT_TRUE(Exec("DELETE FROM qxhue_device"));
        EXPECT_EQ(c.lines, Apply(c.body, c.status, c.status == 429 ? "Too Many Requests" : "OK")) << c.body;
        EXPECT_EQ(c.rows, Rows()) << c.body;
    }
}

}  // namespace
