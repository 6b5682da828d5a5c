#include "qxtwitch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxconnector_lookup.h"
#include "qxkeys.h"
#include "qxviewer_queries.h"
#include "twitchviewer_queries.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkconnection.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetman.h"
#include "zkprocess.h"
#include "zkhttprequest.h"
#include "zknetevents.h"
#include "zkprofileman.h"
#include "zktime.h"

using zkkeyname::Key;

namespace {

constexpr uint32 kEID_Connection = 222;
constexpr uint32 kEID_Packet = 223;

}  // namespace

// --- State machines -----------------------------------------------------------------------------

void cQXTwitch::cState::AddHandler(uint32 code, tHandler handler) { mHandlers.emplace(code, std::move(handler)); }

int32 cQXTwitch::cState::Dispatch(uint32 code) {
    auto it = mHandlers.find(code);
    if (it == mHandlers.end() || !it->second) return -1;
    return it->second();
}

cQXTwitch::cState& cQXTwitch::cMachine::State(uint32 id) {
    tAutoRefCount<cState>& slot = mStates[id];
    if (slot.Get() == nullptr) slot = new ZK_NEW(kMemMisc, "cQXTwitch::cState") cState();
    return *slot.Get();
}

void cQXTwitch::cMachine::SetState(uint32 id) {
    mPrevious = mCurrent;
    mCurrent = id;
    mEnter = true;
}

void cQXTwitch::cMachine::Step() {
    auto it = mStates.find(mCurrent);
    if (it != mStates.end() && it->second.Get() != nullptr) {
        // Hold the state: a handler may rebuild the machine.
        tAutoRefCount<cState> state = it->second;
        state->Dispatch(mMessage);
    }
    if (mEnter) {
        mMessage = kMsgEnter;
        mEnter = false;
    } else if (!mPosted.empty()) {
        mMessage = mPosted.front();
        mPosted.pop_front();
    } else {
        mMessage = kIdle;
    }
}

// --- Settings -----------------------------------------------------------------------------------

const std::vector<cQXTwitch::cSetting>& cQXTwitch::FirstRunSettings() {
    // Chat goes over TLS (6697) unless the settings say otherwise: plain 6667 would carry the
    // OAuth token in clear. Host, port, TLS and the service base URLs are settings so that a
    // test can point them at local stand-ins.
    static const std::vector<cSetting> settings = {
        {"pluginEnabled", kSettingBool, "false"},
        {"chatEnabled", kSettingBool, "true"},
        {"enableWidget_status", kSettingBool, "true"},
        {"enableWidget_viewers", kSettingBool, "false"},
        {"enableFetchFollows", kSettingBool, "false"},
        {"devconsole_url", kSettingText, "https://dev.twitch.tv"},
        {"client_id", kSettingText, ""},
        {"client_secret", kSettingText, ""},
        {"access_token", kSettingText, ""},
        {"api_ver", kSettingUint32, "6"},
        {"api_url_3", kSettingText, "https://tmi.twitch.tv"},
        {"api_url_5", kSettingText, "https://api.twitch.tv/kraken"},
        {"api_url_6", kSettingText, "https://api.twitch.tv/helix"},
        {"api_url", kSettingText, nullptr},  // read back from api_url_6
        {"twitchirc_hostname", kSettingText, "irc.chat.twitch.tv"},
        {"twitchirc_port", kSettingUint16, "6697"},
        {"botname", kSettingText, ""},
        {"irc_access_code", kSettingText, ""},
        {"viewerCursor", kSettingUint32, "0"},
        {"streamer_schedule", kSettingText, "please enter in your scheudle (eg: Mon, Wed, Fri 6-10pm GMT)"},
        {"channel", kSettingText, ""},
        {"channelId", kSettingUint64, "0"},
        {"title", kSettingText, ""},
        {"playing", kSettingText, ""},
        {"communities", kSettingText, ""},
        {"GetGamesTS", kSettingUint64, "0"},
        {"twitchirc_tls", kSettingBool, "true"},
        {"id_url", kSettingText, "https://id.twitch.tv"},
    };
    return settings;
}

