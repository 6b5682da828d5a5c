#include "twitchchat.h"

#include <string_view>

#include "assetkey.h"
#include "zkassert.h"
#include "zkiconfig.h"
#include "zklog.h"

cZKString cTwitchChatText::RemoveLineBreaks(const cZKString& text) {
    cZKString out("");
    const char* p = text.GetString();
    for (size_t i = 0; i < text.Length(); ++i)
        if (p[i] != '\r' && p[i] != '\n' && p[i] != '\0') out.AppendChar(p[i]);
    return out;
}

void cTwitchChatText::Cut(const cZKString& text, std::vector<cZKString>& out, size_t max) {
    const char* p = text.GetString();
    const size_t n = text.Length();
    size_t start = 0;
    while (start < n && max > 0) {
        size_t end = start + max;
        if (end >= n) {
            end = n;
        } else {
            // Step back over continuation bytes so a character is never split; a run of
            // continuation bytes longer than a piece (broken text) is cut where it falls.
            size_t back = end;
            while (back > start && (static_cast<unsigned char>(p[back]) & 0xC0) == 0x80) --back;
            if (back > start) end = back;
        }
        out.emplace_back(p + start, end - start);
        start = end;
    }
}

bool cTwitchChatText::IsValidName(const cZKString& name) {
    const char* p = name.GetString();
    size_t n = name.Length();
    if (n > 0 && p[0] == '#') {
        ++p;
        --n;
    }
    if (n < 1 || n > 25) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

cZKString cTwitchChatText::Login(const cZKString& name) {
    return (name.At(0) == '#' ? name.From(1) : name).ToLower();
}

int32 cTwitchChatText::ParseTags(const cZKString& text, cIConfig& config) {
    std::vector<cZKString> items;
    const char* p = text.GetString();
    size_t start = 0;
    for (size_t i = 0; i <= text.Length(); ++i) {
        if (i == text.Length() || p[i] == ';') {
            items.emplace_back(p + start, i - start);
            start = i + 1;
        }
    }
    int32 stored = 0;
    for (const cZKString& item : items) {
        int64 eq = item.Find('=');
        if (eq < 0) continue;
        cZKString name = item.Left(static_cast<size_t>(eq));
        cZKString value = item.From(static_cast<size_t>(eq) + 1);
        ZKDebugLog("IRC: %s | %s", name.GetString(), value.GetString());
        if (value.Length() == 0) continue;
        config.SetString(cAssetKey("%s", name.GetString()), value);
        ++stored;
    }
    return stored;
}

cZKString cTwitchChatText::TagValue(const cZKString& text, const char* name) {
    const std::string_view all(text.GetString() != nullptr ? text.GetString() : "", text.Length());
    const std::string_view want(name);
    std::string_view found;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view item = all.substr(start, end - start);
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == want && eq + 1 < item.size())
            found = item.substr(eq + 1);
        start = end + 1;
    }
    return cZKString(found.data(), found.size());
}

cZKString cTwitchChatText::Trim(const cZKString& text) {
    auto blank = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    size_t from = 0, to = text.Length();
    while (from < to && blank(text.At(from))) ++from;
    while (to > from && blank(text.At(to - 1))) --to;
    return text.Mid(from, to);
}

void cTwitchSendLimit::Forget(uint64 leaves) {
    while (!mSent.empty() && mSent.front() + mWindow + mMargin <= leaves) mSent.pop_front();
}

bool cTwitchSendLimit::TryTake(uint64 now) {
    const uint64 leaves = LeavesAt(now);
    Forget(leaves);
    if (mSent.size() >= mLimit) return false;
    mSent.push_back(leaves);
    mLastLeaves = leaves;
    return true;
}

uint64 cTwitchSendLimit::NextFree(uint64 now) {
    Forget(LeavesAt(now));
    if (mLimit == 0) return static_cast<uint64>(-1);
    if (mSent.size() < mLimit) return now;
    // The line that must leave the window before another one fits.
    const uint64 free = mSent[mSent.size() - mLimit] + mWindow + mMargin;
    return free > now ? free : now;
}

cZKString cTwitchChatSender::Target(const cZKString& channel) {
    cZKString out("#");
    out += cTwitchChatText::Login(cTwitchChatText::RemoveLineBreaks(channel));
    return out;
}

void cTwitchChatSender::Queue(const cZKString& channel, const cZKString& text) {
    if (mQueue.size() >= kMaxQueued) {
        ZKLog(4, kLogNETW, "twitch chat: send queue full, dropped the oldest line for %s",
              mQueue.front().mChannel.GetString());
        mQueue.pop_front();
        ++mDropped;
    }
    mQueue.push_back(cPending{channel, text});
}

void cTwitchChatSender::BuildLines(const cPending& pending, std::deque<cZKString>& out) {
    const cZKString& text = pending.mText;
    // Line breaks go before the cut so every piece is as full as the limit allows.
    std::vector<cZKString> pieces;
    cTwitchChatText::Cut(cTwitchChatText::RemoveLineBreaks(text), pieces);
    const cZKString target = Target(pending.mChannel);
    for (const cZKString& piece : pieces)
        out.push_back(cZKString::Formatted("PRIVMSG %s :%s\r\n", target.GetString(), piece.GetString()));
}

size_t cTwitchChatSender::Flush(uint64 now) {
    size_t written = 0;
    while (true) {
        if (mReady.empty()) {
            if (mQueue.empty()) break;
            cPending next = mQueue.front();
            mQueue.pop_front();
            mReadyRoom = Target(next.mChannel);
            BuildLines(next, mReady);
            continue;
        }
        if (!mLimit.TryTake(now)) break;
        mWriter(mReady.front());
        mReady.pop_front();
        ++written;
    }
    return written;
}

std::map<cZKString, size_t> cTwitchChatSender::LeaveOtherRooms(const cZKString& channel) {
    const cZKString room = Target(channel);
    std::map<cZKString, size_t> left;
    if (!mReady.empty() && !(mReadyRoom == room)) {
        ++left[mReadyRoom];
        mReady.clear();
    }
    for (auto it = mQueue.begin(); it != mQueue.end();) {
        const cZKString target = Target(it->mChannel);
        if (target == room) {
            ++it;
            continue;
        }
        ++left[target];
        it = mQueue.erase(it);
    }
    return left;
}

std::vector<cZKString> cTwitchChatSender::Unsent() {
    std::deque<cZKString> lines(mReady.begin(), mReady.end());
    for (const cPending& pending : mQueue) BuildLines(pending, lines);
    std::vector<cZKString> out;
    for (cZKString line : lines) {
        std::string text(line.GetString(), line.Length());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        line = cZKString(text.c_str());
        out.push_back(line);
    }
    return out;
}

bool cTwitchChatSender::SendRaw(const cZKString& line) {
    cZKString out = cTwitchChatText::RemoveLineBreaks(line);
    out += "\r\n";
    return mWriter(out);
}
