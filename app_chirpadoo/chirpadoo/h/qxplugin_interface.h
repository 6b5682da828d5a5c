#pragma once
// Another plugin's interface, looked up among the active plugins at each use (never cached: the
// plugin may be switched off between two uses).
#include "zkapplication.h"
#include "zkframework.h"
#include "zkobject.h"
#include "zkprocess.h"

// The first active plugin that offers T::kIID, one reference held; empty when none does.
template <class T>
tAutoRefCount<T> FindPluginInterface() {
    tAutoRefCount<T> found;
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    if (app == nullptr || !app->QueryPluginInterface(T::kIID, &found)) found.Release();
    return found;
}
