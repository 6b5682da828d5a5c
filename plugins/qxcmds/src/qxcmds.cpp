#include "qxcmds.h"
#include "qxcmds_keys.h"

#include <json/reader.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "pluginconfig.h"
#include "qxaccount_iface.h"
#include "qxcmds_event.h"
#include "qxcmds_kept.h"
#include "qxcmds_model.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxpluginweb.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkapplication.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zktime.h"

namespace {

using namespace qxcmds;

// A number of the event form, posted as text as the page posts it or as a JSON number; -1 is a
// new event's id.
uint32 EventFormNumber(const Json::Value& v) {
    if (v.isIntegral()) return v.asLargestInt() == -1 ? 0xFFFFFFFFu : static_cast<uint32>(v.asLargestUInt());
    if (!v.isString()) return 0;
    if (v.asString() == "-1") return 0xFFFFFFFFu;
    return cZKString(v.asCString()).ToUint32(10);
}

// The rules of the event form's members: the page posts every value as text ("true"/"false"
// for switches, decimal texts for numbers, "" for an emptied condition, which clears it).
bool EventFormKeepsItsRules(const Json::Value& body, std::string& message) {
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    const auto isEmpty = [&body](const char* key) { return body[key].isString() && body[key].asString().empty(); };
    const auto number = [&](const char* key, int64 lo, int64 hi, bool clearable) {
        if (!body.isMember(key) || (clearable && isEmpty(key))) return true;
        return qxweb::CheckFields(body, {qxweb::IntField(key, lo, hi)}, message);
    };
    if (body.isMember("id") && !(body["id"].isString() && body["id"].asString() == "-1") &&
        !qxweb::CheckFields(body, {qxweb::IntField("id", -1, kAll32)}, message))
        return false;
    if (!number("event", 0, kQXEventKindCount - 1, false) || !number("launch", 0, kQXLaunchCount - 1, false) ||
        !number("cmd", 0, kAll32, false) || !number("condition[month]", 1, 12, true) ||
        !number("condition[day]", 1, 31, true) || !number("condition[hour]", 0, 23, true) ||
        !number("condition[dow]", -1, 6, false))
        return false;
    for (const char* key : {"condition[hitper]", "condition[hitperhour]", "condition[hitperday]", "condition[hitperdow]",
                            "condition[hitpermonth]"})
        if (!number(key, 0, kAll32, true)) return false;
    if (!qxweb::CheckFields(body, {qxweb::TextField("condition[viewer]", 64), qxweb::TextField("condition[sceneName]", 128)},
                            message))
        return false;
    for (const char* key : {"enabled", "condition[role][0][forViewer]", "condition[role][0][forFollow]",
                            "condition[role][0][forSub]", "condition[role][0][forMod]", "condition[role][0][forStreamer]"}) {
        if (!body.isMember(key)) continue;
        const Json::Value& v = body[key];
        if (!(v.isString() && (v.asString() == "true" || v.asString() == "false"))) {
            message = std::string(key) + " must be \"true\" or \"false\"";
            return false;
        }
    }
    // 0 is the page's "None".
    if (body.isMember("cmd") && EventFormNumber(body["cmd"]) != 0) {
        cQXCmds_Cmd cmd;
        if (!cmd.SelectById(EventFormNumber(body["cmd"]))) {
            message = "cmd must name a command or be 0 for none";
            return false;
        }
    }
    return true;
}

const cAssetKey kKeyHitsTs(cAssetKey::kConstant, "hits_ts");
// Written once the shipped defaults were imported; missing in settings stored before it existed
// (those imported at their first start).
const cAssetKey kKeyDefaultsLoaded(cAssetKey::kConstant, "defaultsLoaded");
const cAssetKey kKeyId(cAssetKey::kConstant, "id");
const cAssetKey kKeySearch(cAssetKey::kConstant, "_search");
const cAssetKey kKeyFilters(cAssetKey::kConstant, "filters");
const cAssetKey kKeySidx(cAssetKey::kConstant, "sidx");
const cAssetKey kKeySord(cAssetKey::kConstant, "sord");
const cAssetKey kKeyArgc(cAssetKey::kConstant, "argc");

// The defaults file is ours and small; anything far larger is not it.
constexpr size_t kMaxDefaultsBytes = 4u << 20;

const char* const kPrefix = "/plugin/qxcmds/";

bool IsGet(cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodGet; }
bool IsPost(cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodPost; }

// The request path is the route path (the route key of a path without '.' is the whole path).
bool PathIs(cHttpTransaction* t, const char* tail) {
    cZKString path(kPrefix);
    path.Append(tail);
    return t->mRequest.mUrl.StartsWith(path);
}

uint32 RequestId(cHttpTransaction* t) { return t->mRequest.mQuery.GetUint32(kKeyId, 0); }

// Whether the host runs a moderation plugin. Only moderation marks the lines it lets through;
// without one every line counts as let through.
bool ModerationActive() {
    cIFramework* fw = VQ() != nullptr ? VQ()->Framework() : nullptr;
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    return app != nullptr && app->GetPlugin(cZKString("qxmod"), nullptr);
}

// A form's id: "-1" (new) reads as all bits set, like the unsigned conversion the forms rely on.
uint32 FormId(cIConfig& form) {
    if (form.GetString(kKeyId) == "-1") return cQXCmds_Event::kNewId;
    return form.GetUint32(kKeyId, 0);
}

// The command page's longest texts (its definition.json shows the same).
constexpr int64 kFormCategoryBytes = 64;
constexpr int64 kFormDescBytes = 255;
constexpr int64 kFormCmdBytes = 255;

// The roles as the data route shows them ("permissions": [{"forMod": true}]) may come back that
// way: each one a switch, JSON true or false, like the page's flat keys.
bool RoleSwitchesAreFlags(const Json::Value& body, std::string& message) {
    if (!body.isMember("permissions")) return true;
    const Json::Value& list = body["permissions"];
    if (!list.isArray()) {
        message = "permissions must be a list of role switches";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!list[i].isObject()) {
            message = "permissions must be a list of role switches";
            return false;
        }
        for (const std::string& name : list[i].getMemberNames()) {
            if (list[i][name].isBool()) continue;
            message = "permissions[" + std::to_string(i) + "][" + name + "] must be true or false";
            return false;
        }
    }
    return true;
}

