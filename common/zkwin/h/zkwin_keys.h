#pragma once
// The setting names the window, input and display code reads and writes: the shared framework
// keys, and the few names only this module uses.
#include "assetkey.h"
#include "zkkeys.h"

namespace ZKWinKeys {
using ::kKey_AppName;
using ::kKey_screenWidth;
using ::kKey_screenHeight;
using ::kKey_screenBPP;
using ::kKey_screenFreq;
using ::kKey_enableMinimized;
using ::kKey_enabledCentered;
using ::kKey_DisplayDeviceId;
using ::kKey_DisplayDeviceName;
using ::kKey_DisplayDeviceIndex;
using ::kKey_useSecondaryDisplay;
using ::kKey_vidrescount;
using ::kKey_AllowScreenSaver;
using ::kKey_AllowMonitorStandby;
using ::kKey_CPUNumProcessors;
using ::kKey_CPULastCPU;
using ::kKey_CPULastSysCPU;
using ::kKey_CPULastUserCPU;
using ::kKey_CPUAppPercent;
inline const cAssetKey kKey_quorvane = cAssetKey::FromText("quorvane");
using ::kKey_useD3D;
inline const cAssetKey kKey_inputMouseX = cAssetKey::FromText("input.mouse.x");
inline const cAssetKey kKey_inputMouseY = cAssetKey::FromText("input.mouse.y");
}  // namespace ZKWinKeys
