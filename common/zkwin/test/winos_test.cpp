// The operating-system helpers: CPU load and memory against the machine, the pending-update
// flag file, the headless message box, folder picker and clipboard, and the display choice over
// made-up display sources.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "win_test_support.h"
#include "zkwinos.h"

using ZKPlatform::cDisplayDevice;
using ZKPlatform::cDisplayMode;

namespace {

// CLOCK_THREAD_CPUTIME_ID counts only the calling thread's processor time, so two readings can be
// subtracted only when both come from the same thread. Seconds and nanoseconds are joined into one
// 64-bit nanosecond count: 2 s and 5 ns give 2000000005.
uint64 ThreadCpuNs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64>(ts.tv_sec) * 1000000000ull + static_cast<uint64>(ts.tv_nsec);
}

// Figures the test decides.
class cFakeSystem : public ZKPlatform::cISystemInfo {
public:
    // Hands back whatever the test last put in mSample. A test moves time forward by changing
    // mSample between InitCPUUsage and UpdateCPUUsage.
    bool SampleCpu(ZKPlatform::cCpuSample* out) override {
        *out = mSample;
        return true;
    }
    uint32 GetProcessorCount() override { return mProcessors; }
    bool GetTotalPhysicalMemoryKB(uint64* out) override {
        *out = 1234;
        return true;
    }
    ZKPlatform::cCpuSample mSample;
    uint32 mProcessors = 1;
};

// Display source held in memory. The position of a device in mDevices is the index the code under
// test reports, and its modes are found by device name, not by position.
class cFakeDisplays : public ZKPlatform::cIDisplaySource {
public:
    // On failure *out is left untouched, so the caller has to go by the return value.
    bool GetCurrentMode(cDisplayMode* out) override {
        if (!mHaveCurrent) return false;
        *out = mCurrent;
        return true;
    }
    std::vector<cDisplayDevice> GetDevices() override { return mDevices; }
    // A name that was never added gives an empty list instead of an error.
    std::vector<cDisplayMode> GetModes(const std::string& name) override {
        auto it = mModes.find(name);
        return it != mModes.end() ? it->second : std::vector<cDisplayMode>();
    }
    bool IsRemoteSession() override { return mRemote; }

    // Device names must be unique within one fake: adding a name twice lists two devices but keeps
    // only the later mode list. The description is built as "Display " plus the name, so the tests
    // can tell the id ("disp0") from the readable name ("Display disp0").
    void Add(const char* name, bool primary, std::vector<cDisplayMode> modes, bool attached = true) {
        cDisplayDevice d;
        d.mName = name;
        d.mDescription = std::string("Display ") + name;
        d.mPrimary = primary;
        d.mAttached = attached;
        mDevices.push_back(d);
        mModes[name] = modes;
    }

    bool mHaveCurrent = true;
    // Being at 60 Hz, this current mode also makes 60 the rate that listed modes are filtered by,
    // unless a test changes it.
    cDisplayMode mCurrent{1920, 1080, 32, 60};
    std::vector<cDisplayDevice> mDevices;
    std::map<std::string, std::vector<cDisplayMode>> mModes;
    bool mRemote = false;
};

// Defaults to 32 bits at 60 Hz, matching the fake's current mode, so a test spells out depth or
// rate only where they matter.
cDisplayMode M(uint32 w, uint32 h, uint32 bpp = 32, uint32 f = 60) { return cDisplayMode{w, h, bpp, f}; }

