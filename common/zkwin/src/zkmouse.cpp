/*
 * Keeps the mouse position in pixels. In full screen, Update adds the input service's relative
 * motion and clamps the result to the display; in a window the position is what SetPosition was
 * given. Init fetches the window, input and graphics services, and the later methods check their
 * references for null.
 */
#include "zkmouse.h"

#include "zkassert.h"
#include "zkfont.h"
#include "zkinput.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkwin32.h"

namespace {
// Relative motion to pixels.
constexpr float kMotionScale = 1.0f;
}  // namespace

cZKMouse::cZKMouse() = default;

cZKMouse::~cZKMouse() = default;

bool cZKMouse::Init() {
    mWin = ZKServiceRef<cIZKWin>(kSID_Window);
    ZK_ASSERT(mWin.Get() != nullptr);
    mInput = ZKServiceRef<cIZKInput>(kSID_Input);
    ZK_ASSERT(mInput.Get() != nullptr);
    mGMan = ZKServiceRef<cIZKGraphicsMan>(kSID_GraphicsMan);
    // The report quotes the expression as written.
    // clang-format off
    ZK_ASSERT_MSG(mGMan.Get()!= nullptr, "mGMan!= nullptr");
    // clang-format on
    return true;
}

bool cZKMouse::Shutdown() {
    mWin.Release();
    mInput.Release();
    mGMan.Release();
    return true;
}

bool cZKMouse::ReadDisplaySize() {
    if (mGMan.Get() == nullptr) return false;
    cIZKDisplay* display = mGMan->GetDisplay();
    if (display == nullptr) return false;
    mDisplayWidth = display->GetWidth();
    mDisplayHeight = display->GetHeight();
    return true;
}

void cZKMouse::Update() {
    ZK_PROFILE(cZKMouse_Update);
    // Any failed test leaves the position as it was. ReadDisplaySize comes last and refreshes the
    // width and height used for clamping below.
    if (mWin.Get() == nullptr || !mWin->IsFullscreen() || !ReadDisplaySize()) return;
    if (mInput.Get() != nullptr) {
        mPosition[0] += static_cast<float>(mInput->GetMouseDeltaX()) * kMotionScale;
        mPosition[1] += static_cast<float>(mInput->GetMouseDeltaY()) * kMotionScale;
    }
    const float width = static_cast<float>(mDisplayWidth);
    const float height = static_cast<float>(mDisplayHeight);
    if (mPosition[0] < 0.0f) mPosition[0] = 0.0f;
    if (mPosition[0] > width) mPosition[0] = width;
    if (mPosition[1] < 0.0f) mPosition[1] = 0.0f;
    if (mPosition[1] > height) mPosition[1] = height;
}

cIZKMouse* cZKMouse::SetPosition(uint32 x, uint32 y) {
    // Full screen ignores x and y and recentres: a 1920 by 1080 display gives (960, 540), and the
    // input service is not told. If the display size cannot be read, the windowed branch applies.
    if (mWin.Get() != nullptr && mWin->IsFullscreen() && ReadDisplaySize()) {
        mPosition[0] = static_cast<float>(mDisplayWidth / 2);
        mPosition[1] = static_cast<float>(mDisplayHeight / 2);
    } else {
        mPosition[0] = static_cast<float>(x);
        mPosition[1] = static_cast<float>(y);
        if (mInput.Get() != nullptr) mInput->SetMousePosition(static_cast<int32>(x), static_cast<int32>(y));
    }
    mPosition[2] = 0.0f;
    return this;
}
