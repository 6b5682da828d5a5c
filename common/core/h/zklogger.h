#pragma once
// The log: the logger interface the framework holds, its implementation cZKSysLog (callers
// format into a pooled entry and queue it; one writer thread per log composes and writes the
// lines), and the bridge that routes every module's ZKLog into a logger.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "zkloglimit.h"
#include "zklogpeer.h"
#include "zkmemory.h"
#include "zkobject.h"
#include "zkstring.h"
#include "zktime.h"

class cIConfig;

// Output and line-format flags of the flag word given to Init. Bits not listed have no effect.
enum eZKLogFlag : uint32 {
    kLogToFile = 0x8,           // "<folder>/<application name>.syslog"
    kLogToStdErr = 0x20,        // standard error
    kLogToDebugger = 0x40,      // the debugger-output stand-in, which is standard error as well
    kLogToConsole = 0x80,       // the console: standard output when it is a terminal
    kLogLocalDate = 0x10000,    // prefix: the local date text, which ends with a line feed
    kLogTimestamp = 0x20000,    // prefix: "[yyyy.mm.dd-hh:mm:ss.mmm]" (UTC)
    kLogTime = 0x40000,         // prefix: "[hh:mm:ss]" (UTC)
    kLogDateTime = 0x80000,     // prefix: "[yyyy-mm-dd hh:mm:ss]" (UTC)
    kLogChannelTag = 0x100000,  // a space and the channel's four-letter tag
    kLogAppName = 0x200000,     // a space, the application name, ':' and a space
    kLogSequence = 0x400000,    // prefix: the entry's sequence number, at least four digits
    // Flushes the file to disk after every line instead of once per batch the writer takes.
    kLogSyncEachLine = 0x1000000,
};

// The main program's flags: file, debugger output, time stamp, channel tag and application name.
constexpr uint32 kLogDefaultFlags = 0x320049;

class cIZKLogger : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKLogger;

    // Operations in slot order.
    virtual bool Init(const char* folder, const char* appName, uint32 flags, uint32 reserved,
                      uint32 channelMask) = 0;
    virtual void Shutdown() = 0;
    // True when a console is there to write to.
    virtual bool OpenConsole(int columns, int rows) = 0;
    virtual uint32 SetLevelMask(uint32 mask) = 0;
    virtual uint32 SetChannelMask(uint32 mask) = 0;
    virtual void Log(int level, int channel, const char* format, ...) ZK_PRINTF(4, 5) = 0;

    // The va_list form, for forwarders such as the ZKLog bridge.
    virtual void LogV(int level, int channel, const char* format, va_list args) ZK_PRINTF(4, 0) = 0;
    // A line of the debug output (ZKDebugLog) at the debug level; false when the log is not
    // writing now, and the caller writes the line to standard error itself.
    virtual bool LogDebugText(const char*) { return false; }
};

// The level of the debug output's lines in the log.
constexpr int kLogDebugLevel = 7;

// One queued message.
class cLogEntry : public tAtomicKnown<cIObject> {
public:
    uint32 mSequence = 0;  // the log's sequence counter when the entry was accepted
    cDateTime mTime;       // UTC time of acceptance
    int32 mLevel = 0;
    int32 mChannel = 0;
    cZKString mMessage;    // without line feed
};

class cZKSysLog : public tUnknown<cIZKLogger> {
public:
    // A composed line of this many bytes or more raises an assertion (and is still written).
    static constexpr size_t kLineLimit = 8196;
    // How long Shutdown waits for the writer to write what is queued.
    static constexpr uint32 kShutdownWaitMs = 5000;
    // Recycled entries kept at most; a burst beyond this gives its entries back to memory. The
    // writer hands entries back a batch at a time (one per sync gap), so the lines of a few gaps
    // of a busy chat are recycled; a raid's thousands of lines are not kept after it is over
    // (each entry keeps its longest message's buffer too).
    static constexpr size_t kMaxPooledEntries = 256;
    // File output is collected up to this size before a write call.
    static constexpr size_t kFileChunk = 64 * 1024;
    // After a batch ended in fdatasync, the writer lets lines gather this long before the next
    // batch: a chat burst then costs one write and one sync per gap instead of one per event
    // tick (each sync's device round trip and completion interrupt took CPU from the main
    // thread). Flush, Shutdown and the sync-each-line option do not wait for it.
    static constexpr uint32 kSyncGapMs = 10;

