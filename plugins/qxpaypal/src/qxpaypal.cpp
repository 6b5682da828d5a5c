/*
 * Takes PayPal notifications over HTTP, has PayPal confirm them and posts a donation event for
 * each payment that counts; it also runs the OAuth sign-in and the settings pages. A notification
 * goes from OnHttpIPN into the pending table, then through SendPostBack to PayPal, and
 * OnPostBackAnswer hands a confirmed one to CountPayment. On the way it can wait in mQueued for a
 * free sending slot or in mWaiting for a retry, which Update starts. Its table row lives until
 * Checked removes it, so Init ends by sending what the last run left. A null mNetMan marks the
 * plugin as stopped, and the sending methods then do nothing.
 */
#include "qxpaypal.h"

#include <json/reader.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>

#include "config.h"
#include "dbinterfaces.h"
#include "dbstatementsqlite.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxviewer_model.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkkeyname.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogpeer.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zkpacketheader.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"
#include "zkutf8.h"

namespace {

using zkkeyname::Key;

// Init adds the script tokens under these names and Shutdown erases them under the same ones, so
// both sides have to use the constants.
const char* const kTokenStatus = "qxpaypal_status";
const char* const kTokenDonate = "qxpaypal_donate";

// Hosts are settings (tests and proxies point them elsewhere); these are PayPal's own.
const struct {
    // The settings key; Init writes the default beside it whenever the stored value is empty.
    const char* mKey;
    const char* mValue;
} kAddresses[] = {
    {"api_url", "https://api-m.paypal.com/v1"},
    {"oauth_auth_url", "https://www.paypal.com/signin/authorize"},
    {"ipn_url", "https://ipnpb.paypal.com/cgi-bin/webscr"},
    {"ipn_url_sandbox", "https://ipnpb.sandbox.paypal.com/cgi-bin/webscr"},
    {"donate_url", "https://www.paypal.com/donate"},
};

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
// 0x80 up have where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Text of nothing but blanks gives an empty string. Once the first search has found a character,
// the second is sure to find one too, so the length cannot underflow.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string Decode(const std::string& text) { return cZKString(text.c_str()).UrlDecode().GetString(); }

// windows-1252's 0x80..0x9F (0: unassigned, kept as U+FFFD); ISO-8859-1 maps them to C1 controls.
const uint16 kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes one, two or three bytes, which covers code points up to 0xFFFF. The callers stay within
// that, their highest value being 0xFFFD; a four-byte form would have to be added before larger
// ones are passed. Example: 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32 cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Each input byte is one character, and its value is already the code point except for 0x80 to
// 0x9F in windows-1252, which go through the table. Example: byte 0x80 is 0x20AC there and is
// written as E2 82 AC, while with cp1252 false it stays the control character 0x80, written C2 80.
std::string SingleByteToUtf8(const std::string& text, bool cp1252) {
    std::string out;
    for (unsigned char c : text) {
        uint32 cp = c;
        if (cp1252 && c >= 0x80 && c <= 0x9F) cp = kCp1252High[c - 0x80] != 0 ? kCp1252High[c - 0x80] : 0xFFFD;
        AppendUtf8(out, cp);
    }
    return out;
}

// Text that is no valid UTF-8 keeps its valid parts; each byte that starts no well-formed
// character (overlong forms, surrogates and what lies past U+10FFFF too) becomes U+FFFD.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        // A length of 0 means no well-formed character starts here. Just one byte is then skipped,
        // so a good character right after a broken byte is still found and the loop always moves
        // on.
        const size_t n = ZKUtf8::CharLength(p + i, text.size() - i);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            AppendUtf8(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

// A missing field and an empty one look the same to the caller, which suits the checks here: both
// fail them.
std::string Field(const cQXPaypal::tFields& fields, const char* name) {
    auto it = fields.find(name);
    return it != fields.end() ? it->second : std::string();
}

// The UNIQUE transaction id is what lets a payment count once: cInsertTxn relies on it to turn a
// repeat into an insert that changes no row. COLLATE BINARY keeps ids that differ in case apart.
// The amount is kept as the text that Amount makes.
cZKString TableText() {
    cZKString sql("CREATE TABLE if not exists qxpaypal_txn");
    sql.AppendFormat("/*ver%04lu*/", 1ul);
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", txn_id VARCHAR (%d) NOT NULL UNIQUE COLLATE BINARY", 64);
    sql.AppendFormat(", amount VARCHAR (%d) NOT NULL", 32);
    sql.Append(", viewer INTEGER NOT NULL DEFAULT 0");
    sql.Append(", created DATETIME NOT NULL");
    sql.Append(")");
    return sql;
}

// Names the columns of TableText in the same order; a column added to one belongs in the other as
// well.
void TableColumns(int32, cZKString& out) {
    out.Append(" id");
    out.Append(",txn_id");
    out.Append(",amount");
    out.Append(",viewer");
    out.Append(",created");
}

// Notifications PayPal was told it delivered and whose check has not ended: PayPal will not send
// them again, so they are kept until checked, across a restart too.
cZKString PendingTableText() {
    cZKString sql("CREATE TABLE if not exists qxpaypal_pending");
    sql.AppendFormat("/*ver%04lu*/", 1ul);
    sql.Append("(");
    // SQLite starts AUTOINCREMENT ids at 1 and does not hand out a deleted one again. So 0 is free
    // to mean "no row" in mRow, and a late delete cannot hit a newer notification.
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", form TEXT NOT NULL");
    sql.Append(", sandbox INTEGER NOT NULL DEFAULT 0");
    sql.Append(", received DATETIME NOT NULL");
    sql.Append(")");
    return sql;
}

// Has to list the same columns as PendingTableText.
void PendingColumns(int32, cZKString& out) { out.Append(" id,form,sandbox,received"); }