void cQXTwitch::WriteFirstRunSettings() {
    cIConfig* config = mConfig.Get();
    for (const cSetting& s : FirstRunSettings()) {
        const cAssetKey key = Key(s.mKey);
        switch (s.mKind) {
            case kSettingBool:
                config->SetBool(key, std::strcmp(s.mValue, "true") == 0);
                break;
            case kSettingText:
                if (s.mValue != nullptr)
                    config->SetString(key, s.mValue);
                else
                    config->SetString(key, cZKString(config->GetString(Key("api_url_6"))));
                break;
            case kSettingUint16:
                config->SetUint16(key, static_cast<uint16>(std::strtoul(s.mValue, nullptr, 10)));
                break;
            case kSettingUint32:
                config->SetUint32(key, static_cast<uint32>(std::strtoul(s.mValue, nullptr, 10)));
                break;
            case kSettingUint64:
                config->SetUint64(key, std::strtoull(s.mValue, nullptr, 10));
                break;
        }
    }
}

// --- Plugin -------------------------------------------------------------------------------------

cQXTwitch::cQXTwitch() {
    // Each fills every input it binds, so a kept one never runs with a value of an earlier viewer.
    mArrivalStatements.Keep<twitch::cViewerSql::SelectByNick>(twitch::cViewerSql::SelectByNick::kName)
        .Keep<twitch::cViewerSql::Insert>(twitch::cViewerSql::Insert::kName)
        .Keep<twitch::cViewerSql::Update>(twitch::cViewerSql::Update::kName)
        .Keep<twitch::cViewerSql::UpdateLogin>(twitch::cViewerSql::UpdateLogin::kName)
        .Keep<cDBQuerySelectById_QXViewer>("cDBQuerySelectById_QXViewer")
        .Keep<cDBQuerySelectByToken_QXViewer>("cDBQuerySelectByToken_QXViewer")
        .Keep<cDBQueryInsert_QXViewer>("cDBQueryInsert_QXViewer")
        .Keep<cDBQueryInsertWithUnusedToken_QXViewer>(cDBQueryInsertWithUnusedToken_QXViewer::kName);
}

cQXTwitch::~cQXTwitch() = default;

bool cQXTwitch::QueryInterface(uint32 iid, void** out) {
    if (iid == cIQXTwitch::kIID) return ZKAnswer(this, static_cast<cIQXTwitch*>(this), out);
    return cZKPlugin::QueryInterface(iid, out);
}

bool cQXTwitch::Init(uint32 number) {
    mNumber = number;
    mChannelInfoInterval = 600000;
    ResetHelix();

    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (mNetMan.Get() == nullptr) return true;
    mWebSocket = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (mWebSocket.Get() == nullptr) return true;
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEventHandler.Get() == nullptr) return true;
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() == nullptr) return true;
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    if (db.Get() == nullptr) return true;

    const cAssetKey id = Key("qxtwitch");
    twitch::viewer::CreateTable(db);
    CreateChannelTable(*db.Get());
    // The application's viewer pages ask whether an application viewer has a Twitch row (the
    // viewers grid draws the Twitch icon for those).
    qxconnectors::RegisterViewerLookup(GetId(), [](uint32 qxviewerid) {
        twitch::viewer viewer;
        return viewer.SelectByQXViewerId(qxviewerid);
    });

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    const bool loaded = config != nullptr && config->Load(id);
    if (config != nullptr) {
        if (loaded) {
            config->SetString(Key("devconsole_url"), FirstRunSettings()[5].mValue);
        } else {
            WriteFirstRunSettings();
            if (!config->Save()) ZKLog(3, kLogMAIN, "cQXTwitch::Init - the first-run settings could not be saved");
        }
        config->SetString(Key("follows_cursor"), "");
        mGamesTS = config->GetUint64(Key("GetGamesTS"));
        // Secrets never reach the log: only whether they are there.
        for (const char* secret : {"client_secret", "access_token", "refresh_token", "irc_access_code"})
            ZKLog(7, kLogMAIN, "cQXTwitch::Init - %s %s", secret,
                  config->GetString(Key(secret)).Length() ? "set" : "empty");
        ResolveChannelId(config->GetString(Key("channel")), config->GetString(Key("channelId")),
                         config->GetString(Key("follows_cursor")));
    }

    RegisterTokens();

    Subscribe(cUserCreate::kIID,
              NewNamedEventCallback<cQXTwitch, cUserCreate>(this, &cQXTwitch::OnUserCreate, {},
                                                           "cQXTwitch::OnUserCreate"),
              mOnUserCreate);
    Subscribe(kEID_Connection,
              NewCallback<cQXTwitch, cZKEvent_OnConnection>(this, &cQXTwitch::OnConnection, {},
                                                            "cQXTwitch::OnConnection"),
              mOnConnection);
    Subscribe(kEID_Packet,
              NewCallback<cQXTwitch, cZKEvent_OnPacket>(this, &cQXTwitch::OnPacket, {}, "cQXTwitch::OnPacket"),
              mOnPacket);
    Subscribe(cChannelMsg::kIID,
              NewCallback<cQXTwitch, cChannelMsg>(this, &cQXTwitch::OnChannelMsg, {}, "cQXTwitch::OnChannelMsg"),
              mOnChannelMsg);
    Subscribe(cChannelStatus::kIID,
              NewCallback<cQXTwitch, cChannelStatus>(this, &cQXTwitch::OnChannelStatus, {},
                                                     "cQXTwitch::OnChannelStatus"),
              mOnChannelStatus);
    Subscribe(cChannelModeration::kIID,
              NewCallback<cQXTwitch, cChannelModeration>(this, &cQXTwitch::OnChannelModeration, {},
                                                         "cQXTwitch::OnChannelModeration"),
              mOnChannelModeration);

    // Chat lines arrive here.
    mPrivMsgHandler = [this](const cTwitchMessage& message) { return IRC_OnPrivMsg(message); };

    if (ZKServiceRef<cIVQHttpd>(kSID_WebServer).Get() != nullptr) RegisterRoutes();
    RegisterWebSocket();
    BuildAuthMachine();
    BuildIRCStates();
    qxplugin::AddHandover(&mHandover);
    return true;
}

