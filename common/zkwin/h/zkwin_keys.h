#pragma once
// The setting names the window, input and display code reads and writes.
#include "assetkey.h"

namespace ZKWinKeys {
inline const cAssetKey kKey_AppName = cAssetKey::FromText("AppName");
inline const cAssetKey kKey_screenWidth = cAssetKey::FromText("screenWidth");
inline const cAssetKey kKey_screenHeight = cAssetKey::FromText("screenHeight");
inline const cAssetKey kKey_screenBPP = cAssetKey::FromText("screenBPP");
inline const cAssetKey kKey_screenFreq = cAssetKey::FromText("screenFreq");
inline const cAssetKey kKey_enableMinimized = cAssetKey::FromText("enableMinimized");
inline const cAssetKey kKey_enabledCentered = cAssetKey::FromText("enabledCentered");
inline const cAssetKey kKey_DisplayDeviceId = cAssetKey::FromText("DisplayDeviceId");
inline const cAssetKey kKey_DisplayDeviceName = cAssetKey::FromText("DisplayDeviceName");
inline const cAssetKey kKey_DisplayDeviceIndex = cAssetKey::FromText("DisplayDeviceIndex");
inline const cAssetKey kKey_useSecondaryDisplay = cAssetKey::FromText("useSecondaryDisplay");
inline const cAssetKey kKey_vidrescount = cAssetKey::FromText("vidrescount");
inline const cAssetKey kKey_AllowScreenSaver = cAssetKey::FromText("AllowScreenSaver");
inline const cAssetKey kKey_AllowMonitorStandby = cAssetKey::FromText("AllowMonitorStandby");
inline const cAssetKey kKey_CPUNumProcessors = cAssetKey::FromText("CPUNumProcessors");
inline const cAssetKey kKey_CPULastCPU = cAssetKey::FromText("CPULastCPU");
inline const cAssetKey kKey_CPULastSysCPU = cAssetKey::FromText("CPULastSysCPU");
inline const cAssetKey kKey_CPULastUserCPU = cAssetKey::FromText("CPULastUserCPU");
inline const cAssetKey kKey_CPUAppPercent = cAssetKey::FromText("CPUAppPercent");
inline const cAssetKey kKey_quorvane = cAssetKey::FromText("quorvane");
inline const cAssetKey kKey_useD3D = cAssetKey::FromText("useD3D");
inline const cAssetKey kKey_inputMouseX = cAssetKey::FromText("input.mouse.x");
inline const cAssetKey kKey_inputMouseY = cAssetKey::FromText("input.mouse.y");
}  // namespace ZKWinKeys