// Stores one notification and leaves the new row's id in mId. Set mForm and mSandbox before Run;
// mId means something only after Run returned true.
class cInsertPending : public cDBStatementSQLite {
public:
    cInsertPending() {
        SetQueryName("cInsertPending_qxpaypal");
        // The form must be kept whole or not at all: PayPal compares the post-back with the
        // message it sent, so a shortened copy would not be confirmed after a restart.
        mForm.SetRefuseOverflow(true);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxpaypal_pending (form, sandbox, received) VALUES(?,?,DATETIME('now'))"));
        // The 2 is the number of question marks in the SQL, and BindAll lists the members in their
        // order. The received time is filled in by SQLite (UTC) and takes no parameter.
        return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mForm, mSandbox); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }

    ZKDBSQLite::cBoundUTF8<cQXPaypal::kMaxNotificationBytes> mForm;
    ZKDBSQLite::cBoundType<bool, 1> mSandbox;
    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
};

// Removes one notification by its row id. An id that is no longer there deletes nothing and is no
// SQL error.
class cDeletePending : public cDBStatementSQLite {
public:
    cDeletePending() { SetQueryName("cDeletePending_qxpaypal"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE FROM qxpaypal_pending WHERE id=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
};

// Reads the kept notifications, one row at a time, into its bound members. The order by id is the
// order of arrival, which ResumePending keeps when it sends them.
class cSelectPending : public cDBStatementSQLite {
public:
    cSelectPending() { SetQueryName("cSelectPending_qxpaypal"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT id, form, sandbox FROM qxpaypal_pending ORDER BY id"));
        // No parameters and three result columns; the members must stand in the order of the
        // SELECT list.
        return Prepare(connection, 0, {}, 3, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mId, mForm, mSandbox); });
    }
    bool Close() override { return Terminate(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    // As large as the biggest notification that OnHttpIPN accepts, so a stored form fits when it
    // is read back.
    ZKDBSQLite::cBoundUTF8<cQXPaypal::kMaxNotificationBytes> mForm;
    ZKDBSQLite::cBoundType<bool, 1> mSandbox;
};

// One payment, stored once: a transaction id seen before changes no row.
class cInsertTxn : public cDBStatementSQLite {
public:
    cInsertTxn() { SetQueryName("cInsertTxn_qxpaypal"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // OR IGNORE makes a known transaction id a successful statement that changes no row.
        // CountPayment therefore has to look at the change count, since Execute alone does not
        // tell a new payment from a repeated one.
        SetSQL(cZKString("INSERT OR IGNORE INTO qxpaypal_txn (txn_id, amount, viewer, created) "
                         "VALUES(?,?,?,DATETIME('now'))"));
        return Prepare(connection, 3, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mTxnId, mAmount, mViewer); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }

    // 64 is also the limit CountPayment puts on the id before it gets here, so two long ids cannot
    // be cut to the same key.
    ZKDBSQLite::cBoundUTF8<64> mTxnId;
    ZKDBSQLite::cBoundUTF8<32> mAmount;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewer;
};

}  // namespace

// The route addresses are members because Init passes pointers to them to AddRoutes, and the
// handlers compare the request path with them later.
cQXPaypal::cQXPaypal()
    : mWidget(kPluginId, kWidgetName, "enableWidget_status"),
      mUrlDataPlugin("/plugin/qxpaypal/data/plugin"),
      mUrlConfigPlugin("/plugin/qxpaypal/config/plugin"),
      mUrlDataPaypal("/plugin/qxpaypal/data/paypal"),
      mUrlConfigPaypal("/plugin/qxpaypal/config/paypal"),
      mUrlAuth("/plugin/qxpaypal/auth"),
      mUrlToken("/plugin/qxpaypal/token"),
      mUrlIpn("/plugin/qxpaypal/ipn"),
      mUrlTest("/plugin/qxpaypal/test") {}

// Shutdown may already have run by then, or Init may have failed early, so Shutdown has to cope
// with empty members and with a second call.
cQXPaypal::~cQXPaypal() { Shutdown(); }

bool cQXPaypal::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxpaypal_txn"), TableText(), 1, &TableColumns) &&
           ZKDB::CreateOrUpdateTable(connection, cZKString("qxpaypal_pending"), PendingTableText(), 1, &PendingColumns);
}

// Puts the new row's id into postBack.mRow, which travels with the post-back through the queues
// and retries until Checked deletes that row. On failure mRow stays 0 and OnHttpIPN answers 503.
bool cQXPaypal::KeepPending(cPostBack& postBack) {
    return qxdb::RunOnDatabase<cInsertPending>(
        "cInsertPending_qxpaypal",
        [&postBack](cInsertPending& q) {
            q.mForm.Set(postBack.mForm.data(), static_cast<int32>(postBack.mForm.size()));
            q.mSandbox.Set(postBack.mSandbox);
        },
        [&postBack](cInsertPending& q) { postBack.mRow = q.mId.Get(); });
}

// Called wherever a post-back leaves for good: judged, given up after the last try, or dropped
// from a full queue. A path that ends one without this call would have it checked again at the
// next start.
void cQXPaypal::Checked(const cPostBack& postBack) {
    if (postBack.mRow == 0) return;
    const uint32 row = postBack.mRow;
    if (!qxdb::RunOnDatabase<cDeletePending>("cDeletePending_qxpaypal", [row](cDeletePending& q) { q.mId.Set(row); }))
        ZKLog(3, kLogNETW, "cQXPaypal - a checked notification could not be taken off the list; it is checked again at the next start");
}

void cQXPaypal::ResumePending() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return;
    // Rows are collected first and sent after the walk. Sending can end in Checked, which deletes
    // from the table that the SELECT is still reading.
    std::deque<cPostBack> kept;
    tAutoRefCount<cSelectPending> list(new ZK_NEW(kMemDatabase, "cSelectPending_qxpaypal") cSelectPending());
    if (list.Get() == nullptr) return;
    qxdb::WalkRows(connection.Get(), *list, [] { return true; }, [&] {
        cPostBack postBack;
        postBack.mRow = list->mId.Get();
        // Copied with its length, because the post-back must repeat the bytes that were received.
        postBack.mForm.assign(list->mForm.c_str(), list->mForm.Get().Length());
        postBack.mSandbox = list->mSandbox.Get();
        kept.push_back(std::move(postBack));
    });
    if (kept.empty()) return;
    ZKLog(4, kLogNETW, "cQXPaypal - %zu notifications received before the last stop are checked now", kept.size());
    // The first kMaxPostBacksSent go out at once and the rest line up in mQueued. The tries start
    // again from zero, since mTries is not stored with the row.
    for (cPostBack& postBack : kept) SendPostBack(std::move(postBack));
}

// Settings are read at each use and not cached, so a saved change applies to the next request
// without a restart. Before Init has set up mConfig everything reads as empty.
std::string cQXPaypal::Setting(const char* key) const {
    return mConfig.Get() != nullptr ? std::string(mConfig->GetString(Key(key)).GetString()) : std::string();
}

// Changes the value in memory; the caller has to Save the configuration afterwards, as Init and
// OnTokenAnswer do.
void cQXPaypal::SetSetting(const char* key, const std::string& value) {
    if (mConfig.Get() != nullptr) mConfig->SetString(Key(key), value.c_str());
}

// Services come first, then tables, settings, routes and tokens, and the kept notifications last.
// Network, events, websocket and database are required. The web server and the script service are
// optional: without them their routes or tokens are left out and Init still succeeds.
bool cQXPaypal::Init(uint32 number) {
    mNumber = number;
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> db = qxdb::FindDatabase();
    if (mNetMan.Get() == nullptr || mEvents.Get() == nullptr || mWebSocketD.Get() == nullptr || db.Get() == nullptr) {
        ZKLog(3, kLogINIT, "cQXPaypal::Init - the network, event, websocket or database service is missing");
        // The references go back to null, so the other methods, which test them, see a plugin that
        // is not running.
        mNetMan = nullptr;
        mEvents = nullptr;
        mWebSocketD = nullptr;
        return false;
    }
    CreateTable(db.Get());
    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    // A failed Load is taken as the first start. The plugin and its widget then begin switched
    // off, and the text settings begin empty.
    if (!config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetBool(mWidget.GetEnableKey(), false);
        for (const char* key : {"channel", "client_id", "client_secret", "token", "paypal_email"}) SetSetting(key, "");
        config->SetBool(Key("ipn_sandbox"), false);
        cIFramework* fw = ZKProcessFramework();
        cIConfig* app = fw != nullptr ? fw->GetConfig() : nullptr;
        // The return address uses the port from the application's configuration, or 8080 when
        // there is no framework or no such setting.
        const uint16 port = app != nullptr ? app->GetUint16(kKey_HTTPPort, 8080) : 8080;
        SetSetting("redirect_uri", "http://localhost:" + std::to_string(port) + "/authorize_paypal.html");
    }
    // Runs at each start, not just the first. An address saved as empty on the settings page
    // therefore comes back as its default at the next start.
    for (const auto& a : kAddresses)
        if (Setting(a.mKey).empty()) SetSetting(a.mKey, a.mValue);
    config->Save();
    mRequests.Open();
    // Judged by the stored token alone; its expiry is not looked at here.
    mAuthStatus = Setting("token").empty() ? "signed out" : "signed in";
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { SendWidgetStatus(); });

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        qxweb::AddRoutes<cQXPaypal>(web.Get(), this,
                                    {{&mUrlDataPlugin, get, &cQXPaypal::OnHttp, "cQXPaypal::OnHttp"},
                                     {&mUrlConfigPlugin, post, &cQXPaypal::OnHttp, "cQXPaypal::OnHttp"},
                                     {&mUrlDataPaypal, get, &cQXPaypal::OnHttp, "cQXPaypal::OnHttp"},
                                     {&mUrlConfigPaypal, post, &cQXPaypal::OnHttp, "cQXPaypal::OnHttp"},
                                     {&mUrlAuth, get, &cQXPaypal::OnHttp, "cQXPaypal::OnHttp"},
                                     {&mUrlToken, get, &cQXPaypal::OnHttp, "cQXPaypal::OnHttp"},
                                     {&mUrlIpn, post, &cQXPaypal::OnHttpIPN, "cQXPaypal::OnHttpIPN"},
                                     {&mUrlTest, get, &cQXPaypal::OnHttpIPN, "cQXPaypal::OnHttpIPN"}});
        // PayPal and the sign-in page reach these without the admin login; the state and the
        // post-back are their checks.
        for (const cZKString* route : {&mUrlToken, &mUrlIpn, &mUrlTest})
            web->SetRouteFlags(*route, cIVQHttpd::kRoutePublic);
        // Only a notification carries a body; the server refuses a larger one from its head.
        web->SetRouteMaxBody(mUrlIpn, kMaxNotificationBytes);
        web->SetRouteMaxBody(mUrlToken, 0);
        web->SetRouteMaxBody(mUrlTest, 0);
    }
    mWidget.Listen(NewCallback<cQXPaypal, cZKEvent_OnConnection>(this, &cQXPaypal::OnWSProtocolFlowControl, {},
                                                          "cQXPaypal::OnWSProtocolFlowControl"));

    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) {
        qxplugin::AddToken(
            mScript.Get(), kTokenStatus,
            qxplugin::TokenHelp("get paypal status", "status, viewer count, uptime, follows etc"), nullptr,
            [](const cZKString&, cIConfig*) { return cZKString("Paypal/channel, status/uptime, viewers, follows "); });
        // Parameters, even none: only then does the handler get the command's context, whose
        // viewer the link carries.
        qxplugin::AddToken(mScript.Get(), kTokenDonate,
                           qxplugin::TokenHelp("the streamer's PayPal donation link for the viewer running the command", "url"),
                           qxplugin::TokenParams({}), [this](const cZKString& n, cIConfig* v) { return TokenDonate(n, v); });
    }
    // Comes last because sending needs mNetMan, the opened mRequests and the endpoint settings.
    ResumePending();
    return true;
}

