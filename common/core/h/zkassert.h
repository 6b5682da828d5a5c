#pragma once
// Assertions and debug output. They work without the framework object and the logger.
#include <atomic>

#include "zktypes.h"

// Reports a failed assertion; returns true when the answer was Abort (the site then breaks).
// `ignoreAlways` is the site's own flag; the Ignore answer sets it. While a program's log writes,
// the report (call stack included) goes to its file only, never to the terminal.
bool ZKAssert(bool ok, const char* expression, const char* message, int line, const char* file,
              std::atomic<bool>* ignoreAlways);
// The same report for a check that data from outside the program fails (a file, a peer, input):
// with only a capturing log sink (a test's) it goes there and not to the debug output either.
bool ZKAssertInput(bool ok, const char* expression, const char* message, int line, const char* file,
                   std::atomic<bool>* ignoreAlways);
// Writes text as it is to the debug output.
void ZKDebugPrint(const char* text);
// One line "[yyyy.mm.dd-hh:mm:ss.mmm]message\n" (UTC) to the debug output.
void ZKDebugLog(const char* format, ...) ZK_PRINTF(1, 2);
// Breaks into an attached debugger, otherwise aborts.
void ZKDebugBreak();

#define ZK_ASSERT_MSG(cond, msg)                                                                  \
    do {                                                                                          \
        static std::atomic<bool> zkAssertIgnore_{false};                                          \
        if (!zkAssertIgnore_.load(std::memory_order_relaxed) && !(cond)) {                        \
            if (ZKAssert(false, #cond, (msg), __LINE__, __FILE__, &zkAssertIgnore_)) ZKDebugBreak(); \
        }                                                                                         \
    } while (0)

#define ZK_ASSERT(cond) ZK_ASSERT_MSG(cond, #cond)
// A check that what came from a file, a peer or input is usable (see ZKAssertInput).
#define ZK_ASSERT_INPUT_MSG(cond, msg)                                                                  \
    do {                                                                                                \
        static std::atomic<bool> zkAssertIgnore_{false};                                                \
        if (!zkAssertIgnore_.load(std::memory_order_relaxed) && !(cond)) {                              \
            if (ZKAssertInput(false, #cond, (msg), __LINE__, __FILE__, &zkAssertIgnore_)) ZKDebugBreak(); \
        }                                                                                               \
    } while (0)
// An unconditional site: expression "false" and the given message.
#define ZK_ASSERT_FAIL(msg) ZK_ASSERT_MSG(false, msg)
#define ZK_ASSERT_INPUT_FAIL(msg) ZK_ASSERT_INPUT_MSG(false, msg)
