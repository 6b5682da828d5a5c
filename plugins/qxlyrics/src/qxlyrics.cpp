#include "qxlyrics.h"

#include <json/reader.h>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kToken = "qxlyrics_search";
const char* const kBotIcon = "/images/icons/chirpadoo-64.png";

}  // namespace

cQXLyrics::cQXLyrics()
    : mUrlDataPlugin("/plugin/qxlyrics/data/plugin"),
      mUrlConfigPlugin("/plugin/qxlyrics/config/plugin"),
      mUrlDataCurrent("/plugin/qxlyrics/data/current") {}

cQXLyrics::~cQXLyrics() { Shutdown(); }

std::string cQXLyrics::Setting(const char* key) const {
    if (mConfig.Get() == nullptr) return std::string();
    return mConfig->GetString(Key(key)).GetString();
}

bool cQXLyrics::Init(uint32 number) {
    mNumber = number;
    if (!qxplugin::FindServices("cQXLyrics", mNetMan, mEvents, mWebSocketD)) return false;
    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr) {
        if (!config->Load(Key(kPluginId))) {
            config->SetBool(kKey_pluginEnabled, false);
            config->SetUint32(Key("defaultQueryResults"), 5);
            config->SetString(Key("api_key"), "");
        }
        // The service's address is a setting (tests and proxies point it elsewhere).
        if (Setting("api_url").empty()) config->SetString(Key("api_url"), kDefaultApiUrl);
        config->Save();
    }
    mRequests.Open();

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 kGet = cZKHttpRequest::kMethodGet;
        const int32 kPost = cZKHttpRequest::kMethodPost;
        qxweb::AddRoutes<cQXLyrics>(web.Get(), this,
                                    {{&mUrlDataPlugin, kGet, &cQXLyrics::OnHttp, "cQXLyrics::OnHttp"},
                                     {&mUrlConfigPlugin, kPost, &cQXLyrics::OnHttp, "cQXLyrics::OnHttp"},
                                     {&mUrlDataCurrent, kGet, &cQXLyrics::OnHttp, "cQXLyrics::OnHttp"}});
    }
    qxplugin::AnswerDataQueries(mEvents.Get(), this, &cQXLyrics::OnDataQuery, kPluginId, "cQXLyrics::OnDataQuery",
                                mOnDataQuery);

    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) {
        qxplugin::AddToken(mScript.Get(), kToken, qxplugin::TokenHelp(kToken, "result with title,artist,album,year"),
                           qxplugin::TokenParams({"artist", "title"}),
                           [this](const cZKString& n, cIConfig* v) { return TokenSearch(n, v); });
    }
    return true;
}

bool cQXLyrics::Shutdown() {
    mRequests.Close();
    qxplugin::TakeBack(this, mScript, {kToken}, mEvents, mNetMan, mOnDataQuery);
    mWebSocketD = nullptr;
    return true;
}

int32 cQXLyrics::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- Token and lookup --------------------------------------------------------------------------

cZKString cQXLyrics::TokenSearch(const cZKString&, cIConfig* params) {
    if (!IsEnabled() || params == nullptr) return cZKString("qxlyrics is disabled");
    const std::string artist = params->GetString(Key("artist")).GetString();
    const std::string title = params->GetString(Key("title")).GetString();
    if (artist.empty() || title.empty()) return cZKString("lyrics search requires artist and title");
    SearchLyrics(artist, title);
    return cZKString("");
}

void cQXLyrics::SearchLyrics(const std::string& artist, const std::string& title) {
    std::string url = Setting("api_url");
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/api/music/lyric/";
    url += cZKString(artist.c_str()).UriEncode().GetString();
    url += "/";
    url += cZKString(title.c_str()).UriEncode().GetString();
    const std::string query = "apikey=" + std::string(cZKString(Setting("api_key").c_str()).UriEncode().GetString());
    if (!mRequests.Get(mNetMan.Get(), url, query, [this](int32 status, const std::string& body) { OnReply(status, body); }))
        ZKLog(3, kLogNETW, "cQXLyrics::SearchLyrics - the request could not be sent");
}