// Cuts off whatever could still call into the plugin before its state is cleared: tokens, routes,
// the widget's listener, open sign-in states and running requests. The token handler captures
// this, so leaving it registered would let a script call a destroyed object.
bool cQXPaypal::Shutdown() {
    if (mScript.Get() != nullptr) {
        mScript->GetTokens().erase(Key(kTokenStatus));
        mScript->GetTokens().erase(Key(kTokenDonate));
    }
    mScript = nullptr;
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    mWidget.StopListening(static_cast<cIPlugin*>(this));
    mOAuthStates.Clear();
    mRequests.Close();
    // Their rows stay: the next start checks them.
    const size_t unchecked = mWaiting.size() + mQueued.size() + mSending;
    if (unchecked > 0)
        ZKLog(4, kLogNETW, "cQXPaypal - %zu notifications not validated yet are kept for the next start", unchecked);
    mWaiting.clear();
    mQueued.clear();
    mSending = 0;
    mWebSocketD = nullptr;
    mEvents = nullptr;
    mNetMan = nullptr;
    return true;
}

int32 cQXPaypal::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

int32 cQXPaypal::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

void cQXPaypal::SendWidgetStatus() {
    mWidget.Send(mWidget.StatusMessage(IsEnabled(), !Setting("token").empty(), false));
}

