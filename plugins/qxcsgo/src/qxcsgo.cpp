// The CS:GO game-state plugin: reports from the game, the overlay images and streak alerts, the
// settings routes and the image fields' media hooks.
#include "qxcsgo.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "media_model.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxoverlay_iface.h"
#include "qxpluginweb.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqsecret.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkassert.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprocess.h"
#include "zkservice.h"
#include "zktime.h"
#include "zkkeyname.h"

using namespace qxcsgo;

namespace {

const cZKString kUrlData("/plugin/qxcsgo/data/plugin");
const cZKString kUrlConfig("/plugin/qxcsgo/config/plugin");
const cZKString kUrlSetConfig("/plugin/qxcsgo/set/config");
const cZKString kUrlMedia("/media/qxcsgo");
const cZKString kUrlChannel("/plugin/qxcsgo/channel");
const cZKString kUrlGameState("/plugin/qxcsgo/gamestate");
const cZKString kUrlTest("/plugin/qxcsgo/test");
// No "." in it: the web server takes such a path for a file.
const cZKString kUrlGameStateConfig("/plugin/qxcsgo/data/gamestatecfg");

// At most this many splatters per call of the test route or the token.
constexpr uint32 kMaxSplatters = 10;
// A refused report is logged at most once in this many milliseconds: the game repeats its
// reports several times a second.
constexpr uint64 kRefusalLogMs = 60000;
// Of a faulty report's body, the log keeps this many bytes.
constexpr size_t kLoggedBody = 4096;
// The largest game-state report taken; the game's reports are a few KiB.
constexpr uint64 kMaxReportBytes = 64 * 1024;

const cAssetKey kTokenBlood = cAssetKey::FromText("qxcsgo_blood");
const cAssetKey kChanged = cAssetKey::FromText("somethingChanged");

using zkkeyname::Key;

bool Is(cHttpTransaction* transaction, const cZKString& route) {
    return transaction->mRequest.mUrl.StartsWith(route);
}

// One setting of the page: the name it is posted under, its configuration key and its kind.
struct cSetting {
    std::string mPosted;
    std::string mKey;
    bool mSwitch;
};

// The sixteen fields of each side, in the page's order; the switches are the "enable" ones.
const char* const kSideFields[] = {"enableHelmet", "enableHelmetAlways", "helmetImage", "helmetImageX",
                                   "helmetImageY", "helmetImageXScale", "helmetImageYScale", "helmetImageRot",
                                   "enableArmour", "enableArmourAlways", "armourImage", "armourImageX",
                                   "armourImageY", "armourImageXScale", "armourImageYScale", "armourImageRot"};
bool IsSwitchField(const std::string& field) { return field.compare(0, 6, "enable") == 0; }

// The 38 settings the page posts, in the order they are applied.
const std::vector<cSetting>& Settings() {
    static const std::vector<cSetting> settings = [] {
        std::vector<cSetting> list = {{"pluginEnabled", "pluginEnabled", true},
                                      {"bloodSetup[enableBlood]", "enableBlood", true},
                                      {"bloodSetup[bloodDelay]", "bloodDelay", false},
                                      {"bloodSetup[bloodImage]", "bloodImage", false},
                                      {"killstreakSetup[enableOverlay]", "killEnableOverlay", true},
                                      {"diestreakSetup[enableOverlay]", "deathEnableOverlay", true}};
        for (const char* team : {"ct", "t"})
            for (const char* field : kSideFields)
                list.push_back({std::string(team) + "Setup[" + field + "]", std::string(team) + "_" + field,
                                IsSwitchField(field)});
        return list;
    }();
    return settings;
}

// False with `message` naming the first posted setting outside its rule: switches, media ids,
// positions in pixels on an 8K screen, rotations in degrees, scales in tenths, and the splatter's
// time on screen in milliseconds, as the page bounds them. The page posts each under its form
// name ("bloodSetup[bloodDelay]").
bool CheckPosted(const Json::Value& body, const std::vector<cSetting>& settings, std::string& message) {
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    for (const cSetting& s : settings) {
        const std::string& name = s.mKey;
        qxweb::cFieldRule rule = qxweb::IntField(s.mPosted.c_str(), 0, kAll32);
        if (s.mSwitch)
            rule = qxweb::FlagField(s.mPosted.c_str());
        else if (name == "bloodDelay")
            rule = qxweb::IntField(s.mPosted.c_str(), 1, 600000);
        else if (name.ends_with("Rot"))
            rule = qxweb::IntField(s.mPosted.c_str(), 0, 359);
        else if (name.ends_with("Scale"))
            rule = qxweb::IntField(s.mPosted.c_str(), 0, 1000);
        else if (name.ends_with("X"))
            rule = qxweb::IntField(s.mPosted.c_str(), 0, 7680);
        else if (name.ends_with("Y"))
            rule = qxweb::IntField(s.mPosted.c_str(), 0, 4320);
        if (!qxweb::CheckFields(body, {rule}, message)) return false;
    }
    return true;
}

// The page's upload fields and the keys that keep their media ids.
const struct {
    const char* mField;
    const char* mKey;
} kUploads[] = {{"bloodSetup_bloodImage_files", "bloodImage"},
                {"ctSetup_helmetImage_files", "ct_helmetImage"},
                {"ctSetup_armourImage_files", "ct_armourImage"},
                {"tSetup_helmetImage_files", "t_helmetImage"},
                {"tSetup_armourImage_files", "t_armourImage"}};

const char* const kKillLabels[] = {"", "Go get em tiger!", "Tough guy", "Killer!", "Blood thirsty", "Wicked",
                                   "Unstoppable"};
const char* const kDeathLabels[] = {"", "He's dead Jim", "\"THAT\" guy", "ER Patient", "Zombie boy",
                                    "Walking dead", "Mr. Body"};

cZKString AppSetting(const cAssetKey& key) {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    return config != nullptr ? config->GetString(key) : cZKString();
}

// A report member of the wrong type: the handling stops there.
struct cBadReport : std::runtime_error {
    cBadReport() : std::runtime_error("report member of the wrong type") {}
};

cZKString Text(const Json::Value& value) {
    if (!value.isString()) throw cBadReport();
    return cZKString(value.asCString());
}

// The address of media row `id`'s file on this server; false when there is no such row.
bool ImageUrl(uint32 id, std::string& url) {
    cMedia media;
    if (id == 0 || !media.SelectById(id)) return false;
    url = std::string(AppSetting(kKey_HTTPD).GetString()) + media.mFilename.c_str();
    return true;
}

// A missing member reads 0; a negative or non-numeric one is refused.
uint32 Unsigned(const Json::Value& value) {
    if (value.isNull()) return 0;
    if (!value.isNumeric() || !value.isConvertibleTo(Json::uintValue)) throw cBadReport();
    return value.asUInt();
}

int32 Signed(const Json::Value& value) {
    if (value.isNull()) return 0;
    if (!value.isNumeric() || !value.isConvertibleTo(Json::intValue)) throw cBadReport();
    return value.asInt();
}

// A count asked for: digits only (else 0); a number too large for 32 bits is the largest.
uint32 Count(const cZKString& text) {
    uint64 n = 0;
    for (uint32 i = 0; i < text.Length(); ++i) {
        const char c = text.GetString()[i];
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64>(c - '0');
        if (n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<uint32>(n);
}

bool Present(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) && !object[name].isNull();
}

// True when the report's player is the account the game runs under.
bool IsStreamer(const Json::Value& report) {
    const Json::Value& provider = report["provider"];
    const Json::Value& player = report["player"];
    if (!Present(provider, "steamid") || !Present(player, "steamid")) return false;
    const Json::Value& own = provider["steamid"];
    const Json::Value& shown = player["steamid"];
    return own.isString() && shown.isString() && own.asString().size() > 0 && own.asString() == shown.asString();
}

}  // namespace

cQXCSGO::cQXCSGO() = default;

cQXCSGO::~cQXCSGO() { Shutdown(); }

uint64 cQXCSGO::NowMs() const {
    return mClock ? mClock() : ZKTime::TicksNow() / cTimer::GetTicksPerUnit(kTimeMilliseconds);
}

bool cQXCSGO::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mWebSocketD.Get() == nullptr || connection.Get() == nullptr || script.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXCSGO::Init - a required service (websocket, database, script) is missing");
        mWebSocketD = nullptr;
        return false;
    }
    mScript = script;

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config == nullptr) return false;
    if (!config->Load(Key(kPluginId))) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetBool(Key("enableBlood"), false);
        config->SetUint32(Key("bloodDelay"), 5000);
        for (const char* name : {"killEnableOverlay", "deathEnableOverlay"}) config->SetBool(Key(name), false);
        for (const char* team : {"ct", "t"})
            for (const char* field : kSideFields) {
                const std::string key = std::string(team) + "_" + field;
                if (IsSwitchField(field)) config->SetBool(Key(key.c_str()), false);
                // Tenths, as the overlay page reads them: 10 is the image's own size.
                else if (key.find("Scale") != std::string::npos) config->SetUint32(Key(key.c_str()), 10);
            }
    }
    if (config->GetString(Key(kTokenSetting)).Length() != 32) {
        // The game cannot log in: only reports with this token count. 128 bits from getrandom.
        const cZKString token = ZKRandom::SecureHex(16);
        if (token.Length() != 32) {
            ZKLog(2, kLogMAIN, "cQXCSGO::Init - no random source for the game-state token");
            return false;
        }
        config->SetString(Key(kTokenSetting), token);
    }
    config->Save();

    if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        // Every change is a POST, which the server checks for its origin.
        qxweb::AddRoutes<cQXCSGO>(httpd.Get(), this,
                                  {{&kUrlData, get, &cQXCSGO::OnHttp, "cQXCSGO::OnHttp"},
                                   {&kUrlConfig, post, &cQXCSGO::OnHttpPost, "cQXCSGO::OnHttpPost"},
                                   {&kUrlSetConfig, post, &cQXCSGO::OnHttpPost, "cQXCSGO::OnHttpPost"},
                                   {&kUrlChannel, get, &cQXCSGO::OnHttp, "cQXCSGO::OnHttp"},
                                   {&kUrlGameStateConfig, get, &cQXCSGO::OnHttp, "cQXCSGO::OnHttp"},
                                   {&kUrlGameState, post, &cQXCSGO::OnHttpGameState, "cQXCSGO::OnHttpGameState"},
                                   {&kUrlTest, post, &cQXCSGO::OnHttpTestBlood, "cQXCSGO::OnHttpTestBlood"}});
        // PUT (an upload stored) and DELETE (one removed): the handler looks at the method.
        httpd->AddUrlHandler(kUrlMedia, NewCallback<cQXCSGO, cHttpTransaction>(
                                                       this, &cQXCSGO::OnUpdateMedia, nullptr, "cQXCSGO::OnUpdateMedia"));
        httpd->SetUploadFolder(kUrlMedia, cZKString(kPluginId));
        // The game cannot log in; the handler checks the report's token instead.
        httpd->SetRouteFlags(kUrlGameState, cIVQHttpd::kRoutePublic);
        httpd->SetRouteMaxBody(kUrlGameState, kMaxReportBytes);
    }
    mWebSocketD->AddProtocolHandler(cZKString(kOverlayProtocol),
                                    NewCallback<cQXCSGO, cZKEvent_OnConnection>(
                                        this, &cQXCSGO::OnWSProtocolFlowControl, {}, "cQXCSGO::OnWSProtocolFlowControl"));

    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() != nullptr) {
        params->SetUint32(kKey_argc, 1);
        params->SetString(kKey_arg0, "splatters");
        params->SetUint32(Key("splatters"), 1);
    }
    cTokenHelp help;
    help.mDesc = "simulates getting shot in CSGO and displaying a blood splatter(s) on the overly";
    mScript->GetTokens()[kTokenBlood] =
        cToken(help, params, [this](const cZKString&, cIConfig* vars) { return OnTokenBlood(vars); });
    mTokenRegistered = true;

    // The first Update of the enabled plugin sends the side images.
    config->SetBool(kChanged, true);
    return true;
}

