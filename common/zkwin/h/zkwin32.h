#pragma once
// The window service (service 19, class 20): the program's one top-level window, its tray icon
// record, the message pump of the main thread and the window procedure that turns messages into
// calls of its own operations.
//
// A Linux server has no window system, so the window is virtual: creating it succeeds and runs
// the window procedure with WM_NCCREATE and WM_CREATE, showing and hiding only change its state,
// the tray icon goes into a record, and display-mode switches are logged and refused. Messages
// come from the service's own queue (any thread may post; a post wakes the frame loop).
#include <functional>
#include <memory>
#include <string>

#include "zkevent.h"
#include "zkservice.h"
#include "zkstring.h"
#include "zkwin_types.h"
#include "zkwinmessagequeue.h"

class cIZKInput;
class cIZKMouse;

constexpr uint32 kCID_cZKWin32 = 20;

// The combined activation state changed (event 270).
class cZKEvent_OnActivateGame : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnActivateGame;
    cZKEvent_OnActivateGame() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnActivateGame"; }
    bool mActive = false;
};

// The virtual window behind a handle.
struct cZKVirtualWindow {
    void* mOwner = nullptr;  // the window's extra bytes: the owning service
    std::string mClass;
    std::string mText;
    uint32 mStyle = 0;
    uint32 mExStyle = 0;
    int32 mLeft = 0;
    int32 mTop = 0;
    int32 mWidth = 0;
    int32 mHeight = 0;
    bool mVisible = false;
    bool mIconic = false;
    uint32 mLastShowCommand = 0;
    // Messages the default handling received, and the last one.
    uint32 mDefaultCount = 0;
    uint32 mLastDefault = 0;
};

class cIZKWin : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKWin;

    virtual bool Create(bool fullscreen, uint32 width, uint32 height, uint32 bitsPerPixel, uint32 frequency) = 0;
    virtual bool ResizeWindow(uint32 width, uint32 height) = 0;
    virtual int32 OnCreate(ZKHWND window) = 0;
    // Hides the window (WM_CLOSE); -16.
    virtual int32 Close() = 0;
    virtual int32 OnResize(uint32 width, uint32 height) = 0;
    virtual void* ReservedQuery() = 0;
    virtual void OnTouch(uint32 count, cZKTouchInputSet* touch) = 0;
    virtual void OnMouseMove(int32 x, int32 y) = 0;
    virtual void OnChar(uint32 character) = 0;
    virtual bool SetWindowActive(bool active) = 0;
    virtual bool SetAppActive(bool active) = 0;
    virtual bool AllowScreenSaver() = 0;
    virtual bool AllowMonitorStandby() = 0;
    virtual bool SetActive(bool active) = 0;
    virtual bool ForceForeground() = 0;
    virtual void SetInstance(void* instance) = 0;
    virtual void ReservedNotifyA() = 0;
    virtual bool Show(bool show) = 0;
    virtual void ReservedNotifyB() = 0;
    virtual bool IsWindowActive() = 0;
    virtual void SetFullscreen(bool fullscreen) = 0;
    virtual bool IsFullscreen() = 0;
    virtual void SetPosX(uint32 x) = 0;
    virtual uint32 GetPosX() = 0;
    virtual void SetPosY(uint32 y) = 0;
    virtual uint32 GetPosY() = 0;
    virtual void SetWidth(uint32 width) = 0;
    virtual uint32 GetWidth() = 0;
    virtual void SetHeight(uint32 height) = 0;
    virtual uint32 GetHeight() = 0;
    virtual void SetBpp(uint32 bpp) = 0;
    virtual uint32 GetBpp() = 0;
    virtual void SetFrequency(uint32 frequency) = 0;
    virtual uint32 GetFrequency() = 0;
    virtual uint32 GetRequestedWidth() = 0;
    virtual uint32 GetRequestedHeight() = 0;
    virtual bool IsActive() = 0;
    virtual cIZKMouse* SetMouse(cIZKMouse* mouse) = 0;
    virtual cIZKMouse* GetMouse() = 0;
    virtual cIZKMouse* GetMouseAt(int32 index) = 0;
};

class cIZKWin32 : public cIZKWin {
public:
    static constexpr uint32 kIID = kIID_cIZKWin32;

