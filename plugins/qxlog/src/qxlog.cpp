/*
 * Writes chat messages, channel events and dictation to separate log files, governed by switches
 * that a web route can show and change. Init binds web routes, event callbacks and a socket
 * protocol to one cQXLog object. An event that passes its filter is turned into a line by ChatLine
 * or LogEvent, and Write hands that line to the log which GetLog keeps in mLogs under its name.
 * Fields lose their control characters and lines are cut to a byte limit on the way, so a record
 * stays one line. The bindings call back into the object, so Unsubscribe has to run before it is
 * gone, from Shutdown or else from the destructor.
 */
#include "qxlog.h"

#include <charconv>
#include <memory>

#include "config_model.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxlogtail.h"
#include "qxplugin_registry.h"
#include "qxtemplate.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprocess.h"
#include "zkservice.h"

namespace {

constexpr const char* kChatLog = "chat";
constexpr const char* kEventsLog = "events";
constexpr const char* kDirectLog = "directmessages";
constexpr const char* kInternalLog = "internal";
constexpr const char* kDictationLog = "dictation";
// Used twice: as the name Init registers the protocol under, and hashed in OnWSProtocolFlowControl
// to tell this channel's connections from others. Both must stay the same text.
constexpr const char* kWebSocketChannel = "ChirpadooWS";
constexpr size_t kMaxServiceBytes = 32;

// Null without a framework, and possibly with one, so callers check the result before they read
// from it.
cIConfig* AppConfig() {
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

// Control characters (and DEL) would end a line early or forge another one for the readers of
// the file: in a field they become blanks.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Appends `n` bytes of `s` with every control character as a blank.
void AppendField(cZKString& out, const char* s, size_t n) {
    // Only the bytes added here are rewritten, in place and one for one, so the length stays what
    // AppendBytes made it. Bytes from 0x80 up are left alone, which keeps UTF-8 text intact.
    const size_t start = out.Length();
    out.AppendBytes(s, n);
    char* b = out.GetBuffer();
    for (size_t i = start; i < start + n; ++i)
        if (IsControl(static_cast<unsigned char>(b[i]))) b[i] = ' ';
}

void AppendField(cZKString& out, const cZKString& field) { AppendField(out, field.GetString(), field.Length()); }

// " <n> ".
void AppendNumber(cZKString& out, uint32 n) {
    // Room for the longest case: a blank, the ten digits of 4294967295 and a blank make 12 bytes.
    // The digits start at index 1, and to_chars returns the position after the last one, where the
    // closing blank goes; 17 becomes the four bytes " 17 ".
    char text[16];
    char* end = std::to_chars(text + 1, text + sizeof text - 1, n).ptr;
    text[0] = ' ';
    *end++ = ' ';
    out.AppendBytes(text, static_cast<size_t>(end - text));
}

// The text without the blanks (and control characters, blanks to be) at either end.
void AppendTrimmed(cZKString& out, const cZKString& text) {
    const char* s = text.GetString();
    // The two ends move towards each other and stop when they meet, so a text of blanks alone
    // appends nothing. For "  hi  " begin stops at 2 and end at 4. Control characters inside the
    // text are still there and are left to AppendField.
    size_t begin = 0, end = text.Length();
    auto blank = [](char c) { return c == ' ' || IsControl(static_cast<unsigned char>(c)); };
    while (begin < end && blank(s[begin])) ++begin;
    while (end > begin && blank(s[end - 1])) --end;
    AppendField(out, s + begin, end - begin);
}

// At most `limit` bytes, cut before a UTF-8 continuation byte never inside a character.
void CutAtCharacter(cZKString& text, size_t limit) {
    if (text.Length() <= limit) return;
    // s[cut] is the first byte to be dropped, and it exists because the text is longer than the
    // limit. If it is a continuation byte, its character began earlier, so the cut moves back to
    // that character's first byte: with a limit of 5 and a two-byte character at 4 and 5, the cut
    // becomes 4 and both bytes go.
    size_t cut = limit;
    const char* s = text.GetString();
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    text = cZKString(s, cut);
}

}  // namespace

// The four switch keys are spelled like the fields of the settings form in OnHttp and the members
// of its answer. Renaming one here alone would part the switch from the form.
cQXLog::cQXLog()
    : mUrlDataPlugin("/plugin/qxlog/data/plugin"),
      mUrlConfigPlugin("/plugin/qxlog/config/plugin"),
      mUrlDataChat("/plugin/qxlog/data/chat"),
      mChatLog(cAssetKey::FromText("enableChatLog")),
      mServiceChatLog(cAssetKey::FromText("enableServiceChatLog")),
      mEventLog(cAssetKey::FromText("enableEventLog")),
      mDictationLog(cAssetKey::FromText("enableDictationLog")),
      mNameChat(kChatLog),
      mNameEvents(kEventsLog),
      mNameDirect(kDirectLog),
      mNameInternal(kInternalLog),
      mNameDictation(kDictationLog) {}

// After a Shutdown or a refused Init both service references are null and there is nothing left to
// unbind, so the destructor returns early. Otherwise it does Shutdown's work itself.
cQXLog::~cQXLog() {
    // The writers first: a thread must not outlive what it was handed.
    CloseLogs();
    if (mEventHandler.Get() == nullptr && mWebSocketD.Get() == nullptr) return;
    // Destroyed without Shutdown: the bindings go too, or the next event would reach freed
    // memory. Finding them asks this object for its identity (a reference taken and given
    // back), which must not bring the count to zero a second time.
    AddRef();
    Unsubscribe();
}

// Returns false before anything is bound or created if the socket server or the database is
// absent. The web server and the event handler may be absent: their bindings are then left out and
// the start goes on.
bool cQXLog::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (mWebSocketD.Get() == nullptr || qxdb::FindDatabase().Get() == nullptr) {
        // Dropped again so that the destructor, which takes a held service for a sign of live
        // bindings, finds none after a refused start.
        mWebSocketD = nullptr;
        return false;
    }
    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    // The defaults are written only when no stored settings could be loaded, so a later start does
    // not overwrite what was chosen. The log per service is the one switch that starts off.
    if (config != nullptr && !config->Load(cAssetKey::FromText(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, true);
        config->SetBool(mChatLog.GetKey(), true);
        config->SetBool(mServiceChatLog.GetKey(), false);
        config->SetBool(mEventLog.GetKey(), true);
        config->SetBool(mDictationLog.GetKey(), true);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet;
        const int32 post = cZKHttpRequest::kMethodPost;
        const std::pair<const cZKString*, int32> routes[] = {
            {&mUrlDataPlugin, get}, {&mUrlConfigPlugin, post}, {&mUrlDataChat, get}};
        // The filters take the method only: a request reaches the handler whatever the switch.
        for (const auto& [path, method] : routes)
            web->AddUrlHandler(*path, NewCallback<cQXLog, cHttpTransaction>(this, &cQXLog::OnHttp,
                                                                              qxweb::Only(method), "cQXLog::OnHttp"));
    }

    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEventHandler.Get() != nullptr) {
        // The chat log sees every line first and never consumes one.
        mMsgCallback = NewCallback<cQXLog, cChannelMsg>(
            this, &cQXLog::OnChannelMsg,
            [this](cChannelMsg* m) { return IsEnabled() && m != nullptr && m->mText.Length() > 0; },
            "cQXLog::OnChannelMsg");
        mEventHandler->AddHandler(cChannelMsg::kIID, kQXPriorityChatLog, mMsgCallback.Get());
        // The switches are read when an event arrives and not when the callback is bound, so a
        // changed setting needs no new subscription.
        auto logged = [this](const void* event) { return IsEnabled() && Setting(mEventLog) && event != nullptr; };
        // Each callback is kept in a member because Unsubscribe has to pass the same pointer to
        // RemoveHandler. All of these share one filter, one priority and one way of being bound.
        auto add = [&](uint32 iid, tAutoRefCount<CallbackBase>& member, CallbackBase* callback) {
            member = callback;
            mEventHandler->AddHandler(iid, kQXPriorityOthers, member.Get());
        };
        add(cChannelJoin::kIID, mJoinCallback,
            NewCallback<cQXLog, cChannelJoin>(this, &cQXLog::OnChannelJoin, logged, "cQXLog::OnChannelJoin"));
        add(cChannelPart::kIID, mPartCallback,
            NewCallback<cQXLog, cChannelPart>(this, &cQXLog::OnChannelPart, logged, "cQXLog::OnChannelPart"));
        add(cChannelHost::kIID, mHostCallback,
            NewCallback<cQXLog, cChannelHost>(this, &cQXLog::OnChannelHost, logged, "cQXLog::OnChannelHost"));
        add(cChannelFollow::kIID, mFollowCallback,
            NewCallback<cQXLog, cChannelFollow>(this, &cQXLog::OnChannelFollow, logged, "cQXLog::OnChannelFollow"));
        add(cChannelSub::kIID, mSubCallback,
            NewCallback<cQXLog, cChannelSub>(this, &cQXLog::OnChannelSub, logged, "cQXLog::OnChannelSub"));
        add(cChannelModeration::kIID, mModerationCallback,
            NewCallback<cQXLog, cChannelModeration>(this, &cQXLog::OnChannelModeration, logged,
                                                    "cQXLog::OnChannelModeration"));
        add(cStreamInfo::kIID, mStreamInfoCallback,
            NewCallback<cQXLog, cStreamInfo>(this, &cQXLog::OnStreamInfo, logged, "cQXLog::OnStreamInfo"));
    }