bool cQXCSGO::Shutdown() {
    if (mScript.Get() != nullptr && mTokenRegistered) mScript->GetTokens().erase(kTokenBlood);
    mTokenRegistered = false;
    mScript = nullptr;
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->RemoveProtocolHandlers(this);
        mWebSocketD = nullptr;
    }
    return true;
}

int32 cQXCSGO::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["blood"] = mBloodCount;
    out["killstreaks"] = mKillStreakCount;
    out["diestreaks"] = mDeathStreakCount;
    out["ct"] = mCtCount;
    out["t"] = mTCount;
    return 0;
}

void cQXCSGO::Changed() {
    if (mConfig.Get() != nullptr) mConfig->SetBool(kChanged, true);
}

int32 cQXCSGO::Update(uint32, float) {
    if (!IsEnabled() || !mConfig->GetBool(kChanged, false)) return 0;
    if (mPlaying) {
        UpdateTeamImage(mTeam.GetString(), "Helmet", true);
        UpdateTeamImage(mTeam.GetString(), "Armour", true);
    } else {
        for (const char* team : {"ct", "t"}) {
            UpdateTeamImage(team, "Helmet", true);
            UpdateTeamImage(team, "Armour", true);
        }
    }
    mConfig->SetBool(kChanged, false);
    return 0;
}

