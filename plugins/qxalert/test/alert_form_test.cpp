// The alert editor's form and the plugin's settings against their page: every field posted alone,
// inside and outside the limits the page states, is refused naming it with nothing changed or
// stored exactly as posted; bodies that are no form change nothing.
#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "alert_test_support.h"

namespace alerttest {
namespace {

class AlertForm : public AlertTest {
protected:
    void SetUp() override {
        AlertTest::SetUp();
        if (HasFatalFailure()) return;
        StartPlugin();
    }
    // The plugin stopped and started again on what it stored.
    void Restart() {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXAlert") cQXAlert();
        ASSERT_TRUE(mPlugin->Init(5));
        mApp->mPlugin = mPlugin.Get();
    }
    qxtest::cRouteReply Call(uint32 (cQXAlert::*handler)(cHttpTransaction*), int32 method, const std::string& route,
                             const std::string& body = "", const std::map<std::string, std::string>& query = {}) {
        return qxtest::CallRoute([this, handler](cHttpTransaction* t) { return ((*mPlugin).*handler)(t); }, method,
                                 "/plugin/qxalert/" + route, body, query);
    }
    Json::Value Shown(const std::string& route, const std::map<std::string, std::string>& query = {}) {
        return Call(&cQXAlert::OnHttpGet, cZKHttpRequest::kMethodGet, route, "", query).json;
    }
    qxtest::cRouteReply PostAlert(const std::string& body) {
        return Call(&cQXAlert::OnHttpPost, cZKHttpRequest::kMethodPost, "config/alert", body);
    }
    qxtest::cFormRoute Route(const std::string& route, const char* title) {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); };
        r.path = "/plugin/qxalert/" + route;
        r.title = title;
        r.restart = [this] { Restart(); };
        return r;
    }
    // An alert as the editor's own "Add" makes it; its id.
    std::string Add(const std::string& body) {
        const qxtest::cRouteReply added = PostAlert(body);
        EXPECT_EQ(added.json["title"].asString(), "Add Alert");
        EXPECT_EQ(added.json["result"].asString(), "Successful") << added.body;
        return Select("SELECT max(id) AS v FROM qxalert_alert");
    }
};

TEST_F(AlertForm, EveryFieldOfTheAlertFormIsRefusedNamingItOrStoredAsPosted) {
    const std::string id = Add(R"({"id":-1,"name":"probe","text":"$(name) did it","isenabled":true})");
    const uint32 image = AddMedia("a.png");
    qxtest::cFormRoute route = Route("config/alert", "Update Alert");
    route.with["id"] = std::stoi(id);
    route.shown = [this, id] { return Shown("data/alert", {{"id", id}}); };
    // The image and the sound: none (0) or a stored media file.
    for (const char* key : {"imageid", "sfxid"})
        route.extra[key] = {[](const Json::Value& v) { return v.asInt64() == 0; },
                            {{"a stored file", std::to_string(image), true, Json::Value(image)},
                             {"no stored file", std::to_string(image + 1), false, Json::Value()}}};
    // A font as the font list writes it, form-encoded (markup and other letters are written
    // escaped), and one the list offers, or the alert's own (a new one has none, "", the first probe).
    route.extra["fontfamily"] = {[](const Json::Value& v) { return v.asString().empty() || v.asString() == std::string(255, 'a'); },
                                 {{"a font of the list", R"("DejaVu+Sans")", true, "DejaVu+Sans"},
                                  {"an escaped font of the list", R"("A%26B+Mono")", true, "A%26B+Mono"},
                                  {"a plain name", R"("DejaVu Sans")", false, Json::Value()},
                                  {"upper-case escapes", R"("A%2BB")", false, Json::Value()},
                                  {"a font the list does not offer", R"("zzz-not-a-font")", false, Json::Value()},
                                  {"a name of the list in other letter case", R"("mono")", false, Json::Value()}}};
    // A text animation is one the editor lists, or the alert's own (a new one has none, ""; the
    // list's values are posted after the other probes).
    route.extra["textanim"] = {[](const Json::Value& v) {
                                   const std::string a = v.asString();
                                   return a.empty() || a == "none" || a == "bounce" || a == "flyin";
                               },
                               {{"an animation of the list", R"("flyin")", true, "flyin"},
                                {"another of the list", R"("none")", true, "none"},
                                {"one the list does not offer", R"("zzz-spin")", false, Json::Value()}}};
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxalert"), "alert"), route);
    qxtest::ProbeBodies(route);
}

