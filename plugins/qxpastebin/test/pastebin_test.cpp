// The Pastebin plugin against the web-services stand-in over TLS: sign-in, pastes for data queries
// and tokens, the paste list with its grid and deletes, its routes and what Shutdown leaves.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxwebservice_test_support.h"
#include "dbtest_failingwrites.h"
#include "qxpastebin.h"
#include "zkassert_capture.h"
#include "zktime_fake.h"

namespace {

const char* const kLogin = "/api/api_login.php";
const char* const kApi = "/api/api_post.php";

// The value of `name` in a form body, as sent (still encoded).
std::string FormValue(const std::string& form, const std::string& name) {
    size_t at = 0;
    while (at <= form.size()) {
        size_t end = form.find('&', at);
        if (end == std::string::npos) end = form.size();
        const std::string pair = form.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = end + 1;
    }
    return "<none>";
}

std::string PasteXml(int i, uint64 expiry) {
    const std::string n = std::to_string(i);
    return "<paste><paste_key>k" + n + "</paste_key><paste_date>1</paste_date><paste_title>t" + n +
           "</paste_title><paste_size>4</paste_size><paste_expire_date>" + std::to_string(expiry) +
           "</paste_expire_date><paste_private>0</paste_private><paste_url>https://paste.example/k" + n +
           "</paste_url><paste_hits>0</paste_hits></paste>\r\n";
}

class PastebinTest : public qxtest::cWebServicePluginTest<cQXPastebin> {
protected:
    void PointAtStandIn() override {
        Set("api_url", mStandIn->Url() + kApi);
        Set("api_login_url", mStandIn->Url() + kLogin);
    }
    // Switched on and signed in, without a login.
    void SignedIn() {
        SetBool("pluginEnabled", true);
        Set("api_dev_key", "dev");
        Set("api_user_key", "user+key");
    }
    // Waits until every request is answered; true when the stand-in then has `n` to `path`.
    bool Requests(const std::string& path, size_t n) {
        return Answered() && mStandIn->Requests(path).size() == n;
    }
    std::string LastBody(const std::string& path) { return mStandIn->Requests(path).back()["body"].asString(); }
    // A "create" data query as the command list sends it.
    void AskForPaste(const char* action = "create") {
        tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
        q->mSource = "qxcmds";
        q->mTarget = "qxpastebin";
        q->mAction = action;
        q->mParameters.SetString(cAssetKey::FromText("id"), cZKString("cmdslist"));
        q->mParameters.SetString(cAssetKey::FromText("title"), cZKString("a b&c"));
        q->mParameters.SetUint32(cAssetKey::FromText("expiry"), 2);
        q->mText = "the list";
        mHandler->PostEvent(q.Get());
    }
    // Lists the pastes (answered by `xml`) and waits until the answer was read.
    void List(const std::string& xml) {
        ASSERT_TRUE(mStandIn->Answer(kApi, 200, xml));
        const size_t before = mStandIn->Requests(kApi).size();
        Call(kGet, "/plugin/qxpastebin/data/pastes");
        ASSERT_TRUE(Answered());
        ASSERT_GT(mStandIn->Requests(kApi).size(), before);
    }
};

TEST_F(PastebinTest, SettingsSignInWithEncodedValuesAndKeepSecretsOutOfTheDataRoute) {
    // A refused login stores nothing.
    ASSERT_TRUE(mStandIn->Answer(kLogin, 200, "Bad API request, invalid login"));
    qxtest::cRouteReply r = Call(kPost, "/plugin/qxpastebin/config/plugin",
                                 R"({"pluginEnabled":true,"api_dev_key":"dev","api_user_uid":"ann","api_user_pwd":"x"})");
    EXPECT_EQ(r.json["result"].asString(), "Successful");
    ASSERT_TRUE(Requests(kLogin, 1));
    EXPECT_EQ(Value("api_user_key"), "");

    ASSERT_TRUE(mStandIn->Answer(kLogin, 200, "0123456789abcdef"));
    Call(kPost, "/plugin/qxpastebin/config/plugin", R"({"api_user_pwd":"a&b"})");
    ASSERT_TRUE(Requests(kLogin, 2));
    const std::string form = LastBody(kLogin);
    EXPECT_EQ(FormValue(form, "api_user_password"), "a%26b");
    EXPECT_EQ(FormValue(form, "api_dev_key"), "dev");
    EXPECT_EQ(FormValue(form, "api_user_name"), "ann");
    EXPECT_EQ(Value("api_user_key"), "0123456789abcdef");

    // Secrets leave the plugin only as "set"; an empty post keeps them and signs in no more.
    r = Call(kGet, "/plugin/qxpastebin/data/plugin");
    EXPECT_TRUE(r.json["pluginEnabled"].asBool());
    EXPECT_EQ(r.json["api_user_uid"].asString(), "ann");
    for (const char* secret : {"api_dev_key", "api_user_pwd", "api_user_key"}) {
        EXPECT_EQ(r.json[secret].asString(), "") << secret;
        EXPECT_TRUE(r.json[std::string(secret) + "_set"].asBool()) << secret;
    }
    EXPECT_EQ(r.body.find("a&b"), std::string::npos);
    EXPECT_EQ(r.body.find("0123456789abcdef"), std::string::npos);
    Call(kPost, "/plugin/qxpastebin/config/plugin", R"({"api_dev_key":"","api_user_pwd":""})");
    EXPECT_EQ(Value("api_dev_key"), "dev");
    EXPECT_EQ(Value("api_user_pwd"), "a&b");
    // A body that is no JSON object changes nothing.
    for (const char* bad : {"pluginEnabled=false", "[1]", ""}) {
        r = Call(kPost, "/plugin/qxpastebin/config/plugin", bad);
        EXPECT_EQ(r.json["result"].asString(), "Failed") << bad;
    }
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(mStandIn->Requests(kLogin).size(), 2u);
    // Stored across a restart.
    Start();
    EXPECT_EQ(Value("api_user_key"), "0123456789abcdef");
}

TEST_F(PastebinTest, ADataQueryPastesOnceInFiveSecondsAndTheAddressGoesToChatAndTheSettings) {
    cZKFakeClock clock;
    SignedIn();
    ASSERT_TRUE(mStandIn->Answer(kApi, 200, "https://paste.example/abc"));
    AskForPaste("Create");  // another kind: ignored
    AskForPaste();
    AskForPaste();  // within 5 s: dropped
    ASSERT_TRUE(Requests(kApi, 1));
    const std::string form = LastBody(kApi);
    EXPECT_EQ(FormValue(form, "api_option"), "paste");
    EXPECT_EQ(FormValue(form, "api_paste_private"), "0");
    EXPECT_EQ(FormValue(form, "api_paste_expire_date"), "1H");
    EXPECT_EQ(FormValue(form, "api_paste_name"), "a+b%26c");
    EXPECT_EQ(FormValue(form, "api_paste_code"), "the+list");
    EXPECT_EQ(FormValue(form, "api_user_key"), "user%2bkey");
    ASSERT_TRUE(Pump([&] { return !mChat->mMsgs.empty(); }));
    EXPECT_EQ(std::string(mChat->mMsgs[0]->mText.GetString()), "https://paste.example/abc");
    EXPECT_EQ(std::string(mChat->mMsgs[0]->mService.GetString()), "qx");
    EXPECT_EQ(mChat->mMsgs[0]->mFlags, 3u);
    EXPECT_STREQ(mFw->GetConfig()->GetString(cAssetKey::FromText("cmdslist")).GetString(), "https://paste.example/abc");

    // A refusal answered with 200 is no address: nothing stored or said.
    clock.AdvanceMs(5000);
    mFw->GetConfig()->SetString(cAssetKey::FromText("cmdslist"), "");
    ASSERT_TRUE(mStandIn->Answer(kApi, 200, "Bad API request, invalid api_dev_key"));
    AskForPaste();
    ASSERT_TRUE(Requests(kApi, 2));
    EXPECT_EQ(mChat->mMsgs.size(), 1u);
    EXPECT_STREQ(mFw->GetConfig()->GetString(cAssetKey::FromText("cmdslist")).GetString(), "");
    // Switched off: nothing.
    clock.AdvanceMs(5000);
    SetBool("pluginEnabled", false);
    AskForPaste();
    EXPECT_TRUE(Requests(kApi, 2));
}

TEST_F(PastebinTest, ExpiryCodesAndTheClipboardToken) {
    const struct {
        int32 code;
        const char* text;
    } expiries[] = {{0, "10M"}, {1, "10M"}, {2, "1H"}, {3, "1D"}, {7, "6M"}, {8, "1Y"}, {9, "10M"}, {-1, "10M"}};
    for (const auto& e : expiries) EXPECT_STREQ(cQXPastebin::ExpiryText(e.code), e.text) << e.code;

    cZKFakeClock clock;
    SignedIn();
    ASSERT_TRUE(mStandIn->Answer(kApi, 200, "https://paste.example/clip"));
    std::string clipboard = "dummy";
    mPlugin->mClipboard = [&](std::string& out) {
        out = clipboard;
        return true;
    };
    tAutoRefCount<cIConfig> params(cConfig::Create());
    params->SetUint32(cAssetKey::FromText("viewerid"), 7);
    params->SetUint32(cAssetKey::FromText("expiry"), 9);
    EXPECT_STREQ(mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), params.Get()).GetString(), "");
    params->SetUint32(cAssetKey::FromText("expiry"), 3);
    EXPECT_STREQ(mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), params.Get()).GetString(), "");
    EXPECT_STREQ(mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), params.Get()).GetString(),
                 "You just pasted that clipboard dummy!");
    ASSERT_TRUE(Requests(kApi, 1));
    EXPECT_EQ(FormValue(LastBody(kApi), "api_paste_name"), "clip+%230");
    EXPECT_EQ(FormValue(LastBody(kApi), "api_paste_private"), "2");
    EXPECT_EQ(FormValue(LastBody(kApi), "api_paste_expire_date"), "1D");
    clock.AdvanceMs(5000);
    clipboard = "other";
    mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), params.Get());
    ASSERT_TRUE(Requests(kApi, 2));
    EXPECT_EQ(FormValue(LastBody(kApi), "api_paste_name"), "clip+%231");
    // Without a viewer (expanded outside a command) nothing is pasted.
    clock.AdvanceMs(5000);
    clipboard = "third";
    EXPECT_STREQ(mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), nullptr).GetString(), "");
    // The platform's own reader has no clipboard.
    std::string none;
    EXPECT_FALSE(cQXPastebin().mClipboard(none));
    EXPECT_TRUE(Requests(kApi, 2));
}

