// Where plugins find their shipped files, and the overlay address with the install's key.
#include "qxpluginweb.h"

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "zkframework.h"
#include "zktest_support.h"

namespace {

// Checks how QXPluginWeb derives file paths and the overlay address from settings. The functions
// under test take no config argument, so SetUp hands a fresh one to the framework, Set changes it
// within a test and TearDown detaches it again.
class PluginWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mFramework.Get(), nullptr);
        mConfig = cConfig::Create();
        mFramework.Get()->SetConfig(mConfig.Get());
    }
    void TearDown() override { mFramework.Get()->SetConfig(nullptr); }
    void Set(const char* key, const char* value) { mConfig->SetString(cAssetKey::FromText(key), value); }
    // Builds from the length, so bytes after an embedded NUL would count in the comparison too.
    static std::string Text(const cZKString& s) { return std::string(s.GetString(), s.Length()); }

    cZKTestProcessFramework mFramework;
    tAutoRefCount<cIConfig> mConfig;
};

TEST_F(PluginWebTest, DefaultFilesLieBesideTheManifest) {
    // An empty expected path means the name is refused: parent steps, slashes, a leading dot and
    // empty names give "". An empty HTTPLocal is different, as it falls back to the relative
    // folder htlocal.
    struct {
        const char* local;
        const char* id;
        const char* file;
        const char* path;
    } cases[] = {
        {"/srv/bot/htlocal", "qxcmds", "default_commands.json", "/srv/bot/htlocal/plugin/qxcmds/default_commands.json"},
        {"", "qxmod", "ews.txt", "htlocal/plugin/qxmod/ews.txt"},
        {"/w", "qxmod", "../secret", ""},
        {"/w", "qxmod", "a/b.txt", ""},
        {"/w", "qxmod", ".hidden", ""},
        {"/w", "qxmod", "", ""},
        {"/w", "../qxmod", "ews.txt", ""},
        {"/w", "", "ews.txt", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.id) + "/" + tc.file);
        Set("HTTPLocal", tc.local);
        EXPECT_EQ(Text(QXPluginWeb::DefaultFile(tc.id, tc.file)), tc.path);
    }
    Set("HTTPLocal", "/w");
    EXPECT_EQ(Text(QXPluginWeb::PluginFolder("qxmod")), "/w/plugin/qxmod/");
}

TEST_F(PluginWebTest, TheOverlayAddressCarriesTheKeyOnceThereIsOne) {
    Set("HTTPD", "http://localhost:8080");
    // The server address is already set here, so the empty result comes from the missing key
    // alone.
    EXPECT_EQ(Text(QXPluginWeb::OverlayAddress()), "") << "no key yet";
    Set(QXPluginWeb::kOverlayKeySetting, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(Text(QXPluginWeb::OverlayAddress()), "http://localhost:8080/overlay.html?key=0123456789abcdef0123456789abcdef");
}

}  // namespace