void cQXTwitch::Subscribe(uint32 eventId, CallbackBase* callback, tAutoRefCount<CallbackBase>& slot) {
    if (callback == nullptr) return;
    slot = callback;
    mEventHandler->AddHandler(eventId, kQXPriorityOthers, callback);
    mSubscriptions.push_back(cSubscription{eventId, std::addressof(slot)});
}

void cQXTwitch::RegisterWebSocket() {
    mWebSocket->AddProtocolHandler(cZKString(kKey_ChirpadooWS.GetKeyName()),
                                   NewCallback<cQXTwitch, cZKEvent_OnConnection>(
                                       this, &cQXTwitch::OnWSProtocolFlowControl, {},
                                       "cQXTwitch::OnWSProtocolFlowControl"));
    cQXTwitch* self = this;
    mWebSocket->RegisterFeed(cZKString(kPlotFeed), [self](Json::Value& message) { self->OnWidgetControl(message); });
}

bool cQXTwitch::Shutdown() {
    qxplugin::RemoveHandover(&mHandover);
    // A deactivated plugin leaves no chat session behind (a new activation opens its own).
    if (mChatConnection.Get() != nullptr || mChatRequest.Get() != nullptr) CloseChat();
    mLeftReplies.End();
    mHereWhispers.clear();
    mPresent.clear();
    mPresentByNick.Clear();
    mPresentById.Clear();
    mJoinedIds.Clear();
    mViewerCount = 0;
    mArrivalStatements.Close();

    if (mScript.Get() != nullptr) {
        cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        for (const cAssetKey& key : mTokenKeys) tokens.erase(key);
    }
    mTokenKeys.clear();

    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() != nullptr) httpd->RemoveUrlHandlers(this);
    qxconnectors::UnregisterViewerLookup(GetId());

    for (const cSubscription& s : mSubscriptions) {
        if (mEventHandler.Get() != nullptr) mEventHandler->RemoveHandler(s.mEventId, s.mSlot->Get());
        *s.mSlot = nullptr;
    }
    mSubscriptions.clear();

    // Token answers that still arrive find nothing to change.
    ForgetTokenRequest();

    if (mWebSocket.Get() != nullptr) {
        mWebSocket->UnregisterFeed(cZKString(kPlotFeed));
        mWebSocket->RemoveProtocolHandlers(this);
    }

    mWebSocket = nullptr;
    mScript = nullptr;
    mEventHandler = nullptr;
    mNetMan = nullptr;
    return true;
}

