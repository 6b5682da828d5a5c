// The Steam plugin: settings, admin routes, script tokens and the Steam Web API calls. Every
// answer is handled on the main thread, so the settings have one writer at a time.
#include "qxsteam.h"

#include <json/reader.h>

#include <memory>
#include <sstream>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxevents.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kTokenId = "qxsteam_id";
const char* const kTokenInfo = "qxsteam_info";
const char* const kTokenStatus = "qxsteam_status";

std::string Encoded(const std::string& text) { return cZKString(text.c_str()).UrlEncode().GetString(); }

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// The monotonic clock in ms (a test drives it by hand).
uint64 Now() { return ZKTime::TicksNow() / 1000000ull; }

// The persona state's text; null for a state Steam may add later (the stored one stays).
const char* PersonaState(int64 state) {
    static const char* const kStates[] = {"offline", "online", "busy", "away", "snoozing", "wanting to trade",
                                          "wanting to play"};
    return state >= 0 && state < 7 ? kStates[state] : nullptr;
}

// One player of a profile-poll answer, read whole before anything is stored.
struct cPlayer {
    std::string mSteamId, mName, mAvatarS, mAvatarM, mAvatarL, mGameId, mGame;
    int64 mVisibility = 0, mState = 0;
    uint64 mCreated = 0;
    bool mPlaying = false;
};

// False (with the reason in `why`) when a member the profile needs is missing or misshapen.
bool ReadPlayer(const Json::Value& p, cPlayer& out, std::string& why) {
    if (!p.isObject()) return why = "a player that is no object", false;
    auto text = [&](const char* name, std::string& to) {
        if (!p[name].isString()) return why = std::string("no text \"") + name + "\"", false;
        to = p[name].asString();
        return true;
    };
    if (!text("steamid", out.mSteamId)) return false;
    out.mVisibility = p["communityvisibilitystate"].isIntegral() ? p["communityvisibilitystate"].asInt64() : 0;
    if (out.mVisibility != 3) return true;
    if (!text("personaname", out.mName) || !text("avatar", out.mAvatarS) || !text("avatarmedium", out.mAvatarM) ||
        !text("avatarfull", out.mAvatarL))
        return false;
    out.mState = p["personastate"].isIntegral() ? p["personastate"].asInt64() : 0;
    out.mCreated = p["timecreated"].isIntegral() && p["timecreated"].asInt64() >= 0 ? p["timecreated"].asUInt64() : 0;
    if (p.isMember("gameid") && !p["gameid"].isNull()) {
        if (!p["gameid"].isString() && !p["gameid"].isIntegral()) return why = "a misshapen \"gameid\"", false;
        out.mGameId = p["gameid"].asString();
        if (!text("gameextrainfo", out.mGame)) return false;
        out.mPlaying = true;
    }
    return true;
}

}  // namespace

cQXSteam::cQXSteam()
    : mUrlDataPlugin("/plugin/qxsteam/data/plugin"), mUrlConfigPlugin("/plugin/qxsteam/config/plugin") {}

cQXSteam::~cQXSteam() { Shutdown(); }

std::string cQXSteam::Setting(const char* key) const {
    if (mConfig.Get() == nullptr) return std::string();
    return mConfig->GetString(Key(key)).GetString();
}

void cQXSteam::SetSetting(const char* key, const std::string& value) {
    if (mConfig.Get() != nullptr) mConfig->SetString(Key(key), value.c_str());
}

uint64 cQXSteam::SteamId() const { return cZKString(Setting("steamid").c_str()).ToUint64(10); }

