#include "qxgracenote.h"

#include <algorithm>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "qxxmlgracenote.h"
#include "vqhttpd.h"
#include "zkassert.h"
#include "zkhttprequest.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kToken = "qxgracenote_search";

std::string Escaped(const std::string& text) { return cZKString(text.c_str()).XmlEscape(false).GetString(); }

std::string Member(const Json::Value& album, const char* name) {
    const Json::Value& v = album.isObject() ? album[name] : Json::Value::nullSingleton();
    return v.isString() ? v.asString() : std::string();
}

std::string Text(cIConfig* params, const char* key) { return params->GetString(Key(key)).GetString(); }

}  // namespace

cQXGracenote::cQXGracenote()
    : mUrlDataPlugin("/plugin/qxgracenote/data/plugin"), mUrlConfigPlugin("/plugin/qxgracenote/config/plugin") {}

cQXGracenote::~cQXGracenote() { Shutdown(); }

std::string cQXGracenote::Setting(const char* key) const {
    if (mConfig.Get() == nullptr) return std::string();
    return mConfig->GetString(Key(key)).GetString();
}

bool cQXGracenote::Init(uint32 number) {
    mNumber = number;
    if (!qxplugin::FindServices("cQXGracenote", mNetMan, mEvents)) return false;
    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr) {
        if (!config->Load(Key(kPluginId))) {
            config->SetBool(kKey_pluginEnabled, false);
            config->SetUint32(Key("defaultQueryResults"), 5);
            // The service's ids of this client are settings with the built-in values; a stored
            // user id (the streamer's own) is kept over restarts.
            config->SetString(Key("client_id"), kDefaultClientId);
            config->SetString(Key("userid"), kDefaultUserId);
        }
        if (Setting("api_url").empty()) config->SetString(Key("api_url"), kDefaultApiUrl);
        if (Setting("client_id").empty()) config->SetString(Key("client_id"), kDefaultClientId);
        config->Save();
    }
    mRequests.Open();

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        qxweb::AddRoutes<cQXGracenote>(
            web.Get(), this,
            {{&mUrlDataPlugin, cZKHttpRequest::kMethodGet, &cQXGracenote::OnHttp, "cQXGracenote::OnHttp"},
             {&mUrlConfigPlugin, cZKHttpRequest::kMethodPost, &cQXGracenote::OnHttp, "cQXGracenote::OnHttp"}});
    }
    qxplugin::AnswerDataQueries(mEvents.Get(), this, &cQXGracenote::OnDataQuery, kPluginId, "cQXGracenote::OnDataQuery",
                                mOnDataQuery);

    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) {
        qxplugin::AddToken(mScript.Get(), kToken,
                           qxplugin::TokenHelp(kToken, "result with title,artist,album,year"),
                           qxplugin::TokenParams({"title", "artist", "album", {"numresults", 1u}}),
                           [this](const cZKString& n, cIConfig* v) { return OnSearchToken(n, v); });
    }
    ApiRegister();
    return true;
}

bool cQXGracenote::Shutdown() {
    mRequests.Close();
    qxplugin::TakeBack(this, mScript, {kToken}, mEvents, mNetMan, mOnDataQuery);
    return true;
}

int32 cQXGracenote::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- Requests to the service ------------------------------------------------------------------

std::string cQXGracenote::RegisterBody() const {
    return "<QUERIES><QUERY CMD=\"REGISTER\"><CLIENT>" + Escaped(Setting("client_id")) +
           "</CLIENT></QUERY></QUERIES>";
}

std::string cQXGracenote::SearchBody(const cSearch& search) const {
    std::string body = "<QUERIES><LANG>eng</LANG><AUTH><CLIENT>" + Escaped(Setting("client_id")) + "</CLIENT><USER>" +
                       Escaped(Setting("userid")) + "</USER></AUTH><QUERY CMD=\"ALBUM_SEARCH\">";
    if (!search.mArtist.empty()) body += "<TEXT TYPE=\"ARTIST\">" + Escaped(search.mArtist) + "</TEXT>";
    if (!search.mTitle.empty()) body += "<TEXT TYPE=\"TRACK_TITLE\">" + Escaped(search.mTitle) + "</TEXT>";
    if (!search.mAlbum.empty()) body += "<TEXT TYPE=\"ALBUM_TITLE\">" + Escaped(search.mAlbum) + "</TEXT>";
    if (!search.mArtist.empty() && !search.mTitle.empty() && !search.mAlbum.empty())
        body += "<MODE>SINGLE_BEST_COVER</MODE><OPTION><PARAMETER>COVER_SIZE</PARAMETER>"
                "<VALUE>THUMBNAIL,SMALL,MEDIUM,LARGE,XLARGE</VALUE>";
    else
        body += "<OPTION><PARAMETER>SELECT_EXTENDED</PARAMETER><VALUE>COVER, MOOD, TEMPO</VALUE>";
    body += "</OPTION></QUERY></QUERIES>";
    return body;
}

