#pragma once
// Helpers for the tests that start processes: temporary folders, environment changes, log
// capture and reading what a child writes into a FIFO.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zktest_support.h"
#include "zklog.h"

namespace zktest {

// Collects log lines while it lives. The sink is installed once: the log module keeps replaced
// sink records alive, so swapping sinks per test would pile them up.
class cLogCapture {
public:
    cLogCapture() {
        static const bool installed = (ZKSetLogSink(&cLogCapture::Sink, nullptr), true);
        (void)installed;
        std::lock_guard<std::mutex> lock(sLock);
        sCurrent = this;
    }
    ~cLogCapture() {
        std::lock_guard<std::mutex> lock(sLock);
        sCurrent = nullptr;
    }
    bool Contains(const std::string& piece) {
        std::lock_guard<std::mutex> lock(sLock);
        for (const std::string& l : mLines)
            if (l.find(piece) != std::string::npos) return true;
        return false;
    }

private:
    static void Sink(uint32, uint32, const char* format, va_list args, void*) {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        std::lock_guard<std::mutex> lock(sLock);
        if (sCurrent) sCurrent->mLines.push_back(buffer);
    }
    std::vector<std::string> mLines;
    static inline std::mutex sLock;
    static inline cLogCapture* sCurrent = nullptr;
};

class cTempFolder {
public:
    cTempFolder() {
        char pattern[] = "/tmp/zkcommon_proc.XXXXXX";
        if (const char* made = mkdtemp(pattern)) mPath = made;
    }
    ~cTempFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

using cScopedEnv = cZKScopedEnv;

// Reads what a process writes into the FIFO until it closes it, waiting at most timeoutMs.
// Linux reports no hang-up on a FIFO whose writer never came, so the wait is for the writer.
inline std::string ReadFifo(const std::string& path, int timeoutMs = 20000) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "<no fifo>";
    std::string out;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, timeoutMs);
        if (n == 0) {
            out += "<timeout>";
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[512];
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0) {
            out.append(buffer, static_cast<size_t>(r));
        } else if (r == 0) {
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    close(fd);
    return out;
}

}  // namespace zktest
