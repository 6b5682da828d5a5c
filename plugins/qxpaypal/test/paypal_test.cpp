// The PayPal plugin against the web-services stand-in over TLS, its routes reached through the
// real web server: notifications counted only after PayPal confirmed them, the sign-in with its
// single-use state, the settings with the secrets kept in, the widget and what Shutdown leaves.
// Failed post-backs are tried again on a hand-driven clock.
#include <gtest/gtest.h>

#include <set>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxwebservice_test_support.h"
#include "pluginconfig.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxpaypal.h"
#include "qxviewer_model.h"
#include "zkpacketheader.h"
#include "zktime_fake.h"

namespace {

const char* const kValidate = "/cgi-bin/webscr";
const char* const kSandbox = "/sandbox/cgi-bin/webscr";

// A notification as PayPal posts it (fields in its order, values encoded as it encodes them).
std::string Notification(const std::string& txn, const std::string& extra = "") {
    return "mc_gross=12.34&protection_eligibility=Eligible&payer_id=ABC&payment_date=10%3A00%3A00+Dec+15%2C+2026+PST"
           "&payment_status=Completed&charset=windows-1252&first_name=Ann&mc_fee=0.66&notify_version=3.9"
           "&custom=viewer%3A7&payer_status=verified&business=me%40example.com&quantity=1"
           "&memo=Great+stream%21&receiver_email=Me%40Example.com&last_name=Lee&txn_id=" +
           txn + "&mc_currency=USD&receiver_id=XYZ&payment_type=instant" + extra;
}

class cDonationRecorder : public tUnknown<cIObject> {
public:
    uint32 On(cChannelDonation* e) {
        mSeen.emplace_back(e);
        return 0;
    }
    std::vector<tAutoRefCount<cChannelDonation>> mSeen;
};

class PaypalTest : public qxtest::cWebServicePluginTest<cQXPaypal> {
protected:
    void BeforeStart() override {
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        ASSERT_TRUE(Exec("INSERT INTO qxviewer (qxviewerid, nick, token) VALUES (7, 'annlee', 't')"));
        mPort = StartPlain();
        mDonations = new ZK_NEW(kMemMisc, "cDonationRecorder") cDonationRecorder();
        mDonationCb = NewCallback<cDonationRecorder, cChannelDonation>(mDonations.Get(), &cDonationRecorder::On, {},
                                                                        "cDonationRecorder::On");
        mHandler->AddHandler(cChannelDonation::kIID, cIZKEvent::kPriorityDefault, mDonationCb.Get());
    }
    void TearDown() override {
        if (mHandler.Get() != nullptr && mDonationCb.Get() != nullptr)
            mHandler->RemoveHandler(cChannelDonation::kIID, mDonationCb.Get());
        mDonationCb = nullptr;
        cWebServicePluginTest::TearDown();
    }
    void PointAtStandIn() override {
        Set("ipn_url", mStandIn->Url() + kValidate);
        Set("ipn_url_sandbox", mStandIn->Url() + kSandbox);
        Set("api_url", mStandIn->Url() + "/v1");
        Set("paypal_email", "me@example.com");
        SetBool("pluginEnabled", true);
    }
    // Posts to the notification route through the web server, without a login, and waits until
    // the post-back (if any) was answered and handled. The answer.
    Json::Value Notify(const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
        Json::Value headers(Json::objectValue);
        headers["Content-Type"] = type;
        Json::Value list(Json::arrayValue);
        list.append(Request("POST", "/plugin/qxpaypal/ipn", body, headers));
        const Json::Value answer = Requests(mPort, list)[0];
        EXPECT_TRUE(Answered());
        return answer;
    }
    // Hands a notification to its route as the web server does, without delivering anything;
    // the answer's status.
    int32 HandOver(const std::string& form) {
        cHttpTransaction t;
        t.mRequest.mMethod = kPost;
        t.mRequest.mUrl = "/plugin/qxpaypal/ipn";
        t.mRequest.mContentType = cIZKPacketHeader::kFormUrlEncodedData;
        t.mRequest.mRawBody = cZKString(form.data(), form.size());
        mPlugin->OnHttpIPN(&t);
        return t.mResponse.GetStatusCode();
    }
    std::string Rows(const char* sql) { return Select(sql); }
    // Log lines from now on go to webtest::Logged (the fixture's tear-down unhooks the sink).
    void CaptureLog() {
        webtest::ClearLog();
        ZKSetLogSink(&webtest::CaptureLog, nullptr);
    }
    // A validation address nothing listens on.
    void RefusePostBacks() { Set("ipn_url", "https://127.0.0.1:" + std::to_string(nettest::FreePort()) + kValidate); }