bool cQXCSGO::HasOverlayClients() {
    return mWebSocketD.Get() != nullptr && mWebSocketD->GetClientCount(cZKString(kOverlayProtocol)) > 0;
}

uint32 cQXCSGO::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // The server counts the clients; a new page needs the side images.
    if (event != nullptr && static_cast<uint32>(event->mRetryCount) == cZKString(kOverlayProtocol).GetHash() &&
        event->mResult == cZKEvent_OnConnection::kSuccess)
        Changed();
    return 0;
}

// --- Overlay messages ----------------------------------------------------------------------------

void cQXCSGO::UpdateTeamImage(const char* team, const char* item, bool show) {
    if (team == nullptr || team[0] == '\0') return;
    std::string lower(item);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string enable = std::string(team) + "_enable" + item;
    const bool visible = show && mConfig->GetBool(Key(enable.c_str()), false) &&
                         (mPlaying || mConfig->GetBool(Key((enable + "Always").c_str()), false));
    SendImage((std::string(team) + "_" + lower + "Image").c_str(), visible);
}

void cQXCSGO::SendImage(const char* key, bool visible) {
    if (!HasOverlayClients()) return;
    Json::Value data(Json::objectValue);
    if (!visible) {
        data["id"] = Key(key).GetId();
        data["expire"] = true;
        mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), cZKString(kPluginId), data);
        return;
    }
    std::string url;
    if (!ImageUrl(mConfig->GetUint32(Key(key), 0), url)) return;
    data["duration"] = 0;
    data["id"] = Key(key).GetId();
    Json::Value& img = data["img"];
    img["source"] = url;
    for (const char* part : {"X", "Y", "XScale", "YScale", "Rot"}) {
        const std::string name = std::string(key) + part;
        std::string member(part);
        member[0] = static_cast<char>(member[0] - 'A' + 'a');
        img[member] = mConfig->GetUint32(Key(name.c_str()), 0);
    }
    img["fromCenter"] = false;
    mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), cZKString(kPluginId), data);
}

