#pragma once
// The loyalty plugin's account interface for other plugins (interface id 397): charge and credit
// viewer balances, name a currency. Found with cIApplication::QueryPluginInterface at each use;
// its operations follow those of cIPlugin. Works while the loyalty plugin is switched off.
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

class cIQXAccount : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXAccount;

    // The currency's name; empty when there is no such currency (always for 0).
    virtual cZKString GetCurrencyName(uint32 currencyId) = 0;
    // Takes `amount` from the viewer's balance. True when taken (and saved), or when there is
    // nothing to take (amount or currency 0); false without an account, with too small a
    // balance, or when the save failed. Never creates an account.
    virtual bool Withdraw(uint32 viewerId, uint32 currencyId, uint32 amount) = 0;
    // Adds `amount` to the viewer's balance, creating the account when missing. False when the
    // balance would pass 4294967295 (nothing changes) or the save failed.
    virtual bool Deposit(uint32 viewerId, uint32 currencyId, uint32 amount) = 0;
    // Moves every balance of `fromViewerId` to `toViewerId` and deletes the source accounts, all
    // or nothing. The same id on both sides changes nothing.
    virtual void MergeAccounts(uint32 fromViewerId, uint32 toViewerId) = 0;
};

// The first active plugin that offers the account interface, one reference held; empty when
// none does (no loyalty plugin, or it is switched off in the host).
tAutoRefCount<cIQXAccount> FindQXAccount();
