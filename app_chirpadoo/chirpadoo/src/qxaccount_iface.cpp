#include "qxaccount_iface.h"

#include "zkapplication.h"
#include "zkframework.h"
#include "zkprocess.h"

tAutoRefCount<cIQXAccount> FindQXAccount() {
    tAutoRefCount<cIQXAccount> account;
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    if (app == nullptr || !app->QueryPluginInterface(cIQXAccount::kIID, &account)) account.Release();
    return account;
}