void cQXCSGO::SendBloodSplatter() {
    if (!HasOverlayClients()) return;
    std::string url;
    if (!ImageUrl(mConfig->GetUint32(Key("bloodImage"), 0), url)) return;
    Json::Value data(Json::objectValue);
    data["duration"] = mConfig->GetUint32(Key("bloodDelay"), 0);
    Json::Value& img = data["img"];
    img["source"] = url;
    img["x"] = ZKRandom::Range(0, 1600);
    img["y"] = ZKRandom::Range(0, 800);
    img["fromCenter"] = false;
    mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), cZKString(kPluginId), data);
    ++mBloodCount;
}

void cQXCSGO::OnStreak(bool kills) {
    // A streak of this kind begins (ending one of the other kind) or goes on.
    bool& running = kills ? mInKillStreak : mInDeathStreak;
    if (!running) {
        running = true;
        (kills ? mKillStreakBase : mDeathStreakBase) = kills ? mPrevKills : mPrevDeaths;
        (kills ? mInDeathStreak : mInKillStreak) = false;
    }
    const uint32 n = kills ? static_cast<uint32>(mKills - mKillStreakBase)
                           : static_cast<uint32>(mDeaths - mDeathStreakBase);
    const char* label = (kills ? kKillLabels : kDeathLabels)[n < 6 ? n : 6];
    tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay();
    if (overlay.Get() == nullptr) return;
    if (mScript.Get() != nullptr) mScript->GetTokens()[Key("message")] = cToken(cZKString(label));
    overlay->TriggerAlert(cZKString(kills ? "killStreak" : "deathStreak"), NowMs(), cZKString(kPluginId),
                          cZKString(), 0, cZKString());
    ++(kills ? mKillStreakCount : mDeathStreakCount);
}

