#pragma once
// The loyalty plugin's account interface for the tests of plugins that charge viewers.
#include <map>
#include <vector>

#include "qxaccount_iface.h"

namespace qxtest {

// The loyalty plugin's account interface: balances per viewer (currency ignored) and the
// withdrawals asked for.
class cFakeAccount : public cIQXAccount {
public:
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxloyalty"); }
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID) return ZKAnswer(this, static_cast<cIQXAccount*>(this), out);
        return cZKPlugin::QueryInterface(iid, out);
    }
    cZKString GetCurrencyName(uint32 id) override { return id == 0 ? cZKString("") : cZKString("Points"); }
    bool Withdraw(uint32 viewerId, uint32 currencyId, uint32 amount) override {
        mAsked.push_back({viewerId, currencyId, amount});
        if (currencyId == 0 || amount == 0) return true;
        uint32& balance = mBalance[viewerId];
        if (balance < amount) return false;
        balance -= amount;
        return true;
    }
    bool Deposit(uint32, uint32, uint32) override { return true; }
    // The balance of `from` joins that of `to`, as the loyalty plugin's merge does.
    void MergeAccounts(uint32 from, uint32 to) override {
        const auto gone = mBalance.find(from);
        if (gone == mBalance.end() || from == to) return;
        const uint32 moved = gone->second;
        mBalance.erase(gone);
        mBalance[to] += moved;
    }
    struct cAsk {
        uint32 viewer, currency, amount;
    };
    std::vector<cAsk> mAsked;
    std::map<uint32, uint32> mBalance;
};

}  // namespace qxtest