// The roles, as the data route shows them, under the form's flat keys ("permissions[0][forMod]"),
// which the command reads them from.
void SetRoleKeys(cIConfig& form, const Json::Value& roles) {
    if (!roles.isArray()) return;
    for (Json::ArrayIndex i = 0; i < roles.size(); ++i)
        for (const std::string& name : roles[i].getMemberNames())
            form.SetBool(cAssetKey::FromText(("permissions[" + std::to_string(i) + "][" + name + "]").c_str()),
                         roles[i][name].asBool());
}

bool CurrencyExists(uint32 id) {
    tAutoRefCount<cIQXAccount> account = FindQXAccount();
    return account.Get() != nullptr && account->GetCurrencyName(id).Length() > 0;
}

bool ParseJson(const char* begin, const char* end, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(begin, end, &out, &errors)) {
        ZKLog(4, kLogNETW, "cQXCmds - a JSON text of %zu bytes was not read", static_cast<size_t>(end - begin));
        return false;
    }
    return true;
}

double PageCount(uint32 records, int32 rowsPerPage) {
    return std::ceil(static_cast<double>(records) / static_cast<double>(std::max<int32>(1, rowsPerPage)));
}

cZKString ParamList(const cToken& token, const char* none) {
    cIConfig* params = token.mParams.Get();
    if (params == nullptr || params->GetCount() == 0 || !params->IsSwitchPresent(kKeyArgc)) return cZKString(none);
    const uint32 argc = params->GetUint32(kKeyArgc, 0);
    if (argc == 0) return cZKString(none);
    cZKString out;
    for (uint32 i = 0; i < argc; ++i) {
        cZKString argKey;
        argKey.Format("arg%u", i);
        const cZKString& name = params->GetString(cAssetKey::FromText(argKey.GetString()));
        out.AppendFormat("%u: %s<br>", i, ZKNet::HtmlEscape(name).GetString());
    }
    return out;
}

struct cTokenSpec {
    const char* name;
    const char* args;  // comma-separated argument names; null for none
    const char* desc;
    const char* returns;
    const char* usage;
};
const cTokenSpec kTokenSpecs[cQXCmds::kTokenCount] = {
    {"qxcmds_help", "cmdid", "return a list of cmds available to the requesting viewer",
     "comma separated command listing", "$(qxcmds_help, {command id or name})"},
    {"qxcmds_commands", "",
     "sends a data query event to pastebin (if available) with complete documentation on all the available "
     "commands",
     nullptr, "$(qxcmds_commands)"},
    {"qxcmds_run", "commandline", "run an external local process", nullptr,
     "$(qxcmds_run, \"quote delimited name (if it contains spaces) of executable (full path if neccessary) + "
     "optional command line parameters\"})"},
    {"qxcmds_url", "url,method,a-k,a-v,b-k,b-v,c-k,c-v", "run an external local process", nullptr,
     "$(qxcmds_url, {an url}"},
    {"qxcmds_update", "cmd,field,value", "update a cmd", nullptr,
     "$(qxcmds_update, {search by first cmd component}, [def: status | {action}], [def: display value | {new "
     "value}] )"},
    {"qxcmds_token", "action,field,value", "update a cmd", nullptr, "$(qxcmds_token, [{add|del}], [tokenId], {value} )"},
};

// The subscriptions: event id, priority.
struct cSubscriptionSpec {
    uint32 id;
    cIZKEvent::ePriority priority;
};
const cSubscriptionSpec kSubscriptionSpecs[cQXCmds::kSubscriptionCount] = {
    {kEID_ChannelMsg, kQXPriorityCommands},      {kEID_ApplicationStatus, kQXPriorityOthers},
    {kEID_ChannelJoin, kQXPriorityOthers},       {kEID_ChannelPart, kQXPriorityOthers},
    {kEID_ChannelHost, kQXPriorityOthers},       {kEID_ChannelFollow, kQXPriorityOthers},
    {kEID_ChannelSub, kQXPriorityOthers},        {kEID_ChannelModeration, kQXPriorityOthers},
    {kEID_ChannelStatus, kQXPriorityOthers},     {kEID_ChannelDonation, kQXPriorityOthers},
};

}  // namespace

const char* const cQXCmds::kRoutes[cQXCmds::kRouteCount] = {
    "/plugin/qxcmds/data/plugin",        "/plugin/qxcmds/data/commands",     "/plugin/qxcmds/reset/cmds",
    "/plugin/qxcmds/config/plugin",      "/plugin/qxcmds/options/commands",  "/plugin/qxcmds/data/command",
    "/plugin/qxcmds/config/command",     "/plugin/qxcmds/delete/command",    "/plugin/qxcmds/data/tokens",
    "/plugin/qxcmds/data/token",         "/plugin/qxcmds/data/event",        "/plugin/qxcmds/data/events",
    "/plugin/qxcmds/delete/event",       "/plugin/qxcmds/config/event",      "/plugin/qxcmds/options/event",
    "/plugin/qxcmds/options/launch",     "/plugin/qxcmds/options/dayofweek", "/plugin/qxcmds/data/selectshelf",
    "/plugin/qxcmds/config/selectshelf", "/plugin/qxcmds/options/selectshelf", "/plugin/qxcmds/delete/selectshelf",
    "/plugin/qxcmds/data/shelf",         "/plugin/qxcmds/config/shelf",      "/plugin/qxcmds/delete/shelf",
};