    tAutoRefCount<cDonationRecorder> mDonations;
    tAutoRefCount<CallbackBase> mDonationCb;
    uint16 mPort = 0;
};

TEST_F(PaypalTest, AVerifiedNotificationCountsOnceAsADonationOfAKnownViewer) {
    ASSERT_TRUE(mStandIn->Answer(kValidate, 200, "VERIFIED"));
    const std::string form = Notification("TX1");
    const Json::Value answer = Notify(form);
    EXPECT_EQ(answer["status"].asInt(), 200);
    EXPECT_EQ(answer["body"].asString(), "");
    ASSERT_EQ(mStandIn->Requests(kValidate).size(), 1u);
    EXPECT_EQ(mStandIn->Requests(kValidate)[0]["body"].asString(), "cmd=_notify-validate&" + form);
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == 1; }));
    const cChannelDonation& d = *mDonations->mSeen[0].Get();
    EXPECT_STREQ(d.mService.GetString(), "qxpaypal");
    EXPECT_STREQ(d.mNick.GetString(), "Ann Lee");
    EXPECT_EQ(d.mViewerId, 7u);
    EXPECT_STREQ(d.mAmount.GetString(), "12.34");
    EXPECT_STREQ(d.mCurrency.GetString(), "USD");
    EXPECT_STREQ(d.mMessage.GetString(), "Great stream!");
    EXPECT_STREQ(d.mTransactionId.GetString(), "TX1");
    EXPECT_EQ(Rows("SELECT txn_id || ' ' || amount || ' ' || viewer AS v FROM qxpaypal_txn"), "TX1 12.34 7");
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_pending"), "0") << "checked: not kept";
    // PayPal resends: no second donation.
    Notify(form);
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), 2u);
    EXPECT_EQ(mDonations->mSeen.size(), 1u);
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn"), "1");
    // An unknown viewer and a name in windows-1252: a donation without a viewer, the name as UTF-8.
    Notify("custom=viewer%3A99&first_name=Ren%E9&" + Notification("TX2"));
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == 2; }));
    EXPECT_EQ(mDonations->mSeen[1]->mViewerId, 0u);
    EXPECT_STREQ(mDonations->mSeen[1]->mNick.GetString(), "Ren\xC3\xA9 Lee");
}

// The link a chat command's $(qxpaypal_donate) gives carries the viewer who ran the command, as
// the script service hands the command's context over; PayPal brings it back in "custom".
TEST_F(PaypalTest, TheDonationLinkCarriesTheViewerWhoRanTheCommandAndCreditsThem) {
    Set("donate_url", "https://donate.example/donate");
    auto expand = [&](cIConfig* vars) {
        cZKString out;
        mScript->Expand(out, cZKString("Donate: $(qxpaypal_donate)"), vars);
        return std::string(out.GetString());
    };
    tAutoRefCount<cIConfig> command(cConfig::Create());
    command->SetUint32(cAssetKey::FromText("viewerid"), 7);
    command->SetString(cAssetKey::FromText("viewername"), "annlee");
    const std::string link = expand(command.Get());
    EXPECT_EQ(link, "Donate: https://donate.example/donate?business=me%40example.com&custom=viewer%3a7");
    // Without a viewer (a timer's text) the link is the streamer's alone.
    EXPECT_EQ(expand(nullptr), "Donate: https://donate.example/donate?business=me%40example.com");

    ASSERT_TRUE(mStandIn->Answer(kValidate, 200, "VERIFIED"));
    const size_t at = link.find("custom=");
    ASSERT_NE(at, std::string::npos);
    Notify("mc_gross=3.00&payment_status=Completed&receiver_email=me%40example.com&txn_id=L7&" + link.substr(at));
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == 1; }));
    EXPECT_EQ(mDonations->mSeen[0]->mViewerId, 7u);
    EXPECT_EQ(Rows("SELECT viewer AS v FROM qxpaypal_txn WHERE txn_id = 'L7'"), "7");
}

