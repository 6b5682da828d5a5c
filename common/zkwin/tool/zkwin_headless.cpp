// Starts the window and input services the way the application does, headless, runs the frame
// loop and shuts down. "--quit-at N" has the window service post WM_QUIT at frame N.
// Exit status: 0 after 100 quiet frames, else the low byte of the code that ended the loop.
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "win_bootstrap_settings.h"
#include "zkapplication.h"
#include "zkcom_api.h"
#include "zkcommonfactory.h"
#include "zkframework.h"
#include "zkinput.h"
#include "zkwin32.h"
#include "zkwinlibfactory.h"

namespace {

// Application object that the framework calls back: it supplies the settings, registers the
// factories, creates the event, window and input services in that order, and can ask for the end
// of the run from OnIdle. It holds its own references to the settings and the window until
// ShutdownPostFramework.
class cHeadlessApp : public cZKApplication {
public:
    explicit cHeadlessApp(uint32 quitAt) : mQuitAt(quitAt) {}

    bool InitPreFramework() override {
        mConfig = cConfig::Create();
        ZKWinTestBootstrapSettings(mConfig.Get());
        VQ()->Framework()->SetConfig(mConfig.Get());
        return true;
    }
    // The second registration is skipped if the first fails.
    bool AddFactories() override { return RegisterCommonFactory() && RegisterWinLibFactory(); }
    bool AddServices() override {
        cIFramework* fw = VQ()->Framework();
        tAutoRefCount<cIZKService> events, input;
        if (!fw->CreateObject(kCID_cZKEventHandler, kIID_cIZKService, &events, __FILE__, __LINE__) ||
            !fw->AddService(kSID_EventHandler, events.Get(), true))
            return false;
        tAutoRefCount<cIZKService> window;
        // The window is requested by its own interface id although the pointer is a plain service;
        // that is what makes the static_cast below valid.
        if (!fw->CreateObject(kCID_cZKWin32, kIID_cIZKWin32, &window, __FILE__, __LINE__) ||
            !fw->AddService(kSID_Window, window.Get(), true))
            return false;
        if (!fw->CreateObject(kCID_cZKInput32, kIID_cIZKService, &input, __FILE__, __LINE__) ||
            !fw->AddService(kSID_Input, input.Get(), true))
            return false;
        mWindow = static_cast<cIZKWin32*>(window.Get());
        mWindow->SetInstance(nullptr);
        mWindow->SetFullscreen(false);
        mWindow->SetPosX(0);
        mWindow->SetPosY(0);
        mWindow->Show(true);
        return true;
    }
    int32 OnIdle(uint32 frame, float&) override {
        // 0 means never quit. The comparison is for equality, so the message is posted at that one
        // frame and not again on later ones.
        if (mQuitAt != 0 && frame == mQuitAt && mWindow.Get() != nullptr) mWindow->PostQuitMessage(0);
        return 0;
    }
    // Drops the window first, then detaches the settings from the framework before giving up the
    // last reference held here.
    bool ShutdownPostFramework() override {
        mWindow = nullptr;
        VQ()->Framework()->SetConfig(nullptr);
        mConfig = nullptr;
        return true;
    }

private:
    uint32 mQuitAt;
    tAutoRefCount<cIConfig> mConfig;
    tAutoRefCount<cIZKWin32> mWindow;
};

}  // namespace

int main(int argc, char** argv) {
    uint32 quitAt = 0;
    // Text that is not a number becomes 0 through atoi, which is the same as giving no option.
    if (argc == 3 && std::strcmp(argv[1], "--quit-at") == 0) quitAt = static_cast<uint32>(std::atoi(argv[2]));

    VQ(cIZKCOM::kCreate);
    cIFramework* fw = VQ()->Framework();
    tAutoRefCount<cHeadlessApp> app(new ZK_NEW(kMemSystem, "cHeadlessApp") cHeadlessApp(quitAt));
    fw->SetApplication(app.Get());
    // Stays in place if Init fails, in which case neither the loop nor Shutdown runs.
    int32 code = AppExit::kInitError;
    if (fw->Init()) {
        code = 0;
        for (int frame = 0; frame < 100 && code == 0; ++frame) code = fw->Run();
        // A failed shutdown is reported only if the loop ended with 0, so it never hides an
        // earlier code.
        if (!fw->Shutdown() && code == 0) code = AppExit::kShutdownError;
    }
    // The framework lets go of the application before the local reference is released, and is
    // itself dropped last.
    fw->SetApplication(nullptr);
    app = nullptr;
    VQ(cIZKCOM::kDropFramework);
    // Only eight bits are kept, so -1 would come out as 255 and 256 as 0.
    return code & 0xFF;
}