class WinOSTest : public WinFixture {
protected:
    // The fake system source lives on a test's stack and is gone by now, so the global pointer to
    // it must be cleared before another test samples the CPU. The flag file path is reset for the
    // same reason: it points into a temporary folder of one test.
    void TearDown() override {
        SetSystemInfoSource(nullptr);
        SetPendingOSUpdateFlagFile(nullptr);
        WinFixture::TearDown();
    }
    // Reads a setting by its text key. A missing key yields 9999, which no test expects, so a
    // value that was never written shows up as a failure instead of passing as 0.
    uint32 U(const char* key) { return mConfig->GetUint32(cAssetKey::FromText(key), 9999); }
    // Rebuilds the mode list from the numbered settings vidresw0, vidresh0, vidresbpp0,
    // vidresfreq0 and so on, up to vidrescount. The order is kept, so a comparison also checks the
    // sorting. A missing field reads as 0 and makes its mode differ.
    std::vector<cDisplayMode> Written() {
        std::vector<cDisplayMode> modes;
        const uint32 n = U("vidrescount");
        for (uint32 i = 0; i < n; ++i) {
            modes.push_back(M(mConfig->GetUint32(cAssetKey("vidresw%d", static_cast<int>(i)), 0),
                              mConfig->GetUint32(cAssetKey("vidresh%d", static_cast<int>(i)), 0),
                              mConfig->GetUint32(cAssetKey("vidresbpp%d", static_cast<int>(i)), 0),
                              mConfig->GetUint32(cAssetKey("vidresfreq%d", static_cast<int>(i)), 0)));
        }
        return modes;
    }
    cFakeDisplays mDisplays;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// CPU and memory

TEST_F(WinOSTest, CpuLoadOfABusyThreadIsAPercentage) {
    // Takes the baseline sample; UpdateCPUUsage measures the load from here on.
    InitCPUUsage();
    EXPECT_EQ(U("CPUNumProcessors"), static_cast<uint32>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(mConfig->GetUint64(cAssetKey::FromText("CPULastCPU")), 0u);
    // 200 ms of the thread's own processor time, however long the machine takes to give it.
    std::thread burner([]() {
        const uint64 start = ThreadCpuNs();
        // Volatile keeps the compiler from dropping the additions, which have no other effect.
        volatile uint64 sink = 0;
        while (ThreadCpuNs() - start < 200000000ull)
            for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64>(i);
    });
    // The join must come before the second sample, so that the whole 200 ms of work falls between
    // the two.
    burner.join();
    UpdateCPUUsage();
    const uint32 percent = U("CPUAppPercent");
    EXPECT_GT(percent, 0u);
    EXPECT_LE(percent, 100u);
}

// The percentage is (kernel + user) * 100 / (wall * processors), rounded down and capped at 100.
// For the row with four processors that is 5000000 * 100 / 40000000 = 12.5, reported as 12; for
// the clamped row it is 150, reported as 100.
TEST_F(WinOSTest, CpuLoadFormula) {
    cFakeSystem fake;
    SetSystemInfoSource(&fake);
    struct {
        uint32 mProcessors;
        uint64 mKernel, mUser, mWall;  // 100-ns units since the first sample
        uint32 mPercent;
    } rows[] = {
        {1, 5000000, 5000000, 10000000, 100},  // one full core of one
        {2, 5000000, 5000000, 10000000, 50},   // one full core of two
        {4, 5000000, 0, 10000000, 12},         // half a core of four
        {2, 30000000, 0, 10000000, 100},       // more than all: clamped
        {0, 1000000, 0, 10000000, 10},         // no count: one processor
        {8, 0, 0, 10000000, 0},
    };
    for (const auto& row : rows) {
        fake.mProcessors = row.mProcessors;
        // The baseline is not zero, so a formula that used absolute readings instead of
        // differences would give wrong figures. The members are wall, kernel and user time, in
        // that order.
        fake.mSample = ZKPlatform::cCpuSample{1000, 200, 300};
        InitCPUUsage();
        fake.mSample = ZKPlatform::cCpuSample{1000 + row.mWall, 200 + row.mKernel, 300 + row.mUser};
        UpdateCPUUsage();
        EXPECT_EQ(U("CPUAppPercent"), row.mPercent) << row.mProcessors << " " << row.mKernel << " " << row.mUser;
        // The stored wall time has moved on to the second sample, which makes it the baseline of
        // the next update.
        EXPECT_EQ(mConfig->GetUint64(cAssetKey::FromText("CPULastCPU")), 1000 + row.mWall);
    }
    // No time step: the last figure stays and nothing is divided by zero.
    UpdateCPUUsage();
    EXPECT_EQ(U("CPUAppPercent"), 0u);
    // Processor time grows while wall time stands still; the figure must still not change.
    fake.mSample.mUser += 5000000;
    UpdateCPUUsage();
    EXPECT_EQ(U("CPUAppPercent"), 0u);
}

// Relies on MemTotal being the first line of /proc/meminfo, with its value in kB. The assertion on
// the name stops the test if another line comes first, before a wrong number is compared.
TEST_F(WinOSTest, PhysicalMemoryIsMemTotal) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    uint64 memTotal = 0;
    in >> name >> memTotal;
    ASSERT_EQ(name, "MemTotal:");
    uint64 kb = 0;
    GetTotalPhysicalMemoryKB(kb);
    EXPECT_EQ(kb, memTotal);
}

// ---------------------------------------------------------------------------------------------
// Pending update, message boxes, picker, clipboard

TEST_F(WinOSTest, PendingUpdateIsTheFlagFile) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/zkwin-update-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string flag = std::string(folder) + "/reboot-required";
    SetPendingOSUpdateFlagFile(flag.c_str());
    // The three checks around creating and deleting the file show that each call looks at the disk
    // again and no earlier answer is cached.
    EXPECT_FALSE(HasPendingOSUpdate());
    { std::ofstream(flag) << "*** System restart required ***\n"; }
    EXPECT_TRUE(HasPendingOSUpdate());
    unlink(flag.c_str());
    EXPECT_FALSE(HasPendingOSUpdate());
    // rmdir removes only an empty folder, so the flag file has to be unlinked first.
    rmdir(folder);
}