uint32 cQXPaypal::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (mWebSocketD.Get() != nullptr) mWidget.OnConnection(event);
    return 0;
}

// --- Settings and sign-in -----------------------------------------------------------------------

uint32 cQXPaypal::OnHttp(cHttpTransaction* t) {
    if (mConfig.Get() == nullptr) return 0;
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    cIConfig& c = *mConfig.Get();
    if (method == cZKHttpRequest::kMethodGet) {
        if (path.StartsWith(mUrlToken)) return AnswerToken(t);
        if (path.StartsWith(mUrlAuth)) return AnswerAuth(t);
        Json::Value answer(Json::objectValue);
        if (path.StartsWith(mUrlDataPaypal)) {
            for (const char* key : {"paypal_email", "client_id", "redirect_uri", "api_url", "oauth_auth_url", "ipn_url",
                                    "ipn_url_sandbox", "donate_url"})
                answer[key] = Setting(key);
            answer["ipn_sandbox"] = c.GetBool(Key("ipn_sandbox"), false);
            // Has to stay ahead of the access_token entry, which reads token_set from the same
            // answer.
            for (const char* secret : {"client_secret", "token", "refresh_token"}) qxweb::ShowSecret(answer, c, secret);
            // The sign-in stores the token; the page only shows whether one is there.
            answer["access_token"] = qxweb::SignInIcon(answer["token_set"].asBool());
            answer["auth_status"] = mAuthStatus;
            answer["authorize_url"] = mUrlAuth.GetString();
        } else if (path.StartsWith(mUrlDataPlugin)) {
            answer["pluginEnabled"] = IsEnabled();
            answer["enableWidget_status"] = mWidget.IsSwitchedOn();
        } else {
            return 0;
        }
        return qxweb::Answer(t, answer);
    }
    if (method != cZKHttpRequest::kMethodPost) return 0;
    const bool plugin = path.StartsWith(mUrlConfigPlugin);
    if (!plugin && !path.StartsWith(mUrlConfigPaypal)) return 0;
    const char* title = plugin ? "Update Paypal Plugin Setup" : "Update Paypal Connection Setup";
    Json::Value posted;
    if (!qxweb::ReadJsonObject(t, "cQXPaypal::OnHttp", posted)) return qxweb::Answer(t, qxweb::Result(title, false));
    // Each page's fields and what they take, as the pages show them: PayPal's REST client ids
    // and secrets are 80 characters; addresses fit the settings row.
    constexpr int64 kAddress = 2048, kKey = 128;
    std::string refused;
    // All fields are checked before the first one is written, so one bad field leaves every
    // setting as it was.
    const bool fits =
        plugin ? qxweb::CheckFields(posted, {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status")},
                                    refused)
               : qxweb::CheckFields(posted,
                                    {qxweb::TextField("paypal_email", 254), qxweb::TextField("client_id", kKey),
                                     qxweb::TextField("client_secret", kKey), qxweb::TextField("redirect_uri", kAddress),
                                     qxweb::TextField("api_url", kAddress), qxweb::TextField("oauth_auth_url", kAddress),
                                     qxweb::TextField("ipn_url", kAddress), qxweb::TextField("ipn_url_sandbox", kAddress),
                                     qxweb::TextField("donate_url", kAddress), qxweb::FlagField("ipn_sandbox")},
                                    refused);
    if (!fits) return qxweb::Refuse(t, title, refused);
    // A refused save puts the settings back: the running plugin keeps to what is stored.
    qxweb::cSettingsChange held(c);
    if (plugin) {
        // A field that was not posted reads as null and fails isBool, so its setting keeps its
        // value. The same holds for isString below.
        if (posted["pluginEnabled"].isBool()) c.SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
        uint8 widgetChange = cIConfig::kChangeUnchanged;
        if (posted["enableWidget_status"].isBool())
            c.SetBool(mWidget.GetEnableKey(), posted["enableWidget_status"].asBool(), &widgetChange);
        if (!held.Save()) return qxweb::NotStored(t, title);
        // The widget is told only after the save succeeded; earlier, it could act on a switch that
        // a refused save then puts back.
        if (posted["enableWidget_status"].isBool()) mWidget.OnSwitch(widgetChange);
        return qxweb::Answer(t, qxweb::Result(title, true));
    }
    // Texts are stored as posted, an empty one too; only the secret keeps its stored value when
    // the page posts it empty (its field never shows it).
    for (const char* key : {"paypal_email", "client_id", "redirect_uri", "api_url", "oauth_auth_url", "ipn_url",
                            "ipn_url_sandbox", "donate_url"})
        if (posted[key].isString()) c.SetString(Key(key), posted[key].asString().c_str());
    qxweb::CopyPostedTexts(posted, c, {"client_secret"});
    if (posted["ipn_sandbox"].isBool()) c.SetBool(Key("ipn_sandbox"), posted["ipn_sandbox"].asBool());
    if (!held.Save()) return qxweb::NotStored(t, title);
    return qxweb::Answer(t, qxweb::Result(title, true));
}

// Starts the sign-in by sending the browser to PayPal. Issue creates the state that AnswerToken
// must get back, and both use the same monotonic clock in milliseconds, so that its age can be
// judged. The return address is encoded because its own colon, slashes or ampersands would
// otherwise break the query.
uint32 cQXPaypal::AnswerAuth(cHttpTransaction* t) {
    const cZKString state = mOAuthStates.Issue(ZKTime::TicksNow() / 1000000ull);
    std::string url = Setting("oauth_auth_url");
    url += "?flowEntry=static&client_id=";
    url += cZKString(Setting("client_id").c_str()).UriEncode().GetString();
    url += "&response_type=code&scope=openid&redirect_uri=";
    url += cZKString(Setting("redirect_uri").c_str()).UriEncode().GetString();
    url += "&state=";
    url += state.GetString();
    return static_cast<uint32>(t->SetRedirect(cZKString(url.c_str())));
}

uint32 cQXPaypal::AnswerToken(cHttpTransaction* t) {
    cConfig& query = t->mRequest.mQuery;
    const cZKString state = query.IsSwitchPresent(Key("state")) ? cZKString(query.GetString(Key("state"))) : cZKString();
    const std::string code =
        query.IsSwitchPresent(Key("code")) ? std::string(query.GetString(Key("code")).GetString()) : std::string();
    // Only a code that came back from the plugin's own sign-in request is exchanged.
    if (code.empty() || !mOAuthStates.Take(state, ZKTime::TicksNow() / 1000000ull)) {
        ZKLog(4, kLogNETW, "cQXPaypal - a sign-in return without a code or with an unknown or used state refused");
        t->mResponse.SetStatusCode(400);
        return static_cast<uint32>(t->SetJsonText("{\"result\":\"refused\"}", 21));
    }
    // Values are encoded one by one, since an ampersand or equals sign in the secret would
    // otherwise split the form. The redirect_uri has to equal the one AnswerAuth sent, or OAuth
    // refuses the exchange; changing the setting between the two steps breaks the sign-in.
    auto encoded = [](const std::string& v) { return std::string(cZKString(v.c_str()).UriEncode().GetString()); };
    const std::string form = "code=" + encoded(code) + "&grant_type=authorization_code&redirect_uri=" +
                             encoded(Setting("redirect_uri")) + "&client_id=" + encoded(Setting("client_id")) +
                             "&client_secret=" + encoded(Setting("client_secret"));
    mAuthStatus = "pending";
    mRequests.PostForm(mNetMan.Get(), Setting("api_url") + "/oauth/token", form,
                       [this](int32 status, const std::string& body) { OnTokenAnswer(status, body); });
    // Answers before PayPal has replied. The outcome shows later in mAuthStatus, which
    // OnTokenAnswer sets to "signed in" or "failed".
    return static_cast<uint32>(t->SetJsonText("{\"result\":\"pending\"}", 20));
}

// Stores the tokens all together or not at all. The reply must be a 200 with a JSON object, a
// non-empty access_token and a whole, positive expires_in; a number sent as a string is refused.
// On failure the tokens of an earlier sign-in stay as they are.
void cQXPaypal::OnTokenAnswer(int32 status, const std::string& body) {
    Json::Value reply;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const bool parsed = status == 200 && reader->parse(body.data(), body.data() + body.size(), &reply, &errors) &&
                        reply.isObject();
    if (!parsed || !reply["access_token"].isString() || reply["access_token"].asString().empty() ||
        !reply["expires_in"].isIntegral() || reply["expires_in"].asInt64() <= 0) {
        mAuthStatus = "failed";
        ZKLog(3, kLogNETW, "cQXPaypal - the sign-in failed (%d %s); nothing stored", status,
              ZKNet::HttpStatusText(static_cast<uint32>(status)));
        return;
    }
    const int64 expires = reply["expires_in"].asInt64();
    SetSetting("token", reply["access_token"].asString());
    // A reply without a refresh token clears the old one, so the stored pair comes from the same
    // sign-in.
    SetSetting("refresh_token", reply["refresh_token"].isString() ? reply["refresh_token"].asString() : std::string());
    mConfig->SetUint64(Key("token_expiry"), static_cast<uint64>(expires));
    // Wall-clock milliseconds at three quarters of the lifetime: still meaningful after a restart.
    const uint64 nowMs = static_cast<uint64>(ZKTime::WallNowNs() / 1000000);
    // Seconds times 750 is three quarters of the lifetime in milliseconds: 32400 s gives 24300000
    // ms, which is 6 hours 45 minutes from now.
    mConfig->SetUint64(Key("token_expiryts"), nowMs + static_cast<uint64>(expires) * 750ull);
    mConfig->Save();
    mAuthStatus = "signed in";
    ZKLog(6, kLogNETW, "cQXPaypal - signed in; the token expires in %lld seconds", static_cast<long long>(expires));
    SendWidgetStatus();
}

// --- Notifications ------------------------------------------------------------------------------

cQXPaypal::tFields cQXPaypal::ReadForm(const std::string& form) {
    tFields raw;
    size_t at = 0;
    while (at < form.size()) {
        size_t end = form.find('&', at);
        if (end == std::string::npos) end = form.size();
        const std::string pair = form.substr(at, end - at);
        const size_t eq = pair.find('=');
        const std::string name = Decode(pair.substr(0, eq));
        // The first of several fields with the same name wins, and a part without a name, as
        // between two ampersands, is skipped. A name without an equals sign gets an empty value.
        if (!name.empty() && raw.find(name) == raw.end())
            raw[name] = eq == std::string::npos ? std::string() : Decode(pair.substr(eq + 1));
        at = end + 1;
    }
    const std::string charset = Lower(Field(raw, "charset"));
    const bool cp1252 = charset == "windows-1252";
    const bool latin1 = charset == "iso-8859-1" || charset == "latin1";
    tFields out;
    for (const auto& [name, value] : raw) out[name] = cp1252 || latin1 ? SingleByteToUtf8(value, cp1252) : ValidUtf8(value);
    return out;
}

// A 200 alone proves nothing; the word in the body decides. Example: " Verified" with a line break
// after it gives "VERIFIED", while an HTML page sent with status 200 gives "".
std::string cQXPaypal::Verdict(int32 status, const std::string& body) {
    if (status != 200) return std::string();
    const std::string word = Lower(Trim(body));
    if (word == "verified") return "VERIFIED";
    if (word == "invalid") return "INVALID";
    return std::string();
}

// Works on whole units and cents as integers, so no rounding creeps in. Examples: "12.5" gives
// "12.50" and "007" gives "7.00"; "12.", ".50", "-3.00", "1,000.00", "12.345" and "0.00" all give
// "".
std::string cQXPaypal::Amount(const std::string& text) {
    // Digits with at most two decimals; PayPal writes "12.34".
    size_t i = 0;
    uint64 whole = 0;
    // The bound stops the loop after the digit that takes the value to 1000000000 or more, long
    // before 64 bits could overflow. The largest amount accepted is 999999999.99.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && whole < 1000000000ull)
        whole = whole * 10 + static_cast<uint64>(text[i++] - '0');
    if (i == 0 || whole >= 1000000000ull) return std::string();
    uint64 cents = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        size_t digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 2) {
            cents = cents * 10 + static_cast<uint64>(text[i++] - '0');
            ++digits;
        }
        if (digits == 0) return std::string();
        // A single decimal is tenths: the 5 of "12.5" stands for 50 cents.
        if (digits == 1) cents *= 10;
    }
    // Anything left over refuses the text, such as a third decimal, a blank or a currency sign.
    if (i != text.size() || (whole == 0 && cents == 0)) return std::string();
    char out[32];
    std::snprintf(out, sizeof out, "%llu.%02llu", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(cents));
    return out;
}

