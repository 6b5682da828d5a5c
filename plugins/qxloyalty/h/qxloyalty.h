#pragma once
// The loyalty plugin ("qxloyalty"): keeps every viewer's balances in the loyalty currencies and
// offers them to other plugins through cIQXAccount (charge, credit, merge, currency names).
#include <deque>

#include "qxaccount_iface.h"

class cQXLoyalty_Account;
class cQXLoyalty_Currency;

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
    // a parameter set.
    cZKString Token_Balance(const cZKString& name, cIConfig* parameters);
    cZKString Token_Give(const cZKString& name, cIConfig* parameters);
    static cZKString Token_Convert(const cZKString& name, cIConfig* parameters);

    // Viewers present in chat, each once, in order of arrival ("all" of the give token).
    std::deque<uint32> mViewers;

private:
    void RegisterTokens();
};
