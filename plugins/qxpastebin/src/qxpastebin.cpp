// The Pastebin plugin's shell: settings, admin routes, script tokens and the "create" data query.
#include "qxpastebin.h"

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "qxevents.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kTokenTest = "qxpastebin_test";
const char* const kTokenClipboard = "qxpastebin_clipboard";

}  // namespace

// The default clipboard reader reports failure, so the clipboard token does nothing until another
// reader is assigned to mClipboard.
cQXPastebin::cQXPastebin()
    : mClipboard([](std::string&) { return false; }),
      mUrlDataPlugin("/plugin/qxpastebin/data/plugin"),
      mUrlConfigPlugin("/plugin/qxpastebin/config/plugin"),
      mUrlDataPastes("/plugin/qxpastebin/data/pastes"),
      mUrlDataPaste("/plugin/qxpastebin/data/paste"),
      mUrlDeletePaste("/plugin/qxpastebin/delete/paste"),
      mUrlCreatePaste("/plugin/qxpastebin/create/paste") {}

// Shutdown runs here even when Init returned early or Shutdown was called before, so it has to
// cope with members that were not set.
cQXPastebin::~cQXPastebin() { Shutdown(); }

// Without a configuration the answer is an empty string, as for a blank setting; callers test
// empty() and need no null check of their own.
std::string cQXPastebin::Setting(const char* key) const {
    if (mConfig.Get() == nullptr) return std::string();
    return mConfig->GetString(Key(key)).GetString();
}

void cQXPastebin::SetSetting(const char* key, const std::string& value) {
    if (mConfig.Get() != nullptr) mConfig->SetString(Key(key), value.c_str());
}

bool cQXPastebin::Init(uint32 number) {
    mNumber = number;
    // Nothing is opened or registered before this check, so a failed Init leaves no routes or
    // tokens behind.
    if (!qxplugin::FindServices("cQXPastebin", mNetMan, mEvents)) return false;
    cPluginConfig* config = cPluginConfig::Create();
    // Assigned before the defaults are filled in, because Setting and SetSetting work through
    // mConfig.
    mConfig = config;
    if (config != nullptr) {
        if (!config->Load(Key(kPluginId))) {
            config->SetBool(kKey_pluginEnabled, false);
            config->SetString(Key("api_dev_key"), "");
            config->SetString(Key("api_user_key"), "");
        }
        // Service addresses are settings (tests and proxies point them elsewhere); a stored
        // configuration of an older version gains the missing ones.
        if (Setting("api_url").empty()) SetSetting("api_url", kDefaultApiUrl);
        if (Setting("api_login_url").empty()) SetSetting("api_login_url", kDefaultLoginUrl);
        config->Save();
    }
    mRequests.Open();

    // The web server and, further down, the script service may be absent; Init then skips their
    // part and still returns true.
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 kGet = cZKHttpRequest::kMethodGet;
        const int32 kPost = cZKHttpRequest::kMethodPost;
        // All six routes lead to OnHttp, which tests path and method again. A new route needs an
        // entry here and a branch there.
        qxweb::AddRoutes<cQXPastebin>(web.Get(), this,
                                      {{&mUrlDataPlugin, kGet, &cQXPastebin::OnHttp, "cQXPastebin::OnHttp"},
                                       {&mUrlConfigPlugin, kPost, &cQXPastebin::OnHttp, "cQXPastebin::OnHttp"},
                                       {&mUrlDataPaste, kGet, &cQXPastebin::OnHttp, "cQXPastebin::OnHttp"},
                                       {&mUrlCreatePaste, kPost, &cQXPastebin::OnHttp, "cQXPastebin::OnHttp"},
                                       {&mUrlDataPastes, kGet, &cQXPastebin::OnHttp, "cQXPastebin::OnHttp"},
                                       {&mUrlDeletePaste, kPost, &cQXPastebin::OnHttp, "cQXPastebin::OnHttp"}});
    }
    qxplugin::AnswerDataQueries(mEvents.Get(), this, &cQXPastebin::OnDataQuery, kPluginId, "cQXPastebin::OnDataQuery",
                                mOnDataQuery);

    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) {
        // The handlers capture this, so the tokens must be gone before the object is.
        qxplugin::AddToken(mScript.Get(), kTokenTest, qxplugin::TokenHelp(kTokenTest, "url"), nullptr,
                           [this](const cZKString& n, cIConfig* v) { return TokenTest(n, v); });
        qxplugin::AddToken(
            mScript.Get(), kTokenClipboard,
            qxplugin::TokenHelp("create a paste using the current contents of the clipboard.  <br>NOTE: expiry must be a number "
                      "value between 0 - 8.  <br><ul><li>0=never, <li>1=10Mins, <li>2=1Hour, <li>3=1Day, <li>4=1Week, "
                      "<li>5=2Weeks, <li>6=1Month, <li>7=6Months, <li>8=1Year, <li>9=test(don't create one)</ul>", "---", "\"$(qxpastebin_clipboard, 9)\""),
            qxplugin::TokenParams({{"expiry", 1u}}),
            [this](const cZKString& n, cIConfig* v) { return TokenClipboard(n, v); });
    }
    return true;
}