// --- Game reports --------------------------------------------------------------------------------

bool cQXCSGO::Authentic(const Json::Value& report) {
    if (!report.isObject() || !report["auth"].isObject() || !report["auth"]["token"].isString()) return false;
    const cZKString expected = mConfig->GetString(Key(kTokenSetting));
    const Json::Value& token = report["auth"]["token"];
    const char* begin = nullptr;
    const char* end = nullptr;
    token.getString(&begin, &end);
    return expected.Length() == 32 && ZKNet::SameSecret(std::string(begin, end), expected);
}

void cQXCSGO::RefuseReport(const char* why) {
    const uint64 now = NowMs();
    if (mRefusalLogged && now - mLastRefusalLog < kRefusalLogMs) return;
    mRefusalLogged = true;
    mLastRefusalLog = now;
    ZKLog(3, kLogNETW, "cQXCSGO - game-state report refused: %s (is the game's integration file this install's?)",
          why);
}

uint32 cQXCSGO::OnHttpGameState(cHttpTransaction* transaction) {
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost) return 0;
    // The game wants 200 and nothing else, whatever the report held.
    transaction->mResponse.SetStatusCode(200);
    transaction->mResponseBody.Clear();
    if (mConfig.Get() == nullptr) return 1;
    const cZKString& body = transaction->mRequest.mBody;
    Json::Value report;
    Json::CharReaderBuilder builder;
    // Anybody may post here: nesting is bounded so that the parser's stack is.
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = body.Length() > 0 && reader->parse(body.GetString(), body.GetString() + body.Length(), &report, &errors);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    if (!parsed || !report.isObject()) {
        RefuseReport("not a JSON object");
        return 1;
    }
    if (!Authentic(report)) {
        RefuseReport("no or a wrong auth token");
        return 1;
    }
    try {
        TakeReport(report);
    } catch (const std::exception&) {
        // The token stays out of the log.
        report.removeMember("auth");
        std::string text = Json::writeString(Json::StreamWriterBuilder(), report);
        if (text.size() > kLoggedBody) text.resize(kLoggedBody);
        ZKDebugLog("data: %s", text.c_str());
    }
    return 1;
}

void cQXCSGO::TakeReport(const Json::Value& report) {
    if (!Present(report, "round") || !Present(report, "player")) return;
    const Json::Value& player = report["player"];
    // Once the streamer is dead the game reports the player being watched: only the streamer's
    // own state (the provider's account) counts.
    if (!IsStreamer(report)) return;
    if (!Present(player, "state") || !Present(player, "weapons") || !Present(player, "match_stats")) return;

    const cZKString team = Text(player["team"]);
    const char* side = team == cZKString("CT") ? "ct" : team == cZKString("T") ? "t" : nullptr;
    if (side != nullptr) {
        ++(side[0] == 'c' ? mCtCount : mTCount);
        if (!(mTeam == cZKString(side))) {
            if (mTeam.Length() > 0) {
                UpdateTeamImage(mTeam.GetString(), "Helmet", false);
                UpdateTeamImage(mTeam.GetString(), "Armour", false);
            }
            mTeam = cZKString(side);
            Changed();
        }
    }

    const Json::Value& round = report["round"];
    bool playing = Text(round.isObject() ? round["phase"] : Json::Value()) == cZKString("live");
    if (playing) playing = Text(player["activity"]) == cZKString("playing");

    if (playing) {
        if (!mPlaying) {
            mPlaying = true;
            for (const char* t : {"ct", "t"}) {
                UpdateTeamImage(t, "Helmet", false);
                UpdateTeamImage(t, "Armour", false);
            }
            Changed();
        }
        mPrevHealth = mHealth;
        mHealth = Unsigned(player["state"]["health"]);
        mPrevKills = mKills;
        mKills = Signed(player["match_stats"]["kills"]);
        mPrevDeaths = mDeaths;
        mDeaths = Signed(player["match_stats"]["deaths"]);
        // A new match starts the counts again: a running streak ends with the old one.
        if (mKills < mPrevKills || mDeaths < mPrevDeaths) mInKillStreak = mInDeathStreak = false;

        if (mHealth < mPrevHealth && mConfig->GetBool(Key("enableBlood"), false)) SendBloodSplatter();
        // Kill first: a death in the same report then ends the streak the kill went on with.
        if (mKills > mPrevKills && mConfig->GetBool(Key("killEnableOverlay"), false)) OnStreak(true);
        if (mDeaths > mPrevDeaths && mConfig->GetBool(Key("deathEnableOverlay"), false)) OnStreak(false);
    } else if (mPlaying) {
        mPlaying = false;
        UpdateTeamImage(mTeam.GetString(), "Helmet", false);
        UpdateTeamImage(mTeam.GetString(), "Armour", false);
        Changed();
    }
}

