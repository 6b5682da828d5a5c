// The timer form and the plugin switch against their page: every field posted alone, inside and
// outside the limits the page states, is refused naming it with nothing changed or stored exactly
// as posted; bodies that are no form change nothing.
#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "timer_test_support.h"

namespace timerformtest {
namespace {

constexpr uint32 kCountdown = cQXTimer_Timer::kTimerTypeCountdown;
constexpr uint32 kPeriodic = cQXTimer_Timer::kTimerTypePeriodic;

class TimerForm : public timertest::TimerTest {
protected:
    void SetUp() override {
        TimerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXCmds_Cmd::CreateTable(mC.Get()));
        cQXCmds_Cmd cmd;
        cmd.mCategory.Set("c");
        cmd.mCmd.Set("!brb");
        cmd.mScript.Set("x");
        ASSERT_TRUE(cmd.Save());
        mCommand = cmd.mId.Get();
        StartPlugin();
    }
    // The plugin stopped and started again on what it stored.
    void Restart() {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXTimer") cQXTimer();
        mPlugin->SetClock([this] { return mNow; });
        ASSERT_TRUE(mPlugin->Init(5));
    }
    qxtest::cFormRoute Route(const std::string& route, const char* title) {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); };
        r.path = "/plugin/qxtimer/" + route;
        r.title = title;
        r.restart = [this] { Restart(); };
        return r;
    }
    // A timer as the form's own "Add" makes it; its id.
    uint32 Add(const char* name) {
        const Json::Value answer = Post("config/timer", Form(-1, name));
        EXPECT_EQ(answer["title"].asString(), "Add Timer");
        EXPECT_EQ(answer["result"].asString(), "Successful") << answer;
        return static_cast<uint32>(std::stoul(Select("SELECT max(id) AS v FROM qxtimer_timer")));
    }
    static Json::Value Form(int64 id, const char* name) {
        Json::Value form(Json::objectValue);
        form["id"] = static_cast<Json::Int64>(id);
        form["name"] = name;
        form["timerTypeId"] = kCountdown;
        form["period"] = 30;
        form["isenabled"] = true;
        return form;
    }
    Json::Value Shown(uint32 id) { return Get("data/timer", {{"id", std::to_string(id)}}); }

    uint32 mCommand = 0;
};

TEST_F(TimerForm, EveryFieldOfTheTimerFormIsRefusedNamingItOrStoredAsPosted) {
    const uint32 id = Add("probe");
    qxtest::cFormRoute route = Route("config/timer", "Update Timer");
    route.with["id"] = id;
    route.shown = [this, id] { return Shown(id); };
    const Json::Value command(mCommand);
    route.extra["name"] = {[](const Json::Value& v) { return v.asString() != ""; }, {}};
    // A command that runs at the end: none (0) or a stored one.
    route.extra["onexpirycommandid"] = {[](const Json::Value& v) { return v.asInt64() == 0; },
                                        {{"a stored command", std::to_string(mCommand), true, command},
                                         {"no stored command", std::to_string(mCommand + 1), false, Json::Value()}}};
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxtimer"), "timer"), route);
    qxtest::ProbeBodies(route);
}

TEST_F(TimerForm, ThePluginSwitchTakesJsonTrueOrFalseOnly) {
    qxtest::cFormRoute route = Route("config/plugin", "Update Timer Plugin Setup");
    route.shown = [this] { return Get("data/plugin"); };
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxtimer"), "plugin"), route);
    qxtest::ProbeBodies(route);
}

// What a single field cannot say: ids that name no timer, a periodic timer that would never fire,
// a new timer without a type; and a partial post that keeps the rest.
TEST_F(TimerForm, ARowIsChangedOnlyByWhatThePostNames) {
    const uint32 id = Add("keep");
    Json::Value full = Form(id, "keep");
    full["msgRunning"] = "running";
    full["triggerId"] = 4;
    full["triggerparam"] = "Scene";
    full["onexpirycommandid"] = mCommand;
    full["fillStyle"] = "#102030";
    ASSERT_EQ(Post("config/timer", full)["result"].asString(), "Successful");
    const Json::Value stored = Shown(id);

    const struct {
        const char* body;
        const char* title;
        const char* message;  // "" for a success
    } cases[] = {
        {R"({"id":%u,"period":7})", "Update Timer", ""},
        {R"({"id":"%u","period":8})", "Update Timer", ""},
        {R"({"id":%u,"timerTypeId":3,"period":0})", "Update Timer", "period must be at least 1 for a periodic timer"},
        {R"({"id":%u,"timerTypeId":0})", "Update Timer", "timerTypeId must be between 1 and 4"},
        {R"({"id":0,"period":9})", "Update Timer", "id must name a stored timer"},
        {R"({"id":999,"period":9})", "Update Timer", "id must name a stored timer"},
        {R"({"id":4294967295,"period":9})", "Update Timer", "id must name a stored timer"},
        {R"({"id":-2,"period":9})", "Update Timer", "id must be between -1 and 4294967295"},
        {R"({"id":1.5,"period":9})", "Update Timer", "id must be a whole number"},
        {R"({"id":-1,"name":"typeless"})", "Add Timer", "timerTypeId must be between 1 and 4"},
        {R"({"id":-1,"timerTypeId":2})", "Add Timer", "name must not be empty"},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        const size_t at = body.find("%u");
        if (at != std::string::npos) body.replace(at, 2, std::to_string(id));
        SCOPED_TRACE(body);
        const auto reply = Call(&cQXTimer::OnHttpPost, kPost, "/plugin/qxtimer/config/timer", body);
        EXPECT_EQ(reply.json["title"].asString(), c.title);
        if (*c.message == 0) {
            EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body;
            continue;
        }
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["message"].asString(), c.message);
    }
    Json::Value expected = stored;
    expected["period"] = 8;
    EXPECT_EQ(Shown(id), expected) << "only the period changed";
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtimer_timer"), "1") << "no timer added";

    // A periodic timer of a period above 0 is one.
    Json::Value periodic = Form(id, "keep");
    periodic["timerTypeId"] = kPeriodic;
    periodic["period"] = 1;
    EXPECT_EQ(Post("config/timer", periodic)["result"].asString(), "Successful");
    EXPECT_EQ(Shown(id)["timerTypeId"].asUInt(), kPeriodic);
}

}  // namespace
}  // namespace timerformtest
