// The window service over its virtual window: the pump, the window procedure, activation, the
// tray record, centring and display modes.
#include <gtest/gtest.h>

#include <thread>

#include "tcallback.h"
#include "win_test_support.h"
#include "zkassert_capture.h"
#include "zkinput.h"
#include "zkmouse.h"
#include "zkwin32.h"

using namespace ZKWin;

namespace {

// Counts the activation events and keeps the last state.
class cActivationListener : public tUnknown<cIObject> {
public:
    // Called through the callback registered in the fixture. The count lets a test tell a missing
    // event from one that repeats the same state, which mLast alone could not show.
    uint32 OnActivate(cZKEvent_OnActivateGame* event) {
        ++mCount;
        mLast = event->mActive;
        return 0;
    }
    uint32 mCount = 0;
    bool mLast = false;
};

// Counts the frames that enter it.
class cCountingWin : public cZKWin32 {
public:
    int32 OnTick(uint32 tick, float& elapsed) override {
        ++mTicks;
        return cZKWin32::OnTick(tick, elapsed);
    }
    int32 OnIdle(uint32 frame, float& elapsed) override {
        ++mIdles;
        return cZKWin32::OnIdle(frame, elapsed);
    }
    uint32 mTicks = 0;
    uint32 mIdles = 0;
};

// Adds the input and the window to the framework but starts neither. A test can therefore change
// settings or window flags first and then call Start, which matters for everything Init reads only
// once.
class WindowTest : public WinFixture {
protected:
    void SetUp() override {
        WinFixture::SetUp();
        mInput = new ZK_NEW(kMemSystem, "cZKInput32") cZKInput32();
        ASSERT_TRUE(mFramework->AddService(kSID_Input, mInput.Get(), true));
        // The window comes from a virtual function called in SetUp, not in the constructor, so a
        // derived fixture's override is already in force.
        mWin = NewWindow();
        ASSERT_TRUE(mFramework->AddService(kSID_Window, mWin.Get(), true));
        mListener = new ZK_NEW(kMemMisc, "cActivationListener") cActivationListener();
        mCallback = NewCallback<cActivationListener, cZKEvent_OnActivateGame>(
            mListener.Get(), &cActivationListener::OnActivate, {}, "cActivationListener::OnActivate");
        mEvents->AddHandler(kEID_OnActivateGame, cIZKEvent::kPriorityDefault, mCallback.Get());
    }
    void TearDown() override {
        // Some tests have shut the window down by now. That is fine, because a second Shutdown
        // returns true and does nothing more.
        if (mWin.Get() != nullptr) mWin->Shutdown();
        if (mInput.Get() != nullptr) mInput->Shutdown();
        mWin = nullptr;
        mInput = nullptr;
        WinFixture::TearDown();
    }
    virtual cZKWin32* NewWindow() { return new ZK_NEW(kMemSystem, "cZKWin32") cZKWin32(); }
    // The input first, as the framework's start-up order has it.
    void Start() {
        // A failed ASSERT leaves only this helper, not the test that called it, so a test may
        // still run on after a failed start.
        ASSERT_TRUE(mInput->Init());
        ASSERT_TRUE(mWin->Init());
        ASSERT_NE(mWin->GetHWND(), nullptr);
    }
    ZKLRESULT Send(uint32 message, ZKWPARAM wParam = 0, ZKLPARAM lParam = 0) {
        // Calls the window procedure directly, past the queue. The effect is there on return and
        // the message's own result can be checked, unlike with PostWindowMessage, which needs a
        // call of Idle to take effect.
        return ZKWin32_WindowProc(mWin->GetHWND(), message, wParam, lParam);
    }
    int32 Idle() {
        float elapsed = 0.0f;
        // Runs one pump step. Zero means the loop goes on; a quit message makes the result
        // non-zero.
        return mWin->OnIdle(0, elapsed);
    }
    // Answers false when there is no window at all, so it can be asked at any time. DefaultCount
    // has no such check and needs an existing window.
    bool Visible() { return mWin->GetVirtualWindow() != nullptr && mWin->GetVirtualWindow()->mVisible; }
    uint32 DefaultCount() { return mWin->GetVirtualWindow()->mDefaultCount; }

    tAutoRefCount<cZKInput32> mInput;
    tAutoRefCount<cZKWin32> mWin;
    tAutoRefCount<cActivationListener> mListener;
    tAutoRefCount<CallbackBase> mCallback;
};

}  // namespace