    // Bound with an empty filter: the plugin switch plays no part in counting clients, and the
    // handler itself sorts out events of other protocols.
    mWebSocketD->AddProtocolHandler(cZKString(kWebSocketChannel),
                                    NewCallback<cQXLog, cZKEvent_OnConnection>(
                                        this, &cQXLog::OnWSProtocolFlowControl, {}, "cQXLog::OnWSProtocolFlowControl"));

    // Both files exist from the first start on, whatever the switches say.
    tAutoRefCount<cZKSysLog> chat, events;
    GetLog(cZKString(kChatLog), chat, kLogOptions);
    GetLog(cZKString(kEventsLog), events, kLogOptions);
    ZKLog(7, kLogMAIN, "qxchat log = %s", chat->GetFilePath());
    // The paths come from the logs just opened, so the application's settings name the files in
    // use. Without an application config this step is left out.
    if (cIConfig* app = AppConfig()) {
        app->SetString(cAssetKey::FromText("qxlog_chatlog"), chat->GetFilePath());
        app->SetString(cAssetKey::FromText("qxlog_eventslog"), events->GetFilePath());
    }
    return true;
}

// Each writer is shut down before the map lets go of it. With the map empty, the next GetLog for a
// name creates a fresh log, which is how a second Init gets its files back.
void cQXLog::CloseLogs() {
    for (auto& [name, log] : mLogs)
        if (log.Get() != nullptr) log->Shutdown();
    mLogs.clear();
}

