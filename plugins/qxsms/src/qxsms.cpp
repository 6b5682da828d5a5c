#include "qxsms.h"

#include "config.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zksysutils.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kToken = "qxsms_test";
// The WS-Addressing 1.0 address of "no endpoint": the carrier sends no delivery reports.
const char* const kNoNotify = "http://www.w3.org/2005/08/addressing/none";

std::string Encoded(const std::string& text) { return cZKString(text.c_str()).UrlEncode().GetString(); }

cZKString TableText() {
    cZKString sql("CREATE TABLE if not exists qxsms_text");
    sql.AppendFormat("/*ver%04lu*/", 2ul);
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", sender VARCHAR (%d) COLLATE BINARY", 64);
    sql.AppendFormat(", message VARCHAR (%d) COLLATE BINARY", 156);
    sql.Append(")");
    return sql;
}

void TableColumns(int32, cZKString& out) {
    out.Append(" id");
    out.Append(",sender");
    out.Append(",message");
}

}  // namespace

cQXSMS::cQXSMS()
    : mWidget(kPluginId, kWidgetName, "enableWidget_status"),
      mUrlConfigPlugin("/plugin/qxsms/config/plugin"),
      mUrlDataPlugin("/plugin/qxsms/data/plugin"),
      mUrlConfigRogers("/plugin/qxsms/config/rogers"),
      mUrlDataRogers("/plugin/qxsms/data/rogers") {}

cQXSMS::~cQXSMS() { Shutdown(); }

bool cQXSMS::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxsms_text"), TableText(), 1, &TableColumns);
}

std::string cQXSMS::Setting(const char* key) const {
    return mConfig.Get() != nullptr ? std::string(mConfig->GetString(Key(key)).GetString()) : std::string();
}

uint64 cQXSMS::Now() const { return ZKTime::TicksNow() / 1000000ull; }

bool cQXSMS::Init(uint32 number) {
    mNumber = number;
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> db = qxdb::FindDatabase();
    if (mNetMan.Get() == nullptr || mWebSocketD.Get() == nullptr || db.Get() == nullptr) {
        ZKLog(3, kLogINIT, "cQXSMS::Init - the network, websocket or database service is missing");
        mNetMan = nullptr;
        mWebSocketD = nullptr;
        return false;
    }
    CreateTable(db.Get());
    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    if (!config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetBool(mWidget.GetEnableKey(), true);
        config->SetString(Key("client_id"), "");
        config->SetString(Key("client_secret"), "");
        config->SetString(Key("test_address"), "");
    }
    if (Setting("api_url").empty()) config->SetString(Key("api_url"), kDefaultApiUrl);
    config->Save();
    mRequests.Open();
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] {
        SendWidgetStatus();
        mNextWidget = Now() + kWidgetPeriodMs;
    });

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        qxweb::AddRoutes<cQXSMS>(web.Get(), this,
                                 {{&mUrlConfigPlugin, post, &cQXSMS::OnHttp, "cQXSMS::OnHttp"},
                                  {&mUrlDataPlugin, get, &cQXSMS::OnHttp, "cQXSMS::OnHttp"},
                                  {&mUrlConfigRogers, post, &cQXSMS::OnHttp, "cQXSMS::OnHttp"},
                                  {&mUrlDataRogers, get, &cQXSMS::OnHttp, "cQXSMS::OnHttp"}});
    }
    mWidget.Listen(NewCallback<cQXSMS, cZKEvent_OnConnection>(this, &cQXSMS::OnWSProtocolFlowControl, {},
                                                          "cQXSMS::OnWSProtocolFlowControl"));

    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) {
        qxplugin::AddToken(mScript.Get(), kToken, qxplugin::TokenHelp(kToken, "result"), nullptr,
                           [this](const cZKString&, cIConfig*) {
                               SendTestMessage();
                               return cZKString("send sms");
                           });
    }
    mState = IsEnabled() ? kStateReady : kStateDisabled;
    return true;
}

bool cQXSMS::Shutdown() {
    if (mScript.Get() != nullptr) mScript->GetTokens().erase(Key(kToken));
    mScript = nullptr;
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    mWidget.StopListening(static_cast<cIPlugin*>(this));
    mRequests.Close();
    mWebSocketD = nullptr;
    mNetMan = nullptr;
    return true;
}

int32 cQXSMS::Update(uint32, float) {
    if (mWebSocketD.Get() == nullptr || !IsEnabled()) return 0;
    const uint64 now = Now();
    if (mWidget.IsShown() && now >= mNextWidget) {
        mNextWidget = now + kWidgetPeriodMs;
        SendWidgetStatus();
    }
    return 0;
}

int32 cQXSMS::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

int32 cQXSMS::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

void cQXSMS::SendWidgetStatus() { mWidget.Send(mWidget.StatusMessage(IsEnabled(), mState == kStateReady, false)); }

uint32 cQXSMS::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (mWebSocketD.Get() != nullptr) mWidget.OnConnection(event);
    return 0;
}

// --- The test text ------------------------------------------------------------------------------

