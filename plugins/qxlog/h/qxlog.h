#pragma once
// The chat log plugin ("qxlog"): chat lines and channel events go into plain-text files of the
// application's log folder, one writer per file (<AppLogs>/<name>.syslog):
//   chat            channel chat lines           " QXLOG <service> <viewer id> <nick> <text>"
//   <service>_chat  the same per service, when enableServiceChatLog is on
//   directmessages  whispers
//   internal        the bot's own lines (service "qx")
//   dictation       lines of the channel "#qxspeech_dictation"
//   events          " <WORD> <service> <viewer id> <name>" for joins, parts, hosts, follows,
//                   subscriptions, moderation and stream state
// Each line starts with the UTC time stamp "[yyyy.mm.dd-hh:mm:ss.mmm]". The chat overlay and
// the alerts read the chat and events files, whose paths are published at every start in the
// application settings "qxlog_chatlog" and "qxlog_eventslog": these formats are an interface. A
// chat line's nick is one word, its blanks written "%20" and its "%" "%25" (qxlogtail.h).
#include <json/value.h>

#include <map>

#include "qxevents.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkplugin.h"

class cZKEvent_OnConnection;

class cQXLog : public cZKPlugin {
public:
    typedef std::map<cZKString, tAutoRefCount<cZKSysLog>, std::less<cZKString>,
                     cNewZKSTLAllocator<std::pair<const cZKString, tAutoRefCount<cZKSysLog>>>>
        tLogMap;

    static constexpr const char* kPluginId = "qxlog";
    // File output with the bracketed UTC time stamp, for every log: the debugger stand-in is
    // standard error, which would copy every join and the bot's every line into the journal.
    static constexpr uint32 kLogOptions = kLogToFile | kLogTimestamp;
    static constexpr uint32 kLogReserved = 128;
    static constexpr uint32 kLogChannelMask = 0xFBFF;
    // The longest line text handed to a writer: with the time stamp and the line feed a line
    // stays below the writer's limit (cZKSysLog::kLineLimit).
    static constexpr size_t kMaxLineBytes = cZKSysLog::kLineLimit - 64;
    // The dictation plugin's channel.
    static constexpr const char* kDictationChannel = "#qxspeech_dictation";

    cQXLog();
    // Shuts every writer down (joining its thread) before anything else goes.
    ~cQXLog() override;

    // Needs the websocket server and the database service (false without one, nothing
    // registered, no log opened). Loads the settings (everything on but the per-service chat log
    // at the first start), registers the routes and the subscriptions, opens the chat and events
    // logs and publishes their paths.
    bool Init(uint32 number) override;
    // Shuts every log down (its lines written, its thread joined), then withdraws the routes,
    // subscriptions and the websocket binding. Safe to call twice.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // "enabled".
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The open log of that name, opened (with `options`) when it is not open yet; the options of
    // a later request are ignored. Always true.
    bool GetLog(const cZKString& name, tAutoRefCount<cZKSysLog>& log, uint32 options);
    // One line into the events log.
    void LogEvent(const char* word, const cZKString& service, uint32 id, const cZKString& name);
    // The line text of a chat line (a leading blank, no time stamp): control characters become
    // blanks, the text is trimmed, the whole is cut on a character boundary to kMaxLineBytes.
    static cZKString ChatLine(const cZKString& service, uint32 viewerId, const cZKString& nick,
                              const cZKString& text);
    // True when `service` may name a per-service log file: [a-z0-9_]{1,32}.
    static bool IsServiceName(const cZKString& service);

    const tLogMap& GetLogs() const { return mLogs; }
    int32 GetWebSocketClients() const { return mWSClients; }

    // The three routes: 1 answered, 0 not this handler's method and path.
    uint32 OnHttp(cHttpTransaction* t);

    // Event handlers; each answers 0, so every later subscriber sees the event too.
    uint32 OnChannelMsg(cChannelMsg* msg);
    uint32 OnChannelJoin(cChannelJoin* join);
    uint32 OnChannelPart(cChannelPart* part);
    uint32 OnChannelHost(cChannelHost* host);
    uint32 OnChannelFollow(cChannelFollow* follow);
    uint32 OnChannelSub(cChannelSub* sub);
    uint32 OnChannelModeration(cChannelModeration* moderation);
    uint32 OnStreamInfo(cStreamInfo* info);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);

private:
    // A switch of the plugin's settings, read through the store's change stamp: the filters and
    // the chat handler ask for every event.
    bool Setting(const cZKCachedSwitch& value) const;
    // Writes the line text into the log (opened with the shared options when needed).
    void Write(const cZKString& logName, const cZKString& line);
    void CloseLogs();
    void Unsubscribe();

    int32 mWSClients = 0;
    tLogMap mLogs;
    tAutoRefCount<CallbackBase> mMsgCallback, mJoinCallback, mPartCallback, mHostCallback, mFollowCallback,
        mSubCallback, mModerationCallback, mStreamInfoCallback;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    cZKString mUrlDataPlugin, mUrlConfigPlugin, mUrlDataChat;
    cZKCachedSwitch mChatLog, mServiceChatLog, mEventLog, mDictationLog;
    // The log names, made once.
    cZKString mNameChat, mNameEvents, mNameDirect, mNameInternal, mNameDictation;
};
