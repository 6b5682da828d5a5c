#include "qxqueue.h"

#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config.h"
#include "config_model.h"
#include "pluginconfig.h"
#include "qxaccount_iface.h"
#include "qxconnector_link.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxoverlay_iface.h"
#include "qxsettings_change.h"
#include "qxtemplate.h"
#include "qxviewer_columns.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkeventdelivery.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpath.h"
#include "zkpathutils.h"
#include "zkplatform_fs.h"
#include "zkprocess.h"

namespace {
const cAssetKey kKeyUniqueOnly(cAssetKey::kConstant, "enableUniqueOnly");
const cAssetKey kKeyEndOfTheLine(cAssetKey::kConstant, "enableEndOfTheLine");
const cAssetKey kKeyNextOverlay(cAssetKey::kConstant, "enableNextOverlay");
const cAssetKey kKeyQueueOverlay(cAssetKey::kConstant, "enableQueueOverlay");
const cAssetKey kKeyQueueFile(cAssetKey::kConstant, "enableQueueFile");
const cAssetKey kKeyJoined(cAssetKey::kConstant, "stats.joined");
const cAssetKey kKeyQueueId(cAssetKey::kConstant, "queueid");
const cAssetKey kKeyQName(cAssetKey::kConstant, "qname");
const char* const kNoFunds = "qxqueue_join: insufficient funds";
const char* const kAlertNext = "nextQueued";

tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }

const char* Text(const cZKString& s) { return s.GetString() != nullptr ? s.GetString() : ""; }

// A record id, its nick and the name the chat command gave, or nothing when the context names no
// viewer whose record loads.
struct cCaller {
    uint32 mId = 0;
    cZKString mNick;
    cZKString mName;
};
bool LoadCaller(cIConfig* params, cCaller& caller) {
    cQXViewer viewer;
    if (!viewer.SelectById(params->GetUint32(kKey_viewerid, 0))) return false;
    caller.mId = viewer.GetId();
    caller.mNick = viewer.GetNick();
    caller.mName = params->GetString(kKey_viewername);
    return true;
}
}  // namespace

cQXQueue::cQXQueue()
    : mWidget("qxqueue"),
      mRoutePluginData("/plugin/qxqueue/data/plugin"),
      mRoutePluginConfig("/plugin/qxqueue/config/plugin"),
      mRouteMedia("/media/qxqueue") {}

cQXQueue::~cQXQueue() = default;

