// Rooms and scenes from chat: the answers, the exact requests, the pacing per bridge and viewer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hue_test_support.h"
#include "qxhue_lights.h"

namespace {

// Drives qxhue::cHueLights with made-up times in milliseconds and no network. Room and Scene give
// the chat answer at once and leave the command waiting; Tick later hands what is due to a
// callback, which records time, address and body in mSent. A bridge gets its next command only
// after Answered or a timeout, so the tests control pacing through the times they pass and through
// the answers they hold back.
class HueLights : public huetest::HueTableTest {
protected:
    // A fatal failure in the base SetUp only returns from that function, hence the check before
    // the tables are filled. The rows include the cases that must fail: bridge 2 has no token, and
    // Living room has no light group.
    void SetUp() override {
        HueTableTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES"
                         "('bridge','b1','https://127.0.0.2','key-1'),('bridge','b2','https://127.0.0.3','')"));
        ASSERT_TRUE(Exec("INSERT INTO qxhue_group(ownerid,name,type,groupid,lightgroupresid) VALUES"
                         "(1,'Kitchen','room','room-k','gl-k'),(1,'Living room','room','room-l',NULL),"
                         "(2,'Attic','room','room-a','gl-a')"));
        ASSERT_TRUE(Exec("INSERT INTO qxhue_scene(ownerid,name,sceneid,groupid) VALUES"
                         "(1,'Relax','sc-1','room-k'),(2,'Dark','sc-2','room-a')"));
    }
    // Sends what is due; the bridges answer at once unless `answer` is false.
    void Tick(uint64 now, bool answer = true) {
        // The bridges are noted during Tick and answered after it returns, so Answered does not
        // run inside the Tick that sent the command.
        std::vector<uint32> out;
        mLights.Tick(now, [this, now, &out](const cQXHue_Device& b, const std::string& path, const std::string& body) {
            mSent.push_back(std::to_string(now) + " " + b.mUrl.c_str() + path + " " + body);
            out.push_back(b.mId.Get());
            return true;
        });
        if (answer)
            for (uint32 bridge : out) mLights.Answered(bridge);
    }
    // Declared before mLights, whose callback writes to mLog, so both lists are destroyed after
    // it.
    std::vector<std::string> mLog, mSent;
    qxhue::cHueLights mLights{{}, [this](const std::string& l) { mLog.push_back(l); }};
};

TEST_F(HueLights, AnswersAndTheExactRequests) {
    const struct {
        bool scene;
        const char* id;
        bool on;
        const char* answer;
        const char* log;  // empty: none
    } kCases[] = {
        {false, "kitchen", true, "lights on", ""},
        {false, "1", false, "lights off", ""},
        {false, "Kitch", true, "scene not found", ""},
        {false, "Attic", true, "bridge unavailable", "cQXHue::API_GroupOnOff() request failed"},
        {false, "Living room", true, "bridge unavailable", "cQXHue::API_GroupOnOff() request failed"},
        {true, "RELAX", false, "scene changed", ""},
        {true, "Dark", false, "bridge unavailable", "cQXHue::API_SceneRecall() request failed"},
        {true, "Bright", false, "scene not found", ""},
    };
    for (const auto& c : kCases) {
        mLog.clear();
        EXPECT_EQ(c.answer, c.scene ? mLights.Scene(c.id, "", 0) : mLights.Room(c.id, c.on, "", 0)) << c.id;
        EXPECT_EQ(c.log[0] ? std::vector<std::string>{c.log} : std::vector<std::string>{}, mLog) << c.id;
    }
    // Kitchen was switched on and then off before anything went out, so only the off is sent. The
    // scene on the same bridge follows a second later, and the third Tick shows that nothing is
    // left.
    Tick(0);
    Tick(1000);
    Tick(2000);
    EXPECT_EQ((std::vector<std::string>{
                  R"(0 https://127.0.0.2/clip/v2/resource/grouped_light/gl-k {"on":{"on":false}})",
                  R"(1000 https://127.0.0.2/clip/v2/resource/scene/sc-1 {"recall":{"action": "active"}})"}),
              mSent);
}