// PayPal does not send a notification again once it was answered: one whose check is on its way
// at a stop is kept, and checked (and counted once) at the next start.
TEST_F(PaypalTest, ANotificationWhoseCheckIsOnItsWayAtAStopIsCheckedAtTheNextStart) {
    CaptureLog();
    ASSERT_TRUE(mStandIn->Answer(kValidate, 200, "VERIFIED"));
    static_cast<cPluginConfig*>(mPlugin->GetConfig())->Save();  // the stand-in's address, for the next start
    EXPECT_EQ(HandOver(Notification("K1")), 200);
    EXPECT_EQ(mPlugin->Outstanding(), 1u);
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_pending"), "1");
    Stop();
    EXPECT_TRUE(webtest::Logged("1 notifications not validated yet are kept for the next start"));
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_pending"), "1");
    EXPECT_TRUE(mDonations->mSeen.empty());

    Start();
    ASSERT_TRUE(Answered());
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == 1; }));
    EXPECT_STREQ(mDonations->mSeen[0]->mTransactionId.GetString(), "K1");
    EXPECT_EQ(mDonations->mSeen[0]->mViewerId, 7u);
    EXPECT_EQ(mStandIn->Requests(kValidate).back()["body"].asString(), "cmd=_notify-validate&" + Notification("K1"));
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_pending"), "0");
    // Checked: the next start sends nothing again.
    const size_t sent = mStandIn->Requests(kValidate).size();
    Start();
    EXPECT_EQ(mPlugin->Outstanding(), 0u);
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), sent);
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn WHERE txn_id = 'K1'"), "1");
}

TEST_F(PaypalTest, NothingCountsWithoutPayPalsConfirmationOrForAnotherPayment) {
    cZKFakeClock clock;
    struct {
        const char* name;
        Json::Value answer;  // of the validation endpoint
        std::string form;
        size_t postBacks;  // expected on the live endpoint
        bool retried;      // no verdict came: sent again later
    } cases[] = {
        {"INVALID", Json::Value(), Notification("A1"), 1, false},
        {"V alone", Json::Value(), Notification("A2"), 1, false},
        {"status 500", Json::Value(), Notification("A3"), 1, true},
        {"no answer", Json::Value(), Notification("A4"), 1, true},
        {"another receiver", Json::Value(), Notification("A5", "&receiver_email=other%40example.com"), 1, false},
        {"pending", Json::Value(), Notification("A6", "&payment_status=Pending"), 1, false},
        {"zero amount", Json::Value(), Notification("A7", "&mc_gross=0.00"), 1, false},
        {"sandbox off", Json::Value(), Notification("A8", "&test_ipn=1"), 0, false},
        {"no receiver", Json::Value(), "mc_gross=1.00&payment_status=Completed&txn_id=A9", 1, false},
    };
    auto answer = [](int status, const char* body) {
        Json::Value a(Json::objectValue);
        a["status"] = status;
        a["body"] = body;
        return a;
    };
    cases[0].answer = answer(200, "INVALID");
    cases[1].answer = answer(200, "V");
    cases[2].answer = answer(500, "VERIFIED");
    cases[3].answer = Json::Value(Json::objectValue);
    cases[3].answer["close"] = true;
    for (size_t i = 4; i < std::size(cases); ++i) cases[i].answer = answer(200, "VERIFIED");
    // Of a repeated name the first field counts: each case puts its own value first.
    cases[4].form = "receiver_email=other%40example.com&" + Notification("A5");
    cases[5].form = "payment_status=Pending&" + Notification("A6");
    cases[6].form = "mc_gross=0.00&" + Notification("A7");
    cases[7].form = "test_ipn=1&" + Notification("A8");
    // One client for every case; each post-back is answered by the case's transaction id.
    Json::Value list(Json::arrayValue);
    Json::Value form(Json::objectValue);
    form["Content-Type"] = "application/x-www-form-urlencoded";
    size_t postBacks = 0, retries = 0;
    for (auto& c : cases) {
        Json::Value answers(Json::arrayValue);
        answers.append(c.answer);
        const std::string txn = c.form.substr(c.form.rfind("txn_id="), 9);
        ASSERT_TRUE(mStandIn->Script(kValidate, answers, txn)) << c.name;
        list.append(Request("POST", "/plugin/qxpaypal/ipn", c.form, form));
        postBacks += c.postBacks;
        retries += c.retried ? 1 : 0;
    }
    // A body that is no form, and one too long, are refused before anything is sent.
    Json::Value json(Json::objectValue);
    json["Content-Type"] = "application/json";
    list.append(Request("POST", "/plugin/qxpaypal/ipn", "{\"txn_id\":\"J1\"}", json));
    list.append(Request("POST", "/plugin/qxpaypal/ipn", Notification("L1") + "&memo=" + std::string(70 * 1024, 'x'), form));
    const Json::Value replies = Requests(mPort, list);
    ASSERT_EQ(replies.size(), std::size(cases) + 2);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replies[static_cast<int>(i)]["status"].asInt(), 200) << cases[i].name;
    EXPECT_EQ(replies[static_cast<int>(std::size(cases))]["status"].asInt(), 400);
    EXPECT_EQ(replies[static_cast<int>(std::size(cases)) + 1]["status"].asInt(), 413);
    ASSERT_TRUE(Answered());
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), postBacks);
    // Only the post-backs without a verdict go again; an answered one is final.
    EXPECT_EQ(mPlugin->WaitingPostBacks(), retries);
    clock.AdvanceMs(cQXPaypal::kFirstRetryMs);
    mPlugin->Update(1, 0.0f);
    ASSERT_TRUE(Answered());
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), postBacks + retries);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string txn = cases[i].form.substr(cases[i].form.rfind("txn_id=") + 7, 2);
        size_t seen = 0;
        for (const Json::Value& r : mStandIn->Requests(kValidate))
            seen += r["body"].asString().find("txn_id=" + txn) != std::string::npos ? 1 : 0;
        EXPECT_EQ(seen, cases[i].postBacks + (cases[i].retried ? 1 : 0)) << cases[i].name;
    }
    EXPECT_TRUE(mDonations->mSeen.empty());
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn"), "0");
    EXPECT_TRUE(mStandIn->Requests(kSandbox).empty());

    // With sandbox notifications on, a test notification is checked with the sandbox.
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("ipn_sandbox"), true);
    ASSERT_TRUE(mStandIn->Answer(kSandbox, 200, "verified\r\n"));
    Notify("test_ipn=1&" + Notification("S1"));
    EXPECT_EQ(mStandIn->Requests(kSandbox).size(), 1u);
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == 1; }));
}

