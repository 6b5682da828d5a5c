/*
 * Access to the process singleton, its framework and its services, which also works in a program
 * that doesn't link the framework library: an unresolved weak function has a null address and is
 * tested before the call.
 */
#include "zkprocess.h"

#include "zkframework.h"

// Weak: core is below the framework library; a program that links it resolves them.
extern "C" cIZKCOM* ZKCOM_Singleton() __attribute__((weak));
extern "C" cZKProcessMemState* ZKCOM_MemoryState() __attribute__((weak));

cIZKCOM* ZKProcessSingleton() { return ZKCOM_Singleton ? ZKCOM_Singleton() : nullptr; }

cZKProcessMemState* ZKProcessMemState() {
    if (ZKCOM_MemoryState) return ZKCOM_MemoryState();
    static cZKProcessMemState local;
    return &local;
}

cIFramework* ZKProcessFramework() {
    cIZKCOM* com = ZKProcessSingleton();
    return com != nullptr ? com->Framework() : nullptr;
}

bool ZKGetService(uint32 serviceId, uint32 interfaceId, void** out, cIFramework* framework) {
    // Without any framework the call returns false and leaves out untouched.
    if (framework == nullptr) framework = ZKProcessFramework();
    return framework != nullptr && framework->GetService(serviceId, interfaceId, out);
}
