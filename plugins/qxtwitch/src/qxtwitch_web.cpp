// The Twitch plugin's web routes (setup page values, game-title search, follower import, the
// three setup posts) and its two dashboard widgets over the websocket server.
#include "config.h"
#include "config_model.h"
#include "dbpredicate.h"
#include "qxkeys.h"
#include "qxplaying_model.h"
#include "qxtwitch.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqwebsocketd.h"
#include "zkassert.h"
#include "zkkeyname.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkframework.h"
#include "zkprocess.h"
#include "zkprofileman.h"

using zkkeyname::Key;

namespace {

bool IsGet(cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodGet; }
bool IsPost(cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodPost; }

constexpr const char* kObtaining = "Obtaining from Twitch...";

// The setup fields' longest texts, as the pages show them: an application's client id, its
// secret, an account name (Twitch's 25 characters, a leading '#' counted among them) and a
// game's name.
constexpr int64 kClientIdBytes = 64;
constexpr int64 kSecretBytes = 1024;
constexpr int64 kAccountNameBytes = 25;
constexpr int64 kGameNameBytes = 128;

// The bot's sign-in as the connection page says it, from how the last one ended ("signed in",
// "pending", "denied: ...", "failed: ..." or nothing yet) and whether a token is stored.
std::string SignInWords(const std::string& status, bool token) {
    if (status == "pending") return "Signing in...";
    std::string why;
    if (status.rfind("denied: ", 0) == 0) why = "Twitch denied it (" + status.substr(8) + ")";
    if (status.rfind("failed: ", 0) == 0) why = status.substr(8);
    if (token) return why.empty() ? "Signed in" : "Signed in; the last sign-in did not finish: " + why;
    return why.empty() ? "Not signed in" : "Not signed in: " + why;
}

const cZKString& WidgetProtocol() {
    static const cZKString name(kKey_ChirpadooWS.GetKeyName());
    return name;
}

}  // namespace

// --- Routes -------------------------------------------------------------------------------------

void cQXTwitch::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (web.Get() == nullptr) return;
    typedef uint32 (cQXTwitch::*tHandler)(cHttpTransaction*);
    struct cRoute {
        const char* mPath;
        tHandler mHandler;
        const char* mName;
        bool mPost;
    };
    static const cRoute kRoutes[] = {
        {"/plugin/qxtwitch/config/stream", &cQXTwitch::OnHttpPostStreamConfig, "cQXTwitch::OnHttpPostStreamConfig", true},
        {"/plugin/qxtwitch/config/twitch", &cQXTwitch::OnHttpPostTwitchConfig, "cQXTwitch::OnHttpPostTwitchConfig", true},
        {"/plugin/qxtwitch/config/plugin", &cQXTwitch::OnHttpPostPluginConfig, "cQXTwitch::OnHttpPostPluginConfig", true},
        {"/plugin/qxtwitch/data/stream", &cQXTwitch::OnHttpGet, "cQXTwitch::OnHttpGet", false},
        {"/plugin/qxtwitch/data/twitch", &cQXTwitch::OnHttpGet, "cQXTwitch::OnHttpGet", false},
        {"/plugin/qxtwitch/data/plugin", &cQXTwitch::OnHttpGet, "cQXTwitch::OnHttpGet", false},
        {"/plugin/qxtwitch/auth", &cQXTwitch::OnHttpGet, "cQXTwitch::OnHttpGet", false},
        {"/plugin/qxtwitch/authorize", &cQXTwitch::OnHttpAuthorize, "cQXTwitch::OnHttpAuthorize", false},
        {"/plugin/qxtwitch/options/channels", &cQXTwitch::OnHttpGet, "cQXTwitch::OnHttpGet", false},
        {"/plugin/qxtwitch/updateviewerdb", &cQXTwitch::OnHttpGet, "cQXTwitch::OnHttpGet", false},
    };
    for (const cRoute& r : kRoutes)
        web->AddUrlHandler(cZKString(r.mPath),
                           NewCallback<cQXTwitch, cHttpTransaction>(this, r.mHandler, r.mPost ? &IsPost : &IsGet, r.mName));
    // The identity service sends the browser back here: no admin login, and the OAuth state
    // checks the caller instead.
    web->SetRouteFlags(cZKString("/plugin/qxtwitch/authorize"), cIVQHttpd::kRoutePublic);
    // The sign-in return is a GET: it takes no body.
    web->SetRouteMaxBody(cZKString("/plugin/qxtwitch/authorize"), 0);
}

