#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "assetkey.h"
#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogger.h"
#include "zklogpeer.h"
#include "zkpath.h"
#include "zkplatform_fs.h"
#include "zkplatform_terminal.h"
#include "zkplatform_thread.h"
#include "zkprocess.h"
#include "zkprofileman.h"

namespace {

// Set while this thread is inside a log: on a writer thread for its whole life, on a caller
// thread while it formats and queues. A log call made from there (the log's own assertion
// report, or a report raised by the allocator under an entry) is dropped instead of re-entering
// the log, which could deadlock on its locks or loop forever.
thread_local bool tInsideLog = false;

class cInsideLog {
public:
    cInsideLog() : mWas(tInsideLog) { tInsideLog = true; }
    ~cInsideLog() { tInsideLog = mWas; }
    cInsideLog(const cInsideLog&) = delete;
    cInsideLog& operator=(const cInsideLog&) = delete;

private:
    bool mWas;
};

const char* const kChannelTags[] = {"MAIN", "INIT", "IOKB", "IOMS", "IOOT", "NETW", "SIMU", "WINC", "WINA",
                                    "WINO", "FILE", "UIFE", "REND", "DISP", "AUDI", "DB__", "SCRP"};

// A line marked for the streamer (a negative level is no level: it marks nothing).
bool ForStreamer(int level) { return level >= 0 && (static_cast<uint32>(level) & kLogForStreamer) != 0; }
// A line that goes to the terminal when the file cannot take it.
bool Kept(int level) { return level >= 0 && (static_cast<uint32>(level) & kLogKept) != 0; }

// Field by field: two different invalid times must not pass for one.
bool SameFields(const cZKSystemTime& a, const cZKSystemTime& b) {
    return a.mYear == b.mYear && a.mMonth == b.mMonth && a.mDay == b.mDay && a.mHour == b.mHour &&
           a.mMinute == b.mMinute && a.mSecond == b.mSecond && a.mMilliseconds == b.mMilliseconds &&
           a.mDayOfWeek == b.mDayOfWeek;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

bool cZKSysLog::Create(cZKSysLog** out) {
    if (out == nullptr) return false;
    cZKSysLog* log = new ZK_NEW(kMemMain, "cZKSysLog") cZKSysLog();
    *out = log;
    if (log == nullptr) return false;
    log->AddRef();
    return true;
}

const char* cZKSysLog::GetChannelTag(uint32 channel) {
    for (uint32 bit = 0; bit < sizeof kChannelTags / sizeof kChannelTags[0]; ++bit)
        if (channel == (1u << bit)) return kChannelTags[bit];
    return "";
}

cZKSysLog::cZKSysLog() {}

cZKSysLog::~cZKSysLog() {
    ZK_ASSERT_MSG(!mIsInitialized, "!mIsInitialized");
    // A running writer must still be joined, or its thread object would end the process.
    Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Configuration

bool cZKSysLog::Init(const char* folder, const char* appName, uint32 flags, uint32 reserved, uint32 channelMask) {
    ZK_ASSERT_MSG(!mIsInitialized, "!mIsInitialized");
    // A second Init replaces the first: its writer is stopped and joined before a new one starts.
    if (mIsInitialized) Shutdown();

    mFlags = flags;
    mChannelMask = channelMask;
    if (channelMask == 0) {
        mIsInitialized = true;
        return true;
    }
    SetLevelMask(0xFFFFFFFFu);
    mReserved = reserved;
    if (appName != nullptr) mAppName = appName;

    mDebugger = (flags & kLogToDebugger) ? 1 : 0;
    mStdErr = (flags & kLogToStdErr) ? 2 : -1;
    if (flags & kLogToConsole) OpenConsole(80, 40);

    bool ok = true;
    if (flags & kLogToFile) {
        ok = OpenFile(folder);
        mFileOpen = 1;
    }

    mWriterState = kWriterRunning;
    mAbandon = false;
    std::thread* thread = nullptr;
    try {
        thread = new ZK_NEW(kMemSystem, "cZKSysLog_Thread") std::thread(&cZKSysLog::WriterLoop, this);
    } catch (...) {
        thread = nullptr;
    }
    if (thread == nullptr) {
        // Without a writer nothing may be queued: the log stays inactive.
        mWriterState = kWriterIdle;
        ZKDebugLog("cZKSysLog: the writer thread could not be started");
        ok = false;
    } else {
        mThread = thread;
        std::lock_guard<std::mutex> lock(mQueueLock);
        mAccepting = true;
    }
    mIsInitialized = true;
    return ok;
}

namespace {
// The configured "AppLogs" folder, the one fallback for an unusable folder argument.
cZKString ConfiguredLogFolder() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* framework = com ? com->Framework() : nullptr;
    cIConfig* config = framework ? framework->GetConfig() : nullptr;
    if (config == nullptr) return cZKString();
    return config->GetString(kKey_AppLogs);
}
}  // namespace

bool cZKSysLog::OpenFile(const char* folder) {
    mFilePath.Clear();
    cZKString dir;
    if (folder != nullptr && folder[0] != '\0') {
        dir = folder;
        if (zkmkdir(dir) != 0) {
            ZKDebugLog("cZKSysLog: cannot create the log folder %s", folder);
            dir.Clear();
        }
    }
    if (dir.Length() == 0) {
        dir = ConfiguredLogFolder();
        if (dir.Length() == 0 || zkmkdir(dir) != 0) {
            ZKDebugLog("cZKSysLog: no usable log folder, the file output stays off");
            return false;
        }
    }
    mFilePath = dir;
    mFilePath.AppendFormat("/%s.syslog", mAppName.GetString());
    // Owner only: log lines may tell more about the install than others should read.
    const int fd = ::open(mFilePath.GetString(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZKDebugLog("cZKSysLog: cannot open %s (errno %d)", mFilePath.GetString(), errno);
        return false;
    }
    mFile = fd;
    return true;
}

bool cZKSysLog::InitFromConfig(cIConfig& config, const char* folder, const char* appName) {
    uint32 flags = config.GetUint32(kKey_logFlags, kLogDefaultFlags);
    if (config.GetBool(cAssetKey("logSync"), false)) flags |= kLogSyncEachLine;
    const uint32 channels = config.GetUint32(kKey_log, 0);
    return Init(folder, appName, flags, 128, channels);
}

bool cZKSysLog::OpenConsole(int, int) {
    // There is no console window to open; a terminal on standard output serves as one.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    mConsole = terminal ? STDOUT_FILENO : -1;
    return terminal;
}

uint32 cZKSysLog::SetLevelMask(uint32 mask) {
    mLevelMask = mask;
    return mask;
}

void cZKSysLog::SetStreamerTerminal(bool on) { mStreamerTerminal = on; }

uint32 cZKSysLog::SetChannelMask(uint32 mask) {
    mChannelMask = mask;
    return mask;
}

uint32 cZKSysLog::GetSequence() {
    std::lock_guard<std::mutex> lock(mQueueLock);
    return mSequence;
}

// ---------------------------------------------------------------------------------------------
// Callers

bool cZKSysLog::IsActive() const {
    if (!mIsInitialized.load(std::memory_order_acquire)) return false;
    // Channel mask 0 turns the log off: nothing would be written, so nothing is queued.
    if (mChannelMask.load(std::memory_order_relaxed) == 0) return false;
    const uint32 flags = mFlags.load(std::memory_order_relaxed);
    if ((flags & kLogToDebugger) && mDebugger.load(std::memory_order_relaxed) == 1) return true;
    if ((flags & kLogToStdErr) && mStdErr.load(std::memory_order_relaxed) == 2) return true;
    if ((flags & kLogToConsole) && mConsole.load(std::memory_order_relaxed) >= 0) return true;
    if ((flags & kLogToFile) && mFile.load(std::memory_order_relaxed) >= 0) return true;
    return false;
}

void cZKSysLog::Log(int level, int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, channel, format, args);
    va_end(args);
}

bool cZKSysLog::Takes(int level) const {
    if (tInsideLog) return false;
    // What the streamer must act on is never switched off by the log page's channels or levels.
    if (ForStreamer(level)) return mIsInitialized.load(std::memory_order_acquire);
    if (!IsActive()) return false;
    const uint32 bit = 1u << (static_cast<uint32>(level) & 31u);
    return (mLevelMask.load(std::memory_order_relaxed) & bit) != 0;
}

template <class Write>
void cZKSysLog::QueueLine(int level, int channel, size_t length, Write&& write) {
    cInsideLog inside;
    tAutoRefCount<cLogEntry> entry = NewEntry();
    if (entry.Get() == nullptr) return;
    cZKString& message = entry->mMessage;
    message.Clear();
    if (!message.Reserve(length + 1)) {
        GiveBack(entry);
        return;
    }
    write(message);
    entry->mLevel = level;
    entry->mChannel = channel;
    // Shutdown came first: the entry goes back unwritten.
    if (!PostEntry(entry)) GiveBack(entry);
}

void cZKSysLog::LogText(int level, int channel, const char* text) {
    ZK_PROFILE(cZKSysLog_Log);
    if (text == nullptr || !Takes(level)) return;
    const size_t length = std::strlen(text);
    QueueLine(level, channel, length, [text, length](cZKString& message) { message.AppendBytes(text, length); });
}

bool cZKSysLog::LogDebugText(const char* text) {
    if (text == nullptr || tInsideLog || !IsActive()) return false;
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n') --length;
    // A level the log page turned off is dropped here, as any other line of that level.
    if (!Takes(kLogDebugLevel)) return true;
    // Written where a peer's bytes are handled: its call site (the format) writes one a minute.
    uint64 leftOut = 0;
    const char* site = ZKLogDebugFormat();
    if (ZKLogCausedByPeer() && !PeerLineDue(site != nullptr ? site : "(a debug line)", leftOut)) return true;
    char note[64] = "";
    const int noteLength = leftOut > 0 ? std::snprintf(note, sizeof note, " (%llu more like it not logged)",
                                                       static_cast<unsigned long long>(leftOut))
                                       : 0;
    QueueLine(kLogDebugLevel, 0, length + static_cast<size_t>(noteLength), [&](cZKString& message) {
        message.AppendBytes(text, length);
        if (noteLength > 0) message.AppendBytes(note, static_cast<size_t>(noteLength));
    });
    return true;
}

bool cZKSysLog::PeerLineDue(const char* format, uint64& leftOut) {
    int64 (*clock)() = mPeerClock.load();
    std::lock_guard<std::mutex> lock(mPeerLock);
    cZKLogLimit& limit = mPeerLimits[format];
    const bool due = clock != nullptr ? limit.Due(leftOut, clock()) : limit.Due(leftOut);
    if (!due) mPeerLeftOut.fetch_add(1, std::memory_order_relaxed);
    return due;
}

void cZKSysLog::LogV(int level, int channel, const char* format, va_list args) {
    ZK_PROFILE(cZKSysLog_Log);
    if (format == nullptr || !Takes(level)) return;
    // A peer can cause this line as often as it likes: its call site writes one a minute. So it is
    // when it is written where a peer's bytes are handled (see ZKLogCausedByPeer), marked or not;
    // what the streamer must see, and kept lines, are never held back.
    uint64 leftOut = 0;
    const bool peer = (static_cast<uint32>(level) & kLogFromPeer) != 0 ||
                      (!ForStreamer(level) && !Kept(level) && ZKLogCausedByPeer());
    if (peer && !PeerLineDue(format, leftOut)) return;
    char note[64] = "";
    int noteLength = 0;
    if (leftOut > 0)
        noteLength = std::snprintf(note, sizeof note, " (%llu more like it not logged)",
                                   static_cast<unsigned long long>(leftOut));
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    QueueLine(level, channel, static_cast<size_t>(length + noteLength), [&](cZKString& message) {
        va_list print;
        va_copy(print, args);
        message.FormatV(format, static_cast<size_t>(length) + 1, print);
        va_end(print);
        if (noteLength > 0) message.AppendBytes(note, static_cast<size_t>(noteLength));
    });
}

// NewEntry and PostEntry are timed within Log's scope: a clock read each costs about as much
// as either does.
tAutoRefCount<cLogEntry> cZKSysLog::NewEntry() {
    {
        std::lock_guard<std::mutex> lock(mPoolLock);
        if (!mPool.empty()) {
            tAutoRefCount<cLogEntry> entry = mPool.front();
            mPool.pop_front();
            return entry;
        }
    }
    cLogEntry* entry = new ZK_NEW(kMemSystem, "cZKSysLog_Entry") cLogEntry();
    if (entry != nullptr) mEntriesCreated.fetch_add(1, std::memory_order_relaxed);
    return tAutoRefCount<cLogEntry>(entry);
}

size_t cZKSysLog::GetPooledEntryCount() {
    std::lock_guard<std::mutex> lock(mPoolLock);
    return mPool.size();
}

bool cZKSysLog::PostEntry(tAutoRefCount<cLogEntry>& entry) {
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (!mAccepting) return false;
        // Number, time and queue place are taken together, so the file shows the entries in
        // the order of their numbers whatever the number of threads logging.
        try {
            mQueue.push_back(entry);
        } catch (const std::bad_alloc&) {
            return false;
        }
        entry->mSequence = mSequence++;
        entry->mTime = cDateTime(ZKTime::GetSystemTime());
        ++mAccepted;
        mPending.fetch_add(1, std::memory_order_relaxed);
        // The caller's reference goes before the writer can see the entry: the queue's is then
        // the only one, and no two threads ever release the same entry at once.
        entry.Release();
        // A resting writer takes the queue when its gap ends: waking it would only cost a switch.
        if (mWriterResting) return true;
    }
    // A busy event tick wakes the writer once, at its end, for all its lines: woken per line, the
    // writer would take the CPU from the tick and write a few lines a time.
    if (!cZKEventHandler::CallAtTickEnd(static_cast<cIZKLogger*>(this), &WakeWriterOf)) mWake.notify_one();
    return true;
}

void cZKSysLog::WakeWriterOf(cIObject* log) {
    static_cast<cZKSysLog*>(static_cast<cIZKLogger*>(log))->mWake.notify_one();
}

void cZKSysLog::GiveBack(tAutoRefCount<cLogEntry>& entry) {
    tEntryQueue back;
    back.push_back(entry);
    // Only the pool's reference may remain once another thread can take the entry.
    entry.Release();
    ReturnEntries(back);
}

void cZKSysLog::ReturnEntries(tEntryQueue& entries) {
    {
        std::lock_guard<std::mutex> lock(mPoolLock);
        while (!entries.empty() && mPool.size() < kMaxPooledEntries) {
            mPool.push_back(entries.front());
            entries.pop_front();
        }
    }
    // The rest is released outside the lock.
    entries.clear();
}

// ---------------------------------------------------------------------------------------------
// Writer

void cZKSysLog::WriterLoop() {
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "zksyslog");
    tInsideLog = true;
    tEntryQueue batch;
    bool synced = false;
    std::chrono::steady_clock::time_point lastSync;
    std::unique_lock<std::mutex> lock(mQueueLock);
    for (;;) {
        if (mQueue.empty()) {
            // Stop only once everything queued before the stop request is written.
            if (mWriterState.load() != kWriterRunning) break;
            // No deadline: a timer would wake an idle program's writer with nothing to write.
            mWake.wait(lock);
            if (mQueue.empty() && mWriterState.load() == kWriterRunning) mIdleWakes.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Right after a sync, the lines of the next few milliseconds gather into one batch; a
        // line after a quiet spell is written at once.
        if (synced && mWriterState.load() == kWriterRunning && mFlushWaiters == 0) {
            const auto gapEnd = lastSync + std::chrono::milliseconds(kSyncGapMs);
            if (std::chrono::steady_clock::now() < gapEnd) {
                mWriterResting = true;
                mWake.wait_until(lock, gapEnd,
                                 [this] { return mWriterState.load() != kWriterRunning || mFlushWaiters > 0; });
                mWriterResting = false;
            }
        }
        batch.swap(mQueue);
        const size_t taken = batch.size();
        mPending.fetch_sub(static_cast<int32>(taken), std::memory_order_relaxed);
        lock.unlock();

        synced = WriteBatch(batch);
        if (synced) lastSync = std::chrono::steady_clock::now();
        ReturnEntries(batch);

        lock.lock();
        mDone += taken;
        mWritten.notify_all();
    }
    mWriterState = kWriterStopped;
    mWritten.notify_all();
}

bool cZKSysLog::WriteBatch(tEntryQueue& batch) {
    // Looked at before every batch: the file may have grown by what the programs the bot starts
    // wrote, or have been turned over by their readers (this descriptor then follows).
    const size_t rotateBytes = mRotateBytes.load(std::memory_order_relaxed);
    if (rotateBytes != 0 && mFile.load() >= 0)
        ZKPlatform::RotateOutputFile(mFilePath.GetString(), mFile.load(), rotateBytes);
    const uint32 flags = mFlags.load();
    const bool syncEach = (flags & kLogSyncEachLine) != 0;
    const bool toStdErr = mStdErr.load() >= 0;
    const bool toDebugger = mDebugger.load() == 1;
    const bool streamerTerminal = mStreamerTerminal.load();
    const int console = mConsole.load();
    const int file = mFile.load();
    bool fileWritten = false;
    mFileBuffer.Clear();

    for (const tAutoRefCount<cLogEntry>& entry : batch) {
        if (mAbandon.load(std::memory_order_relaxed)) break;
        if (!ComposeLine(*entry, flags)) continue;
        const char* line = mLogLine.GetString();
        const size_t size = mLogLine.Length();
        const bool kept = Kept(entry->mLevel);
        bool inFile = false;
        if (file >= 0) {
            if (syncEach) {
                inFile = ZKPlatform::WriteAll(file, line, size);
                ::fdatasync(file);
            } else if (kept) {
                // Written at once, behind what came before it, to know whether the file took it.
                if (mFileBuffer.Length() > 0) ZKPlatform::WriteAll(file, mFileBuffer.GetString(), mFileBuffer.Length());
                mFileBuffer.Clear();
                inFile = ZKPlatform::WriteAll(file, line, size);
                fileWritten = true;
            } else {
                if (mFileBuffer.Length() > 0 && mFileBuffer.Length() + size > kFileChunk) {
                    ZKPlatform::WriteAll(file, mFileBuffer.GetString(), mFileBuffer.Length());
                    mFileBuffer.Clear();
                }
                mFileBuffer.AppendBytes(line, size);
                fileWritten = true;
            }
        }
        // The one rule of what reaches the terminal: under the streamer rule only the lines
        // marked for the streamer, the README's list of them, and a kept line the file could not
        // take (a full disk), so that it is not lost unseen.
        if (streamerTerminal && !ForStreamer(entry->mLevel) && !(kept && !inFile)) continue;
        if (console >= 0) ZKPlatform::WriteAll(console, line, size);
        // The debugger output and standard error are the same descriptor here: one copy.
        if (toStdErr || toDebugger) ZKPlatform::WriteAll(ZKPlatform::TerminalDescriptor(), line, size);
    }

    if (fileWritten) {
        if (mFileBuffer.Length() > 0) ZKPlatform::WriteAll(file, mFileBuffer.GetString(), mFileBuffer.Length());
        ::fdatasync(file);
    }
    // A burst of long lines must not keep its buffer for good.
    if (mFileBuffer.Capacity() > 4 * kFileChunk) mFileBuffer = cZKString();
    return fileWritten;
}

bool cZKSysLog::ComposeLine(cLogEntry& entry, uint32 flags) {
    const uint32 mask = mChannelMask.load(std::memory_order_relaxed);
    const uint32 channel = static_cast<uint32>(entry.mChannel);
    if (!ForStreamer(entry.mLevel) && (mask == 0 || (channel & mask) != channel)) return false;

    mLogLine.Clear();
    mLogLine.Reserve(kLineLimit);
    const uint32 timeFlags = flags & (kLogTime | kLogTimestamp | kLogDateTime | kLogLocalDate);
    if (timeFlags != 0) {
        // Lines of one millisecond share their time text: a burst formats it once.
        const cZKSystemTime& when = entry.mTime.GetSystemTime();
        if (timeFlags != mPrefixFlags || !SameFields(when, mPrefixTime) || mPrefix.IsUnset()) {
            cDateTime time(when);
            mPrefix.Clear();
            if (flags & kLogTime) {
                mPrefix.AppendChar('[');
                mPrefix.AppendString(time.FormatTime());
                mPrefix.AppendChar(']');
            } else if (flags & kLogTimestamp) {
                mPrefix.AppendChar('[');
                mPrefix.AppendString(time.FormatTimestamp());
                mPrefix.AppendChar(']');
            } else if (flags & kLogDateTime) {
                mPrefix.AppendChar('[');
                mPrefix.AppendString(time.FormatDateTime());
                mPrefix.AppendChar(']');
            } else {
                mPrefix.AppendString(time.FormatLocalDate());
            }
            mPrefixFlags = timeFlags;
            mPrefixTime = when;
        }
        mLogLine.AppendString(mPrefix);
    } else if (flags & kLogSequence) {
        mLogLine.AppendFormat("%04u", entry.mSequence);
    }
    if (flags & kLogChannelTag) {
        mLogLine.AppendChar(' ');
        mLogLine.Append(GetChannelTag(channel));
    }
    if (flags & kLogAppName) {
        mLogLine.AppendChar(' ');
        mLogLine.AppendString(mAppName);
        mLogLine.Append(": ");
    }
    mLogLine.AppendBytes(entry.mMessage.GetString(), entry.mMessage.Length());
    mLogLine.AppendChar('\n');
    ZK_ASSERT_MSG(mLogLine.Length() < 8196, "mLogLine.Length() < 8196");
    return true;
}

bool cZKSysLog::Flush(uint32 timeoutMs) {
    std::unique_lock<std::mutex> lock(mQueueLock);
    const uint64 target = mAccepted;
    if (mDone >= target) return true;
    // Lines of a busy tick may not have woken the writer yet, and a resting writer is woken.
    ++mFlushWaiters;
    mWake.notify_one();
    const bool done = mWritten.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mDone >= target; });
    --mFlushWaiters;
    return done;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void cZKSysLog::Shutdown() {
    if (!mIsInitialized.exchange(false)) return;

    std::thread* thread = mThread;
    mThread = nullptr;
    {
        std::unique_lock<std::mutex> lock(mQueueLock);
        // From here no entry enters the queue; a Log racing with us gets its entry back.
        mAccepting = false;
        if (thread != nullptr) {
            mWriterState = kWriterStopRequested;
            mWake.notify_all();
            const bool drained = mWritten.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                                                   [&] { return mWriterState.load() == kWriterStopped; });
            if (!drained) {
                ZKDebugLog("cZKSysLog: %zu queued lines dropped at shutdown", mQueue.size());
                mAbandon = true;
            }
        }
    }
    if (thread != nullptr) {
        thread->join();
        delete thread;
        mWriterState = kWriterIdle;
    }

    tEntryQueue drop;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        drop.swap(mQueue);
        mDone += drop.size();
        mPending = 0;
    }
    drop.clear();
    {
        std::lock_guard<std::mutex> lock(mPoolLock);
        drop.swap(mPool);
    }
    drop.clear();

    const int32 file = mFile.exchange(-1);
    if (file > 2) ::close(file);
    mStdErr = -1;
    mFileOpen = 0;
    mDebugger = 0;
    mAbandon = false;
}