bool cQXPastebin::Shutdown() {
    // Requests are closed before the services are given back, since the reply handlers use members
    // such as mEvents.
    mRequests.Close();
    qxplugin::TakeBack(this, mScript, {kTokenTest, kTokenClipboard}, mEvents, mNetMan, mOnDataQuery);
    return true;
}

int32 cQXPastebin::Update(uint32, float) {
    // ListPastes keeps the timing itself: it returns at once while no user key is stored or
    // mNextList is not yet past, so it can be called on every update.
    if (IsEnabled()) ListPastes();
    return 0;
}

int32 cQXPastebin::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXPastebin::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    const int32 method = t->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodGet) {
        // The grid's path is tested before the empty object's, which it starts with.
        if (path.StartsWith(mUrlDataPlugin)) return AnswerPlugin(t);
        if (path.StartsWith(mUrlDataPastes)) return AnswerPastes(t);
        if (path.StartsWith(mUrlDataPaste)) return AnswerEmpty(t);
    } else if (method == cZKHttpRequest::kMethodPost) {
        if (path.StartsWith(mUrlConfigPlugin)) return AnswerConfig(t);
        if (path.StartsWith(mUrlDeletePaste)) return AnswerDelete(t);
        // create/paste makes nothing: pastes come from the tokens and the data query.
    }
    // Zero leaves the request unanswered, for example a GET on config/plugin or a POST on
    // create/paste.
    return 0;
}

uint32 cQXPastebin::AnswerPlugin(cHttpTransaction* t) {
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = IsEnabled();
    answer["api_url"] = Setting("api_url");
    answer["api_login_url"] = Setting("api_login_url");
    answer["api_user_uid"] = Setting("api_user_uid");
    // "Signed in" means that a user key is stored; the service is not asked whether it still
    // accepts it.
    answer["signed_in"] = Setting("api_user_key").empty() ? "Not signed in" : "Signed in";
    // A secret goes out as empty text with a flag beside it, for example api_dev_key "" and
    // api_dev_key_set true.
    if (mConfig.Get() != nullptr)
        for (const char* secret : {"api_dev_key", "api_user_pwd", "api_user_key"})
            qxweb::ShowSecret(answer, *mConfig.Get(), secret);
    return qxweb::Answer(t, answer);
}