    enum eWriterState : int32 {
        kWriterIdle = 1,
        kWriterRunning = 4,
        kWriterStopRequested = 8,
        kWriterStopped = 16,
    };

    // Allocates a log (all outputs off), adds one reference and stores it in out.
    static bool Create(cZKSysLog** out);
    // The four-letter tag of a channel word that is exactly one known channel bit, else "".
    static const char* GetChannelTag(uint32 channel);

    cZKSysLog();
    ~cZKSysLog() override;
    cZKSysLog(const cZKSysLog&) = delete;
    cZKSysLog& operator=(const cZKSysLog&) = delete;

    // False when the file output was asked for and the file could not be opened (the other
    // outputs still work).
    bool Init(const char* folder, const char* appName, uint32 flags, uint32 reserved,
              uint32 channelMask) override;
    // Writes what is queued (waiting up to kShutdownWaitMs), stops the writer, closes the outputs.
    void Shutdown() override;
    bool OpenConsole(int columns, int rows) override;
    uint32 SetLevelMask(uint32 mask) override;
    uint32 SetChannelMask(uint32 mask) override;
    ZK_PRINTF(4, 5) void Log(int level, int channel, const char* format, ...) override;
    ZK_PRINTF(4, 0) void LogV(int level, int channel, const char* format, va_list args) override;
    // The text as it stands, as Log(level, channel, "%s", text) writes it, without formatting.
    void LogText(int level, int channel, const char* text);
    // At kLogDebugLevel on no channel (written whatever the channel mask), without its trailing
    // line feeds.
    bool LogDebugText(const char* text) override;
    // On: the terminal (the debugger-output stand-in, standard error and the console) takes only
    // the lines marked kLogForStreamer (ZKLogStreamer), whatever their level; the file keeps
    // every line. Off (the default): the terminal outputs take every line as the flags say.
    void SetStreamerTerminal(bool on);
    // Past `bytes` (0: never) the log file is renamed to "<file>.1" and a new one started; the
    // program's standard output and error follow it (ZKPlatform::RotateOutputFile).
    void SetRotation(size_t bytes) { mRotateBytes = bytes; }
    // The clock (steady milliseconds) the limit of the lines marked kLogFromPeer follows; null:
    // the steady clock. For tests.
    void SetPeerLineClock(int64 (*nowMs)()) { mPeerClock.store(nowMs); }
    // Lines marked kLogFromPeer left out so far, over every call site.
    uint64 GetPeerLinesLeftOut() const { return mPeerLeftOut.load(); }

    // Init from settings: "logFlags" (default kLogDefaultFlags), "log" (channel mask, default 0)
    // and "logSync" (true adds kLogSyncEachLine); reserved value 128.
    bool InitFromConfig(cIConfig& config, const char* folder, const char* appName);

    // Waits until every entry accepted before the call is written (or filtered); false when
    // that took longer than timeoutMs. The writer does not wait out its sync gap meanwhile.
    bool Flush(uint32 timeoutMs);

    bool IsInitialized() const { return mIsInitialized.load(); }
    const char* GetFilePath() const { return mFilePath.GetString(); }
    uint32 GetFlags() const { return mFlags.load(); }
    uint32 GetLevelMask() const { return mLevelMask.load(); }
    uint32 GetChannelMask() const { return mChannelMask.load(); }
    uint32 GetReserved() const { return mReserved; }
    int32 GetWriterState() const { return mWriterState.load(); }
    // The number the next accepted entry gets.
    uint32 GetSequence();
    // Entries created so far (pooled, queued or being written).
    uint32 GetEntryCount() const { return mEntriesCreated.load(); }
    // Entries kept for recycling now.
    size_t GetPooledEntryCount();
    // Times the writer woke with no line queued and no stop asked (a wake that found nothing to
    // do). Every queued line, Flush and Shutdown wake it, so it sleeps without a deadline.
    uint32 GetIdleWakeCount() const { return mIdleWakes.load(); }

private:
    typedef std::deque<tAutoRefCount<cLogEntry>, cNewZKSTLAllocator<tAutoRefCount<cLogEntry>>> tEntryQueue;