bool cQXQueue::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIVQWebSocketD> sockets = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (sockets.Get() == nullptr || FindScript().Get() == nullptr || qxdb::FindDatabase().Get() == nullptr ||
        events.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXQueue::Init() - a service it needs is missing; the queue is not started");
        return false;
    }
    // The places are paid for: without their table the queue does not run.
    if (!qxqueue::CreateTable(qxdb::FindDatabase().Get())) {
        ZKLog(3, kLogMAIN, "cQXQueue::Init() - the queue's table is not there; the queue is not started");
        return false;
    }
    if (!qxqueue::LoadLine(mQueue))
        ZKLog(3, kLogMAIN, "cQXQueue::Init() - the stored queue could not be read; the queue goes on as it was");
    // The nicks are read once here and kept: a join or a call then never reads the whole line.
    RefreshNicks(true);
    qxviewercolumns::Declare("qxqueue_entry", "viewerid");
    cQXViewer::WatchRows(this, [this](uint32 id, uint32 into) {
        if (into != 0) return MergeViewer(id, into);
        std::lock_guard<std::mutex> lock(mChangedLock);
        mChangedViewers.push_back(id);
        return true;
    });
    mWebSocketD = sockets;
    mEvents = events;

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config == nullptr) return false;
    if (!config->Load(cAssetKey::FromText("qxqueue"))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetBool(mWidget.GetEnableKey(), false);
        config->SetUint32(kKey_currencyId, 0);
        config->SetUint32(kKey_currencyCost, 0);
        config->SetBool(kKeyUniqueOnly, false);
        config->SetBool(kKeyEndOfTheLine, false);
        config->SetBool(kKeyNextOverlay, false);
        config->SetBool(kKeyQueueOverlay, false);
        config->Save();
    }
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { WSSendQueue(); });

    if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        httpd->AddUrlHandler(mRoutePluginData, NewCallback<cQXQueue, cHttpTransaction>(
                                                   this, &cQXQueue::OnHttpGet, qxweb::Only(cZKHttpRequest::kMethodGet), "cQXQueue::OnHttpGet"));
        httpd->AddUrlHandler(mRoutePluginConfig,
                             NewCallback<cQXQueue, cHttpTransaction>(this, &cQXQueue::OnHttpPost, qxweb::Only(cZKHttpRequest::kMethodPost),
                                                                     "cQXQueue::OnHttpPost"));
        httpd->AddUrlHandler(mRouteMedia, NewCallback<cQXQueue, cHttpTransaction>(
                                              this, &cQXQueue::OnHttpPut, qxweb::Only(cZKHttpRequest::kMethodPut), "cQXQueue::OnHttpPut"));
        httpd->AddUrlHandler(mRouteMedia,
                             NewCallback<cQXQueue, cHttpTransaction>(this, &cQXQueue::OnHttpDelete, qxweb::Only(cZKHttpRequest::kMethodDelete),
                                                                     "cQXQueue::OnHttpDelete"));
        httpd->SetUploadFolder(mRouteMedia, cZKString("qxqueue"));
    }

    // Only the application's own line addressed to the queue is passed on: the browser chat's
    // whisper to "@q", behind the dashboard's login. A viewer's text never calls anyone up.
    mOnChannelMsg = NewCallback<cQXQueue, cChannelMsg>(
        this, &cQXQueue::OnChannelMsg,
        [this](cChannelMsg* msg) {
            return IsEnabled() && msg->mWhisper == 1 && msg->mService == *GetQXString() &&
                   msg->mTargetService == GetId() && msg->mTarget == kChannelTargetQueue;
        },
        "cQXQueue::OnChannelMsg");
    mEvents->AddHandler(cChannelMsg::kIID, cIZKEvent::kPriorityDefault, mOnChannelMsg.Get());

    mWebSocketD->AddProtocolHandler(cZKString(kKey_ChirpadooWS.GetKeyName()),
                                    NewCallback<cQXQueue, cZKEvent_OnConnection>(
                                        this, &cQXQueue::OnWSProtocolFlowControl, {}, "cQXQueue::OnWSProtocolFlowControl"));
    cQXQueue* self = this;
    mWebSocketD->RegisterFeed(GetId(), [self](const Json::Value& message) { self->OnWSFeed(message); });

    RegisterTokens();
    // The file shows the line as it is now.
    SendLine(false);
    return true;
}

void cQXQueue::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return;
    typedef cZKString (cQXQueue::*tHandler)(const cZKString&, cIConfig*);
    struct cEntry {
        const char* mName;
        tHandler mHandler;
        const char* mDesc;
        const char* mReturns;
    };
    const cEntry entries[] = {
        {"qxqueue_join", &cQXQueue::OnTokenJoin, "join a queue for something exciting perhaps",
         "yay you joined or nope, you're already there"},
        {"qxqueue_part", &cQXQueue::OnTokenPart, "leave the queue", "see ya sunshine"},
        {"qxqueue_position", &cQXQueue::OnTokenPosition, "display viewers current position in the queue",
         "$(name) is $(position) out of $(queueSize)"},
        {"qxqueue_announce", &cQXQueue::OnTokenAnnounce,
         "display an alert, print a chat msg about whomever is at the head of the queue then remove them.",
         "$(name) is NEXT"},
        {"qxqueue_pop", &cQXQueue::OnTokenPop, "pop the front user without announcing", "$(name) is NEXT"},
    };
    for (const cEntry& e : entries) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            params->SetUint32(kKey_argc, 1);
            params->SetString(kKey_arg0, "queueid");
            params->SetUint32(kKeyQueueId, 0);
        }
        cTokenHelp help;
        help.mDesc = e.mDesc;
        help.mReturns = e.mReturns;
        const tHandler handler = e.mHandler;
        script->GetTokens()[cAssetKey::FromText(e.mName)] =
            cToken(help, params, [this, handler](const cZKString& text, cIConfig* p) { return (this->*handler)(text, p); });
    }
}

