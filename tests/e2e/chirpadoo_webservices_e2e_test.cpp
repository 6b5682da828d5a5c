// The web-service plugins end to end, in the real program against the web-services stand-in:
// a PayPal notification that PayPal confirms becomes a donation (a command event in Twitch chat,
// loyalty points) once, also through the link a viewer was given in chat and across a restart, and
// the command list is pasted to Pastebin and its address said in chat.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"
#include "webservices_standin.h"

namespace {

using namespace e2e;

const char* const kPasteUrl = "https://paste.example/e2e";

// A notification as PayPal posts it, for the viewer `viewer`.
std::string Notification(const std::string& viewer) {
    return "mc_gross=12.34&payment_status=Completed&charset=UTF-8&first_name=Ann&last_name=Lee&custom=viewer%3A" +
           viewer + "&memo=Great+stream&receiver_email=me%40example.com&txn_id=E2E1&mc_currency=USD";
}

// PayPal switched on through its pages, for the streamer's address `email`.
void SwitchPayPalOn(cChatInstall& install, const std::string& email) {
    install.SwitchOn("qxpaypal");
    Json::Value paypal;
    paypal["paypal_email"] = email;
    install.PostOk("/plugin/qxpaypal/config/paypal", paypal);
}

// An install, its test certificates and the web-services stand-in, made in that order.
struct cServicesRig {
    cChatInstall mInstall{PickPortBase()};
    cTestCerts mCerts;
    std::unique_ptr<cWebServicesStandIn> mServices;
    bool Up() {
        if (!mCerts.Make(mInstall.Folder())) return false;
        mServices = std::make_unique<cWebServicesStandIn>(mInstall.Folder() + "/services", mCerts.mCert, mCerts.mKey);
        if (!mServices->Up()) ADD_FAILURE() << mServices->ReadFile(mInstall.Folder() + "/services/standin.out");
        return mServices->Up();
    }
    // The install made for the stand-in's chat, with the Twitch viewer "ann" and a loyalty grant of
    // 50 Points upon every donation; ann's viewer id ("" when the install could not be made).
    std::string PrepareAnnWithADonationGrant(cTwitchStandIn& standIn) {
        mInstall.Prepare(standIn);
        if (::testing::Test::HasFatalFailure()) return "";
        SeedTwitchViewer(mInstall.Db(), "ann", 1001, 0);
        Exec(mInstall.Db(), "INSERT INTO qxloyalty_grant (isenabled, currencyid, viewertype, granttype, award, period) "
                            "SELECT 1, currencyid, 1, 7, 50, 0 FROM qxloyalty_currency WHERE name='Points'");
        return Scalar(mInstall.Db(), "SELECT qxviewerid FROM qxviewer WHERE nick='ann'");
    }
    // Up, a first run whose validation endpoint answers `answers` in turn, then the program
    // started with PayPal switched on (null when one of them failed).
    std::unique_ptr<cProgram> StartWithPayPal(std::initializer_list<Json::Value> answers) {
        Json::Value list(Json::arrayValue);
        for (const Json::Value& a : answers) list.append(a);
        if (!Up() || !mServices->Script("/cgi-bin/webscr", list)) return nullptr;
        mInstall.FirstRun();
        if (::testing::Test::HasFatalFailure()) return nullptr;
        mInstall.SetSettings("qxpaypal", {{"ipn_url", mServices->Url() + "/cgi-bin/webscr"}});
        std::unique_ptr<cProgram> program = mInstall.Start(mCerts);
        if (!program->WaitForHttp(mInstall.Port())) {
            ADD_FAILURE() << program->Output();
            return nullptr;
        }
        SwitchPayPalOn(mInstall, "me@example.com");
        return program;
    }
};

// Curl's options for a notification posted as PayPal posts it, without a login.
std::string IpnPost(const std::string& form) {
    return "-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-binary '" + form + "'";
}

// One scripted answer of PayPal's validation endpoint: "VERIFIED", held back `delay` seconds,
// with the status line of `version` when given.
Json::Value Verified(double delay = 0, const char* version = nullptr) {
    Json::Value answer(Json::objectValue);
    if (delay > 0) answer["delay"] = delay;
    answer["status"] = 200;
    answer["body"] = "VERIFIED";
    if (version != nullptr) answer["version"] = version;
    return answer;
}


TEST(ChirpadooWebServicesE2E, AConfirmedDonationSpeaksInChatOnceAndTheCommandListIsPasted) {
    cServicesRig rig;
    ASSERT_TRUE(rig.Up());
    cChatInstall& install = rig.mInstall;
    cTestCerts& certs = rig.mCerts;
    cWebServicesStandIn& services = *rig.mServices;
    ASSERT_TRUE(services.Answer("/api/api_login.php", 200, "e2e-user-key"));
    ASSERT_TRUE(services.Answer("/api/api_post.php", 200, kPasteUrl));
    ASSERT_TRUE(services.Answer("/cgi-bin/webscr", 200, "VERIFIED"));

    const std::string kChannel = "#chan";
    // The donation comes from outside chat: the plan waits for the test's notification, then for
    // the thanks; then for the test's resend, then the command list twice.
    Json::Value plan;
    auto step = [&plan](const char* key, const Json::Value& value, const std::string& expect) {
        Json::Value s;
        if (key != nullptr) s[key] = value;
        if (!expect.empty()) s["expect"] = expect;
        plan["lines"].append(s);
    };
    step("continue", true, "");
    step(nullptr, Json::Value(), "Thanks Ann Lee!");
    step("continue", true, "");
    step("send", ViewerLine("ann", kChannel, "!cmds"), kPasteUrl);
    step("send", ViewerLine("ann", kChannel, "!cmds"), std::string("Command reference:  ") + kPasteUrl);
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    const std::string ann = rig.PrepareAnnWithADonationGrant(standIn);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(ann.empty());
    install.SetSettings("qxpastebin", {{"api_url", services.Url() + "/api/api_post.php"},
                                       {"api_login_url", services.Url() + "/api/api_login.php"}});
    install.SetSettings("qxpaypal", {{"ipn_url", services.Url() + "/cgi-bin/webscr"}});

    std::unique_ptr<cProgram> program = install.Start(rig.mCerts);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SwitchOn("qxloyalty");
    SwitchPayPalOn(install, "Me@Example.com");
    Json::Value pastebin;
    pastebin["pluginEnabled"] = true;
    pastebin["api_dev_key"] = "e2e-dev";
    pastebin["api_user_uid"] = "streamer";
    pastebin["api_user_pwd"] = "a&b";
    install.PostOk("/plugin/qxpastebin/config/plugin", pastebin);
    ASSERT_TRUE(WaitFor([&] { return ParseJson(Curl(install.Url("/plugin/qxpastebin/data/plugin")).body)["signed_in"]
                                         .asString() == "Signed in"; },
                        kChatDeadline));
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!thanks", "Thanks $(name)!"), ViewerCommand("!cmds", "$(qxcmds_commands)")},
                      Json::Value(), [&] {
                          const std::string command =
                              OptionValue(ParseJson(Curl(install.Url("/plugin/qxcmds/options/commands")).body), "!thanks");
                          ASSERT_FALSE(command.empty());
                          Json::Value event;
                          event["id"] = "-1";
                          event["enabled"] = "true";
                          event["event"] = "4";  // On Viewer Donation
                          event["launch"] = "0";
                          event["cmd"] = command;
                          install.PostOk("/plugin/qxcmds/config/event", event, "Successful");
                      });
    if (HasFatalFailure()) return;

