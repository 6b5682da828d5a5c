/*
 * Runs the program's main window as a record in memory, following the message order of a Win32
 * window without creating a system one. Posted messages wait in a queue; OnIdle takes one per pass
 * and hands it to ZKWin32_WindowProc, which finds the owning cZKWin32 through the window and calls
 * its handlers. These update the window record, the input service, the mouse and the activation
 * state. Init creates the window, which sends the creation messages straight to the procedure, and
 * Shutdown has graphics let go before destroying it.
 */
#include "zkwin32.h"

#include <errno.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkfont.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkinput.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkmouse.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkwin_keys.h"

using namespace ZKWin;

namespace {

constexpr uint32 kLogWindow = kLogWINC | kLogWINA;

cIConfig* Config() {
    cIFramework* framework = ZKProcessFramework();
    return framework != nullptr ? framework->GetConfig() : nullptr;
}

// The same fallback serves a missing config and a missing key, so callers do not have to tell the
// two apart.
bool ConfigBool(const cAssetKey& key, bool missing) {
    cIConfig* config = Config();
    return config != nullptr ? config->GetBool(key, missing) : missing;
}

// No config counts as the switch being absent, which makes the presence assertions in
// cZKWin32::Init report.
bool ConfigPresent(const cAssetKey& key) {
    cIConfig* config = Config();
    return config != nullptr && config->IsSwitchPresent(key);
}

// An assertion whose report quotes the expression as the settings code writes it.
#define ZKWIN_ASSERT_AS(cond, expression)                                                                \
    do {                                                                                                 \
        static std::atomic<bool> zkIgnore_{false};                                                       \
        if (!zkIgnore_.load(std::memory_order_relaxed) && !(cond)) {                                     \
            if (ZKAssert(false, expression, expression, __LINE__, __FILE__, &zkIgnore_)) ZKDebugBreak(); \
        }                                                                                                \
    } while (0)

// Registered window messages: one id per name for the whole process, from 0xC000 on.
uint32 RegisterWindowMessageId(const char* name) {
    // The lock covers both the lookup and the insertion, so two threads asking for the same new
    // name get one id. The id comes from the map's size before insertion: the first name gets
    // 0xC000, the second 0xC001, and a repeated name its old number.
    static std::mutex sLock;
    static std::map<std::string, uint32> sIds;
    std::lock_guard<std::mutex> lock(sLock);
    auto it = sIds.find(name);
    if (it != sIds.end()) return it->second;
    const uint32 id = 0xC000u + static_cast<uint32>(sIds.size());
    sIds.emplace(name, id);
    return id;
}

// Null for a null handle and for a window whose owner is not stored yet. The cast relies on
// CreateVirtualWindow having passed its own cZKWin32 pointer as mCreateParams.
cZKWin32* OwnerOf(ZKHWND window) { return window != nullptr ? static_cast<cZKWin32*>(window->mOwner) : nullptr; }

// The default handling of the virtual window: it counts what it was given, answers hit tests
// with "client area" and everything else with 0.
ZKLRESULT DefaultWindowProc(ZKHWND window, uint32 message, ZKWPARAM, ZKLPARAM) {
    if (window != nullptr) {
        ++window->mDefaultCount;
        window->mLastDefault = message;
    }
    if (message == kWM_NCHitTest) return kHT_Client;
    if (message == kWM_NCCreate) return 1;
    return 0;
}

// Two 16-bit values travel in one parameter: 0x02580320 holds 800 (0x320) in the low word and 600
// (0x258) in the high word, which kWM_Size reads as width and height.
uint32 LoWord(ZKLPARAM v) { return static_cast<uint32>(static_cast<uintptr_t>(v) & 0xFFFFu); }
uint32 HiWord(ZKLPARAM v) { return static_cast<uint32>((static_cast<uintptr_t>(v) >> 16) & 0xFFFFu); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The window procedure

ZKLRESULT ZKWin32_WindowProc(ZKHWND window, uint32 message, ZKWPARAM wParam, ZKLPARAM lParam) {
    cZKWin32* self = OwnerOf(window);
    // The registered id is handed out at run time and cannot be a case label, so it is tested
    // ahead of the switch.
    if (self != nullptr && self->HandleRegisteredMessage(message)) return 0;
    // Must come before the test for a missing owner, because this message is what stores the
    // owner. Handled later, the window would stay ownerless and the rest of its messages would go
    // to the default procedure.
    if (message == kWM_NCCreate) {
        const cZKCreateStruct* create = reinterpret_cast<const cZKCreateStruct*>(lParam);
        if (window != nullptr && create != nullptr) window->mOwner = create->mCreateParams;
        return 1;
    }
    if (self == nullptr) return DefaultWindowProc(window, message, wParam, lParam);

    switch (message) {
        case kWM_Create:
            return self->OnCreate(window);
        case kWM_Destroy:
            self->OnDestroy(window);
            // Queues a quit message, which OnIdle later turns into an exit result.
            self->PostQuitMessage(0);
            return DefaultWindowProc(window, message, wParam, lParam);
        case kWM_Size:
            self->OnResize(LoWord(lParam), HiWord(lParam));
            return 0;
        case kWM_Activate:
            if (wParam == 0) {
                self->Hide();
                self->SetWindowActive(false);
            } else {
                self->SetWindowActive(true);
            }
            return 0;
        case kWM_Paint:
            self->OnPaint(window);
            return 0;
        case kWM_Close:
            // Closing only hides: the program goes on in the tray.
            self->Hide();
            return 0;
        case kWM_QueryEndSession:
        case kWM_EraseBkgnd:
        case kWM_InputLangChangeRequest:
        case kWM_InputLangChange:
        case kWM_KeyUp:
        case kWM_MouseLeave:
            return 0;
        case kWM_ActivateApp:
            self->SetAppActive(wParam != 0);
            return 0;
        case kWM_NCHitTest: {
            // Dragging the client area moves the window.
            const ZKLRESULT hit = DefaultWindowProc(window, message, wParam, lParam);
            return hit == kHT_Client ? kHT_Caption : hit;
        }
        case kWM_Char:
            self->OnChar(static_cast<uint32>(wParam));
            return 0;
        case kWM_SysCommand: {
            // The low four bits are masked off before comparing, as Win32 asks for system
            // commands: 0xF063 and 0xF060 are the same command.
            const uint32 command = static_cast<uint32>(wParam & 0xFFF0u);
            switch (command) {
                case kSC_KeyMenu:
                    return 0;
                case kSC_Minimize:
                    ZKDebugLog("SC_MINIMIZE caught");
                    self->Hide();
                    return 0;
                case kSC_Close:
                    ZKDebugLog("SC_CLOSE caught");
                    // In a window the command is logged and dropped. It does not reach the default
                    // handling in either case, so no close message follows from it.
                    if (self->IsFullscreen()) self->Hide();
                    return 0;
                case kSC_ScreenSave:
                    // Returning 0 swallows the request; only a set config key lets it through to
                    // the default handling. The monitor power command below works the same way.
                    return self->AllowScreenSaver() ? DefaultWindowProc(window, message, wParam, lParam) : 0;
                case kSC_MonitorPower:
                    return self->AllowMonitorStandby() ? DefaultWindowProc(window, message, wParam, lParam) : 0;
                default:
                    break;
            }
            // SC_SEPARATOR (0xF00F) keeps its low bits only unmasked.
            static const struct {
                uint32 mCommand;
                const char* mText;
            } kCaught[] = {
                {kSC_Separator, "SC_SEPARATOR caught"},     {kSC_NextWindow, "SC_NEXTWINDOW caught"},
                {kSC_PrevWindow, "SC_PREVWINDOW caught"},   {kSC_VScroll, "SC_VSCROLL caught"},
                {kSC_HScroll, "SC_HSCROLL caught"},         {kSC_MouseMenu, "SC_MOUSEMENU caught"},
                {kSC_Arrange, "SC_ARRANGE caught"},         {kSC_TaskList, "SC_TASKLIST caught"},
                {kSC_HotKey, "SC_HOTKEY caught"},           {kSC_Default, "SC_DEFAULT caught"},
                {kSC_ContextHelp, "SC_CONTEXTHELP caught"},
            };
            for (const auto& caught : kCaught) {
                // Compares the masked and the raw value, because an entry with low bits set can
                // match only the raw one.
                if (caught.mCommand == command || caught.mCommand == static_cast<uint32>(wParam)) {
                    ZKDebugLog("%s", caught.mText);
                    return 0;
                }
            }
            return DefaultWindowProc(window, message, wParam, lParam);
        }
        case kWM_MouseMove:
            self->OnMouseMove(static_cast<int32>(LoWord(lParam)), static_cast<int32>(HiWord(lParam)));
            return 0;
        case kWM_LButtonDblClk:
        case kWM_MButtonUp:
            self->Hide();
            return 0;
        case kWM_EnterMenuLoop:
            self->SetWindowActive(false);
            return 0;
        case kWM_ExitMenuLoop:
            // The virtual window is the active window whenever it is not minimised.
            if (!window->mIconic) self->SetWindowActive(true);
            return 0;
        case kWM_PowerBroadcast:
            // Refuses a suspend query while the window is active. Other power messages, and the
            // query while inactive, get 0.
            return self->IsWindowActive() && wParam == kPBT_APMQuerySuspend ? kBroadcastQueryDeny : 0;
        case kWM_Touch:
            self->OnTouch(static_cast<uint32>(wParam), reinterpret_cast<cZKTouchInputSet*>(lParam));
            return 0;
        case kWM_TrayNotify:
            return self->OnTrayNotify(wParam, lParam);
        default:
            return DefaultWindowProc(window, message, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------------------------
// cZKWin32

cZKWin32::cZKWin32() : mQueue(nullptr) {
    cIConfig* config = Config();
    const cZKString empty;
    const cZKString& name = config != nullptr ? config->GetString(ZKWinKeys::kKey_AppName) : empty;
    ZKWIN_ASSERT_AS(name.Length() != 0, "VQ()->Framework()->GetConfig().GetString(&kKey_AppName).Length()");
    // An empty name is reported above but still stored. RegisterWinClass then refuses it, and Init
    // creates no window.
    mWindowName = name;
}

cZKWin32::~cZKWin32() {
    ZKLog(6, kLogINIT, "cZKWin32 destroyed");
    mInput.Release();
    mMouse.Release();
}

bool cZKWin32::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cIZKWin || iid == kIID_cIZKService || iid == kIID_cIZKWin32)
        return ZKAnswer(this, static_cast<cIZKWin32*>(this), out);
    *out = nullptr;
    return false;
}

bool cZKWin32::Init() {
    // Makes repeated calls harmless once a window exists. After a failed creation the flag is
    // still false, so another call tries again.
    if (mCreated) return true;
    // (Being shut down early by the session manager is the other platform's concern.)
    mRegisteredMessage = RegisterWindowMessageId(mWindowName.GetString());
    // The callback captures this, so it must not outlive the object; it is kept in a member and
    // called through HandleRegisteredMessage.
    mRegisteredCallback = [this]() {
        if (!mShown) Hide();
    };
    if (RegisterWinClass()) {
        cIFramework* framework = ZKProcessFramework();
        if (framework != nullptr) {
            // The tick only times the mouse, and the idle pass only takes a queued message: a
            // frame without either does not enter the service.
            framework->RegisterOnTickGated(kSID_Window, &mMouseWord, kGateWhileSet);
            framework->RegisterOnIdleGated(kSID_Window, mQueue.CountWord(), kGateWhileSet);
        }
        // Needed before Create: the creation message arrives while Create is running, and OnCreate
        // initialises, acquires and enables the input service through this reference.
        mInput = ZKServiceRef<cIZKInput>(kSID_Input);

        cIConfig* config = Config();
        // These assertions only report. A missing size or depth goes on as 0 into the setters and
        // Create below.
        ZKWIN_ASSERT_AS(ConfigPresent(ZKWinKeys::kKey_screenWidth), "cfg.IsSwitchPresent(&kKey_screenWidth)");
        ZKWIN_ASSERT_AS(ConfigPresent(ZKWinKeys::kKey_screenHeight), "cfg.IsSwitchPresent(&kKey_screenHeight)");
        ZKWIN_ASSERT_AS(ConfigPresent(ZKWinKeys::kKey_screenBPP), "cfg.IsSwitchPresent(&kKey_screenBPP)");
        ZKWIN_ASSERT_AS(ConfigPresent(ZKWinKeys::kKey_screenFreq) || GetFrequency(),
                        "cfg.IsSwitchPresent(&kKey_screenFreq) || GetFrequency()");
        SetWidth(config != nullptr ? config->GetUint32(ZKWinKeys::kKey_screenWidth, 0) : 0);
        SetHeight(config != nullptr ? config->GetUint32(ZKWinKeys::kKey_screenHeight, 0) : 0);
        SetBpp(config != nullptr ? config->GetUint32(ZKWinKeys::kKey_screenBPP, 0) : 0);
        mRequestedWidth = GetWidth();
        mRequestedHeight = GetHeight();
        mCreated = Create(IsFullscreen(), GetWidth(), GetHeight(), GetBpp(), GetFrequency());
    }
    // For a window that is not required, a failed creation still counts as success.
    return mRequired ? mCreated : true;
}

bool cZKWin32::RegisterWinClass() {
    ZK_ASSERT_MSG(mWindowName.Length(), "ZKWin32::WinClass needs a name");
    // The virtual desktop keeps no class table: one class per service, named after the window.
    mClassRegistered = mWindowName.Length() != 0;
    if (!mClassRegistered)
        ZKLog(6, kLogWINA, "ZKWin32::RegisterWinClass failed: %lu, 0x%.8x", static_cast<unsigned long>(EINVAL),
              static_cast<unsigned>(EINVAL));
    return mClassRegistered;
}

bool cZKWin32::Create(bool fullscreen, uint32 width, uint32 height, uint32 bitsPerPixel, uint32 frequency) {
    // The old window has to go before a new one is made, since CreateVirtualWindow replaces
    // mVirtual, the record mWindow points to. On the first call the handle is null and nothing
    // happens.
    DestroyWindowHandle(mWindow);
    SetFullscreen(fullscreen);
    SetWidth(width);
    SetHeight(height);
    SetBpp(bitsPerPixel);
    SetFrequency(frequency);
    mRequestedWidth = width;
    mRequestedHeight = height;
    // Writes the size and depth back so the config agrees with the window. The frequency and the
    // full-screen flag are not written here.
    if (cIConfig* config = Config()) {
        config->SetUint32(ZKWinKeys::kKey_screenWidth, width);
        config->SetUint32(ZKWinKeys::kKey_screenHeight, height);
        config->SetUint32(ZKWinKeys::kKey_screenBPP, bitsPerPixel);
    }

    uint32 exStyle = kWS_EX_OverlappedWindow;
    uint32 style = kWS_OverlappedWindow;
    // A full-screen window is a topmost popup without a frame. The minimised style is applied here
    // for full screen only; a normal window gets its minimised start from Show.
    if (fullscreen) {
        exStyle = kWS_EX_Topmost;
        style = kWS_Popup;
        if (ConfigBool(ZKWinKeys::kKey_enableMinimized, false)) style |= kWS_Minimize;
    }
    style |= kWS_ClipSiblings | kWS_ClipChildren;

    int32 left = 0, top = 0;
    int32 right = static_cast<int32>(GetWidth()), bottom = static_cast<int32>(GetHeight());
    if (ConfigBool(ZKWinKeys::kKey_enabledCentered, false)) {
        // Shifts both edges by the same amount, so the size is kept. An 800 by 600 window on a
        // 1920 by 1080 monitor moves by 960 - 400 = 560 and 540 - 300 = 240, giving x from 560 to
        // 1360 and y from 240 to 840.
        const int32 dx = mMonitorWidth / 2 - static_cast<int32>(GetWidth()) / 2;
        const int32 dy = mMonitorHeight / 2 - static_cast<int32>(GetHeight()) / 2;
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }

    ZKHWND window = CreateVirtualWindow(exStyle, style, left, top, right - left, bottom - top);
    if (window == nullptr) {
        ZKLog(6, kLogWindow, "CreateWindowEx() failed");
        return false;
    }
    // Also needed after OnCreate, which returns before storing the handle when the window already
    // counts as active.
    SetWindowHandle(window);
    mVirtual->mText = mWindowName.GetString();
    InitTrayIcon();
    // The icon is added once. If adding is refused the flag stays false, and SetWindowActive tries
    // again at the next activation.
    if (!mTrayIconAdded) mTrayIconAdded = NotifyIcon(kNIM_Add);
    return true;
}

ZKHWND cZKWin32::CreateVirtualWindow(uint32 exStyle, uint32 style, int32 left, int32 top, int32 width, int32 height) {
    std::unique_ptr<cZKVirtualWindow> window(new cZKVirtualWindow());
    window->mClass = mWindowName.GetString();
    window->mText = mWindowName.GetString();
    window->mStyle = style;
    window->mExStyle = exStyle;
    window->mLeft = left;
    window->mTop = top;
    window->mWidth = width;
    window->mHeight = height;
    window->mIconic = (style & kWS_Minimize) != 0;
    // The raw pointer is taken before the move; moving a unique_ptr does not move the object, so
    // the handle stays valid. mVirtual must own the window before the messages below go out, since
    // the handlers reach the window through it.
    ZKHWND handle = window.get();
    mVirtual = std::move(window);
    // As the window system does during creation: the procedure stores its owner, then creates.
    cZKCreateStruct create;
    create.mCreateParams = this;
    // Follows Win32: 0 from the first message or -1 from the second refuses the window. The
    // procedure answers the first with 1, which stores the owner the second one depends on.
    if (ZKWin32_WindowProc(handle, kWM_NCCreate, 0, reinterpret_cast<ZKLPARAM>(&create)) == 0 ||
        ZKWin32_WindowProc(handle, kWM_Create, 0, reinterpret_cast<ZKLPARAM>(&create)) == -1) {
        mVirtual.reset();
        return nullptr;
    }
    return handle;
}

// Calls the procedure directly and returns its answer, unlike PostWindowMessage, which queues the
// message for a later OnIdle. Without a window the result is 0.
ZKLRESULT cZKWin32::Send(uint32 message, ZKWPARAM wParam, ZKLPARAM lParam) {
    return mWindow != nullptr ? ZKWin32_WindowProc(mWindow, message, wParam, lParam) : 0;
}

// Changes the stored size, the config and the window record directly. It sends no kWM_Size, so
// OnResize, and with it the display and the mouse, are not reached from here.
bool cZKWin32::ResizeWindow(uint32 width, uint32 height) {
    ZKDebugLog("ResizeWindow(%lu, %lu)", static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    SetWidth(width);
    SetHeight(height);
    if (cIConfig* config = Config()) {
        config->SetUint32(ZKWinKeys::kKey_screenWidth, width);
        config->SetUint32(ZKWinKeys::kKey_screenHeight, height);
    }
    if (mVirtual) {
        mVirtual->mWidth = static_cast<int32>(GetWidth());
        mVirtual->mHeight = static_cast<int32>(GetHeight());
    }
    mRequestedWidth = width;
    mRequestedHeight = height;
    return true;
}

int32 cZKWin32::OnCreate(ZKHWND window) {
    // A window that already counts as active skips the input setup. OnDestroy clears the flag, so
    // a window created after it goes through the whole setup.
    if (mWindowActive) return 1;
    SetWindowHandle(window);
    if (mInput.Get() != nullptr) {
        mInput->Init();
        mInput->Acquire();
        mInput->Enable(true);
    }
    return 1;
}

// Only queues the close message, so hiding happens when OnIdle reaches it, while the caller gets
// the exit value at once.
int32 cZKWin32::Close() {
    PostWindowMessage(kWM_Close, 0, 0);
    return AppExit::kAppExit;
}

int32 cZKWin32::OnResize(uint32 width, uint32 height) {
    ZKDebugLog("OnResize(%lu, %lu)", static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    if (!mFullscreen && mVirtual) {
        // The virtual window's client area is its outer size less the frame: 8 by 27.
        const int32 clientWidth = mVirtual->mWidth > 8 ? mVirtual->mWidth - 8 : 0;
        const int32 clientHeight = mVirtual->mHeight > 27 ? mVirtual->mHeight - 27 : 0;
        // Adds the frame back to the client size: an outer 800 by 600 gives a client area of 792
        // by 573 and is stored as 800 by 600 again. A window smaller than its frame is stored as 8
        // by 27. Full screen skips this and keeps the stored size.
        SetWidth(static_cast<uint32>(clientWidth) + 8);
        SetHeight(static_cast<uint32>(clientHeight) + 27);
    }
    tAutoRefCount<cIZKGraphicsMan> graphics = ZKServiceRef<cIZKGraphicsMan>(kSID_GraphicsMan);
    if (graphics.Get() != nullptr && graphics->GetDisplay() != nullptr) graphics->GetDisplay()->SetSize(width, height);
    // The pointer goes to the middle of the size given in the message, not of the stored outer
    // size. cZKMouse and the input service are set separately because either may be missing.
    if (mMouse.Get() != nullptr) mMouse->SetPosition(width / 2, height / 2);
    if (mInput.Get() != nullptr)
        mInput->SetMousePosition(static_cast<int32>(width / 2), static_cast<int32>(height / 2));
    return 0;
}

void cZKWin32::OnTouch(uint32 count, cZKTouchInputSet* touch) {
    if (touch == nullptr) return;
    // Uses the smaller of the message's count and the set's own, so neither can lead the loop past
    // the records the other one allows.
    const uint32 n = count < touch->mCount ? count : touch->mCount;
    for (uint32 i = 0; i < n && touch->mRecords != nullptr; ++i) {
        const cZKTouchInput& record = touch->mRecords[i];
        // Only the first primary contact drives the pointer; the break below ends the loop there.
        // Its position is divided by 100 as a whole number: 12345 becomes 123, less the window's
        // left edge.
        if ((record.mFlags & kTouchPrimary) == 0) continue;
        // Hundredths of a pixel to pixels; the virtual window's client area starts at its origin.
        const int32 x = record.mX / 100 - (mVirtual ? mVirtual->mLeft : 0);
        const int32 y = record.mY / 100 - (mVirtual ? mVirtual->mTop : 0);
        if (mInput.Get() != nullptr) {
            mInput->SetMousePosition(x, y);
            // Up is tested first, so a record carrying both flags counts as a release. A contact
            // that merely moved changes the position and queues nothing.
            if (record.mFlags & kTouchUp)
                mInput->QueueChar(record.mId, true, 0);
            else if (record.mFlags & kTouchDown)
                mInput->QueueChar(record.mId, true, 0x80);
        }
        break;
    }
    // Marks the set as closed even when it held no primary contact. Only a null set leaves
    // earlier.
    touch->mClosed = true;
}

void cZKWin32::OnMouseMove(int32 x, int32 y) {
    // Full screen hides the cursor, and the virtual desktop draws none.
    if (mFullscreen) return;
    // No pointer device: the message's own position stands for the cursor's.
    if (mInput.Get() != nullptr) mInput->SetMousePosition(x, y);
    if (mMouse.Get() != nullptr) mMouse->SetPosition(static_cast<uint32>(x), static_cast<uint32>(y));
}

bool cZKWin32::SetWindowActive(bool active) {
    mWindowActive = active;
    // The retry for a tray icon that was refused when the window was created.
    if (active && !mTrayIconAdded) mTrayIconAdded = NotifyIcon(kNIM_Add);
    // The window counts as active only when both the window and the application are. If the window
    // is activated first, nothing changes until SetAppActive(true) arrives, and losing either flag
    // deactivates it.
    SetActive(mWindowActive && mAppActive);
    return true;
}

bool cZKWin32::SetAppActive(bool active) {
    mAppActive = active;
    SetActive(mWindowActive && active);
    return true;
}

bool cZKWin32::AllowScreenSaver() { return ConfigBool(ZKWinKeys::kKey_AllowScreenSaver, false); }

bool cZKWin32::AllowMonitorStandby() { return ConfigBool(ZKWinKeys::kKey_AllowMonitorStandby, false); }

// The window, foreground and event work happens on a change of mActive alone, so the overlapping
// activation messages do not repeat it. A full-screen window is minimised when it loses activation
// and shown again when it regains it.
bool cZKWin32::SetActive(bool active) {
    bool changed = false;
    if (!active && mActive) {
        mActive = false;
        changed = true;
        if (mFullscreen) {
            // The display keeps its mode: nothing was switched.
            ShowVirtual(kSW_Minimize);
        }
    } else if (active && !mActive) {
        mActive = true;
        changed = true;
        if (mFullscreen) {
            ShowVirtual(kSW_ShowNormal);
            SetDisplayMode();
        }
        ForceForeground();
    }
    if (changed) {
        tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
        if (events.Get() != nullptr) {
            tAutoRefCount<cZKEvent_OnActivateGame> event =
                new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnActivateGame") cZKEvent_OnActivateGame();
            if (event.Get() != nullptr) {
                // The event carries the new state and goes out after the window has been updated,
                // so a listener that asks the window sees the same answer.
                event->mActive = mActive;
                events->SendEvent(event.Get());
            }
        }
    }
    // Runs even without a change, which keeps the input service in step if it was switched on or
    // off elsewhere in between.
    if (mInput.Get() != nullptr) mInput->Enable(active);
    return true;
}

bool cZKWin32::SetDisplayMode() {
    ZKLog(6, kLogDISP, "SetDisplayMode [%.4d x %.4d x %.2d @ %.2d]", static_cast<int>(mWidth),
          static_cast<int>(mHeight), static_cast<int>(mBpp), static_cast<int>(mFrequency));
    // The requested frequency is logged first and then cleared. The request is counted, the result
    // is a failure every time, and SetActive goes on regardless of it.
    mFrequency = 0;
    ++mDisplayModeRequests;
    // The machine's display mode is never changed from here.
    const int32 result = kDispChangeFailed;
    ZKLog(6, kLogDISP, "ChangeDisplaySettingsEx : %d", result);
    return false;
}

bool cZKWin32::ForceForeground() {
    // One virtual desktop, one window: it is the foreground window as soon as it asks.
    return mWindow != nullptr;
}

bool cZKWin32::Show(bool show) {
    // Compares with the last state set by Show, so a repeated call leaves the window record as it
    // is.
    if (show == mShown) return true;
    if (!show) {
        ShowVirtual(kSW_Hide);
        mShown = false;
        return true;
    }
    uint32 command = kSW_ShowNormal;
    // Full screen takes precedence over the minimised setting, which is read only for a normal
    // window.
    if (mFullscreen)
        command = kSW_ShowMaximized;
    else if (ConfigBool(ZKWinKeys::kKey_enableMinimized, false))
        command = kSW_ShowMinimized;
    ShowVirtual(command);
    mShown = true;
    return true;
}

void cZKWin32::ShowVirtual(uint32 command) {
    if (!mVirtual) return;
    mVirtual->mLastShowCommand = command;
    // A minimised window still counts as visible; only the hide command clears the flag. The
    // handling of kWM_ExitMenuLoop reads mIconic to decide whether the window becomes active
    // again.
    mVirtual->mVisible = command != kSW_Hide;
    mVirtual->mIconic = command == kSW_ShowMinimized || command == kSW_Minimize;
}

cIZKMouse* cZKWin32::SetMouse(cIZKMouse* mouse) {
    mMouse = mouse;
    // This word gates the tick that Init registered: a mouse opens it and null closes it. The
    // mouse is stored before the word is raised.
    mMouseWord.store(mMouse.Get() != nullptr ? 1 : 0, std::memory_order_release);
    if (mMouse.Get() == nullptr) return nullptr;
    mMouse->SetPosition(GetWidth() / 2, GetHeight() / 2);
    return mMouse.Get();
}

cIZKMouse* cZKWin32::GetMouse() { return mMouse.Get(); }

bool cZKWin32::HandleRegisteredMessage(uint32 message) {
    // Id 0 stands for "not registered yet", so a message numbered 0 before Init does not run the
    // callback.
    if (message != mRegisteredMessage || mRegisteredMessage == 0 || !mRegisteredCallback) return false;
    mRegisteredCallback();
    return true;
}

int32 cZKWin32::OnIdle(uint32, float&) {
    // Takes at most one message per pass; the rest wait for later passes, in which the queue's
    // count word keeps the gate open.
    if (!mQueue.Peek(&mLastMessage)) return 0;
    if (mLastMessage.mMessage == kWM_Quit) {
        const int32 code = static_cast<int32>(static_cast<intptr_t>(mLastMessage.mWParam));
        // An exit code of 0 is replaced by kAppExit, because 0 is what this method returns when
        // there is nothing special to report. Other codes pass unchanged, and the cast through
        // intptr_t keeps negative ones negative.
        return code != 0 ? code : AppExit::kAppExit;
    }
    // Thread messages (no window) pass without effect; a message for a window that is gone too.
    if (mLastMessage.mWindow != nullptr && mLastMessage.mWindow == mWindow)
        ZKWin32_WindowProc(mLastMessage.mWindow, mLastMessage.mMessage, mLastMessage.mWParam, mLastMessage.mLParam);
    return 0;
}

int32 cZKWin32::OnTick(uint32, float&) {
    if (mMouse.Get() == nullptr) return 0;  // headless: nothing to time
    ZK_PROFILE(cZKWin32_OnTick);
    mMouse->Update();
    return 0;
}

bool cZKWin32::Shutdown() {
    if (mCreated) {
        tAutoRefCount<cIZKGraphicsMan> graphics = ZKServiceRef<cIZKGraphicsMan>(kSID_GraphicsMan);
        // Graphics lets go of the window while it still exists; the next call destroys it. Nothing
        // is done when no window was created, so a second Shutdown has no effect.
        if (graphics.Get() != nullptr) graphics->ReleaseWindow();
        DestroyWindowHandle(mWindow);
        mClassRegistered = false;
        mWindowActive = false;
        mCreated = false;
    }
    return true;
}

int32 cZKWin32::DestroyWindowHandle(ZKHWND window) {
    if (window == nullptr) return 0;
    // Accepts only the current window. A handle from an earlier one is logged and ignored, so it
    // cannot take down its successor.
    if (window != mWindow) {
        ZKLog(6, kLogWindow, "request to purge unknown window handle!!");
        return 0;
    }
    // As the window system does: WM_DESTROY reaches the procedure while the window still exists.
    ZKWin32_WindowProc(window, kWM_Destroy, 0, 0);
    // The handle and the post target are cleared before the record is freed, so neither is left
    // pointing at it. Messages still queued for the old window fail the comparison in OnIdle.
    SetWindowHandle(nullptr);
    mVirtual.reset();
    return 0;
}

// Undoes what creation set up: input is released, the window stops being active and the tray icon
// goes. Clearing mTrayIconAdded lets the next Create add the icon again.
int32 cZKWin32::OnDestroy(ZKHWND) {
    if (mInput.Get() != nullptr) mInput->Unacquire();
    mWindowActive = false;
    if (mTrayIconAdded) {
        NotifyIcon(kNIM_Delete);
        mTrayIconAdded = false;
    }
    return 1;
}

bool cZKWin32::Hide() {
    ShowVirtual(kSW_Hide);
    return true;
}

void cZKWin32::PostWindowMessage(uint32 message, ZKWPARAM wParam, ZKLPARAM lParam) {
    // Reads the target from the atomic copy rather than from mWindow, so posting does not race
    // with SetWindowHandle on another thread. With no window the target is null, and OnIdle drops
    // the message unless it is a quit.
    mQueue.Post(mPostTarget.load(std::memory_order_acquire), message, wParam, lParam);
}

// The one place where both copies of the handle change. Assigning mWindow directly would leave
// posted messages addressed to the old window.
void cZKWin32::SetWindowHandle(ZKHWND window) {
    mWindow = window;
    mPostTarget.store(window, std::memory_order_release);
}

void cZKWin32::PostQuitMessage(int32 exitCode) { mQueue.PostQuit(exitCode); }

void cZKWin32::SetMonitorSize(int32 width, int32 height) {
    mMonitorWidth = width;
    mMonitorHeight = height;
}

bool cZKWin32::NotifyIcon(uint32 op) {
    if (op == kNIM_Add) {
        ++mTrayAddCount;
        // A preset number of additions can be made to fail: with mTrayRefusals at 2, the first two
        // attempts return false and the third succeeds, while mTrayAddCount reaches 3.
        if (mTrayRefusals > 0) {
            --mTrayRefusals;
            return false;
        }
        mTrayShown = mTrayIcon;
        return true;
    }
    if (op == kNIM_Delete) {
        // Deleting resets the shown record and keeps mTrayIcon, so a later addition can copy it
        // again.
        mTrayShown = cZKTrayIconRecord();
        return true;
    }
    return false;
}