// Web routes and socket protocols are removed by owner, event callbacks by id and pointer. The
// members are set to null along the way, so a repeated call has no callbacks or held services left
// to work on.
void cQXLog::Unsubscribe() {
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    if (mEventHandler.Get() != nullptr) {
        // std::addressof yields the address of the holder itself even if its class overloads the &
        // operator. The loop needs that address to clear the member after removing the handler. An
        // id bound in Init must have its pair here too.
        const std::pair<uint32, tAutoRefCount<CallbackBase>*> bindings[] = {
            {cChannelMsg::kIID, std::addressof(mMsgCallback)},          {cChannelJoin::kIID, std::addressof(mJoinCallback)},
            {cChannelPart::kIID, std::addressof(mPartCallback)},        {cChannelHost::kIID, std::addressof(mHostCallback)},
            {cChannelFollow::kIID, std::addressof(mFollowCallback)},    {cChannelSub::kIID, std::addressof(mSubCallback)},
            {cChannelModeration::kIID, std::addressof(mModerationCallback)}, {cStreamInfo::kIID, std::addressof(mStreamInfoCallback)}};
        for (const auto& [iid, member] : bindings) {
            if (member->Get() != nullptr) mEventHandler->RemoveHandler(iid, member->Get());
            *member = nullptr;
        }
    }
    mEventHandler = nullptr;
    if (mWebSocketD.Get() != nullptr) mWebSocketD->RemoveProtocolHandlers(this);
    mWebSocketD = nullptr;
}