std::string cQXSMS::TestMessageForm(const std::string& number) {
    return "version=0.91&correlator=abc&notifyURL=" + Encoded(kNoNotify) + "&address=" + Encoded("tel:" + number) +
           "&message=" + Encoded("Hello From Chirpadoo");
}

bool cQXSMS::SetRequestHeaders(cIConfig& headers) {
    const std::string secret = Setting("client_secret");
    if (secret.empty()) return false;
    const std::string basic = "Basic " + Base64Line(Setting("client_id") + ":" + secret);
    headers.SetString(Key("Authorization"), basic.c_str());
    headers.SetString(Key("Accept"), "text/xml");
    return true;
}

void cQXSMS::SendTestMessage() {
    if (!IsEnabled() || mNetMan.Get() == nullptr) return;
    const std::string number = Setting("test_address");
    if (number.empty()) {
        ZKLog(3, kLogNETW, "cQXSMS - no test text sent: no test number is set");
        return;
    }
    if (Setting("client_secret").empty()) {
        ZKLog(3, kLogNETW, "cQXSMS - no test text sent: no client secret is set");
        return;
    }
    mRequests.PostForm(
        mNetMan.Get(), Setting("api_url") + "sms", TestMessageForm(number),
        [](int32 status, const std::string& body) {
            if (status == 201)
                ZKLog(4, kLogNETW, "cQXSMS - the test text was sent");
            else
                ZKLog(3, kLogNETW, "cQXSMS - the carrier refused the test text (%d %s): %s", status,
                      ZKNet::HttpStatusText(static_cast<uint32>(status)), body.substr(0, 200).c_str());
        },
        [this](uint32, cIConfig& headers, const cZKString&, const cZKString&, const cZKString&) {
            return SetRequestHeaders(headers);
        });
}

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXSMS::OnHttp(cHttpTransaction* t) {
    if (mConfig.Get() == nullptr) return 0;
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    cIConfig& c = *mConfig.Get();
    if (method == cZKHttpRequest::kMethodGet) {
        Json::Value answer(Json::objectValue);
        if (path.StartsWith(mUrlDataPlugin)) {
            answer["pluginEnabled"] = IsEnabled();
            answer["enableWidget_status"] = mWidget.IsSwitchedOn();
        } else if (path.StartsWith(mUrlDataRogers)) {
            answer["api_url"] = Setting("api_url");
            answer["client_id"] = Setting("client_id");
            answer["test_address"] = Setting("test_address");
            qxweb::ShowSecret(answer, c, "client_secret");
            answer["token"] = qxweb::SignInIcon(!Setting("token").empty());
        } else {
            return 0;
        }
        return qxweb::Answer(t, answer);
    }
    if (method != cZKHttpRequest::kMethodPost) return 0;
    const bool plugin = path.StartsWith(mUrlConfigPlugin);
    if (!plugin && !path.StartsWith(mUrlConfigRogers)) return 0;
    const char* title = plugin ? "Update SMS Plugin Setup" : "Update Rogers Setup";
    Json::Value posted;
    if (!qxweb::ReadJsonObject(t, "cQXSMS::OnHttp", posted)) return qxweb::Answer(t, qxweb::Result(title, false));
    // Each page's fields and what they take, as the pages show them: the id, ':' and the secret
    // make one Basic authorization and stay below 768 bytes together; a telephone number in
    // international form is short.
    std::string refused;
    const bool fits =
        plugin ? qxweb::CheckFields(posted, {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status")},
                                    refused)
               : qxweb::CheckFields(posted,
                                    {qxweb::TextField("client_id", kClientIdBytes),
                                     qxweb::TextField("client_secret", kClientSecretBytes),
                                     qxweb::TextField("test_address", kTestAddressBytes),
                                     qxweb::TextField("api_url", kAddressBytes)},
                                    refused);
    if (!fits) return qxweb::Refuse(t, title, refused);
    // A refused save puts the settings back: the running plugin keeps to what is stored.
    qxweb::cSettingsChange held(c);
    if (plugin) {
        const bool was = IsEnabled();
        if (posted["pluginEnabled"].isBool()) c.SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
        uint8 widgetChange = cIConfig::kChangeUnchanged;
        if (posted["enableWidget_status"].isBool())
            c.SetBool(mWidget.GetEnableKey(), posted["enableWidget_status"].asBool(), &widgetChange);
        if (!held.Save()) return qxweb::NotStored(t, title);
        if (IsEnabled() != was) mState = IsEnabled() ? kStateReady : kStateDisabled;
        if (posted["enableWidget_status"].isBool()) mWidget.OnSwitch(widgetChange);
        return qxweb::Answer(t, qxweb::Result(title, true));
    }
    qxweb::CopyPostedTexts(posted, c, {"client_id", "client_secret", "test_address", "api_url"});
    if (!held.Save()) return qxweb::NotStored(t, title);
    return qxweb::Answer(t, qxweb::Result(title, true));
}

namespace {
cIPlugin* CreatecQXSMS() { return new ZK_NEW(kMemMisc, "cQXSMS") cQXSMS(); }
const cQXPluginRegistration kRegistration(cQXSMS::kPluginId, &CreatecQXSMS);
}  // namespace