bool cQXSteam::Init(uint32 number) {
    mNumber = number;
    if (!qxplugin::FindServices("cQXSteam", mNetMan, mEvents)) return false;
    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config != nullptr) {
        if (!config->Load(Key(kPluginId))) {
            config->SetBool(kKey_pluginEnabled, false);
            for (const char* key : {"api_key", "steamnick", "steamurl", "steamid"}) SetSetting(key, "");
            config->SetBool(Key("enableAutoSetPlaying"), false);
        }
        // Service addresses are settings (tests and proxies point them elsewhere).
        if (Setting("api_url").empty()) SetSetting("api_url", kDefaultApiUrl);
        if (Setting("community_url").empty()) SetSetting("community_url", kDefaultCommunityUrl);
        config->Save();
    }
    mRequests.Open();
    mNextPoll = 0;
    mPollOut = false;

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        qxweb::AddRoutes<cQXSteam>(
            web.Get(), this,
            {{&mUrlDataPlugin, cZKHttpRequest::kMethodGet, &cQXSteam::OnHttp, "cQXSteam::OnHttpGet"},
             {&mUrlConfigPlugin, cZKHttpRequest::kMethodPost, &cQXSteam::OnHttp, "cQXSteam::OnHttpPost"}});
    }

    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() != nullptr) {
        cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        // The profile address as it stood at this start.
        tokens[Key(kTokenId)] = cToken(cZKString((Setting("community_url") + Setting("steamurl")).c_str()));
        qxplugin::AddToken(mScript.Get(), kTokenInfo, qxplugin::TokenHelp("returns streamer's steam info"),
                           qxplugin::TokenParams({}),
                           [this](const cZKString& n, cIConfig* v) { return TokenInfo(n, v); });
        qxplugin::AddToken(mScript.Get(), kTokenStatus, qxplugin::TokenHelp("returns steam status"), qxplugin::TokenParams({}),
                           [this](const cZKString& n, cIConfig* v) { return TokenStatus(n, v); });
    }
    return true;
}

bool cQXSteam::Shutdown() {
    mRequests.Close();
    mPollOut = false;
    qxplugin::TakeBack(this, mScript, {kTokenId, kTokenInfo, kTokenStatus}, mEvents, mNetMan);
    return true;
}

int32 cQXSteam::Update(uint32, float) {
    if (IsEnabled()) PollProfile();
    return 0;
}

int32 cQXSteam::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- Routes -------------------------------------------------------------------------------------

uint32 cQXSteam::OnHttp(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    if (t->mRequest.mMethod == cZKHttpRequest::kMethodGet && path.StartsWith(mUrlDataPlugin)) return AnswerPlugin(t);
    if (t->mRequest.mMethod == cZKHttpRequest::kMethodPost && path.StartsWith(mUrlConfigPlugin))
        return AnswerConfig(t);
    return 0;
}

uint32 cQXSteam::AnswerPlugin(cHttpTransaction* t) {
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = IsEnabled();
    answer["steamnick"] = Setting("steamnick");
    answer["steamurl"] = Setting("steamurl");
    answer["steamid"] = Json::UInt64(SteamId());
    answer["enableAutoSetPlaying"] = mConfig.Get() != nullptr && mConfig->GetBool(Key("enableAutoSetPlaying"), false);
    answer["api_url"] = Setting("api_url");
    answer["community_url"] = Setting("community_url");
    answer["state"] = Setting("state");
    answer["playing"] = Setting("gameextrainfo");
    if (mConfig.Get() != nullptr) qxweb::ShowSecret(answer, *mConfig.Get(), "api_key");
    return qxweb::Answer(t, answer);
}

uint32 cQXSteam::AnswerConfig(cHttpTransaction* t) {
    const char* const title = "Update Plugin Setup";
    Json::Value posted;
    if (!qxweb::ReadJsonObject(t, "cQXSteam::OnHttpPost", posted)) return qxweb::Refuse(t, title, t->mBodyRefusal);
    // The page's fields and what each takes, as its definition shows them; the Steam name is
    // shown only, and replaced by every profile poll.
    std::string refused;
    if (!qxweb::CheckFields(posted,
                            {qxweb::FlagField("pluginEnabled"), qxweb::TextField("api_key", kApiKeyBytes),
                             qxweb::TextField("steamurl", kProfileNameBytes), qxweb::FlagField("enableAutoSetPlaying"),
                             qxweb::TextField("steamnick", kProfileNameBytes),
                             qxweb::TextField("api_url", kAddressBytes), qxweb::TextField("community_url", kAddressBytes)},
                            refused)) {
        ZKLog(3, kLogMAIN, "cQXSteam::OnHttpPost - %s; nothing changed", refused.c_str());
        return qxweb::Refuse(t, title, refused);
    }
    // An empty address would be the default one again at the next start: not what was posted.
    for (const char* address : {"api_url", "community_url"})
        if (posted.isMember(address) && posted[address].asString().empty())
            return qxweb::Refuse(t, title, std::string(address) + " must not be empty");
    if (!ApplySetup(posted)) return qxweb::NotStored(t, title);
    return qxweb::Answer(t, qxweb::Result(title, true));
}