// PayPal does not resend a notification we answered, so a post-back that found no service or a
// failing one is tried again: after 5 s, then waiting twice as long each time.
TEST_F(PaypalTest, AFailedPostBackIsTriedAgainAndItsDonationCountsOnce) {
    cZKFakeClock clock;
    CaptureLog();
    auto answer = [](int status, const char* body) {
        Json::Value a(Json::objectValue);
        a["status"] = status;
        a["body"] = body;
        return a;
    };
    struct {
        const char* name;
        bool refused;        // nothing listens at the validation address the first time
        Json::Value first;   // else the stand-in's first answer
    } cases[] = {{"refused", true, Json::Value()}, {"503", false, answer(503, "busy")}, {"no answer", false, Json::Value()}};
    cases[2].first = Json::Value(Json::objectValue);
    cases[2].first["close"] = true;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string txn = "R" + std::to_string(++n);
        Json::Value answers(Json::arrayValue);
        if (!c.refused) answers.append(c.first);
        answers.append(answer(200, "VERIFIED"));
        ASSERT_TRUE(mStandIn->Script(kValidate, answers, "txn_id=" + txn));
        if (c.refused) RefusePostBacks();
        const size_t before = mStandIn->Requests(kValidate).size();
        const size_t donations = mDonations->mSeen.size();
        const std::string form = Notification(txn);
        EXPECT_EQ(Notify(form)["status"].asInt(), 200);
        EXPECT_EQ(mStandIn->Requests(kValidate).size(), before + (c.refused ? 0 : 1));
        EXPECT_EQ(mPlugin->WaitingPostBacks(), 1u);
        EXPECT_EQ(mDonations->mSeen.size(), donations);
        EXPECT_TRUE(webtest::Logged("notification " + txn + " failed")) << "a line for the failure";
        EXPECT_FALSE(webtest::Logged("Ann")) << "no personal field in the log";
        EXPECT_FALSE(webtest::Logged("Great stream")) << "no personal field in the log";
        Set("ipn_url", mStandIn->Url() + kValidate);
        // Not before its time.
        clock.AdvanceMs(cQXPaypal::kFirstRetryMs - 1);
        mPlugin->Update(1, 0.0f);
        EXPECT_EQ(mPlugin->Outstanding(), 0u);
        EXPECT_EQ(mPlugin->WaitingPostBacks(), 1u);
        clock.AdvanceMs(1);
        mPlugin->Update(1, 0.0f);
        EXPECT_EQ(mPlugin->WaitingPostBacks(), 0u);
        ASSERT_TRUE(Answered());
        ASSERT_EQ(mStandIn->Requests(kValidate).size(), before + (c.refused ? 1 : 2));
        EXPECT_EQ(mStandIn->Requests(kValidate).back()["body"].asString(), "cmd=_notify-validate&" + form);
        ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == donations + 1; }));
        EXPECT_STREQ(mDonations->mSeen.back()->mTransactionId.GetString(), txn.c_str());
        EXPECT_EQ(Rows(("SELECT count(*) AS v FROM qxpaypal_txn WHERE txn_id = '" + txn + "'").c_str()), "1");
    }
    // A payment both waiting and resent by PayPal still counts once.
    Json::Value busyThenVerified(Json::arrayValue);
    busyThenVerified.append(answer(503, ""));
    busyThenVerified.append(answer(200, "VERIFIED"));
    ASSERT_TRUE(mStandIn->Script(kValidate, busyThenVerified, "txn_id=D1"));
    Notify(Notification("D1"));
    EXPECT_EQ(mPlugin->WaitingPostBacks(), 1u);
    Notify(Notification("D1"));
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == std::size(cases) + 1; }));
    clock.AdvanceMs(cQXPaypal::kFirstRetryMs);
    mPlugin->Update(1, 0.0f);
    ASSERT_TRUE(Answered());
    EXPECT_EQ(mDonations->mSeen.size(), std::size(cases) + 1);
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn WHERE txn_id = 'D1'"), "1");
}