bool cQXQueue::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript())
        for (const char* name : {"qxqueue_join", "qxqueue_part", "qxqueue_position", "qxqueue_announce", "qxqueue_pop"})
            script->GetTokens().erase(cAssetKey::FromText(name));
    if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) httpd->RemoveUrlHandlers(this);
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(GetId());
        mWebSocketD->RemoveProtocolHandlers(static_cast<cIPlugin*>(this));
    }
    if (mEvents.Get() != nullptr && mOnChannelMsg.Get() != nullptr)
        mEvents->RemoveHandler(cChannelMsg::kIID, mOnChannelMsg.Get());
    mOnChannelMsg = nullptr;
    mEvents = nullptr;
    cQXViewer::UnwatchRows(this);
    mWidget.Detach();
    mWebSocketD = nullptr;
    return true;
}

int32 cQXQueue::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

std::deque<uint32> cQXQueue::GetLine() const {
    std::deque<uint32> ids;
    for (const qxqueue::cPlace& place : mQueue) ids.push_back(place.mViewerId);
    return ids;
}

std::deque<qxqueue::cPlace>::iterator cQXQueue::Find(uint32 viewerId) {
    return std::find_if(mQueue.begin(), mQueue.end(),
                        [viewerId](const qxqueue::cPlace& place) { return place.mViewerId == viewerId; });
}

bool cQXQueue::Drop(std::deque<qxqueue::cPlace>::iterator place) {
    // The line in memory follows the stored queue: a place whose row stays stays in the line.
    qxdb::cTransaction transaction("qxqueue");
    if (!transaction.IsOpen() || !qxqueue::RemovePlace(*place) || !transaction.Commit() || !qxdb::CommittedNow()) {
        ZKLog(3, kLogMAIN, "cQXQueue - the place of viewer %u could not be taken out of the stored queue; it stays",
              place->mViewerId);
        return false;
    }
    mQueue.erase(place);
    return true;
}

bool cQXQueue::MergeViewer(uint32 from, uint32 to) {
    // Both in the line: one person keeps one place, the earlier, and the later ones are paid back.
    std::vector<qxviewercolumns::cHeld> held;
    for (const qxqueue::cPlace& place : mQueue)
        if (place.mViewerId == from || place.mViewerId == to) held.push_back({place.mEntryId, 0, place.mViewerId});
    if (held.empty()) return true;
    const std::vector<qxviewercolumns::cHeld> later = qxviewercolumns::LaterOfTwo(held, from, to);
    const uint32 currency = mConfig.Get() != nullptr ? mConfig->GetUint32(kKey_currencyId, 0) : 0;
    const uint32 cost = mConfig.Get() != nullptr ? mConfig->GetUint32(kKey_currencyCost, 0) : 0;
    tAutoRefCount<cIQXAccount> account = FindQXAccount();
    for (const qxviewercolumns::cHeld& row : later) {
        qxqueue::cPlace place;
        place.mEntryId = row.mRowId;
        if (!qxqueue::RemovePlace(place)) return false;
        if (currency != 0 && cost != 0 && (account.Get() == nullptr || !account->Deposit(to, currency, cost))) {
            ZKLog(3, kLogMAIN, "cQXQueue - the cost of viewer %u's later place could not be given back; not merged",
                  row.mViewer);
            return false;
        }
    }
    if (!qxviewercolumns::Move(qxdb::FindDatabase().Get(), "qxqueue_entry", "viewerid", from, to)) return false;
    cQXViewer merged;
    const bool known = merged.SelectById(to);
    for (const qxviewercolumns::cHeld& row : later)
        mQueue.erase(std::remove_if(mQueue.begin(), mQueue.end(),
                                    [&row](const qxqueue::cPlace& place) { return place.mEntryId == row.mRowId; }),
                     mQueue.end());
    for (qxqueue::cPlace& place : mQueue)
        if (place.mViewerId == from || place.mViewerId == to) {
            place.mViewerId = to;
            place.mKnown = known;
            place.mNick = known ? merged.GetNick() : cZKString();
        }
    SendLine(true);
    return true;
}