// Decides what PayPal hears and whether it will send the notification again. 413 and 400 refuse
// one that is too large or no form, 503 asks for a repeat, and 200 also goes to those that are
// deliberately ignored. Returning 0 means the path or method is not handled here.
uint32 cQXPaypal::OnHttpIPN(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet && path.StartsWith(mUrlTest)) {
        t->mResponse.SetStatusCode(200);
        return static_cast<uint32>(t->SetContent(kVQContentText, cZKString("HELLO FROM QXPAYPAL ")));
    }
    if (method != cZKHttpRequest::kMethodPost || !path.StartsWith(mUrlIpn)) return 0;
    const cZKString& raw = t->mRequest.mRawBody;
    // Takes the longer of the raw and the parsed body, so the limit holds whichever of them
    // carries the content.
    const size_t size = std::max<size_t>(raw.Length(), t->mRequest.mBody.Length());
    if (size > kMaxNotificationBytes) {
        ZKLogPeer(3, kLogNETW, "cQXPaypal - a notification of %zu bytes refused (at most %zu)", size,
                  kMaxNotificationBytes);
        t->mResponse.SetStatusCode(413);
        return static_cast<uint32>(t->SetContent(kVQContentText, cZKString("")));
    }
    if (raw.Length() == 0 || t->mRequest.mContentType != cIZKPacketHeader::kFormUrlEncodedData) {
        ZKLogPeer(3, kLogNETW, "cQXPaypal - a notification that is no form refused");
        t->mResponse.SetStatusCode(400);
        return static_cast<uint32>(t->SetContent(kVQContentText, cZKString("")));
    }
    // PayPal only needs to hear that it arrived; the verdict follows on our own request.
    t->mResponse.SetStatusCode(200);
    t->SetContent(kVQContentText, cZKString(""));
    if (!IsEnabled()) {
        ZKLog(4, kLogNETW, "cQXPaypal - a notification arrived while the plugin is off; ignored");
        return 1;
    }
    cPostBack postBack;
    // The raw body is kept, not the parsed fields: the post-back has to repeat the same fields in
    // the same order and encoding.
    postBack.mForm.assign(raw.GetString(), raw.Length());
    if (Field(ReadForm(postBack.mForm), "test_ipn") == "1") {
        if (!mConfig->GetBool(Key("ipn_sandbox"), false)) {
            ZKLog(3, kLogNETW, "cQXPaypal - a sandbox notification ignored (sandbox notifications are off)");
            return 1;
        }
        // Picks the endpoint for all tries and is stored with the row, so a resumed check goes to
        // the same place. CountPayment is not told about it and applies the same rules to both
        // kinds.
        postBack.mSandbox = true;
    }
    // Once answered, PayPal does not send it again: it is kept before the answer, and one that
    // cannot be kept is refused, so that PayPal sends it again later.
    if (!KeepPending(postBack)) {
        ZKLog(3, kLogNETW, "cQXPaypal - notification %s could not be stored; refused for PayPal to send again",
              Field(ReadForm(postBack.mForm), "txn_id").substr(0, 64).c_str());
        t->mResponse.SetStatusCode(503);
        return 1;
    }
    SendPostBack(std::move(postBack));
    return 1;
}