    virtual bool HandleRegisteredMessage(uint32 message) = 0;
    virtual ZKHWND GetHWND() = 0;
    virtual int32 OnDestroy(ZKHWND window) = 0;
    virtual int32 DestroyWindowHandle(ZKHWND window) = 0;
    virtual bool OnPaint(ZKHWND window) = 0;
    virtual bool Hide() = 0;
    virtual ZKLRESULT OnTrayNotify(ZKWPARAM wParam, ZKLPARAM lParam) = 0;
    // Queues a message for the window (any thread); the frame loop wakes.
    virtual void PostWindowMessage(uint32 message, ZKWPARAM wParam, ZKLPARAM lParam) = 0;
    // Queues WM_QUIT (any thread): the pump ends the frame loop with `exitCode` (0: -16).
    virtual void PostQuitMessage(int32 exitCode) = 0;
};

// The window procedure: every message the pump dispatches, and those the service sends itself.
ZKLRESULT ZKWin32_WindowProc(ZKHWND window, uint32 message, ZKWPARAM wParam, ZKLPARAM lParam);

class cZKWin32 : public tRefCounted<cIZKWin32> {
public:
    cZKWin32();
    ~cZKWin32() override;
    cZKWin32(const cZKWin32&) = delete;
    cZKWin32& operator=(const cZKWin32&) = delete;

    bool QueryInterface(uint32 iid, void** out) override;

    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32 frame, float& elapsed) override;
    uint32 GetPriority() override { return 4; }
    uint32 GetTickPriority() override { return 0; }
    const char* GetName() override { return "cZKWin32"; }
    void SetRegistered(bool required) override { mRequired = required; }
    bool IsRegistered() override { return mRequired; }

    bool Create(bool fullscreen, uint32 width, uint32 height, uint32 bitsPerPixel, uint32 frequency) override;
    bool ResizeWindow(uint32 width, uint32 height) override;
    int32 OnCreate(ZKHWND window) override;
    int32 Close() override;
    int32 OnResize(uint32 width, uint32 height) override;
    void* ReservedQuery() override { return nullptr; }
    void OnTouch(uint32 count, cZKTouchInputSet* touch) override;
    void OnMouseMove(int32 x, int32 y) override;
    void OnChar(uint32) override {}
    bool SetWindowActive(bool active) override;
    bool SetAppActive(bool active) override;
    bool AllowScreenSaver() override;
    bool AllowMonitorStandby() override;
    bool SetActive(bool active) override;
    bool ForceForeground() override;
    void SetInstance(void* instance) override { mInstance = instance; }
    void ReservedNotifyA() override {}
    bool Show(bool show) override;
    void ReservedNotifyB() override {}
    bool IsWindowActive() override { return mWindowActive; }
    void SetFullscreen(bool fullscreen) override { mFullscreen = fullscreen; }
    bool IsFullscreen() override { return mFullscreen; }
    void SetPosX(uint32 x) override { mPosX = x; }
    uint32 GetPosX() override { return mPosX; }
    void SetPosY(uint32 y) override { mPosY = y; }
    uint32 GetPosY() override { return mPosY; }
    void SetWidth(uint32 width) override { mWidth = width; }
    uint32 GetWidth() override { return mWidth; }
    void SetHeight(uint32 height) override { mHeight = height; }
    uint32 GetHeight() override { return mHeight; }
    void SetBpp(uint32 bpp) override { mBpp = bpp; }
    uint32 GetBpp() override { return mBpp; }
    void SetFrequency(uint32 frequency) override { mFrequency = frequency; }
    uint32 GetFrequency() override { return mFrequency; }
    uint32 GetRequestedWidth() override { return mRequestedWidth; }
    uint32 GetRequestedHeight() override { return mRequestedHeight; }
    bool IsActive() override { return mActive; }
    cIZKMouse* SetMouse(cIZKMouse* mouse) override;
    cIZKMouse* GetMouse() override;
    cIZKMouse* GetMouseAt(int32) override { return GetMouse(); }

    bool HandleRegisteredMessage(uint32 message) override;
    ZKHWND GetHWND() override { return mWindow; }
    int32 OnDestroy(ZKHWND window) override;
    int32 DestroyWindowHandle(ZKHWND window) override;
    bool OnPaint(ZKHWND) override { return true; }
    bool Hide() override;
    ZKLRESULT OnTrayNotify(ZKWPARAM, ZKLPARAM) override { return 0; }
    void PostWindowMessage(uint32 message, ZKWPARAM wParam, ZKLPARAM lParam) override;
    void PostQuitMessage(int32 exitCode) override;

    // Fills the tray icon record; a derived window sets its callback message, icon and tip.
    virtual void InitTrayIcon() {}

    // --- The virtual desktop the window lives on ----------------------------------------------

    // The primary monitor's size (1920 x 1080 unless set).
    void SetMonitorSize(int32 width, int32 height);
    // The tray: NIM_ADD succeeds into the record unless refusals are pending (each refusal
    // answers one NIM_ADD with failure, as a taskbar that is not ready yet does).
    void RefuseTrayAdds(uint32 count) { mTrayRefusals = count; }
    bool IsTrayIconAdded() const { return mTrayIconAdded; }
    // The icon as the tray shows it (empty when none is shown), and how many adds it saw.
    const cZKTrayIconRecord& GetShownTrayIcon() const { return mTrayShown; }
    uint32 GetTrayAddCount() const { return mTrayAddCount; }
    // The display-mode change last asked for (0 x 0 when none), and how many were asked for.
    uint32 GetDisplayModeRequests() const { return mDisplayModeRequests; }
    uint32 GetRegisteredMessage() const { return mRegisteredMessage; }
    cZKMessageQueue& GetQueue() { return mQueue; }
    bool IsCreated() const { return mCreated; }
    bool IsShown() const { return mShown; }
    bool IsAppActive() const { return mAppActive; }
    const cZKString& GetWindowName() const { return mWindowName; }
    cIZKInput* GetInput() { return mInput.Get(); }
    // The virtual window (null when none exists).
    const cZKVirtualWindow* GetVirtualWindow() const { return mVirtual.get(); }