uint32 cQXTwitch::OnHttpGet(cHttpTransaction* transaction) {
    if (transaction == nullptr || mConfig.Get() == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig& config = *mConfig.Get();

    if (path == "/plugin/qxtwitch/auth") {
        cZKString url = Setting("id_url");
        url += "/oauth2/authorize?client_id=";
        url += Setting("client_id").UrlEncode();
        url += "&response_type=code&force_verify=true&state=";
        url += NewOAuthState();
        url += "&scope=";
        AppendScopes(url);
        url += "&redirect_uri=";
        url += RedirectAddress().UrlEncode();
        return static_cast<uint32>(transaction->SetRedirect(url));
    }
    if (path.StartsWith(cZKString("/plugin/qxtwitch/options/channels"))) {
        // The query is a bound LIKE value with '%', '_' and '\' escaped: it matches literally.
        const cZKString text(transaction->mRequest.mQuery.GetString(Key("query")));
        Json::Value titles(Json::arrayValue);
        cQXPlaying playing;
        auto take = [&titles, &playing] {
            titles.append(playing.mTwitchTitle.Get().GetString());
            return true;
        };
        if (text.Length() > 0) {
            playing.SelectByTitle(text, kSearchRows, take);
        } else {
            cDBPredicate predicate;
            predicate.SetOrderBy(cZKString("twitchtitle"), cZKString("asc"));
            predicate.SetLimit(static_cast<int32>(kSearchRows));
            playing.SelectAll(predicate, take);
        }
        return static_cast<uint32>(transaction->SetJson(titles));
    }
    if (path.StartsWith(cZKString("/plugin/qxtwitch/updateviewerdb"))) {
        config.SetBool(Key("enableFetchFollows"), true);
        PollFollows(NowMs());
        QueueViewerDbUpdate();
        Json::Value out;
        out["title"] = "UpdateViewerDB Initiated";
        out["result"] = "Successful";
        return static_cast<uint32>(transaction->SetJson(out));
    }
    if (path.StartsWith(cZKString("/plugin/qxtwitch/data/stream"))) {
        Json::Value out;
        const cZKString title = Setting("title"), playing = Setting("playing");
        out["title"] = title.Length() > 0 ? title.GetString() : kObtaining;
        out["playing"] = playing.Length() > 0 ? playing.GetString() : kObtaining;
        out["communities"] = Setting("communities").GetString();
        const cAssetKey bridge = Key("enableChatBridge");
        // As text; a bridge never switched is off, as it works.
        out["enableChatBridge"] = config.GetBool(bridge, false) ? "true" : "false";
        out["default_playing"] = Setting("default_playing").GetString();
        return static_cast<uint32>(transaction->SetJson(out));
    }
    if (path.StartsWith(cZKString("/plugin/qxtwitch/data/twitch"))) {
        Json::Value out;
        if (Setting("client_id").Length() > 0) {
            // On the page's own address: the pages answer at 127.0.0.1 and on the HTTPS port
            // too, and a sign-in started from another of them would arrive cross-site.
            out["authorize-url"] = "/plugin/qxtwitch/auth";
        } else {
            cZKString url = Setting("devconsole_url");
            url += "/console/apps/create";
            out["registerboturl"] = url.GetString();
            out["authorize-url"] = "#";
        }
        out["client_id"] = Setting("client_id").GetString();
        // Secrets are never sent back: only whether one is stored.
        qxweb::ShowSecret(out, config, "client_secret");
        out["botname"] = Setting("botname").GetString();
        out["channel"] = Setting("channel").GetString();
        out["access_token"] = qxweb::SignInIcon(HasAccessToken());
        // The address to register with the Twitch application, and how the last sign-in ended.
        out["redirect_url"] = RedirectAddress().GetString();
        out["auth_status"] = GetAuthStatus().GetString();
        out["signin"] = SignInWords(GetAuthStatus().GetString(), HasAccessToken());
        // The chat connection as it is, in words the streamer can act on.
        out["connectionState"] = ConnectionState();
        out["connectionStatus"] = ConnectionStatus().GetString();
        return static_cast<uint32>(transaction->SetJson(out));
    }
    if (path.StartsWith(cZKString("/plugin/qxtwitch/data/plugin"))) {
        Json::Value out;
        for (const char* key : {"pluginEnabled", "chatEnabled", "enableWidget_status", "enableWidget_viewers",
                                "enableFetchFollows"})
            out[key] = config.GetBool(Key(key), false);
        return static_cast<uint32>(transaction->SetJson(out));
    }
    return 0;
}

uint32 cQXTwitch::AnswerSetup(cHttpTransaction* transaction, const char* title,
                              std::initializer_list<qxweb::cFieldRule> rules,
                              bool (cQXTwitch::*apply)(tAutoRefCount<cIConfig>),
                              const std::function<std::string(cIConfig&)>& check) {
    if (transaction == nullptr) return 0;
    if (mConfig.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result(title, false));
    // Texts are kept byte for byte (a secret may hold '+' or '%'); what a post leaves out keeps
    // its stored value.
    Json::Value refusal;
    tAutoRefCount<cIConfig> posted = qxweb::ReadSettings(transaction, title, rules, mConfig.Get(), refusal);
    if (posted.Get() == nullptr) return qxweb::Answer(transaction, refusal);
    const std::string message = check ? check(*posted.Get()) : std::string();
    if (!message.empty()) {
        ZKLog(4, kLogNETW, "%s: %s; nothing changed", title, message.c_str());
        return qxweb::Refuse(transaction, title, message);
    }
    // The settings are there (checked above): false is a save the store refused, put back.
    if (!(this->*apply)(posted)) return qxweb::NotStored(transaction, title);
    return qxweb::Answer(transaction, qxweb::Result(title, true));
}

uint32 cQXTwitch::OnHttpPostStreamConfig(cHttpTransaction* transaction) {
    return AnswerSetup(transaction, "Update Twitch Channel Info Setup",
                       {qxweb::FlagField("enableChatBridge"), qxweb::TextField("default_playing", kGameNameBytes)},
                       &cQXTwitch::ApplyChannelInfoSettings);
}

uint32 cQXTwitch::OnHttpPostTwitchConfig(cHttpTransaction* transaction) {
    // The names go into chat commands and viewer records: only Twitch names are taken.
    auto names = [](cIConfig& posted) {
        for (const char* name : {"botname", "channel"}) {
            const cZKString value(posted.GetString(Key(name)));
            if (value.Length() > 0 && !cTwitchChatText::IsValidName(value))
                return std::string(name) + " must be a Twitch account name: 1 to 25 letters, digits or _";
        }
        return std::string();
    };
    return AnswerSetup(transaction, "Update Twitch Connection Setup",
                       {qxweb::TextField("client_id", kClientIdBytes), qxweb::TextField("client_secret", kSecretBytes),
                        qxweb::TextField("botname", kAccountNameBytes), qxweb::TextField("channel", kAccountNameBytes)},
                       &cQXTwitch::ApplyConnectionSettings, names);
}

uint32 cQXTwitch::OnHttpPostPluginConfig(cHttpTransaction* transaction) {
    return AnswerSetup(transaction, "Update Twitch Plugin Setup",
                       {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("chatEnabled"),
                        qxweb::FlagField("enableWidget_status"), qxweb::FlagField("enableWidget_viewers"),
                        qxweb::FlagField("enableFetchFollows")},
                       &cQXTwitch::ApplyPluginSettings);
}

// --- Widgets ------------------------------------------------------------------------------------

int32 cQXTwitch::GetWidgetStatus(Json::Value& widgets) {
    if (!widgets.isArray()) return 0;
    for (Json::Value& widget : widgets) {
        if (!widget.isObject() || !widget["name"].isString()) continue;
        const std::string name = widget["name"].asString();
        if (name == "qxtwitch_status") {
            widget["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(Key("enableWidget_status"), false);
            mStatusWidget = widget;
        } else if (name == "qxtwitch_plot") {
            widget["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(Key("enableWidget_viewers"), false);
            mPlotWidget = widget;
        }
    }
    return 0;
}

uint32 cQXTwitch::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (event == nullptr) return 0;
    cZKString protocol(WidgetProtocol());
    if (static_cast<uint32>(event->mRetryCount) != protocol.GetHash()) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        ++mWidgetClients;
        SendStatusWidget();
        SendViewersWidget();
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect) {
        if (mWidgetClients > 0) --mWidgetClients;
    }
    return 0;
}

void cQXTwitch::SendWidgetMessage(Json::Value& message) {
    if (mWebSocket.Get() != nullptr) mWebSocket->SendJson(WidgetProtocol(), message);
}

Json::Value cQXTwitch::WidgetMessage(const Json::Value& definition, const char* feed, const char* control) const {
    Json::Value m;
    m["service"] = "qxtwitch";
    const Json::Value& name = definition["name"];
    m["feed"] = feed != nullptr ? Json::Value(feed) : name;
    m["widget"] = name;
    if (control != nullptr) m["control"] = control;
    return m;
}

void cQXTwitch::SendStatusWidget() {
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_status"), false) ||
        mStatusWidget.isNull())
        return;
    Json::Value m = WidgetMessage(mStatusWidget, GetDashboardString()->GetString(), "add");
    m["widget"] = "qxtwitch_status";
    m["data"]["src"] = mStatusWidget["src"];
    SendWidgetMessage(m);
}

