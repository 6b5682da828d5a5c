// The moderation plugin: lifecycle, settings defaults, subscriptions, the chat handler, waivers,
// tokens and the settings page.
#include "qxmod.h"

#include <json/json.h>

#include <cstring>
#include <iterator>

#include "config.h"
#include "config_model.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxmod_keys.h"
#include "qxoverlay_iface.h"
#include "qxtwitch_iface.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "qxviewer_queries.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkplatform_spawn.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkservice.h"
#include "zktime.h"

using namespace qxmod;

namespace {

constexpr const char* kIcon = "/images/icons/chirpadoo-64.png";
// RemoveTokens erases just these names, so a token that RegisterTokens adds must be listed here
// too. One left behind would keep a lambda that holds the pointer of this plugin.
constexpr const char* kTokenNames[] = {"qxmod_waiver", "qxmod_reqwaiver", "qxmod_lasturl", "qxmod_moderate"};

const cZKString& QX() { return *GetQXString(); }

// The event is tagged in memory with its type's own kName. Callers test the result before they
// fill it in.
template <class E>
tAutoRefCount<E> NewEvent() {
    return tAutoRefCount<E>(new ZK_NEW_TOP(kMemEvents, E::kName) E());
}

tAutoRefCount<cQXViewer> NewViewer() {
    return tAutoRefCount<cQXViewer>(new ZK_NEW(kMemDatabase, "cQXViewer") cQXViewer());
}

// Role test of a filter: Viewer covers plain viewers, Follow everybody but subscribers, Sub all.
// The word-list alert counts subscribers who do not follow as plain viewers.
bool RoleTest(cIConfig* c, const cFilterKeys& k, uint32 roles, bool alert) {
    // A subscriber who does not follow is plain for the alert but not for the filters. A moderator
    // is never plain for the alert, while the filters leave that question to the caller, which
    // passes over moderators through its subject test.
    const bool plain = alert ? !IsModerator(roles) && !IsFollower(roles) : !IsSubscriber(roles) && !IsFollower(roles);
    return (c->GetBool(k.mViewer, false) && plain) || (c->GetBool(k.mFollow, false) && !IsSubscriber(roles)) ||
           c->GetBool(k.mSub, false);
}

tAutoRefCount<cIConfig> NewParams() { return tAutoRefCount<cIConfig>(cConfig::Create()); }

}  // namespace

// Accepts "emotes.txt" and refuses "", ".", ".." and names with a slash or backslash, so that the
// name cannot lead out of the folder it is joined to. Comparing strlen with Length finds a NUL
// inside the text: file functions would stop there and open another name than the one checked.
bool qxmod::IsPlainFileName(const cZKString& name) {
    const char* s = name.GetString();
    if (name.Length() == 0 || std::strlen(s) != name.Length()) return false;
    if (name.Find('/') >= 0 || name.Find('\\') >= 0) return false;
    return name != "." && name != "..";
}

// Defined here so that the header can do with a forward declaration and need not include the query
// headers.
struct cQXMod::cKept {
    qxdb::cKeptQuery<cDBQuerySelectById_QXViewer> mViewerById{"cDBQuerySelectById_QXViewer"};
};

cQXMod::cQXMod()
    : mKept(std::make_unique<cKept>()), mDataUrl("/plugin/qxmod/data/plugin"), mConfigUrl("/plugin/qxmod/config/plugin") {}

// Must stay in this file: destroying the unique_ptr needs the full cKept, which the header only
// declares.
cQXMod::~cQXMod() = default;



// An empty function brings the real clock back, since NowMs and NowSeconds test for one at each
// call.
void cQXMod::SetClock(tClock frameworkMs, tClock wallSeconds) {
    mClockMs = std::move(frameworkMs);
    mClockSeconds = std::move(wallSeconds);
}

// Waivers, requests and housekeeping run on this clock in milliseconds; the delay of the word-list
// alert runs on the wall clock in seconds. Values of the two must not be compared.
uint64 cQXMod::NowMs() const { return mClockMs ? mClockMs() : GetFrameworkTime(kTimeMilliseconds); }
uint64 cQXMod::NowSeconds() const { return mClockSeconds ? mClockSeconds() : static_cast<uint64>(ZKTime::Now()); }

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool cQXMod::Init(uint32 flags) {
    mNumber = flags;
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    // The database is only looked for here and the reference ends with Init. The chat handler
    // needs a viewer row for each line it judges, so without the database the plugin does not
    // start, just as without the event handler or the script service.
    tAutoRefCount<cIZKService> database;
    cIZKService* raw = nullptr;
    if (ZKGetService(kSID_Database, kIID_cIZKService, reinterpret_cast<void**>(&raw)) && raw != nullptr)
        *database.GetAddress() = raw;
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (!mEventHandler || !database || !mScript) {
        // A refused start keeps no reference to the services that were found.
        mEventHandler = nullptr;
        mScript = nullptr;
        return false;
    }

    tAutoRefCount<cIConfig> config(cPluginConfig::Create());
    if (!config) return false;
    mConfig = config;
    // When nothing can be loaded, as before the first save, the defaults are written and stored at
    // once. This comes before the handlers are added, because they read mConfig.
    if (!mConfig->Load(cAssetKey::FromText(GetId().GetString()))) {
        WriteDefaults();
        mConfig->Save();
    }

    LoadEmotes();
    FirstInitEWSWordList();

    // The web server may be missing: the plugin then moderates without a settings page.
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd) {
        // Each route takes its one method; the server answers 405 to the others.
        mOnHttp = NewCallback<cQXMod, cHttpTransaction>(this, &cQXMod::OnHttp, qxweb::Only(cZKHttpRequest::kMethodGet),
                                                        "cQXMod::OnHttp");
        httpd->AddUrlHandler(mDataUrl, mOnHttp);
        // Both routes lead to OnHttp, which tells them apart by method and path. Only the GET
        // callback is kept in mOnHttp, as Shutdown removes the routes by their owner.
        httpd->AddUrlHandler(mConfigUrl, NewCallback<cQXMod, cHttpTransaction>(
                                             this, &cQXMod::OnHttp, qxweb::Only(cZKHttpRequest::kMethodPost), "cQXMod::OnHttp"));
    }

    tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (events) {
        // The lambda decides whether OnChannelMsg gets the line. A line that has the moderated bit
        // is left out, which keeps the plugin's own notices and alerts from being filtered in
        // their turn. With the plugin off the bit is set right here, because the commands plugin
        // waits for it.
        mOnChannelMsg = NewCallback<cQXMod, cChannelMsg>(
            this, &cQXMod::OnChannelMsg,
            [this](cChannelMsg* msg) {
                if (msg->HasFlag(kChannelMsgModerated)) return false;
                if (IsEnabled()) return true;
                msg->mFlags |= kChannelMsgModerated;  // switched off: everything passes
                return false;
            },
            "cQXMod::OnChannelMsg");
        events->AddHandler(cChannelMsg::kIID, kQXPriorityModeration, mOnChannelMsg.Get());
        mOnChannelJoin = NewCallback<cQXMod, cChannelJoin>(
            this, &cQXMod::OnChannelJoin,
            [this](cChannelJoin*) { return IsEnabled() && mConfig->GetBool(kKeyEnableAutoBan, false); },
            "cQXMod::OnChannelJoin");
        events->AddHandler(cChannelJoin::kIID, kQXPriorityModeration, mOnChannelJoin.Get());
    }

    // The tokens come last, since a script may call one as soon as it is registered.
    RegisterTokens();
    return true;
}

