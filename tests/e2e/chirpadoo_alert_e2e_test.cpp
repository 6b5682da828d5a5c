// Alerts end to end: a viewer joins the Twitch chat, the overlay page in headless Chromium shows
// the join alert's text, image and sound for the alert's time, and the bot welcomes the viewer.
#include <fstream>

#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

const std::string kAlertPassword = "alert pass";

// A 1x1 PNG and a short silent WAV, written into the install's own media folder.
void WriteMedia(const std::string& folder) {
    std::filesystem::create_directories(folder + "/htdocs/media/image_files");
    std::filesystem::create_directories(folder + "/htdocs/media/sfx_files");
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(folder + "/htdocs/media/image_files/star.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kPng), sizeof kPng);
    // 8 kHz, mono, 8-bit: 800 samples of silence.
    std::string wav = "RIFF";
    const auto le32 = [&wav](uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto le16 = [&wav](uint16_t v) {
        wav.push_back(static_cast<char>(v & 0xff));
        wav.push_back(static_cast<char>(v >> 8));
    };
    le32(36 + 800);
    wav += "WAVEfmt ";
    le32(16);
    le16(1);
    le16(1);
    le32(8000);
    le32(8000);
    le16(1);
    le16(8);
    wav += "data";
    le32(800);
    wav.append(800, static_cast<char>(0x80));
    std::ofstream(folder + "/htdocs/media/sfx_files/ding.wav", std::ios::binary) << wav;
}

// How often the bot joined the channel so far.
int Joins(const cTwitchStandIn& standIn) {
    int joins = 0;
    for (const std::string& line : standIn.IrcLines()) joins += line.rfind("JOIN #chan", 0) == 0;
    return joins;
}

// The overlay's alert elements, as "<tag>:<text or src>" each.
constexpr const char* kShown =
    "[...document.querySelectorAll('[data-plugin=\"qxalert\"]')].map((e) => e.tagName.toLowerCase() + ':' + "
    "(e.tagName === 'DIV' ? e.textContent : e.src))";

TEST(ChirpadooAlertE2E, AJoinShowsItsAlertOnTheOverlayAndTheBotWelcomesTheViewer) {
    if (webtest::Browser().empty())
        GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["lines"].append(Json::Value());
    plan["lines"][0]["continue"] = true;
    plan["lines"][1]["send"] = ":alice!alice@alice.tmi.twitch.tv JOIN #chan";
    plan["lines"][1]["expect"] = "Welcome alice!";
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    {
        // The chat is set up and the bot joins once; the plan waits for the overlay.
        std::unique_ptr<cProgram> first = install.Start(certs);
        ASSERT_TRUE(first->WaitForHttp(install.Port())) << first->Output();
        install.SetUpChat("chirpbot", "chan", {});
        if (HasFatalFailure()) return;
        first->Signal(SIGTERM);
        ASSERT_EQ(first->WaitExit(), 0) << first->Output();
    }

    // Between the starts: the plugin on, an image and a sound, and the join alert.
    const std::string db = install.Db();
    SetConfigMembers(db, "qxalert", {{"pluginEnabled", "true"}});
    WriteMedia(install.Folder());
    Exec(db, "INSERT INTO qxmedia_media (id, mimetype, asset, filename, size) VALUES "
             "(31, 'image/png', 'image_files', '/media/image_files/star.png', 67), "
             "(32, 'audio/wav', 'sfx_files', '/media/sfx_files/ding.wav', 844)");
    // It replaces the shipped join alert of the first start.
    Exec(db, "INSERT OR REPLACE INTO qxalert_alert (isenabled, plugin, category, name, enableshoutout, shoutout, duration, text, "
             "textx, texty, textz, fontfamily, fontsize, fillstyle, strokestyle, strokewidth, textanim, textradius, "
             "imageid, imagex, imagey, imagez, sfxid, enableevent, enableoverlay, imagetoken, imagexscale, imageyscale, "
             "imagerot) VALUES (1, 'qxalert', 'main', 'join', 1, 'Welcome $(name)!', 3000, '$(name) joined', 100, 200, "
             "0, 'DejaVu+Sans', 48, '#ffffff', '#000000', 2, 'bounce', 0, 31, 300, 400, 0, 32, 0, 1, "
             "'$(AlertSelectedImage)', 10, 10, 0)");

    const int joinsBefore = Joins(standIn);
    std::unique_ptr<cProgram> program = install.Start(certs, {}, {"-adminPassword=" + kAlertPassword});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    const cHttpReply address = Curl(install.Url("/plugin/overlay"), "-u 'admin:" + kAlertPassword + "'");
    ASSERT_EQ(address.status, 200) << address.body;
    const std::string overlay = ParseJson(address.body)["overlay"].asString();
    ASSERT_NE(overlay.find("/overlay.html?key="), std::string::npos) << overlay;

    webtest::cBrowser browser;
    ASSERT_TRUE(browser.Start(1920, 1080)) << browser.Error();
    ASSERT_TRUE(browser.RefuseLogins());
    ASSERT_TRUE(browser.Open(overlay)) << browser.Error();
    ASSERT_TRUE(browser.Open(overlay.substr(0, overlay.find("key=") + 4) + "0123wrong", "wrong")) << browser.Error();
    ASSERT_TRUE(browser.WaitFor("document.documentElement.dataset.socket === 'open'").asBool()) << browser.Error();
    // The bot is back in the channel before alice comes (the first start may have joined too).
    ASSERT_TRUE(WaitFor([&] { return Joins(standIn) > joinsBefore; }, kChatDeadline))
        << standIn.Output();
    ASSERT_TRUE(standIn.Continue());

    const std::string text = "div:alice joined";
    const Json::Value seen = browser.WaitFor(
        std::string("(() => { const s = ") + kShown + "; const img = document.querySelector('img[data-plugin=\"qxalert\"]');"
        " return s.includes('" + text + "') && img && img.complete && img.naturalWidth > 0 && "
        "document.querySelector('audio[data-plugin=\"qxalert\"]') ? s : null; })()",
        120000);
    ASSERT_TRUE(seen.isArray()) << browser.Error();
    std::vector<std::string> shown;
    for (const Json::Value& v : seen) shown.push_back(v.asString());
    ASSERT_EQ(shown.size(), 3u) << ::testing::PrintToString(shown);
    // The image first: its text is drawn over it.
    EXPECT_NE(shown[0].find("img:http"), std::string::npos);
    EXPECT_NE(shown[0].find("/media/image_files/star.png"), std::string::npos);
    EXPECT_EQ(shown[1], text);
    EXPECT_NE(shown[2].find("audio:http"), std::string::npos);
    EXPECT_NE(shown[2].find("/media/sfx_files/ding.wav"), std::string::npos);
    // Gone after the alert's 3 seconds.
    EXPECT_TRUE(browser.WaitFor("document.querySelectorAll('[data-plugin]').length === 0", 30000).asBool());

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answer in time\n" << standIn.Output();
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "Welcome alice!");
    bool welcomed = false;
    for (const std::string& line : standIn.IrcLines()) welcomed = welcomed || line == "PRIVMSG #chan :Welcome alice!";
    EXPECT_TRUE(welcomed);

    // The page with a wrong key never got its socket, and shows nothing.
    EXPECT_NE(browser.Eval("document.documentElement.dataset.socket ?? ''", "wrong").asString(), "open");
    EXPECT_EQ(browser.Eval("document.querySelectorAll('[data-plugin]').length", "wrong").asInt(), 0);
    browser.Stop();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(ReadFile(install.Folder() + "/logs/chirpadoo.syslog").find("left registered after Shutdown"),
              std::string::npos);
}

}  // namespace