void cQXTwitch::CloseChat() {
    // Replies already made leave as the chat limit lets them, within the close's wait (at a stop,
    // the one the stop's handover began); each one that cannot is named in the log.
    const uint64 stopEnd = qxplugin::StopHandOverEnd();
    const uint64 end = stopEnd != 0 ? stopEnd : NowMs() + kCloseWaitMs;
    qxplugin::HandOver({&mHandover}, end, nullptr);
    tAutoRefCount<cIZKConnection> connection = mChatConnection;
    IRCDisconnect(cZKString("shutdown"));
    if (connection.Get() == nullptr) return;
    // The PART closes the connection once it is written, after every line ahead of it.
    while (connection->GetState() == cIZKConnection::kStateActive && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (connection->GetState() == cIZKConnection::kStateActive)
        ZKLog(4, kLogNETW, "twitch chat: the last lines were not written within %llu ms of the stop",
              static_cast<unsigned long long>(kCloseWaitMs));
}

size_t cQXTwitch::HandOverReplies(uint64 now, uint64 end) {
    size_t owed = 0;
    if (mIRC.mCurrent == kIRCReady) {
        mChat.Flush(now);
        if (mChat.Queued() > 0 && mChat.Limit().NextFree(now) < end) owed += mChat.Queued();
        // Lines written are still on their way while the connection paces them (one a pace).
        if (mChatConnection.Get() != nullptr && mChatConnection->GetState() == cIZKConnection::kStateActive &&
            mChatConnection->GetWriteDueTime() != cIZKConnection::kNoWriteDue)
            ++owed;
    }
    // Whispers and moderation actions go through Helix, not chat: owed all the same at a stop,
    // whose wait delivers Helix's answers (a plugin switched off leaves them at once).
    if (!qxplugin::StopBegan()) return owed;
    PaceWhispers(now);
    if (!mHereWhispers.empty()) {
        const uint64 first = std::max(now, mNextHereWhisper);
        if (first < end) owed += std::min<size_t>(mHereWhispers.size(), (end - first - 1) / kHereWhisperGapMs + 1);
    }
    PollHelixActions(now);
    return owed + HelixActionsOwed(now, end);
}

void cQXTwitch::LeaveRepliesUnsent() {
    if (mChat.Queued() > 0) {
        ZKLog(4, kLogNETW, "twitch chat: %zu chat lines held back by the chat limit are not sent", mChat.Queued());
        for (const cZKString& line : mChat.Unsent()) qxplugin::LogNotSentAtStop("twitch chat", line.GetString());
        mChat.Clear();
    }
    // A plugin switched off keeps them for its next start, as ever.
    if (qxplugin::StopBegan()) LeaveActionsUnsent();
}

int32 cQXTwitch::Update(uint32 /*tick*/, float /*elapsed*/) {
    ZK_PROFILE(cQXTwitch_Update);
    mAuth.Step();
    // Chat lines held back by the rolling limit leave as the window moves.
    if (mIRC.mCurrent == kIRCReady) mChat.Flush(ZKTime::TicksNow() / 1000000ull);
    PaceWhispers(ZKTime::TicksNow() / 1000000ull);
    mLeftReplies.Tick(ZKTime::TicksNow() / 1000000ull);
    SendStatusFeed(NowMs());
    return 0;
}

int32 cQXTwitch::GetStatsJson(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["connections"] = Json::UInt(mConnections);
    out["disconnections"] = Json::UInt(mDisconnections);
    out["connectfailed"] = Json::UInt(mConnectFailed);
    return 0;
}

// --- Chat operations (the chat client replaces these) --------------------------------------------

// The plain path: never expanded. Sent at once when chat is ready and the limit allows,
// otherwise it waits in order (false). One of Twitch's retired chat commands goes through Helix.
bool cQXTwitch::SendChannelMessage(const cZKString& channel, const cZKString& text) {
    if (RunChatCommand(text)) return true;
    mChat.Queue(channel, text);
    if (mIRC.mCurrent != kIRCReady) return false;
    mChat.Flush(ZKTime::TicksNow() / 1000000ull);
    return mChat.Queued() == 0;
}
bool cQXTwitch::JoinChannel(const cZKString& channel) {
    if (!cTwitchChatText::IsValidName(channel)) {
        ZKLog(4, kLogNETW, "cQXTwitch::JoinChannel: not a channel name, nothing joined");
        return false;
    }
    cZKString line("JOIN ");
    line += cTwitchChatSender::Target(channel);
    // Joined once Twitch echoes it; until then the page does not say "Connected".
    mChannelJoined = false;
    mJoinRefusal = "";
    return mChat.SendRaw(line);
}
// The chat modes of the streamer's channel, changed through Helix's chat settings.
bool cQXTwitch::SendModeCommand(const cZKString& command) {
    RunChatCommand(command);
    return true;
}
bool cQXTwitch::SetSlowMode(uint32 seconds) {
    return SendModeCommand(seconds != 0 ? cZKString::Formatted("/slow %u", seconds) : cZKString("/slowoff"));
}
bool cQXTwitch::SetSubscribersOnly(bool on) { return SendModeCommand(cZKString(on ? "/subscribers" : "/subscribersoff")); }
bool cQXTwitch::SetR9kMode(bool on) { return SendModeCommand(cZKString(on ? "/r9kbeta" : "/r9kbetaoff")); }
bool cQXTwitch::SetEmoteOnly(bool on) { return SendModeCommand(cZKString(on ? "/emoteonly" : "/emoteonlyoff")); }

uint32 cQXTwitch::OnUserCreate(cUserCreate*) { return 0; }

// --- Small shared operations --------------------------------------------------------------------

bool cQXTwitch::HasAccessToken() { return mAccessTokenSet.Get(mConfig.Get()); }

bool cQXTwitch::SetRemembered(const char* key, const char* oldKey, const cZKString& value) {
    if (mConfig.Get() == nullptr) return true;
    const cZKString current(mConfig->GetString(Key(key)));
    mConfig->SetString(Key(oldKey), current);
    if (value.Length() > 0 && value != current) {
        mConfig->SetString(Key(key), value);
        mConfig->Save();
        API_UpdateChannelInfo();
    }
    return true;
}

bool cQXTwitch::SetTitle(const cZKString& title) { return SetRemembered("title", "oldTitle", title); }

bool cQXTwitch::SetPlaying(const cZKString& game) { return SetRemembered("playing", "oldPlaying", game); }

void cQXTwitch::ResolveChannelId(const cZKString& channel, const cZKString& channelIdText, const cZKString&) {
    if (channel.Length() == 0 || channelIdText.Length() > 0) return;
    twitch::viewer viewer;
    if (!viewer.SelectByNick(cTwitchChatText::Login(channel))) return;
    if (viewer.GetServiceId().Length() > 0) {
        if (mConfig.Get() != nullptr)
            mConfig->SetUint64(Key("channelId"), std::strtoull(viewer.GetServiceId().GetString(), nullptr, 10));
    } else {
        API_GetViewerInfo_ByName(viewer);
    }
}

void cQXTwitch::PollFollows(uint64 now) {
    // Asked every frame: the channel's id is read only when a page is due.
    if (!mFetchFollows.Get(mConfig.Get()) || !(mFollowsDue < now)) return;
    API_GetChannelFollows(now, cZKString(mConfig->GetString(Key("channelId"))));
}

void cQXTwitch::EnsureApplicationViewer(twitch::viewer& viewer) {
    cQXViewer app;
    if (viewer.GetId() != 0 && app.SelectById(viewer.GetId())) return;
    app.SetRoles(RoleSet(app.GetRoles(), viewer.GetRoles()));
    app.mNick.Set(viewer.GetNick());
    app.mService.Set("twitch");
    app.mServiceId.Set(viewer.GetServiceId());
    // The token's check and the insert in one statement: a raid makes thousands of these.
    if (!app.InsertWithNewToken()) {
        ZKLog(3, kLogMAIN, "cQXTwitch: no application viewer could be made for %s", viewer.GetNick().GetString());
        return;
    }
    viewer.mQXViewerId.Set(app.GetId());
    // A stored row is relinked at once; a new one is saved by its caller.
    if (viewer.GetViewerId() != 0 && !viewer.Save())
        ZKLog(3, kLogMAIN, "cQXTwitch: %s could not be linked to its new application viewer",
              viewer.GetNick().GetString());
}

void cQXTwitch::NewViewer(twitch::viewer& viewer, const cZKString& serviceId, const cZKString& nick,
                          const cZKString& displayName, uint32, const cZKString& followedAt) {
    // Without a name no viewer is made, not even the application's.
    if (nick.Length() == 0) {
        ZKLog(6, kLogMAIN, "cQXTwitch::NewViewer - no name given; no viewer made");
        return;
    }
    viewer.mNick.Set(nick);
    viewer.mDisplayName.Set(displayName);
    viewer.mServiceId.Set(serviceId);
    viewer.SetRoles(RoleSet(viewer.GetRoles(), kRoleViewer));
    if (IsFollower(viewer.GetRoles())) {
        cDateTime at;
        at.ParseIso8601(followedAt);
        viewer.mFirstFollowed.Set(at.GetSystemTime());
        viewer.mLastFollowed.Set(at.GetSystemTime());
        viewer.mFollowCount.Set(1);
    }
    if (viewer.GetId() == 0) EnsureApplicationViewer(viewer);
    if (!viewer.Save()) ZKLog(3, kLogMAIN, "cQXTwitch::NewViewer - %s could not be stored", nick.GetString());
    API_QueryViewerFollows(viewer);
}