const char* const cQXCmds::kTokens[cQXCmds::kTokenCount] = {"qxcmds_help",   "qxcmds_commands", "qxcmds_run",
                                                            "qxcmds_url",    "qxcmds_update",   "qxcmds_token"};

cQXCmds::cQXCmds() : mKept(std::make_unique<cKept>()) {}

cQXCmds::~cQXCmds() { Shutdown(); }

bool cQXCmds::QueryInterface(uint32 iid, void** out) {
    if (iid == cIQXCmds::kIID) return ZKAnswer(this, static_cast<cIQXCmds*>(this), out);
    return cZKPlugin::QueryInterface(iid, out);
}

// --- Start and stop -----------------------------------------------------------------------------

bool cQXCmds::Init(uint32 number) {
    mNumber = number;
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) mDatabase = ZKServiceRef<cIDBConnection>(kSID_Database);
    if (mDatabase.Get() != nullptr) mWebSocket = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (mWebSocket.Get() != nullptr) mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXCmds::Init - a required service (script, database, websocket, events) is missing; "
                          "not started");
        mScript = nullptr;
        mDatabase = nullptr;
        mWebSocket = nullptr;
        return false;
    }

    cQXCmds_Cmd::CreateTable(mDatabase.Get());
    cQXCmds_Event::CreateTable(mDatabase.Get());

    tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
    mConfig = settings.Get();
    if (settings.Get() != nullptr) {
        const bool firstStart = !settings->Load(cAssetKey::FromText(kPluginId));
        if (firstStart) settings->SetBool(kKey_pluginEnabled, true);
        // A first start imports the defaults; an import that failed is tried again.
        const bool pending = firstStart || (settings->IsSwitchPresent(kKeyDefaultsLoaded) &&
                                            !settings->GetBool(kKeyDefaultsLoaded, false));
        if (pending) {
            settings->SetBool(kKeyDefaultsLoaded, LoadDefaultCmds());
            settings->Save();
        }
    }

    RegisterRoutes();
    Subscribe();
    RegisterTokens();
    RegisterWebSocket();
    mActive = true;
    return true;
}

