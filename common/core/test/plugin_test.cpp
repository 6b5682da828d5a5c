/*
 * Tests loading and unloading of plugin libraries against real shared objects copied into a
 * temporary folder. A cZKLibrary is given a plugin folder, resolves a name inside it, opens the
 * module and, if a callback was passed, calls LoadPlugin or UnloadPlugin and hands the callback
 * the resulting object. A probe opens the same file beside it and reads the fixture's own
 * counters, so a test can see whether those entry points really ran. The Library tests share one
 * folder layout but get a new cZKLibrary each, while the last test goes through the framework with
 * a layout of its own. The default plugin folder is static state, so tests that change it set it
 * back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "assetkey.h"
#include "corefactory.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklibrary.h"
#include "zkmemory.h"
#include "zkplatform_module.h"
#include "zktest_support.h"
#include "zktest_paths.h"

namespace fs = std::filesystem;

namespace {

typedef int (*tCountFn)();
typedef cIObject* (*tObjectFn)();

// One install-like layout for the whole program: <root>/plugins holds copies of the fixture
// libraries, <root>/outside a library that is not in the plugins folder.
class cLayout {
public:
    cLayout() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zkcore_plugins_XXXXXX";
        const char* made = mkdtemp(tmpl);
        // Leaves mOk false and mRoot empty, so the fixture's assertion stops the test and the
        // destructor removes nothing.
        if (made == nullptr) return;
        mRoot = made;
        mPlugins = mRoot / "plugins";
        mOutside = mRoot / "outside";
        // Creates the plugins folder as well, since it is the parent of sub.
        fs::create_directories(mPlugins / "sub");
        fs::create_directories(mOutside);
        fs::copy_file(zktest::BuildPath(ZKCORE_FIXTURE_LIB_ENTRY), mPlugins / "entry.so");
        fs::copy_file(zktest::BuildPath(ZKCORE_FIXTURE_LIB_ENTRY), mPlugins / "sub" / "nested.so");
        fs::copy_file(zktest::BuildPath(ZKCORE_FIXTURE_LIB_PLAIN), mPlugins / "plain.so");
        fs::copy_file(zktest::BuildPath(ZKCORE_FIXTURE_LIB_ENTRY), mOutside / "outside.so");
        // The three links have names inside the plugin folder, but escape.so and linkdir lead out
        // of it and only alias.so stays in. Telling them apart takes the resolved path, not the
        // name.
        fs::create_symlink(mOutside / "outside.so", mPlugins / "escape.so");
        fs::create_symlink(mPlugins / "entry.so", mPlugins / "alias.so");
        fs::create_symlink(mOutside, mPlugins / "linkdir");
        std::ofstream(mPlugins / "notalib.so") << "this is not a shared object\n";
        mOk = true;
    }
    ~cLayout() {
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of a
        // destructor. Links are removed as links, without following them.
        if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    }
    bool mOk = false;
    fs::path mRoot, mPlugins, mOutside;
};

// Shared by the tests of the Library suite: created before the first, deleted after the last, null
// otherwise.
cLayout* gLayout = nullptr;

// Reads the fixture's own counters through a second handle on the same file.
class cFixtureProbe {
public:
    // Opening the same path again must yield the image that the library under test uses, or the
    // counters read here would be a different set.
    explicit cFixtureProbe(const std::string& path) { mModule = ZKPlatform::ModuleOpen(path.c_str(), nullptr); }
    ~cFixtureProbe() {
        if (mModule) ZKPlatform::ModuleClose(mModule, nullptr);
    }
    int LoadCalls() {
        tCountFn f = reinterpret_cast<tCountFn>(Find("FixtureLoadCalls"));
        // -1 stands for a missing symbol; Find has already reported the failure by then.
        return f ? f() : -1;
    }
    int UnloadCalls() {
        tCountFn f = reinterpret_cast<tCountFn>(Find("FixtureUnloadCalls"));
        return f ? f() : -1;
    }
    cIObject* Plugin() {
        tObjectFn f = reinterpret_cast<tObjectFn>(Find("FixturePluginObject"));
        return f ? f() : nullptr;
    }

private:
    void* Find(const char* name) {
        // Looks only at what the module itself exports, so a function of the same name in a
        // dependency is not taken for the fixture's.
        void* p = ZKPlatform::ModuleOwnSymbol(mModule, name, nullptr);
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    ZKModule mModule = nullptr;
};

class Library : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gLayout = new cLayout(); }
    static void TearDownTestSuite() {
        delete gLayout;
        gLayout = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a layout.
        ASSERT_TRUE(gLayout && gLayout->mOk);
        // Made anew for each test because one object accepts only one load, as the test of a
        // second load shows.
        mLib = new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary();
        mLib->SetPluginFolder(gLayout->mPlugins.c_str());
    }
    bool Load(const char* name, std::function<bool(cIObject*)> fn) {
        // The key is a local that ends with this call, yet GetName is read afterwards, so the
        // library cannot depend on the caller's key.
        cAssetKey key = cAssetKey::FromText(name);
        return mLib->OnLoad(&key, fn);
    }
    std::string InPlugins(const char* name) { return (gLayout->mPlugins / name).string(); }

    tAutoRefCount<cZKLibrary> mLib;
};

}  // namespace

TEST_F(Library, LoadPassesWhatLoadPluginReturnsToTheCallback) {
    cFixtureProbe probe(InPlugins("entry.so"));
    // The counter lives in the mapped image and can carry calls from earlier tests, so only the
    // difference is checked.
    const int before = probe.LoadCalls();
    cIObject* received = nullptr;
    EXPECT_TRUE(Load("entry.so", [&](cIObject* o) {
        received = o;
        return true;
    }));
    EXPECT_EQ(probe.LoadCalls(), before + 1);
    EXPECT_NE(received, nullptr);
    EXPECT_EQ(received, probe.Plugin());
    EXPECT_TRUE(mLib->IsLoaded());
    EXPECT_STREQ(mLib->GetName().GetKeyName(), "entry.so");
    EXPECT_EQ(mLib->GetVersion(), "add version support");
    // The path is compared in canonical form, with links resolved, because the temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(std::string(mLib->GetPath().GetString()), fs::canonical(InPlugins("entry.so")).string());
}

TEST_F(Library, LoadWithoutCallbackDoesNotCallLoadPlugin) {
    cFixtureProbe probe(InPlugins("entry.so"));
    const int before = probe.LoadCalls();
    EXPECT_TRUE(Load("entry.so", nullptr));
    EXPECT_EQ(probe.LoadCalls(), before);
    EXPECT_TRUE(mLib->IsLoaded());
}

TEST_F(Library, CallbackThatRefusesFailsTheLoad) {
    EXPECT_FALSE(Load("entry.so", [](cIObject*) { return false; }));
}

TEST_F(Library, UnloadPassesWhatUnloadPluginReturnsAndLetsTheLibraryGo) {
    // The probe's own handle keeps the module open, so its counter can still be read once the
    // library has let go.
    cFixtureProbe probe(InPlugins("entry.so"));
    ASSERT_TRUE(Load("entry.so", nullptr));
    const int before = probe.UnloadCalls();
    cIObject* received = nullptr;
    EXPECT_TRUE(mLib->OnUnload([&](cIObject* o) {
        received = o;
        return true;
    }));
    EXPECT_EQ(probe.UnloadCalls(), before + 1);
    EXPECT_EQ(received, probe.Plugin());
    EXPECT_FALSE(mLib->IsLoaded());
    // The text stands once after a load alone, and a second time after the unload.
    EXPECT_EQ(mLib->GetVersion(), "add version supportadd version support");
}

TEST_F(Library, UnloadWithoutCallbackSucceedsWithoutCallingUnloadPlugin) {
    cFixtureProbe probe(InPlugins("entry.so"));
    ASSERT_TRUE(Load("entry.so", nullptr));
    const int before = probe.UnloadCalls();
    EXPECT_TRUE(mLib->OnUnload(nullptr));
    EXPECT_EQ(probe.UnloadCalls(), before);
    EXPECT_FALSE(mLib->IsLoaded());
}

TEST_F(Library, UnloadWhoseCallbackRefusesStillFreesTheModule) {
    ASSERT_TRUE(Load("entry.so", nullptr));
    // The false result is the callback's answer and does not mean that the module is still held.
    EXPECT_FALSE(mLib->OnUnload([](cIObject*) { return false; }));
    EXPECT_FALSE(mLib->IsLoaded());
}

TEST_F(Library, UnloadOfALibraryNeverLoadedAsserts) {
    cZKAssertCapture capture;
    EXPECT_FALSE(mLib->OnUnload(nullptr));
    EXPECT_EQ(capture.Count(), 1u);
    EXPECT_TRUE(capture.Saw("cZKLibrary::OnUnload() no library loaded"));
}

TEST_F(Library, CodeStaysMappedAfterTheLastHandleGoes) {
    cIObject* received = nullptr;
    // No probe is opened here, since its handle would itself keep the file loaded and hide what
    // the test is about.
    ASSERT_TRUE(Load("sub/nested.so", [&](cIObject* o) {
        received = o;
        return true;
    }));
    ASSERT_TRUE(mLib->OnUnload(nullptr));
    mLib.Release();
    // An object the library made is still usable: its code and data were not unmapped.
    ASSERT_NE(received, nullptr);
    void* p = nullptr;
    // The virtual call reads a table and runs code inside the plugin, so it would crash had the
    // module been unmapped.
    EXPECT_TRUE(received->QueryInterface(kIID_cIObject, &p));
    EXPECT_EQ(p, received);
    // Gives back the reference that the successful query added.
    received->Release();
}

TEST_F(Library, ThePlainLibraryIsRefusedAlthoughItsDependencyExportsLoadPlugin) {
    const std::string plain = InPlugins("plain.so");
    // The premise: a plain lookup through the handle finds the framework library's LoadPlugin.
    ZKModule h = ZKPlatform::ModuleOpen(plain.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    // This lookup also searches the module's dependencies, while ModuleOwnSymbol below rejects a
    // hit that lies in another file and names that file in its message.
    void* found = ZKPlatform::ModuleSymbol(h, "LoadPlugin", nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(ZKPlatform::ModuleFileOf(found).find("libzkcom.so"), std::string::npos);
    std::string why;
    EXPECT_EQ(ZKPlatform::ModuleOwnSymbol(h, "LoadPlugin", &why), nullptr);
    EXPECT_NE(why.find("libzkcom.so"), std::string::npos) << why;
    // Closed before the load below, so that the premise check holds no handle during the actual
    // test.
    ZKPlatform::ModuleClose(h, nullptr);

    cZKAssertCapture capture;
    bool called = false;
    EXPECT_FALSE(Load("plain.so", [&](cIObject*) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(capture.Saw("cZKLibrary::OnLoad() LoadPlugin not found"));
    EXPECT_TRUE(mLib->IsLoaded()) << "stays loaded until the object goes";

    // Its UnloadPlugin would be the dependency's too: refused, the module stays.
    capture.Clear();
    // A callback is passed because without one UnloadPlugin would not be called at all.
    EXPECT_FALSE(mLib->OnUnload([&](cIObject*) { return true; }));
    EXPECT_TRUE(capture.Saw("cZKLibrary::OnUnload() UnloadPlugin not found"));
    EXPECT_TRUE(mLib->IsLoaded());
}

TEST_F(Library, NamesInsideThePluginFolderLoad) {
    // All of these end at a file inside the folder once links and dots are resolved:
    // sub/../entry.so goes down and back up, and alias.so leads to entry.so.
    const char* names[] = {"entry.so", "sub/nested.so", "alias.so", "./entry.so", "sub/../entry.so"};
    for (const char* name : names) {
        tAutoRefCount<cZKLibrary> lib = new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary();
        lib->SetPluginFolder(gLayout->mPlugins.c_str());
        cAssetKey key = cAssetKey::FromText(name);
        EXPECT_TRUE(lib->OnLoad(&key, nullptr)) << name;
    }
    // An absolute name is accepted when it lies inside the folder.
    const std::string abs = InPlugins("entry.so");
    EXPECT_TRUE(Load(abs.c_str(), nullptr));
}

TEST_F(Library, NamesThatLeaveThePluginFolderAreRefusedWithoutAnAssertion) {
    const std::string outsideAbs = (gLayout->mOutside / "outside.so").string();
    // A valid library with the same content as entry.so; only its place makes it unacceptable.
    const std::string buildFixture = zktest::BuildPath(ZKCORE_FIXTURE_LIB_ENTRY);
    const char* names[] = {"escape.so", "../outside/outside.so", "linkdir/outside.so", outsideAbs.c_str(),
                           buildFixture.c_str()};
    // One capture spans all names, so the zero at the end covers each refusal. Leaving the folder
    // is refused quietly, unlike a missing or broken file, which asserts.
    cZKAssertCapture capture;
    for (const char* name : names) {
        tAutoRefCount<cZKLibrary> lib = new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary();
        lib->SetPluginFolder(gLayout->mPlugins.c_str());
        cAssetKey key = cAssetKey::FromText(name);
        bool called = false;
        EXPECT_FALSE(lib->OnLoad(&key, [&](cIObject*) {
            called = true;
            return true;
        })) << name;
        EXPECT_FALSE(called) << name;
        EXPECT_FALSE(lib->IsLoaded()) << name;
    }
    EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(Library, ABareNameIsNeverLookedUpThroughTheSearchPath) {
    // libzkcom.so is loaded in this process and found by the search path, but not in the folder.
    cZKAssertCapture capture;
    EXPECT_FALSE(Load("libzkcom.so", nullptr));
    EXPECT_FALSE(mLib->IsLoaded());
    // The name is treated like any file missing from the folder, although the loader could find it
    // elsewhere.
    EXPECT_TRUE(capture.Saw("cZKLibrary::OnLoad() LoadLibraryEx err"));
}

TEST_F(Library, MissingOrBrokenFilesAssertAndFail) {
    const char* names[] = {"missing.so", "notalib.so", "sub", ""};
    for (const char* name : names) {
        // Created inside the loop, so each name must raise its own assertion and cannot pass on an
        // earlier one.
        cZKAssertCapture capture;
        tAutoRefCount<cZKLibrary> lib = new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary();
        lib->SetPluginFolder(gLayout->mPlugins.c_str());
        cAssetKey key = cAssetKey::FromText(name);
        EXPECT_FALSE(lib->OnLoad(&key, nullptr)) << name;
        EXPECT_FALSE(lib->IsLoaded()) << name;
        EXPECT_TRUE(capture.Saw("cZKLibrary::OnLoad() LoadLibraryEx err")) << name;
        EXPECT_FALSE(lib->GetName().IsValid()) << name;
    }
}

TEST_F(Library, AMissingPluginFolderRefusesEverything) {
    mLib->SetPluginFolder((gLayout->mRoot / "nofolder").c_str());
    EXPECT_FALSE(Load("entry.so", nullptr));
    EXPECT_FALSE(mLib->IsLoaded());
}

TEST_F(Library, ASecondLoadOnTheSameObjectIsRefused) {
    ASSERT_TRUE(Load("entry.so", nullptr));
    EXPECT_FALSE(Load("sub/nested.so", nullptr));
    // The refused load must leave the name and state of the first one untouched.
    EXPECT_STREQ(mLib->GetName().GetKeyName(), "entry.so");
    EXPECT_TRUE(mLib->IsLoaded());
}

TEST_F(Library, ANullNameFails) { EXPECT_FALSE(mLib->OnLoad(nullptr, nullptr)); }

TEST_F(Library, TheDefaultFolderIsPluginsBesideTheProgram) {
    // Null selects the built-in default, which also clears whatever an earlier test set.
    cZKLibrary::SetDefaultPluginFolder(nullptr);
    const std::string expected = ZKPlatform::ProgramFolder() + "/plugins";
    EXPECT_EQ(std::string(cZKLibrary::GetDefaultPluginFolder().GetString()), expected);
    tAutoRefCount<cZKLibrary> lib = new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary();
    EXPECT_EQ(std::string(lib->GetPluginFolder().GetString()), expected);

    // The test program's fixtures are built into plugins/ beside it, as in an install.
    cAssetKey built = cAssetKey::FromText(zktest::BuildPath(ZKCORE_FIXTURE_LIB_ENTRY).c_str());
    EXPECT_TRUE(lib->OnLoad(&built, nullptr));

    cZKLibrary::SetDefaultPluginFolder(gLayout->mPlugins.c_str());
    tAutoRefCount<cZKLibrary> configured = new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary();
    // Put back before the load, to show that an object takes its folder when it is constructed and
    // that later changes of the default do not reach it.
    cZKLibrary::SetDefaultPluginFolder(nullptr);
    cAssetKey key = cAssetKey::FromText("entry.so");
    EXPECT_TRUE(configured->OnLoad(&key, nullptr));
}

TEST_F(Library, AnswersObjectAndLibraryIds) {
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIZKLibrary, true}, {kIID_cIFactory, false}};
    for (const auto& c : cases) {
        void* p = nullptr;
        EXPECT_EQ(mLib->QueryInterface(c.iid, &p), c.answered) << c.iid;
        // A non-null pointer came with a reference. Releasing it leaves the one held by the
        // fixture, so the object survives the loop.
        if (p) mLib->Release();
    }
}

TEST(LibraryThroughTheFramework, AddsFromThePluginsFolderAndRefusesEscapes) {
    // A local layout, because the shared one exists only while the Library suite runs.
    cLayout layout;
    ASSERT_TRUE(layout.mOk);
    ZKTestDropSingleton();
    ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
    ASSERT_TRUE(RegisterCoreFactory());
    // Has to come before AddLibrary, since a library object picks up the default folder at its
    // construction.
    cZKLibrary::SetDefaultPluginFolder(layout.mPlugins.c_str());
    cIFramework* fw = VQ()->Framework();

    cFixtureProbe probe((layout.mPlugins / "entry.so").string());
    cIObject* loaded = nullptr;
    const cAssetKey entry = cAssetKey::FromText("entry.so");
    EXPECT_TRUE(fw->AddLibrary(&entry, [&](cIObject* o) {
        loaded = o;
        return true;
    }));
    EXPECT_EQ(loaded, probe.Plugin());

    bool called = false;
    const cAssetKey escape = cAssetKey::FromText("escape.so");
    EXPECT_FALSE(fw->AddLibrary(&escape, [&](cIObject*) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);

    cIObject* unloaded = nullptr;
    EXPECT_TRUE(fw->RemoveLibrary(&entry, [&](cIObject* o) {
        unloaded = o;
        return true;
    }));
    EXPECT_EQ(unloaded, probe.Plugin());

    // Undoes the global state while the layout still exists: first the folder, then the framework,
    // then the singleton that holds it.
    cZKLibrary::SetDefaultPluginFolder(nullptr);
    VQ(cIZKCOM::kDropFramework);
    ZKTestDropSingleton();
}