// Takes back what Init handed out: tokens, web routes and event handlers all hold a pointer to
// this object. The services are looked up again and may be gone by now, in which case there is
// nothing to remove from them.
bool cQXMod::Shutdown() {
    RemoveTokens();
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd) httpd->RemoveUrlHandlers(static_cast<cIObject*>(this));
    mOnHttp = nullptr;
    tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (events) {
        if (mOnChannelMsg) events->RemoveHandler(cChannelMsg::kIID, mOnChannelMsg.Get());
        if (mOnChannelJoin) events->RemoveHandler(cChannelJoin::kIID, mOnChannelJoin.Get());
    }
    mOnChannelMsg = nullptr;
    mOnChannelJoin = nullptr;
    // Closed only after the chat handler, its one user, has been removed.
    mKept->mViewerById.Close();
    return true;
}

// The defaults keep the filters from acting in three ways: the plugin is off, no role is checked
// and the timeouts are 0. The streamer has to change all three before a filter acts.
void cQXMod::WriteDefaults() {
    cIConfig* c = mConfig.Get();
    c->SetBool(kKeyPluginEnabled, false);
    c->SetBool(kKeyEnableChat, true);
    c->SetBool(kKeyEnableAutoBan, true);
    c->SetBool(kKeyModFilterEnabled, false);
    c->SetBool(kKeySlowEnabled, false);
    c->SetUint32(kKeySlowRate, 2);
    c->SetBool(kKeySubsOnlyEnable, false);
    c->SetBool(kKeyR9kEnable, false);
    c->SetBool(kKeyEmoteOnly, false);
    c->SetBool(kKeyLoadedDefaultEWS, false);
    c->SetBool(kKeyLoadedEmotes, false);
    static const char* const kNotices[] = {"$(name) is a link spammer",   "$(name) is a caps spammer",
                                           "$(name) is a spam spammer",   "$(name) is a symbol spammer",
                                           "$(name) is a emote spammer",  "$(name) is a colour? spammer",
                                           "$(name) is a verbose spammer"};
    // The index into kFilterKeys is not the filter id of the waivers: kVerbose is 6 here, while
    // kFilterVerbose is 7. Pass the index to kFilterKeys and the id to CheckWaiver, never one for
    // the other. The notices above stand in index order.
    for (int f = kLink; f <= kVerbose; ++f) {
        const cFilterKeys& k = kFilterKeys[f];
        c->SetBool(k.mViewer, false);
        c->SetBool(k.mFollow, false);
        c->SetBool(k.mSub, false);
        if (f == kEmote) c->SetString(kKeyEmoteFilterFile, "emotes.txt");
        c->SetString(k.mMsg, kNotices[f]);
        // The link filter has no limit setting; the settings page and the form leave it out in the
        // same way.
        if (f != kLink) c->SetUint32(k.mLimit, 0);
        if (f == kSpam || f == kColour)
            c->SetUint64(k.mThreshold, 0);
        else if (f == kCaps || f == kSymbol)
            c->SetUint32(k.mThreshold, 0);
        c->SetUint32(k.mTimeout, 0);
    }
}

// Answers false as well while there is no configuration yet.
int32 cQXMod::GetStatsJson(Json::Value& out) {
    out["enabled"] = mConfig ? mConfig->GetBool(kKeyPluginEnabled, false) : false;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Tokens

void cQXMod::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (!script) return;
    cIVQScript::tTokenMap& tokens = script->GetTokens();

    // Builds the argument description of a token: argc, the names as arg0, arg1 and so on, and
    // each name with its default. For the waiver token that is argc 3, arg0 "id", arg1 "name",
    // arg2 "duration", then id 0, an empty name and duration 60. The text and number helpers below
    // make the setters that store these defaults under the argument's name.
    auto params = [](std::initializer_list<std::pair<const char*, std::function<void(cIConfig*, const cAssetKey&)>>> args) {
        tAutoRefCount<cIConfig> p = NewParams();
        p->SetUint32(kKeyArgc, static_cast<uint32>(args.size()));
        uint32 i = 0;
        for (const auto& a : args) {
            p->SetString(cAssetKey("arg%u", i++), a.first);
            a.second(p.Get(), cAssetKey::FromText(a.first));
        }
        return p;
    };
    auto text = [](const char* value) {
        return [value](cIConfig* p, const cAssetKey& k) { p->SetString(k, value); };
    };
    auto number = [](uint32 value) { return [value](cIConfig* p, const cAssetKey& k) { p->SetUint32(k, value); }; };

    cTokenHelp waiver;
    waiver.mDesc = "grant a moderated action waiver to a viewer for a limited amount of time";
    waiver.mReturns = "Granted $(name) a $(modFilterName) for $(waiverDuration)";
    tokens[cAssetKey::FromText("qxmod_waiver")] =
        cToken(waiver, params({{"id", number(0)}, {"name", text("")}, {"duration", number(60)}}),
               [this](const cZKString&, cIConfig* vars) { return OnWaiverToken(vars); });

    cTokenHelp request;
    request.mDesc.Format("request a moderated action waiver (times out after %d seconds)",
                         static_cast<int>(kRequestLifetimeMs / 1000));
    request.mReturns = "$(name) requested a$(modFilterName) waiver. request times out in $(waiverTimeoutDuration)";
    tokens[cAssetKey::FromText("qxmod_reqwaiver")] =
        cToken(request, params({{"filter", text("")}}),
               [this](const cZKString&, cIConfig* vars) { return OnRequestWaiverToken(vars); });

    cTokenHelp lastUrl;
    lastUrl.mDesc = "launch the most recently posted URL in a new browser window";
    // No arguments; the parameter set lets the caller's context (who asks) reach the handler.
    tokens[cAssetKey::FromText("qxmod_lasturl")] =
        cToken(lastUrl, params({}), [this](const cZKString&, cIConfig* vars) { return OnLastUrlToken(vars); });

    cTokenHelp moderate;
    moderate.mDesc = "moderate a {user} on a {service } for 0-N seconds";
    tokens[cAssetKey::FromText("qxmod_moderate")] =
        cToken(moderate, params({{"nick", text("")}, {"action", text("timeout")}, {"duration", number(10)}}),
               [this](const cZKString&, cIConfig* vars) { return OnModerateToken(vars); });
}