    // PayPal's notification, without a login; it is posted back word for word.
    const std::string form = Notification(ann);
    const std::string post = IpnPost(form);
    const std::string greeting = std::string("PRIVMSG #chan :") + kGreeting;
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::string> irc = standIn.IrcLines();
        return std::find(irc.begin(), irc.end(), greeting) != irc.end();
    }, kChatDeadline)) << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    const cHttpReply answered = Curl(install.Url("/plugin/qxpaypal/ipn"), post);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "");
    ASSERT_TRUE(WaitFor([&] { return PointsOf(install.Db(), "ann") == "50"; }, kChatDeadline))
        << PointsOf(install.Db(), "ann") << program->Output();
    // A resend: posted back again, counted no more.
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/ipn"), post).status, 200);
    ASSERT_TRUE(WaitFor([&] { return services.Requests("/cgi-bin/webscr").size() == 2; }, kChatDeadline));
    const std::vector<Json::Value> postBacks = services.Requests("/cgi-bin/webscr");
    for (const Json::Value& p : postBacks) EXPECT_EQ(p["body"].asString(), "cmd=_notify-validate&" + form);
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_txn"), "1");
    ASSERT_TRUE(standIn.Continue());

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << program->Output();
    const std::vector<std::string> irc = standIn.IrcLines();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG #chan :Thanks Ann Lee!"), 1) << ::testing::PrintToString(irc);
    EXPECT_EQ(std::count(irc.begin(), irc.end(), std::string("PRIVMSG #chan :Command reference:  ") + kPasteUrl), 1)
        << ::testing::PrintToString(irc);
    EXPECT_EQ(PointsOf(install.Db(), "ann"), "50");
    // The login's password went out encoded once; one paste was made.
    ASSERT_EQ(services.Requests("/api/api_login.php").size(), 1u);
    EXPECT_NE(services.Requests("/api/api_login.php")[0]["body"].asString().find("api_user_password=a%26b"),
              std::string::npos);
    size_t pastes = 0;
    for (const Json::Value& r : services.Requests("/api/api_post.php"))
        pastes += r["body"].asString().find("api_option=paste") != std::string::npos;
    EXPECT_EQ(pastes, 1u);

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("e2e-user-key"), std::string::npos);
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