bool cQXSteam::ApplySetup(const Json::Value& posted) {
    if (mConfig.Get() == nullptr) return false;
    cIConfig& c = *mConfig.Get();
    // What the post leaves out keeps its value; an empty key keeps the stored one.
    const bool saved = qxweb::SaveChange(c, [&] {
        for (const char* key : {"pluginEnabled", "enableAutoSetPlaying"})
            if (posted[key].isBool()) c.SetBool(Key(key), posted[key].asBool());
        qxweb::CopyPostedTexts(posted, c, {"steamnick", "steamurl", "api_key", "api_url", "community_url"});
    });
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXSteam - the settings could not be saved; nothing changed");
        return false;
    }
    ResolveVanityName();
    return true;
}

// --- Tokens -------------------------------------------------------------------------------------

cZKString cQXSteam::TokenInfo(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString("");
    std::string text = Setting("community_url") + Setting("steamurl") + ": " + Setting("state");
    if (cZKString(Setting("gameid").c_str()).ToUint64(10) != 0) text += " playing " + Setting("gameextrainfo");
    return cZKString(text.c_str());
}

cZKString cQXSteam::TokenStatus(const cZKString&, cIConfig*) {
    return cZKString(("steam: " + Setting("state")).c_str());
}

// --- Steam Web API ------------------------------------------------------------------------------

std::string cQXSteam::Query(const std::string& idName, const std::string& id) const {
    return "key=" + Encoded(Setting("api_key")) + "&" + idName + "=" + Encoded(id) + "&format=json";
}

void cQXSteam::ResolveVanityName() {
    if (!IsEnabled() || Setting("api_key").empty() || Setting("steamurl").empty()) return;
    mRequests.Get(mNetMan.Get(), Setting("api_url") + "/ISteamUser/ResolveVanityURL/v0001/",
                  Query("vanityurl", Setting("steamurl")), [this](int32 status, const std::string& body) {
                      if (status != 200) {
                          ZKLog(5, kLogNETW, "cQXSteam - resolving the profile name failed: %d %s", status,
                                ZKNet::GetHttpStatusText(status).GetString());
                          return;
                      }
                      Json::Value answer;
                      if (!ParseJson(body, answer) || !answer.isObject() || !answer["response"].isObject() ||
                          !answer["response"]["steamid"].isString()) {
                          ZKLog(6, kLogNETW, "cQXSteam - Steam knows no such profile name, or answered no JSON");
                          return;
                      }
                      SetSetting("steamid", answer["response"]["steamid"].asString());
                      mConfig->Save();
                      PollProfile();
                      RequestOwnedGames();
                  });
}

void cQXSteam::PollProfile() {
    if (!IsEnabled()) return;
    const uint64 now = Now();
    // The clock first: most ticks end here, before any setting is read.
    if (mPollOut ? now - mPollSentAt < kPollGiveUpMs : mNextPoll != 0 && now <= mNextPoll) return;
    if (Setting("api_key").empty() || SteamId() == 0) return;
    if (mPollOut) {
        // Steam never answered: give that poll up; its late answer is ignored.
        ZKLog(5, kLogNETW, "cQXSteam - a profile poll went unanswered for %u s", static_cast<unsigned>(kPollGiveUpMs / 1000));
        mPollOut = false;
        mNextPoll = mPollSentAt + kPollGiveUpMs + kPollIntervalMs;
    }
    if (mNextPoll != 0 && now <= mNextPoll) return;  // 0: never polled, due at once
    const uint64 serial = ++mPollSerial;
    mPollOut = true;
    mPollSentAt = now;
    const bool sent = mRequests.Get(
        mNetMan.Get(), Setting("api_url") + "/ISteamUser/GetPlayerSummaries/v0002/",
        Query("steamids", Setting("steamid")),
        [this, serial](int32 status, const std::string& body) { OnPollAnswer(serial, status, body); });
    if (!sent) {
        mPollOut = false;
        mNextPoll = now + kPollIntervalMs;
    }
}