bool cQXGracenote::ApiRegister() {
    if (!Setting("userid").empty()) return false;
    // The answer holds the user id the service hands out: only its status is logged.
    return mRequests.Post(mNetMan.Get(), Setting("api_url"), RegisterBody(), "text/xml",
                          [](int32 status, const std::string&) {
                              if (status != 200) ZKDebugLog("GN register FAILED: %d", static_cast<int>(status));
                          });
}

bool cQXGracenote::ApiSearch(const cSearch& search, cQXRequests::tReply reply) {
    return mRequests.Post(mNetMan.Get(), Setting("api_url"), SearchBody(search), "text/xml", std::move(reply));
}

Json::Value cQXGracenote::ReadAnswer(int32 status, const std::string& body, uint32 most) {
    Json::Value result(Json::objectValue);
    if (status != 200) {
        result["found"] = false;
        ZKDebugLog("cQXGracenote::API_Search Response: %d\n%s", static_cast<int>(status), body.c_str());
        return result;
    }
    most = std::min(std::max<uint32>(most, 1), kMaxAlbums);
    Json::Value albums(Json::arrayValue);
    bool found = false;
    cXmlGracenote reader;
    const bool parsed = reader.ParseBytes(body.data(), body.size(), [&](const Json::Value& album) {
        found = true;
        if (albums.size() < most) albums.append(album);
        return true;
    });
    if (found) result["found"] = true;
    if (!parsed) {
        result["found"] = false;
        ZKLog(5, kLogNETW, "cQXGracenote::API_Search - the answer is no well-formed album list");
    }
    result["gn"] = albums;
    return result;
}

std::string cQXGracenote::AlbumLine(const Json::Value& album) {
    return cZKString::Formatted("%s(%s) %s - %s", Member(album, "album").c_str(), Member(album, "year").c_str(),
                                Member(album, "artist").c_str(), Member(album, "title").c_str())
        .GetString();
}

// --- Data queries and the token ---------------------------------------------------------------

uint32 cQXGracenote::OnDataQuery(cDataQuery* query) {
    if (query == nullptr || query->IsAnswer() || mEvents.Get() == nullptr) return 1;
    const cZKString& action = query->mAction;
    const bool search = action == "search_all" || action == "search_title_artist" || action == "search_title";
    const bool registered = !Setting("userid").empty();
    if (registered && !search) {
        ZKLog(6, kLogMAIN, "cQXGracenote::OnDataQuery - unknown query kind from %s", query->mSource.GetString());
        return 1;
    }
    tAutoRefCount<cDataQuery> reply(query->MakeAnswer(GetId(), cZKString()));
    if (reply.Get() == nullptr) return 1;
    Json::Value notFound(Json::objectValue);
    notFound["found"] = false;
    if (!registered) {
        AnswerQuery(reply.Get(), notFound);
        return 1;
    }
    cSearch s;
    s.mArtist = query->mParameters.GetString(Key("artist")).GetString();
    s.mTitle = query->mParameters.GetString(Key("title")).GetString();
    s.mAlbum = query->mParameters.GetString(Key("album")).GetString();
    // The reply travels with the request and is posted when the answer is read.
    const bool sent = ApiSearch(s, [this, reply](int32 status, const std::string& body) {
        AnswerQuery(reply.Get(), ReadAnswer(status, body, kMaxAlbums));
    });
    if (!sent) AnswerQuery(reply.Get(), notFound);
    return 1;
}

void cQXGracenote::AnswerQuery(cDataQuery* reply, const Json::Value& result) {
    reply->mText.AssignJson(result);
    reply->mDataType = cDataQuery::kDataTypeJson;
    if (mEvents.Get() != nullptr) mEvents->PostEvent(reply);
}