// A viewer asks for the donation link in chat: the link the command's answer carries brings the
// viewer back in PayPal's notification, so the donation credits that viewer (the "Upon donation"
// grant) once, a resend included.
TEST(ChirpadooWebServicesE2E, ADonationThroughTheLinkAViewerWasGivenCreditsThatViewerOnce) {
    cServicesRig rig;
    ASSERT_TRUE(rig.Up());
    cChatInstall& install = rig.mInstall;
    cTestCerts& certs = rig.mCerts;
    cWebServicesStandIn& services = *rig.mServices;
    ASSERT_TRUE(services.Answer("/cgi-bin/webscr", 200, "VERIFIED"));

    // The viewer asks once the test says so; the answer is read from the chat log (it holds the
    // viewer's id, known only after the install is made), so the plan awaits nothing after it.
    Json::Value plan;
    Json::Value go;
    go["continue"] = true;
    plan["lines"].append(go);
    plan["lines"].append(ChatStep("ann", "!donate", "(read from the chat log)"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    const std::string ann = rig.PrepareAnnWithADonationGrant(standIn);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(ann.empty());
    install.SetSettings("qxpaypal", {{"ipn_url", services.Url() + "/cgi-bin/webscr"}});

    std::unique_ptr<cProgram> program = install.Start(rig.mCerts);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SwitchOn("qxloyalty");
    SwitchPayPalOn(install, "me@example.com");
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!donate", "Donate here: $(qxpaypal_donate)")});
    if (HasFatalFailure()) return;
    const std::string greeting = std::string("PRIVMSG #chan :") + kGreeting;
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::string> irc = standIn.IrcLines();
        return std::find(irc.begin(), irc.end(), greeting) != irc.end();
    }, kChatDeadline)) << standIn.Output();
    ASSERT_TRUE(standIn.Continue());

    const std::string answer = "PRIVMSG #chan :Donate here: ";
    std::string link;
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& line : standIn.IrcLines())
            if (line.rfind(answer, 0) == 0) link = line.substr(answer.size());
        return !link.empty();
    }, kChatDeadline)) << standIn.Output() << program->Output();
    EXPECT_EQ(link.rfind("https://www.paypal.com/donate?business=me%40example.com", 0), 0u) << link;
    const size_t custom = link.find("&custom=");
    ASSERT_NE(custom, std::string::npos) << "the link names nobody: " << link;

    // PayPal's notification of the payment made through that link brings "custom" back.
    const std::string form = "mc_gross=5.00&payment_status=Completed&charset=UTF-8&first_name=Ann&last_name=Lee" +
                             link.substr(custom) + "&receiver_email=me%40example.com&txn_id=E2E7&mc_currency=USD";
    const std::string post = IpnPost(form);
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/ipn"), post).status, 200);
    ASSERT_TRUE(WaitFor([&] { return PointsOf(install.Db(), "ann") == "50"; }, kChatDeadline))
        << PointsOf(install.Db(), "ann") << " points; the donation went to viewer "
        << Scalar(install.Db(), "SELECT viewer FROM qxpaypal_txn") << "\n" << program->Output();
    EXPECT_EQ(Scalar(install.Db(), "SELECT viewer FROM qxpaypal_txn WHERE txn_id='E2E7'"), ann);
    // PayPal sends it again: checked again, credited no more.
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/ipn"), post).status, 200);
    ASSERT_TRUE(WaitFor([&] { return services.Requests("/cgi-bin/webscr").size() == 2; }, kChatDeadline));
    ASSERT_TRUE(WaitFor([&] { return Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_pending") == "0"; },
                        kChatDeadline));
    EXPECT_EQ(PointsOf(install.Db(), "ann"), "50");
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_txn"), "1");

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(PointsOf(install.Db(), "ann"), "50");
}