void cQXLyrics::OnReply(int32 status, const std::string& body) {
    Json::Value reply;
    const bool json = Json::Reader().parse(body, reply, false);
    if (status == 200) {
        if (!json || !reply.isObject()) {
            ZKLog(3, kLogNETW, "cQXLyrics::API_apiseeds - the reply is no JSON object");
            return;
        }
        mCurrent = reply;
        Json::Value message(Json::objectValue);
        message["service"] = kPluginId;
        message["feed"] = "dashboard";
        message["widget"] = kPluginId;
        message["control"] = "openurl";
        message["data"]["url"] = kViewerPage;
        if (mWebSocketD.Get() != nullptr) mWebSocketD->SendJson(cZKString(kKey_ChirpadooWS.GetKeyName()), message);
    } else if (status == 403) {
        if (!json || !reply.isObject() || !reply["error"].isString()) {
            ZKLog(3, kLogNETW, "cQXLyrics::API_apiseeds (403) - the refusal holds no error text");
            return;
        }
        PostNotice(reply["error"].asString());
    } else if (status == 404) {
        PostNotice("Lyrics not found");
    } else {
        ZKLog(5, kLogNETW, "cQXLyrics::API_apiseeds (%d)", static_cast<int>(status));
    }
}

void cQXLyrics::PostNotice(const std::string& text) {
    if (mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> message(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (message.Get() == nullptr) return;
    // Local bot output without the template bit: the service's text is never expanded.
    message->mFlags = kChannelMsgModerated | kChannelMsgReply | kChannelMsgLocal;
    message->mService = "qx";
    message->mNick = "qx";
    message->mText = text.c_str();
    message->mIcon = kBotIcon;
    mEvents->PostEvent(message.Get());
}

// --- Routes and data queries -------------------------------------------------------------------

uint32 cQXLyrics::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    if (path.StartsWith(mUrlDataCurrent)) return qxweb::Answer(t, mCurrent);
    if (path.StartsWith(mUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        answer["api_url"] = Setting("api_url");
        if (mConfig.Get() != nullptr) qxweb::ShowSecret(answer, *mConfig.Get(), "api_key");
        return qxweb::Answer(t, answer);
    }
    if (path.StartsWith(mUrlConfigPlugin)) {
        const char* const title = "Update Lyrics Plugin Setup";
        if (mConfig.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
        Json::Value posted;
        if (!qxweb::ReadJsonObject(t, "cQXLyrics::OnHttp(config/plugin)", posted))
            return qxweb::Refuse(t, title, t->mBodyRefusal);
        // The page's fields and what each takes, as its definition shows them.
        std::string refused;
        if (!qxweb::CheckFields(posted,
                                {qxweb::FlagField("pluginEnabled"), qxweb::TextField("api_key", kApiKeyBytes),
                                 qxweb::TextField("api_url", kAddressBytes)},
                                refused))
            return qxweb::Refuse(t, title, refused);
        // An empty address would be the default one again at the next start: not what was posted.
        if (posted.isMember("api_url") && posted["api_url"].asString().empty())
            return qxweb::Refuse(t, title, "api_url must not be empty");
        cIConfig& c = *mConfig.Get();
        const bool saved = qxweb::SaveChange(c, [&] {
            // A post without the switch keeps it.
            if (posted.isMember("pluginEnabled")) c.SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
            // An empty or missing key keeps the stored one: the page never sees it.
            if (posted.isMember("api_key") && !posted["api_key"].asString().empty())
                c.SetString(Key("api_key"), posted["api_key"].asCString());
            if (posted.isMember("api_url")) c.SetString(Key("api_url"), posted["api_url"].asCString());
        });
        if (!saved) {
            ZKLog(3, kLogMAIN, "cQXLyrics - the settings could not be saved; nothing changed");
            return qxweb::NotStored(t, title);
        }
        return qxweb::Answer(t, qxweb::Result(title, true));
    }
    return 0;
}

uint32 cQXLyrics::OnDataQuery(cDataQuery*) {
    // Nothing is asked of this plugin; the subscription only keeps queries for it from others.
    return 0;
}

namespace {
cIPlugin* CreatecQXLyrics() { return new ZK_NEW(kMemMisc, "cQXLyrics") cQXLyrics(); }
const cQXPluginRegistration kRegistration(cQXLyrics::kPluginId, &CreatecQXLyrics);
}  // namespace