void cQXMod::RemoveTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (!script) return;
    for (const char* name : kTokenNames) script->GetTokens().erase(cAssetKey::FromText(name));
}

// Grants a waiver in one of two ways. With a name the viewer and filter come from the arguments;
// without one the oldest pending request is granted. With neither, the reply is "Granted nobody
// nothing." and nothing is stored.
cZKString cQXMod::OnWaiverToken(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    cZKString reply("Granted ");
    const uint32 duration = vars->GetUint32(kKeyDuration, 0);
    const cZKString name = vars->GetString(kKey_name);
    if (name.Length() == 0 && mWaiverRequests.empty()) {
        reply.Append("nobody nothing.");
        return reply;
    }
    // A waiver of 0 seconds would be gone before it was used: refused, and a pending request
    // stays queued.
    if (duration == 0) return cZKString("A waiver needs a duration of at least one second.");

    tAutoRefCount<cQXMod_Waiver> w(new ZK_NEW(kMemMisc, "cQXMod_Waiver") cQXMod_Waiver());
    if (name.Length() == 0) {
        // Filter and nick are copied out before pop_front, which drops the queue's reference to
        // the request.
        w->mFilter = mWaiverRequests.front()->mFilter;
        w->mNick = mWaiverRequests.front()->mNick;
        mWaiverRequests.pop_front();
    } else {
        w->mNick = name;
        w->mFilter = GetFilterId(vars->GetString(kKeyId));
        // The id argument is tried as a filter's text first; only if it names none is the number
        // under the filter key taken.
        if (w->mFilter == kFilterNone) w->mFilter = static_cast<int32>(vars->GetUint32(kKeyFilter, 0));
    }
    w->mService = vars->GetString(kKey_service);
    w->mChannelId = vars->GetUint32(kKey_channelid, 0);
    w->mChannel = vars->GetString(kKey_channel);
    w->mViewerId = vars->GetUint32(kKey_viewerid, 0);
    w->mDuration = duration;
    // Widened before the multiplication: 5000000 seconds are 5000000000 ms, more than 32 bits
    // hold. A waiver of 60 seconds granted at 5000 ms ends at 65000.
    w->mExpires = NowMs() + static_cast<uint64>(duration) * 1000u;
    // A multimap, because several viewers may hold a waiver for the same filter at once.
    // CheckWaiver tells them apart by nick.
    mWaivers.emplace(w->mFilter, w);

    reply.Append("a ");
    AppendFilterName(w->mFilter, reply);
    reply.AppendFormat(" waiver to %s for %u seconds.", w->mNick.GetString(), w->mDuration);
    return reply;
}

// Queues a request that OnWaiverToken can grant later without a name. An unknown filter or a full
// queue of kMaxRequests gives an empty reply and stores nothing.
cZKString cQXMod::OnRequestWaiverToken(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    const cZKString filterText = vars->GetString(kKeyFilter);
    const int filter = GetFilterId(filterText);
    if (filter == kFilterNone || mWaiverRequests.size() >= kMaxRequests) return cZKString();
    tAutoRefCount<cQXMod_WaiverRequest> r(new ZK_NEW(kMemMisc, "cQXMod_WaiverRequest")
                                              cQXMod_WaiverRequest(filter, vars->GetString(kKey_viewername),
                                                                   NowMs() + kRequestLifetimeMs));
    // Requests share one lifetime and are added at the back, so the front expires first. Update
    // relies on this and looks at the front only.
    mWaiverRequests.push_back(r);
    return cZKString::Formatted("/me %s has requested a %s waiver.", r->mNick.GetString(), filterText.GetString());
}

namespace {

// True when the caller may act as a moderator: no invoking viewer (the streamer's or the bot's
// own script), or a viewer who is a moderator or the streamer.
bool MayModerate(cIConfig* vars) {
    const uint32 id = vars->GetUint32(kKey_viewerid, 0);
    if (id == 0) return true;
    tAutoRefCount<cQXViewer> v = NewViewer();
    // An id that has no row in the viewer table is refused, so a viewer must be known before the
    // roles count.
    if (!v || !v->SelectById(id)) return false;
    return IsModerator(v->GetRoles()) || IsStreamer(v->GetRoles());
}

}  // namespace

cZKString cQXMod::OnLastUrlToken(cIConfig* vars) {
    const cZKString reply("loaded url");
    if (vars == nullptr || mLastUrl.Length() == 0) return reply;
    if (!MayModerate(vars)) {
        ZKLog(6, 2, "cQXMod::OnLastUrlToken() refused: the caller is neither moderator nor streamer");
        return reply;
    }
    if (mLastUrl.FindString(cZKString("://")) < 0) {
        cZKString prefixed("http://");
        prefixed.AppendString(mLastUrl);
        mLastUrl = prefixed;
    }
    if (!mLastUrl.StartsWith(cZKString("http://")) && !mLastUrl.StartsWith(cZKString("https://"))) {
        ZKLog(6, 2, "cQXMod::OnLastUrlToken() not opened: only http and https links are");
        return reply;
    }
    LaunchUrl(mLastUrl);
    return reply;
}

// An empty launcher setting means that links are not opened: it is logged and answered with false.
// The caller has tested the scheme before the link gets here.
bool cQXMod::LaunchUrl(const cZKString& url) {
    const cZKString launcher = mConfig ? mConfig->GetString(kKeyUrlLauncher) : cZKString();
    if (launcher.Length() == 0) {
        ZKLog(6, 2, "cQXMod::OnLastUrlToken() no launcher set (qxmod_url_launcher): the link is not opened");
        return false;
    }
    // Started by its argument vector: the link is one argument and never passes a shell.
    // Started as every child of the program is: its output goes to the log, never the terminal,
    // and it is reaped in the background.
    const std::vector<std::string> argv = {launcher.GetString(), url.GetString()};
    int err = 0;
    if (!ZKPlatform::SpawnProcess(argv, nullptr, nullptr, &err)) {
        ZKLog(3, 2, "cQXMod::OnLastUrlToken() the launcher could not be started (%s)", std::strerror(err));
        return false;
    }
    return true;
}

