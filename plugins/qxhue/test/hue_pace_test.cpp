// Pacing of the light commands: one per bridge per interval with the newest state of a resource
// winning, a bounded queue, and the per-viewer window.
#include <gtest/gtest.h>

#include "qxhue_pace.h"

namespace {

using qxhue::cHueBridgePace;
using qxhue::cHueCommand;
using qxhue::cHueViewerPace;

const std::string kKitchen = "/clip/v2/resource/grouped_light/k";
const std::string kOn = R"({"on":{"on":true}})";
const std::string kOff = R"({"on":{"on":false}})";

TEST(HueBridgePace, TwentyTogglesInOneSecondSendOneCommandASecondWithTheLastStateLast) {
    cHueBridgePace pace(1000, 16);
    std::vector<std::pair<uint64, cHueCommand>> sent;
    uint64 now = 5000;
    for (int i = 0; i < 20; ++i, now += 50) {
        ASSERT_TRUE(pace.Push("b1", {kKitchen, i % 2 == 0 ? kOn : kOff}));
        while (auto c = pace.Next(now)) sent.emplace_back(now, c->second);
    }
    for (; now < 9000; now += 50)
        while (auto c = pace.Next(now)) sent.emplace_back(now, c->second);
    ASSERT_EQ(2u, sent.size());  // the first at once, then the newest waiting state
    EXPECT_EQ(5000u, sent[0].first);
    EXPECT_EQ(kOn, sent[0].second.body);
    EXPECT_EQ(6000u, sent[1].first);
    EXPECT_EQ(kOff, sent[1].second.body);  // the 20th toggle
}

TEST(HueBridgePace, AReplacedCommandMovesToTheEndAndBridgesArePacedApart) {
    cHueBridgePace pace(1000, 16);
    ASSERT_TRUE(pace.Push("b1", {"a", "1"}));
    ASSERT_TRUE(pace.Push("b1", {"b", "2"}));
    ASSERT_TRUE(pace.Push("b1", {"a", "3"}));
    ASSERT_TRUE(pace.Push("b2", {"a", "4"}));
    EXPECT_EQ(2u, pace.Waiting("b1"));
    auto first = pace.Next(0);
    auto second = pace.Next(0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ("b1", first->first);
    EXPECT_EQ("2", first->second.body);
    EXPECT_EQ("b2", second->first);
    EXPECT_FALSE(pace.Next(999));
    auto third = pace.Next(1000);
    ASSERT_TRUE(third);
    EXPECT_EQ("3", third->second.body);
}

TEST(HueBridgePace, AFullQueueRefusesANewResourceButTakesAReplacement) {
    cHueBridgePace pace(1000, 16);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(pace.Push("b1", {std::to_string(i), "x"}));
    EXPECT_FALSE(pace.Push("b1", {"new", "x"}));
    EXPECT_TRUE(pace.Push("b1", {"3", "y"}));
    EXPECT_EQ(16u, pace.Waiting("b1"));
    pace.Forget("b1");
    EXPECT_EQ(0u, pace.Waiting("b1"));
    EXPECT_FALSE(pace.Next(0));
}

TEST(HueViewerPace, TheSixthCommandInAMinuteIsRefusedAndTheWindowSlides) {
    cHueViewerPace pace(5, 60000);
    const struct {
        std::string viewer;
        uint64 at;
        bool allowed;
    } kCases[] = {
        {"v1", 0, true},     {"v1", 1000, true},  {"v1", 2000, true},  {"v1", 3000, true},
        {"v1", 4000, true},  {"v1", 5000, false}, {"v2", 5000, true},  {"", 5000, true},
        {"", 5001, true},    {"v1", 59999, false}, {"v1", 60000, true}, {"v1", 60001, false},
        {"v1", 61000, true},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.allowed, pace.Allow(c.viewer, c.at)) << c.viewer << " " << c.at;
}

}  // namespace