cZKString cQXGracenote::OnSearchToken(const cZKString&, cIConfig* params) {
    if (!IsEnabled() || params == nullptr || params->GetUint32(Key("viewerid"), 0) == 0) return cZKString("");
    cSearch s;
    s.mTitle = Text(params, "title");
    s.mArtist = Text(params, "artist");
    s.mAlbum = Text(params, "album");
    if (s.mTitle.empty() && s.mArtist.empty() && s.mAlbum.empty()) return cZKString("");
    cChatTarget target;
    target.mService = params->GetString(Key("service"));
    target.mChannel = params->GetString(Key("channelname"));
    target.mChannelId = params->GetUint32(Key("channelid"), 0);
    target.mMaxResults = params->GetUint32(Key("numresults"), 0);
    const bool sent = ApiSearch(s, [this, target](int32 status, const std::string& body) {
        SayResults(target, ReadAnswer(status, body, target.mMaxResults == 0 ? kMaxAlbums : target.mMaxResults));
    });
    return cZKString(sent ? "searching..." : "search unavailable");
}

void cQXGracenote::SayResults(const cChatTarget& target, const Json::Value& result) {
    Say(target, "Song search results");
    for (const Json::Value& album : result["gn"]) Say(target, AlbumLine(album));
}

void cQXGracenote::Say(const cChatTarget& target, const std::string& text) {
    if (mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (m.Get() == nullptr) return;
    // The bot's line, never a template: the service's texts are said as they are.
    m->mService = "qx";
    m->mNick = "qx";
    m->mFlags = kChannelMsgModerated | kChannelMsgReply;
    m->mTargetService = target.mService;
    m->mChannelId = target.mChannelId;
    m->mChannel = target.mChannel;
    m->mText = text.c_str();
    mEvents->PostEvent(m.Get());
}

// --- Routes -----------------------------------------------------------------------------------

uint32 cQXGracenote::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    if (path.StartsWith(mUrlDataPlugin)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        answer["api_url"] = Setting("api_url");
        if (mConfig.Get() != nullptr) {
            qxweb::ShowSecret(answer, *mConfig.Get(), "client_id");
            qxweb::ShowSecret(answer, *mConfig.Get(), "userid");
        }
        return qxweb::Answer(t, answer);
    }
    if (path.StartsWith(mUrlConfigPlugin)) {
        const char* const title = "Update Gracenote Plugin Setup";
        Json::Value posted;
        if (!qxweb::ReadJsonObject(t, "cQXGracenote::OnHttp(config/plugin)", posted))
            return qxweb::Answer(t, qxweb::Refusal(t, title, t->mBodyRefusal));
        // The page states the same limits.
        std::string refused;
        if (!qxweb::CheckFields(posted,
                                {qxweb::FlagField("pluginEnabled"), qxweb::TextField("api_url", kMaxAddressBytes),
                                 qxweb::TextField("client_id", kMaxIdBytes), qxweb::TextField("userid", kMaxIdBytes)},
                                refused))
            return qxweb::Refuse(t, title, refused);
        // Nothing could be asked without an address (and a start puts the default back).
        if (posted.isMember("api_url") && posted["api_url"].asString().empty())
            return qxweb::Refuse(t, title, "api_url must not be empty");
        if (mConfig.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
        const bool saved = qxweb::SaveChange(*mConfig, [&] {
            // A post without the switch keeps it.
            if (posted.isMember("pluginEnabled")) mConfig->SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
            mConfig->SetUint32(Key("defaultQueryResults"), 5);
            if (posted.isMember("api_url")) mConfig->SetString(Key("api_url"), posted["api_url"].asString().c_str());
            // An empty id keeps the stored one: the page never sees the ids.
            for (const char* key : {"client_id", "userid"})
                if (posted.isMember(key) && !posted[key].asString().empty())
                    mConfig->SetString(Key(key), posted[key].asString().c_str());
        });
        if (!saved) {
            ZKLog(3, kLogMAIN, "cQXGracenote - the settings could not be saved; nothing changed");
            return qxweb::NotStored(t, title);
        }
        return qxweb::Answer(t, qxweb::Result(title, true));
    }
    return 0;
}

namespace {
cIPlugin* CreatecQXGracenote() { return new ZK_NEW(kMemMisc, "cQXGracenote") cQXGracenote(); }
const cQXPluginRegistration kRegistration(cQXGracenote::kPluginId, &CreatecQXGracenote);
}  // namespace
