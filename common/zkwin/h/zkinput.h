#pragma once
// The input service (service 85, class 86): per-tick key, mouse-button and touch state, the
// cursor position, the pick vector and ray, and the process-wide key-name table.
//
// On Linux there is no input source: nothing fills the key and button state, and the calls that
// would change system-wide keyboard settings (lock keys, accessibility shortcuts) or install a
// global keyboard hook keep their saved-state fields and change nothing on the machine.
#include <deque>
#include <functional>

#include "zkservice.h"

class cIZKEventHandler;
class cIZKWin32;
class cIZKGraphicsMan;

constexpr uint32 kCID_cZKInput32 = 86;

// Key codes of the table that the service itself reads.
namespace ZKKeys {
constexpr uint32 kTab = 15;
constexpr uint32 kW = 17;
constexpr uint32 kLControl = 29;
constexpr uint32 kA = 30;
constexpr uint32 kS = 31;
constexpr uint32 kD = 32;
constexpr uint32 kLShift = 42;
constexpr uint32 kRShift = 54;
constexpr uint32 kLAlt = 56;
constexpr uint32 kSpacebar = 57;
constexpr uint32 kRControl = 157;
constexpr uint32 kRAlt = 184;
constexpr uint32 kArrowUp = 200;
constexpr uint32 kArrowDown = 208;
constexpr uint32 kMouseLowWater = 257;
}  // namespace ZKKeys

// The key-name table: 272 rows, 145 filled. Rows match in table order; the first match wins.
constexpr uint32 kKeyTableRows = 272;
constexpr uint32 kKeyTableFilled = 145;
struct cZKKeyName {
    uint32 mHash;
    uint32 mCode;
    char mName[32];
};
// The table row `index` (0 .. kKeyTableRows - 1).
const cZKKeyName& ZKKeyTableRow(uint32 index);
// The code of the name with that hash. A hash not in the table gets a fresh code above 272 at
// every call (273, 274, ...).
uint32 ZKKeyCodeFromHash(uint32 hash);
// The hash of the code's name; 0 and the assertion "scan code out of range" when no row has it.
uint32 ZKKeyHashFromCode(uint32 code);
// The code's name; "unknown" and the same assertion when no row has it.
const char* ZKKeyNameFromCode(uint32 code);
// Starts the fresh codes at 273 again (tests).
void ZKKeyResetUnknownCodes();

class cIZKInput : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKInput;

    virtual bool Acquire() = 0;
    virtual bool SaveSystemState() = 0;
    virtual bool RegisterTouch() = 0;
    virtual uint32 ReadAxisConvention() = 0;
    virtual int32 Unacquire() = 0;
    virtual bool Enable(bool enable) = 0;
    virtual bool SetHookMode(bool hookMode) = 0;
    virtual bool IsHookMode() = 0;
    virtual uint32 KeyCodeFromHash(uint32 hash) = 0;
    virtual uint32 KeyHashFromCode(uint32 code) = 0;
    virtual int32 GetMouseX() = 0;
    virtual int32 GetMouseY() = 0;
    virtual void GetPickRay(float origin[3], float direction[3]) = 0;
    virtual const float* GetPickVector() = 0;
    virtual int32 GetMouseDeltaX() = 0;
    virtual int32 GetMouseDeltaY() = 0;
    virtual int32 GetMouseZ() = 0;
    virtual int32 GetMouseWheel() = 0;
    virtual bool IsMouseButtonPressed(uint32 button) = 0;
    virtual bool IsMouseButtonReleased(uint32 button) = 0;
    virtual bool IsMouseButtonDown(uint32 button) = 0;
    virtual bool IsKeyPressed(uint32 scanCode) = 0;
    virtual bool IsAnyKeyPressed() = 0;
    virtual bool IsKeyReleased(uint32 scanCode) = 0;
    virtual bool IsKeyHeld(uint32 scanCode) = 0;
    virtual void ReservedInputA(int32, int32) = 0;
    virtual cIZKInput* QueueChar(uint32 code, bool flag, uint32 character) = 0;
    virtual void ReservedInputB(int32, int32) = 0;
    virtual void SetMousePosition(int32 x, int32 y) = 0;
    virtual void ReservedInputC(int32, int32) = 0;
    virtual void ReservedInputD(int32) = 0;
    // A free-flight camera over the key and mouse state: `in` is the current view matrix, `out`
    // the next one (4 x 4, row by row, translation in the last row).
    virtual void FlyCamera(float out[16], const float in[16]) = 0;
};

class cZKInput32 : public tRefCounted<cIZKInput> {
public:
    cZKInput32();
    ~cZKInput32() override;
    cZKInput32(const cZKInput32&) = delete;
    cZKInput32& operator=(const cZKInput32&) = delete;

