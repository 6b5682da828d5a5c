#pragma once
// Chat user levels: the role bits of every viewer record, their names, the one-line letter
// summary and the single-bit tests. Commands, filters and plugins state the levels they apply
// to with the same bits.
#include "zkstring.h"
#include "zktypes.h"

enum eQXRole : uint32 {
    kRoleViewer = 0x0001,
    kRoleFollower = 0x0002,
    kRoleSubscriber = 0x0004,
    kRoleModerator = 0x0008,
    kRoleHost = 0x0010,
    kRoleX = 0x0020,
    kRoleE = 0x0040,
    kRoleFlag128 = 0x0080,  // a disabled account
    kRoleBot = 0x4000,
    kRoleStreamer = 0x8000,
};

// Every level at once: a command or filter open to everyone.
constexpr uint32 kUserLevelAll = 0xFFFF;

constexpr uint32 RoleSet(uint32 roles, uint32 bits) { return roles | bits; }
constexpr uint32 RoleClear(uint32 roles, uint32 bits) { return roles & ~bits; }

// True when any of the given bits is set.
constexpr bool HasFlag(uint32 roles, uint32 bits) { return (roles & bits) != 0; }
constexpr bool IsViewer(uint32 roles) { return HasFlag(roles, kRoleViewer); }
constexpr bool IsFollower(uint32 roles) { return HasFlag(roles, kRoleFollower); }
constexpr bool IsSubscriber(uint32 roles) { return HasFlag(roles, kRoleSubscriber); }
constexpr bool IsModerator(uint32 roles) { return HasFlag(roles, kRoleModerator); }
constexpr bool IsHost(uint32 roles) { return HasFlag(roles, kRoleHost); }
constexpr bool IsRoleX(uint32 roles) { return HasFlag(roles, kRoleX); }
constexpr bool IsRoleE(uint32 roles) { return HasFlag(roles, kRoleE); }
constexpr bool IsDisabledAccount(uint32 roles) { return HasFlag(roles, kRoleFlag128); }
constexpr bool IsBot(uint32 roles) { return HasFlag(roles, kRoleBot); }
constexpr bool IsStreamer(uint32 roles) { return HasFlag(roles, kRoleStreamer); }
constexpr bool IsEmptyLevel(uint32 roles) { return roles == 0; }

// "Follower", "Subscriber", "Moderator", "Host", "Streamer" and "All" for exactly their values;
// "Viewer" for everything else, combinations of bits included.
const char* GetUserLevelName(uint32 level);

// Replaces `out` with the letter summary of `roles`: "? " for no role, otherwise one item per
// set bit, each followed by a blank ("_ V F S M H X E Bot Streamer " in that order).
void FormatUserLevelFlags(uint32 roles, cZKString& out);