TEST_F(PaypalTest, APostBackIsGivenUpAfterSixTriesAndNothingIsSentAfterShutdown) {
    cZKFakeClock clock;
    CaptureLog();
    ASSERT_TRUE(mStandIn->Answer(kValidate, 503, "busy"));
    Notify(Notification("G1"));
    ASSERT_EQ(mStandIn->Requests(kValidate).size(), 1u);
    uint64 wait = cQXPaypal::kFirstRetryMs;
    for (uint32 tries = 2; tries <= cQXPaypal::kPostBackTries; ++tries, wait *= 2) {
        clock.AdvanceMs(wait - 1);
        mPlugin->Update(1, 0.0f);
        EXPECT_EQ(mPlugin->Outstanding(), 0u) << "try " << tries << " not before its time";
        clock.AdvanceMs(1);
        mPlugin->Update(1, 0.0f);
        ASSERT_TRUE(Answered());
        EXPECT_EQ(mStandIn->Requests(kValidate).size(), tries);
    }
    EXPECT_EQ(mPlugin->WaitingPostBacks(), 0u);
    EXPECT_TRUE(webtest::Logged("notification G1 failed (503 "));
    EXPECT_TRUE(webtest::Logged("given up after 6 tries"));
    clock.AdvanceMs(24 * 3600 * 1000ull);
    mPlugin->Update(1, 0.0f);
    EXPECT_EQ(mPlugin->Outstanding(), 0u);
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), cQXPaypal::kPostBackTries);
    EXPECT_TRUE(mDonations->mSeen.empty());

    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_pending"), "0") << "given up: not kept";
    // A post-back waiting at Shutdown, and one on the way, go nowhere (until the next start).
    Notify(Notification("G2"));
    RefusePostBacks();
    Notify(Notification("G3"));
    EXPECT_EQ(mPlugin->WaitingPostBacks(), 2u);
    const size_t sent = mStandIn->Requests(kValidate).size();
    mPlugin->Shutdown();
    EXPECT_EQ(mPlugin->WaitingPostBacks(), 0u);
    clock.AdvanceMs(3600 * 1000ull);
    mPlugin->Update(1, 0.0f);
    EXPECT_EQ(mPlugin->Outstanding(), 0u);
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), sent);
}

TEST_F(PaypalTest, AtMostTwoHundredPostBacksWaitTheOldestGivingWay) {
    cZKFakeClock clock;
    CaptureLog();
    RefusePostBacks();
    const size_t count = cQXPaypal::kMaxWaitingPostBacks + 1;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(HandOver(Notification("W" + std::to_string(i))), 200);
    ASSERT_TRUE(Answered());
    EXPECT_EQ(mPlugin->WaitingPostBacks(), cQXPaypal::kMaxWaitingPostBacks);
    EXPECT_TRUE(webtest::Logged("notification W0 dropped"));
    EXPECT_FALSE(webtest::Logged("notification W1 dropped"));
    ASSERT_TRUE(mStandIn->Answer(kValidate, 200, "VERIFIED"));
    Set("ipn_url", mStandIn->Url() + kValidate);
    clock.AdvanceMs(cQXPaypal::kFirstRetryMs);
    mPlugin->Update(1, 0.0f);
    ASSERT_TRUE(Answered());
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == cQXPaypal::kMaxWaitingPostBacks; }));
    EXPECT_EQ(mStandIn->Requests(kValidate).size(), cQXPaypal::kMaxWaitingPostBacks);
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn WHERE txn_id = 'W0'"), "0");
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn WHERE txn_id = 'W200'"), "1");
}