    bool QueryInterface(uint32 iid, void** out) override;

    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return 3; }
    uint32 GetTickPriority() override { return 1; }
    const char* GetName() override { return "cZKInput"; }
    void SetRegistered(bool required) override { mRequired = required; }
    bool IsRegistered() override { return mRequired; }

    bool Acquire() override { return false; }
    bool SaveSystemState() override;
    bool RegisterTouch() override;
    uint32 ReadAxisConvention() override;
    int32 Unacquire() override;
    bool Enable(bool enable) override;
    bool SetHookMode(bool hookMode) override;
    bool IsHookMode() override { return mHookMode; }
    uint32 KeyCodeFromHash(uint32 hash) override { return ZKKeyCodeFromHash(hash); }
    uint32 KeyHashFromCode(uint32 code) override { return ZKKeyHashFromCode(code); }
    int32 GetMouseX() override { return static_cast<int32>(mPosition[0]); }
    int32 GetMouseY() override { return static_cast<int32>(mPosition[1]); }
    void GetPickRay(float origin[3], float direction[3]) override;
    const float* GetPickVector() override { return mPickVector; }
    int32 GetMouseDeltaX() override { return mMotionX; }
    int32 GetMouseDeltaY() override { return mMotionY; }
    int32 GetMouseZ() override { return static_cast<int32>(mPosition[2]); }
    int32 GetMouseWheel() override { return mWheel; }
    bool IsMouseButtonPressed(uint32 button) override;
    bool IsMouseButtonReleased(uint32 button) override;
    bool IsMouseButtonDown(uint32 button) override;
    bool IsKeyPressed(uint32 scanCode) override;
    bool IsAnyKeyPressed() override;
    bool IsKeyReleased(uint32 scanCode) override;
    bool IsKeyHeld(uint32 scanCode) override;
    void ReservedInputA(int32, int32) override {}
    cIZKInput* QueueChar(uint32 code, bool flag, uint32 character) override;
    void ReservedInputB(int32, int32) override {}
    void SetMousePosition(int32 x, int32 y) override;
    void ReservedInputC(int32, int32) override {}
    void ReservedInputD(int32) override {}
    void FlyCamera(float out[16], const float in[16]) override;

    const char* KeyNameFromCode(uint32 code) { return ZKKeyNameFromCode(code); }

    bool IsInitialised() const { return mInitialised; }
    bool IsAcquired() const { return mAcquired; }
    bool IsEnabled() const { return mEnabled; }
    bool IsCharacterPending() const { return mCharacterPending; }
    size_t GetQueuedCharacterCount() const { return mCharacters.size(); }
    float GetAxisSign() const { return mAxisSign; }
    bool IsAxisInverted() const { return mInvertAxis; }
    // Touch on this system's hardware (never: Linux has no touch-window registration here).
    bool IsTouchAvailable() const { return mTouchAvailable; }
    // How the service pauses while the hook mode comes on (tests count instead of sleeping).
    void SetPauseFunction(std::function<void(uint32)> pause) { mPause = std::move(pause); }

    // The free-flight camera's process-wide state (speed 0.1, pitch and yaw 0, first call next).
    static void ResetFlyCamera();
    static float GetFlyCameraPitch();
    static float GetFlyCameraYaw();
    static float GetFlyCameraSpeed();

protected:
    // Touch state of the current and previous tick (bit 7 = touching).
    bool IsTouchPressed() const;
    bool IsTouchHeld() const;
    bool IsTouchReleased() const;

    // The state the state pass would fill (nothing fills it on this system; derived test
    // classes set it).
    uint8 mCurrentKeys[256] = {};
    uint8 mHookKeys[256] = {};
    uint8 mPreviousKeys[256] = {};
    int32 mMotionX = 0;
    int32 mMotionY = 0;
    int32 mWheel = 0;
    uint8 mCurrentButtons[8] = {};
    float mPosition[3] = {};
    float mPickVector[3] = {};
    float mPickRayOrigin[3] = {};
    float mPickRayDirection[3] = {};
    uint8 mPreviousButtons[8] = {};
    uint8 mPreviousTouch = 0;
    uint8 mCurrentTouch = 0;

private:
    bool mInitialised = false;
    bool mAcquired = false;
    bool mEnabled = false;
    bool mRequired = false;
    std::deque<char> mCharacters;
    bool mTouchAvailable = false;
    bool mTouchRegistered = false;
    bool mCharacterPending = false;
    // The saved keyboard state: kept as fields, never read from or written to the system.
    bool mSavedNumLock = false;
    bool mSavedCapsLock = false;
    bool mSavedScrollLock = false;
    bool mSavedKeyboardPref = false;
    bool mSavedScreenReader = false;
    bool mHookMode = false;
    bool mInvertAxis = false;
    float mAxisSign = 0.0f;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIZKGraphicsMan> mGraphics;
    tAutoRefCount<cIZKWin32> mWindow;
    std::function<void(uint32)> mPause;
};