TEST_F(AlertForm, ThePluginSwitchesTakeJsonTrueOrFalseOnly) {
    qxtest::cFormRoute route = Route("config/plugin", "Update Alert Setup");
    route.ok = "success";
    route.shown = [this] { return Shown("data/plugin"); };
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxalert"), "plugin"), route);
    qxtest::ProbeBodies(route);
}

// What a single field cannot say: ids that name no alert, a name the plugin has already; a new
// alert starts from a new alert's values and a change keeps what the post leaves out.
TEST_F(AlertForm, AnAlertIsChangedOnlyByWhatThePostNames) {
    const std::string first = Add(R"({"id":-1,"name":"first","text":"one","fontfamily":"Mono","fontsize":48,)"
                                  R"("isenabled":true,"enableOverlay":true,"shoutout":"hi","imagerot":90})");
    const Json::Value fresh = Shown("data/alert");
    Json::Value stored = Shown("data/alert", {{"id", first}});
    EXPECT_EQ(stored["plugin"], "qxalert") << "a new alert's plugin";
    EXPECT_EQ(stored["category"], "main");
    EXPECT_EQ(stored["imagetoken"], fresh["imagetoken"]);
    EXPECT_EQ(stored["imagexscale"], fresh["imagexscale"]);

    const struct {
        std::string body;
        const char* title;
        const char* message;  // "" for a success
    } cases[] = {
        {R"({"id":)" + first + R"(,"duration":7})", "Update Alert", ""},
        {R"({"id":")" + first + R"(","imagerot":359})", "Update Alert", ""},
        {R"({"id":)" + first + R"(,"imagerot":360})", "Update Alert", "imagerot must be between 0 and 359"},
        {R"({"id":)" + first + R"(,"name":"x","duration":-5})", "Update Alert",
         "duration must be between 0 and 4294967295"},
        {R"({"duration":7})", "Update Alert", "id must name a stored alert"},
        {R"({"id":0,"duration":7})", "Update Alert", "id must name a stored alert"},
        {R"({"id":999,"duration":7})", "Update Alert", "id must name a stored alert"},
        {R"({"id":"abc","duration":7})", "Update Alert", "id must be a whole number"},
        {R"({"id":-1,"name":"FIRST"})", "Add Alert", "name is already that of alert 1 of the plugin"},
        {R"({"id":4294967295,"name":"second","plugin":"other"})", "Add Alert", ""},
        {R"({"id":2,"plugin":"qxalert","name":"First"})", "Update Alert",
         "name is already that of alert 1 of the plugin"},
        {R"({"id":2,"name":"FIRST"})", "Update Alert", ""},
        {R"({"id":2,"name":"first2","plugin":"qxalert"})", "Update Alert", ""},
        {R"({"id":-1,"name":""})", "Add Alert", ""},
        {R"({"id":-1,"name":"","text":"again"})", "Add Alert", "name is already that of alert 3 of the plugin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const qxtest::cRouteReply reply = PostAlert(c.body);
        EXPECT_EQ(reply.json["title"].asString(), c.title);
        if (*c.message == 0) {
            EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body;
            continue;
        }
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["message"].asString(), c.message);
    }
    stored["duration"] = 7;
    stored["imagerot"] = 359;
    EXPECT_EQ(Shown("data/alert", {{"id", first}}), stored) << "only the duration and the rotation changed";
    EXPECT_EQ(Select("SELECT id||':'||plugin||':'||name AS v FROM qxalert_alert ORDER BY id"),
              "1:qxalert:first|2:qxalert:first2|3:qxalert:");
}

}  // namespace
}  // namespace alerttest