// A clipboard paste whose hash and number are not stored (a full disk) is not made, and is not
// refused as a duplicate once writes go through again; its number is the next stored one.
class PastebinOnAFailingDisk : public PastebinTest {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(PastebinOnAFailingDisk, AClipboardPasteNotStoredIsNotMadeNorRefusedLater) {
    cZKFakeClock clock;
    SignedIn();
    ASSERT_TRUE(mStandIn->Answer(kApi, 200, "https://paste.example/clip"));
    mPlugin->mClipboard = [](std::string& out) {
        out = "refused first";
        return true;
    };
    tAutoRefCount<cIConfig> params(cConfig::Create());
    params->SetUint32(cAssetKey::FromText("viewerid"), 7);
    params->SetUint32(cAssetKey::FromText("expiry"), 3);
    cZKAssertCapture asserts;  // the refused writes are reported
    dbtest::cFailingWrites::Refuse(true);
    EXPECT_STREQ(mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), params.Get()).GetString(), "");
    dbtest::cFailingWrites::Refuse(false);
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_TRUE(Requests(kApi, 0)) << "a paste was made for a change that is not stored";
    clock.AdvanceMs(5000);
    EXPECT_STREQ(mPlugin->TokenClipboard(cZKString("qxpastebin_clipboard"), params.Get()).GetString(), "");
    ASSERT_TRUE(Requests(kApi, 1));
    EXPECT_EQ(FormValue(LastBody(kApi), "api_paste_name"), "clip+%230");
}