cZKString cQXCSGO::GameStateConfig() {
    const cZKString token = mConfig.Get() != nullptr ? mConfig->GetString(Key(kTokenSetting)) : cZKString();
    const cZKString uri = AppSetting(kKey_HTTPD) + kUrlGameState;
    std::string text = "\"Chirpadoo game-state integration\"\n{\n";
    text += std::string("  \"uri\" \"") + uri.GetString() + "\"\n";
    text += "  \"timeout\" \"5.0\"\n  \"buffer\" \"0.1\"\n  \"throttle\" \"0.5\"\n  \"heartbeat\" \"30.0\"\n";
    text += std::string("  \"auth\"\n  {\n    \"token\" \"") + token.GetString() + "\"\n  }\n";
    text += "  \"data\"\n  {\n";
    for (const char* part : {"provider", "map", "round", "player_id", "player_state", "player_weapons",
                             "player_match_stats"})
        text += std::string("    \"") + part + "\" \"1\"\n";
    text += "  }\n}\n";
    return cZKString(text.c_str());
}

// --- Test route and token ------------------------------------------------------------------------

uint32 cQXCSGO::OnHttpTestBlood(cHttpTransaction* transaction) {
    uint32 count = 0;
    const cAssetKey name = Key("splatters");
    if (transaction->mRequest.mQuery.IsSwitchPresent(name)) {
        count = Count(transaction->mRequest.mQuery.GetString(name));
    } else if (transaction->mRequest.mBody.Length() > 0) {
        tAutoRefCount<cIConfig> form = qxweb::ReadObjectBody(transaction, "cQXCSGO::OnHttpTestBlood()");
        if (form.Get() == nullptr) return qxweb::Answer(transaction, qxweb::Result("Test Blood", false));
        count = form->GetUint32(name, 0);
    }
    if (count == 0) count = 1;
    if (count > kMaxSplatters) count = kMaxSplatters;
    for (uint32 i = 0; i < count; ++i) SendBloodSplatter();
    return static_cast<uint32>(transaction->SetContent(kVQContentText, cZKString("bloody")));
}

cZKString cQXCSGO::OnTokenBlood(cIConfig* params) {
    if (params == nullptr) return cZKString();
    uint32 count = Count(params->GetString(Key("splatters")));
    if (count > kMaxSplatters) count = kMaxSplatters;
    for (uint32 i = 0; i < count; ++i) SendBloodSplatter();
    return cZKString();
}

// --- Settings routes -----------------------------------------------------------------------------

uint32 cQXCSGO::OnHttp(cHttpTransaction* transaction) {
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodGet) return 0;
    if (Is(transaction, kUrlChannel)) return qxweb::Answer(transaction, Json::Value());
    if (Is(transaction, kUrlGameStateConfig)) {
        const uint32 answered = static_cast<uint32>(transaction->SetContent(kVQContentText, GameStateConfig()));
        transaction->mResponse.mHeaders.SetString(
            Key("Content-Disposition"), cZKString::Formatted("attachment; filename=\"%s\"", kConfigFileName));
        return answered;
    }
    if (Is(transaction, kUrlData)) return qxweb::Answer(transaction, SettingsJson());
    return 0;
}

