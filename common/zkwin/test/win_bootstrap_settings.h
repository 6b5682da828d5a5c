/*
 * Fills a settings store with a centred 600 x 300 window at 32 bits, not minimised, with screen
 * saver and monitor standby allowed; no refresh rate is set, and the window tests count on that.
 */
#pragma once
// The settings the application's bootstrap gives the window before it starts.
#include "zkiconfig.h"
#include "zkwin_keys.h"

inline void ZKWinTestBootstrapSettings(cIConfig* config) {
    config->SetString(ZKWinKeys::kKey_AppName, "chirpadoo");
    config->SetUint32(ZKWinKeys::kKey_screenWidth, 600);
    config->SetUint32(ZKWinKeys::kKey_screenHeight, 300);
    config->SetUint32(ZKWinKeys::kKey_screenBPP, 32);
    config->SetBool(ZKWinKeys::kKey_enableMinimized, false);
    config->SetBool(ZKWinKeys::kKey_enabledCentered, true);
    config->SetBool(ZKWinKeys::kKey_AllowScreenSaver, true);
    config->SetBool(ZKWinKeys::kKey_AllowMonitorStandby, true);
}
