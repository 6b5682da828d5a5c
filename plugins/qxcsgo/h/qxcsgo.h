#pragma once
// The CS:GO game-state plugin ("qxcsgo"): the game posts its state to the bot; health lost throws
// blood splatters onto the overlays, each side's helmet and armour images are kept there while
// the streamer plays, and kill and death streaks raise the alert plugin's "killStreak" and
// "deathStreak" alerts with a label in $(message). Reports count only with the install's token,
// which the game finds in the integration file the settings page hands out.
#include <json/value.h>

#include <functional>

#include "assetkey.h"
#include "tcallback.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cIVQWebSocketD;
class cZKEvent_OnConnection;

namespace qxcsgo {
constexpr const char* kPluginId = "qxcsgo";
constexpr const char* kOverlayProtocol = "QXWSOverlay";
// The setting that holds the token the game sends with every report (32 hexadecimal digits).
constexpr const char* kTokenSetting = "gamestateToken";
// The integration file's name: the game reads gamestate_integration_*.cfg from its cfg folder.
constexpr const char* kConfigFileName = "gamestate_integration_chirpadoo.cfg";
}  // namespace qxcsgo

class cQXCSGO : public cZKPlugin {
public:
    typedef std::function<uint64()> tClock;  // milliseconds

    cQXCSGO();
    ~cQXCSGO() override;
    // Needs the websocket server, the database and the script service (false at the first one
    // missing). A first run stores the defaults and a new token; routes, the overlay connection
    // callback and the token qxcsgo_blood follow.
    bool Init(uint32 number) override;
    // Removes the routes, the callback and the token; safe to call twice.
    bool Shutdown() override;
    // Sends the side images again after a change (enabled plugin only).
    int32 Update(uint32 tick, float elapsed) override;
    // "enabled", and the counts "blood" (splatters), "killstreaks", "diestreaks" (alerts raised),
    // "ct", "t" (reports taken per side).
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxcsgo::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    void SetClock(tClock clock) { mClock = std::move(clock); }

    // GET: data/plugin, data/gamestatecfg, channel.
    uint32 OnHttp(cHttpTransaction* transaction);
    // POST: config/plugin, set/config.
    uint32 OnHttpPost(cHttpTransaction* transaction);
    // POST of a game report: always 200 with an empty body.
    uint32 OnHttpGameState(cHttpTransaction* transaction);
    // POST: "splatters" (1 to 10) blood splatters; answers "bloody".
    uint32 OnHttpTestBlood(cHttpTransaction* transaction);
    // PUT and DELETE of "/media/qxcsgo": the image fields' media ids. A DELETE of a file that an
    // effect or an alert plays is refused (400, naming them).
    uint32 OnUpdateMedia(cHttpTransaction* transaction);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    cZKString OnTokenBlood(cIConfig* params);

    // The integration file the game reads, with this install's address and token.
    cZKString GameStateConfig();
    const cZKString& GetTeam() const { return mTeam; }
    bool IsPlaying() const { return mPlaying; }

protected:
    // One report, after its token was checked; throws on a member of the wrong type.
    void TakeReport(const Json::Value& report);
    // True when the report carries this install's token.
    bool Authentic(const Json::Value& report);
    void RefuseReport(const char* why);
    void UpdateTeamImage(const char* team, const char* item, bool show);
    void SendImage(const char* key, bool visible);
    void SendBloodSplatter();
    // A kill (or death) counted: the streak goes on or begins, its alert is raised.
    void OnStreak(bool kills);
    bool HasOverlayClients();
    Json::Value SettingsJson();
    Json::Value ApplySettings(cHttpTransaction* transaction);
    Json::Value SetConfig(cHttpTransaction* transaction);
    void Changed();
    uint64 NowMs() const;

    // Last values seen while playing.
    uint32 mHealth = 100;
    uint32 mPrevHealth = 100;
    int32 mKills = 0;
    int32 mPrevKills = 0;
    int32 mKillStreakBase = 0;
    int32 mDeaths = 0;
    int32 mPrevDeaths = 0;
    int32 mDeathStreakBase = 0;
    bool mInKillStreak = false;
    bool mInDeathStreak = false;
    bool mPlaying = false;
    cZKString mTeam;  // "ct", "t" or empty before the first report naming a side

    uint32 mBloodCount = 0;
    uint32 mKillStreakCount = 0;
    uint32 mDeathStreakCount = 0;
    uint32 mCtCount = 0;
    uint32 mTCount = 0;

    // When a refused report was last logged (0: never): one line a minute at most.
    uint64 mLastRefusalLog = 0;
    bool mRefusalLogged = false;
    tClock mClock;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    bool mTokenRegistered = false;
};