// A burst of notifications is answered at once; their post-backs go a few at a time, the others
// in arrival order as answers come back, each once, and every payment counts.
TEST_F(PaypalTest, ABurstsPostBacksGoAFewAtATimeEachOnce) {
    ASSERT_TRUE(mStandIn->Answer(kValidate, 200, "VERIFIED"));
    const size_t count = cQXPaypal::kMaxPostBacksSent * 2 + 3;
    std::set<std::string> sent;
    for (size_t i = 0; i < count; ++i) {
        const std::string form = Notification("B" + std::to_string(i));
        sent.insert("cmd=_notify-validate&" + form);
        EXPECT_EQ(HandOver(form), 200);
    }
    EXPECT_EQ(mPlugin->Outstanding(), cQXPaypal::kMaxPostBacksSent);
    EXPECT_EQ(mPlugin->QueuedPostBacks(), count - cQXPaypal::kMaxPostBacksSent);
    ASSERT_TRUE(Answered());
    EXPECT_EQ(mPlugin->QueuedPostBacks(), 0u);
    std::multiset<std::string> seen;
    for (const Json::Value& r : mStandIn->Requests(kValidate)) seen.insert(r["body"].asString());
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), sent);
    ASSERT_TRUE(Pump([&] { return mDonations->mSeen.size() == count; }));
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_txn"), std::to_string(count));
    // The line is bounded: the one beyond it is dropped with a line; those not sent yet when
    // the plugin stops are dropped with a line.
    CaptureLog();
    const size_t over = cQXPaypal::kMaxPostBacksSent + cQXPaypal::kMaxQueuedPostBacks;
    for (size_t i = 0; i <= over; ++i) HandOver(Notification("C" + std::to_string(i)));
    EXPECT_EQ(mPlugin->QueuedPostBacks(), cQXPaypal::kMaxQueuedPostBacks);
    EXPECT_TRUE(webtest::Logged("notification C" + std::to_string(over) + " dropped"));
    EXPECT_EQ(webtest::LoggedCount(" dropped"), 1u);
    mPlugin->Shutdown();
    EXPECT_EQ(mPlugin->QueuedPostBacks(), 0u);
    EXPECT_TRUE(webtest::Logged(std::to_string(cQXPaypal::kMaxPostBacksSent + cQXPaypal::kMaxQueuedPostBacks) +
                                " notifications not validated yet are kept for the next start"));
    EXPECT_EQ(Rows("SELECT count(*) AS v FROM qxpaypal_pending"),
              std::to_string(cQXPaypal::kMaxPostBacksSent + cQXPaypal::kMaxQueuedPostBacks));
}