// Turns the arguments into a moderation event for the connectors. Null variables, a caller who may
// not moderate and an unknown action all end without an event, and the reply is empty in each
// case, success included.
cZKString cQXMod::OnModerateToken(cIConfig* vars) {
    if (vars == nullptr || !MayModerate(vars)) return cZKString();
    tAutoRefCount<cChannelModeration> m = NewEvent<cChannelModeration>();
    if (!m) return cZKString();
    m->mService = QX();
    m->mNick = vars->GetString(kKey_nick);
    m->mTargetService = vars->GetString(kKey_service);
    const cZKString action = vars->GetString(kKeyAction);
    if (action == "ban")
        m->mAction = kModerationBan;
    else if (action == "unban")
        m->mAction = kModerationUnban;
    else if (action == "timeout") {
        // Only a timeout reads the duration argument; a ban or unban leaves it unread.
        m->mAction = kModerationTimeout;
        m->mDuration = vars->GetUint32(kKeyDuration, 0);
    }
    // No branch above matched, so the action text was none of the three.
    if (m->mAction == 0) return cZKString();
    // The connectors act only on events aimed at their service: the viewer is looked up there.
    if (m->mTargetService.Length() > 0 && m->mNick.Length() > 0) {
        // The nick alone is not enough, as two services may each have a viewer of that name. If no
        // row matches, no id is set and the event is posted all the same. The callback answers
        // false to end the listing at the first row.
        tAutoRefCount<cQXViewer> v = NewViewer();
        cDBPredicate where;
        where.mWhere = "service=? AND nick=?";
        where.AddWhereValue(m->mTargetService);
        where.AddWhereValue(m->mNick);
        if (v && v->SelectAll(where, [] { return false; })) m->mViewerId = v->GetId();
    }
    if (mEventHandler) mEventHandler->PostEvent(m.Get());
    return cZKString();
}

// ---------------------------------------------------------------------------------------------
// Chat

bool cQXMod::IsWaiverExpired(const cQXMod_Waiver& waiver) { return NowMs() > waiver.mExpires; }

// Tells the viewer, on the service and channel noted when the waiver was granted, that it has
// ended. The moderated bit keeps this line away from the plugin's own filters.
void cQXMod::PostExpiryNotice(const cQXMod_Waiver& waiver) {
    tAutoRefCount<cChannelMsg> n = NewEvent<cChannelMsg>();
    if (!n || !mEventHandler) return;
    n->mFlags = kChannelMsgModerated | kChannelMsgReply;
    n->mService = QX();
    n->mTargetService = waiver.mService;
    n->mChannelId = waiver.mChannelId;
    n->mChannel = waiver.mChannel;
    n->mNick = waiver.mNick;
    n->mViewerId = waiver.mViewerId;
    AppendFilterName(waiver.mFilter, n->mText);
    n->mText.AppendFormat(" waiver for %s has expired.", waiver.mNick.GetString());
    n->mIcon = kIcon;
    mEventHandler->PostEvent(n.Get());
}

// Says whether the nick holds a running waiver for the filter. It takes a filter id, not an index
// into kFilterKeys. An expired waiver found on the way is removed and announced, so the call can
// change mWaivers and post an event.
bool cQXMod::CheckWaiver(int filterId, const cZKString& nick) {
    bool valid = false;
    auto range = mWaivers.equal_range(filterId);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->mNick != nick) continue;
        if (IsWaiverExpired(*it->second)) {
            // The extra reference keeps the waiver alive for the notice after erase has dropped
            // the map's own. The loop must end here, because erase leaves the iterator invalid.
            tAutoRefCount<cQXMod_Waiver> gone = it->second;
            mWaivers.erase(it);
            PostExpiryNotice(*gone);
            break;
        }
        valid = true;
    }
    return valid;
}

// Cuts the template at each "$(name)", lets the script service expand the pieces between and puts
// the nick in as it is. A nick that looks like a token is therefore never run as one. Without a
// script service the pieces are copied unchanged.
cZKString cQXMod::ExpandNotice(const cZKString& templ, const cZKString& nick) {
    cZKString out("");
    const cZKString marker("$(name)");
    size_t at = 0;
    while (at <= templ.Length()) {
        const int64 next = templ.FindString(marker, at);
        const size_t end = next < 0 ? templ.Length() : static_cast<size_t>(next);
        const cZKString piece = templ.Mid(at, end);
        if (mScript)
            mScript->Expand(out, piece, nullptr);
        else
            out.AppendString(piece);
        if (next < 0) break;
        out.AppendString(nick);
        // For "$(name) is a caps spammer" the first round expands an empty piece, adds the nick
        // and moves to 7; the second finds no marker, expands the rest and stops. If a template
        // ends with the marker, at equals the length, and the loop condition still allows that
        // last, empty round.
        at = end + marker.Length();
    }
    return out;
}