// A box returns 0 at once and leaves a log line of the form "MessageBox kind [caption] text". The
// last row covers a kind without a named constant and null strings, which are logged as empty.
TEST_F(WinOSTest, MessageBoxesAreLoggedAndAnsweredWithTheDefault) {
    struct {
        int32 mKind;
        const char* mLine;
    } rows[] = {
        {ZKMessageBox::kOk, "MessageBox 0 [caption] text"},
        {ZKMessageBox::kAbortRetryIgnore, "MessageBox 1 [register touch] register touch window failed"},
        {ZKMessageBox::kOkError, "MessageBox 2 [Error] it broke"},
        {ZKMessageBox::kYesNo, "MessageBox 5 [Update] install now?"},
        {9, "MessageBox 9 [] "},
    };
    const char* texts[][2] = {{"caption", "text"},
                              {"register touch", "register touch window failed"},
                              {"Error", "it broke"},
                              {"Update", "install now?"},
                              {nullptr, nullptr}};
    // rows and texts are parallel arrays: entry i of one belongs to entry i of the other, so a new
    // case needs a line in both.
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        EXPECT_EQ(ShowMessageBox(rows[i].mKind, texts[i][0], texts[i][1], true), 0) << rows[i].mKind;
        EXPECT_TRUE(mLog.Has(rows[i].mLine)) << rows[i].mLine;
    }
}

