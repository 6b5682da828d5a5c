// The bridge's pairing answers applied to its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hue_test_support.h"
#include "qxhue_pairing.h"

namespace {

const std::string kKey = "Xq1secretKEYvalue0123456789abcdefghij";

class HuePairing : public huetest::HueTableTest {
protected:
    void SetUp() override {
        HueTableTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url) VALUES('bridge','b1','https://127.0.0.2')"));
    }
    void Apply(const std::string& body, uint32 row = 1, int32 status = 200) {
        qxhue::cPairingSinks sinks{[this](const std::string& l) { mLog.push_back(l); },
                                   [this](const std::string& l) { mDebug.push_back(l); },
                                   [this](const std::string& m) { mAlerts.push_back(m); },
                                   [this](cQXHue_Device& d) { mPaired.push_back(d.mId.Get()); }};
        qxhue::ApplyPairing(status, status == 200 ? "OK" : "Forbidden", body, row, sinks);
    }
    std::string Token() { return Select("SELECT ifnull(token,'') AS v FROM qxhue_device WHERE id=1"); }
    std::vector<std::string> mLog, mDebug, mAlerts;
    std::vector<uint32> mPaired;
};

TEST_F(HuePairing, TheUnpressedLinkButtonIsAnAlertAndNothingIsStored) {
    Apply(R"([{"error":{"type":101,"address":"","description":"link button not pressed"}}])");
    EXPECT_EQ(std::vector<std::string>{"link button not pressed"}, mAlerts);
    EXPECT_EQ(std::vector<std::string>{"cQXHue::API_AuthorizeBridge() link button not pressed"}, mDebug);
    EXPECT_TRUE(mLog.empty());
    EXPECT_EQ("", Token());
    EXPECT_TRUE(mPaired.empty());
}

TEST_F(HuePairing, SuccessStoresTheKeyWithoutShowingIt) {
    Apply(R"([{"success":{"username":")" + kKey + R"(","clientkey":"C0FFEE"}}])");
    EXPECT_EQ(kKey, Token());
    EXPECT_EQ(std::vector<uint32>{1}, mPaired);
    EXPECT_EQ(std::vector<std::string>{"bridge b1 paired"}, mDebug);
    for (const auto& l : mLog) EXPECT_EQ(std::string::npos, l.find(kKey));
    EXPECT_TRUE(mAlerts.empty());
}

TEST_F(HuePairing, FailuresLogALineAndLeaveTheRow) {
    const struct {
        std::string body;
        uint32 row;
        int32 status;
        std::vector<std::string> log;
    } kCases[] = {
        {"[]", 1, 403, {"cQXHue::API_AuthorizeBridge() err: 403 Forbidden"}},
        {R"([{"error":{"type":7,"description":"invalid value"}}])", 1, 200,
         {"cQXHue::API_AuthorizeBridge() err: invalid value"}},
        {R"([{"success":{"clientkey":"C0FFEE"}}])", 1, 200,
         {R"(cQXHue::API_AuthorizeBridge() - Json::Exception() member "username" is not text)"}},
        {R"([{"success":{"username":""}}])", 1, 200, {"cQXHue::API_AuthorizeBridge() bridge b1 not saved"}},
        {R"([{"success":{"username":"k"}}])", 7, 200, {}},
        {R"([{"other":1}, 5, "x"])", 1, 200, {}},
        {"not json", 1, 200, {}},
    };
    for (const auto& c : kCases) {
        mLog.clear();
        Apply(c.body, c.row, c.status);
        EXPECT_EQ(c.log, mLog) << c.body;
        EXPECT_EQ("", Token()) << c.body;
    }
    EXPECT_TRUE(mPaired.empty());
    EXPECT_TRUE(mAlerts.empty());
}

}  // namespace