// PayPal does not send a notification again once it was answered: one whose check is on its way
// when the program stops is checked, and counted, after the next start.
TEST(ChirpadooWebServicesE2E, ANotificationWhoseCheckIsCutOffByAStopCountsAfterTheRestart) {
    // The first post-back is held past the stop; later ones are answered at once.
    cServicesRig rig;
    std::unique_ptr<cProgram> program = rig.StartWithPayPal({Verified(60), Verified()});
    ASSERT_TRUE(program != nullptr);
    cChatInstall& install = rig.mInstall;
    cWebServicesStandIn& services = *rig.mServices;

    const std::string form = Notification("0");
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/ipn"), IpnPost(form)).status, 200);
    ASSERT_TRUE(WaitFor([&] { return services.Requests("/cgi-bin/webscr").size() == 1; }, kChatDeadline));
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_txn"), "0");
    EXPECT_NE(ReadFile(install.Folder() + "/logs/chirpadoo.syslog").find("1 notifications not validated yet are kept"),
              std::string::npos);

    program = install.Start(rig.mCerts);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    ASSERT_TRUE(WaitFor([&] { return Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_txn") == "1"; }, kChatDeadline))
        << services.Requests("/cgi-bin/webscr").size() << " post-backs\n" << program->Output();
    const std::vector<Json::Value> postBacks = services.Requests("/cgi-bin/webscr");
    ASSERT_EQ(postBacks.size(), 2u);
    EXPECT_EQ(postBacks[1]["body"].asString(), "cmd=_notify-validate&" + form);
    ASSERT_TRUE(WaitFor([&] { return Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_pending") == "0"; },
                        kChatDeadline));
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

// PayPal's post-back answered as an older server or proxy answers: an HTTP/1.0 status line, no
// length, the body ended by closing the connection. The donation is counted once.
TEST(ChirpadooWebServicesE2E, AnHttp10PostBackEndedByTheCloseIsCountedOnce) {
    cServicesRig rig;
    std::unique_ptr<cProgram> program = rig.StartWithPayPal({Verified(0, "HTTP/1.0")});
    ASSERT_TRUE(program != nullptr);
    cChatInstall& install = rig.mInstall;
    cWebServicesStandIn& services = *rig.mServices;

    const std::string post = IpnPost(Notification("0"));
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/ipn"), post).status, 200);
    ASSERT_TRUE(WaitFor([&] { return Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_txn") == "1"; }, kChatDeadline))
        << services.Requests("/cgi-bin/webscr").size() << " post-backs\n" << program->Output();
    EXPECT_EQ(services.Requests("/cgi-bin/webscr").size(), 1u) << "confirmed at the first post-back";
    // A resend is posted back and counted no more.
    EXPECT_EQ(Curl(install.Url("/plugin/qxpaypal/ipn"), post).status, 200);
    ASSERT_TRUE(WaitFor([&] { return services.Requests("/cgi-bin/webscr").size() == 2; }, kChatDeadline));
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxpaypal_txn"), "1");
}

class WebServicesUiE2E : public ChirpadooUiE2E {
protected:
    // The form field's secret state ("set" or "not set") on the page shown.
    std::string SecretState(const std::string& key) {
        return B().Eval("document.querySelector(" + JsText(Input(key)) +
                        ").closest('label, .field, div').querySelector('.secret-state').textContent")
            .asString();
    }
};

// The three plugins' pages in one browser session: each draws without a console error or a failed
// request, their forms keep what was saved (secrets only as "set"), the paste list shows the
// account's pastes and both status widgets show on the dashboard once switched on.
TEST_F(WebServicesUiE2E, ThePagesKeepTheirSettingsAndTheWidgetsShow) {
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(mRun->Folder()));
    cWebServicesStandIn services(mRun->Folder() + "/services", certs.mCert, certs.mKey);
    ASSERT_TRUE(services.Up());
    ASSERT_TRUE(services.Answer("/api/api_login.php", 200, "ui-user-key"));
    ASSERT_TRUE(services.Answer("/api/api_post.php", 200,
                                "<paste><paste_key>k1</paste_key><paste_title>Commands</paste_title>"
                                "<paste_expire_date>0</paste_expire_date><paste_url>https://paste.example/k1</paste_url>"
                                "</paste>"));
    const std::vector<std::string> ca = {"-NetTLSCAFile=" + certs.mCA};
    {
        auto first = mRun->Start(ca);
        EXPECT_EQ(FinishInstall(mBase, "streamer").status, 303);
        cUiRun::Stop(*first);
    }
    SetConfigMembers(mRun->Db(), "qxpastebin", {{"api_url", services.Url() + "/api/api_post.php"},
                                                {"api_login_url", services.Url() + "/api/api_login.php"}});
    SetConfigMembers(mRun->Db(), "qxsms", {{"api_url", services.Url() + "/SendSmsService/REST_v0_91/"}});
    SetConfigMembers(mRun->Db(), "qxpaypal", {{"api_url", services.Url() + "/v1"}});
    auto program = mRun->Start(ca);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    // Pastebin: the account signs in on saving.
    Show("#/plugins/qxpastebin/plugin");
    Visit("pastebin-plugin");
    EXPECT_EQ(SecretState("api_dev_key"), "not set");
    ASSERT_TRUE(B().Click(Input("pluginEnabled")));
    ASSERT_TRUE(B().Type(Input("api_dev_key"), "ui-dev-key"));
    ASSERT_TRUE(B().Type(Input("api_user_uid"), "streamer"));
    ASSERT_TRUE(B().Type(Input("api_user_pwd"), "ui-password"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Pastebin Plugin Setup: Successful")) << B().Error();
    ASSERT_TRUE(WaitFor([&] { return Route("/plugin/qxpastebin/data/plugin")["signed_in"].asString() == "Signed in"; },
                        60s));
    Draw("#/plugins/qxpastebin/plugin");
    EXPECT_EQ(SecretState("api_dev_key"), "set");
    EXPECT_EQ(SecretState("api_user_pwd"), "set");
    EXPECT_EQ(Value(Input("api_user_uid")), "streamer");
    EXPECT_TRUE(Checked(Input("pluginEnabled")));
    EXPECT_FALSE(B().Eval("document.body.innerHTML.includes('ui-password') || document.body.innerHTML.includes('ui-user-key')")
                     .asBool());
    Visit("pastebin-plugin-saved");
    // The paste list: asked for on the first look, shown on the next.
    Show("#/plugins/qxpastebin/pastes");
    ASSERT_TRUE(WaitFor([&] { return Route("/plugin/qxpastebin/data/pastes")["records"].asInt() == 1; }, 60s));
    Draw("#/plugins/qxpastebin/pastes");
    EXPECT_EQ(GridIds("main .grid"), std::vector<std::string>{"1"});
    Visit("pastebin-pastes");

    // SMS: switched on with its widget; the carrier's secret and the test number.
    Show("#/plugins/qxsms/plugin");
    ASSERT_TRUE(B().Click(Input("pluginEnabled")));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update SMS Plugin Setup: Successful")) << B().Error();
    Visit("sms-plugin");
    Show("#/plugins/qxsms/carrier");
    EXPECT_EQ(SecretState("client_secret"), "not set");
    ASSERT_TRUE(B().Type(Input("client_secret"), "ui-sms-secret"));
    ASSERT_TRUE(B().Type(Input("test_address"), "+15550100"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Rogers Setup: Successful")) << B().Error();
    Draw("#/plugins/qxsms/carrier");
    EXPECT_EQ(SecretState("client_secret"), "set");
    EXPECT_EQ(Value(Input("test_address")), "+15550100");
    Visit("sms-carrier");

    // PayPal: on with its widget; the connection's address and client secret.
    Show("#/plugins/qxpaypal/plugin");
    ASSERT_TRUE(B().Click(Input("pluginEnabled")));
    ASSERT_TRUE(B().Click(Input("enableWidget_status")));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Paypal Plugin Setup: Successful")) << B().Error();
    Visit("paypal-plugin");
    Show("#/plugins/qxpaypal/connection");
    ASSERT_TRUE(B().Type(Input("paypal_email"), "me@example.com"));
    ASSERT_TRUE(B().Type(Input("client_secret"), "ui-paypal-secret"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Paypal Connection Setup: Successful")) << B().Error();
    Draw("#/plugins/qxpaypal/connection");
    EXPECT_EQ(Value(Input("paypal_email")), "me@example.com");
    EXPECT_EQ(SecretState("client_secret"), "set");
    // The token comes from the sign-in only: the page shows whether one is stored.
    EXPECT_TRUE(B().WaitFor("document.querySelector('main img[alt=\"Signed in\"]') && document.querySelector("
                            "'main img[alt=\"Signed in\"]').getAttribute('src') === '/images/icons/invalid-64.png'")
                    .asBool());
    Visit("paypal-connection");

    // Both status widgets on the dashboard.
    Show("#/dashboard");
    for (const char* widget : {"qxsms_status", "qxpaypal_status"}) {
        const std::string doc =
            std::string("document.querySelector('.widget[data-widget=\"") + widget + "\"] iframe')";
        EXPECT_TRUE(B().WaitFor(doc + " && " + doc + ".contentDocument.querySelector('[data-part=plugin] strong') && " + doc +
                                    ".contentDocument.querySelector('[data-part=plugin] strong').textContent === 'ready'",
                                60000)
                        .asBool())
            << widget;
    }
    Visit("webservices-dashboard");

    cUiRun::Stop(*program);
    const std::string log = ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog");
    for (const char* secret : {"ui-password", "ui-user-key", "ui-sms-secret", "ui-paypal-secret", "ui-dev-key"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