TEST_F(PastebinTest, TheListPagesAndDeletesByPasteKeyAndTimesTheNextList) {
    cZKFakeClock clock(1700000000);
    SignedIn();
    // Bare <paste> elements without a root, as the service sends them.
    List(PasteXml(1, 0) + PasteXml(2, 1700000600) + PasteXml(3, 1700000030));
    // The answer of that list request shows on the next grid request.
    qxtest::cRouteReply r = Call(kGet, "/plugin/qxpastebin/data/pastes");
    ASSERT_EQ(r.json["rows"].size(), 3u) << r.body;
    EXPECT_EQ(r.json["records"].asInt(), 3);
    EXPECT_EQ(FormValue(mStandIn->Requests(kApi)[0]["body"].asString(), "api_option"), "list");
    EXPECT_EQ(FormValue(mStandIn->Requests(kApi)[0]["body"].asString(), "api_results_limit"), "100");
    // Soonest expiry first; the next automatic list waits for it, at least a minute.
    EXPECT_EQ(r.json["rows"][0]["cell"][0].asString(), "t3");
    EXPECT_EQ(r.json["rows"][0]["cell"][2].asInt(), 30);
    EXPECT_EQ(mPlugin->ListInterval(), 60000u);

    std::string many;
    for (int i = 1; i <= 15; ++i) many += PasteXml(i, 1700000000 + 1000 + i);
    List(many);
    r = Call(kGet, "/plugin/qxpastebin/data/pastes", "", {{"page", "2"}, {"rows", "10"}});
    ASSERT_EQ(r.json["rows"].size(), 5u) << r.body;
    EXPECT_EQ(r.json["rows"][0]["id"].asInt(), 11);
    EXPECT_EQ(r.json["rows"][4]["id"].asInt(), 15);
    EXPECT_EQ(r.json["total"].asInt(), 2);
    EXPECT_EQ(r.json["page"].asInt(), 2);
    EXPECT_EQ(r.json["records"].asInt(), 15);
    EXPECT_EQ(mPlugin->ListInterval(), 1001000u);
    ASSERT_TRUE(Pump([&] { return mPlugin->NextList() != ~0ull; }));

    // Delete row 3: its paste key goes out; an unknown row sends nothing.
    const size_t before = mStandIn->Requests(kApi).size();
    r = Call(kPost, "/plugin/qxpastebin/delete/paste", "{\"id\":3}");
    EXPECT_EQ(r.json["title"].asString(), "Delete Paste");
    EXPECT_EQ(r.json["result"].asString(), "submitted");
    ASSERT_TRUE(Requests(kApi, before + 1));
    EXPECT_EQ(FormValue(LastBody(kApi), "api_option"), "delete");
    EXPECT_EQ(FormValue(LastBody(kApi), "api_paste_key"), "k3");
    for (const char* id : {"0", "16", "x"})
        EXPECT_EQ(Call(kPost, "/plugin/qxpastebin/delete/paste", "", {{"id", id}}).json["result"].asString(), "Failed");
    EXPECT_TRUE(Requests(kApi, before + 1));

    // A failed list keeps the pastes.
    ASSERT_TRUE(mStandIn->Answer(kApi, 500, "down"));
    Call(kGet, "/plugin/qxpastebin/data/pastes");
    ASSERT_TRUE(Requests(kApi, before + 2));
    EXPECT_EQ(mPlugin->Pastes().size(), 15u);
    // An empty account: no paste, the next list in a day.
    ASSERT_TRUE(mStandIn->Answer(kApi, 200, "No pastes found."));
    Call(kGet, "/plugin/qxpastebin/data/pastes");
    ASSERT_TRUE(Requests(kApi, before + 3));
    EXPECT_TRUE(mPlugin->Pastes().empty());
    EXPECT_EQ(mPlugin->ListInterval(), cQXPastebin::kMaxListIntervalMs);
}

