#pragma once
// The log entry point every module calls. Until a logger is installed the line goes to the
// debug output; the logger takes over through SetLogSink.
#include <cstdarg>

#include "zktypes.h"

// Channels, one bit each, in bit order.
enum eZKLogChannel : uint32 {
    kLogMAIN = 1u << 0,
    kLogINIT = 1u << 1,
    kLogIOKB = 1u << 2,
    kLogIOMS = 1u << 3,
    kLogIOOT = 1u << 4,
    kLogNETW = 1u << 5,
    kLogSIMU = 1u << 6,
    kLogWINC = 1u << 7,
    kLogWINA = 1u << 8,
    kLogWINO = 1u << 9,
    kLogFILE = 1u << 10,
    kLogUIFE = 1u << 11,
    kLogREND = 1u << 12,
    kLogDISP = 1u << 13,
    kLogAUDI = 1u << 14,
    kLogDB = 1u << 15,
    kLogSCRP = 1u << 16,
};

typedef void (*ZKLogSinkFn)(uint32 level, uint32 channel, const char* format, va_list args, void* context);

// The mark of a line the streamer must see and act on, carried in the level word above the level
// (which is the low five bits): a program's log puts only lines so marked on its terminal and
// every line into its file. ZKLogStreamer sets it; nothing else should.
constexpr uint32 kLogForStreamer = 0x100;
// The mark of a line that must not be lost unseen (a reply the bot owed a viewer and could not
// send before it stopped): when the log file cannot take it (a full disk), the terminal gets it
// instead. ZKLogKept sets it.
constexpr uint32 kLogKept = 0x400;

void ZKLog(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(3, 4);
void ZKLogV(uint32 level, uint32 channel, const char* format, va_list args) ZK_PRINTF(3, 0);
// A line for the streamer's terminal as well as the log file. Only the texts of the README's
// "Log lines you may see" table are said this way, each once an episode where it can repeat;
// every other line, of any level, is ZKLog's and goes to the log file only.
void ZKLogStreamer(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(3, 4);
// A line for the log file that goes to the terminal when the file cannot take it.
void ZKLogKept(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(3, 4);
// Installs the sink (null restores the debug-output fallback).
void ZKSetLogSink(ZKLogSinkFn fn, void* context);
bool ZKHasLogSink();

// Where ZKDebugLog's lines go while a logger is installed (the sink returns false when it did not
// take the line; it then goes to standard error). Null: standard error.
typedef bool (*ZKDebugTextSinkFn)(const char* text);
void ZKSetDebugTextSink(ZKDebugTextSinkFn fn);
ZKDebugTextSinkFn ZKGetDebugTextSink();