cZKString cQXQueue::OnTokenJoin(const cZKString&, cIConfig* params) {
    if (!IsEnabled() || params == nullptr || params->GetUint32(kKey_viewerid, 0) == 0) return cZKString();
    cCaller caller;
    if (!LoadCaller(params, caller)) return cZKString("queue who?");
    const bool unique = mConfig->GetBool(kKeyUniqueOnly, false);
    auto standing = Find(caller.mId);
    if (unique && standing != mQueue.end() && !mConfig->GetBool(kKeyEndOfTheLine, false))
        return cZKString::Formatted("%s is already in the queue.", Text(caller.mName));
    // The charge comes first: a refused one leaves the viewer where they stood. A free join
    // needs no loyalty plugin.
    // The new place and its charge are stored together or not at all: nobody pays for a place
    // that is not kept, and no place is kept unpaid.
    // The joins' count goes with the place, in the same step: kept only with a stored place.
    qxweb::cSettingsChange count(*mConfig.Get());
    const uint32 joined = mConfig->IsSwitchPresent(kKeyJoined) ? mConfig->GetUint32(kKeyJoined, 0) + 1 : 0;
    qxdb::cTransaction transaction("qxqueue");
    qxqueue::cPlace place;
    place.mViewerId = caller.mId;
    place.mNick = caller.mNick;
    place.mKnown = true;
    if (!transaction.IsOpen() || !qxqueue::AddPlace(place)) {
        ZKLog(4, kLogMAIN, "cQXQueue::OnTokenJoin() - the place of viewer %u could not be stored; not joined, not charged",
              caller.mId);
        return cZKString();
    }
    const uint32 currency = mConfig->GetUint32(kKey_currencyId, 0);
    const uint32 cost = mConfig->GetUint32(kKey_currencyCost, 0);
    if (currency != 0 && cost != 0) {
        tAutoRefCount<cIQXAccount> account = FindQXAccount();
        if (account.Get() == nullptr || !account->Withdraw(caller.mId, currency, cost)) return cZKString(kNoFunds);
    }
    mConfig->SetUint32(kKeyJoined, joined);
    if (!mConfig->Save()) count.PutBack();
    // The line in memory, the widget and the queue file follow the stored queue: they change only
    // once the place is committed (in a read's batch, now).
    if (!transaction.Commit() || !qxdb::CommittedNow()) {
        count.PutBack();
        ZKLog(4, kLogMAIN, "cQXQueue::OnTokenJoin() - the place of viewer %u was not kept; not joined, not charged",
              caller.mId);
        return cZKString();
    }
    cZKString reply;
    // A place that could not be taken out stays where it was, beside the new one (both stored).
    if (unique && standing != mQueue.end() && Drop(standing)) {
        reply.Format("%s is moved to the end of the line.", Text(caller.mName));
        WSSendItem("part", caller.mName);
    }
    mQueue.push_back(place);
    reply.AppendFormat(" %s joined the queue. you're #%zu ", Text(caller.mName), mQueue.size());
    WSSendItem("join", caller.mName);
    SendLine(false);
    return reply;
}

cZKString cQXQueue::OnTokenPart(const cZKString&, cIConfig* params) {
    cCaller caller;
    if (params == nullptr || !LoadCaller(params, caller) || !IsEnabled()) return cZKString();
    auto standing = Find(caller.mId);
    if (standing == mQueue.end())
        return cZKString::Formatted("%s decides to not do something they weren't doing.", Text(caller.mName));
    if (!Drop(standing)) return cZKString();
    WSSendItem("part", caller.mName);
    SendLine(false);
    return cZKString::Formatted("%s left the queue.", Text(caller.mName));
}

cZKString cQXQueue::OnTokenPosition(const cZKString&, cIConfig* params) {
    cCaller caller;
    if (params == nullptr || !LoadCaller(params, caller) || !IsEnabled()) return cZKString();
    auto standing = Find(caller.mId);
    if (standing == mQueue.end())
        return cZKString::Formatted(
            " %s is standing alone looking at a queue of %zu viewers. Wondering why they haven't joined the line.",
            Text(caller.mName), mQueue.size());
    return cZKString::Formatted(" %s is #%td out of %zu", Text(caller.mName), standing - mQueue.begin() + 1,
                                mQueue.size());
}