// Can be called again: the second call meets an empty map and null members. mConfig is kept, so
// the switches can still be read, and Init can start the same object anew.
bool cQXLog::Shutdown() {
    CloseLogs();
    Unsubscribe();
    return true;
}

int32 cQXLog::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

bool cQXLog::Setting(const cZKCachedSwitch& value) const { return value.Get(mConfig.Get()); }

// Finds the log by name or creates it on first use; `options` counts only on creation. The result
// is true on every path, even when nothing could be created, so a caller has to test `log` itself.
bool cQXLog::GetLog(const cZKString& name, tAutoRefCount<cZKSysLog>& log, uint32 options) {
    auto found = mLogs.find(name);
    if (found != mLogs.end()) {
        log = found->second;
        return true;
    }
    cZKSysLog* made = nullptr;
    if (!cZKSysLog::Create(&made)) return true;
    // `log` takes its own reference first, then the one that came with the creation is given back.
    // The other way round the count could reach zero in between.
    log = made;
    made->Release();
    cIConfig* app = AppConfig();
    const cZKString folder = app != nullptr ? app->GetString(kKey_AppLogs) : cZKString();
    // A file that cannot be opened leaves the log without output: its lines are dropped.
    if (!log->Init(folder.GetString(), name.GetString(), options, kLogReserved, kLogChannelMask))
        ZKLog(3, kLogMAIN, "cQXLog::GetLog(%s) - the file cannot be opened; its lines are not written",
              name.GetString());
    // Stored even if the file did not open: later calls find the entry, so the attempt and its
    // message are not repeated for every line. CloseLogs clears the entry, and a new start tries
    // again.
    mLogs[name] = log;
    return true;
}

void cQXLog::Write(const cZKString& logName, const cZKString& line) {
    tAutoRefCount<cZKSysLog> log;
    GetLog(logName, log, kLogOptions);
    // Null if no log object could be created; the line is then dropped.
    if (log.Get() != nullptr) log->LogText(6, 1, line.GetString());
}

