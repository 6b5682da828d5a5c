// The greeting pages' forms against their routes: every field posted alone, inside and outside
// the limits the page states, is refused naming it with nothing changed or stored exactly as
// posted; bodies that are no form change nothing.
#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "greet_test_support.h"

namespace greettest {
namespace {

class GreetForm : public GreetTest {
protected:
    void SetUp() override {
        GreetTest::SetUp();
        if (HasFatalFailure()) return;
        StartPlugin(false);
    }
    // The plugin stopped and started again on what it stored.
    void Restart() {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXGreet") cQXGreet();
        mPlugin->SetClock([this] { return mNow; });
        ASSERT_TRUE(mPlugin->Init(4));
    }
    qxtest::cFormRoute Route(tHandler handler, const std::string& route, const char* title) {
        qxtest::cFormRoute r;
        r.handler = [this, handler](cHttpTransaction* t) { return ((*mPlugin).*handler)(t); };
        r.path = "/plugin/qxgreet/" + route;
        r.title = title;
        r.restart = [this] { Restart(); };
        return r;
    }
    Json::Value Shown(tHandler handler, const std::string& route,
                      const std::map<std::string, std::string>& query = {}) {
        return Call(handler, kGet, route, "", query).json;
    }
    // 0 or a stored message (1 to 5 are the first start's).
    static qxtest::cFieldExtra MessageOrNone() {
        return {[](const Json::Value& v) { return v.asInt64() == 0; },
                {{"a stored message", "3", true, Json::Value(3)}, {"no stored message", "999", false, Json::Value()}}};
    }
};

TEST_F(GreetForm, EveryFieldOfTheMessageFormIsRefusedNamingItOrStoredAsPosted) {
    const Json::Value added =
        Call(&cQXGreet::OnHttpGreeting, kPost, "config/greeting", R"({"id":-1,"category":"greet","msg":"probe"})").json;
    ASSERT_EQ(added["title"].asString(), "Add Greeting");
    ASSERT_EQ(added["result"].asString(), "Successful");
    const std::string id = Select("SELECT max(msgid) AS v FROM qxgreet_msg");
    qxtest::cFormRoute route = Route(&cQXGreet::OnHttpGreeting, "config/greeting", "Update Greeting");
    route.with["id"] = std::stoi(id);
    route.shown = [this, id] { return Shown(&cQXGreet::OnHttpGreeting, "data/greeting", {{"id", id}}); };
    route.extra["nextmsgid"] = MessageOrNone();
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxgreet"), "message"), route);
    qxtest::ProbeBodies(route);
}

TEST_F(GreetForm, EveryFieldOfTheSettingsFormsIsRefusedNamingItOrStoredAsPosted) {
    const struct {
        const char* form;
        const char* title;
        std::vector<const char*> messages;
    } forms[] = {
        {"greetsettings", "Update Greet Message Setup", {"currentGreetId", "currentMassGreetId"}},
        {"partsettings", "Update Part Message Setup", {"currentPartId", "currentMassPartId"}},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        qxtest::cFormRoute route = Route(&cQXGreet::OnHttpSettings, std::string("config/") + f.form, f.title);
        route.shown = [this, &f] { return Shown(&cQXGreet::OnHttpSettings, std::string("data/") + f.form); };
        for (const char* key : f.messages) route.extra[key] = MessageOrNone();
        qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxgreet"), f.form), route);
        qxtest::ProbeBodies(route);
    }
}

TEST_F(GreetForm, ThePluginSwitchTakesJsonTrueOrFalseOnly) {
    qxtest::cFormRoute route = Route(&cQXGreet::OnHttpPlugin, "config/plugin", "Update Greet Plugin Setup");
    route.shown = [this] { return Shown(&cQXGreet::OnHttpPlugin, "data/plugin"); };
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxgreet"), "plugin"), route);
    qxtest::ProbeBodies(route);
}

// A post changes only what it names; an id that no message has adds one, as -1 does.
TEST_F(GreetForm, AMessageIsChangedOnlyByWhatThePostNames) {
    ASSERT_TRUE(Exec("UPDATE qxgreet_msg SET nextmsgid=2 WHERE msgid=1"));
    const struct {
        const char* body;
        const char* title;
        const char* message;  // "" for a success
        const char* rows;     // msgid:category:msg:nextmsgid of every message from 1 on, after the post
    } cases[] = {
        {R"({"id":1,"msg":"hi"})", "Update Greeting", "", "1:greet:hi:2"},
        {R"({"id":"1","nextmsgid":0})", "Update Greeting", "", "1:greet:hi:0"},
        {R"({"id":1,"nextmsgid":6})", "Update Greeting", "nextmsgid must be 0 or name a stored message",
         "1:greet:hi:0"},
        {R"({"id":1,"category":null})", "Update Greeting", "category must be a text", "1:greet:hi:0"},
        {R"({"id":-2,"msg":"x"})", "Update Greeting", "id must be between -1 and 4294967295", "1:greet:hi:0"},
        {R"({"id":-1,"msg":"new","nextmsgid":1})", "Add Greeting", "", "1:greet:hi:0|6::new:1"},
        {R"({"id":4294967295,"category":"part"})", "Add Greeting", "", "1:greet:hi:0|6::new:1|7:part::0"},
        {R"({"id":50,"msg":"unknown id"})", "Update Greeting", "", "1:greet:hi:0|6::new:1|7:part::0|8::unknown id:0"},
        {R"({"msg":"no id"})", "Update Greeting", "", "1:greet:hi:0|6::new:1|7:part::0|8::unknown id:0|9::no id:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const qxtest::cRouteReply reply = Call(&cQXGreet::OnHttpGreeting, kPost, "config/greeting", c.body);
        EXPECT_EQ(reply.json["title"].asString(), c.title);
        if (*c.message == 0) {
            EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body;
        } else {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json["message"].asString(), c.message);
        }
        EXPECT_EQ(Select("SELECT msgid||':'||category||':'||msg||':'||nextmsgid AS v FROM qxgreet_msg "
                         "WHERE msgid=1 OR msgid>5 ORDER BY msgid"),
                  c.rows);
    }
}

}  // namespace
}  // namespace greettest