// The toggles come 50 ms apart, from 10000 to 10950. The first goes out at once; the others fall
// within the same second and replace each other until the last, i = 19, leaves "off" for 11000.
// The ticks after that must send nothing more.
TEST_F(HueLights, TwentyTogglesSendOneCommandASecondAndTheLastStateLast) {
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(i % 2 ? "lights off" : "lights on", mLights.Room("Kitchen", i % 2 == 0, "", 10000 + i * 50));
        Tick(10000 + i * 50);
    }
    for (uint64 t = 11000; t < 15000; t += 100) Tick(t);
    EXPECT_EQ((std::vector<std::string>{
                  R"(10000 https://127.0.0.2/clip/v2/resource/grouped_light/gl-k {"on":{"on":true}})",
                  R"(11000 https://127.0.0.2/clip/v2/resource/grouped_light/gl-k {"on":{"on":false}})"}),
              mSent);
}

TEST_F(HueLights, ABridgesNextCommandWaitsForItsAnswerToTheOneBefore) {
    EXPECT_EQ("lights on", mLights.Room("Kitchen", true, "", 0));
    EXPECT_EQ("scene changed", mLights.Scene("Relax", "", 0));
    Tick(0, false);
    // The interval is over, but the room's command is still out: the scene waits.
    Tick(1000, false);
    Tick(5000, false);
    EXPECT_EQ(1u, mSent.size());
    mLights.Answered(1);
    Tick(5000, false);
    ASSERT_EQ(2u, mSent.size());
    EXPECT_EQ(R"(5000 https://127.0.0.2/clip/v2/resource/scene/sc-1 {"recall":{"action": "active"}})", mSent[1]);
    // An answer that never comes holds the bridge back for a while only.
    EXPECT_EQ("lights off", mLights.Room("Kitchen", false, "", 5000));
    // The wait runs from the scene sent at 5000: one millisecond short of kAnswerWaitMs still
    // holds the room back, the full time lets it go.
    Tick(5000 + qxhue::cHueLights::kAnswerWaitMs - 1, false);
    EXPECT_EQ(2u, mSent.size());
    Tick(5000 + qxhue::cHueLights::kAnswerWaitMs, false);
    EXPECT_EQ(3u, mSent.size());
}

// Rooms and scenes count together, per viewer: after commands at 0 to 4000 both kinds are refused
// at 5000, while another viewer is served. An empty viewer is not limited, as the twenty toggles
// above show. At 60000 the first command is a full minute old and viewer-7 is served again.
TEST_F(HueLights, AViewersSixthCommandInAMinuteIsRefused) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ("lights on", mLights.Room("Kitchen", true, "viewer-7", i * 1000));
    EXPECT_EQ("lights busy", mLights.Room("Kitchen", true, "viewer-7", 5000));
    EXPECT_EQ("lights busy", mLights.Scene("Relax", "viewer-7", 5000));
    EXPECT_EQ("lights on", mLights.Room("Kitchen", true, "viewer-8", 5000));
    EXPECT_EQ("lights on", mLights.Room("Kitchen", true, "", 5000));
    EXPECT_EQ("lights on", mLights.Room("Kitchen", true, "viewer-7", 60000));
}

// The command was accepted while the token was there, so the pairing has to be looked up again
// when the command is due.
TEST_F(HueLights, ABridgeUnpairedWhileACommandWaitsReceivesNothing) {
    EXPECT_EQ("lights on", mLights.Room("Kitchen", true, "", 0));
    ASSERT_TRUE(Exec("UPDATE qxhue_device SET token='' WHERE id=1"));
    Tick(0);
    EXPECT_TRUE(mSent.empty());
}

}  // namespace