uint32 cQXMod::OnChannelMsg(cChannelMsg* msg) {
    ZK_PROFILE(cQXMod_OnChannelMsg);
    if (!IsEnabled() || msg->mText.Length() == 0) return 0;
    cIConfig* c = mConfig.Get();
    tAutoRefCount<cQXViewer> viewer = NewViewer();
    // Uses the kept query, since this lookup is made for each line that gets here. Without a row
    // there are no roles to test, so the line is marked as moderated and passes.
    if (!viewer || !viewer->SelectById(msg->mViewerId, mKept->mViewerById)) {
        ZKLog(6, 2, "cQXMod::OnChannelMsg() viewer not found");
        msg->mFlags |= kChannelMsgModerated;
        return 0;
    }
    // The commands after moderation check the same row's roles: they take it from the line.
    if (!msg->mSpeaker) msg->mSpeaker = viewer;
    const uint32 roles = viewer->GetRoles();
    // Moderators are exempt from the alert and the filters unless the streamer includes them. Even
    // then the role test of the filter must hold as well.
    const bool subject = !IsModerator(roles) || c->GetBool(kKeyModFilterEnabled, false);

    // Wall time, because the end of the alert's delay is kept in the configuration as a wall time.
    const uint64 nowSeconds = NowSeconds();
    if (c->GetBool(kKeyEwsEnableAlert, false) && nowSeconds > c->GetUint64(kKeyEwsDelayTS) &&
        CheckEWS(msg->mText) && subject && RoleTest(c, kFilterKeys[kEws], roles, true)) {
        // With an interval of 300, an alert at second 1000 stores 1300, and the next one can come
        // from 1301 on. An interval of 0 stores nothing, so the next matching line can raise the
        // alert again.
        const uint64 interval = c->GetUint64(kKeyEwsDelayInterval);
        if (interval != 0) c->SetUint64(kKeyEwsDelayTS, nowSeconds + interval);
        tAutoRefCount<cChannelMsg> alert = NewEvent<cChannelMsg>();
        if (alert && mEventHandler) {
            // Posted as a chat line so that the streamer's own command does the work. The
            // moderated bit lets it past these filters. The alert does not judge the viewer's
            // line: that goes on through the filters below.
            alert->mFlags = kChannelMsgModerated | kChannelMsgTrusted;
            alert->mService = QX();
            alert->mNick = msg->mNick;
            alert->mText.Format("!ews %s", msg->mNick.GetString());
            mEventHandler->PostEvent(alert.Get());
        }
    }

    const cFilterKeys& link = kFilterKeys[kLink];
    // Stays true when no link role is checked and moderators are not filtered: links are then open
    // to everybody and no waiver is looked up.
    bool linkAllowed = true;
    if (c->GetBool(link.mViewer, false) || c->GetBool(link.mFollow, false) || c->GetBool(link.mSub, false) ||
        c->GetBool(kKeyModFilterEnabled, false))
        linkAllowed = CheckWaiver(kFilterLink, msg->mNick);

    // A timeout above 0 is what marks a line as caught. The filters run in a fixed order, and each
    // later one is skipped once the timeout is set, so the first filter with a timeout decides
    // both penalty and notice.
    uint32 timeout = 0;
    int noticeFilter = -1;
    // Takes an index into kFilterKeys. If that filter's timeout is 0, timeout stays 0, the next
    // filters still run and may replace noticeFilter.
    auto hit = [&](int f) {
        timeout = c->GetUint32(kFilterKeys[f].mTimeout, 0);
        noticeFilter = f;
    };
    auto applies = [&](int f) { return subject && RoleTest(c, kFilterKeys[f], roles, false); };
    // CheckLink stands first so that it runs for waived lines too; whether links are allowed is
    // passed on as its remember argument.
    if (CheckLink(msg->mText, linkAllowed) && !linkAllowed && applies(kLink)) hit(kLink);
    // The waiver is asked for only after the filter has matched. CheckWaiver can remove an expired
    // waiver and post its notice, which a harmless line should not set off.
    if (timeout == 0 && CheckCaps(msg->mText) && !CheckWaiver(kFilterCaps, msg->mNick) && applies(kCaps)) hit(kCaps);
    // The history is kept under the hash of the nick and compares hashes of the texts, so the
    // texts themselves are not stored. A line that an earlier filter has caught does not reach
    // this call.
    if (timeout == 0 && CheckSpam(msg->mNick.GetHash(), msg->mText.GetHash()) &&
        !CheckWaiver(kFilterSpam, msg->mNick) && applies(kSpam))
        hit(kSpam);
    if (timeout == 0 && CheckSymbols(msg->mText) && !CheckWaiver(kFilterSymbols, msg->mNick) && applies(kSymbol))
        hit(kSymbol);
    if (timeout == 0 && CheckEmotes(msg->mText) && !CheckWaiver(kFilterEmotes, msg->mNick) && applies(kEmote))
        hit(kEmote);
    // There is no waiver question here, because eFilter has no id for the colour filter.
    if (timeout == 0 && CheckColour(msg->mNick.GetHash(), msg->mColor) && applies(kColour)) hit(kColour);
    if (timeout == 0 && CheckVerbose(msg->mText) && !CheckWaiver(kFilterVerbose, msg->mNick) && applies(kVerbose))
        hit(kVerbose);

    // No filter set a timeout: the line gets the bit that the commands plugin waits for.
    if (timeout == 0) {
        msg->mFlags |= kChannelMsgModerated;
        return 0;
    }

    // The setting switches only the notice in chat. The timeout event below is posted either way.
    if (c->GetBool(kKeyEnableChat, false)) {
        tAutoRefCount<cChannelMsg> notice = NewEvent<cChannelMsg>();
        if (notice && mEventHandler) {
            // The bot speaks, on the offender's service; the text is final (no template bit), so
            // the nick stays literal whatever it holds.
            notice->mFlags = kChannelMsgModerated | kChannelMsgReply;
            notice->mService = QX();
            notice->mTargetService = msg->mService;
            notice->mChannelId = msg->mChannelId;
            notice->mChannel = msg->mChannel;
            notice->mChatId = msg->mChatId;
            notice->mNick = msg->mNick;
            notice->mViewerId = viewer->GetId();
            notice->mColor = msg->mColor;
            notice->mText = ExpandNotice(c->GetString(kFilterKeys[noticeFilter].mMsg), msg->mNick);
            notice->mIcon = kIcon;
            mEventHandler->PostEvent(notice.Get());
        }
    }
    tAutoRefCount<cChannelModeration> mod = NewEvent<cChannelModeration>();
    if (mod && mEventHandler) {
        mod->mService = QX();
        mod->mTargetService = msg->mService;
        mod->mChannelId = msg->mChannelId;
        mod->mChannel = msg->mChannel;
        mod->mChatId = msg->mChatId;
        // The nick is taken from the stored viewer row, together with its id, and not from the
        // line as the notice does.
        mod->mNick = viewer->GetNick();
        mod->mViewerId = viewer->GetId();
        mod->mAction = kModerationTimeout;
        mod->mDuration = timeout;
        mEventHandler->PostEvent(mod.Get());
    }
    // The line leaves without the moderated bit, so the commands plugin, which waits for it, does
    // not act on a line that earned a timeout.
    return 1;
}

uint32 cQXMod::OnChannelJoin(cChannelJoin*) { return 0; }

