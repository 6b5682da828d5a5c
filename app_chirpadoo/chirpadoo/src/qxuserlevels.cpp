/*
 * Turns viewer levels and role bits into text for display.
 */
#include "qxuserlevels.h"

// Compares the whole value, not single bits: a combination of roles that is no case of its own
// gives "Viewer".
const char* GetUserLevelName(uint32 level) {
    switch (level) {
        case kRoleFollower:
            return "Follower";
        case kRoleSubscriber:
            return "Subscriber";
        case kRoleModerator:
            return "Moderator";
        case kRoleHost:
            return "Host";
        case kRoleStreamer:
            return "Streamer";
        case kUserLevelAll:
            return "All";
        default:
            return "Viewer";
    }
}

// Replaces `out` with one mark per set bit, in the table's order. Viewer and moderator together
// give "V M ", with the trailing space.
void FormatUserLevelFlags(uint32 roles, cZKString& out) {
    out.Clear();
    if (roles == 0) {
        out.Append("? ");
        return;
    }
    // The disabled-account mark leads, so that it stands out in the viewer lists.
    static const struct {
        uint32 mBit;
        const char* mText;
    } kItems[] = {
        {kRoleFlag128, "_ "},   {kRoleViewer, "V "},
        {kRoleFollower, "F "},  {kRoleSubscriber, "S "},
        {kRoleModerator, "M "}, {kRoleHost, "H "},
        {kRoleX, "X "},         {kRoleE, "E "},
        {kRoleBot, "Bot "},     {kRoleStreamer, "Streamer "},
    };
    // Bits without an entry add nothing, so a value made only of such bits leaves the text empty.
    for (const auto& item : kItems)
        if (HasFlag(roles, item.mBit)) out.Append(item.mText);
}