TEST_F(PaypalTest, AmountsVerdictsAndTheTestRoute) {
    const struct {
        const char* in;
        const char* out;
    } amounts[] = {{"12.34", "12.34"}, {"5", "5.00"}, {"5.5", "5.50"}, {"0.01", "0.01"}, {"0.00", ""},
                   {"-1.00", ""},     {"1.234", ""},  {"1e3", ""},      {"", ""},         {"12.", ""}};
    for (const auto& a : amounts) EXPECT_EQ(cQXPaypal::Amount(a.in), a.out) << a.in;
    EXPECT_EQ(cQXPaypal::Verdict(200, " Verified\n"), "VERIFIED");
    EXPECT_EQ(cQXPaypal::Verdict(200, "INVALID"), "INVALID");
    EXPECT_EQ(cQXPaypal::Verdict(200, "V"), "");
    EXPECT_EQ(cQXPaypal::Verdict(200, "VERIFIEDX"), "");
    EXPECT_EQ(cQXPaypal::Verdict(500, "VERIFIED"), "");
    const cQXPaypal::tFields f = cQXPaypal::ReadForm("a=1&b=x+y%26z&a=2&c&charset=UTF-8&d=%FF");
    EXPECT_EQ(f.at("a"), "1");
    EXPECT_EQ(f.at("b"), "x y&z");
    EXPECT_EQ(f.at("c"), "");
    EXPECT_EQ(f.at("d"), "\xEF\xBF\xBD");
    // Texts that are not well-formed UTF-8 keep their good characters; each byte that starts none
    // becomes U+FFFD, and the notification is taken.
#define REPLACED "\xEF\xBF\xBD"
    const struct {
        const char* mWhat;
        const char* mPosted;
        const char* mRead;
    } texts[] = {
        {"well formed", "caf%C3%A9+%F0%9F%8E%B5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
        {"overlong NUL", "a%C0%80b", "a" REPLACED REPLACED "b"},
        {"overlong slash", "%E0%80%AF", REPLACED REPLACED REPLACED},
        {"surrogate", "x%ED%A0%80", "x" REPLACED REPLACED REPLACED},
        {"past U+10FFFF", "%F4%90%80%80y", REPLACED REPLACED REPLACED REPLACED "y"},
        {"five-byte lead", "%F8%88%80%80%80", REPLACED REPLACED REPLACED REPLACED REPLACED},
        {"cut character", "%E2%82", REPLACED REPLACED},
        {"stray continuation", "%80a", REPLACED "a"},
    };
#undef REPLACED
    for (const auto& t : texts)
        EXPECT_EQ(cQXPaypal::ReadForm(std::string("charset=UTF-8&memo=") + t.mPosted).at("memo"), t.mRead) << t.mWhat;

    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/plugin/qxpaypal/test"));
    list.append(Request("GET", "/plugin/qxpaypal/ipn"));
    const Json::Value answers = Requests(mPort, list);
    EXPECT_EQ(answers[0]["status"].asInt(), 200);
    EXPECT_EQ(answers[0]["body"].asString(), "HELLO FROM QXPAYPAL ");
    EXPECT_EQ(answers[1]["status"].asInt(), 405);
}

TEST_F(PaypalTest, SignInTakesOnlyItsOwnStateOnceAndStoresTheTokensAsSecrets) {
    Set("client_id", "cid");
    Set("client_secret", "s&cret");
    Set("redirect_uri", "http://localhost:8080/authorize_paypal.html");
    ASSERT_TRUE(mStandIn->Answer("/v1/oauth/token", 200,
                                 R"({"access_token":"AT","refresh_token":"RT","expires_in":3600,"token_type":"Bearer"})"));
    qxtest::cRouteReply r = Call(kGet, "/plugin/qxpaypal/auth", "", {}, false);
    EXPECT_EQ(r.status, 303);
    // The state is the 32 hex digits at the end of the address.
    const std::string location = [&] {
        cHttpTransaction t;
        t.mRequest.mMethod = kGet;
        t.mRequest.mUrl = "/plugin/qxpaypal/auth";
        mPlugin->OnHttp(&t);
        return std::string(t.mResponse.mHeaders.GetString(kKey_Location).GetString());
    }();
    const size_t at = location.find("&state=");
    ASSERT_NE(at, std::string::npos) << location;
    const std::string state = location.substr(at + 7);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(location.find("client_id=cid"), std::string::npos);

    // A wrong state or an empty code: refused, nothing sent.
    EXPECT_EQ(Call(kGet, "/plugin/qxpaypal/token", "", {{"code", "c"}, {"state", "0123"}}).status, 400);
    EXPECT_EQ(Call(kGet, "/plugin/qxpaypal/token", "", {{"code", ""}, {"state", state}}).status, 400);
    r = Call(kGet, "/plugin/qxpaypal/token", "", {{"code", "c"}, {"state", state}});
    EXPECT_EQ(r.json["result"].asString(), "pending");
    ASSERT_TRUE(Answered());
    ASSERT_EQ(mStandIn->Requests("/v1/oauth/token").size(), 1u);
    EXPECT_EQ(mStandIn->Requests("/v1/oauth/token")[0]["body"].asString(),
              "code=c&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauthorize_paypal.html"
              "&client_id=cid&client_secret=s%26cret");
    EXPECT_EQ(Value("token"), "AT");
    EXPECT_EQ(Value("refresh_token"), "RT");
    EXPECT_EQ(mPlugin->GetConfig()->GetUint64(cAssetKey::FromText("token_expiry")), 3600u);
    EXPECT_GT(mPlugin->GetConfig()->GetUint64(cAssetKey::FromText("token_expiryts")), 1700000000000ull);
    // A used state is refused.
    EXPECT_EQ(Call(kGet, "/plugin/qxpaypal/token", "", {{"code", "c"}, {"state", state}}).status, 400);
    EXPECT_EQ(mStandIn->Requests("/v1/oauth/token").size(), 1u);

    r = Call(kGet, "/plugin/qxpaypal/data/paypal");
    EXPECT_EQ(r.json["auth_status"].asString(), "signed in");
    for (const char* secret : {"client_secret", "token", "refresh_token"}) {
        EXPECT_EQ(r.json[secret].asString(), "") << secret;
        EXPECT_TRUE(r.json[std::string(secret) + "_set"].asBool()) << secret;
    }
    EXPECT_EQ(r.body.find("s&cret"), std::string::npos);
    EXPECT_EQ(r.body.find("\"AT\""), std::string::npos);
    // Settings: an empty secret keeps the stored one; they are saved.
    r = Call(kPost, "/plugin/qxpaypal/config/paypal", R"({"paypal_email":"new@example.com","client_secret":""})");
    EXPECT_EQ(r.json["title"].asString(), "Update Paypal Connection Setup");
    EXPECT_EQ(Call(kPost, "/plugin/qxpaypal/config/paypal", "paypal_email=x").json["result"].asString(), "Failed");
    Start();
    EXPECT_EQ(Value("client_secret"), "s&cret");
    EXPECT_EQ(Call(kGet, "/plugin/qxpaypal/data/paypal").json["paypal_email"].asString(), "me@example.com");
}

TEST_F(PaypalTest, TheWidgetShowsTheStatusOnConnectAndShutdownLeavesNothing) {
    Call(kPost, "/plugin/qxpaypal/config/plugin", R"({"pluginEnabled":true,"enableWidget_status":true})");
    Json::Value widgets(Json::arrayValue);
    Json::Value def(Json::objectValue);
    def["name"] = "qxpaypal_status";
    def["src"] = "/widgets/status.html?plugin=Plugin&comms=PayPal&stream=Stream";
    widgets.append(def);
    mPlugin->GetWidgetStatus(widgets);
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed(kKey_ChirpadooWS.GetKeyName()).Get());
    const std::vector<Json::Value> sent = mWs->TakeJson();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0]["control"].asString(), "add");
    EXPECT_EQ(sent.back()["service"].asString(), "qxpaypal");
    EXPECT_EQ(sent.back()["widget"].asString(), "qxpaypal_status");
    EXPECT_EQ(sent.back()["plugin"].asString(), "Ready");


    EXPECT_EQ(Routes("/plugin/qxpaypal/"), 8u);
    Stop();
    EXPECT_EQ(Routes("/plugin/qxpaypal/"), 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxpaypal_status")), 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxpaypal_donate")), 0u);
    EXPECT_TRUE(mWs->mProtocols.empty());
}