uint64 cQXPaypal::NowMs() { return ZKTime::TicksNow() / 1000000ull; }

// Sends now, queues or drops. It takes the post-back by value, so it belongs to exactly one place
// at a time: a request on its way, mQueued or mWaiting. New, resumed and retried ones all pass
// through here, which is what keeps mSending within its limit.
void cQXPaypal::SendPostBack(cPostBack postBack) {
    if (mNetMan.Get() == nullptr) return;  // shut down
    if (mSending >= kMaxPostBacksSent) {
        // A burst of notifications is answered first; their post-backs follow a few at a time.
        if (mQueued.size() >= kMaxQueuedPostBacks) {
            ZKLog(3, kLogNETW, "cQXPaypal - too many notifications wait for their validation; notification %s dropped",
                  Field(ReadForm(postBack.mForm), "txn_id").substr(0, 64).c_str());
            // The row goes too, so a dropped notification does not come back at the next start.
            Checked(postBack);
            return;
        }
        mQueued.push_back(std::move(postBack));
        return;
    }
    // Counted after the queue check, so time spent in mQueued does not use up a try, and before
    // the copy for the answer handler, so a retry knows how many went before.
    ++postBack.mTries;
    const std::string endpoint = Setting(postBack.mSandbox ? "ipn_url_sandbox" : "ipn_url");
    // The form follows unchanged: "txn_id=A1&mc_gross=5.00" is sent as
    // "cmd=_notify-validate&txn_id=A1&mc_gross=5.00".
    const std::string body = "cmd=_notify-validate&" + postBack.mForm;
    // The answer handler needs the post-back again when it has to be retried.
    auto shared = std::make_shared<cPostBack>(postBack);
    // Raised before the request starts, so that the handler's decrement has its counterpart even
    // if the answer comes at once.
    ++mSending;
    if (!mRequests.PostForm(mNetMan.Get(), endpoint, body, [this, shared](int32 status, const std::string& answer) {
            // The slot is freed first, the answer judged next, and only then is the queue served,
            // so a waiting post-back can take the slot that just opened.
            --mSending;
            OnPostBackAnswer(std::move(*shared), status, answer);
            SendQueuedPostBacks();
        })) {
        // The request never started, so the slot is given back and the failure counts as "no
        // answer" (status 0). The handler must not run as well in this case, or the slot would be
        // freed twice. The local postBack is still intact because the handler got a copy.
        --mSending;
        PostBackFailed(std::move(postBack), 0);
    }
}

