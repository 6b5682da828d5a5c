#pragma once
// The framework settings the web server reads, looked up when needed (they may change while the
// program runs).
#include <string>

#include "assetkey.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkprocess.h"
#include "vqwebpath.h"
#include "zkstring.h"

namespace ZKWeb {

// The process framework's configuration; null without one.
inline cIConfig* FrameworkConfig() {
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

// A setting's text; empty when it or the configuration is missing.
inline cZKString Setting(const char* name) {
    cIConfig* config = FrameworkConfig();
    return config != nullptr ? config->GetString(cAssetKey::FromText(name)) : cZKString();
}

}  // namespace ZKWeb