protected:
    bool RegisterWinClass();
    bool SetDisplayMode();
    // The tray's answer to one operation on the record.
    bool NotifyIcon(uint32 op);

    cZKString mWindowName;
    void* mMenu = nullptr;
    cZKTrayIconRecord mTrayIcon;

private:
    ZKHWND CreateVirtualWindow(uint32 exStyle, uint32 style, int32 left, int32 top, int32 width, int32 height);
    ZKLRESULT Send(uint32 message, ZKWPARAM wParam, ZKLPARAM lParam);
    void ShowVirtual(uint32 command);
    // The main thread's handle and the copy other threads post to.
    void SetWindowHandle(ZKHWND window);
    void Log(const char* text);

    bool mCreated = false;
    bool mRequired = false;
    uint32 mRegisteredMessage = 0;
    std::function<void()> mRegisteredCallback;
    void* mInstance = nullptr;
    ZKHWND mWindow = nullptr;
    std::atomic<ZKHWND> mPostTarget{nullptr};
    std::unique_ptr<cZKVirtualWindow> mVirtual;
    bool mClassRegistered = false;
    bool mFullscreen = false;
    bool mShown = false;
    bool mWindowActive = false;
    bool mAppActive = false;
    bool mActive = false;
    bool mTrayIconAdded = false;
    uint32 mPosX = 0;
    uint32 mPosY = 0;
    uint32 mWidth = 100;
    uint32 mHeight = 100;
    uint32 mBpp = 24;
    uint32 mFrequency = 60;
    uint32 mRequestedWidth = 0;
    uint32 mRequestedHeight = 0;
    tAutoRefCount<cIZKMouse> mMouse;
    // 1 while a mouse is set: the tick's work word.
    std::atomic<uint32> mMouseWord{0};
    tAutoRefCount<cIZKInput> mInput;
    cZKMsg mLastMessage;

    cZKMessageQueue mQueue;
    int32 mMonitorWidth = 1920;
    int32 mMonitorHeight = 1080;
    uint32 mTrayRefusals = 0;
    uint32 mTrayAddCount = 0;
    cZKTrayIconRecord mTrayShown;
    uint32 mDisplayModeRequests = 0;
};