    bool IsActive() const;
    // Whether an entry of this level is queued at all (off inside the log's own calls).
    bool Takes(int level) const;
    bool OpenFile(const char* folder);
    tAutoRefCount<cLogEntry> NewEntry();
    // Queues a line of `length` bytes, which `write` puts into the entry's message (room made).
    template <class Write>
    void QueueLine(int level, int channel, size_t length, Write&& write);
    // Queues the entry and takes over the caller's reference (false: not accepted, entry kept).
    bool PostEntry(tAutoRefCount<cLogEntry>& entry);
    // Wakes the writer of a log (for a wake held until an event tick's end).
    static void WakeWriterOf(cIObject* log);
    // Hands an unqueued entry back to the pool, with the caller's reference.
    void GiveBack(tAutoRefCount<cLogEntry>& entry);
    void ReturnEntries(tEntryQueue& entries);
    void WriterLoop();
    // True when the batch ended in one fdatasync of the file.
    bool WriteBatch(tEntryQueue& batch);
    bool ComposeLine(cLogEntry& entry, uint32 flags);
    // A line marked kLogFromPeer: whether its call site may write it now, and how many of that
    // site's lines were left out before it.
    bool PeerLineDue(const char* format, uint64& leftOut);

    std::mutex mPeerLock;
    std::unordered_map<const char*, cZKLogLimit> mPeerLimits;  // under mPeerLock
    std::atomic<int64 (*)()> mPeerClock{nullptr};
    std::atomic<uint64> mPeerLeftOut{0};

    std::atomic<bool> mIsInitialized{false};
    cZKString mFilePath;
    std::atomic<int32> mFile{-1};
    std::atomic<int32> mConsole{-1};
    std::atomic<int32> mStdErr{-1};
    std::atomic<int32> mDebugger{0};
    std::atomic<uint32> mFlags{0};
    std::atomic<uint32> mLevelMask{0xFFFFFFFFu};
    std::atomic<bool> mStreamerTerminal{false};
    std::atomic<size_t> mRotateBytes{0};
    uint32 mReserved = 0;
    cZKString mAppName;
    int32 mFileOpen = 0;
    std::atomic<uint32> mChannelMask{0};
    cZKString mLogLine;
    cZKString mFileBuffer;
    // The writer's last time prefix and what it was made from.
    cZKString mPrefix;
    cZKSystemTime mPrefixTime{};
    uint32 mPrefixFlags = 0;
    uint32 mSequence = 0;  // under the queue lock
    std::thread* mThread = nullptr;
    std::atomic<int32> mWriterState{kWriterIdle};
    std::mutex mPoolLock;
    // Guards the queue, the sequence counter and the counts below; the writer waits on it.
    std::mutex mQueueLock;
    std::condition_variable mWake;
    std::condition_variable mWritten;
    std::atomic<int32> mPending{0};
    // Under the queue lock: the writer waits out its sync gap (new lines need not wake it), and
    // the callers of Flush waiting now (the writer then skips the gap).
    bool mWriterResting = false;
    uint32 mFlushWaiters = 0;
    bool mAccepting = false;
    uint64 mAccepted = 0;
    uint64 mDone = 0;
    std::atomic<bool> mAbandon{false};
    std::atomic<uint32> mEntriesCreated{0};
    std::atomic<uint32> mIdleWakes{0};
    tEntryQueue mPool;
    tEntryQueue mQueue;
};

// Routes ZKLog into the logger (holding a reference to it); null restores the standard-error
// fallback and drops the reference. Call it with null before the logger's Shutdown.
void ZKLogUseLogger(cIZKLogger* logger);
// Hands a debug-output line to this module's logger; false when none takes it.
bool ZKLogDebugText(const char* text);
