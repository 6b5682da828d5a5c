#pragma once
// Helpers for test programs.
#include "zkcom_api.h"

// The program only forgets the singleton at exit; a test frees it too, so leak checkers stay quiet.
inline void ZKTestDropSingleton() {
    cIZKCOM* s = VQ(cIZKCOM::kGet);
    VQ(cIZKCOM::kForget);
    if (s != nullptr) {
        s->AddRef();
        s->Release();
    }
}
