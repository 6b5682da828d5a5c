#pragma once
// The window messages, commands and records the window service speaks. There is no window
// system under a Linux server: the ids keep the values the window protocol gives them, so
// message tables, tray callbacks and logs read the same everywhere, and the handles point at the
// service's own virtual window.
#include "zktypes.h"

// A window handle: the virtual window's address; null for none.
struct cZKVirtualWindow;
typedef cZKVirtualWindow* ZKHWND;
typedef uintptr_t ZKWPARAM;
typedef intptr_t ZKLPARAM;
typedef intptr_t ZKLRESULT;

namespace ZKWin {

// Messages.
enum eMessage : uint32 {
    kWM_Null = 0x0000,
    kWM_Create = 0x0001,
    kWM_Destroy = 0x0002,
    kWM_Size = 0x0005,
    kWM_Activate = 0x0006,
    kWM_Paint = 0x000F,
    kWM_Close = 0x0010,
    kWM_QueryEndSession = 0x0011,
    kWM_Quit = 0x0012,
    kWM_EraseBkgnd = 0x0014,
    kWM_ActivateApp = 0x001C,
    kWM_InputLangChangeRequest = 0x0050,
    kWM_InputLangChange = 0x0051,
    kWM_NCCreate = 0x0081,
    kWM_NCHitTest = 0x0084,
    kWM_KeyDown = 0x0100,
    kWM_KeyUp = 0x0101,
    kWM_Char = 0x0102,
    kWM_SysKeyDown = 0x0104,
    kWM_SysCommand = 0x0112,
    kWM_MouseMove = 0x0200,
    kWM_LButtonDown = 0x0201,
    kWM_LButtonDblClk = 0x0203,
    kWM_RButtonDown = 0x0204,
    kWM_MButtonUp = 0x0208,
    kWM_EnterMenuLoop = 0x0211,
    kWM_ExitMenuLoop = 0x0212,
    kWM_PowerBroadcast = 0x0218,
    kWM_Touch = 0x0240,
    kWM_MouseLeave = 0x02A3,
    kWM_User = 0x0400,
    // The tray icon's callback message.
    kWM_TrayNotify = kWM_User + 1,
};

// WM_SYSCOMMAND commands (wParam & 0xFFF0).
enum eSysCommand : uint32 {
    kSC_Size = 0xF000,
    kSC_Separator = 0xF00F,
    kSC_Move = 0xF010,
    kSC_Minimize = 0xF020,
    kSC_Maximize = 0xF030,
    kSC_NextWindow = 0xF040,
    kSC_PrevWindow = 0xF050,
    kSC_Close = 0xF060,
    kSC_VScroll = 0xF070,
    kSC_HScroll = 0xF080,
    kSC_MouseMenu = 0xF090,
    kSC_KeyMenu = 0xF100,
    kSC_Arrange = 0xF110,
    kSC_Restore = 0xF120,
    kSC_TaskList = 0xF130,
    kSC_ScreenSave = 0xF140,
    kSC_HotKey = 0xF150,
    kSC_Default = 0xF160,
    kSC_MonitorPower = 0xF170,
    kSC_ContextHelp = 0xF180,
};

// Hit-test answers.
constexpr ZKLRESULT kHT_Client = 1;
constexpr ZKLRESULT kHT_Caption = 2;

// Power broadcast.
constexpr ZKWPARAM kPBT_APMQuerySuspend = 0;
constexpr ZKLRESULT kBroadcastQueryDeny = 0x424D5144;

// Show commands.
enum eShowCommand : uint32 {
    kSW_Hide = 0,
    kSW_ShowNormal = 1,
    kSW_ShowMinimized = 2,
    kSW_ShowMaximized = 3,
    kSW_Minimize = 6,
};

// Tray icon operations.
enum eTrayOp : uint32 {
    kNIM_Add = 0,
    kNIM_Modify = 1,
    kNIM_Delete = 2,
};

// Display-change results.
enum eDisplayChange : int32 {
    kDispChangeSuccessful = 0,
    kDispChangeFailed = -1,
};

// Touch record flags.
enum eTouchFlag : uint32 {
    kTouchMove = 0x0001,
    kTouchDown = 0x0002,
    kTouchUp = 0x0004,
    kTouchPrimary = 0x0010,
};

// Window styles the service asks for (kept on the virtual window for tests and logs).
enum eWindowStyle : uint32 {
    kWS_Popup = 0x80000000u,
    kWS_Minimize = 0x20000000u,
    kWS_ClipSiblings = 0x04000000u,
    kWS_ClipChildren = 0x02000000u,
    kWS_OverlappedWindow = 0x00CF0000u,
};
enum eWindowExStyle : uint32 {
    kWS_EX_Topmost = 0x00000008u,
    kWS_EX_OverlappedWindow = 0x00000300u,
};

}  // namespace ZKWin

// One queued message.
struct cZKMsg {
    ZKHWND mWindow = nullptr;
    uint32 mMessage = 0;
    ZKWPARAM mWParam = 0;
    ZKLPARAM mLParam = 0;
};

// What WM_NCCREATE's lParam points at.
struct cZKCreateStruct {
    void* mCreateParams = nullptr;
};

// The tray icon record: who gets the callback, with which message, and the tip.
struct cZKTrayIconRecord {
    ZKHWND mWindow = nullptr;
    uint32 mId = 0;
    uint32 mFlags = 0;
    uint32 mCallbackMessage = 0;
    const void* mIcon = nullptr;
    char mTip[128] = {};
};

// One touch contact, positions in hundredths of a pixel (screen coordinates).
struct cZKTouchInput {
    int32 mX = 0;
    int32 mY = 0;
    uint32 mId = 0;
    uint32 mFlags = 0;
};

// What a WM_TOUCH lParam points at: the contacts, and whether the receiver closed it.
struct cZKTouchInputSet {
    cZKTouchInput* mRecords = nullptr;
    uint32 mCount = 0;
    bool mClosed = false;
};
