#include "qxloyalty.h"

#include <json/value.h>
#include <sqlite3.h>

#include <vector>

#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxloyalty_account_model.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_exchange_model.h"
#include "qxloyalty_grant_model.h"
#include "zkkeys.h"
#include "zklog.h"

namespace {
const char* const kBalanceMsg = " $(balance) $(currency).";

// One all-or-nothing step on the database service. The outermost one is a transaction; inside
// a transaction already open (SQLite refuses a second BEGIN) it is a savepoint. Rolled back
// unless Commit succeeded.
class cLoyaltyTransaction {
public:
    cLoyaltyTransaction() : mConnection(qxdb::FindDatabase()) {
        if (mConnection.Get() == nullptr) return;
        sqlite3* handle = mConnection->GetHandle();
        mNested = handle != nullptr && sqlite3_get_autocommit(handle) == 0;
        mOpen = mNested ? mConnection->SimpleQuery(cZKString("SAVEPOINT qxloyalty"), true, nullptr)
                        : mConnection->BeginTransaction();
    }
    ~cLoyaltyTransaction() {
        if (!mOpen) return;
        if (mNested) {
            mConnection->SimpleQuery(cZKString("ROLLBACK TO qxloyalty"), true, nullptr);
            mConnection->SimpleQuery(cZKString("RELEASE qxloyalty"), true, nullptr);
        } else {
            mConnection->Rollback();
        }
    }
    cLoyaltyTransaction(const cLoyaltyTransaction&) = delete;
    cLoyaltyTransaction& operator=(const cLoyaltyTransaction&) = delete;

    bool IsOpen() const { return mOpen; }
    bool Commit() {
        if (!mOpen) return false;
        const bool ok = mNested ? mConnection->SimpleQuery(cZKString("RELEASE qxloyalty"), true, nullptr)
                                : mConnection->Commit();
        if (ok) mOpen = false;
        return ok;
    }

private:
    tAutoRefCount<cIDBConnection> mConnection;
    bool mNested = false;
    bool mOpen = false;
};
}  // namespace

cQXLoyalty::cQXLoyalty() = default;
cQXLoyalty::~cQXLoyalty() = default;

bool cQXLoyalty::QueryInterface(uint32 iid, void** out) {
    if (iid == cIQXAccount::kIID) return ZKAnswer(this, static_cast<cIQXAccount*>(this), out);
    return cZKPlugin::QueryInterface(iid, out);
}

bool cQXLoyalty::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    const cAssetKey key = cAssetKey::FromText("qxloyalty");
    cQXLoyalty_Currency::CreateTable(connection);
    cQXLoyalty_Exchange::CreateTable(connection);
    cQXLoyalty_Grant::CreateTable(connection);
    cQXLoyalty_Account::CreateTable(connection);

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    if (config == nullptr) return true;
    if (!config->Load(key)) {
        config->SetBool(kKey_pluginEnabled, false);
        config->SetUint32(cAssetKey::FromText("channelid"), 0);
        config->SetString(cAssetKey::FromText("balanceMsg"), kBalanceMsg);
        config->Save();

        cQXLoyalty_Currency currency;
        currency.mName.Set("Points");
        currency.mDesc.Set("Default Currency");
        if (cQXLoyalty_Currency::Save(currency)) {
            config->SetUint32(cAssetKey::FromText("defaultCurrency"), currency.mCurrencyId.Get());
            cQXLoyalty_Grant grant;
            grant.mIsEnabled.Set(true);
            grant.mCurrencyId.Set(currency.mCurrencyId.Get());
            grant.mViewerType.Set(1);
            grant.mGrantType.Set(kPeriodicGrant);
            grant.mAward.Set(1);
            grant.mPeriod.Set(2);
            if (!grant.Save()) ZKLog(3, kLogDB, "cQXLoyalty::Init() - the default grant was not saved");
        } else {
            ZKLog(3, kLogDB, "cQXLoyalty::Init() - the default currency was not saved");
        }
    }
    config->SetString(cAssetKey::FromText("balanceMsg"), kBalanceMsg);
    config->Save();
    return true;
}

int32 cQXLoyalty::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

bool cQXLoyalty::Credit(cQXLoyalty_Account& record, uint64 amount) {
    const uint64 sum = static_cast<uint64>(record.mBalance.Get()) + amount;
    if (sum > kMaxBalance) {
        ZKLog(3, kLogDB, "cQXLoyalty - a credit of %llu would pass the largest balance; refused",
              static_cast<unsigned long long>(amount));
        return false;
    }
    record.mBalance.Set(static_cast<uint32>(sum));
    return true;
}

cZKString cQXLoyalty::GetCurrencyName(uint32 currencyId) {
    cQXLoyalty_Currency currency;
    if (currencyId == 0 || !cQXLoyalty_Currency::SelectByCurrencyId(currency, currencyId)) return cZKString();
    return cZKString(currency.mName.Get());
}

bool cQXLoyalty::Withdraw(uint32 viewerId, uint32 currencyId, uint32 amount) {
    if (currencyId == 0 || amount == 0) return true;
    cQXLoyalty_Account account;
    if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(account, viewerId, currencyId)) return false;
    if (amount > account.mBalance.Get()) return false;
    account.mBalance.Set(account.mBalance.Get() - amount);
    return cQXLoyalty_Account::Save(account);
}

bool cQXLoyalty::Deposit(uint32 viewerId, uint32 currencyId, uint32 amount) {
    if (currencyId == 0 || amount == 0) return true;
    cQXLoyalty_Account account;
    if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(account, viewerId, currencyId))
        cQXLoyalty_Account::Set(account, viewerId, currencyId, 0);
    return Credit(account, amount) && cQXLoyalty_Account::Save(account);
}

void cQXLoyalty::MergeAccounts(uint32 fromViewerId, uint32 toViewerId) {
    if (fromViewerId == toViewerId) return;
    std::vector<uint32> currencies;
    cQXLoyalty_Currency currency;
    cQXLoyalty_Currency::SelectByChannelId(currency, 0,
                                           [&]() { currencies.push_back(currency.mCurrencyId.Get()); });
    cLoyaltyTransaction transaction;
    if (!transaction.IsOpen()) {
        ZKLog(3, kLogDB, "cQXLoyalty::MergeAccounts() - no transaction; nothing merged");
        return;
    }
    for (const uint32 currencyId : currencies) {
        cQXLoyalty_Account from;
        if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(from, fromViewerId, currencyId)) continue;
        // The source row goes only once its balance is safely in the target account.
        if (!Deposit(toViewerId, currencyId, from.mBalance.Get()) || !cQXLoyalty_Account::Delete(from.mAccountId.Get())) {
            ZKLog(3, kLogDB, "cQXLoyalty::MergeAccounts(%u, %u) - currency %u failed; nothing merged", fromViewerId,
                  toViewerId, currencyId);
            return;
        }
    }
    if (!transaction.Commit()) ZKLog(3, kLogDB, "cQXLoyalty::MergeAccounts() - commit failed; nothing merged");
}
