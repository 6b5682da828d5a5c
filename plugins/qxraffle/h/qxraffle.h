#pragma once
// The raffle plugin ("qxraffle"): viewers enter draws from chat through the script token
// qxraffle_entry (a streamer's command such as "!enter $d" = "$(qxraffle_entry, $d)"), paying the
// draw's entry cost in loyalty currency; the admin routes keep draws, their entries, prizes and
// prize pools. It draws no winner: there is no random choice and no drawing step.
#include <functional>
#include <memory>

#include "vqhttptransaction.h"
#include "zkplugin.h"
#include "zktime.h"

class cQXRaffle_Entering;

class cQXRaffle : public cZKPlugin {
public:
    cQXRaffle();
    ~cQXRaffle() override;

    // Needs the database service (false without it): creates the tables, loads the settings
    // (switched off at the first start); the routes and the token are added when their
    // services are there.
    bool Init(uint32 number) override;
    // Removes the token and the routes; the tables stay.
    bool Shutdown() override;
    int32 Update(uint32, float) override { return 0; }
    // Sets "enabled" to the plugin's switch.
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString("qxraffle"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The one handler of every route; 0 when the method and path are none of its answers.
    uint32 OnHttp(cHttpTransaction* transaction);
    // The handler of qxraffle_entry: enters the invoking viewer ("viewerid", "viewername") into
    // the draw named by "draw" (its id or name) and answers the reply text; "" while the plugin
    // is switched off.
    cZKString EnterDraw(const cZKString& name, cIConfig* parameters);
    // In a merge of viewer `from` into `to` (inside its transaction): their entries and prizes are
    // `to`'s; in a draw of one entry per viewer that both entered, the earlier entry stays and the
    // later goes, its cost given back to `to`. False when a row could not be changed.
    bool MergeViewer(uint32 from, uint32 to);

    // The UTC clock the draws' windows are read with; the system's unless a test sets one.
    void SetClock(std::function<cZKSystemTime()> clock) { mClock = std::move(clock); }

private:
    // The rows a page posts ("<kind>_<n>_<field>" beside "<kind>_<n>__key"), each field checked and
    // what a row leaves out kept; all rows stored or none.
    Json::Value UpdatePrizes(cHttpTransaction* transaction);
    Json::Value UpdateDraws(cHttpTransaction* transaction);
    uint32 AnswerEntries(cHttpTransaction* transaction);
    // A delete by POST: the id of the query or the JSON body, handed to `remove`.
    uint32 AnswerDelete(cHttpTransaction* transaction, const char* title, bool (*remove)(uint32));

    std::function<cZKSystemTime()> mClock;
    // The statements of entering, kept prepared from the first entry to Shutdown.
    std::unique_ptr<cQXRaffle_Entering> mEntering;
    cZKString mRoutePluginData, mRoutePluginConfig, mRoutePrizeData, mRoutePrizeConfig, mRoutePrizeOptions,
        mRoutePrizePoolData, mRoutePrizePoolConfig, mRoutePrizePoolOptions, mRouteDrawData, mRouteDrawConfig,
        mRouteDrawDelete, mRouteEntryDelete, mRoutePrizeDelete, mRoutePrizePoolDelete, mRouteEntries;
};