uint32 cQXCSGO::OnHttpPost(cHttpTransaction* transaction) {
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost) return 0;
    if (Is(transaction, kUrlSetConfig)) return qxweb::Answer(transaction, SetConfig(transaction));
    if (Is(transaction, kUrlConfig)) return qxweb::Answer(transaction, ApplySettings(transaction));
    return 0;
}

Json::Value cQXCSGO::SettingsJson() {
    Json::Value root(Json::objectValue);
    tAutoRefCount<cIQXOverlay> overlay = FindQXOverlay();
    root["pluginEnabled"] = mConfig->GetBool(kKey_pluginEnabled, false);
    Json::Value& blood = root["bloodSetup"];
    blood["enableBlood"] = mConfig->GetBool(Key("enableBlood"), false);
    blood["bloodDelay"] = mConfig->GetUint32(Key("bloodDelay"), 0);
    blood["bloodImage"] = mConfig->GetUint32(Key("bloodImage"), 0);
    const struct {
        const char* mMember;
        const char* mSwitch;
        const char* mAlert;
    } streaks[] = {{"killstreakSetup", "killEnableOverlay", "killStreak"},
                   {"diestreakSetup", "deathEnableOverlay", "deathStreak"}};
    for (const auto& s : streaks) {
        Json::Value& setup = root[s.mMember];
        setup["enableOverlay"] = mConfig->GetBool(Key(s.mSwitch), false);
        uint32 id = 0;
        if (overlay.Get() != nullptr &&
            overlay->FindOrCreateAlert(id, cZKString(s.mAlert), cZKString(kPluginId), cZKString("main"), true))
            setup["overlayId"] = id;
        else
            setup["overlayId"] = -1;
    }
    for (const char* team : {"ct", "t"}) {
        Json::Value& side = root[std::string(team) + "Setup"];
        for (const char* field : kSideFields) {
            const cAssetKey key = Key((std::string(team) + "_" + field).c_str());
            if (IsSwitchField(field))
                side[field] = mConfig->GetBool(key, false);
            else
                side[field] = mConfig->GetUint32(key, 0);
        }
    }
    // What the page shows beside the settings: the overlay to add to the streaming program.
    root["overlayAddress"] = QXPluginWeb::OverlayAddress().GetString();
    return root;
}

Json::Value cQXCSGO::ApplySettings(cHttpTransaction* transaction) {
    const char* const title = "Update CSGO Plugin Setup";
    // A body that is no form changes nothing (read as one, it would switch everything off).
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXCSGO::ApplySettings()", body))
        return qxweb::Refusal(transaction, title, "the body must be a JSON object");
    std::string refused;
    if (!CheckPosted(body, Settings(), refused)) return qxweb::Refusal(transaction, title, refused);
    // An image is none (0), the one stored already, or a file of the media library.
    for (const cSetting& s : Settings()) {
        if (s.mSwitch || !s.mKey.ends_with("Image") || !body.isMember(s.mPosted)) continue;
        const uint32 id = static_cast<uint32>(qxweb::PostedNumber(body[s.mPosted]));
        cMedia media;
        if (id != 0 && id != mConfig->GetUint32(Key(s.mKey.c_str()), 0) && !media.SelectById(id))
            return qxweb::Refusal(transaction, title, s.mPosted + " must be 0 (none) or a file of the media library");
    }
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return qxweb::Result(title, false);
    form->LoadJSON(body, nullptr);
    // What the post leaves out keeps its value; a refused save puts the settings back.
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        for (const cSetting& s : Settings()) {
            const cAssetKey posted = Key(s.mPosted.c_str()), key = Key(s.mKey.c_str());
            if (!form->IsSwitchPresent(posted)) continue;
            if (s.mSwitch)
                mConfig->SetBool(key, form->GetBool(posted, false));
            else
                mConfig->SetUint32(key, form->GetUint32(posted, 0));
        }
    });
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXCSGO - the settings could not be saved; nothing changed");
        return qxweb::NotStoredResult(title);
    }
    Changed();
    return qxweb::Result(title, true);
}

