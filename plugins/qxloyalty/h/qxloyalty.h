#pragma once
// The loyalty plugin ("qxloyalty"): keeps every viewer's balances in the loyalty currencies and
// offers them to other plugins through cIQXAccount (charge, credit, merge, currency names).
#include <deque>
#include <functional>
#include <map>

#include "qxaccount_iface.h"
#include "qxdatabase.h"
#include "tcallback.h"
#include "zkhashslots.h"

class cQXLoyalty_Account;
class cQXLoyalty_Currency;
class cHttpTransaction;
class cChannelJoin;
class cChannelPart;
class cChannelFollow;
class cChannelDonation;
class cChannelHost;
class cViewerStatus;

class cQXLoyalty : public cIQXAccount {
public:
    // The largest balance an account can hold; a credit past it is refused, never wrapped.
    static constexpr uint64 kMaxBalance = 0xFFFFFFFFull;

    cQXLoyalty();
    ~cQXLoyalty() override;

    bool QueryInterface(uint32 iid, void** out) override;

    // Needs the database service (false without it): creates the tables, loads the settings,
    // and on the first start the "Points" currency and its default grant. Rewrites balanceMsg
    // on every start.
    bool Init(uint32 number) override;
    // Removes the script tokens; the tables stay.
    bool Shutdown() override;
    // While switched on: at most once per 1000 ms of the clock, pays the periodic grants due.
    int32 Update(uint32 tick, float elapsed) override;
    // Sets "enabled" to the plugin's switch.
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString("qxloyalty"); }
    cZKString GetType() override { return cZKString("builtin"); }

    cZKString GetCurrencyName(uint32 currencyId) override;
    bool Withdraw(uint32 viewerId, uint32 currencyId, uint32 amount) override;
    bool Deposit(uint32 viewerId, uint32 currencyId, uint32 amount) override;
    void MergeAccounts(uint32 fromViewerId, uint32 toViewerId) override;

    // Every credit goes through here: adds in 64 bits and refuses (record unchanged, false) a
    // balance past kMaxBalance.
    static bool Credit(cQXLoyalty_Account& record, uint64 amount);

    // The script tokens qxloyalty_balance, qxloyalty_give and qxloyalty_convert: the acting
    // viewer comes as "viewerid", the arguments under their declared names. Empty text without
    // a parameter set or while the plugin is switched off.
    cZKString Token_Balance(const cZKString& name, cIConfig* parameters);
    cZKString Token_Give(const cZKString& name, cIConfig* parameters);
    cZKString Token_Convert(const cZKString& name, cIConfig* parameters);

    // Presence (join, part) and the event grants (first follow, made moderator, hosted).
    uint32 OnChannelJoin(cChannelJoin* event);
    uint32 OnChannelPart(cChannelPart* event);
    uint32 OnChannelFollow(cChannelFollow* event);
    // A donation of a known viewer pays the enabled "Upon donation" rules once.
    uint32 OnChannelDonation(cChannelDonation* event);
    uint32 OnViewerStatus(cViewerStatus* event);
    uint32 OnChannelHost(cChannelHost* event);
    // The web routes; 0 when the request's method and path are none of the handler's.
    uint32 OnHttpPlugin(cHttpTransaction* transaction);
    uint32 OnHttpCurrency(cHttpTransaction* transaction);
    uint32 OnHttpGrant(cHttpTransaction* transaction);
    uint32 OnHttp(cHttpTransaction* transaction);
    uint32 OnHttpExchange(cHttpTransaction* transaction);

    // Pays every enabled periodic grant that is due to the present viewers of its role.
    void RunPeriodicGrants();
    // The clock the grants run on, in milliseconds; the framework clock unless a test sets one.
    void SetClock(std::function<uint64()> clock) { mClock = std::move(clock); }

    // Viewers present in chat, each once, in order of arrival ("all" of the give token).
    std::deque<uint32> mViewers;
    // The present viewers holding each role bit.
    std::map<uint32, std::deque<uint32>> mViewersByRole;
    // Who is in mViewers (the id is the hash) and in which role queues (role bit << 32 | id): a
    // raid's joins are looked up here, not by walking the lists; slots rather than a node each.
    tZKHashSlots<uint32> mPresentIds;
    tZKHashSlots<uint64> mQueuedByRole;
    // The viewer reads of each join and part, prepared once.
    qxdb::cKeptSet mPresenceStatements;
    // When each periodic grant pays next (clock milliseconds).
    std::map<uint32, uint64> mGrantDue;
    uint64 mNextGrantCheck = 0;
    uint64 mGrantCheckInterval = 1000;
    // The account read and write of each charge (a paid command, a payment), prepared once.
    qxdb::cKeptSet mChargeStatements;

private:
    void RegisterTokens();
    void RegisterRoutes();
    // After the switch was stored: switching off forgets who is present; switching on asks the
    // connectors to tell again.
    void OnSwitched(bool wasEnabled);
    // The currency and grant forms: an update changes only the members posted, an id must name a
    // stored row (-1 adds), and a refusal (400) names the field and changes nothing.
    uint32 SaveCurrencyForm(cHttpTransaction* transaction);
    uint32 SaveGrantForm(cHttpTransaction* transaction);
    void Subscribe();
    // Pays `award` of every rule of `grantType` (only the enabled ones with onlyEnabled) to viewerId.
    void PayEventGrants(uint32 grantType, uint32 viewerId, bool onlyEnabled);

    std::function<uint64()> mClock;
    cZKString mRoutePluginData, mRoutePluginConfig, mRouteCurrencies, mRouteCurrencyOptions, mRouteCurrencyConfig,
        mRouteCurrencyDelete, mRouteCurrencyData, mRouteExchanges, mRouteExchangeConfig, mRouteExchangeDelete,
        mRouteExchangeData, mRouteGrantTypes, mRouteGrants, mRouteGrantConfig, mRouteGrantData, mRouteGrantDelete;
    tAutoRefCount<CallbackBase> mOnChannelJoin, mOnChannelPart, mOnChannelFollow, mOnViewerStatus, mOnChannelHost,
        mOnChannelDonation;
};