// Tidies up at most once per mHousekeepingInterval. After a pass at 5000 ms the next one comes at
// 6001 at the earliest, as the time must be past mNextHousekeeping and not just equal to it.
int32 cQXMod::Update(uint32, float) {
    ZK_PROFILE(cQXMod_Update);
    if (!IsEnabled()) return 0;
    const uint64 now = NowMs();
    if (now <= mNextHousekeeping) return 0;
    mNextHousekeeping = now + mHousekeepingInterval;
    // One expired waiver goes per pass, because erase invalidates the iterator; others follow in
    // later passes. A late removal does not lengthen a waiver, since CheckWaiver tests the time
    // itself.
    for (auto it = mWaivers.begin(); it != mWaivers.end(); ++it) {
        if (IsWaiverExpired(*it->second)) {
            mWaivers.erase(it);
            break;
        }
    }
    // The front request is the oldest, so if it has not expired, none behind it has.
    if (!mWaiverRequests.empty() && now > mWaiverRequests.front()->mExpires) {
        mWaiverRequests.pop_front();
        ZKLog(7, 2, "expired a waiver request...big deal");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Settings page

// A JSON list of texts, each one UTF-8 without a NUL (as the filters compare them).
static bool IsWordList(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Set after strictMode, which fills in a limit of its own. A list of texts needs hardly any
    // nesting, and the parser throws on text nested too deeply, which the catch below turns into a
    // refusal.
    builder["stackLimit"] = 4;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value list;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &list, &errors) || !list.isArray()) return false;
    } catch (const Json::Exception&) {
        return false;
    }
    std::string refused;
    for (const Json::Value& word : list) {
        // CheckFields works on the members of an object, so each word is wrapped in one. The
        // length limit is that of the whole text, which no single word in it can exceed: only the
        // type and the characters are really tested. An empty list passes.
        Json::Value one(Json::objectValue);
        one["word"] = word;
        if (!qxweb::CheckFields(one, {qxweb::TextField("word", static_cast<int64>(text.size()))}, refused)) return false;
    }
    return true;
}

// The members of `value` under the names a page's form gives them: "a[b]", "a[b][0][c]".
static void FormNames(const Json::Value& value, const std::string& name, Json::Value& out) {
    if (value.isObject()) {
        // The outermost names stand without brackets: slowRate inside module becomes
        // "module[slowRate]", and the alert's subscriber box becomes
        // "ews[permissions][0][forSub]". Only plain values end up in out, so an empty object or
        // list leaves nothing there.
        for (const std::string& member : value.getMemberNames())
            FormNames(value[member], name.empty() ? member : name + "[" + member + "]", out);
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) FormNames(value[i], name + "[" + std::to_string(i) + "]", out);
    } else {
        out[name] = value;
    }
}

// Which filters act with the settings as they are, in the words of the settings page: a filter
// acts only with a role checked and a timeout above 0 (a hit with a timeout of 0 lets the message
// pass, with no notice).
static std::string ActingFilters(cIConfig* c) {
    static const char* const kTitles[] = {"Links", "Capital letters", "Repeated messages", "Symbols",
                                          "Emotes", "Colour", "Long messages"};
    // The titles are read by filter index, so a new filter in the range must get its title here or
    // the build stops.
    static_assert(std::size(kTitles) == kVerbose + 1);
    // The list is written even while the plugin is off, so the streamer can see what would act. An
    // entry reads "Links: off (no role checked)" or "Emotes: acts (timeout 60 s)".
    std::string text = c->GetBool(kKeyPluginEnabled, false) ? "" : "Moderation is off: no filter acts. Once on: ";
    for (int f = kLink; f <= kVerbose; ++f) {
        const cFilterKeys& k = kFilterKeys[f];
        const bool roles = c->GetBool(k.mViewer, false) || c->GetBool(k.mFollow, false) || c->GetBool(k.mSub, false);
        const uint32 timeout = c->GetUint32(k.mTimeout, 0);
        if (f != kLink) text += "; ";
        text += kTitles[f];
        if (!roles)
            text += ": off (no role checked)";
        else if (timeout == 0)
            text += ": does nothing (timeout 0)";
        else
            text += ": acts (timeout " + std::to_string(timeout) + " s)";
    }
    return text;
}

// GET on the data path answers the settings; POST on the config path checks the body, lays it over
// the current settings and stores the result. Any other pair of method and path falls through to
// 0.
uint32 cQXMod::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet && path.StartsWith(mDataUrl)) {
        Json::Value out(Json::objectValue);
        GetSettingsJson(out);
        return static_cast<uint32>(t->SetJson(out));
    }
    if (method == cZKHttpRequest::kMethodPost && path.StartsWith(mConfigUrl)) {
        const char* const title = "Update Mod Plugin Setup";
        Json::Value body;
        if (!qxweb::ReadJsonObject(t, "cQXMod::OnHttp()", body))
            return qxweb::Refuse(t, title, "the body must be a JSON object");
        std::string refused;
        if (!CheckSettings(body, refused)) return qxweb::Refuse(t, title, refused);
        // What the post leaves out keeps its value: the post goes over the settings as shown.
        Json::Value shown(Json::objectValue), merged(Json::objectValue);
        GetSettingsJson(shown);
        // The current settings are brought to the flat names that the posted body already uses, so
        // that a posted member replaces its counterpart.
        FormNames(shown, "", merged);
        // A post of "module[slowRate]" alone changes that one value. Without the merge
        // SetSettingsFromForm would read the absent fields as false, 0 or empty and store them
        // that way.
        for (const std::string& name : body.getMemberNames()) merged[name] = body[name];
        tAutoRefCount<cIConfig> form(cPluginConfig::Create());
        // The steps stop at the first failure, so settings are touched only once the merged form
        // has been loaded in full.
        const bool saved = form && form->LoadJSON(merged, nullptr) && SetSettingsFromForm(form);
        return qxweb::Answer(t, qxweb::Result(title, saved));
    }
    return 0;
}

