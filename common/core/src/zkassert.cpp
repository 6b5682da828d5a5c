#include "zkassert.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "zklog.h"
#include "zklogpeer.h"
#include "zkplatform_debug.h"

namespace {
const char kRule[] = "-------------------------------------------------------------\n";

// Room for the report in a log line (shorter than 8196 bytes) after the longest line prefix.
constexpr size_t kLogReportMax = 8000;

thread_local bool tLoggingReport = false;

std::string CutForLog(const std::string& report) {
    if (report.size() <= kLogReportMax) return report;
    size_t cut = kLogReportMax;
    // Back up over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(report[cut]) & 0xC0) == 0x80) --cut;
    return report.substr(0, cut);
}

bool Report(const char* expression, const char* message, int line, const char* file, std::atomic<bool>* ignoreAlways,
            const std::string& callStack, bool fromInput) {
    const std::string program = ZKPlatform::ProgramPath();
    std::string report;
    report += kRule;
    report += "Debug Assertion Failed!\n";
    report += kRule;
    report += "Program : " + program + "\n";
    report += std::string("File : ") + (file ? file : "") + "\n";
    report += "Line : " + std::to_string(line) + "\n";
    report += std::string("Expression : ") + (expression ? expression : "") + "\n";
    report += std::string("Msg: ") + (message ? message : "") + "\n";
    report += kRule;
    report += callStack;
    report += kRule;

    // One log line holds the report: a longer one is cut at a character boundary, so the log
    // does not assert on it in turn. An assertion raised while a report is being logged (inside
    // the log itself) stays out of the log: it could only recurse.
    // While a program's log writes (its debug-output sink takes the text) the report goes to the
    // log file only: the terminal is the streamer's, and a report is the developer's.
    bool written = false;
    if (ZKDebugTextSinkFn sink = tLoggingReport ? nullptr : ZKGetDebugTextSink()) {
        tLoggingReport = true;
        written = sink(CutForLog(report).c_str());
        tLoggingReport = false;
    }
    // Otherwise a log sink that captures lines (a test's) gets it, and the debug output too
    // unless outside data failed the check.
    const bool logged = !written && ZKHasLogSink() && !tLoggingReport;
    if (!written && (!fromInput || !logged)) ZKPlatform::DebugOutput(report.c_str());
    if (logged) {
        tLoggingReport = true;
        ZKLog(6, kLogMAIN, "%s", CutForLog(report).c_str());
        tLoggingReport = false;
    }

    ZKPlatform::cAssertInfo info{expression, message, line, file, report.c_str()};
    ZKPlatform::eAssertAnswer answer = ZKPlatform::AssertAnswerFromEnvironment();
    if (const ZKPlatform::cAssertHook* hook = ZKPlatform::GetAssertHook()) answer = hook->mFn(info, hook->mContext);

    switch (answer) {
        case ZKPlatform::kAssertAbort:
            return true;
        case ZKPlatform::kAssertIgnore:
            if (ignoreAlways) ignoreAlways->store(true);
            return false;
        default:
            return false;
    }
}

}  // namespace

bool ZKAssert(bool ok, const char* expression, const char* message, int line, const char* file,
              std::atomic<bool>* ignoreAlways) {
    if (ok || (ignoreAlways && ignoreAlways->load())) return false;
    return Report(expression, message, line, file, ignoreAlways, ZKPlatform::CallStack(1), false);
}

bool ZKAssertInput(bool ok, const char* expression, const char* message, int line, const char* file,
                   std::atomic<bool>* ignoreAlways) {
    if (ok || (ignoreAlways && ignoreAlways->load())) return false;
    return Report(expression, message, line, file, ignoreAlways, ZKPlatform::CallStack(1), true);
}

void ZKDebugPrint(const char* text) { ZKPlatform::DebugOutput(text); }

void ZKDebugLog(const char* format, ...) {
#ifdef ZK_FUZZ_BUILD
    // Fuzz builds log nothing (not even the formatting is done).
    return;
#endif
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) n = 0;

    // With a logger installed the line goes to the log file (at the debug level), not the terminal.
    if (ZKDebugTextSinkFn sink = ZKGetDebugTextSink()) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        va_list print;
        va_copy(print, args);
        std::vsnprintf(text.data(), text.size(), format, print);
        va_end(print);
        text.resize(static_cast<size_t>(n));
        // The call site, for a logger that limits lines by where they are written.
        ZKLogSetDebugFormat(format);
        const bool taken = sink(text.c_str());
        ZKLogSetDebugFormat(nullptr);
        if (taken) {
            va_end(args);
            return;
        }
    }

    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d.%02d.%02d-%02d:%02d:%02d.%03d]", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));

    std::string line(stamp);
    const size_t prefix = line.size();
    line.resize(prefix + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    line.resize(prefix + static_cast<size_t>(n));
    line += "\n";
    ZKPlatform::DebugOutput(line.c_str());
}

void ZKDebugBreak() { ZKPlatform::Break(); }