// Fills the free slots in arrival order. The loop ends because each round takes one entry out, and
// with a slot free SendPostBack does not put it back into mQueued; one that fails at once goes to
// mWaiting.
void cQXPaypal::SendQueuedPostBacks() {
    while (mSending < kMaxPostBacksSent && !mQueued.empty() && mNetMan.Get() != nullptr) {
        cPostBack next = std::move(mQueued.front());
        mQueued.pop_front();
        SendPostBack(std::move(next));
    }
}

void cQXPaypal::OnPostBackAnswer(cPostBack postBack, int32 status, const std::string& body) {
    // No answer at all, or PayPal's server failing: the notification is still unjudged.
    if (status < 100 || (status >= 500 && status <= 599)) {
        PostBackFailed(std::move(postBack), status);
        return;
    }
    // The payment is read from the notification as received; the answer contributes only the
    // verdict. Any status other than the retried ones ends the check here, so a 404 or an unknown
    // word is logged and not tried again.
    const tFields fields = ReadForm(postBack.mForm);
    const std::string verdict = Verdict(status, body);
    if (verdict == "VERIFIED") {
        CountPayment(fields);
    } else if (verdict == "INVALID") {
        ZKLog(3, kLogNETW, "cQXPaypal - PayPal did not confirm notification %s; ignored",
              Field(fields, "txn_id").substr(0, 64).c_str());
    } else {
        ZKLog(3, kLogNETW, "cQXPaypal - the validation of notification %s failed (%d %s); ignored",
              Field(fields, "txn_id").substr(0, 64).c_str(), status, ZKNet::HttpStatusText(static_cast<uint32>(status)));
    }
    // The check has ended: the notification needs no keeping. Its row goes last, so that a stop
    // in between checks it again (a payment counted twice is refused by its transaction id).
    Checked(postBack);
}

// Gives a post-back its next due time, or gives it up after the last try. When the plugin was
// stopped meanwhile it returns at once and leaves the row, so that the next start checks the
// notification again.
void cQXPaypal::PostBackFailed(cPostBack postBack, int32 status) {
    if (mNetMan.Get() == nullptr) return;  // shut down
    const std::string txn = Field(ReadForm(postBack.mForm), "txn_id").substr(0, 64);
    const char* reason = status < 100 ? "no answer" : ZKNet::HttpStatusText(static_cast<uint32>(status));
    if (postBack.mTries >= kPostBackTries) {
        ZKLog(3, kLogNETW, "cQXPaypal - the validation of notification %s failed (%d %s); given up after %u tries",
              txn.c_str(), status, reason, postBack.mTries);
        Checked(postBack);
        return;
    }
    // mTries is at least 1 here, as SendPostBack has counted the failed try. The waits are 5, 10,
    // 20, 40 and 80 s after tries 1 to 5, 155 s in all, and a sixth failure ends it above.
    const uint64 waitMs = kFirstRetryMs << (postBack.mTries - 1);
    ZKLog(4, kLogNETW, "cQXPaypal - the validation of notification %s failed (%d %s), try %u of %u; again in %llu s",
          txn.c_str(), status, reason, postBack.mTries, kPostBackTries, static_cast<unsigned long long>(waitMs / 1000));
    if (mWaiting.size() >= kMaxWaitingPostBacks) {
        ZKLog(3, kLogNETW, "cQXPaypal - too many notifications wait for their validation; notification %s dropped",
              Field(ReadForm(mWaiting.front().mForm), "txn_id").substr(0, 64).c_str());
        // Must come before pop_front, which destroys the entry. The front is the one that has been
        // in the list longest, not the one due next.
        Checked(mWaiting.front());
        mWaiting.pop_front();
    }
    postBack.mDueMs = NowMs() + waitMs;
    // Appended at the end, so the list is not sorted by due time: a first failure due in 5 s can
    // stand behind a fifth one due in 80 s. That is why Update walks the whole list.
    mWaiting.push_back(std::move(postBack));
}

