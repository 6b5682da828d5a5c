// The lyrics plugin's setup page in headless Chromium: the switch and the key are saved, and the
// key never comes back into the page.
#include <gtest/gtest.h>

#include "ui_e2e_support.h"

namespace {

using namespace e2e;

class ChirpadooLyricsUiE2E : public ChirpadooUiE2E {};

TEST_F(ChirpadooLyricsUiE2E, TheSetupPageKeepsTheKeySecret) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    Show("#/plugins/qxlyrics/plugin");
    Visit("lyrics-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Type("input[name=\"api_key\"]", "lyrics-key-1"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Lyrics Plugin Setup: Successful"));
    const Json::Value settings = Route("/plugin/qxlyrics/data/plugin");
    EXPECT_TRUE(settings["pluginEnabled"].asBool()) << settings;
    EXPECT_TRUE(settings["api_key_set"].asBool()) << settings;
    EXPECT_EQ(settings["api_key"].asString(), "") << settings;

    Show("#/plugins/qxlyrics/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));
    EXPECT_EQ(Value("input[name=\"api_key\"]"), "");
    EXPECT_EQ(B().Eval("document.body.innerHTML.includes('lyrics-key-1')").asBool(), false);
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
