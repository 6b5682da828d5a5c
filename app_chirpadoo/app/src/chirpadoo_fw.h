#pragma once
// The running framework and its settings, which most of the program's files reach for.
#include "zkcom_api.h"

inline cIFramework* Fw() { return VQ()->Framework(); }
inline cIConfig* FwConfig() { return Fw()->GetConfig(); }
