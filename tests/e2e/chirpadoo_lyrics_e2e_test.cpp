// The lyrics and song-metadata setup pages in headless Chromium (the switches and ids are saved,
// the secrets never come back into the page), then a lookup: the streamer's "!lyrics" typed in
// the dashboard's chat widget runs the lyrics token against the lyrics service's stand-in (TLS),
// and the dashboard's lyrics frame shows what the service answered.
#include <gtest/gtest.h>

#include "ui_e2e_support.h"
#include "webservices_standin.h"

namespace {

using namespace e2e;

class ChirpadooLyricsUiE2E : public ChirpadooUiE2E {};

TEST_F(ChirpadooLyricsUiE2E, TheSetupPagesKeepTheSecretsAndALookupShowsOnTheDashboard) {
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(mRun->Folder()));
    cWebServicesStandIn service(mRun->Folder() + "/lyrics", certs.mCert, certs.mKey);
    ASSERT_TRUE(service.Up());
    ASSERT_TRUE(service.Answer("/api/music/lyric/AC%20DC/Bj%C3%B6rk", 200,
                               R"({"result":{"track":{"name":"Björk","text":"first line\n<second> line"},)"
                               R"("artist":{"name":"AC DC"}}})"));
    auto program = mRun->Start({"-NetTLSCAFile=" + certs.mCA});
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    Show("#/plugins/qxlyrics/plugin");
    Visit("lyrics-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Type("input[name=\"api_key\"]", "lyrics-key-1"));
    ASSERT_TRUE(B().Type("input[name=\"api_url\"]", service.Url()));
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

    // The song-metadata page: the switch and a user id of the streamer's own, never shown again.
    Show("#/plugins/qxgracenote/plugin");
    Visit("gracenote-plugin");
    EXPECT_FALSE(Checked("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Type("input[name=\"userid\"]", "gn-user-1"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Gracenote Plugin Setup: Successful"));
    const Json::Value metadata = Route("/plugin/qxgracenote/data/plugin");
    EXPECT_TRUE(metadata["pluginEnabled"].asBool()) << metadata;
    EXPECT_TRUE(metadata["userid_set"].asBool()) << metadata;
    EXPECT_EQ(metadata["userid"].asString(), "") << metadata;
    Show("#/plugins/qxgracenote/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));
    EXPECT_EQ(Value("input[name=\"userid\"]"), "");
    EXPECT_EQ(B().Eval("document.body.innerHTML.includes('gn-user-1') || document.body.innerHTML.includes('60928314752093186')")
                  .asBool(),
              false);

    // The lookup: a command of the streamer's, typed into the chat widget on the dashboard.
    Json::Value command = ViewerCommand("!lyrics", "$(qxlyrics_search, AC DC, Björk)");
    command["permissions[0][forStreamer]"] = true;
    EXPECT_EQ(PostJson(Url("/plugin/qxcmds/config/command"), command, mRun->Folder()).status, 200);
    Json::Value chat;
    chat["pluginEnabled"] = true;
    chat["enableWidget_qxchat"] = true;
    EXPECT_EQ(PostJson(Url("/plugin/qxchat/config/plugin"), chat, mRun->Folder()).status, 200);
    Show("#/dashboard");
    const std::string chatFrame = "document.querySelector('.widget[data-widget=\"qxchat\"] iframe')";
    ASSERT_TRUE(B().WaitFor(chatFrame + " && " + chatFrame + ".contentDocument && " + chatFrame +
                            ".contentDocument.readyState === 'complete' && " + chatFrame +
                            ".contentDocument.getElementById('text') !== null")
                    .asBool());
    B().Eval("(() => { const d = " + chatFrame + ".contentDocument; d.getElementById('text').value = '!lyrics'; "
             "d.querySelector('#say button').click(); })()");
    const std::string lyricsFrame = "document.querySelector('.widget[data-widget=\"qxlyrics\"] iframe')";
    const std::string shown = "(" + lyricsFrame + " && " + lyricsFrame + ".contentDocument && " + lyricsFrame +
                              ".contentDocument.getElementById('lyrics') || {}).textContent";
    ASSERT_TRUE(B().WaitFor("(" + shown + " || '').includes('<second> line')").asBool())
        << B().Eval(shown) << service.Requests().size() << program->Output();
    EXPECT_EQ(B().Eval(shown).asString(), "first line\n<second> line");
    EXPECT_EQ(B().Eval(lyricsFrame + ".contentDocument.getElementById('song').textContent").asString(), "AC DC - Björk");
    Visit("lyrics-dashboard");
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_EQ(service.Requests()[0]["query"].asString(), "apikey=lyrics-key-1");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
