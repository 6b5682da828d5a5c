// What every MIDI system shares: names, message lengths, the log sink.
#include <cstdarg>
#include <cstdio>

#include "zkmidi.h"

namespace ZKMidi {

namespace {
std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(const char*)>& Sink() {
    static std::function<void(const char*)> sink;
    return sink;
}
}  // namespace

std::string CutName(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t n = bytes;
    // Back up over continuation bytes to the start of the character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

int32 MessageLength(uint8 status) {
    if (status < 0x80) return 0;
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0: return 2;
        case 0xF0: break;
        default: return 3;
    }
    switch (status) {
        case 0xF1:
        case 0xF3: return 2;
        case 0xF2: return 3;
        case 0xF0: return 0;
        default: return 1;
    }
}

void SetLogSink(std::function<void(const char*)> sink) {
    std::lock_guard<std::mutex> hold(SinkLock());
    Sink() = std::move(sink);
}

void Log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(SinkLock());
    if (Sink()) Sink()(line);
}

}  // namespace ZKMidi