void cQXSteam::OnPollAnswer(uint64 serial, int32 status, const std::string& body) {
    if (!mPollOut || serial != mPollSerial) return;  // given up already
    mPollOut = false;
    mNextPoll = Now() + kPollIntervalMs;
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXSteam - the profile poll failed: %d %s", status, ZKNet::GetHttpStatusText(status).GetString());
        return;
    }
    ProcessPlayerSummaries(body);
}

void cQXSteam::ProcessPlayerSummaries(const std::string& body) {
    if (mConfig.Get() == nullptr) return;
    Json::Value answer;
    if (!ParseJson(body, answer) || !answer.isObject() || !answer["response"].isObject() ||
        !answer["response"]["players"].isArray()) {
        ZKLog(6, kLogNETW, "cQXSteam - the profile poll answered no player list");
        return;
    }
    const std::string steamId = Setting("steamid");
    for (const Json::Value& element : answer["response"]["players"]) {
        cPlayer p;
        std::string why;
        if (!ReadPlayer(element, p, why)) {
            ZKLog(6, kLogNETW, "cQXSteam - a profile left unread: %s", why.c_str());
            continue;
        }
        if (p.mSteamId != steamId || p.mVisibility != 3) continue;
        SetSetting("steamnick", p.mName);
        if (const char* state = PersonaState(p.mState)) SetSetting("state", state);
        mConfig->SetUint64(Key("account_created"), p.mCreated);
        SetSetting("avatar_s", p.mAvatarS);
        SetSetting("avatar_m", p.mAvatarM);
        SetSetting("avatar_l", p.mAvatarL);
        const bool announce = mConfig->GetBool(Key("enableAutoSetPlaying"), false);
        if (p.mPlaying && p.mGameId != Setting("gameid")) {
            SetSetting("gameid", p.mGameId);
            SetSetting("gameextrainfo", p.mGame);
            if (announce) AnnounceGame(p.mGame);
        } else if (!p.mPlaying && cZKString(Setting("gameid").c_str()).ToUint64(10) != 0) {
            SetSetting("gameid", "0");
            SetSetting("gameextrainfo", "");
            if (announce) AnnounceGame("");
        }
        mConfig->Save();
    }
}

void cQXSteam::AnnounceGame(const std::string& game) {
    if (mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelStatus> e(new ZK_NEW_TOP(kMemEvents, cChannelStatus::kName) cChannelStatus());
    e->mService = "qx";
    e->mStatus = kChannelStatusSetPlaying;
    e->mValue = game.c_str();
    mEvents->PostEvent(e.Get());
}

void cQXSteam::RequestOwnedGames() {
    if (!IsEnabled() || Setting("api_key").empty() || SteamId() == 0) return;
    // Nothing of the library is kept yet; the answer is only checked.
    mRequests.Get(mNetMan.Get(), Setting("api_url") + "/IPlayerService/GetOwnedGames/v0001/",
                  Query("steamid", Setting("steamid")), [](int32 status, const std::string& body) {
                      Json::Value answer;
                      if (status != 200)
                          ZKLog(5, kLogNETW, "cQXSteam - the owned-games request failed: %d %s", status,
                                ZKNet::GetHttpStatusText(status).GetString());
                      else if (!ParseJson(body, answer))
                          ZKLog(6, kLogNETW, "cQXSteam - the owned-games answer is no JSON");
                  });
}

namespace {
cIPlugin* CreatecQXSteam() { return new ZK_NEW(kMemMisc, "cQXSteam") cQXSteam(); }
const cQXPluginRegistration kRegistration(cQXSteam::kPluginId, &CreatecQXSteam);
}  // namespace
