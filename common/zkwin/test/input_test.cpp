// The input service: the key-name table, the state queries, the free-flight camera, hook mode
// and the axis convention; the mouse over a made-up display; the library factory.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "assetkey.h"
#include "win_test_support.h"
#include "zkassert_capture.h"
#include "zkfont.h"
#include "zkinput.h"
#include "zkmouse.h"
#include "zkwin32.h"
#include "zkwinlibfactory.h"

namespace {

// Opens the state that no source fills on this system.
class cTestInput : public cZKInput32 {
public:
    // Writes the two state bytes that the key queries compare, one for this frame and one for the
    // frame before. The code indexes the arrays directly with no range check, so callers must keep
    // it within the table; ClearKeys below covers codes 0 to 255.
    void Key(uint32 code, bool now, bool before) {
        mCurrentKeys[code] = now ? 0x80 : 0;
        mPreviousKeys[code] = before ? 0x80 : 0;
    }
    // The index is the raw place in the state array, not the button number the queries take.
    // Button number 1, for instance, is answered from index 2.
    void Button(uint32 index, bool now, bool before) {
        mCurrentButtons[index] = now ? 0x80 : 0;
        mPreviousButtons[index] = before ? 0x80 : 0;
    }
    void Motion(int32 x, int32 y) {
        mMotionX = x;
        mMotionY = y;
    }
    // Clears the motion as well as the keys, so the next FlyCamera call sees neither movement nor
    // turning. The mouse buttons keep their state.
    void ClearKeys() {
        for (uint32 i = 0; i < 256; ++i) Key(i, false, false);
        Motion(0, 0);
    }
};

tAutoRefCount<cTestInput> NewInput() { return new ZK_NEW(kMemSystem, "cZKInput32") cTestInput(); }

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The camera position a view matrix holds: the translation of its inverse (the view of a camera
// without rotation at p is a translation by -p).
void Position(const float view[16], float out[3]) {
    // Elements 12 to 14 hold the translation. Negating them gives the position only while the view
    // has no rotation, so the tests that turn the camera do not use this helper.
    for (int i = 0; i < 3; ++i) out[i] = -view[12 + i];
}

// The counter for unknown key codes and the fly camera's state belong to the process, not to an
// input object. Both are reset before each test, since numbers such as 273 or the start position
// would otherwise depend on which tests ran earlier.
class InputTest : public WinFixture {
protected:
    void SetUp() override {
        WinFixture::SetUp();
        ZKKeyResetUnknownCodes();
        cZKInput32::ResetFlyCamera();
    }
};

class InputWithoutEvents : public WinFixture {
protected:
    // The flag is set in the constructor because the base SetUp, which googletest runs after
    // construction, reads it to decide whether to add an event handler.
    InputWithoutEvents() { mWithEventHandler = false; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key names

TEST_F(InputTest, TheKeyTableHas272RowsOf145Names) {
    // Walks the filled rows first and then the empty rest. The set catches a name that stands
    // twice, and the stored hash must equal HashString with seed 0, because the lookups by hash in
    // the other tests are made with that same seed.
    std::set<std::string> names;
    for (uint32 i = 0; i < kKeyTableRows; ++i) {
        const cZKKeyName& row = ZKKeyTableRow(i);
        if (i < kKeyTableFilled) {
            EXPECT_NE(row.mName[0], '\0') << i;
            EXPECT_EQ(row.mHash, HashString(row.mName, 0)) << row.mName;
            EXPECT_TRUE(names.insert(row.mName).second) << "one row per name: " << row.mName;
        } else {
            EXPECT_EQ(row.mName[0], '\0') << i;
            EXPECT_EQ(row.mHash, 0u) << i;
            EXPECT_EQ(row.mCode, 0u) << i;
        }
    }
    EXPECT_STREQ(ZKKeyTableRow(0).mName, "kKey_Escape");
    EXPECT_STREQ(ZKKeyTableRow(kKeyTableFilled - 1).mName, "kKeyTouchHighWater");
}

TEST_F(InputTest, NamesAndCodes) {
    struct {
        const char* mName;
        uint32 mCode;
    } rows[] = {
        {"kKey_Escape", 1},
        {"kKey_0", 11},
        {"kKey_Back", 14},
        {"kKey_Return", 28},
        {"kKey_LControl", 29},
        {"kKey_Grave", 41},
        {"kKey_Backslash", 43},
        {"kKey_LAlt", 56},
        {"kKey_Spacebar", 57},
        {"kKey_F10", 68},
        {"kKey_F11", 87},
        {"kKey_F13", 100},
        {"kKey_Numlock", 69},
        {"kKey_RControl", 157},
        {"kKey_Sysrq", 183},
        {"kKey_Pause", 197},
        {"kKey_OEM102", 86},
        {"kKeyPad_0", 82},
        {"kKeyPad_7", 71},
        {"kKeyPad_Multiply", 55},
        {"kKeyPad_Divide", 181},
        {"kKeyPad_Enter", 156},
        {"kKeyPad_ArrowUp", 200},
        {"kKeyPad_Delete", 211},
        {"kKey_Kana", 112},
        {"kKey_LWin", 219},
        {"kKey_Sleep", 223},
        {"kKey_F16", 229},
        {"kKey_F19", 232},
        {"kKeyBoardHighWater", 256},
        {"kKeyMouse_Left", 257},
        {"kKeyMouse_Right", 259},
        {"kKeyMouse_Button7", 263},
        {"kKeyMouseHighWater", 264},
        {"kKeyTouchInputPrimary", 266},
        {"kKeyTouchHighWater", 271},
    };
    tAutoRefCount<cTestInput> input = NewInput();
    for (const auto& row : rows) {
        EXPECT_EQ(input->KeyCodeFromHash(HashString(row.mName, 0)), row.mCode) << row.mName;
        // Only the direction from name to code is checked for 257. Two names share that code, so
        // the way back gives the other name and would fail here.
        if (row.mCode != 257) {
            EXPECT_STREQ(input->KeyNameFromCode(row.mCode), row.mName);
            EXPECT_EQ(input->KeyHashFromCode(row.mCode), HashString(row.mName, 0)) << row.mName;
        }
    }
    // Code 257 stands in two rows; the first one answers.
    EXPECT_STREQ(input->KeyNameFromCode(257), "kKeyMouseLowWater");
    EXPECT_STREQ(input->KeyNameFromCode(200), "kKeyPad_ArrowUp");
    // The empty rows: hash 0 is code 0, code 0 the empty name.
    EXPECT_STREQ(input->KeyNameFromCode(0), "");
    EXPECT_EQ(input->KeyHashFromCode(0), 0u);
    EXPECT_EQ(input->KeyCodeFromHash(0), 0u);
}

TEST_F(InputTest, UnknownNamesGetAFreshCodeAtEveryCall) {
    tAutoRefCount<cTestInput> input = NewInput();
    // A hash that is not in the table gets the next number of a running counter, and nothing
    // remembers the answer. The member and the free function draw on the same counter: 273, 274,
    // then 275 through the free function, and 273 again after the reset.
    const uint32 hash = HashString("kKey_NoSuchKey", 0);
    EXPECT_EQ(input->KeyCodeFromHash(hash), 273u);
    EXPECT_EQ(input->KeyCodeFromHash(hash), 274u) << "even for a name asked before";
    EXPECT_EQ(ZKKeyCodeFromHash(HashString("kKey_Other", 0)), 275u);
    ZKKeyResetUnknownCodes();
    EXPECT_EQ(input->KeyCodeFromHash(hash), 273u);
}

TEST_F(InputTest, UnknownCodesRaiseTheAssertion) {
    tAutoRefCount<cTestInput> input = NewInput();
    // The capture has to exist before the calls so that it collects their reports. Each of the two
    // lookups with code 300 raises one assertion and still returns a fallback, the text "unknown"
    // or hash 0.
    cZKAssertCapture asserts;
    EXPECT_STREQ(input->KeyNameFromCode(300), "unknown");
    EXPECT_EQ(input->KeyHashFromCode(300), 0u);
    ASSERT_EQ(asserts.Count(), 2u);
    for (const auto& r : asserts.Reports()) {
        EXPECT_EQ(r.mMessage, "scan code out of range");
        EXPECT_EQ(r.mExpression, "false");
    }
}

// ---------------------------------------------------------------------------------------------
// The service

TEST_F(InputTest, InterfacesAndOrder) {
    tAutoRefCount<cTestInput> input = NewInput();
    for (uint32 iid : {kIID_cIObject, kIID_cIZKService, kIID_cIZKInput}) {
        void* out = nullptr;
        EXPECT_TRUE(input->QueryInterface(iid, &out)) << iid;
        // A successful query hands out a reference, so it is given back here. Otherwise the object
        // would outlive the release at the end of this test and its "destroyed" line would not
        // appear.
        if (out != nullptr) static_cast<cIObject*>(out)->Release();
    }
    // The pointer starts out non-null to show that a refused query writes null into it and does
    // not just leave it alone.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(input->QueryInterface(kIID_cIZKWin, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(input->GetName(), "cZKInput");
    EXPECT_EQ(input->GetPriority(), 3u);
    EXPECT_EQ(input->GetTickPriority(), 1u);
    // The log is emptied first, so the line found afterwards can only come from dropping this last
    // reference.
    mLog.Clear();
    input = nullptr;
    EXPECT_TRUE(mLog.Has("cZKInput32 destroyed"));
}

TEST_F(InputTest, InitFindsTheEventHandlerAndRegistersForTicks) {
    tAutoRefCount<cTestInput> input = NewInput();
    ASSERT_TRUE(mFramework->AddService(kSID_Input, input.Get(), true));
    EXPECT_TRUE(input->Init());
    EXPECT_TRUE(input->IsInitialised());
    EXPECT_FALSE(input->IsTouchAvailable());
    EXPECT_FALSE(input->RegisterTouch()) << "no touch windows here";
    // Acquire gives false and Unacquire gives 0 even after a successful Init, so neither result
    // says anything about whether the service is running.
    EXPECT_FALSE(input->Acquire());
    EXPECT_FALSE(input->IsAcquired());
    EXPECT_EQ(input->Unacquire(), 0);
    float elapsed = 0.0f;
    EXPECT_EQ(input->OnTick(1, elapsed), 0);
    EXPECT_TRUE(input->Shutdown());
    EXPECT_FALSE(input->IsInitialised());
}

TEST_F(InputWithoutEvents, InitReportsTheMissingEventHandlerOnlyWhenRequired) {
    tAutoRefCount<cTestInput> input = NewInput();
    tAutoRefCount<cZKWin32> window = new ZK_NEW(kMemSystem, "cZKWin32") cZKWin32();
    ASSERT_TRUE(mFramework->AddService(kSID_Window, window.Get(), true));
    // Without an event handler Init still returns true as long as the service is not marked as
    // registered, yet IsInitialised stays false. A caller that needs the service has to look at
    // both answers. Once SetRegistered(true) is called, the same situation makes Init return
    // false.
    EXPECT_TRUE(input->Init());
    EXPECT_FALSE(input->IsInitialised());
    input->SetRegistered(true);
    EXPECT_FALSE(input->Init());
    // The window it found is let go all the same.
    const int32 before = window->GetRefCount();
    EXPECT_TRUE(input->Shutdown());
    EXPECT_EQ(window->GetRefCount(), before - 1);
}

TEST_F(InputTest, TheSystemKeyboardStateIsNeverTouched) {
    tAutoRefCount<cTestInput> input = NewInput();
    EXPECT_FALSE(input->SaveSystemState()) << "no hook mode";
    // The setting is written before Init, and hook mode is on once Init has run. SaveSystemState
    // follows the mode: false before, true after.
    mConfig->SetBool(ZKWinKeys::kKey_quorvane, true);
    ASSERT_TRUE(input->Init());
    EXPECT_TRUE(input->IsHookMode());
    EXPECT_TRUE(input->SaveSystemState()) << "hook mode answers true, yet no hook is installed";
}

TEST_F(InputTest, HookModeRestartsOnlyOnAChange) {
    tAutoRefCount<cTestInput> input = NewInput();
    std::vector<uint32> pauses;
    // The pause is replaced by a recorder, so the test sees the requested milliseconds and does
    // not wait for them.
    input->SetPauseFunction([&pauses](uint32 ms) { pauses.push_back(ms); });
    ASSERT_TRUE(input->Init());
    // The input is switched off first so that the IsEnabled check further down proves that
    // changing the hook mode switches it on again.
    input->Enable(false);
    EXPECT_TRUE(input->SetHookMode(true));
    EXPECT_TRUE(input->SetHookMode(true));
    // Two calls with true leave a single entry of 67 ms, because the second one finds the mode
    // already set and restarts nothing.
    EXPECT_EQ(pauses, (std::vector<uint32>{67}));
    EXPECT_TRUE(input->IsHookMode());
    EXPECT_TRUE(input->IsEnabled());
    EXPECT_TRUE(input->SetHookMode(false));
    EXPECT_EQ(pauses.size(), 1u) << "no pause when switched off";
    EXPECT_FALSE(input->IsHookMode());
}

TEST_F(InputTest, AxisConvention) {
    tAutoRefCount<cTestInput> input = NewInput();
    EXPECT_EQ(input->ReadAxisConvention(), 0xFFFFFFFFu);
    EXPECT_EQ(input->GetAxisSign(), -1.0f) << "missing";
    EXPECT_FALSE(input->IsAxisInverted());
    mConfig->SetBool(ZKWinKeys::kKey_useD3D, true);
    // The convention is read again after each change of the setting. A missing setting and a false
    // one both give the sign -1; only true gives +1 and counts as inverted.
    input->ReadAxisConvention();
    EXPECT_EQ(input->GetAxisSign(), 1.0f);
    EXPECT_TRUE(input->IsAxisInverted());
    mConfig->SetBool(ZKWinKeys::kKey_useD3D, false);
    input->ReadAxisConvention();
    EXPECT_EQ(input->GetAxisSign(), -1.0f);
}

TEST_F(InputTest, PositionCharactersAndEnable) {
    tAutoRefCount<cTestInput> input = NewInput();
    input->SetMousePosition(640, 360);
    EXPECT_EQ(input->GetMouseX(), 640);
    EXPECT_EQ(input->GetMouseY(), 360);
    EXPECT_EQ(input->GetMouseZ(), 0);
    // The pending flag follows the third argument of the latest call, on for 0x80 and off for 0.
    // The counter goes up for both calls, which makes it 2.
    input->QueueChar(5, true, 0x80);
    EXPECT_TRUE(input->IsCharacterPending());
    input->QueueChar(5, true, 0);
    EXPECT_FALSE(input->IsCharacterPending());
    EXPECT_EQ(input->GetQueuedCharacterCount(), 2u);
    EXPECT_TRUE(input->Enable(false));
    EXPECT_FALSE(input->IsEnabled());
    EXPECT_TRUE(input->Enable(true));
    EXPECT_TRUE(input->IsEnabled());
    EXPECT_EQ(input->GetMouseDeltaX(), 0);
    EXPECT_EQ(input->GetMouseWheel(), 0);
    // The arrays start at 1 so that the zeros found afterwards must have been written by
    // GetPickRay.
    float origin[3] = {1, 1, 1}, direction[3] = {1, 1, 1};
    input->GetPickRay(origin, direction);
    EXPECT_EQ(origin[0], 0.0f);
    EXPECT_EQ(direction[2], 0.0f);
}

TEST_F(InputTest, KeyAndButtonQueries) {
    tAutoRefCount<cTestInput> input = NewInput();
    EXPECT_FALSE(input->IsAnyKeyPressed()) << "nothing fills the state";
    // The four combinations of the current and the previous state. Pressed means down now but not
    // before, held means down in both, and released means down before but not now, so at most one
    // of the three is true in a row.
    struct {
        bool mNow, mBefore;
        bool mPressed, mHeld, mReleased;
    } rows[] = {
        {true, false, true, false, false},
        {true, true, false, true, false},
        {false, true, false, false, true},
        {false, false, false, false, false},
    };
    for (const auto& row : rows) {
        input->Key(30, row.mNow, row.mBefore);
        EXPECT_EQ(input->IsKeyPressed(30), row.mPressed);
        EXPECT_EQ(input->IsKeyHeld(30), row.mHeld);
        EXPECT_EQ(input->IsKeyReleased(30), row.mReleased);
        // Key 30 is the only one ever set here, so the query over all keys has to agree with the
        // query for this one.
        EXPECT_EQ(input->IsAnyKeyPressed(), row.mPressed);
        input->Button(2, row.mNow, row.mBefore);
        EXPECT_EQ(input->IsMouseButtonPressed(1), row.mPressed) << "button 1 (middle) reads index 2";
        EXPECT_EQ(input->IsMouseButtonReleased(1), row.mReleased);
        EXPECT_EQ(input->IsMouseButtonDown(1), row.mNow);
        // Button number 2 reads another index, so it stays up while index 2 changes.
        EXPECT_FALSE(input->IsMouseButtonDown(2));
    }
    // The state byte at index 7 is set, yet button number 7 answers false, so the number is
    // checked or mapped before the array is read.
    input->Button(7, true, false);
    EXPECT_FALSE(input->IsMouseButtonDown(7));
    EXPECT_FALSE(input->IsMouseButtonPressed(7));
    cZKAssertCapture asserts;
    EXPECT_FALSE(input->IsKeyReleased(300));
    EXPECT_EQ(asserts.Count(), 0u) << "released has no range check";
    // 256 is the first code past the range and already raises the assertion. Pressed and held
    // report one each, which gives the count of 2, and both still answer false.
    EXPECT_FALSE(input->IsKeyPressed(256));
    EXPECT_FALSE(input->IsKeyHeld(257));
    ASSERT_EQ(asserts.Count(), 2u);
    EXPECT_EQ(asserts.Reports()[0].mExpression, "scanCode < 256");
}

// ---------------------------------------------------------------------------------------------
// The free-flight camera

TEST_F(InputTest, FlyCameraStartsAtTenTenAndKeepsThePosition) {
    tAutoRefCount<cTestInput> input = NewInput();
    float out[16];
    // The first call after the reset places the camera at (0, 10, 10), so the matrix holds the
    // translation (0, -10, -10). Feeding that matrix back with no key and no motion must give the
    // same matrix again, or the camera would drift while idle.
    input->FlyCamera(out, kIdentity);
    float p[3];
    Position(out, p);
    EXPECT_NEAR(p[0], 0.0f, 1e-5f);
    EXPECT_NEAR(p[1], 10.0f, 1e-5f);
    EXPECT_NEAR(p[2], 10.0f, 1e-5f);
    float again[16];
    input->FlyCamera(again, out);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(again[i], out[i], 1e-4f) << i;
}

TEST_F(InputTest, FlyCameraKeys) {
    tAutoRefCount<cTestInput> input = NewInput();
    float view[16], next[16], p[3];
    // Every later call takes the matrix written by the one before, with view and next swapping
    // roles, so the positions below add up over the whole test.
    input->FlyCamera(view, kIdentity);

    // Movement reads the held state, hence down in both frames. The speed starts at 0.1, so z goes
    // from 10 to 9.9.
    input->Key(ZKKeys::kW, true, true);
    input->FlyCamera(next, view);
    Position(next, p);
    EXPECT_NEAR(p[2], 9.9f, 1e-4f) << "W moves forward by the speed";
    input->ClearKeys();

    input->Key(ZKKeys::kSpacebar, true, true);
    input->Key(ZKKeys::kD, true, true);
    input->FlyCamera(view, next);
    Position(view, p);
    EXPECT_NEAR(p[0], 0.1f, 1e-4f);
    EXPECT_NEAR(p[1], 10.1f, 1e-4f);
    input->ClearKeys();

    // Tab acts on release: up now, down before. The position jumps to (0, 5, 5) wherever the
    // camera was.
    input->Key(ZKKeys::kTab, false, true);
    input->FlyCamera(next, view);
    Position(next, p);
    EXPECT_NEAR(p[0], 0.0f, 1e-5f);
    EXPECT_NEAR(p[1], 5.0f, 1e-5f);
    EXPECT_NEAR(p[2], 5.0f, 1e-5f);
    input->ClearKeys();

    // The speed changes by 1.0 for each new press: 0.1 + 1.0 = 1.1 here, and the down arrow later
    // brings it back to 0.1. Holding the key adds nothing, otherwise the speed would climb with
    // every frame.
    input->Key(ZKKeys::kArrowUp, true, false);
    input->FlyCamera(view, next);
    EXPECT_NEAR(cZKInput32::GetFlyCameraSpeed(), 1.1f, 1e-5f);
    input->Key(ZKKeys::kArrowUp, true, true);
    input->FlyCamera(view, next);
    EXPECT_NEAR(cZKInput32::GetFlyCameraSpeed(), 1.1f, 1e-5f) << "only the press counts";
    input->ClearKeys();
    input->Key(ZKKeys::kArrowDown, true, false);
    input->FlyCamera(view, next);
    EXPECT_NEAR(cZKInput32::GetFlyCameraSpeed(), 0.1f, 1e-5f);
}

TEST_F(InputTest, FlyCameraPitchStaysWithinBoundsAndYawWraps) {
    tAutoRefCount<cTestInput> input = NewInput();
    float view[16], next[16];
    input->FlyCamera(view, kIdentity);
    // Large motions in both directions push the pitch against its limits, with a small one in
    // between. The order matters for the check after the loop: the last motion is positive and
    // large, and it ends at the lower limit, -1.4.
    for (int32 motion : {-100000, 100000, -3, 250000}) {
        input->Motion(0, motion);
        input->FlyCamera(next, view);
        const float pitch = cZKInput32::GetFlyCameraPitch();
        EXPECT_GE(pitch, -1.4f) << motion;
        EXPECT_LE(pitch, 1.4f) << motion;
        std::copy(next, next + 16, view);
    }
    EXPECT_FLOAT_EQ(cZKInput32::GetFlyCameraPitch(), -1.4f);
    // 0.1 * 2000 degrees = 200 degrees: past pi, brought back once.
    input->Motion(-2000, 0);
    input->FlyCamera(next, view);
    const float yaw = cZKInput32::GetFlyCameraYaw();
    // 200 degrees are 3.4907 radians. That is more than pi, so 6.2832 is taken off and about
    // -2.7925 remains. A motion to the left, -2000, therefore turns the yaw in the positive
    // direction before the wrap.
    EXPECT_NEAR(yaw, 200.0f * 0.017453292f - 2.0f * 3.14159265f, 1e-4f);
    EXPECT_LE(std::fabs(yaw), 3.14159266f);
    // The view is a rotation: its 3 x 3 part keeps unit rows.
    for (int r = 0; r < 3; ++r) {
        // This is the squared length, which is 1 exactly when the length is 1, so no root is
        // needed.
        const float len =
            next[r * 4] * next[r * 4] + next[r * 4 + 1] * next[r * 4 + 1] + next[r * 4 + 2] * next[r * 4 + 2];
        EXPECT_NEAR(len, 1.0f, 1e-4f) << r;
    }
}

// ---------------------------------------------------------------------------------------------
// The mouse over a made-up display

namespace {

// One object plays both the graphics service and its display. The services find it through the
// framework, and GetDisplay then hands out the same object, so a test can set the display size and
// read back what the window told it.
class cFakeDisplayGMan : public tRefCounted<tZKTestService<cIZKGraphicsMan>>, public cIZKDisplay {
public:
    // The display interface is not among the answers here; it is reached through GetDisplay only.
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID_cIObject || iid == kIID_cIZKService || iid == kIID_cIZKGraphicsMan)
            return ZKAnswer(this, static_cast<cIZKGraphicsMan*>(this), out);
        *out = nullptr;
        return false;
    }
    const char* GetName() override { return "fake graphics"; }
    cIZKTextureLoader* GetTextureLoader() override { return nullptr; }
    cIZKDisplay* GetDisplay() override { return this; }
    void ReleaseWindow() override { ++mReleased; }
    void GetProjectionMatrix(float*) override {}
    void GetViewMatrix(float*) override {}
    uint32 GetWidth() override { return mW; }
    uint32 GetHeight() override { return mH; }
    // Only records the request. GetWidth and GetHeight keep reporting mW and mH, so a size message
    // does not change the area the mouse is clamped to.
    void SetSize(uint32 w, uint32 h) override {
        mSetW = w;
        mSetH = h;
    }
    uint32 mW = 800, mH = 600, mSetW = 0, mSetH = 0, mReleased = 0;
};

class MouseTest : public WinFixture {
protected:
    void SetUp() override {
        WinFixture::SetUp();
        mInput = NewInput();
        ASSERT_TRUE(mFramework->AddService(kSID_Input, mInput.Get(), true));
        mWin = new ZK_NEW(kMemSystem, "cZKWin32") cZKWin32();
        ASSERT_TRUE(mFramework->AddService(kSID_Window, mWin.Get(), true));
        mGMan = new ZK_NEW(kMemMisc, "cFakeDisplayGMan") cFakeDisplayGMan();
        ASSERT_TRUE(mFramework->AddService(kSID_GraphicsMan, mGMan.Get(), false));
        mMouse = new ZK_NEW(kMemSystem, "cZKMouse") cZKMouse();
        // All three services are added before the mouse starts, and the empty capture proves that
        // it found them. Without a graphics service its Init raises an assertion. The input and
        // the window are only added here, not initialised, so a test that needs them running
        // starts them itself.
        cZKAssertCapture asserts;
        ASSERT_TRUE(mMouse->Init());
        EXPECT_EQ(asserts.Count(), 0u);
    }
    void TearDown() override {
        // The mouse is shut down before the services it works with, and the references are dropped
        // before the base TearDown takes the framework away.
        mMouse->Shutdown();
        mWin->Shutdown();
        mInput->Shutdown();
        mMouse = nullptr;
        mWin = nullptr;
        mInput = nullptr;
        mGMan = nullptr;
        WinFixture::TearDown();
    }
    tAutoRefCount<cTestInput> mInput;
    tAutoRefCount<cZKWin32> mWin;
    tAutoRefCount<cFakeDisplayGMan> mGMan;
    tAutoRefCount<cZKMouse> mMouse;
};

}  // namespace

TEST_F(MouseTest, WindowedTakesThePositionsAndForwardsThem) {
    // In windowed mode Update ignores the motion, so the position stays at 0 until SetPosition
    // gives one.
    mInput->Motion(50, 50);
    mMouse->Update();
    EXPECT_EQ(mMouse->GetX(), 0.0f);
    EXPECT_EQ(mMouse->SetPosition(100, 50), static_cast<cIZKMouse*>(mMouse.Get()));
    EXPECT_EQ(mMouse->GetX(), 100.0f);
    EXPECT_EQ(mMouse->GetY(), 50.0f);
    EXPECT_EQ(mMouse->GetZ(), 0.0f);
    EXPECT_EQ(mInput->GetMouseX(), 100);
    EXPECT_EQ(mInput->GetMouseY(), 50);
}

TEST_F(MouseTest, FullScreenCentresAndClampsToTheDisplay) {
    mWin->SetFullscreen(true);
    mInput->SetMousePosition(1, 1);
    // In full-screen mode the arguments do not count: the mouse goes to the middle of the display,
    // 800 / 2 = 400 and 600 / 2 = 300.
    mMouse->SetPosition(10, 10);
    EXPECT_EQ(mMouse->GetX(), 400.0f);
    EXPECT_EQ(mMouse->GetY(), 300.0f);
    EXPECT_EQ(mInput->GetMouseX(), 1) << "nothing forwarded";
    // The rows build on each other. From (400, 300), -1000 stops at 0, then +5000 stops at (800,
    // 600), and -10 and -20 lead to (790, 580). The upper limit is the full width and height, not
    // one less.
    struct {
        int32 mDx, mDy;
        float mX, mY;
    } rows[] = {{-1000, 0, 0.0f, 300.0f}, {5000, 5000, 800.0f, 600.0f}, {-10, -20, 790.0f, 580.0f}};
    for (const auto& row : rows) {
        mInput->Motion(row.mDx, row.mDy);
        mMouse->Update();
        EXPECT_EQ(mMouse->GetX(), row.mX) << row.mDx;
        EXPECT_EQ(mMouse->GetY(), row.mY) << row.mDy;
    }
    // Odd sizes show that the halves are whole numbers: 801 / 2 gives 400 and 601 / 2 gives 300.
    mGMan->mW = 801;
    mGMan->mH = 601;
    mMouse->SetPosition(0, 0);
    EXPECT_EQ(mMouse->GetX(), 400.0f);
    EXPECT_EQ(mMouse->GetY(), 300.0f);
}

TEST_F(MouseTest, TheWindowPassesSizesToTheDisplayAndLetsGoAtShutdown) {
    ASSERT_TRUE(mInput->Init());
    ASSERT_TRUE(mWin->Init());
    // The size message carries the width in the low 16 bits and the height in the high 16 bits, so
    // this is 500 x 300.
    ZKWin32_WindowProc(mWin->GetHWND(), ZKWin::kWM_Size, 0, (300 << 16) | 500);
    EXPECT_EQ(mGMan->mSetW, 500u);
    EXPECT_EQ(mGMan->mSetH, 300u);
    mWin->Shutdown();
    EXPECT_EQ(mGMan->mReleased, 1u);
}

// ---------------------------------------------------------------------------------------------
// The factory

TEST_F(InputTest, TheFactoryMakesTheThreeClasses) {
    tAutoRefCount<cZKWinLibFactory> factory = new ZK_NEW(kMemSystem, "cZKWinLibFactory") cZKWinLibFactory();
    EXPECT_FALSE(factory->Shutdown()) << "before Init";
    EXPECT_STREQ(factory->GetName(), "win");
    // Registering already runs Init, which is why the direct call that follows is refused.
    // Shutdown likewise succeeds once per Init and returns false otherwise.
    ASSERT_TRUE(mFramework->RegisterFactory(factory.Get()));
    EXPECT_FALSE(factory->Init()) << "the framework ran Init";
    EXPECT_EQ(factory->GetClassCount(), 3u);
    struct {
        uint32 mCid, mIid;
        const char* mName;
    } rows[] = {{20, kIID_cIZKWin32, "cZKWin32"}, {86, kIID_cIZKInput, "cZKInput"}, {82, kIID_cIZKMouse, nullptr}};
    for (const auto& row : rows) {
        cIObject* object = nullptr;
        ASSERT_TRUE(mFramework->CreateObject(row.mCid, row.mIid, reinterpret_cast<void**>(&object), __FILE__, __LINE__))
            << row.mCid;
        ASSERT_NE(object, nullptr);
        if (row.mName != nullptr) {
            EXPECT_STREQ(reinterpret_cast<cIZKService*>(object)->GetName(), row.mName);
        }
        // Release returns the count that remains, so 0 means this test held the sole reference.
        EXPECT_EQ(object->Release(), 0) << "the factory keeps no reference";
    }
    EXPECT_TRUE(factory->Shutdown());
    EXPECT_FALSE(factory->Shutdown());
}