int32 cQXPaypal::Update(uint32, float) {
    if (mWaiting.empty() || mNetMan.Get() == nullptr) return 0;
    const uint64 now = NowMs();
    // Taken out first: a send that fails at once queues its post-back again.
    std::deque<cPostBack> due;
    for (auto it = mWaiting.begin(); it != mWaiting.end();) {
        // Being due does not mean being sent now; with all slots taken, SendPostBack moves the
        // entry on to mQueued.
        if (it->mDueMs <= now) {
            due.push_back(std::move(*it));
            it = mWaiting.erase(it);
        } else {
            ++it;
        }
    }
    for (cPostBack& postBack : due) SendPostBack(std::move(postBack));
    return 0;
}

// Checks the fields, finds the viewer, records the transaction, then posts the event. A refused
// notification is not recorded, so a payment first reported as pending can still count when its
// completed notification arrives under the same transaction id.
bool cQXPaypal::CountPayment(const tFields& fields) {
    const std::string txn = Field(fields, "txn_id");
    const std::string own = Lower(Trim(Setting("paypal_email")));
    const char* refusal = nullptr;
    const std::string amount = Amount(Field(fields, "mc_gross"));
    // Has to be the first test: with no address set, a notification without receiver_email would
    // otherwise compare equal to it.
    if (own.empty())
        refusal = "no PayPal address is set";
    else if (Lower(Trim(Field(fields, "receiver_email"))) != own)
        refusal = "it is for another receiver";
    else if (Field(fields, "payment_status") != "Completed")
        refusal = "the payment is not completed";
    else if (amount.empty())
        refusal = "the amount is not positive";
    else if (txn.empty() || txn.size() > 64)
        refusal = "it has no transaction id";
    if (refusal != nullptr) {
        ZKLog(4, kLogNETW, "cQXPaypal - notification %s not counted: %s", txn.substr(0, 64).c_str(), refusal);
        return false;
    }
    uint32 viewer = 0;
    const std::string custom = Field(fields, "custom");
    // Reads back what TokenDonate put into the link: "viewer:42" leaves "42" after the seven
    // characters of the prefix. The id is used only when such a viewer exists; otherwise the
    // payment still counts, with viewer 0.
    if (custom.rfind("viewer:", 0) == 0) {
        const uint32 id = qxweb::DecimalOrZero(cZKString(custom.substr(7).c_str()));
        cQXViewer known;
        if (id != 0 && known.SelectById(id)) viewer = id;
    }
    int32 changed = 0;
    const bool ran = qxdb::RunOnDatabase<cInsertTxn>(
        "cInsertTxn_qxpaypal",
        [&](cInsertTxn& q) {
            q.mTxnId.Set(txn.c_str());
            q.mAmount.Set(amount.c_str());
            q.mViewer.Set(viewer);
        },
        [&](cInsertTxn& q) { changed = q.GetChangeCount(); });
    // The insert is both the record and the test for a repeat, with no separate lookup before it.
    // It comes before the event, so a transaction id that is already stored cannot post a second
    // one.
    if (!ran || changed == 0) {
        ZKLog(4, kLogNETW, "cQXPaypal - notification %s not counted: %s", txn.c_str(),
              ran ? "the transaction was counted before" : "it could not be stored");
        return false;
    }
    // The outer Trim removes the joining blank when one of the names is missing, and leaves an
    // empty string when both are, so the business name and then "Anonymous" can take over.
    std::string name = Trim(Trim(Field(fields, "first_name")) + " " + Trim(Field(fields, "last_name")));
    if (name.empty()) name = Trim(Field(fields, "payer_business_name"));
    if (name.empty()) name = "Anonymous";
    ZKLog(4, kLogNETW, "cQXPaypal - donation %s of %s %s counted", txn.c_str(), amount.c_str(),
          Field(fields, "mc_currency").c_str());
    // The payment is already recorded at this point, so it counts even when no event can be
    // posted.
    if (mEvents.Get() == nullptr) return true;
    tAutoRefCount<cChannelDonation> e(new ZK_NEW(kMemEvents, cChannelDonation::kName) cChannelDonation());
    if (e.Get() == nullptr) return true;
    e->mService = kPluginId;
    e->mViewerId = viewer;
    e->mNick = name.c_str();
    e->mAmount = amount.c_str();
    e->mCurrency = Field(fields, "mc_currency").c_str();
    e->mMessage = Field(fields, "memo").c_str();
    e->mTransactionId = txn.c_str();
    mEvents->PostEvent(e.Get());
    return true;
}

// Builds the donation link, or an empty text while the plugin is off or has no address. For viewer
// 42 it ends in "&custom=viewer%3a42", where %3a is the encoded colon; PayPal returns the custom
// field in the notification, and CountPayment takes the viewer from it. Without a viewer id the
// field is left out.
cZKString cQXPaypal::TokenDonate(const cZKString&, cIConfig* params) {
    const std::string business = Setting("paypal_email");
    if (!IsEnabled() || business.empty()) return cZKString("");
    std::string url = Setting("donate_url") + "?business=" + cZKString(business.c_str()).UrlEncode().GetString();
    const uint32 viewer = params != nullptr ? params->GetUint32(Key("viewerid"), 0) : 0;
    if (viewer != 0) url += "&custom=viewer%3a" + std::to_string(viewer);
    return cZKString(url.c_str());
}

namespace {
cIPlugin* CreatecQXPaypal() { return new ZK_NEW(kMemMisc, "cQXPaypal") cQXPaypal(); }
// Its constructor runs during static initialisation and registers the factory under the plugin's
// id; nothing else here refers to it.
const cQXPluginRegistration kRegistration(cQXPaypal::kPluginId, &CreatecQXPaypal);
}  // namespace