TEST_F(WindowTest, TheServiceAnswersItsInterfaces) {
    for (uint32 iid : {kIID_cIObject, kIID_cIZKWin, kIID_cIZKService, kIID_cIZKWin32}) {
        void* out = nullptr;
        EXPECT_TRUE(mWin->QueryInterface(iid, &out)) << iid;
        EXPECT_NE(out, nullptr);
        if (out != nullptr) static_cast<cIObject*>(out)->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(mWin->QueryInterface(kIID_cIZKInput, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(mWin->GetName(), "cZKWin32");
    EXPECT_EQ(mWin->GetPriority(), 4u);
    EXPECT_EQ(mWin->GetTickPriority(), 0u);
    EXPECT_EQ(mInput->GetPriority(), 3u);
    // The window has not been started here, so the name was already taken from the settings when
    // the object was made.
    EXPECT_EQ(mWin->GetWindowName(), cZKString("chirpadoo"));
}

TEST_F(WindowTest, InitCreatesAHiddenCentredWindowThatRanCreate) {
    Start();
    const cZKVirtualWindow* window = mWin->GetVirtualWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->mOwner, static_cast<void*>(mWin.Get())) << "WM_NCCREATE stored the owner";
    EXPECT_TRUE(mInput->IsEnabled()) << "WM_CREATE started the input";
    EXPECT_TRUE(mInput->IsInitialised());
    EXPECT_FALSE(window->mVisible) << "created hidden";
    // The middle of a 1920 x 1080 monitor less half the window: 960 - 300 = 660 and 540 - 150 =
    // 390. The touch test further down builds its screen coordinates on these two numbers.
    EXPECT_EQ(window->mLeft, 660);
    EXPECT_EQ(window->mTop, 390);
    EXPECT_EQ(window->mWidth, 600);
    EXPECT_EQ(window->mHeight, 300);
    EXPECT_EQ(window->mText, "chirpadoo");
    EXPECT_EQ(window->mStyle, kWS_OverlappedWindow | kWS_ClipSiblings | kWS_ClipChildren);
    EXPECT_TRUE(mWin->IsCreated());
    EXPECT_TRUE(mWin->IsTrayIconAdded());
    EXPECT_EQ(mWin->GetTrayAddCount(), 1u);
    EXPECT_EQ(mWin->GetRequestedWidth(), 600u);
    EXPECT_EQ(mWin->GetRequestedHeight(), 300u);
    EXPECT_NE(mWin->GetRegisteredMessage(), 0u);
    EXPECT_TRUE(mWin->Init()) << "a second Init finds the window";
    // The same pointer as before shows that the second Init made no new window.
    EXPECT_EQ(mWin->GetVirtualWindow(), window);
}

TEST_F(WindowTest, CentringUsesHalfTheMonitorLessHalfTheWindow) {
    // Halving both sizes separately matters for odd ones. With 601 x 301 the result is 960 - 300 =
    // 660 and 540 - 150 = 390, whereas halving the difference would give 659 and 389. On the 1280
    // x 720 monitor, 640 - 400 = 240 and 360 - 300 = 60. Without centring the window goes to (0,
    // 0).
    struct {
        int32 mMonitorW, mMonitorH;
        uint32 mW, mH;
        bool mCentred;
        int32 mLeft, mTop;
    } rows[] = {
        {1920, 1080, 600, 300, true, 660, 390},
        {1280, 720, 800, 600, true, 240, 60},
        {1920, 1080, 601, 301, true, 660, 390},
        {1920, 1080, 600, 300, false, 0, 0},
    };
    Start();
    for (const auto& row : rows) {
        // The setting and the monitor size must be in place before Create, which works out the
        // position from them.
        mConfig->SetBool(ZKWinKeys::kKey_enabledCentered, row.mCentred);
        mWin->SetMonitorSize(row.mMonitorW, row.mMonitorH);
        ASSERT_TRUE(mWin->Create(false, row.mW, row.mH, 32, 60));
        EXPECT_EQ(mWin->GetVirtualWindow()->mLeft, row.mLeft) << row.mW << " on " << row.mMonitorW;
        EXPECT_EQ(mWin->GetVirtualWindow()->mTop, row.mTop) << row.mH << " on " << row.mMonitorH;
        EXPECT_EQ(mConfig->GetUint32(ZKWinKeys::kKey_screenWidth, 0), row.mW) << "Create writes the size back";
        EXPECT_EQ(mConfig->GetUint32(ZKWinKeys::kKey_screenHeight, 0), row.mH);
    }
}

TEST_F(WindowTest, ThePumpTakesOneMessagePerFrameAndEndsOnQuit) {
    Start();
    EXPECT_EQ(Idle(), 0) << "empty queue";
    // Quit code 0 cannot be returned as it is, because 0 tells the loop to go on, so the pump
    // turns it into -16. Other codes, negative ones included, pass unchanged. The second Idle in
    // each round returns 0, which shows that the message was used up.
    struct {
        int32 mCode;
        int32 mResult;
    } rows[] = {{0, -16}, {5, 5}, {-3, -3}};
    for (const auto& row : rows) {
        mWin->PostQuitMessage(row.mCode);
        EXPECT_EQ(Idle(), row.mResult) << row.mCode;
        EXPECT_EQ(Idle(), 0);
    }
    // Two messages take two frames; a thread message passes without effect.
    mWin->Show(true);
    // The message without a window is first in the queue and takes the whole first frame. The
    // close therefore waits for the second one, and the window is still visible in between.
    mWin->GetQueue().Post(nullptr, kWM_User, 0, 0);
    mWin->PostWindowMessage(kWM_Close, 0, 0);
    EXPECT_EQ(mWin->GetQueue().Size(), 2u);
    EXPECT_EQ(Idle(), 0);
    EXPECT_TRUE(Visible());
    EXPECT_EQ(Idle(), 0);
    EXPECT_FALSE(Visible());
    EXPECT_EQ(mWin->GetQueue().Size(), 0u);
}

TEST_F(WindowTest, APostWakesTheFrameLoop) {
    int wakes = 0;
    // The queue calls this function for each post, and PostQuit counts as one too, hence 2. Peek
    // takes messages out in the order they were posted and returns false once none is left.
    cZKMessageQueue queue([&wakes]() { ++wakes; });
    queue.Post(nullptr, kWM_User, 1, 2);
    queue.PostQuit(0);
    EXPECT_EQ(wakes, 2);
    cZKMsg msg;
    ASSERT_TRUE(queue.Peek(&msg));
    EXPECT_EQ(msg.mMessage, static_cast<uint32>(kWM_User));
    ASSERT_TRUE(queue.Peek(&msg));
    EXPECT_EQ(msg.mMessage, static_cast<uint32>(kWM_Quit));
    EXPECT_FALSE(queue.Peek(&msg));
}

TEST_F(WindowTest, OtherThreadsPostAndTheMainThreadDispatches) {
    Start();
    mWin->Show(true);
    std::thread poster([this]() {
        mWin->PostWindowMessage(kWM_Close, 0, 0);
        mWin->PostQuitMessage(7);
    });
    // Joining first makes sure both messages are queued before the checks. The first Idle then
    // handles the close and the second one returns the quit code 7.
    poster.join();
    EXPECT_TRUE(Visible()) << "nothing runs on the posting thread";
    EXPECT_EQ(Idle(), 0);
    EXPECT_FALSE(Visible());
    EXPECT_EQ(Idle(), 7);
}

TEST_F(WindowTest, CloseOnlyHidesTheWindow) {
    Start();
    mWin->Show(true);
    ASSERT_TRUE(Visible());
    ZKHWND before = mWin->GetHWND();
    // The -16 is only the return value of Close. The next Idle still gives 0, so no quit message
    // came out of the queue and the loop would run on with a hidden window.
    EXPECT_EQ(mWin->Close(), -16);
    EXPECT_EQ(Idle(), 0);
    EXPECT_FALSE(Visible());
    EXPECT_EQ(mWin->GetHWND(), before) << "not destroyed";
    EXPECT_TRUE(mWin->IsCreated());
}

TEST_F(WindowTest, MessagesThatHideTheWindow) {
    Start();
    struct {
        uint32 mMessage;
        ZKWPARAM mWParam;
    } rows[] = {
        {kWM_Activate, 0}, {kWM_Close, 0}, {kWM_LButtonDblClk, 0}, {kWM_MButtonUp, 0}, {kWM_SysCommand, kSC_Minimize},
    };
    for (const auto& row : rows) {
        // Hiding by message leaves the shown flag set, and Show(true) does nothing while that flag
        // is set. Each round therefore switches the flag off first; without this the window would
        // stay hidden from the second row on.
        mWin->Show(false);
        mWin->Show(true);
        ASSERT_TRUE(Visible());
        EXPECT_EQ(Send(row.mMessage, row.mWParam), 0) << row.mMessage;
        EXPECT_FALSE(Visible()) << row.mMessage;
        EXPECT_TRUE(mWin->IsShown()) << "Hide leaves the shown flag";
        EXPECT_NE(mWin->GetHWND(), nullptr);
    }
}

TEST_F(WindowTest, SwallowedAndDefaultMessages) {
    Start();
    // Both settings are turned off so that the screen saver and monitor power commands in the
    // table are swallowed. The bootstrap settings allow them.
    mConfig->SetBool(ZKWinKeys::kKey_AllowScreenSaver, false);
    mConfig->SetBool(ZKWinKeys::kKey_AllowMonitorStandby, false);
    // The last column says whether the message goes on to the default handling. The row with 0x0F
    // added shows that the low four bits of a system command, which Windows uses internally, are
    // ignored when the command is compared.
    struct {
        uint32 mMessage;
        ZKWPARAM mWParam;
        bool mDefault;
    } rows[] = {
        {kWM_KeyUp, 0, false},
        {kWM_KeyDown, 0, true},
        {kWM_SysKeyDown, 0, true},
        {kWM_SysCommand, kSC_KeyMenu, false},
        {kWM_SysCommand, kSC_KeyMenu | 0x0F, false},
        {kWM_QueryEndSession, 0, false},
        {kWM_EraseBkgnd, 0, false},
        {kWM_InputLangChangeRequest, 0, false},
        {kWM_InputLangChange, 0, false},
        {kWM_MouseLeave, 0, false},
        {kWM_Paint, 0, false},
        {kWM_SysCommand, kSC_ScreenSave, false},
        {kWM_SysCommand, kSC_MonitorPower, false},
        {kWM_SysCommand, kSC_Separator, false},
        {kWM_SysCommand, kSC_NextWindow, false},
        {kWM_SysCommand, kSC_TaskList, false},
        {kWM_SysCommand, kSC_ContextHelp, false},
        {kWM_SysCommand, kSC_Close, false},
        {kWM_SysCommand, kSC_Size, true},
        {kWM_SysCommand, kSC_Move, true},
        {kWM_SysCommand, kSC_Maximize, true},
        {kWM_SysCommand, kSC_Restore, true},
        {0x7777, 0, true},
    };
    for (const auto& row : rows) {
        const uint32 before = DefaultCount();
        EXPECT_EQ(Send(row.mMessage, row.mWParam), 0) << row.mMessage << "/" << row.mWParam;
        // Every row returns 0, so the result alone cannot tell a swallowed message from a
        // forwarded one. The change in the default count can.
        EXPECT_EQ(DefaultCount() - before, row.mDefault ? 1u : 0u) << row.mMessage << "/" << row.mWParam;
    }
    // The screen saver and monitor standby go to the default handling when allowed.
    mConfig->SetBool(ZKWinKeys::kKey_AllowScreenSaver, true);
    mConfig->SetBool(ZKWinKeys::kKey_AllowMonitorStandby, true);
    for (ZKWPARAM command : {ZKWPARAM(kSC_ScreenSave), ZKWPARAM(kSC_MonitorPower)}) {
        const uint32 before = DefaultCount();
        Send(kWM_SysCommand, command);
        EXPECT_EQ(DefaultCount() - before, 1u) << command;
    }
    // The system-command texts go to the debug output, not the log.
    for (const std::string& line : mLog.Lines()) EXPECT_EQ(line.find("caught"), std::string::npos) << line;
}

TEST_F(WindowTest, DraggingTheClientAreaMovesTheWindow) {
    Start();
    // Answering "caption" makes the system treat a press inside the window like one on the title
    // bar, which is what starts a move.
    EXPECT_EQ(Send(kWM_NCHitTest), kHT_Caption);
}

TEST_F(WindowTest, PowerQueryIsRefusedOnlyWhileActive) {
    Start();
    // The answer depends on the active state at that moment. It is refused only between the
    // activation with 1 and the one with 0, and only for the suspend query; event 7 returns 0 even
    // while the window is active.
    EXPECT_EQ(Send(kWM_PowerBroadcast, kPBT_APMQuerySuspend), 0);
    Send(kWM_Activate, 1);
    EXPECT_EQ(Send(kWM_PowerBroadcast, kPBT_APMQuerySuspend), kBroadcastQueryDeny);
    EXPECT_EQ(Send(kWM_PowerBroadcast, 7), 0) << "other power events pass";
    Send(kWM_Activate, 0);
    EXPECT_EQ(Send(kWM_PowerBroadcast, kPBT_APMQuerySuspend), 0);
}

TEST_F(WindowTest, OneEventPerActivationChangeAndEnableOnEveryCall) {
    Start();
    mWin->SetActive(true);
    EXPECT_EQ(mListener->mCount, 1u);
    EXPECT_TRUE(mListener->mLast);
    mWin->SetActive(true);
    EXPECT_EQ(mListener->mCount, 1u) << "no change, no event";
    // Switches the input off without the window knowing. The next SetActive(true) changes nothing
    // for the window and sends no event, yet it must still reach the input. The same is tried the
    // other way round below, with the event count staying at 2.
    mInput->Enable(false);
    mWin->SetActive(true);
    EXPECT_TRUE(mInput->IsEnabled()) << "the input gets Enable on every call";
    mWin->SetActive(false);
    EXPECT_EQ(mListener->mCount, 2u);
    EXPECT_FALSE(mListener->mLast);
    EXPECT_FALSE(mInput->IsEnabled());
    mInput->Enable(true);
    mWin->SetActive(false);
    EXPECT_EQ(mListener->mCount, 2u) << "inactive stays inactive";
    EXPECT_FALSE(mInput->IsEnabled());
}

TEST_F(WindowTest, WindowAndApplicationActivationCombine) {
    Start();
    // The window counts as active only if both its own flag and the application's flag are set.
    // With one of them false there is no event; the application message completes the pair (1),
    // entering the menu loop breaks it (2) and leaving the loop restores it (3).
    mWin->SetWindowActive(true);
    mWin->SetAppActive(false);
    EXPECT_FALSE(mWin->IsActive());
    EXPECT_EQ(mListener->mCount, 0u);
    Send(kWM_ActivateApp, 1);
    EXPECT_TRUE(mWin->IsActive());
    EXPECT_EQ(mListener->mCount, 1u);
    Send(kWM_EnterMenuLoop);
    EXPECT_FALSE(mWin->IsWindowActive());
    EXPECT_FALSE(mWin->IsActive());
    Send(kWM_ExitMenuLoop);
    EXPECT_TRUE(mWin->IsWindowActive());
    EXPECT_TRUE(mWin->IsActive());
    EXPECT_EQ(mListener->mCount, 3u);
}

TEST_F(WindowTest, TheTrayIconIsAddedAgainWhenTheTaskbarWasNotReady) {
    // Must come before Start, because Init makes the first attempt to add the icon. The add count
    // includes refused attempts, so it is 1 with no icon shown.
    mWin->RefuseTrayAdds(1);
    Start();
    EXPECT_FALSE(mWin->IsTrayIconAdded());
    EXPECT_EQ(mWin->GetTrayAddCount(), 1u);
    Send(kWM_Activate, 0);
    EXPECT_EQ(mWin->GetTrayAddCount(), 1u) << "deactivation does not retry";
    // An activation tries again only while the icon is missing. That gives a second attempt here,
    // and the next activation leaves the count at 2.
    Send(kWM_Activate, 1);
    EXPECT_TRUE(mWin->IsTrayIconAdded());
    EXPECT_EQ(mWin->GetTrayAddCount(), 2u);
    Send(kWM_Activate, 1);
    EXPECT_EQ(mWin->GetTrayAddCount(), 2u) << "added once";
    EXPECT_EQ(Send(kWM_TrayNotify, 1, kWM_RButtonDown), 0) << "the base ignores clicks";
}

TEST_F(WindowTest, ShutdownDestroysTheWindowDeletesTheIconAndPostsQuit) {
    Start();
    Send(kWM_Activate, 1);
    ASSERT_TRUE(mWin->IsTrayIconAdded());
    EXPECT_TRUE(mWin->Shutdown());
    EXPECT_FALSE(mWin->IsCreated());
    EXPECT_EQ(mWin->GetHWND(), nullptr);
    EXPECT_FALSE(mWin->IsTrayIconAdded());
    EXPECT_EQ(mWin->GetShownTrayIcon().mCallbackMessage, 0u) << "the tray shows nothing";
    EXPECT_FALSE(mWin->IsWindowActive());
    // The pump still works after the window is gone, which lets the quit message reach the loop.
    // The result is -16, as with quit code 0 in the pump test.
    EXPECT_EQ(Idle(), -16) << "WM_DESTROY posted the quit message";
    EXPECT_TRUE(mWin->Shutdown()) << "twice is harmless";
}

TEST_F(WindowTest, DestroyingOtherHandlesChangesNothing) {
    Start();
    // A null handle is passed over without a word, while an unknown handle is logged. The log is
    // emptied first so that each check sees only its own call. The foreign window lives on the
    // stack, so the service must not free it; our own window stays in place in both cases.
    mLog.Clear();
    EXPECT_EQ(mWin->DestroyWindowHandle(nullptr), 0);
    EXPECT_FALSE(mLog.Has("request to purge unknown window handle!!"));
    cZKVirtualWindow foreign;
    EXPECT_EQ(mWin->DestroyWindowHandle(&foreign), 0);
    EXPECT_TRUE(mLog.Has("request to purge unknown window handle!!"));
    EXPECT_NE(mWin->GetHWND(), nullptr);
}

TEST_F(WindowTest, ShowBeforeTheWindowExistsOnlyRecordsTheFlag) {
    // With no window the call still sets the flag. After Start the window is hidden while the flag
    // says shown, so another Show(true) changes nothing. Only going through Show(false) makes it
    // visible.
    mWin->Show(true);
    EXPECT_TRUE(mWin->IsShown());
    Start();
    EXPECT_FALSE(Visible());
    mWin->Show(true);
    EXPECT_FALSE(Visible()) << "already shown as far as the flag knows";
    mWin->Show(false);
    mWin->Show(true);
    EXPECT_TRUE(Visible());
    EXPECT_EQ(mWin->GetVirtualWindow()->mLastShowCommand, static_cast<uint32>(kSW_ShowNormal));
    // The minimised setting is looked up when the window is shown, so it works on a window that
    // already exists.
    mConfig->SetBool(ZKWinKeys::kKey_enableMinimized, true);
    mWin->Show(false);
    mWin->Show(true);
    EXPECT_EQ(mWin->GetVirtualWindow()->mLastShowCommand, static_cast<uint32>(kSW_ShowMinimized));
}

TEST_F(WindowTest, FullScreenActivationAsksForTheModeAndIsRefused) {
    // Full-screen mode has to be chosen before Start, because the window gets its style when it is
    // created: a popup that stays on top, with no frame.
    mWin->SetFullscreen(true);
    mConfig->SetUint32(ZKWinKeys::kKey_screenFreq, 60);
    Start();
    EXPECT_EQ(mWin->GetVirtualWindow()->mStyle, kWS_Popup | kWS_ClipSiblings | kWS_ClipChildren);
    EXPECT_EQ(mWin->GetVirtualWindow()->mExStyle, static_cast<uint32>(kWS_EX_Topmost));
    mWin->SetActive(true);
    // The line shows width and height padded to four digits and the rate of 60 from the setting.
    // The refusal, -1, does not stop the activation; it only clears the stored rate to 0.
    EXPECT_TRUE(mLog.Has("SetDisplayMode [0600 x 0300 x 32 @ 60]"));
    EXPECT_TRUE(mLog.Has("ChangeDisplaySettingsEx : -1"));
    EXPECT_EQ(mWin->GetDisplayModeRequests(), 1u);
    EXPECT_EQ(mWin->GetFrequency(), 0u) << "no refresh rate is asked for afterwards";
    EXPECT_TRUE(mWin->IsActive()) << "the activation goes on in the current mode";
    mWin->SetActive(false);
    EXPECT_TRUE(mWin->GetVirtualWindow()->mIconic) << "minimised when inactive";
    // SC_CLOSE hides in full-screen mode only.
    mWin->Show(true);
    ASSERT_TRUE(Visible());
    Send(kWM_SysCommand, kSC_Close);
    EXPECT_FALSE(Visible());
}

TEST_F(WindowTest, SizeAndMouseMessagesReachTheInput) {
    Start();
    // The low word is the width and the high word the height. The input position is set to the
    // middle of that area, 592 / 2 = 296 and 292 / 2 = 146, while the window keeps 600 x 300 as
    // its own size.
    EXPECT_EQ(Send(kWM_Size, 0, (292 << 16) | 592), 0);
    EXPECT_EQ(mInput->GetMouseX(), 296);
    EXPECT_EQ(mInput->GetMouseY(), 146);
    EXPECT_EQ(mWin->GetWidth(), 600u) << "the stored size stays the outer size";
    EXPECT_EQ(mWin->GetHeight(), 300u);
    Send(kWM_MouseMove, 0, (40 << 16) | 30);
    EXPECT_EQ(mInput->GetMouseX(), 30);
    EXPECT_EQ(mInput->GetMouseY(), 40);
    EXPECT_EQ(mInput->GetMouseZ(), 0);
    ASSERT_TRUE(mWin->ResizeWindow(800, 600));
    // ResizeWindow changes the requested size, the settings and the virtual window together,
    // unlike the size message above, which leaves the stored size alone.
    EXPECT_EQ(mWin->GetRequestedWidth(), 800u);
    EXPECT_EQ(mConfig->GetUint32(ZKWinKeys::kKey_screenHeight, 0), 600u);
    EXPECT_EQ(mWin->GetVirtualWindow()->mWidth, 800);
}

TEST_F(WindowTest, TouchTakesTheFirstPrimaryPointAndAlwaysClosesTheHandle) {
    Start();
    // Puts the position at (1, 1) so that any unwanted change by the first touch message would
    // show. That message has no primary point, so position and character count stay as they are,
    // but its handle is closed all the same.
    mInput->SetMousePosition(1, 1);
    cZKTouchInput none[2];
    none[0].mFlags = kTouchDown;
    none[1].mFlags = kTouchUp;
    cZKTouchInputSet noPrimary{none, 2, false};
    Send(kWM_Touch, 2, reinterpret_cast<ZKLPARAM>(&noPrimary));
    EXPECT_TRUE(noPrimary.mClosed);
    EXPECT_EQ(mInput->GetMouseX(), 1);
    EXPECT_EQ(mInput->GetQueuedCharacterCount(), 0u);

    cZKTouchInput records[2];
    records[0].mFlags = kTouchPrimary | kTouchDown;
    // Touch positions are hundredths of a pixel on the screen. 71099 / 100 gives 710, with the 99
    // hundredths dropped, and less the window's left edge at 660 that is 50. In the same way 41000
    // / 100 - 390 = 20.
    records[0].mX = (660 + 50) * 100 + 99;
    records[0].mY = (390 + 20) * 100;
    records[0].mId = 7;
    // This record is primary as well but comes second. If it were handled too, the count would be
    // 2.
    records[1].mFlags = kTouchPrimary | kTouchUp;
    cZKTouchInputSet touch{records, 2, false};
    Send(kWM_Touch, 2, reinterpret_cast<ZKLPARAM>(&touch));
    EXPECT_TRUE(touch.mClosed);
    EXPECT_EQ(mInput->GetMouseX(), 50);
    EXPECT_EQ(mInput->GetMouseY(), 20);
    EXPECT_EQ(mInput->GetQueuedCharacterCount(), 1u) << "only the first primary record";
    EXPECT_TRUE(mInput->IsCharacterPending());
}

TEST_F(WindowTest, TheRegisteredMessageEndsInTheCallback) {
    Start();
    const uint32 before = DefaultCount();
    // The message returns 0 and never reaches the default handling. HandleRegisteredMessage
    // accepts this window's own registered number and refuses an ordinary one such as WM_USER.
    EXPECT_EQ(Send(mWin->GetRegisteredMessage()), 0);
    EXPECT_EQ(DefaultCount(), before);
    EXPECT_TRUE(mWin->HandleRegisteredMessage(mWin->GetRegisteredMessage()));
    EXPECT_FALSE(mWin->HandleRegisteredMessage(kWM_User));
}

TEST_F(WindowTest, MissingScreenSettingsRaiseTheAssertionsAndGoOn) {
    // The capture stands before Start because Init raises the assertions. The list below also
    // fixes their order.
    cZKAssertCapture asserts;
    mConfig->Remove(ZKWinKeys::kKey_screenWidth);
    mConfig->Remove(ZKWinKeys::kKey_screenBPP);
    // The bootstrap sets no refresh rate, so a frequency of 0 makes the third assertion fail; a
    // set value in either place would satisfy it. The height is still present and raises nothing.
    mWin->SetFrequency(0);
    Start();
    std::vector<std::string> expressions;
    for (const auto& r : asserts.Reports()) expressions.push_back(r.mExpression);
    EXPECT_EQ(expressions, (std::vector<std::string>{"cfg.IsSwitchPresent(&kKey_screenWidth)",
                                                     "cfg.IsSwitchPresent(&kKey_screenBPP)",
                                                     "cfg.IsSwitchPresent(&kKey_screenFreq) || GetFrequency()"}));
    EXPECT_EQ(mWin->GetWidth(), 0u);
}

TEST_F(WindowTest, AnEmptyAppNameRaisesTheAssertion) {
    cZKAssertCapture asserts;
    // The constructor checks the name, so the setting is emptied before a new window object is
    // made. The fixture's own window was built earlier with a name and adds nothing to the count.
    mConfig->SetString(ZKWinKeys::kKey_AppName, "");
    tAutoRefCount<cZKWin32> win = new ZK_NEW(kMemSystem, "cZKWin32") cZKWin32();
    ASSERT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(asserts.Reports()[0].mExpression, "VQ()->Framework()->GetConfig().GetString(&kKey_AppName).Length()");
    // Without a name there is no class: not required, the program runs without a window.
    EXPECT_TRUE(win->Init());
    EXPECT_EQ(win->GetHWND(), nullptr);
    win->SetRegistered(true);
    EXPECT_FALSE(win->Init());
}

TEST_F(WindowTest, AnAttachedMouseFollowsTheWindow) {
    Start();
    tAutoRefCount<cZKMouse> mouse = new ZK_NEW(kMemSystem, "cZKMouse") cZKMouse();
    {
        cZKAssertCapture asserts;
        // Init succeeds although it reports the missing graphics service, so a mouse can follow a
        // window without a display behind it.
        EXPECT_TRUE(mouse->Init());
        EXPECT_EQ(asserts.Count(), 1u) << "no graphics service";
        EXPECT_TRUE(asserts.Saw("mGMan!= nullptr"));
    }
    EXPECT_EQ(mWin->SetMouse(mouse.Get()), static_cast<cIZKMouse*>(mouse.Get()));
    // Attaching puts the mouse in the middle of the 600 x 300 window. The size message further
    // down moves it to the middle of 200 x 100, which is (100, 50).
    EXPECT_EQ(mouse->GetX(), 300.0f);
    EXPECT_EQ(mouse->GetY(), 150.0f);
    EXPECT_EQ(mWin->GetMouseAt(5), static_cast<cIZKMouse*>(mouse.Get()));
    Send(kWM_Size, 0, (100 << 16) | 200);
    EXPECT_EQ(mouse->GetX(), 100.0f);
    EXPECT_EQ(mouse->GetY(), 50.0f);
    Send(kWM_MouseMove, 0, (50 << 16) | 100);
    EXPECT_EQ(mouse->GetX(), 100.0f);
    EXPECT_EQ(mouse->GetY(), 50.0f);
    EXPECT_EQ(mInput->GetMouseX(), 100);
    float elapsed = 0.0f;
    EXPECT_EQ(mWin->OnTick(1, elapsed), 0);
    EXPECT_EQ(mouse->GetX(), 100.0f) << "windowed: Update leaves the position";
    // The mouse is detached before it is shut down, so the window no longer calls it.
    EXPECT_EQ(mWin->SetMouse(nullptr), nullptr);
    mouse->Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Through the process framework's frames

namespace {

// The window and input services in the process framework's passes, the window counting the
// frames that enter it, the tick timer set to tick on every frame.
class WindowFrameTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Start();
        // Makes every frame a tick, so the tick count depends on the number of frames and not on
        // how fast the test runs.
        mFramework->GetTimer()->SetTickRate(cTickTimer::kTickEveryFrame);
    }
    // Keeps a second, typed pointer for reading the counters. The base SetUp calls this after the
    // object is fully built, so the member's null initialiser cannot overwrite it. mWin owns the
    // window, so the pointer must not be used once mWin has let go.
    cZKWin32* NewWindow() override { return mCounting = new ZK_NEW(kMemSystem, "cZKWin32") cCountingWin(); }
    int32 Frame() { return mFramework->Run(); }

    cCountingWin* mCounting = nullptr;  // held by mWin
};

}  // namespace

// A frame enters the idle pass only for a queued message (still one per frame, dispatched on
// the loop's thread) and the tick only while a mouse is attached.
TEST_F(WindowFrameTest, FramesEnterTheWindowForQueuedMessagesAndForAMouse) {
    mWin->Show(true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(mCounting->mIdles, 0u) << "empty queue";
    EXPECT_EQ(mCounting->mTicks, 0u) << "no mouse";

    std::thread poster([this]() {
        mWin->PostWindowMessage(kWM_Close, 0, 0);
        mWin->PostQuitMessage(7);
    });
    poster.join();
    EXPECT_TRUE(Visible());
    EXPECT_EQ(Frame(), 0);
    EXPECT_FALSE(Visible()) << "the close was dispatched";
    EXPECT_EQ(Frame(), 7) << "the quit message ends the loop with its code";
    EXPECT_EQ(Frame(), 0);
    // Six frames have run up to here, but only the two that had a message waiting, the close and
    // the quit, entered the idle pass.
    EXPECT_EQ(mCounting->mIdles, 2u);

    tAutoRefCount<cZKMouse> mouse = new ZK_NEW(kMemSystem, "cZKMouse") cZKMouse();
    {
        cZKAssertCapture asserts;  // no graphics service
        EXPECT_TRUE(mouse->Init());
    }
    // From here on each frame ticks the window, two frames making two ticks. The idle count stays
    // at 2 because nothing is queued, and after detaching the mouse the tick count stands still as
    // well.
    mWin->SetMouse(mouse.Get());
    EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(mCounting->mTicks, 2u);
    mWin->SetMouse(nullptr);
    EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(mCounting->mTicks, 2u);
    EXPECT_EQ(mCounting->mIdles, 2u);
    mouse->Shutdown();
}
