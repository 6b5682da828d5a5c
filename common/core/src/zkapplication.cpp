/*
 * Supplies plain defaults for the application hooks. The startup and shutdown steps do no work and
 * return true, the tick and idle hooks return 0, and both plugin lookups fail.
 */
#include "zkapplication.h"

// The handle is dropped, so GetInstanceHandle returns null even after this call.
void cZKApplication::SetInstanceHandle(void*) {}
void* cZKApplication::GetInstanceHandle() { return nullptr; }
bool cZKApplication::AddLibraries() { return true; }
bool cZKApplication::AddFactories() { return true; }
bool cZKApplication::AddServices() { return true; }
bool cZKApplication::InitPreFramework() { return true; }
bool cZKApplication::OnAddLibrary(const cIAssetKey*) { return true; }
bool cZKApplication::OnFactoriesAdded() { return true; }
bool cZKApplication::InitServices() { return true; }
bool cZKApplication::InitApplication() { return true; }
bool cZKApplication::DeactivatePlugin(cIPlugin*) { return true; }

// A failed lookup leaves the out-parameter null, as QueryInterface does, so a caller that
// skips the result never uses a stale pointer.
bool cZKApplication::QueryPluginInterface(uint32, void** out) {
    if (out != nullptr) *out = nullptr;
    return false;
}

// Fails for every name; a null out-parameter is accepted.
bool cZKApplication::GetPlugin(const cZKString&, cIPlugin** out) {
    if (out != nullptr) *out = nullptr;
    return false;
}

// The float reference is left unwritten here and in the two hooks below, so the caller's value
// survives.
int32 cZKApplication::OnTick(uint32, float&) { return 0; }
int32 cZKApplication::OnPostTick(uint32, float&) { return 0; }
int32 cZKApplication::OnIdle(uint32, float&) { return 0; }
void cZKApplication::ReportProfile() {}
bool cZKApplication::ShutdownApplication() { return true; }
bool cZKApplication::ShutdownServices() { return true; }
bool cZKApplication::ShutdownFactories() { return true; }
bool cZKApplication::ShutdownLibraries() { return true; }
bool cZKApplication::ShutdownPostFramework() { return true; }
uint32 cZKApplication::GetFramePasses() { return kFramePassAll; }