Json::Value cQXCSGO::SetConfig(cHttpTransaction* transaction) {
    tAutoRefCount<cIConfig> form = qxweb::ReadObjectBody(transaction, "cQXCSGO::SetConfig()");
    const std::string field = form.Get() != nullptr ? form->GetString(Key("field")).GetString() : std::string();
    const cSetting* setting = nullptr;
    for (const cSetting& s : Settings())
        if (s.mKey == field) setting = &s;
    const char* const title = "Set CSGO Setting";
    // A refusal names the field it was about, or says that no such field is changed here.
    if (form.Get() == nullptr) return qxweb::Refusal(transaction, title, transaction->mBodyRefusal);
    if (setting == nullptr)
        return qxweb::Refusal(transaction, title,
                              field.empty() ? std::string("field must name a setting")
                                            : field.substr(0, 64) + " is not a setting this route changes");
    if (!form->IsSwitchPresent(Key("value"))) return qxweb::Refusal(transaction, title, field + " must be given a value");
    const cZKString value = form->GetString(Key("value"));
    const cAssetKey key = Key(setting->mKey.c_str());
    if (setting->mSwitch) {
        const bool on = value == cZKString("true") || value == cZKString("1") || value == cZKString("on");
        const bool off = value == cZKString("false") || value == cZKString("0") || value == cZKString("off");
        if (!on && !off) return qxweb::Refusal(transaction, title, field + " must be true or false");
        mConfig->SetBool(key, on);
    } else {
        const uint32 number = qxweb::DecimalOrZero(value);
        if (number == 0 && !(value == cZKString("0"))) return qxweb::Refusal(transaction, title, field + " must be a whole number");
        mConfig->SetUint32(key, number);
    }
    // Until the next save: the page's own form writes what it shows.
    Changed();
    Json::Value answer(Json::objectValue);
    answer["result"] = "success";
    return answer;
}

// --- Media hooks ---------------------------------------------------------------------------------

uint32 cQXCSGO::OnUpdateMedia(cHttpTransaction* transaction) {
    if (!Is(transaction, kUrlMedia) || mConfig.Get() == nullptr) return 0;
    const int32 method = transaction->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodDelete) {
        cMedia media;
        if (!media.SelectById(qxweb::QueryId(transaction))) return 0;
        // A file that anything but this page's own setting uses stays, with its row and the setting.
        const std::string kept = media.WhyKept(cMedia::kAskedByCSGO);
        if (!kept.empty()) {
            ZKLog(6, kLogMAIN, "cQXCSGO - media row %u not removed: %s", media.mId.Get(), kept.c_str());
            return qxweb::Refuse(transaction, "Remove Media", kept);
        }
        // The web server removes the row and its file after this.
        for (const auto& u : kUploads)
            if (media.mAsset.c_str() == std::string(u.mField)) {
                mConfig->SetString(Key(u.mKey), cZKString());
                break;
            }
        mConfig->Save();
        return 0;
    }
    if (method != cZKHttpRequest::kMethodPut) return 0;
    tAutoRefCount<cIConfig> form = qxweb::ReadObjectBody(transaction, "cQXCSGO::OnUpdateMedia()");
    if (form.Get() == nullptr) {
        transaction->mResponse.SetStatusCode(400);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    if (transaction->mServerOwn) {
        // A file the server stored: its row is recorded here when it came in one of our fields.
        const std::string asset = form->GetString(Key("asset")).GetString();
        for (const auto& u : kUploads) {
            if (asset != u.mField) continue;
            cMedia media;
            form->SetUint32(Key("id"), 0xFFFFFFFFu);  // always a new row
            if (!media.Store(*form)) return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
            mConfig->SetUint32(Key(u.mKey), media.mId.Get());
            mConfig->Save();
            Json::Value answer(Json::objectValue);
            answer["id"] = media.mId.Get();
            return qxweb::Answer(transaction, answer);
        }
        return 0;
    }
    // A client names a row for a field: only an existing row is taken.
    for (const auto& u : kUploads) {
        const cAssetKey field = Key(u.mField);
        if (!form->IsSwitchPresent(field)) continue;
        const uint32 id = qxweb::DecimalOrZero(form->GetString(field));
        cMedia media;
        if (id != 0 && media.SelectById(id)) mConfig->SetUint32(Key(u.mKey), id);
    }
    mConfig->Save();
    return 1;
}