void cQXTwitch::RemoveStatusWidget() {
    if (!HasWidgetClients() || mStatusWidget.isNull()) return;
    Json::Value m = WidgetMessage(mStatusWidget, GetDashboardString()->GetString(), "remove");
    SendWidgetMessage(m);
}

void cQXTwitch::SendStatusFeed(uint64 now) {
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_status"), false) ||
        now <= mStatusFeedDue || mStatusWidget.isNull())
        return;
    mStatusFeedDue = now + kStatusFeedPeriodMs;
    Json::Value m = WidgetMessage(mStatusWidget, nullptr, nullptr);
    m["plugin"] = IsEnabled() ? "Ready" : "Disabled";
    m["comms"] = mIRC.mCurrent == kIRCReady ? "Ready" : "Disabled";
    m["stream"] = mStreamState == 8 ? "Ready" : "Disabled";
    m["connectionState"] = ConnectionState();
    m["connectionStatus"] = ConnectionStatus().GetString();
    SendWidgetMessage(m);
}

void cQXTwitch::SendViewersWidget() {
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_viewers"), false) ||
        mPlotWidget.isNull())
        return;
    cIConfig& config = *mConfig.Get();
    const char* dashboard = GetDashboardString()->GetString();
    Json::Value add = WidgetMessage(mPlotWidget, dashboard, "add");
    add["data"]["src"] = mPlotWidget["src"];
    SendWidgetMessage(add);
    // The top coordinate is kept under the X name and the left one under the Y name.
    Json::Value position = WidgetMessage(mPlotWidget, dashboard, "widgetPosition");
    position["data"]["top"] = qxweb::StoredWidgetGeometry(&config, Key("widgetPosX"), true);
    position["data"]["left"] = qxweb::StoredWidgetGeometry(&config, Key("widgetPosY"), true);
    SendWidgetMessage(position);
    Json::Value size = WidgetMessage(mPlotWidget, dashboard, "widgetSize");
    size["data"]["width"] = qxweb::StoredWidgetGeometry(&config, Key("widgetW"), false);
    size["data"]["height"] = qxweb::StoredWidgetGeometry(&config, Key("widgetH"), false);
    SendWidgetMessage(size);
    UpdateViewerWidget(mPresent.size(), mViewerCount);
}