// ---------------------------------------------------------------------------------------------
// The bridge from ZKLog

namespace {

std::mutex gBridgeLock;
cIZKLogger* gBridgeLogger = nullptr;

void BridgeSink(uint32 level, uint32 channel, const char* format, va_list args, void*) {
    cIZKLogger* logger = nullptr;
    {
        std::lock_guard<std::mutex> lock(gBridgeLock);
        logger = gBridgeLogger;
        // Our own reference for the call: the logger may be uninstalled meanwhile.
        if (logger != nullptr) logger->AddRef();
    }
    if (logger == nullptr) {
        char buffer[cZKSysLog::kLineLimit];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        ZKDebugLog("%s", buffer);
        return;
    }
    logger->LogV(static_cast<int>(level), static_cast<int>(channel), format, args);
    logger->Release();
}

}  // namespace

bool ZKLogDebugText(const char* text) {
    cIZKLogger* logger = nullptr;
    {
        std::lock_guard<std::mutex> lock(gBridgeLock);
        logger = gBridgeLogger;
        if (logger != nullptr) logger->AddRef();
    }
    if (logger == nullptr) return false;
    const bool taken = logger->LogDebugText(text);
    logger->Release();
    return taken;
}

void ZKLogUseLogger(cIZKLogger* logger) {
    if (logger != nullptr) logger->AddRef();
    cIZKLogger* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(gBridgeLock);
        old = gBridgeLogger;
        gBridgeLogger = logger;
    }
    ZKSetLogSink(logger != nullptr ? &BridgeSink : nullptr, nullptr);
    ZKSetDebugTextSink(logger != nullptr ? &ZKLogDebugText : nullptr);
    if (old != nullptr) old->Release();
}