// Accepts 1 to 32 bytes of lower-case letters, digits and underscores. As the id becomes part of a
// file name, dots and slashes must fail: "../x" is refused at its first byte, while "qxtwitch"
// passes and leads to "qxtwitch_chat".
bool cQXLog::IsServiceName(const cZKString& service) {
    if (service.Length() == 0 || service.Length() > kMaxServiceBytes) return false;
    for (size_t i = 0; i < service.Length(); ++i) {
        const char c = service.GetString()[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Builds marker, service, viewer id, name and text, parted by blanks. Service "qxtwitch", id 17,
// name "Jane Doe" and text "  hi  " give " QXLOG qxtwitch 17 Jane%20Doe hi".
cZKString cQXLog::ChatLine(const cZKString& service, uint32 viewerId, const cZKString& nick, const cZKString& text) {
    cZKString line(" QXLOG ");
    AppendField(line, service);
    AppendNumber(line, viewerId);
    // One word however many blanks the name holds, so that the replay tells it from the text.
    cZKString plain;
    // Control characters become blanks before NickField encodes the blanks, so "eve\nx" turns into
    // "eve x" and then "eve%20x". In the reverse order a raw blank could split the name.
    AppendField(plain, nick);
    const std::string field = qxlogtail::NickField(plain.GetString());
    line.AppendBytes(field.data(), field.size());
    line.AppendChar(' ');
    AppendTrimmed(line, text);
    // Cut last, over the whole line: a long message loses its tail, while the marker, service, id
    // and name stand in front.
    CutAtCharacter(line, kMaxLineBytes);
    return line;
}

// Gives lines such as " JOIN qxtwitch 3 ann". The name is not encoded as in ChatLine: it is the
// last field, so blanks in it cannot be confused with a field after it.
void cQXLog::LogEvent(const char* word, const cZKString& service, uint32 id, const cZKString& name) {
    cZKString line(" ");
    line.Append(word);
    line.AppendChar(' ');
    AppendField(line, service);
    AppendNumber(line, id);
    AppendField(line, name);
    CutAtCharacter(line, kMaxLineBytes);
    Write(mNameEvents, line);
}

uint32 cQXLog::OnChannelMsg(cChannelMsg* msg) {
    if (msg == nullptr) return 0;
    // A line goes to two logs at most. `first` points to one of the member names and stays null if
    // no log wants the message; `second` is a string of its own because the per-service name is
    // put together on the spot.
    const cZKString* first = nullptr;
    cZKString second;
    // Tested before the service, so dictation is decided by its channel alone. With its switch off
    // `first` stays null, and the text does not fall through to the chat log.
    if (msg->mChannel == kDictationChannel) {
        if (Setting(mDictationLog)) first = &mNameDictation;
    } else if (msg->mService == *GetQXString()) {
        first = &mNameInternal;
        // The bot's lines in the channels belong to the conversation the chat widget shows again
        // from the chat log.
        if (msg->mWhisper == 0 && Setting(mChatLog)) second = mNameChat;
    } else if (Setting(mChatLog)) {
        if (msg->mWhisper == 0) {
            first = &mNameChat;
            // The service id names a file: only a plain id does.
            if (Setting(mServiceChatLog) && IsServiceName(msg->mService))
                second = cZKString::Formatted("%s_chat", msg->mService.GetString());
        } else if (msg->mWhisper == 1) {
            first = &mNameDirect;
        }
    }
    // Leaves before the line is built if no log was chosen, for example for a viewer's message
    // whose whisper value is neither 0 nor 1.
    if (first == nullptr) return 0;
    // A greeting's template is kept as the chats got it.
    const cZKString line = ChatLine(msg->mService, msg->mViewerId, msg->mNick, QXSaidText(*msg));
    Write(*first, line);
    if (second.Length() > 0) Write(second, line);
    return 0;
}

uint32 cQXLog::OnChannelJoin(cChannelJoin* join) {
    if (join != nullptr && join->mQuiet == 0) LogEvent("JOIN", join->mService, join->mViewerId, join->mNick);
    return 0;
}

uint32 cQXLog::OnChannelPart(cChannelPart* part) {
    if (part != nullptr) LogEvent("PART", part->mService, part->mViewerId, part->mNick);
    return 0;
}

// mManual matters only for a hosted event: 1 gives HOST, 0 gives AUTOHOST and other values give no
// line. Hosting and being hosted share the words HOST and UNHOST, so the line does not tell the
// direction.
uint32 cQXLog::OnChannelHost(cChannelHost* host) {
    if (host == nullptr) return 0;
    const char* word = nullptr;
    switch (host->mKind) {
        case kHostHosted:
            word = host->mManual == 1 ? "HOST" : host->mManual == 0 ? "AUTOHOST" : nullptr;
            break;
        case kHostUnhosted: word = "UNHOST"; break;
        case kHostHosting: word = "HOST"; break;
        case kHostUnhosting: word = "UNHOST"; break;
        default: break;
    }
    if (word != nullptr) LogEvent(word, host->mService, host->mViewerId, host->mNick);
    return 0;
}

uint32 cQXLog::OnChannelFollow(cChannelFollow* follow) {
    // Only 1 counts as a follow; every other value is written as UNFOLLOW.
    if (follow != nullptr)
        LogEvent(follow->mFollowed == 1 ? "FOLLOW" : "UNFOLLOW", follow->mService, follow->mViewerId, follow->mNick);
    return 0;
}

uint32 cQXLog::OnChannelSub(cChannelSub* sub) {
    if (sub != nullptr) LogEvent("SUB", sub->mService, sub->mViewerId, sub->mNick);
    return 0;
}

uint32 cQXLog::OnChannelModeration(cChannelModeration* moderation) {
    if (moderation == nullptr) return 0;
    // Moderation posts as "qx": the service of the viewer acted on is the addressee.
    const cZKString& service =
        moderation->mTargetService.Length() > 0 ? moderation->mTargetService : moderation->mService;
    LogEvent("MOD", service, moderation->mViewerId, moderation->mNick);
    return 0;
}

uint32 cQXLog::OnStreamInfo(cStreamInfo* info) {
    if (info == nullptr) return 0;
    const char* state = nullptr;
    switch (info->mState) {
        case kStreamOffline: state = "offline"; break;
        case kStreamStarting: state = "starting"; break;
        case kStreamOnline: state = "online"; break;
        case kStreamStopping: state = "stopping"; break;
        default: break;
    }
    // A stream has no viewer, so the id is 0 and the state takes the place of the name: " STREAM
    // qxtwitch 0 online". A state outside the four cases writes nothing.
    if (state != nullptr) LogEvent("STREAM", info->mService, 0, cZKString(state));
    return 0;
}

// For this event mRetryCount is compared with the hash of the channel name, which picks out this
// protocol's connections. The count stops at zero, so a disconnect without a matching connect
// cannot make it negative.
uint32 cQXLog::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (event == nullptr || static_cast<uint32>(event->mRetryCount) != cZKString(kWebSocketChannel).GetHash()) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess)
        ++mWSClients;
    else if (event->mResult == cZKEvent_OnConnection::kDisconnect && mWSClients > 0)
        --mWSClients;
    return 0;
}

// Paths are matched by their beginning, so a query string does no harm:
// "/plugin/qxlog/data/chat?channel=x" still finds the chat branch. A method and path that do not
// belong together return 0 with no answer written.
uint32 cQXLog::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet) {
        if (path.StartsWith(mUrlDataChat)) {
            // The chat history is not served yet: the page shows placeholders.
            Json::Value lines(Json::arrayValue);
            for (int i = 0; i < 4; ++i) lines.append("todo log line");
            return qxweb::Answer(t, lines);
        }
        if (path.StartsWith(mUrlDataPlugin)) {
            Json::Value answer(Json::objectValue);
            answer["pluginEnabled"] = IsEnabled();
            cIConfig* app = AppConfig();
            // The string returned by the config lives until the end of this statement, long enough
            // for the JSON value to copy its text.
            answer["logPath"] = app != nullptr ? app->GetString(kKey_AppLogs).GetString() : "";
            answer["enableChatLog"] = Setting(mChatLog);
            answer["enableServiceChatLog"] = Setting(mServiceChatLog);
            answer["enableEventLog"] = Setting(mEventLog);
            answer["enableDictationLog"] = Setting(mDictationLog);
            return qxweb::Answer(t, answer);
        }
        return 0;
    }
    if (method == cZKHttpRequest::kMethodPost && path.StartsWith(mUrlConfigPlugin)) {
        // Every member of the body is kept; a body that is no JSON object, or a field outside its
        // rule, changes nothing.
        Json::Value refusal;
        tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
            t, "Update Log Plugin Setup",
            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableChatLog"), qxweb::FlagField("enableDictationLog"),
             qxweb::FlagField("enableEventLog"), qxweb::FlagField("enableServiceChatLog"),
             qxweb::TextField("logPath", 1024)},
            nullptr, refusal);
        // A null form means the body was refused, and `refusal` then holds the answer to send.
        // This comes before the check of the store, so a bad body gets its own answer.
        if (form.Get() == nullptr) return qxweb::Answer(t, refusal);
        if (mConfig.Get() == nullptr) return qxweb::Answer(t, qxweb::Result("Update Log Plugin Setup", false));
        // A refused save puts the settings back.
        if (!qxweb::SaveChange(*mConfig, [&] { mConfig->Merge(form.Get()); }))
            return qxweb::NotStored(t, "Update Log Plugin Setup");
        return qxweb::Answer(t, qxweb::Result("Update Log Plugin Setup", true));
    }
    return 0;
}

namespace {
cIPlugin* CreatecQXLog() { return new ZK_NEW(kMemMisc, "cQXLog") cQXLog(); }
// An object at namespace scope: its constructor runs during static initialisation and hands over
// the id and the factory without a call from this code.
const cQXPluginRegistration kRegistration(cQXLog::kPluginId, &CreatecQXLog);
}  // namespace
