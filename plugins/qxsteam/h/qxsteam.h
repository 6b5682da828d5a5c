#pragma once
// The Steam plugin ("qxsteam"): turns the streamer's profile name into the account's Steam id,
// polls the public profile every 15 seconds through the Steam Web API, keeps the persona name,
// state, avatars and the game played in its settings, offers three script tokens and, when asked
// to, announces each change of game as a now-playing request to the chat connectors.
#include <json/value.h>

#include <string>

#include "qxrequests.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkplugin.h"

class cQXSteam : public cZKPlugin {
public:
    static constexpr const char* kPluginId = "qxsteam";
    static constexpr const char* kDefaultApiUrl = "https://api.steampowered.com";
    static constexpr const char* kDefaultCommunityUrl = "https://steamcommunity.com/id/";
    static constexpr uint64 kPollIntervalMs = 15000;
    // A profile poll unanswered this long is given up; the next one follows the usual pause.
    static constexpr uint64 kPollGiveUpMs = 60000;
    // The longest texts the settings page takes (bytes), as its definition shows them.
    static constexpr int64 kApiKeyBytes = 128;
    static constexpr int64 kProfileNameBytes = 128;
    static constexpr int64 kAddressBytes = 1024;

    cQXSteam();
    ~cQXSteam() override;

    // Needs the network manager, the event service and the database (false without one). Writes
    // the defaults at the first start, adds the routes and the script tokens; sends nothing.
    bool Init(uint32 number) override;
    // Withdraws routes and tokens; answers still on the way find no plugin.
    bool Shutdown() override;
    // Polls the profile when one is due (enabled, a key and a Steam id stored).
    int32 Update(uint32, float) override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Copies the members of a checked post (what it leaves out keeps its value, an empty key
    // keeps the stored one), saves and resolves the profile name. False, the settings as they
    // were, when the save failed.
    bool ApplySetup(const Json::Value& posted);
    // Reads one profile-poll answer: a matching public player changes the stored profile.
    void ProcessPlayerSummaries(const std::string& body);

    uint32 OnHttp(cHttpTransaction* t);
    cZKString TokenInfo(const cZKString& name, cIConfig* params);
    cZKString TokenStatus(const cZKString& name, cIConfig* params);

    // Requests sent and not answered yet.
    uint32 Outstanding() const { return mRequests.Outstanding(); }
    bool PollOutstanding() const { return mPollOut; }

private:
    std::string Setting(const char* key) const;
    void SetSetting(const char* key, const std::string& value);
    uint64 SteamId() const;
    void ResolveVanityName();
    void PollProfile();
    void RequestOwnedGames();
    void OnPollAnswer(uint64 serial, int32 status, const std::string& body);
    void AnnounceGame(const std::string& game);
    std::string Query(const std::string& idName, const std::string& id) const;
    uint32 AnswerPlugin(cHttpTransaction* t);
    uint32 AnswerConfig(cHttpTransaction* t);

    uint64 mNextPoll = 0;    // monotonic ms of the earliest next poll; 0: due at once
    uint64 mPollSentAt = 0;  // monotonic ms the outstanding poll left
    uint64 mPollSerial = 0;  // the outstanding poll's number; an older answer is stale
    bool mPollOut = false;
    cQXRequests mRequests;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQScript> mScript;
    cZKString mUrlDataPlugin, mUrlConfigPlugin;
};