// Both settings pages against their routes: each field takes what its page lets through and
// nothing more, a wrong value or a body that is no JSON object changes nothing, a post changes
// only what it names, and what was taken is there after a restart.
TEST_F(PaypalTest, TheSettingsRoutesTakeWhatTheirPagesShowAndNothingElse) {
    const struct {
        const char* config;
        const char* data;
        size_t fields;
    } forms[] = {{"/plugin/qxpaypal/config/plugin", "/plugin/qxpaypal/data/plugin", 2},
                 {"/plugin/qxpaypal/config/paypal", "/plugin/qxpaypal/data/paypal", 10}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.config);
        const std::vector<qxtest::cPageField> fields = qxtest::ExpectFormKeepsItsRules(
            "htlocal/plugin/qxpaypal/definition.json", form.config,
            [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, [&] { return Call(kGet, form.data).json; });
        EXPECT_EQ(fields.size(), form.fields);
    }
    // The data route shows what the page's fields read, the token only as an icon.
    const Json::Value shown = Call(kGet, "/plugin/qxpaypal/data/paypal").json;
    EXPECT_EQ(shown["access_token"].asString(), "/images/icons/invalid-64.png");
    EXPECT_EQ(shown["token"].asString(), "");

    ASSERT_EQ(Call(kPost, "/plugin/qxpaypal/config/paypal",
                   R"({"client_id":"cid","client_secret":"sec","donate_url":"https://d/","ipn_sandbox":true})")
                  .json["result"].asString(),
              "Successful");
    const struct {
        const char* route;
        const char* body;
    } partial[] = {{"/plugin/qxpaypal/config/paypal", R"({"client_id":"cid2"})"},
                   {"/plugin/qxpaypal/config/plugin", R"({"enableWidget_status":true})"},
                   {"/plugin/qxpaypal/config/plugin", R"({"pluginEnabled":false})"}};
    for (const auto& p : partial) EXPECT_EQ(Call(kPost, p.route, p.body).json["result"].asString(), "Successful") << p.body;
    Start();
    const Json::Value paypal = Call(kGet, "/plugin/qxpaypal/data/paypal").json;
    EXPECT_EQ(paypal["client_id"].asString(), "cid2");
    EXPECT_EQ(paypal["donate_url"].asString(), "https://d/");
    EXPECT_TRUE(paypal["ipn_sandbox"].asBool());
    EXPECT_EQ(Value("client_secret"), "sec");
    EXPECT_TRUE(mPlugin->GetConfig()->GetBool(cAssetKey::FromText("enableWidget_status"), false));
}

}  // namespace