bool cQXCmds::Shutdown() {
    if (!mActive) return true;
    mActive = false;
    if (auto web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(static_cast<cIPlugin*>(this));
    // The feed goes too: its handler is bound to this plugin, whose services are released below.
    mWebSocket->RemoveProtocolHandlers(static_cast<cIPlugin*>(this));
    mWebSocket->UnregisterFeed(cZKString(kWidgetName));
    Unsubscribe();
    RemoveTokens();
    mKept->Close();
    mEvents = nullptr;
    mScript = nullptr;
    mDatabase = nullptr;
    mWebSocket = nullptr;
    return true;
}

void cQXCmds::RegisterWebSocket() {
    mWebSocket->AddProtocolHandler(cZKString(kKey_ChirpadooWS.GetKeyName()),
                                   NewCallback<cQXCmds, cZKEvent_OnConnection>(
                                       this, &cQXCmds::OnWSProtocolFlowControl, {}, "cQXCmds::OnWSProtocolFlowControl"));
    cQXCmds* self = this;
    mWebSocket->RegisterFeed(cZKString(kWidgetName), [self](Json::Value& message) { self->OnShelfMessage(message); });
}

void cQXCmds::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (web.Get() == nullptr) return;
    typedef uint32 (cQXCmds::*tHandler)(cHttpTransaction*);
    struct cRoute {
        tHandler handler;
        const char* name;
        bool post;
    };
    // Reset and delete change data: POST only, so a cross-site link cannot run them.
    const cRoute routes[kRouteCount] = {
        {&cQXCmds::OnHttpGet, "cQXCmds::OnHttpGet", false},         {&cQXCmds::OnHttpGet, "cQXCmds::OnHttpGet", false},
        {&cQXCmds::OnHttpReset, "cQXCmds::OnHttpReset", true},      {&cQXCmds::OnHttpPost, "cQXCmds::OnHttpPost", true},
        {&cQXCmds::OnHttpGet, "cQXCmds::OnHttpGet", false},         {&cQXCmds::OnHttpEditCmd, "cQXCmds::OnHttpEditCmd", false},
        {&cQXCmds::OnHttpEditCmd, "cQXCmds::OnHttpEditCmd", true},  {&cQXCmds::OnHttpEditCmd, "cQXCmds::OnHttpEditCmd", true},
        {&cQXCmds::OnHttpTokens, "cQXCmds::OnHttpTokens", false},   {&cQXCmds::OnHttpTokens, "cQXCmds::OnHttpTokens", false},
        {&cQXCmds::OnHttpEvents, "cQXCmds::OnHttpEvents", false},   {&cQXCmds::OnHttpEvents, "cQXCmds::OnHttpEvents", false},
        {&cQXCmds::OnHttpEvents, "cQXCmds::OnHttpEvents", true},    {&cQXCmds::OnHttpPost, "cQXCmds::OnHttpPost", true},
        {&cQXCmds::OnHttpEvents, "cQXCmds::OnHttpEvents", false},   {&cQXCmds::OnHttpEvents, "cQXCmds::OnHttpEvents", false},
        {&cQXCmds::OnHttpEvents, "cQXCmds::OnHttpEvents", false},   {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", false},
        {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", true},  {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", false},
        {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", false}, {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", false},
        {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", true},  {&cQXCmds::OnHttpShelves, "cQXCmds::OnHttpShelves", false},
    };
    for (uint32 i = 0; i < kRouteCount; ++i) {
        const cRoute& r = routes[i];
        tAutoRefCount<CallbackBase> cb(
            NewCallback<cQXCmds, cHttpTransaction>(this, r.handler, r.post ? &IsPost : &IsGet, r.name));
        if (cb.Get() != nullptr) web->AddUrlHandler(cZKString(kRoutes[i]), cb);
    }
}

void cQXCmds::Subscribe() {
    cQXCmds* self = this;
    auto enabled = [self](auto*) { return self->IsEnabled(); };
    mSubscriptions[0] = NewCallback<cQXCmds, cChannelMsg>(
        this, &cQXCmds::OnChannelMsg,
        [self](cChannelMsg* m) {
            return self->IsEnabled() && !m->HasFlag(kChannelMsgReply) &&
                   (m->HasFlag(kChannelMsgModerated) || !ModerationActive());
        },
        "cQXCmds::OnChannelMsg");
    mSubscriptions[1] = NewCallback<cQXCmds, cApplicationStatus>(this, &cQXCmds::OnApplicationStatus, enabled,
                                                                 "cQXCmds::OnApplicationStatus");
    mSubscriptions[2] =
        NewCallback<cQXCmds, cChannelJoin>(this, &cQXCmds::OnChannelJoin, enabled, "cQXCmds::OnChannelJoin");
    mSubscriptions[3] =
        NewCallback<cQXCmds, cChannelPart>(this, &cQXCmds::OnChannelPart, enabled, "cQXCmds::OnChannelPart");
    mSubscriptions[4] =
        NewCallback<cQXCmds, cChannelHost>(this, &cQXCmds::OnChannelHost, enabled, "cQXCmds::OnChannelHost");
    mSubscriptions[5] =
        NewCallback<cQXCmds, cChannelFollow>(this, &cQXCmds::OnChannelFollow, enabled, "cQXCmds::OnChannelFollow");
    mSubscriptions[6] =
        NewCallback<cQXCmds, cChannelSub>(this, &cQXCmds::OnChannelSub, enabled, "cQXCmds::OnChannelSub");
    mSubscriptions[7] = NewCallback<cQXCmds, cChannelModeration>(this, &cQXCmds::OnChannelModeration, enabled,
                                                                 "cQXCmds::OnChannelModeration");
    mSubscriptions[8] =
        NewCallback<cQXCmds, cChannelStatus>(this, &cQXCmds::OnChannelStatus, enabled, "cQXCmds::OnChannelStatus");
    mSubscriptions[9] = NewCallback<cQXCmds, cChannelDonation>(this, &cQXCmds::OnChannelDonation, enabled,
                                                               "cQXCmds::OnChannelDonation");
    for (uint32 i = 0; i < kSubscriptionCount; ++i)
        if (mSubscriptions[i].Get() != nullptr)
            mEvents->AddHandler(kSubscriptionSpecs[i].id, kSubscriptionSpecs[i].priority, mSubscriptions[i].Get());
}

void cQXCmds::Unsubscribe() {
    for (uint32 i = 0; i < kSubscriptionCount; ++i) {
        if (mEvents.Get() != nullptr && mSubscriptions[i].Get() != nullptr)
            mEvents->RemoveHandler(kSubscriptionSpecs[i].id, mSubscriptions[i].Get());
        mSubscriptions[i] = nullptr;
    }
}

void cQXCmds::RegisterTokens() {
    typedef cZKString (cQXCmds::*tTokenHandler)(const cZKString&, cIConfig*);
    // In the order of kTokenSpecs.
    static const tTokenHandler kHandlers[kTokenCount] = {&cQXCmds::TokenHelp,   &cQXCmds::TokenCommands,
                                                         &cQXCmds::TokenRun,    &cQXCmds::TokenUrl,
                                                         &cQXCmds::TokenUpdate, &cQXCmds::TokenUserToken};
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    for (const cTokenSpec& row : kTokenSpecs) {
        cTokenHelp help;
        help.mDesc = row.desc;
        if (row.returns != nullptr) help.mReturns = row.returns;
        help.mUsage = row.usage;
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            std::vector<cZKString> names;
            cZKString(row.args).Split(names, cZKString(","));
            uint32 argc = 0;
            for (const cZKString& n : names) {
                if (n.Length() == 0) continue;
                cZKString argKey;
                argKey.Format("arg%u", argc++);
                params->SetString(cAssetKey::FromText(argKey.GetString()), n);
                params->SetString(cAssetKey::FromText(n.GetString()), cZKString(""));
            }
            params->SetUint32(kKeyArgc, argc);
        }
        const tTokenHandler handler = kHandlers[&row - kTokenSpecs];
        cQXCmds* self = this;
        tokens[cAssetKey::FromText(row.name)] =
            cToken(help, params, [self, handler](const cZKString& name, cIConfig* vars) { return (self->*handler)(name, vars); });
    }
}

void cQXCmds::RemoveTokens() {
    if (mScript.Get() == nullptr) return;
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    for (const char* name : kTokens) tokens.erase(cAssetKey::FromText(name));
}

// --- Tick, status, interface --------------------------------------------------------------------

int32 cQXCmds::Update(uint32, float) {
    if (!mActive || !IsEnabled()) return 0;
    const int64 now = ZKTime::Now();
    const uint64 last = mConfig->GetUint64(kKeyHitsTs, 0);
    // Absolute hours: the same hour of another day is a change too.
    if (now >= 0 && static_cast<uint64>(now) / 3600 != last / 3600) {
        RollOverEvents(now, static_cast<int64>(last));
        mConfig->SetUint64(kKeyHitsTs, static_cast<uint64>(now));
        mConfig->Save();
    }
    return 0;
}

int32 cQXCmds::GetStatus(Json::Value& stats) {
    uint64 usage = 0;
    cQXCmds_Cmd cmd;
    cDBPredicate all;
    cmd.SelectAll(all, [&usage, &cmd] {
        usage += cmd.mExecutionCount.Get();
        return true;
    });
    stats["enabled"] = IsEnabled();
    stats["cmds"] = Json::UInt(cmd.mCount);
    stats["usage"] = Json::UInt64(usage);
    return 0;
}

int32 cQXCmds::GetWidgetStatus(Json::Value& widgets) {
    if (!widgets.isArray()) return 0;
    for (Json::Value& w : widgets) {
        if (!w.isObject() || w["name"] != kWidgetName) continue;
        w["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(kKeyEnableShelf, false);
        mWidgetDefinition = w;
    }
    return 0;
}

cZKString cQXCmds::GetCommandText(uint32 id) {
    cQXCmds_Cmd cmd;
    if (!cmd.SelectById(id)) return cZKString("");
    return cmd.mCmd.Get();
}

// --- Commands -----------------------------------------------------------------------------------

bool cQXCmds::IsGridRequestRefused(cHttpTransaction* t, const cDBPredicate& predicate) {
    if (!predicate.IsRefused()) return false;
    const char* const reason = cDBPredicate::GetGridResultText(predicate.GetGridResult());
    Json::Value answer = qxweb::Refusal(t, "Grid", reason);
    answer["error"] = reason;
    t->SetJson(answer);
    return true;
}

uint32 cQXCmds::OnHttpGet(cHttpTransaction* t) {
    Json::Value answer(Json::objectValue);
    if (PathIs(t, "data/plugin")) {
        answer["pluginEnabled"] = IsEnabled();
        answer["enableWidget_shelf"] = mConfig.Get() != nullptr && mConfig->GetBool(kKeyEnableShelf, false);
        if (mConfig.Get() != nullptr)
            for (const cAssetKey* key : {&kKeyRunAllow, &kKeyUrlAllow})
                answer[key->GetKeyName()] = mConfig->GetString(*key).GetString();
        return t->SetJson(answer);
    }
    if (PathIs(t, "data/commands")) {
        cDBPredicate predicate = cQXCmds_Cmd::GridPredicate(t->mRequest.mQuery);
        if (IsGridRequestRefused(t, predicate)) return 1;
        cQXCmds_Cmd cmd;
        Json::Value rows(Json::arrayValue);
        cmd.SelectAll(predicate, [&rows, &cmd] {
            Json::Value row(Json::objectValue);
            row["id"] = Json::UInt(cmd.mId.Get());
            row["cell"] = Json::Value(Json::arrayValue);
            cmd.ToHtmlRow(row["cell"]);
            rows.append(row);
            return true;
        });
        answer["total"] = PageCount(cmd.mCount, predicate.GetCount());
        answer["page"] = Json::UInt(static_cast<uint32>(std::max<int32>(0, predicate.GetPage())));
        answer["records"] = Json::UInt(cmd.mCount);
        answer["rows"] = rows;
        return t->SetJson(answer);
    }
    if (PathIs(t, "options/commands")) {
        Json::Value list(Json::arrayValue);
        Json::Value none(Json::objectValue);
        none["text"] = "None";
        none["value"] = 0;
        list.append(none);
        cQXCmds_Cmd cmd;
        cDBPredicate all;
        cmd.SelectAll(all, [&list, &cmd] {
            Json::Value item(Json::objectValue);
            item["text"] = cmd.mCmd.Get().GetString();
            item["value"] = Json::UInt(cmd.mId.Get());
            list.append(item);
            return true;
        });
        return t->SetJson(list);
    }
    return 0;
}

uint32 cQXCmds::OnHttpPost(cHttpTransaction* t) {
    Json::Value answer(Json::objectValue);
    if (PathIs(t, "config/plugin")) {
        const char* const title = "Update Cmds Plugin Setup";
        answer["title"] = title;
        if (mConfig.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
        // What a post leaves out keeps its value.
        Json::Value refusal;
        tAutoRefCount<cIConfig> posted = qxweb::ReadSettings(
            t, title,
            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_shelf"),
             qxweb::TextField("qxcmds_run_allow", qxweb::kMaxSettingText),
             qxweb::TextField("qxcmds_url_allow", qxweb::kMaxSettingText)},
            mConfig.Get(), refusal);
        if (posted.Get() == nullptr) return qxweb::Answer(t, refusal);
        qxweb::cSettingsChange held(*mConfig.Get());
        mConfig->SetBool(kKey_pluginEnabled, posted->GetBool(kKey_pluginEnabled, false));
        uint8 change = cIConfig::kChangeUnchanged;
        mConfig->SetBool(kKeyEnableShelf, posted->GetBool(kKeyEnableShelf, false), &change);
        // The streamer's allow-lists of qxcmds_run and qxcmds_url, kept when not sent.
        for (const cAssetKey* key : {&kKeyRunAllow, &kKeyUrlAllow})
            if (posted->IsSwitchPresent(*key)) mConfig->SetString(*key, posted->GetString(*key));
        // A save the store refused leaves the settings and the shelf as they were.
        if (!held.Save()) return qxweb::NotStored(t, title);
        answer["result"] = "Successful";
        if (change != cIConfig::kChangeUnchanged) {
            if (mConfig->GetBool(kKeyEnableShelf, false))
                SendShelfWidget();
            else
                RemoveShelfWidget();
        }
        return t->SetJson(answer);
    }
    if (PathIs(t, "config/event")) {
        const char* const title = "Update Event";
        Json::Value body;
        if (!qxweb::ReadJsonObject(t, title, body)) return qxweb::Refuse(t, title, t->mBodyRefusal);
        std::string message;
        if (!EventFormKeepsItsRules(body, message)) {
            ZKLog(3, kLogMAIN, "%s - %s; nothing changed", title, message.c_str());
            return qxweb::Refuse(t, title, message);
        }
        answer["title"] = title;
        SaveEvent(answer, body);
        if (answer.isMember("message")) return qxweb::Refuse(t, title, answer["message"].asString());
        return t->SetJson(answer);
    }
    return 0;
}

uint32 cQXCmds::OnHttpEditCmd(cHttpTransaction* t) {
    Json::Value answer(Json::objectValue);
    if (PathIs(t, "data/command")) {
        cQXCmds_Cmd cmd;
        const uint32 id = RequestId(t);
        cmd.SelectById(id);
        if (id == 0) cmd.mId.Set(0);
        cmd.ToJson(answer);
        return t->SetJson(answer);
    }
    if (PathIs(t, "config/command")) {
        constexpr int64 kAll32 = 0xFFFFFFFFll;
        const char* const title = "Update Command";
        Json::Value body;
        if (!qxweb::ReadJsonObject(t, "cQXCmds::OnHttpEditCmd(config/command)", body))
            return qxweb::Refuse(t, title, t->mBodyRefusal);
        // The command page's fields and what each takes, as the page shows them (the columns hold
        // a little more, for commands that come from elsewhere).
        std::string message;
        if (!qxweb::CheckFields(
                body,
                {qxweb::IntField("id", -1, kAll32), qxweb::FlagField("enabled"),
                 qxweb::TextField("category", kFormCategoryBytes), qxweb::TextField("desc", kFormDescBytes),
                 qxweb::TextField("cmd", kFormCmdBytes), qxweb::TextField("script", cQXCmds_Cmd::kScriptBytes),
                 qxweb::TextField("restrictToViewer", cQXCmds_Cmd::kViewerBytes), qxweb::FlagField("exactMatch"),
                 qxweb::FlagField("whisperReply"), qxweb::FlagField("localOnlyChatOutput"),
                 qxweb::IntField("cooldown", 0, kAll32), qxweb::IntField("currencyId", 0, kAll32),
                 qxweb::IntField("currencyCost", 0, kAll32), qxweb::FlagField("permissions[0][forViewer]"),
                 qxweb::FlagField("permissions[0][forFollow]"), qxweb::FlagField("permissions[0][forSub]"),
                 qxweb::FlagField("permissions[0][forMod]"), qxweb::FlagField("permissions[0][forStreamer]")},
                message) ||
            !RoleSwitchesAreFlags(body, message)) {
            ZKLog(4, kLogMAIN, "cQXCmds - %s; command not saved", message.c_str());
            return qxweb::Refuse(t, title, message);
        }
        tAutoRefCount<cIConfig> posted(cConfig::Create());
        if (posted.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
        const Json::Value roles = body["permissions"];
        body.removeMember("permissions");
        qxweb::FillForm(*posted, nullptr, body);
        SetRoleKeys(*posted, roles);
        const uint32 id = FormId(*posted);
        cQXCmds_Cmd stored;
        const bool adding = id == cQXCmds_Event::kNewId;
        if (!adding && !stored.SelectById(id)) return qxweb::Refuse(t, title, "no command has the id " + std::to_string(id));
        // The cost is in a currency the loyalty plugin knows, or in none (0); one it no longer
        // knows may stay as the command holds it.
        if (body.isMember("currencyId")) {
            const uint32 currency = posted->GetUint32(cAssetKey::FromText("currencyId"), 0);
            if (currency != 0 && (adding || currency != stored.mCurrencyId.Get()) && !CurrencyExists(currency))
                return qxweb::Refuse(t, title, "currencyId names no currency: " + std::to_string(currency));
        }
        if (adding) {
            SaveCommand(answer, *posted);
            return t->SetJson(answer);
        }
        // An update changes what it names; the rest keeps the stored command's values.
        Json::Value shown;
        stored.ToJson(shown);
        shown.removeMember("stats");
        tAutoRefCount<cIConfig> form(cConfig::Create());
        if (form.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
        const Json::Value storedRoles = shown["permissions"];
        shown.removeMember("permissions");
        form->LoadJSON(shown, nullptr);
        SetRoleKeys(*form, storedRoles);
        posted->ForEach(cIConfig::tConstVisitor([&form](const cIAssetKey& key, const cConfigData& data) {
            form->SetString(key, data.GetText(), nullptr);
        }));
        SaveCommand(answer, *form);
        return t->SetJson(answer);
    }
    if (PathIs(t, "delete/command")) {
        answer["title"] = "Delete Command";
        answer["result"] = cQXCmds_Cmd::Delete(RequestId(t)) ? "Successful" : "Failed";
        return t->SetJson(answer);
    }
    return 0;
}

void cQXCmds::SaveCommand(Json::Value& answer, cIConfig& form) {
    const uint32 id = FormId(form);
    cQXCmds_Cmd cmd;
    bool known = true;
    if (id == cQXCmds_Event::kNewId) {
        cmd.mId.SetNull();
        answer["title"] = "Add Command";
    } else {
        answer["title"] = "Update Command";
        known = cmd.SelectById(id);
    }
    if (known && cmd.FromForm(form) && cmd.Save()) {
        ZKDebugLog("Save cmd: %s", cmd.mCmd.Get().GetString());
        form.Dump("qxcmds");
        answer["result"] = "successful";
    } else {
        if (!known) ZKLog(4, kLogMAIN, "cQXCmds::SaveCommand - no command has the id %u; not saved", id);
        answer["result"] = "failed";
    }
}

uint32 cQXCmds::OnHttpReset(cHttpTransaction* t) {
    // The defaults replace the commands in one transaction: a failed import keeps the old ones.
    bool ok = false;
    qxdb::cTransaction step("qxcmdsreset");
    if (mDatabase.Get() != nullptr && step.IsOpen()) {
        cQXCmds_Cmd::DeleteAll();
        ok = LoadDefaultCmds() && step.Commit();
    }
    t->mResponse.SetContentType(kVQContentJson);
    t->mResponseBody = ok ? "{\"result\":\"success\"}" : "{\"result\":\"failed\"}";
    return 1;
}

bool cQXCmds::LoadDefaultCmds() {
    // Only the plugin's own shipped file: an uploaded file of a similar name is no default.
    const cZKString file = QXPluginWeb::DefaultFile(kPluginId, kDefaultsFile);
    if (file.Length() == 0) {
        ZKLog(4, kLogMAIN, "cQXCmds::LoadDefaultCmds - no plugin folder; defaults not imported");
        return false;
    }
    const std::string path(file.GetString());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ZKLog(4, kLogMAIN, "cQXCmds::LoadDefaultCmds - %s cannot be read; defaults not imported", path.c_str());
        return false;
    }
    std::string data;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Json::Value doc;
    if (data.size() > kMaxDefaultsBytes || !ParseJson(data.data(), data.data() + data.size(), doc) ||
        !doc.isObject()) {
        ZKDebugLog("cQXCmds::LoadDefaultCmds() %s is not a JSON object", path.c_str());
        ZKLog(3, kLogMAIN, "cQXCmds::LoadDefaultCmds - %s is not a JSON object; defaults not imported", path.c_str());
        return false;
    }
    const Json::Value& cmds = doc["cmds"];
    const Json::Value& events = doc["events"];
    if ((!cmds.isNull() && !cmds.isArray()) || (!events.isNull() && !events.isArray())) {
        ZKLog(3, kLogMAIN, "cQXCmds::LoadDefaultCmds - \"cmds\" or \"events\" is not an array; not imported");
        return false;
    }
    // All or nothing: a file that fails half-way leaves no half of it behind. Inside a caller's
    // transaction (reset) a savepoint of it.
    qxdb::cTransaction step("qxcmdsimport");
    bool ok = mDatabase.Get() != nullptr && step.IsOpen();
    tAutoRefCount<cConfig> form(cConfig::Create());
    if (form.Get() == nullptr) ok = false;
    for (Json::ArrayIndex i = 0; ok && cmds.isArray() && i < cmds.size(); ++i) {
        form->Clear();
        if (!cmds[i].isObject() || !form->LoadJSON(cmds[i], nullptr)) {
            ok = false;
            break;
        }
        form->SetUint32(kKeyId, cQXCmds_Event::kNewId);
        Json::Value answer;
        SaveCommand(answer, *form);
        ok = answer["result"] == "successful";
    }
    for (Json::ArrayIndex i = 0; ok && events.isArray() && i < events.size(); ++i) {
        Json::Value answer;
        SaveEvent(answer, events[i]);
        ok = answer["result"] == "Successful";
    }
    if (!ok) ZKLog(3, kLogMAIN, "cQXCmds::LoadDefaultCmds - an entry of %s was refused; nothing imported", path.c_str());
    return ok && step.Commit();
}

// --- Tokens -------------------------------------------------------------------------------------

uint32 cQXCmds::OnHttpTokens(cHttpTransaction* t) {
    if (mScript.Get() == nullptr) return 0;
    Json::Value answer(Json::objectValue);
    const cIVQScript::tTokenList& sorted = mScript->GetTokenList();
    if (PathIs(t, "data/tokens")) {
        cDBPredicate predicate(t->mRequest.mQuery, {"name", "desc", "params", "returns"});
        if (IsGridRequestRefused(t, predicate)) return 1;
        std::vector<const std::pair<cAssetKey, cToken>*> list;
        for (const auto& entry : sorted) list.push_back(&entry);
        cConfig& query = t->mRequest.mQuery;
        if (query.GetBool(kKeySearch, false)) {
            const cZKString& filters = query.GetString(kKeyFilters);
            Json::Value f;
            if (ParseJson(filters.GetString(), filters.GetString() + filters.Length(), f) && f.isObject()) {
                std::vector<const std::pair<cAssetKey, cToken>*> found;
                for (const auto* entry : list) {
                    const std::string name = entry->first.GetKeyName();
                    for (const Json::Value& rule : f["rules"]) {
                        if (rule.isObject() && rule["field"] == "name" && rule["data"].isString() &&
                            name.find(rule["data"].asString()) != std::string::npos) {
                            found.push_back(entry);
                            break;
                        }
                    }
                }
                list.swap(found);
            }
        }
        const cZKString& sidx = query.GetString(kKeySidx);
        const bool ascending = query.GetString(kKeySord) == "asc";
        auto key = [&sidx](const std::pair<cAssetKey, cToken>* e) -> const cZKString* {
            if (sidx == "desc") return &e->second.mHelp.mDesc;
            if (sidx == "returns") return &e->second.mHelp.mReturns;
            return nullptr;
        };
        // Any other column sorts by name: the list points into the name-sorted one, so its
        // addresses are in name order (a key's hash would look random to the streamer).
        std::sort(list.begin(), list.end(), [&](const auto* a, const auto* b) {
            const cZKString* ka = key(a);
            const cZKString* kb = key(b);
            const bool less = ka != nullptr ? (*ka < *kb) : a < b;
            const bool greater = ka != nullptr ? (*kb < *ka) : b < a;
            return ascending ? less : greater;
        });
        Json::Value rows(Json::arrayValue);
        const int64 first = predicate.GetOffset();
        const int64 count = std::max<int32>(1, predicate.GetCount());
        for (int64 i = first; i >= 0 && i < static_cast<int64>(list.size()) && i < first + count; ++i) {
            const auto* e = list[static_cast<size_t>(i)];
            Json::Value row(Json::objectValue);
            // The row opens data/token, which counts in the whole name-sorted list: a sorted or
            // searched grid's own position would open another token's help.
            row["id"] = Json::UInt64(static_cast<uint64>(e - sorted.data()));
            Json::Value cells(Json::arrayValue);
            cZKString name;
            name.Format("$(%s)", e->first.GetKeyName());
            cells.append(ZKNet::HtmlEscape(name).GetString());
            cells.append(ZKNet::HtmlEscape(e->second.mHelp.mDesc).GetString());
            cells.append(ParamList(e->second, "---").GetString());
            cells.append(ZKNet::HtmlEscape(e->second.mHelp.mReturns).GetString());
            row["cell"] = cells;
            rows.append(row);
        }
        answer["total"] = PageCount(static_cast<uint32>(list.size()), predicate.GetCount());
        answer["page"] = Json::UInt(static_cast<uint32>(std::max<int32>(0, predicate.GetPage())));
        answer["records"] = Json::UInt(static_cast<uint32>(list.size()));
        answer["rows"] = rows;
        return t->SetJson(answer);
    }
    if (PathIs(t, "data/token")) {
        const uint32 id = RequestId(t);
        if (id < sorted.size()) TokenToJson(answer, cZKString(sorted[id].first.GetKeyName()), sorted[id].second);
        return t->SetJson(answer);
    }
    return 0;
}

void cQXCmds::TokenToJson(Json::Value& object, const cZKString& name, const cToken& token) {
    cZKString shown;
    shown.Format("$(%s)", name.GetString());
    object["token"] = shown.GetString();
    object["desc"] = token.mHelp.mDesc.GetString();
    object["assigns"] = token.mHelp.mAssigns.GetString();
    object["returns"] = token.mHelp.mReturns.GetString();
    if (token.mHelp.mUsage.Length() != 0) {
        // Shown as written: expanding the example would run the token.
        object["usage_cmd"] = token.mHelp.mUsage.GetString();
        object["usage_eg"] = token.mHelp.mUsage.GetString();
    }
    object["params"] = ParamList(token, "no params").GetString();
}

// --- Events -------------------------------------------------------------------------------------

void cQXCmds::SaveEvent(Json::Value& answer, const Json::Value& body) {
    cQXCmds_Event event;
    bool ok = body.isObject() && (body["id"].isString() || body["id"].isIntegral());
    if (!ok) answer["message"] = "id must name an event or be -1 for a new one";
    const uint32 id = ok ? EventFormNumber(body["id"]) : 0;
    if (ok && id != cQXCmds_Event::kNewId && !event.SelectById(id)) {
        ZKLog(4, kLogMAIN, "cQXCmds::SaveEvent - no event has the id %u; not saved", id);
        answer["message"] = "id names no event";
        ok = false;
    }
    // A new event is made from a whole form: its page posts every member.
    for (const char* member : {"enabled", "event", "launch", "cmd"}) {
        if (ok && id == cQXCmds_Event::kNewId && !body.isMember(member)) {
            answer["message"] = std::string(member) + " must be given for a new event";
            ok = false;
        }
    }
    ok = ok && event.FromForm(body) && event.Save();
    answer["result"] = ok ? "Successful" : "Failed";
}

uint32 cQXCmds::OnHttpEvents(cHttpTransaction* t) {
    Json::Value answer(Json::objectValue);
    if (PathIs(t, "options/event")) {
        std::vector<std::pair<cZKString, uint32>> kinds;
        for (uint32 k = 0; k < kQXEventKindCount; ++k) kinds.emplace_back(cQXCmds_Event::GetEventName(k), k);
        std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json::Value list(Json::arrayValue);
        for (const auto& k : kinds) {
            Json::Value item(Json::objectValue);
            item["text"] = k.first.GetString();
            item["value"] = Json::UInt(k.second);
            list.append(item);
        }
        return t->SetJson(list);
    }
    if (PathIs(t, "options/dayofweek")) {
        static const char* const kDays[] = {"---",      "Sunday", "Monday",   "Tuesday",
                                            "Wednesday", "Thursday", "Friday", "Saturday"};
        Json::Value list(Json::arrayValue);
        for (int i = 0; i < 8; ++i) {
            Json::Value item(Json::objectValue);
            item["text"] = kDays[i];
            item["value"] = i - 1;
            list.append(item);
        }
        return t->SetJson(list);
    }
    if (PathIs(t, "options/launch")) {
        Json::Value list(Json::arrayValue);
        for (uint32 m = 0; m < kQXLaunchCount; ++m) {
            Json::Value item(Json::objectValue);
            item["text"] = cQXCmds_Event::GetLaunchName(m).GetString();
            item["value"] = Json::UInt(m);
            list.append(item);
        }
        return t->SetJson(list);
    }
    if (PathIs(t, "data/events")) {
        cDBPredicate predicate = cQXCmds_Event::GridPredicate(t->mRequest.mQuery);
        if (IsGridRequestRefused(t, predicate)) return 1;
        cQXCmds_Event event;
        Json::Value rows(Json::arrayValue);
        event.SelectAll(predicate, [&rows, &event] {
            Json::Value row(Json::objectValue);
            row["id"] = Json::UInt(event.mId.Get());
            row["cell"] = Json::Value(Json::arrayValue);
            event.ToHtmlRow(row["cell"]);
            rows.append(row);
            return true;
        });
        answer["total"] = PageCount(event.mCount, predicate.GetCount());
        answer["page"] = Json::UInt(static_cast<uint32>(std::max<int32>(0, predicate.GetPage())));
        answer["records"] = Json::UInt(event.mCount);
        answer["rows"] = rows;
        return t->SetJson(answer);
    }
    if (PathIs(t, "data/event")) {
        cQXCmds_Event event;
        event.SelectById(RequestId(t));
        event.ToJson(answer);
        return t->SetJson(answer);
    }
    if (PathIs(t, "delete/event")) {
        answer["title"] = "Delete Event";
        answer["result"] = cQXCmds_Event::Delete(RequestId(t)) ? "Successful" : "Failed";
        return t->SetJson(answer);
    }
    return 0;
}

