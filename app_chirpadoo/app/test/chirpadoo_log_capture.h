#pragma once
// Log lines captured for the tests that look for one; the event queue thread logs too, hence the lock.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zklog.h"

class cLogCapture {
protected:
    void StartLogCapture() { ZKSetLogSink(&Sink, this); }
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> hold(mLinesLock);
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // How many captured lines hold `text`.
    size_t LoggedCount(const std::string& text) {
        std::lock_guard<std::mutex> hold(mLinesLock);
        size_t n = 0;
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    // Every captured line, one a line (for failure messages).
    std::string LoggedText() {
        std::lock_guard<std::mutex> hold(mLinesLock);
        std::string out;
        for (const auto& l : mLines) out += l + "\n";
        return out;
    }
    void ClearLog() {
        std::lock_guard<std::mutex> hold(mLinesLock);
        mLines.clear();
    }

    std::mutex mLinesLock;
    std::vector<std::string> mLines;

private:
    static void Sink(uint32, uint32, const char* format, va_list args, void* context) {
        char line[2048];
        std::vsnprintf(line, sizeof line, format, args);
        auto* self = static_cast<cLogCapture*>(context);
        std::lock_guard<std::mutex> hold(self->mLinesLock);
        self->mLines.emplace_back(line);
    }
};