// Collects one rule per form field, then checks the body against them in that order, so the
// message names the first field that fails. Only the posted body is judged here, before it is
// merged with the stored settings, and nothing is stored.
bool cQXMod::CheckSettings(const Json::Value& body, std::string& message) {
    // A chat notice is one chat line.
    constexpr int64 kNoticeBytes = 500;
    constexpr int64 kWordListBytes = 65535;
    // The page posts each setting under its form name ("module[slowRate]").
    auto field = [](const char* section, const cAssetKey& key) {
        return std::string(section) + "[" + key.GetKeyName() + "]";
    };
    std::vector<std::pair<std::string, qxweb::cFieldRule>> rules;
    auto flag = [&](std::string name) { rules.push_back({std::move(name), qxweb::FlagField("")}); };
    // Counts, seconds and ids of 32 bits unless said otherwise.
    auto number = [&](std::string name, int64 lo, int64 hi = 0xFFFFFFFFll) {
        rules.push_back({std::move(name), qxweb::IntField("", lo, hi)});
    };
    auto text = [&](std::string name, int64 bytes) { rules.push_back({std::move(name), qxweb::TextField("", bytes)}); };
    flag("pluginEnabled");
    flag(field("display", kKeyEnableChat));
    for (const cAssetKey* k : {&kKeyModFilterEnabled, &kKeySlowEnabled, &kKeySubsOnlyEnable, &kKeyR9kEnable, &kKeyEmoteOnly})
        flag(field("module", *k));
    // Seconds between two lines of one viewer, as Twitch's slow mode takes them.
    number(field("module", kKeySlowRate), 1, 120);
    number(field("ews", kKeyEwsDelayInterval), 0);
    flag(field("ews", kKeyEwsEnableAlert));
    number(field("ews", kKeyEwsAlertCmdId), 0);
    text(field("ews", kKeyEwsWordList), kWordListBytes);
    // The alert shares the three role boxes with the filters, but it has no notice, limit,
    // threshold or timeout. Its own fields were added above, hence the early continue.
    for (int f = kLink; f <= kEws; ++f) {
        const cFilterKeys& k = kFilterKeys[f];
        for (const char* role : {"forViewer", "forFollow", "forSub"})
            flag(std::string(k.mSection) + "[permissions][0][" + role + "]");
        if (f == kEws) continue;
        text(field(k.mSection, k.mMsg), kNoticeBytes);
        for (const cAssetKey* n : {&k.mLimit, &k.mThreshold, &k.mTimeout}) number(field(k.mSection, *n), 0);
    }
    text(field("emote", kKeyEmoteFilterFile), 128);
    // The rule holds only a pointer to its name, so it is set now that the list is complete. While
    // the list was still growing, its strings could move and leave such a pointer dangling.
    for (auto& [name, rule] : rules) {
        rule.mName = name.c_str();
        if (!qxweb::CheckFields(body, {rule}, message)) return false;
    }
    // The emote list is read from the plugin's folder only.
    const std::string emoteFile = field("emote", kKeyEmoteFilterFile);
    // The value is known to be a text by now, since the rules above have passed. An empty name is
    // allowed and means that no file is named.
    if (body.isMember(emoteFile) && !body[emoteFile].asString().empty() &&
        !IsPlainFileName(cZKString(body[emoteFile].asCString()))) {
        message = emoteFile + " must be a file name in the plugin's folder";
        return false;
    }
    // The word list is kept as the page shows it and read as a JSON list of texts: anything
    // else would leave the alert without words.
    const std::string wordList = field("ews", kKeyEwsWordList);
    if (body.isMember(wordList) && !IsWordList(body[wordList].asString())) {
        message = wordList + " must be a JSON list of texts, as [\"word\", \"another\"]";
        return false;
    }
    return true;
}

// Writes the settings in the nested form of the page. FormNames turns the result into the names
// that CheckSettings and SetSettingsFromForm expect, so a setting added here needs the same
// section and key there.
void cQXMod::GetSettingsJson(Json::Value& out) {
    cIConfig* c = mConfig.Get();
    out["pluginEnabled"] = c->GetBool(kKeyPluginEnabled, false);

    // Stays at the largest 32-bit value when there is no overlay plugin or it gives no alert, so
    // the page can tell this from a real id.
    uint32 alertId = static_cast<uint32>(-1);
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIQXOverlay* overlay = nullptr;
    // The interface comes with a reference, which the Release below gives back.
    if (app != nullptr && app->QueryPluginInterface(cIQXOverlay::kIID, reinterpret_cast<void**>(&overlay)) &&
        overlay != nullptr) {
        uint32 id = 0;
        if (overlay->FindOrCreateAlert(id, cZKString("moderate"), GetId(), cZKString("main"), true)) alertId = id;
        overlay->Release();
    }
    out["acting"] = ActingFilters(c);
    Json::Value& display = out["display"];
    display["enableChat"] = c->GetBool(kKeyEnableChat, false);
    display["overlayId"] = Json::UInt(alertId);

    Json::Value& module = out["module"];
    module["modFilterEnabled"] = c->GetBool(kKeyModFilterEnabled, false);
    module["slowEnabled"] = c->GetBool(kKeySlowEnabled, false);
    module["slowRate"] = Json::UInt(c->GetUint32(kKeySlowRate, 0));
    module["subsOnlyEnable"] = c->GetBool(kKeySubsOnlyEnable, false);
    module["r9kEnable"] = c->GetBool(kKeyR9kEnable, false);
    module["emoteOnly"] = c->GetBool(kKeyEmoteOnly, false);

    // Fills in the roles for one filter index and returns the section for the caller to add to.
    // The roles sit in a list of one object because the form names them "[permissions][0][...]".
    auto section = [&](int f) -> Json::Value& {
        const cFilterKeys& k = kFilterKeys[f];
        Json::Value& s = out[k.mSection];
        Json::Value roles(Json::objectValue);
        roles["forViewer"] = c->GetBool(k.mViewer, false);
        roles["forFollow"] = c->GetBool(k.mFollow, false);
        roles["forSub"] = c->GetBool(k.mSub, false);
        s["permissions"] = Json::Value(Json::arrayValue);
        s["permissions"].append(roles);
        return s;
    };
    // The JSON names come from the keys themselves, as the form names do, so a renamed key changes
    // on both sides together.
    auto text = [&](Json::Value& s, const cAssetKey& k) { s[k.GetKeyName()] = c->GetString(k).GetString(); };
    auto u32 = [&](Json::Value& s, const cAssetKey& k) { s[k.GetKeyName()] = Json::UInt(c->GetUint32(k, 0)); };
    auto u64 = [&](Json::Value& s, const cAssetKey& k) { s[k.GetKeyName()] = Json::UInt64(c->GetUint64(k)); };

    Json::Value& ews = section(kEws);
    u64(ews, kKeyEwsDelayInterval);
    ews["ewsEnableAlert"] = c->GetBool(kKeyEwsEnableAlert, false);
    u32(ews, kKeyEwsAlertCmdId);
    // The page edits the word list with the rest and posts it back: a save that did not read it
    // would store it empty.
    text(ews, kKeyEwsWordList);
    for (int f = kLink; f <= kVerbose; ++f) {
        const cFilterKeys& k = kFilterKeys[f];
        Json::Value& s = section(f);
        text(s, k.mMsg);
        if (f != kLink) u32(s, k.mLimit);
        if (f == kSpam)
            u64(s, k.mThreshold);
        else if (f == kCaps || f == kSymbol || f == kColour)
            u32(s, k.mThreshold);
        u32(s, k.mTimeout);
        if (f == kEmote) text(s, kKeyEmoteFilterFile);
    }
}