cZKString cQXQueue::OnTokenAnnounce(const cZKString&, cIConfig*) {
    cQXViewer viewer;
    AnnounceNext(viewer, true);
    return cZKString();
}

cZKString cQXQueue::OnTokenPop(const cZKString&, cIConfig*) {
    cQXViewer viewer;
    AnnounceNext(viewer, false);
    return cZKString();
}

bool cQXQueue::AnnounceNext(cQXViewer& viewer, bool alert) {
    bool dropped = false, stuck = false;
    while (!mQueue.empty() && !viewer.SelectById(mQueue.front().mViewerId)) {
        // The viewer was deleted meanwhile: the line must not stay stuck behind them.
        ZKLog(4, kLogMAIN, "cQXQueue::AnnounceNext() - viewer %u is no longer known; dropped from the queue",
              mQueue.front().mViewerId);
        if (!Drop(mQueue.begin())) {
            stuck = true;
            break;
        }
        dropped = true;
    }
    if (mQueue.empty() || stuck || !Drop(mQueue.begin())) {
        if (dropped) SendLine(true);
        return false;
    }
    SetQName(viewer.GetNick());
    if (alert && mConfig->GetBool(kKeyNextOverlay, false))
        if (tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay())
            overlay->TriggerAlert(cZKString(kAlertNext), GetFrameworkTime(kTimeMilliseconds), GetId(), cZKString(),
                                  static_cast<int32>(viewer.GetId()), viewer.GetNick());
    WSSendItem("announce", viewer.GetNick());
    SendLine(true);
    return true;
}

bool cQXQueue::SkipNext() {
    if (mQueue.empty()) return false;
    cQXViewer viewer;
    const bool known = viewer.SelectById(mQueue.front().mViewerId);
    if (!Drop(mQueue.begin())) return false;
    // The widget learns of the skip even when the line is left empty (no list follows then).
    if (known) WSSendItem("part", viewer.GetNick());
    SendLine(true);
    return true;
}

void cQXQueue::SetQName(const cZKString& nick) {
    // A constant token: the nick is inserted as text, never expanded.
    if (tAutoRefCount<cIVQScript> script = FindScript()) script->GetTokens()[kKeyQName] = cToken(nick);
}

