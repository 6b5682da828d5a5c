#pragma once
// The program's window service: the notification-area icon and its three-item menu on the
// headless window layer. There is nothing to paint on here.
#include "zkwin32.h"

class cChirpadoo_Win : public cZKWin32 {
public:
    // Tray icon and menu command ids.
    enum : uint32 {
        kTrayIconId = 1001,
        kCmdLaunchUI = 1002,
        kCmdCheckForUpdates = 1003,
        kCmdExit = 1004,
        kTrayCallbackMessage = 1025,
        kTrayFlags = 0xA7,
    };
    // Mouse messages the icon reports.
    enum : uint32 { kLeftUp = 0x202, kLeftDoubleClick = 0x203, kRightDown = 0x204 };

    struct cMenuItem {
        uint32 mCommand;  // 0 for the separator
        const char* mText;
    };
    static const cMenuItem kMenu[4];

    // Null when memory is short.
    static cChirpadoo_Win* Create();

    cChirpadoo_Win();
    ~cChirpadoo_Win() override;

    const char* GetName() override { return "cChirpadoo_Win"; }
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnCreate(ZKHWND window) override;
    int32 OnDestroy(ZKHWND window) override;
    bool OnPaint(ZKHWND) override { return true; }
    ZKLRESULT OnTrayNotify(ZKWPARAM wParam, ZKLPARAM lParam) override;
    void InitTrayIcon() override;

    // What the menu's choice does: 0 dismissed, 1002 open the admin page, 1003 post the update
    // check, 1004 end the run.
    void DispatchMenuCommand(uint32 command);
    // The command the next right click chooses (the headless stand-in for the popup menu).
    void SetNextMenuChoice(uint32 command) { mNextChoice = command; }
    bool HasMenu() const { return mMenuBuilt; }

private:
    bool mMenuBuilt = false;
    uint32 mNextChoice = 0;
};
