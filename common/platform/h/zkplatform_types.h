#pragma once
// Portable stand-ins for the few operating-system types the framework passes around.
#include <cstddef>
#include <cstdint>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

// A waitable handle is a file descriptor (an eventfd, a socket, a pipe end).
typedef int ZKHandle;
constexpr ZKHandle kInvalidHandle = -1;

// A loaded shared object, as returned by dlopen.
typedef void* ZKModule;

// Calendar time split into fields (UTC unless a caller says otherwise).
struct cZKSystemTime {
    uint16 mYear;
    uint16 mMonth;  // 1..12
    uint16 mDayOfWeek;  // 0 = Sunday
    uint16 mDay;
    uint16 mHour;
    uint16 mMinute;
    uint16 mSecond;
    uint16 mMilliseconds;
};

#define ZK_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
// Code every frame of the loop runs: kept together (a few pages of code) so that a frame after a
// sleep touches as few code pages as possible.
#define ZK_FRAME_PATH __attribute__((hot))