// Both output strings start with content, so the test proves that they are emptied and not merely
// left alone.
TEST_F(WinOSTest, NoPickerAndNoClipboard) {
    cZKString folder("/home/somebody");
    BrowseForFolder(folder, cZKString("/srv"));
    EXPECT_EQ(folder.Length(), 0u) << "cancelled";
    cZKString text("old");
    EXPECT_FALSE(GetClipboardText(text));
    EXPECT_EQ(text.Length(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Displays

TEST_F(WinOSTest, NoDisplaysMeansNoWritesAndNoError) {
    // The number of settings is compared before and after, which catches any key that was added.
    const size_t before = mConfig->GetCount();
    EXPECT_FALSE(EnumDisplayFrom(&mDisplays));
    EXPECT_FALSE(EnumDisplay()) << "the machine has none";
    EXPECT_EQ(mConfig->GetCount(), before);
    // Having no device at all is not an error, unlike a device without a usable mode, which
    // NoUsableModeIsAGraphicsError covers.
    EXPECT_EQ(mFramework->GetGraphicsError(), 0u);
    for (const std::string& line : mLog.Lines()) EXPECT_EQ(line.find("EnumDisplay"), std::string::npos) << line;
}

// Of eleven modes five remain. The 16-bit one, the ones below 800 wide or 600 high, the one at 144
// Hz when the current rate is 60, and the second 1920 x 1080 drop out. Sorting looks at width
// alone and is stable, so 1920 x 1080 stays ahead of 1920 x 1200 as in the input.
TEST_F(WinOSTest, UsableModesAreFilteredAndSortedWidestFirst) {
    mDisplays.Add("disp0", true,
                  {M(800, 600), M(1920, 1080), M(1280, 720, 16), M(640, 480), M(1280, 1024), M(1920, 1080),
                   M(1280, 720), M(2560, 1440, 32, 144), M(799, 600), M(800, 599), M(1920, 1200)});
    EXPECT_TRUE(EnumDisplayFrom(&mDisplays));
    const std::vector<cDisplayMode> expected = {M(1920, 1080), M(1920, 1200), M(1280, 1024), M(1280, 720), M(800, 600)};
    EXPECT_EQ(Written(), expected) << "equal widths keep their order";
    EXPECT_EQ(mConfig->GetString(cAssetKey::FromText("DisplayDeviceId")), cZKString("disp0"));
    EXPECT_EQ(mConfig->GetString(cAssetKey::FromText("DisplayDeviceName")), cZKString("Display disp0"));
    EXPECT_EQ(U("DisplayDeviceIndex"), 0u);
    // The user's 600 x 300 is not usable; the current mode is.
    EXPECT_EQ(U("screenWidth"), 1920u);
    EXPECT_EQ(U("screenHeight"), 1080u);
    EXPECT_EQ(U("screenFreq"), 60u);
    EXPECT_TRUE(mLog.Has("current resolution = 1920 x 1080 x 32 @ 60"));
    EXPECT_TRUE(mLog.Has("EnumDisplayCurrent [1920 x 1080 x 32 @ 60]"));
    EXPECT_TRUE(mLog.Has("EnumDisplayDevice 0000 : [Display disp0]"));
    EXPECT_TRUE(mLog.Has("EnumDisplay 0000 : [Display disp0 - disp0] "));
    EXPECT_TRUE(mLog.Has("EnumDisplay 0001 : [1920 x 1080 x 32 @ 60]"));
    EXPECT_TRUE(mLog.Has("EnumDisplay completed"));
    EXPECT_EQ(mFramework->GetGraphicsError(), 0u);
}

TEST_F(WinOSTest, HardwareDefaultRateKeepsEveryRate) {
    // Both 0 and 1 in the current mode stand for the hardware's default rate, so there is no rate
    // to filter by and the 60, 75 and 144 Hz modes all stay.
    for (uint32 rate : {0u, 1u}) {
        // The previous pass stored its chosen width of 1024 here. Without the reset it would count
        // as the user's choice in the second pass, and the current mode would not be put to the
        // test.
        mConfig->SetUint32(ZKWinKeys::kKey_screenWidth, 600);
        cFakeDisplays displays;
        displays.mCurrent = M(1024, 768, 32, rate);
        displays.Add("d", true, {M(1024, 768, 32, 60), M(1024, 768, 32, 75), M(1600, 900, 32, 144)});
        EXPECT_TRUE(EnumDisplayFrom(&displays));
        EXPECT_EQ(U("vidrescount"), 3u) << rate;
        // Frequencies are not compared: the current mode (its own rate) is chosen.
        EXPECT_EQ(U("screenWidth"), 1024u);
        EXPECT_EQ(U("screenFreq"), rate);
    }
}

// A candidate wins only if the filtered list holds its width, height and depth; its rate is not
// compared. In the first row the user's rate of 0 is therefore accepted and kept although the list
// has 60. In the third row neither 1366 x 768 nor 1024 x 768 is listed, so the widest mode is
// taken.
TEST_F(WinOSTest, TheChoiceIsUserThenCurrentThenWidest) {
    struct {
        cDisplayMode mUser;
        bool mHaveCurrent;
        cDisplayMode mCurrent;
        cDisplayMode mChosen;
        const char* mLine;
    } rows[] = {
        {M(1280, 720, 32, 0), true, M(1920, 1080), M(1280, 720, 32, 0), "user resolution = 1280 x 720 x 32 @ 0"},
        {M(1280, 720, 16, 0), true, M(1920, 1080), M(1920, 1080), "current resolution = 1920 x 1080 x 32 @ 60"},
        {M(1366, 768, 32, 0), true, M(1024, 768), M(2560, 1440), "best resolution = 2560 x 1440 x 32 @ 60"},
        {M(1366, 768, 32, 0), false, M(0, 0, 0, 0), M(2560, 1440), "best resolution = 2560 x 1440 x 32 @ 60"},
    };
    for (const auto& row : rows) {
        cFakeDisplays displays;
        displays.mHaveCurrent = row.mHaveCurrent;
        displays.mCurrent = row.mCurrent;
        displays.Add("d", true, {M(1280, 720), M(2560, 1440), M(1920, 1080)});
        // Each call overwrites these settings with its choice, so every row has to set the user's
        // wish again.
        mConfig->SetUint32(ZKWinKeys::kKey_screenWidth, row.mUser.mWidth);
        mConfig->SetUint32(ZKWinKeys::kKey_screenHeight, row.mUser.mHeight);
        mConfig->SetUint32(ZKWinKeys::kKey_screenBPP, row.mUser.mBitsPerPixel);
        // With the key gone the user's rate reads as 0, as the first row expects.
        mConfig->Remove(ZKWinKeys::kKey_screenFreq);
        // The last two rows expect the same line, so an old one left in the log would hide a
        // missing one.
        mLog.Clear();
        EXPECT_TRUE(EnumDisplayFrom(&displays));
        EXPECT_EQ(M(U("screenWidth"), U("screenHeight"), U("screenBPP"), U("screenFreq")), row.mChosen) << row.mLine;
        EXPECT_TRUE(mLog.Has(row.mLine)) << row.mLine;
    }
    // The log was cleared at the start of each row, so this checks the last row alone, the one
    // without a current mode.
    EXPECT_TRUE(mLog.Has("EnumDisplayCurrent failed! setting frequency to 0 (aka hardware default)"));
}

// The error is 1 in a local session and 2 in a remote one. The fake's current mode of 1920 x 1080
// x 32 does not help, because it is accepted only if the device lists it.
TEST_F(WinOSTest, NoUsableModeIsAGraphicsError) {
    struct {
        std::vector<cDisplayMode> mModes;
        bool mRemote;
        uint32 mError;
    } rows[] = {
        {{M(1920, 1080, 16), M(1280, 1024, 24)}, false, 1},
        {{M(640, 480), M(1024, 599)}, false, 1},
        {{M(1920, 1080, 16)}, true, 2},
        {{}, false, 1},
    };
    for (const auto& row : rows) {
        // Cleared for each row, so that an error left by the row before cannot satisfy the check.
        mFramework->SetGraphicsError(0);
        cFakeDisplays displays;
        displays.mRemote = row.mRemote;
        displays.Add("d", true, row.mModes);
        EXPECT_FALSE(EnumDisplayFrom(&displays));
        EXPECT_EQ(mFramework->GetGraphicsError(), row.mError);
    }
}

TEST_F(WinOSTest, DeviceSelection) {
    // Without the secondary switch the primary is taken; with it the last attached other one.
    cFakeDisplays displays;
    displays.Add("primary", true, {M(1920, 1080)});
    displays.Add("second", false, {M(1280, 1024)});
    displays.Add("detached", false, {M(3840, 2160)}, false);
    displays.Add("third", false, {M(1600, 1200)});
    EXPECT_TRUE(EnumDisplayFrom(&displays));
    EXPECT_EQ(mConfig->GetString(cAssetKey::FromText("DisplayDeviceId")), cZKString("primary"));
    EXPECT_EQ(U("vidresw0"), 1920u);
    mConfig->SetBool(ZKWinKeys::kKey_useSecondaryDisplay, true);
    EXPECT_TRUE(EnumDisplayFrom(&displays));
    EXPECT_EQ(mConfig->GetString(cAssetKey::FromText("DisplayDeviceId")), cZKString("third"));
    // The index counts every device, detached ones too: primary 0, second 1, detached 2, third 3.
    EXPECT_EQ(U("DisplayDeviceIndex"), 3u);
    // The new device's list replaces the old one instead of being added to it.
    EXPECT_EQ(U("vidrescount"), 1u);
    EXPECT_EQ(U("vidresw0"), 1600u);

    // Only the first ten devices are looked at.
    cFakeDisplays many;
    // These ten fill the limit without being primary or having modes, so "late" at index 10 is the
    // only possible choice and finding nothing proves it was not reached.
    for (int i = 0; i < 10; ++i) many.Add(("other" + std::to_string(i)).c_str(), false, {});
    many.Add("late", true, {M(1920, 1080)});
    // The switch is still on from the check above and would pass over a primary device.
    mConfig->SetBool(ZKWinKeys::kKey_useSecondaryDisplay, false);
    EXPECT_FALSE(EnumDisplayFrom(&many));
}

// Collecting may run on a worker thread because it only fills the returned choice; the settings
// are written later by ApplyDisplayChoice.
TEST_F(WinOSTest, CollectingTouchesNoSettings) {
    mDisplays.Add("d", true, {M(1920, 1080), M(800, 600)});
    const size_t before = mConfig->GetCount();
    cZKDisplayChoice choice;
    std::thread worker([&]() { choice = CollectDisplayModes(&mDisplays, M(800, 600), false); });
    // The worker writes choice by reference, so it must be finished before the main thread reads
    // it.
    worker.join();
    EXPECT_EQ(mConfig->GetCount(), before);
    EXPECT_EQ(choice.mChoiceKind, static_cast<uint32>(cZKDisplayChoice::kUser));
    EXPECT_EQ(choice.mModes.size(), 2u);
    EXPECT_TRUE(ApplyDisplayChoice(choice));
    EXPECT_EQ(U("screenWidth"), 800u);
}
