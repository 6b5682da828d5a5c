// The tray window: icon record, menu and its dispatch.
#include "chirpadoo_win.h"

#include <cstdlib>
#include <cstring>

#include "chirpadoo_app.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zksysutils.h"

// Runs the program's tray window: it fills in the tray icon record and carries out one menu
// command for each right-button press on the icon. The commands are opening the web UI, asking for
// an update check and ending the message loop. A pending choice in mNextChoice is taken up by
// OnTrayNotify, which hands it to DispatchMenuCommand; that switch relies on the same command ids
// as this table.
const cChirpadoo_Win::cMenuItem cChirpadoo_Win::kMenu[4] = {
    {kCmdLaunchUI, "Launch UI"},
    {kCmdCheckForUpdates, "Check for Updates"},
    {0, ""},
    {kCmdExit, "Exit"},
};

cChirpadoo_Win* cChirpadoo_Win::Create() { return new ZK_NEW(kMemSystem, "cChirpadoo_Win") cChirpadoo_Win(); }

cChirpadoo_Win::cChirpadoo_Win() { mWindowName = "Chirpadoo"; }

cChirpadoo_Win::~cChirpadoo_Win() { ZKLog(6, kLogINIT, "cChirpadoo_Win destroyed"); }

int32 cChirpadoo_Win::OnTick(uint32 tick, float& elapsed) { return cZKWin32::OnTick(tick, elapsed); }

int32 cChirpadoo_Win::OnCreate(ZKHWND window) {
    cZKWin32::OnCreate(window);
    if (!mMenuBuilt) mMenuBuilt = true;
    return 1;
}

int32 cChirpadoo_Win::OnDestroy(ZKHWND window) {
    cZKWin32::OnDestroy(window);
    mMenuBuilt = false;
    return 1;
}

void cChirpadoo_Win::InitTrayIcon() {
    // Starting from a fresh record means a second call keeps nothing from the first.
    mTrayIcon = cZKTrayIconRecord();
    mTrayIcon.mWindow = GetHWND();
    mTrayIcon.mId = kTrayIconId;
    mTrayIcon.mFlags = kTrayFlags;
    mTrayIcon.mCallbackMessage = kTrayCallbackMessage;
    // The nine characters end well before the limit, so strncpy fills the rest of the 64 bytes
    // with zeros and the tip is terminated.
    std::strncpy(mTrayIcon.mTip, "Chirpadoo", 64);
}

ZKLRESULT cChirpadoo_Win::OnTrayNotify(ZKWPARAM, ZKLPARAM lParam) {
    if (static_cast<uint32>(lParam) == kRightDown) {
        // The choice is taken and cleared before it is dispatched, so it runs once. A further
        // right press without a new choice dispatches 0, the dismissed case.
        const uint32 choice = mNextChoice;
        mNextChoice = 0;
        DispatchMenuCommand(choice);
    }
    return 0;
}

void cChirpadoo_Win::DispatchMenuCommand(uint32 command) {
    cIFramework* fw = VQ()->Framework();
    switch (command) {
        case 0:
            ZKDebugLog("popupmenu dismissed or there was an error");
            break;
        case kCmdLaunchUI: {
            // Only where a desktop can show it.
            const char* display = std::getenv("DISPLAY");
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            // One non-empty variable is enough; a variable that is set but empty counts as
            // missing.
            if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0)) break;
            cIConfig* config = fw->GetConfig();
            if (config == nullptr) break;
            ShellExecuteFile(GetHWND(), "open", config->GetString(cAssetKey("HTTPD")).GetString(), nullptr, nullptr, 1);
            break;
        }
        case kCmdCheckForUpdates: {
            tAutoRefCount<cIZKEventHandler> handler;
            // A successful lookup can still be followed by an empty pointer check failing; in both
            // cases no event is posted.
            if (!fw->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&handler)) ||
                handler.Get() == nullptr)
                break;
            tAutoRefCount<cZKEvent_OnControl> event(new ZK_NEW(kMemEvents, "cZKEvent_OnControl") cZKEvent_OnControl());
            event->mValue = cZKEvent_OnControl::kCheckForUpdates;
            handler->PostEvent(event.Get());
            break;
        }
        case kCmdExit:
            PostQuitMessage(0);
            break;
        default:
            break;
    }
}