// Works in a strict order: refuse a bad file name, note which chat modes change, copy the old
// settings, write the new ones, save, and only then reload the emotes and tell Twitch. Until the
// save succeeds nothing has left the plugin, so a failure can be undone here. The form must hold
// all the settings, because an absent field is stored as false, 0 or empty.
bool cQXMod::SetSettingsFromForm(tAutoRefCount<cIConfig>& form) {
    cIConfig* c = mConfig.Get();
    cIConfig* f = form.Get();
    auto field = [](const char* section, const cAssetKey& key) {
        return cAssetKey::FromText((std::string(section) + "[" + key.GetKeyName() + "]").c_str());
    };
    auto roleField = [](const char* section, const char* role) {
        return cAssetKey::FromText((std::string(section) + "[permissions][0][" + role + "]").c_str());
    };

    // The name is tested here as well as in CheckSettings, so the rule also holds for a caller
    // that comes with a form of its own.
    const cZKString emoteFile = f->GetString(field("emote", kKeyEmoteFilterFile));
    if (emoteFile.Length() > 0 && !IsPlainFileName(emoteFile)) {
        ZKLog(4, 2, "cQXMod::SetSettingsFromForm() emote file refused: only a file name in the plugin folder");
        return false;
    }

    // The chat modes that change, against the settings before the form is stored; Twitch is told
    // only once the settings are saved.
    const bool slow = f->GetBool(field("module", kKeySlowEnabled), false);
    const bool subs = f->GetBool(field("module", kKeySubsOnlyEnable), false);
    const bool r9k = f->GetBool(field("module", kKeyR9kEnable), false);
    const bool emoteOnly = f->GetBool(field("module", kKeyEmoteOnly), false);
    // Compared before c is written: afterwards both sides would be equal and Twitch would not be
    // told.
    const bool slowChanged = c->GetBool(kKeySlowEnabled, false) != slow;
    const bool subsChanged = c->GetBool(kKeySubsOnlyEnable, false) != subs;
    const bool r9kChanged = c->GetBool(kKeyR9kEnable, false) != r9k;
    const bool emoteOnlyChanged = c->GetBool(kKeyEmoteOnly, false) != emoteOnly;
    // What is stored now, put back when the save fails: the running plugin keeps acting on the
    // settings the table holds.
    tAutoRefCount<cIConfig> before(cConfig::Create());
    // Without a copy to return to, nothing is changed at all.
    if (!before) return false;
    c->ForEach(cIConfig::tConstVisitor([&before](const cIAssetKey& key, const cConfigData& data) {
        before->SetString(key, data.GetText(), nullptr);
    }));

    // Asked before the loop below stores the new name. Clearing the flag marks the loaded emotes
    // as out of date; the reload itself waits until the save has succeeded.
    const bool reloadEmotes = c->GetString(kKeyEmoteFilterFile) != emoteFile;
    if (reloadEmotes) c->SetBool(kKeyLoadedEmotes, false);

    c->SetBool(kKeyPluginEnabled, f->GetBool(kKeyPluginEnabled, false));
    for (const cAssetKey* k : {&kKeyModFilterEnabled, &kKeySlowEnabled}) c->SetBool(*k, f->GetBool(field("module", *k), false));
    c->SetUint32(kKeySlowRate, f->GetUint32(field("module", kKeySlowRate), 0));
    for (const cAssetKey* k : {&kKeySubsOnlyEnable, &kKeyR9kEnable, &kKeyEmoteOnly})
        c->SetBool(*k, f->GetBool(field("module", *k), false));

    // Used for the alert and for each filter, as they keep their roles under the same three form
    // names.
    auto roles = [&](int index) {
        const cFilterKeys& k = kFilterKeys[index];
        c->SetBool(k.mViewer, f->GetBool(roleField(k.mSection, "forViewer"), false));
        c->SetBool(k.mFollow, f->GetBool(roleField(k.mSection, "forFollow"), false));
        c->SetBool(k.mSub, f->GetBool(roleField(k.mSection, "forSub"), false));
    };
    roles(kEws);
    c->SetUint64(kKeyEwsDelayInterval, f->GetUint64(field("ews", kKeyEwsDelayInterval)));
    c->SetBool(kKeyEwsEnableAlert, f->GetBool(field("ews", kKeyEwsEnableAlert), false));
    c->SetUint32(kKeyEwsAlertCmdId, f->GetUint32(field("ews", kKeyEwsAlertCmdId), 0));
    c->SetString(kKeyEwsWordList, f->GetString(field("ews", kKeyEwsWordList)));
    // Called as soon as the form's word list is in the configuration, so that the words in use
    // follow the setting.
    FirstInitEWSWordList();

    for (int index = kLink; index <= kVerbose; ++index) {
        const cFilterKeys& k = kFilterKeys[index];
        roles(index);
        if (index == kEmote) c->SetString(kKeyEmoteFilterFile, emoteFile);
        c->SetString(k.mMsg, f->GetString(field(k.mSection, k.mMsg)));
        if (index != kLink) c->SetUint32(k.mLimit, f->GetUint32(field(k.mSection, k.mLimit), 0));
        // The form value is read as 32 bits, the range that CheckSettings allows, and stored as
        // 64, the width in which GetSettingsJson reads it back.
        if (index == kSpam)
            c->SetUint64(k.mThreshold, f->GetUint32(field(k.mSection, k.mThreshold), 0));
        else if (index == kCaps || index == kSymbol || index == kColour)
            c->SetUint32(k.mThreshold, f->GetUint32(field(k.mSection, k.mThreshold), 0));
        c->SetUint32(k.mTimeout, f->GetUint32(field(k.mSection, k.mTimeout), 0));
    }
    // On failure the copied values are written back over the form's, as text, the way they were
    // taken.
    if (!c->Save()) {
        ZKLog(3, 2, "cQXMod::SetSettingsFromForm() the settings were not saved; the stored ones stay in force");
        before->ForEach(cIConfig::tConstVisitor([c](const cIAssetKey& key, const cConfigData& data) {
            c->SetString(key, data.GetText(), nullptr);
        }));
        // The call above took in the form's words; this one follows the word list that has just
        // been put back.
        FirstInitEWSWordList();
        return false;
    }
    // Left until after the save, so a failed one leaves the loaded emotes alone.
    if (reloadEmotes) LoadEmotes();

    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIQXTwitch* twitch = nullptr;
    if (app != nullptr && app->QueryPluginInterface(cIQXTwitch::kIID, reinterpret_cast<void**>(&twitch)) &&
        twitch != nullptr) {
        // The mode and its rate go out as one number: with slow mode switched on and a rate of 30
        // this sends 30, and 0 when it is switched off. Modes that did not change are not sent
        // again.
        if (slowChanged) twitch->SetSlowMode(slow ? c->GetUint32(kKeySlowRate, 0) : 0);
        if (subsChanged) twitch->SetSubscribersOnly(subs);
        if (r9kChanged) twitch->SetR9kMode(r9k);
        if (emoteOnlyChanged) twitch->SetEmoteOnly(emoteOnly);
        twitch->Release();
    }
    return true;
}
