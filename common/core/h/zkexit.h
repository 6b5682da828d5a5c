#pragma once
// The last step of a program's clean exit.
#include "zkcom_api.h"

// Once nothing uses the singleton any more: VQ(3) forgets it, and the singleton is then freed as
// well (with its framework and memory manager, if it still holds them), so that nothing the
// program made is left behind for a leak checker.
inline void ZKForgetAndFreeSingleton() {
    cIZKCOM* singleton = VQ(cIZKCOM::kGet);
    VQ(cIZKCOM::kForget);
    if (singleton != nullptr) {
        // Nothing holds a reference: this one is the last.
        singleton->AddRef();
        singleton->Release();
    }
}
