// The shared pattern matcher: captures, unset groups, texts with NUL bytes, a pattern that does
// not compile, and a text that drives a backtracking pattern into its limits.
#include <gtest/gtest.h>

#include <string>

#include "zkpattern.h"

namespace {

TEST(ZKPatternTest, FindsTheFirstMatchAndItsGroups) {
    cZKPattern pattern(R"((a+)(x)?b)", "test");
    ASSERT_TRUE(pattern.IsValid());
    std::vector<cZKPattern::tSpan> groups;
    ASSERT_TRUE(pattern.Search("zzaab aaab", groups));
    ASSERT_GE(groups.size(), 3u);
    EXPECT_EQ(2u, groups[0].mBegin);
    EXPECT_EQ(5u, groups[0].mEnd);
    EXPECT_EQ(2u, groups[1].mBegin);
    EXPECT_EQ(4u, groups[1].mEnd);
    EXPECT_FALSE(groups[2].IsSet());
    EXPECT_EQ("aa", pattern.Capture("zzaab aaab", 1));
    EXPECT_EQ("", pattern.Capture("zzaab aaab", 2));
    EXPECT_EQ("", pattern.Capture("zzaab aaab", 7));
    EXPECT_FALSE(pattern.Search("bbb", groups));
    EXPECT_TRUE(groups.empty());
}

TEST(ZKPatternTest, SearchesOnlyTheGivenBytes) {
    cZKPattern pattern("ab", "test");
    const std::string text("x\0ab", 4);
    EXPECT_EQ("ab", pattern.Capture(text, 0));
    EXPECT_EQ("", pattern.Capture(std::string_view(text).substr(0, 3), 0));
}

TEST(ZKPatternTest, APatternThatDoesNotCompileMatchesNothing) {
    cZKPattern pattern("(unclosed", "test");
    EXPECT_FALSE(pattern.IsValid());
    std::vector<cZKPattern::tSpan> groups;
    EXPECT_FALSE(pattern.Search("(unclosed", groups));
}

TEST(ZKPatternTest, ABacktrackingStormEndsAsNoMatch) {
    cZKPattern pattern(R"(^(a+)+$)", "test");
    const std::string text = std::string(40, 'a') + "!";
    std::vector<cZKPattern::tSpan> groups;
    EXPECT_FALSE(pattern.Search(text, groups));
    EXPECT_TRUE(pattern.Search(std::string(40, 'a'), groups));
}

}  // namespace