uint32 cQXPastebin::AnswerConfig(cHttpTransaction* t) {
    const char* const title = "Update Pastebin Plugin Setup";
    Json::Value posted;
    if (!qxweb::ReadJsonObject(t, "cQXPastebin::OnHttp(config/plugin)", posted))
        return qxweb::Refuse(t, title, t->mBodyRefusal);
    // The page's fields and what each takes (its definition.json shows the same); what a post
    // leaves out keeps its value.
    constexpr int64 kAddressBytes = 2048, kKeyBytes = 1024, kAccountBytes = 128;
    std::string refused;
    // The whole post is checked before anything is copied, so one wrong value leaves every setting
    // as it was.
    if (!qxweb::CheckFields(posted,
                            {qxweb::FlagField("pluginEnabled"), qxweb::TextField("api_url", kAddressBytes),
                             qxweb::TextField("api_login_url", kAddressBytes), qxweb::TextField("api_dev_key", kKeyBytes),
                             qxweb::TextField("api_user_uid", kAccountBytes), qxweb::TextField("api_user_pwd", kKeyBytes)},
                            refused))
        return qxweb::Refuse(t, title, refused);
    if (mConfig.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
    if (!ApplyPluginConfig(posted)) return qxweb::NotStored(t, title);
    // The result speaks for the stored settings. A login started by them is answered later, so a
    // refused login still shows as a successful update.
    return qxweb::Answer(t, qxweb::Result(title, true));
}

uint32 cQXPastebin::AnswerEmpty(cHttpTransaction* t) { return qxweb::Answer(t, Json::Value(Json::objectValue)); }

uint32 cQXPastebin::AnswerPastes(cHttpTransaction* t) {
    // A fresh list is asked for; this page shows the list as it stands.
    mNextList = 0;
    // The answer comes in later and replaces mPastes then, so the new list shows on the next grid
    // request.
    ListPastes();
    return qxweb::Grid(t, {}, [this](cDBPredicate& predicate, Json::Value& rows) {
        const int64 now = ZKTime::Now();
        // A negative offset starts at the first paste and a missing count gives ten rows. With 15
        // pastes, page 2 of 10 starts at index 10 and shows rows 11 to 15.
        const size_t first = static_cast<size_t>(std::max<int64>(0, predicate.GetOffset()));
        const size_t count = predicate.GetCount() > 0 ? static_cast<size_t>(predicate.GetCount()) : 10;
        for (size_t i = first; i < mPastes.size() && i < first + count; ++i) {
            const cQXPastebinPaste& p = mPastes[i];
            // The row id is the position in mPastes plus one; AnswerDelete turns it back into an
            // index.
            rows.append(qxweb::GridRow(static_cast<uint32>(i + 1), [&](Json::Value& cells) {
                cells.append(qxweb::EscapeText(p.mTitle.c_str(), false));
                cells.append(qxweb::EscapeText(p.mUrl.c_str(), false));
                // Shows the seconds left: at 1700000000 a date of 1700000030 gives 30, and a date
                // already past gives a negative number.
                cells.append(p.mExpireDate == 0 ? Json::Value("never") : Json::Value(static_cast<Json::Int64>(p.mExpireDate) - now));
            }));
        }
        // The grid needs the size of the whole list, not of the page, to work out its pages: 15
        // pastes at 10 a page make two.
        return static_cast<uint32>(mPastes.size());
    });
}

uint32 cQXPastebin::AnswerDelete(cHttpTransaction* t) {
    const uint32 id = qxweb::RequestId(t);
    // Valid ids run from 1 to the list's size, so with 15 pastes both 0 and 16 fail. The test
    // keeps id - 1 inside the vector.
    const bool known = id >= 1 && id <= mPastes.size();
    if (known) DeletePaste(mPastes[id - 1].mKey);
    Json::Value answer(Json::objectValue);
    answer["title"] = "Delete Paste";
    // "submitted" says that the row was known, not that the service has deleted the paste; that
    // answer comes later.
    answer["result"] = known ? "submitted" : "Failed";
    return qxweb::Answer(t, answer);
}

// --- Data query and tokens ----------------------------------------------------------------------

uint32 cQXPastebin::OnDataQuery(cDataQuery* query) {
    // The action is compared with its case, so "Create" is ignored.
    if (query == nullptr || !IsEnabled() || query->IsAnswer() || query->mAction != "create") return 0;
    // The id names the application setting that receives the paste's address once the service has
    // answered; an empty id stores nothing.
    const std::string id = query->mParameters.GetString(Key("id")).GetString();
    CreatePaste(query->mParameters.GetString(Key("title")).GetString(), query->mText.GetString(), 0,
                static_cast<int32>(query->mParameters.GetUint32(Key("expiry"), 0)), id);
    return 0;
}

cZKString cQXPastebin::TokenTest(const cZKString&, cIConfig* params) {
    // A missing or zero viewerid means that no viewer is behind the token, and nothing is pasted.
    if (IsEnabled() && params != nullptr && params->GetUint32(Key("viewerid"), 0) != 0)
        CreatePaste("test", "this is a test", 2, 1, std::string());
    return cZKString("");
}

cZKString cQXPastebin::TokenClipboard(const cZKString&, cIConfig* params) {
    // The configuration is required here because the hash and the serial number below are read
    // from it and written to it.
    if (!IsEnabled() || params == nullptr || params->GetUint32(Key("viewerid"), 0) == 0 || mConfig.Get() == nullptr)
        return cZKString("");
    std::string text;
    const uint32 expiry = params->GetUint32(Key("expiry"), 0);
    // These checks come before the hash is stored, so a rejected try does not count: expiry 9 and
    // then 3 with the same text still gets past the duplicate test.
    if (!mClipboard || !mClipboard(text) || expiry > 8) return cZKString("");
    cZKString hashed(text.c_str());
    const uint32 hash = hashed.GetHash();
    // Just the latest hash is kept: the same text twice in a row is refused, but it is taken again
    // after a different one.
    if (hash == mConfig->GetUint32(Key("lastClipboardHash"), 0)) return cZKString("You just pasted that clipboard dummy!");
    // The hash and the serial number are kept, and the paste made, only once they are stored: a
    // paste not stored is neither refused as a duplicate later nor numbered twice.
    const uint32 serial =
        mConfig->IsSwitchPresent(Key("clip_serialid")) ? mConfig->GetUint32(Key("clip_serialid"), 0) + 1 : 0;
    if (!qxweb::SaveChange(*mConfig.Get(), [&] {
            mConfig->SetUint32(Key("lastClipboardHash"), hash);
            mConfig->SetUint32(Key("clip_serialid"), serial);
        }))
        return cZKString("");
    // The serial starts at 0 while clip_serialid is absent, so the titles run "clip #0", "clip #1"
    // and so on.
    CreatePaste("clip #" + std::to_string(serial), text, 2, static_cast<int32>(expiry), std::string());
    return cZKString("");
}

namespace {
cIPlugin* CreatecQXPastebin() { return new ZK_NEW(kMemMisc, "cQXPastebin") cQXPastebin(); }
const cQXPluginRegistration kRegistration(cQXPastebin::kPluginId, &CreatecQXPastebin);
}  // namespace