void cQXTwitch::RemoveViewersWidget() {
    if (!HasWidgetClients() || mPlotWidget.isNull()) return;
    Json::Value m = WidgetMessage(mPlotWidget, GetDashboardString()->GetString(), "remove");
    SendWidgetMessage(m);
}

void cQXTwitch::UpdateViewerWidget(size_t chatters, uint32 viewers) {
    if (!HasWidgetClients() || mConfig.Get() == nullptr || !mConfig->GetBool(Key("enableWidget_viewers"), false) ||
        mPlotWidget.isNull())
        return;
    Json::Value m = WidgetMessage(mPlotWidget, nullptr, "plotdata");
    Json::Value item;
    item["x"] = Json::Int(static_cast<int32>(chatters));
    item["y"] = Json::Int(static_cast<int32>(viewers));
    m["items"].append(item);
    SendWidgetMessage(m);
}

void cQXTwitch::OnWidgetControl(const Json::Value& message) {
    if (mConfig.Get() == nullptr || !message.isObject()) return;
    const Json::Value& control = message["control"];
    if (!control.isString()) {
        ZKLog(6, kLogNETW, "cQXTwitch::OnWidgetControl - \"control\" is not a text; dropped");
        return;
    }
    const std::string which = control.asString();
    const bool position = which == "widgetPosition";
    if (!position && which != "widgetSize") {
        ZKDebugLog("unknown control: %s", which.substr(0, 64).c_str());
        return;
    }
    int32 a = 0, b = 0;
    if (!qxweb::ReadWidgetGeometry(message["message"], position, a, b, kPlotFeed, mDroppedGeometry)) return;
    // The top coordinate is kept under the X name and the left one under the Y name.
    mConfig->SetSint32(Key(position ? "widgetPosX" : "widgetW"), a);
    mConfig->SetSint32(Key(position ? "widgetPosY" : "widgetH"), b);
    mConfig->Save();
}
