#pragma once
// The chance plugin ("qxchance"): keeps the wager table, shows the wagers to the web UI as a
// grid and one by one, keeps its on/off setting and registers the script token qxchance_bet.
// It places no bets: the token expands to empty text and nothing writes the wager table.
#include "vqhttptransaction.h"
#include "zkplugin.h"

class cQXChance : public cZKPlugin {
public:
    cQXChance();
    ~cQXChance() override;

    // Needs the database service (false without it); the web routes and the token are added
    // when their services are there.
    bool Init(uint32 number) override;
    // Removes the token and the routes; the table stays.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // Sets "enabled" to the plugin's switch.
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString("qxchance"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Route handlers; 0 when the request is not theirs.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpWagers(cHttpTransaction* transaction);
    uint32 OnHttpWager(cHttpTransaction* transaction);

    // The token's handler: always empty text.
    static cZKString OnTokenBet(const cZKString& name, cIConfig* vars);

private:
    cZKString mRoutePluginData;
    cZKString mRoutePluginConfig;
    cZKString mRouteWagers;
    cZKString mRouteWager;
};