TEST_F(PastebinTest, RoutesAndTokensComeAndGoWithThePlugin) {
    EXPECT_EQ(Routes("/plugin/qxpastebin/"), 6u);
    EXPECT_EQ(Call(kGet, "/plugin/qxpastebin/data/paste").body, "{}");
    EXPECT_EQ(Call(kGet, "/plugin/qxpastebin/data/pastes").json["records"].asInt(), 0);
    EXPECT_FALSE(Call(kPost, "/plugin/qxpastebin/create/paste").answered);
    EXPECT_FALSE(Call(kGet, "/plugin/qxpastebin/config/plugin").answered);
    EXPECT_FALSE(Call(kGet, "/plugin/qxpastebin/delete/paste").answered);
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    EXPECT_EQ(tokens.count(cAssetKey::FromText("qxpastebin_test")), 1u);
    EXPECT_EQ(tokens.count(cAssetKey::FromText("qxpastebin_clipboard")), 1u);
    Stop();
    EXPECT_EQ(Routes("/plugin/qxpastebin/"), 0u);
    EXPECT_EQ(tokens.count(cAssetKey::FromText("qxpastebin_test")), 0u);
    EXPECT_EQ(tokens.count(cAssetKey::FromText("qxpastebin_clipboard")), 0u);
}

// The settings page against its route: each field takes what the page lets through and nothing
// more, a wrong value or a body that is no JSON object changes nothing, a post changes only what
// it names, and what was taken is there after a restart.
TEST_F(PastebinTest, TheSettingsRouteTakesWhatItsPageShowsAndNothingElse) {
    const char* const config = "/plugin/qxpastebin/config/plugin";
    const std::vector<qxtest::cPageField> fields = qxtest::ExpectFormKeepsItsRules(
        "htlocal/plugin/qxpastebin/definition.json", config, [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); },
        [&] { return Call(kGet, "/plugin/qxpastebin/data/plugin").json; });
    EXPECT_EQ(fields.size(), 6u);
    ASSERT_TRUE(Answered());

    PointAtStandIn();
    ASSERT_TRUE(mStandIn->Answer(kLogin, 200, "Bad API request, invalid login"));
    ASSERT_EQ(Call(kPost, config, R"({"pluginEnabled":false,"api_dev_key":"dev","api_user_uid":"ann","api_user_pwd":"pw"})")
                  .json["result"].asString(),
              "Successful");
    for (const char* body : {R"({"api_user_uid":"bob"})", R"({"pluginEnabled":true})"})
        EXPECT_EQ(Call(kPost, config, body).json["result"].asString(), "Successful") << body;
    ASSERT_TRUE(Answered());
    Start();
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Value("api_user_uid"), "bob");
    EXPECT_EQ(Value("api_dev_key"), "dev");
    EXPECT_EQ(Value("api_user_pwd"), "pw");
}

}  // namespace