uint32 cQXQueue::OnChannelMsg(cChannelMsg* msg) {
    if (msg == nullptr) return 0;
    cQXViewer viewer;
    if (!AnnounceNext(viewer, true) || mEvents.Get() == nullptr) return 0;
    tAutoRefCount<cChannelMsg> whisper(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
    if (whisper.Get() == nullptr) return 0;
    whisper->mService = *GetQXString();
    // The called viewer's own service only: a namesake elsewhere is somebody else. The row names
    // the service ("twitch"); the whisper goes to the connector that speaks for it.
    whisper->mTargetService = qxconnectors::ConnectorOfService(viewer.GetService());
    whisper->mWhisper = 1;
    // The line as every other receiver got it: a template's tokens ran once, for the line itself.
    whisper->mFlags = kChannelMsgModerated | kChannelMsgReply;
    whisper->mText = QXSaidText(*msg);
    whisper->mTargetViewerId = viewer.GetId();
    whisper->mTarget = viewer.GetNick();
    whisper->mViewerId = msg->mViewerId;
    whisper->mNick = msg->mNick;
    mEvents->PostEvent(whisper.Get());
    return 0;
}

void cQXQueue::WSSendItem(const char* action, const cZKString& name) {
    if (!mWidget.IsShown()) return;
    Json::Value message = mWidget.ContentsMessage("items");
    message.removeMember("control");
    Json::Value item(Json::objectValue);
    item["action"] = action;
    item["msg"] = Text(name);
    message["items"].append(item);
    mWidget.Send(message);
}

void cQXQueue::RefreshNicks(bool all) {
    std::vector<uint32> changed;
    {
        std::lock_guard<std::mutex> lock(mChangedLock);
        changed.swap(mChangedViewers);
    }
    if (!all && changed.empty()) return;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    // One lookup per viewer read: a viewer may stand in the line more than once.
    std::unordered_map<uint32, std::pair<bool, cZKString>> read;
    cQXViewer viewer;
    for (qxqueue::cPlace& place : mQueue) {
        if (!all && !std::binary_search(changed.begin(), changed.end(), place.mViewerId)) continue;
        auto found = read.find(place.mViewerId);
        if (found == read.end()) {
            const bool known = viewer.SelectById(place.mViewerId);
            found = read.emplace(place.mViewerId, std::make_pair(known, known ? viewer.GetNick() : cZKString())).first;
        }
        place.mKnown = found->second.first;
        place.mNick = found->second.second;
    }
}

std::deque<cZKString> cQXQueue::LineNicks() {
    RefreshNicks(false);
    std::deque<cZKString> nicks;
    for (const qxqueue::cPlace& place : mQueue)
        if (place.mKnown) nicks.push_back(place.mNick);
    return nicks;
}

void cQXQueue::SendLine(bool withList) {
    mListDue = mListDue || withList;
    if (mLineDue) return;
    mLineDue = true;
    // The plugin is held until then; outside a delivery (or with no room left) it is written now.
    if (!ZKCallAtDeliveryEnd(static_cast<cIObject*>(this), &FlushLineOf)) FlushLine();
}

void cQXQueue::FlushLineOf(cIObject* self) { static_cast<cQXQueue*>(self)->FlushLine(); }

void cQXQueue::FlushLine() {
    const bool withList = mListDue;
    mLineDue = mListDue = false;
    // Shut down meanwhile: the next Init writes the line.
    if (mWebSocketD.Get() == nullptr) return;
    const bool list = withList && mWidget.IsShown() && !mQueue.empty();
    const bool file = mConfig.Get() != nullptr && mConfig->GetBool(kKeyQueueFile, false);
    if (!list && !file) return;
    const std::deque<cZKString> nicks = LineNicks();
    if (list) SendList(nicks);
    if (file) WriteQueueFile(nicks);
}

void cQXQueue::SendList(const std::deque<cZKString>& nicks) {
    if (nicks.empty() || !mWidget.IsShown()) return;
    Json::Value message = mWidget.ContentsMessage("items");
    message.removeMember("control");
    // The whole line, which the widget shows instead of what it had.
    message["line"] = true;
    Json::Value& items = message["items"] = Json::Value(Json::arrayValue);
    for (const cZKString& nick : nicks) {
        Json::Value item(Json::objectValue);
        item["action"] = "join";
        item["msg"] = Text(nick);
        items.append(item);
    }
    mWidget.Send(message);
}

// At once: a dashboard arriving gets the line as its own (the others already have it).
void cQXQueue::WSSendQueue() {
    if (mWidget.IsShown() && !mQueue.empty()) SendList(LineNicks());
}

std::string cQXQueue::QueueFilePath() {
    cIFramework* fw = ZKProcessFramework();
    return std::string(Text(ZKPath::MediaFolder(fw != nullptr ? fw->GetConfig() : nullptr))) + "/qxqueue/queuefile.txt";
}

bool cQXQueue::WriteQueueFile(const std::deque<cZKString>& nicks) {
    std::string text;
    uint32 n = 0;
    for (const cZKString& nick : nicks) text += std::to_string(++n) + ": " + Text(nick) + "\n";
    const std::string path = QueueFilePath();
    const std::string folder = ZKPlatform::FolderOf(path);
    // A new file renamed over the old one: an OBS text source reading it never sees it empty
    // or half written.
    std::string temporary;
    int err = 0;
    if (zkmkdir(cZKString(folder.c_str()), 0755) != 0 ||
        !ZKPlatform::MakeTempFile(folder + "/.queuefile.XXXXXX", &temporary, &err)) {
        ZKLog(3, kLogFILE, "cQXQueue::WriteQueueFile() - cannot make a file in %s; the queue file is not written",
              folder.c_str());
        return false;
    }
    // No sync to disk: the file is a view of the line in memory, rewritten at each change.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ZKLog(3, kLogFILE, "cQXQueue::WriteQueueFile() - writing %s failed; the queue file is not written", path.c_str());
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
