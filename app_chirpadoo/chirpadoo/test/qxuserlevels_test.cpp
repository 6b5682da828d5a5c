// Chat user levels: the letter summary, the level names and the single-bit tests.
#include "qxuserlevels.h"

#include <gtest/gtest.h>

namespace {

struct SummaryCase {
    uint32 roles;
    const char* text;
};

TEST(UserLevels, FormatUserLevelFlagsWritesOneItemPerBitInItsOrder) {
    const SummaryCase cases[] = {
        {0, "? "},
        {0x8009, "V M Streamer "},
        {0x0081, "_ V "},
        {0x8003, "V F Streamer "},
        {0x0007, "V F S "},
        {0x0010, "H "},
        {0x0060, "X E "},
        {0x4000, "Bot "},
        {0xFFFF, "_ V F S M H X E Bot Streamer "},
        {0x0F00, ""},  // bits without a letter add nothing
        {0xFFFF0000u, ""},
    };
    for (const SummaryCase& c : cases) {
        cZKString out("left over");
        FormatUserLevelFlags(c.roles, out);
        EXPECT_STREQ(out.GetString(), c.text) << std::hex << c.roles;
    }
}

TEST(UserLevels, LevelNamesAreExactValuesAndViewerForAnythingElse) {
    const SummaryCase cases[] = {
        {0xFFFF, "All"},    {0x0002, "Follower"}, {0x0004, "Subscriber"}, {0x0008, "Moderator"},
        {0x0010, "Host"},   {0x8000, "Streamer"}, {0x0001, "Viewer"},     {0x0003, "Viewer"},
        {0x0000, "Viewer"}, {0x4000, "Viewer"},   {0x8008, "Viewer"},     {0x1FFFF, "Viewer"},
    };
    for (const SummaryCase& c : cases) EXPECT_STREQ(GetUserLevelName(c.roles), c.text) << std::hex << c.roles;
}

TEST(UserLevels, SingleBitTestsAndArithmetic) {
    EXPECT_TRUE(IsStreamer(kUserLevelAll));
    EXPECT_TRUE(IsBot(kUserLevelAll));
    EXPECT_TRUE(IsDisabledAccount(0x80));
    EXPECT_FALSE(IsFollower(kRoleViewer | kRoleSubscriber));
    EXPECT_TRUE(IsSubscriber(kRoleViewer | kRoleSubscriber));
    EXPECT_TRUE(IsModerator(0x8));
    EXPECT_TRUE(IsHost(0x10));
    EXPECT_TRUE(IsRoleX(0x20));
    EXPECT_TRUE(IsRoleE(0x40));
    EXPECT_TRUE(IsViewer(1));
    EXPECT_TRUE(IsEmptyLevel(0));
    EXPECT_FALSE(IsEmptyLevel(0x100));
    EXPECT_TRUE(HasFlag(0x9, 0x8 | 0x2));
    EXPECT_FALSE(HasFlag(0x9, 0x6));
    EXPECT_EQ(RoleSet(0x1, 0x8002u), 0x8003u);
    EXPECT_EQ(RoleClear(0x8003, 0x8001u), 0x2u);
    EXPECT_EQ(RoleClear(0x2, 0x4u), 0x2u);
}

}  // namespace
