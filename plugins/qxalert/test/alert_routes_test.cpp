// The alert editor's routes, the shipped alerts and the viewer-events widget.
#include <filesystem>
#include <fstream>

#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "alert_test_support.h"
#include "qxpluginweb.h"
#include "zktest_paths.h"

namespace alerttest {
namespace {

// Calls the plugin's web handlers directly and compares the JSON answers with the alert table, the
// settings and the messages sent. The base fixture writes the shipped alert list into the test's
// own web folder but leaves the start to the test, because the import happens at the start. The
// editor fixture swaps in an empty list and starts the plugin, so its tests begin with an empty
// table. The widget fixture adds an event log and the widget's definition, then looks at what a
// dashboard receives on connecting, on a fire and on a switch.
constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;
constexpr int32 kPut = cZKHttpRequest::kMethodPut;
constexpr int32 kDelete = cZKHttpRequest::kMethodDelete;
// Must equal the number of entries in the shipped default_alerts.json; the first import test names
// all 18 of them.
constexpr uint32 kShippedAlerts = 18;

// Reads in binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A web folder of the test's own whose alert list starts as the shipped one.
class AlertRoutes : public AlertTest {
protected:
    // The plugin is not started here: a test may still replace the list, and the start is what
    // imports it. The overlay key is set beforehand because the overlay address on the settings
    // page carries it.
    void SetUp() override {
        AlertTest::SetUp();
        if (HasFatalFailure()) return;
        mConfig->SetString(cAssetKey::FromText(QXPluginWeb::kOverlayKeySetting), "0123456789abcdef0123456789abcdef");
        WriteDefaults(ReadText(zktest::SourcePath("htlocal/plugin/qxalert/default_alerts.json")));
    }
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before a following StartPlugin reads it.
    void WriteDefaults(const std::string& text) {
        std::ofstream(mWeb + "/plugin/qxalert/default_alerts.json", std::ios::binary | std::ios::trunc) << text;
    }
    std::string Count() { return Select("SELECT count(*) AS v FROM qxalert_alert"); }
    // A setting that was not stored yet reads as false, so this also holds for a plugin that has
    // not imported anything.
    bool DefaultsLoaded() { return mPlugin->GetConfig()->GetBool(qxalert::kKeyLoadedDefaults, false); }

    // The caller picks the handler, so no routing takes place: a path the handler does not know
    // comes back with answered false. Some tests use this to send a POST to OnHttpGet, which
    // serves the delete and set routes.
    qxtest::cRouteReply Call(uint32 (cQXAlert::*handler)(cHttpTransaction*), int32 method, const std::string& path,
                             const std::string& body = "", const std::map<std::string, std::string>& query = {}) {
        cQXAlert* plugin = mPlugin.Get();
        return qxtest::CallRoute([plugin, handler](cHttpTransaction* t) { return (plugin->*handler)(t); }, method, path,
                                 body, query);
    }
    // Drops the status and the answered flag; tests that need those use Call.
    Json::Value Get(const std::string& route, const std::map<std::string, std::string>& query = {}) {
        return Call(&cQXAlert::OnHttpGet, kGet, "/plugin/qxalert/" + route, "", query).json;
    }
    Json::Value Post(const std::string& route, const std::string& body) {
        return Call(&cQXAlert::OnHttpPost, kPost, "/plugin/qxalert/" + route, body).json;
    }
    // The server's own announcement of a stored upload, or a client's PUT.
    qxtest::cRouteReply Put(const std::string& body, bool serverOwn) {
        // The transaction is built by hand because Call has no way to set mServerOwn, the flag
        // that tells the server's own announcement from a client's request.
        cHttpTransaction t;
        t.mRequest.mMethod = kPut;
        t.mRequest.mUrl = "/media/qxalert/a.png";
        t.mRequest.mBody.Assign(body.data(), body.size());
        t.mServerOwn = serverOwn;
        qxtest::cRouteReply reply;
        reply.answered = mPlugin->OnHttpMedia(&t) != 0;
        reply.body = t.mResponseBody.GetString();
        // The parse result is ignored on purpose: a body that is not JSON leaves the json member
        // without the expected values, and the checks then fail on those.
        Json::Reader().parse(reply.body, reply.json);
        return reply;
    }
    // Reads the value as text, so an id stored as a number is compared with a string such as "12".
    std::string Setting(const char* key) { return mPlugin->GetConfig()->GetString(cAssetKey::FromText(key)).GetString(); }
};

// The flag, not the number of rows, must decide whether to import. Otherwise an alert the streamer
// deleted would return at the next start.
TEST_F(AlertRoutes, AFirstStartImportsTheShippedAlertsOnceAndSetsTheFlag) {
    StartPlugin();
    EXPECT_EQ(Count(), std::to_string(kShippedAlerts));
    EXPECT_TRUE(DefaultsLoaded());
    // Every event of the channel has its enabled alert; the texts name their variables.
    for (const char* name : {"join", "part", "follow", "unfollow", "subscribe", "moderate", "host", "autohost", "unhost",
                             "hosting", "unhosting", "raid", "message", "nowPlaying", "killStreak", "deathStreak",
                             "activePoll", "nextQueued"})
        EXPECT_EQ(Select(std::string("SELECT isenabled || duration || fontfamily AS v FROM qxalert_alert WHERE name='") +
                         name + "'"),
                  "15000DejaVu Sans")
            << name;
    EXPECT_EQ(Select("SELECT text AS v FROM qxalert_alert WHERE name='raid'"),
              "$(name) is raiding with $(host_viewers) viewers!");
    // An entry can belong to another plugin; the import keeps the plugin named in the list.
    EXPECT_EQ(Select("SELECT plugin AS v FROM qxalert_alert WHERE name='nowPlaying'"), "qxmusic");
    // A second start imports nothing more, even after the streamer removed an alert.
    ASSERT_TRUE(Exec("DELETE FROM qxalert_alert WHERE name='join'"));
    // Makes a new plugin object on the same database, so only the stored flag can stop a second
    // import.
    StartPlugin();
    EXPECT_EQ(Count(), std::to_string(kShippedAlerts - 1));
}

// The import is all or nothing. In the last two cases the first entry is good on its own, so a
// count of 0 shows that it was taken back when the second failed.
TEST_F(AlertRoutes, AListThatCannotBeImportedWhollyImportsNothingAndIsTriedAgainAtTheNextStart) {
    const std::string entry = R"({"name":"a","text":"x"})";
    // The first three texts fail before an entry is looked at: wrong root, missing end, and a list
    // that is an object. The others fail at the second entry.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"array root", "[" + entry + "]"},
        {"broken text", R"({"alerts":[)" + entry},
        {"no list", R"({"alerts":{"a":1}})"},
        {"entry not an object", R"({"alerts":[)" + entry + R"(,7]})"},
        {"refused entry (same plugin and name)", R"({"alerts":[)" + entry + "," + entry + "]}"},
    };
    for (const auto& c : cases) {
        WriteDefaults(c.text);
        // Without this the message of the previous case would satisfy the log check of this one.
        ClearLines();
        StartPlugin();
        EXPECT_EQ(Count(), "0") << c.what;
        // A flag set after a failure would end the retries and leave the streamer without the
        // shipped alerts for good.
        EXPECT_FALSE(DefaultsLoaded()) << c.what;
        EXPECT_TRUE(LogContains("no alerts imported")) << c.what;
    }
    // Comments are allowed; the retry of the next start imports.
    WriteDefaults("// mine\n{\"alerts\":[" + entry + "]}");
    // The failed starts above left the flag unset, so this start tries again, and the comment line
    // in the list does not stop it.
    StartPlugin();
    EXPECT_EQ(Count(), "1");
    EXPECT_TRUE(DefaultsLoaded());
}

// A reset replaces the table and does not merge into it: deleted alerts return and edited texts
// are overwritten.
TEST_F(AlertRoutes, ResetBringsBackTheShippedSetOrKeepsTheTableWhenTheListFails) {
    StartPlugin();
    ASSERT_TRUE(Exec("DELETE FROM qxalert_alert WHERE name IN ('join','part')"));
    ASSERT_TRUE(Exec("UPDATE qxalert_alert SET text='mine' WHERE name='follow'"));
    const auto reset = [&] { return Call(&cQXAlert::OnHttpReset, kPost, "/plugin/qxalert/reset/alerts").json; };
    Json::Value answer = reset();
    EXPECT_EQ(answer["title"], "Reset Alerts");
    EXPECT_EQ(answer["result"], "success");
    EXPECT_EQ(Count(), std::to_string(kShippedAlerts));
    EXPECT_EQ(Select("SELECT text AS v FROM qxalert_alert WHERE name='follow'"), "$(name) is now following!");

    // Marks one alert as edited before the failing reset. If the table were emptied before the
    // list was checked, both the count and this text would be lost.
    ASSERT_TRUE(Exec("UPDATE qxalert_alert SET text='mine' WHERE name='follow'"));
    WriteDefaults("[]");
    EXPECT_EQ(reset()["result"], "Failed");
    EXPECT_EQ(Count(), std::to_string(kShippedAlerts));
    EXPECT_EQ(Select("SELECT text AS v FROM qxalert_alert WHERE name='follow'"), "mine");
}

// Starts from an empty table, so the first alert a test adds gets id 1, which several bodies below
// rely on.
class AlertEditor : public AlertRoutes {
protected:
    void SetUp() override {
        AlertRoutes::SetUp();
        if (HasFatalFailure()) return;
        // Must come after the base SetUp, which writes the shipped list, and before StartPlugin,
        // which imports it. The list is valid but empty, so the import succeeds with no rows.
        WriteDefaults(R"({"alerts":[]})");
        StartPlugin();
    }
};

TEST_F(AlertEditor, TheGridPagesTheAlertsAndRefusesAnUnknownSortColumn) {
    // The zero-padded number makes the order by name the order of creation.
    for (int i = 0; i < 25; ++i) AddAlert(cZKString::Formatted("alert%02d", i).GetString());
    Json::Value page = Get("data/alerts", {{"rows", "10"}, {"page", "3"}, {"sidx", "name"}, {"sord", "asc"}});
    // With 25 alerts and 10 rows a page there are three pages. The third skips 20 and holds the
    // last five, alert20 to alert24.
    EXPECT_EQ(page["total"].asDouble(), 3.0);
    EXPECT_EQ(page["page"].asUInt(), 3u);
    EXPECT_EQ(page["records"].asUInt(), 25u);
    ASSERT_EQ(page["rows"].size(), 5u);
    EXPECT_EQ(page["rows"][0]["cell"][3], "alert20");
    // The sort column comes from the query, so a name that is not a known column is answered with
    // 400 and not passed on.
    const auto refused = Call(&cQXAlert::OnHttpGet, kGet, "/plugin/qxalert/data/alerts", "", {{"sidx", "x;"}});
    EXPECT_EQ(refused.status, 400);
}

// The steps run in order on one table: the first makes alert 1, the third changes it, and the
// refused ones must leave a single row behind.
TEST_F(AlertEditor, AlertsAreReadAddedUpdatedAndDeleted) {
    Json::Value fresh = Get("data/alert");
    EXPECT_EQ(fresh["plugin"], "qxalert");
    EXPECT_EQ(fresh["category"], "main");
    EXPECT_EQ(fresh["name"], "");

    // An id of -1 asks for a new alert. Everything else here, including a body that cannot be read
    // or has no id, is answered as a failed update. The id may be a number or its text, as in "1".
    const struct {
        std::string body;
        const char* title;
        const char* result;
    } steps[] = {
        {R"({"id":-1,"name":"cheer","text":"$(name) cheered","isenabled":true})", "Add Alert", "Successful"},
        {R"({"id":-1,"name":"cheer","text":"again"})", "Add Alert", "Failed"},  // same plugin and name
        {R"({"id":"1","name":"cheer","text":"changed","isenabled":true})", "Update Alert", "Successful"},
        {R"({"id":999,"name":"ghost"})", "Update Alert", "Failed"},
        {R"({"name":"no id"})", "Update Alert", "Failed"},
        {R"([1,2])", "Update Alert", "Failed"},
        {"not json", "Update Alert", "Failed"},
    };
    for (const auto& s : steps) {
        Json::Value answer = Post("config/alert", s.body);
        EXPECT_EQ(answer["title"], s.title) << s.body;
        EXPECT_EQ(answer["result"], s.result) << s.body;
    }
    EXPECT_EQ(Count(), "1");
    Json::Value stored = Get("data/alert", {{"id", "1"}});
    EXPECT_EQ(stored["name"], "cheer");
    EXPECT_EQ(stored["text"], "changed");

    // Deleting is a POST served by OnHttpGet, with the id in the query and no body. The second
    // call fails because the row has gone, so deleting twice does not look like a success.
    const auto remove = [&] {
        return Call(&cQXAlert::OnHttpGet, kPost, "/plugin/qxalert/delete/alert", "", {{"id", "1"}}).json["result"];
    };
    EXPECT_EQ(remove(), "Successful");
    EXPECT_EQ(remove(), "Failed");
    EXPECT_EQ(Count(), "0");
    // A path below none of the handler's routes is not answered.
    EXPECT_FALSE(Call(&cQXAlert::OnHttpGet, kGet, "/plugin/qxalert/other").answered);
    EXPECT_FALSE(Call(&cQXAlert::OnHttpPost, kPost, "/plugin/qxalert/other", "{}").answered);
}

// Covers three posts to the settings: one that leaves a switch out, one whose root is an array and
// one with broken text. None of them may switch anything off.
TEST_F(AlertEditor, TheSettingsShowTheKeyedOverlayAddressAndAnUnreadableBodyChangesNothing) {
    Json::Value data = Get("data/plugin");
    EXPECT_EQ(data["pluginEnabled"], true);
    EXPECT_EQ(data["enableWidget_viewerevents"], true);
    EXPECT_EQ(data["overlay"], "http://127.0.0.1:8080/overlay.html?key=0123456789abcdef0123456789abcdef");

    Json::Value answer = Post("config/plugin", R"({"pluginEnabled":true})");
    EXPECT_EQ(answer["title"], "Update Alert Setup");
    EXPECT_EQ(answer["result"], "success");
    // What the post leaves out keeps its value.
    EXPECT_EQ(Get("data/plugin")["enableWidget_viewerevents"], true);
    for (const char* body : {"[true]", "{broken"}) {
        EXPECT_EQ(Post("config/plugin", body)["result"], "Failed") << body;
        // A body treated as an empty form would read as the switch being off; the plugin must
        // still be enabled after the refusal.
        EXPECT_TRUE(mPlugin->IsEnabled()) << body;
    }
}

// An empty font list is not kept, so fonts that turn up later are found without a restart. A list
// that holds one is kept, which the call counter shows.
TEST_F(AlertEditor, AnimationsAndFontsAreListedAndAFontListIsCachedOnlyWhenItHoldsOne) {
    Json::Value anims = Get("options/anims");
    ASSERT_EQ(anims.size(), 3u);
    EXPECT_EQ(anims[1]["text"], "Bouncey");
    EXPECT_EQ(anims[2]["value"], "flyin");

    int calls = 0;
    std::vector<std::string> families;
    // The source captures both locals by reference, so assigning families below changes what the
    // next call returns.
    mPlugin->SetFontSource([&] {
        ++calls;
        return families;
    });
    EXPECT_EQ(Get("options/fonts").size(), 0u);
    EXPECT_EQ(Get("options/fonts").size(), 0u);
    EXPECT_EQ(calls, 2);  // an empty list is asked for again
    families = {"@Vertical", "A&B Mono", "DejaVu Sans"};
    Json::Value fonts = Get("options/fonts");
    // Three families go in and two come out: the one starting with @ is left out. The text stays
    // readable while the value is form-encoded, so "&" becomes %26 and a blank becomes "+".
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0]["text"], "A&B Mono");
    EXPECT_EQ(fonts[0]["value"], "A%26B+Mono");
    EXPECT_EQ(fonts[1]["text"], "DejaVu Sans");
    EXPECT_EQ(fonts[1]["value"], "DejaVu+Sans");
    EXPECT_EQ(Get("options/fonts"), fonts);
    // Two calls met the empty list and one the filled list; the last request was answered from the
    // kept copy.
    EXPECT_EQ(calls, 3);
}

// The form posts a font as the font list's value ("DejaVu+Sans"); the stored name is plain, and the
// form gets it back as that same value so its choice is selected again. A value the list would
// not write (a plain name, as the shipped alerts hold it) would come back as another text: refused.
TEST_F(AlertEditor, AStoredFontComesBackAsTheValueOfItsChoice) {
    // A plain "DejaVu Sans" is refused because its encoded form has a "+" where the blank is.
    // "Mono" passes because encoding leaves it as it is.
    const struct {
        const char* posted;
        const char* stored;  // null: refused
        const char* shown;
    } cases[] = {
        {"DejaVu+Sans", "DejaVu Sans", "DejaVu+Sans"},
        {"DejaVu Sans", nullptr, nullptr},
        {"A%26B+Mono", "A&B Mono", "A%26B+Mono"},
        {"Mono", "Mono", "Mono"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name per case keeps the rule against two alerts with the same plugin and name
        // from refusing the post.
        const std::string name = "font" + std::to_string(++n);
        const std::string body = R"({"id":-1,"name":")" + name + R"(","fontfamily":")" + c.posted + R"("})";
        if (c.stored == nullptr) {
            EXPECT_EQ(Post("config/alert", body)["message"],
                      "fontfamily must be a value of the font list (form-encoded)");
            EXPECT_EQ(Select("SELECT count(*) AS v FROM qxalert_alert WHERE name='" + name + "'"), "0");
            continue;
        }
        ASSERT_EQ(Post("config/alert", body)["result"], "Successful") << c.posted;
        // Posted, stored and shown are three separate checks: "A%26B+Mono" is stored as "A&B Mono"
        // and comes back as "A%26B+Mono".
        EXPECT_EQ(Select("SELECT fontfamily AS v FROM qxalert_alert WHERE name='" + name + "'"), c.stored) << c.posted;
        const std::string id = Select("SELECT id AS v FROM qxalert_alert WHERE name='" + name + "'");
        EXPECT_EQ(Get("data/alert", {{"id", id}})["fontfamily"], c.shown) << c.posted;
    }
}

// A font is one the font list offers, or the alert's own already (a font since removed from the
// machine stays with its alert); any while the list cannot be read (fontconfig knows no font).
TEST_F(AlertEditor, AFontIsOneTheListOffersOrTheAlertsOwn) {
    // The font is written straight to the table, past the form, which stands for a font that has
    // since left the machine.
    const uint32 id = AddAlert("gone", [](cQXAlert_Alert& a) { a.mFontFamily.Set("Gone Font"); });
    const std::string idText = std::to_string(id);
    const auto font = [&] { return Select("SELECT fontfamily AS v FROM qxalert_alert WHERE id=" + idText); };
    // The order matters, because the alert's own font changes along the way. "Gone+Font" passes
    // while it is the stored one and is refused after "Mono" has replaced it. "Mono+" stands for
    // the name with a blank at its end, which is not the listed font.
    const struct {
        const char* posted;
        const char* stored;  // null: refused, nothing changed
    } cases[] = {
        {"zzz-not-a-font", nullptr}, {"Gone+Font", "Gone Font"}, {"mono", nullptr}, {"Mono", "Mono"},
        {"Gone+Font", nullptr},      {"A%26B+Mono", "A&B Mono"}, {"Mono+", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posted);
        const std::string before = font();
        const Json::Value answer = Post("config/alert", R"({"id":)" + idText + R"(,"fontfamily":")" + c.posted + R"("})");
        if (c.stored == nullptr) {
            EXPECT_EQ(answer["message"], "fontfamily must be a font the list offers");
            EXPECT_EQ(font(), before);
        } else {
            EXPECT_EQ(answer["result"], "Successful");
            EXPECT_EQ(font(), c.stored);
        }
    }
    // No font list: the editor offers none to choose from, and a post keeps to the encoding rule only.
    mFonts.clear();
    StartPlugin();
    EXPECT_EQ(Post("config/alert", R"({"id":)" + idText + R"(,"fontfamily":"zzz-not-a-font"})")["result"], "Successful");
    EXPECT_EQ(font(), "zzz-not-a-font");
}

// The answer puts the outcome of each output into words. The chat is skipped because this alert
// has no shout-out; the widget succeeds because its event output is on.
TEST_F(AlertEditor, ATestFireSaysWhatEachOutputDid) {
    const uint32 follow = AddAlert("follow", [](cQXAlert_Alert& a) { a.mEnableEvent.Set(true); });
    const auto test = [&](const std::string& body) {
        return Call(&cQXAlert::OnHttpTestAlert, kPost, "/plugin/qxalert/test", body).json;
    };
    Json::Value answer = test(R"({"id":"follow"})");
    EXPECT_EQ(answer["title"], "TestAlert");
    EXPECT_EQ(answer["result"], "alert overlay: success; alert chat: skipped; alert widget: success");
    EXPECT_EQ(mPlugin->QueuedCount(cZKString("default")), 1u);
    EXPECT_EQ(Variable("name"), "Joe_Tester");
    EXPECT_EQ(test(R"({"id":"follow","nick":"zoe"})")["result"],
              "alert overlay: success; alert chat: skipped; alert widget: success");
    EXPECT_EQ(Variable("name"), "zoe");
    EXPECT_EQ(test(R"({"id":"nothing"})")["result"], "Failed - alert not found");
    // The alerts page posts its fields as JSON texts; other callers give the id as a number or
    // in the query.
    const std::string id = std::to_string(follow);
    // The same id once as JSON text and once as a number; both must reach the alert that the name
    // "follow" finds.
    for (const std::string& body : {R"({"id":")" + id + R"("})", R"({"id":)" + id + "}"})
        EXPECT_EQ(test(body)["result"], "alert overlay: success; alert chat: skipped; alert widget: success") << body;
    EXPECT_EQ(Call(&cQXAlert::OnHttpTestAlert, kPost, "/plugin/qxalert/test", "", {{"id", "follow"}}).json["result"],
              "alert overlay: success; alert chat: skipped; alert widget: success");
}

// A test fire that shows nothing says why: no such alert, the alert switched off, or the whole
// plugin switched off (whatever the alert).
TEST_F(AlertEditor, ATestFireThatFiresNothingSaysWhy) {
    AddAlert("follow");
    AddAlert("quiet", [](cQXAlert_Alert& a) { a.mIsEnabled.Set(false); });
    // The plugin switch is looked at first: with it off, even an id that names no alert is
    // answered with the plugin being off.
    const struct {
        bool pluginOn;
        const char* id;
        const char* result;
    } cases[] = {
        {true, "follow", "alert overlay: success; alert chat: skipped; alert widget: skipped"},
        {true, "nothing", "Failed - alert not found"},
        {true, "quiet", "Failed - the alert is switched off"},
        {false, "follow", "Failed - the Alerts plugin is off"},
        {false, "quiet", "Failed - the Alerts plugin is off"},
        {false, "nothing", "Failed - the Alerts plugin is off"},
    };
    for (const auto& c : cases) {
        // Set for every case, so a row does not depend on the state the previous one left.
        mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, c.pluginOn);
        // No tick runs in the loop, so the queue keeps the earlier alert; the check compares with
        // this count and not with zero.
        const size_t queued = mPlugin->QueuedCount(cZKString("default"));
        const Json::Value answer =
            Call(&cQXAlert::OnHttpTestAlert, kPost, "/plugin/qxalert/test", std::string(R"({"id":")") + c.id + "\"}")
                .json;
        EXPECT_EQ(answer["title"], "TestAlert") << c.id;
        EXPECT_EQ(answer["result"], c.result) << c.pluginOn << " " << c.id;
        // An answer that does not begin with "Failed" means something was fired, and just then the
        // queue must have grown by one.
        const bool fired = std::string(c.result).rfind("Failed", 0) != 0;
        EXPECT_EQ(mPlugin->QueuedCount(cZKString("default")), queued + (fired ? 1 : 0)) << c.pluginOn << " " << c.id;
    }
}

// A short body names a chosen media file under its kind, and the id is kept as a setting. A body
// that describes a stored file creates a media row, but only when the server itself sent it.
TEST_F(AlertEditor, TheMediaRouteKeepsAChoiceAndRecordsOnlyTheServersOwnUploads) {
    EXPECT_TRUE(Put(R"({"image_files":"12"})", false).answered);
    EXPECT_EQ(Setting("imageid"), "12");
    EXPECT_TRUE(Put(R"({"sfx_files":"7"})", false).answered);
    EXPECT_EQ(Setting("sfxid"), "7");

    const std::string stored =
        R"({"asset":"image_files","filename":"/media/qxalert/a.png","mimetype":"image/png","size":4,"id":3})";
    // A client's announcement records no row.
    Put(stored, false);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media"), "0");
    const auto own = Put(stored, true);
    ASSERT_TRUE(own.answered);
    // The row's id is taken from the answer and not from the posted "id":3, because the row gets
    // its id when it is recorded.
    const std::string id = std::to_string(own.json["id"].asUInt());
    EXPECT_EQ(Select("SELECT filename AS v FROM qxmedia_media WHERE id=" + id), "/media/qxalert/a.png");
    // The announced upload also becomes the current choice and replaces the 12 set above.
    EXPECT_EQ(Setting("imageid"), id);
    // The removal and the file itself are the web server's.
    EXPECT_FALSE(Call(&cQXAlert::OnHttpMedia, kDelete, "/media/qxalert", "", {{"id", id}}).answered);
    EXPECT_FALSE(Call(&cQXAlert::OnHttpMedia, kGet, "/media/qxalert/a.png").answered);
}

// The image and sound fields' "Remove" (DELETE ?id=n): a file that an effect or another alert
// plays too is refused, naming them, and every row keeps it; a file that only the alert whose
// form asks names is forgotten by it and left to the web server to remove.
TEST_F(AlertEditor, TheUploadsRemoveKeepsAFileThatAnEffectOrAnotherAlertPlays) {
    // The table of the sound effects belongs to another plugin that does not run here, so the test
    // creates it with the columns it fills.
    ASSERT_TRUE(Exec("CREATE TABLE qxsfx_sfx (sfxid INTEGER PRIMARY KEY, suffix VARCHAR (64) NOT NULL, mediaid INTEGER)"));
    struct cCase {
        const char* mFile;
        std::vector<const char*> mAlerts;  // the alerts that show or play it, the asking one first
        const char* mEffect;               // an effect that plays it, or ""
        const char* mSaid;                 // in the refusal; "" when it goes
    };
    // The request carries the media id and no alert id. One alert that names the file does not
    // stop the removal, two do, and one effect is enough. The refusal lists effects before alerts.
    const std::vector<cCase> cases = {
        {"own.png", {"follow"}, "", ""},
        {"none.png", {}, "", ""},
        {"shared.png", {"raid", "host"}, "", "is used by the alert \"raid\", the alert \"host\""},
        {"played.png", {"cheer"}, "boop", "is used by the sound effect \"boop\", the alert \"cheer\""},
        {"effectonly.png", {}, "beep", "is used by the sound effect \"beep\""},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mFile);
        const std::string path = std::string("/media/qxalert/") + c.mFile;
        const uint32 media = AddMedia(path.c_str());
        const std::string id = std::to_string(media);
        std::vector<std::string> alerts;
        for (const char* name : c.mAlerts) {
            // The first shows it as its image, the others play it as their sound.
            const bool image = alerts.empty();
            alerts.push_back(std::to_string(AddAlert(name, [&](cQXAlert_Alert& a) {
                (image ? a.mImageId : a.mSfxId).Set(media);
            })));
        }
        if (*c.mEffect) {
            ASSERT_TRUE(Exec(std::string("INSERT INTO qxsfx_sfx (suffix, mediaid) VALUES ('") + c.mEffect + "', " + id + ")"));
        }
        const auto reply = Call(&cQXAlert::OnHttpMedia, kDelete, "/media/qxalert", "", {{"id", id}});
        const bool goes = std::string(c.mSaid).empty();
        // An unanswered request means the plugin agrees and leaves the work to the web server; a
        // refusal is an answer with status 400.
        EXPECT_EQ(reply.answered, !goes) << "the web server removes the row and the file";
        if (!goes) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json["title"].asString(), "Remove Media") << reply.body;
            EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.body;
            // For shared.png this reads: /media/qxalert/shared.png is used by the alert "raid",
            // the alert "host"; choose another file there first.
            EXPECT_EQ(reply.json["message"].asString(), path + " " + c.mSaid + "; choose another file there first");
        }
        for (const std::string& alert : alerts)
            EXPECT_EQ(Select("SELECT imageid + sfxid AS v FROM qxalert_alert WHERE id=" + alert), goes ? "0" : id) << alert;
        // Holds in both outcomes, because the handler itself does not delete the media row even
        // when it lets the removal go ahead.
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE id=" + id), "1");
    }
}

// Switching on sends nothing. Switching off must send one message that expires the preview, or it
// would stay on the overlay.
TEST_F(AlertEditor, SwitchingTheLiveEditorOffRemovesThePreview) {
    const auto set = [&](const char* value) {
        return Call(&cQXAlert::OnHttpGet, kPost, "/plugin/qxalert/set/config", "",
                    {{"id", "1"}, {"field", "enableLiveEditor"}, {"value", value}})
            .json;
    };
    Json::Value answer = set("true");
    EXPECT_EQ(answer["title"], "Set something");
    EXPECT_EQ(answer["result"], "success");
    EXPECT_TRUE(mWs->mSent.empty());
    set("false");
    ASSERT_EQ(Sent().size(), 1u);
    // The expiring message names the preview by a fixed id, so an alert that is being shown keeps
    // its place.
    EXPECT_EQ(Sent()[0]["id"].asUInt(), 2166095131u);
    EXPECT_EQ(Sent()[0]["expire"], true);
    // Another field is refused by name, and nothing is sent.
    const auto other = Call(&cQXAlert::OnHttpGet, kPost, "/plugin/qxalert/set/config", "",
                            {{"id", "1"}, {"field", "enableOther"}, {"value", "true"}});
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(other.json["message"], "enableOther is not a setting this route changes");
    // Still the one message from before: a refused field must have no side effect on the overlay.
    EXPECT_EQ(Sent().size(), 1u);
}

// --- The viewer-events widget ---------------------------------------------------------------------

class ViewerEvents : public AlertEditor {
protected:
    // The log path is set before a dashboard connects, as connecting is what replays the log.
    // GetWidgetStatus hands the plugin the widget's definition, whose address is expected in the
    // "add" message.
    void SetUp() override {
        AlertEditor::SetUp();
        if (HasFatalFailure()) return;
        mLog = Path("events.log");
        mConfig->SetString(cAssetKey::FromText("qxlog_eventslog"), mLog.c_str());
        Json::Value widgets = qxtest::WidgetDefinitions("qxalert_events", "/plugin/qxalert/events.html");
        mPlugin->GetWidgetStatus(widgets);
    }
    // Acts as a dashboard that has just connected. The event is a temporary that lives until the
    // call returns.
    void Connect() {
        mPlugin->OnWSProtocolFlowControl(qxtest::ConnectionEvent(cZKEvent_OnConnection::kSuccess, "ChirpadooWS").Get());
    }
    // The dashboard messages sent since the last call.
    std::vector<Json::Value> Widget() {
        // Keeps the messages that begin with the dashboard's protocol name, cuts that off and
        // parses the rest. The whole list is then emptied, so overlay messages sent in the
        // meantime are dropped too.
        std::vector<Json::Value> out;
        const std::string head = "ChirpadooWS ";
        for (const std::string& line : mWs->mSent) {
            if (line.compare(0, head.size(), head) != 0) continue;
            Json::Value message;
            EXPECT_TRUE(Json::Reader().parse(line.substr(head.size()), message)) << line;
            out.push_back(message);
        }
        mWs->mSent.clear();
        return out;
    }
    std::string mLog;
};

// The replay reads the end of the log, where the first line may be cut, so that line is not
// trusted even when the file fits. Of three lines two are shown.
TEST_F(ViewerEvents, AShownWidgetIsPlacedAndGetsTheEndOfTheEventLog) {
    // 300 bytes in three lines: the whole file fits, and its first line is dropped all the same.
    std::string first = "[2024.03.05-21:07:00.000] join qxtwitch 1 first" + std::string(150, 'x') + "\n";
    const std::string second = "[2024.03.05-21:07:09.123] follow qxtwitch 42 a  b \n";
    std::string third = "[2024.03.05-21:08:00.000] raid qx nope <x>\n";
    // Pads the first line in front of its line end. The lines have 198, 51 and 43 bytes, 292
    // together, so eight more are put in to make 300.
    first.insert(first.size() - 1, std::string(300 - first.size() - second.size() - third.size(), 'y'));
    std::ofstream(mLog, std::ios::binary) << first << second << third;
    ASSERT_EQ(std::filesystem::file_size(mLog), 300u);

    // The times in the log are UTC: 21:07:09 must give 1709672829 in both zones. A conversion by
    // local time would give two different values.
    for (const char* zone : {"America/New_York", "Asia/Tokyo"}) {
        setenv("TZ", zone, 1);
        tzset();
        Connect();
        std::vector<Json::Value> sent = Widget();
        // Connecting sends five messages in a fixed order: add, position, size, clear, items. The
        // clear comes before the items, so a second connection does not show them twice.
        ASSERT_EQ(sent.size(), 5u) << zone;
        EXPECT_EQ(sent[0]["feed"], "dashboard");
        EXPECT_EQ(sent[0]["service"], "qxalert");
        EXPECT_EQ(sent[0]["widget"], "qxalert_events");
        EXPECT_EQ(sent[0]["control"], "add");
        EXPECT_EQ(sent[0]["data"]["src"], "/plugin/qxalert/events.html");
        EXPECT_EQ(sent[1]["control"], "widgetPosition");
        EXPECT_EQ(sent[2]["control"], "widgetSize");
        EXPECT_EQ(sent[3]["feed"], "qxalert_events");
        EXPECT_EQ(sent[3]["control"], "clear");
        EXPECT_EQ(sent[4]["control"], "items");
        const Json::Value& items = sent[4]["data"];
        ASSERT_EQ(items.size(), 2u) << zone;
        EXPECT_EQ(items[0]["ts"].asUInt64(), 1709672829u) << zone;
        EXPECT_EQ(items[0]["event"], "follow");
        EXPECT_EQ(items[0]["viewerid"].asUInt(), 42u);
        EXPECT_EQ(items[0]["icon"], "/plugin/qxtwitch/icon-64.png");
        // The blank at the end of the line is cut off while the two inside the message stay.
        EXPECT_EQ(items[0]["msg"], "a  b");
        EXPECT_EQ(items[1]["icon"], "/images/icons/chirpadoo-64.png");
        // "nope" is not a number, so the viewer id is 0 and the line is still shown. The service
        // qx gets the general icon, and the message is escaped for HTML.
        EXPECT_EQ(items[1]["viewerid"].asUInt(), 0u);
        EXPECT_EQ(items[1]["msg"], "&lt;x&gt;");
    }
    // The zone belongs to the whole process, so it is put back before other tests run.
    unsetenv("TZ");
    tzset();

    // Without a log the widget is placed and nothing is replayed.
    std::filesystem::remove(mLog);
    Connect();
    std::vector<Json::Value> sent = Widget();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["control"], "widgetSize");
}

// Place and size are stored by the feed and come back at the next connection. The third message
// has a width that is no number and must not disturb the stored 300; the last has an unknown
// control and is ignored.
TEST_F(ViewerEvents, PlaceAndSizeAreStoredAndSentBackAndOnlyWholeNumbersCount) {
    const auto feed = [&](const char* text) {
        Json::Value message;
        ASSERT_TRUE(Json::Reader().parse(text, message));
        mPlugin->OnWidgetFeed(message);
    };
    feed(R"({"feed":"qxalert_events","control":"widgetSize","message":{"width":300,"height":200}})");
    feed(R"({"feed":"qxalert_events","control":"widgetPosition","message":{"top":40,"left":12}})");
    feed(R"({"feed":"qxalert_events","control":"widgetSize","message":{"width":"big","height":200}})");
    feed(R"({"feed":"qxalert_events","control":"other"})");
    Connect();
    std::vector<Json::Value> sent = Widget();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1]["data"]["top"], 40);
    EXPECT_EQ(sent[1]["data"]["left"], 12);
    EXPECT_EQ(sent[2]["data"]["width"], 300);
    EXPECT_EQ(sent[2]["data"]["height"], 200);
}

TEST_F(ViewerEvents, AFireAddsAnItemWhileTheWidgetIsOnAndTheSwitchAddsAndRemovesIt) {
    AddAlert("follow", [](cQXAlert_Alert& a) { a.mEnableEvent.Set(true); });
    Connect();
    // Throws away the messages that placed the widget, so the next call returns just what the fire
    // sent.
    Widget();
    EXPECT_EQ(mPlugin->TriggerAlert(cZKString("follow"), 0, cZKString("qxyoutube"), cZKString(""), 5, cZKString("a<b")) &
                  0x10,
              0x10);
    std::vector<Json::Value> sent = Widget();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["control"], "items");
    EXPECT_EQ(sent[0]["data"][0]["icon"], "/plugin/qxyoutube/icon-64.png");
    // The viewer's name becomes part of a page, so "<" arrives as an entity.
    EXPECT_EQ(sent[0]["data"][0]["msg"], "a&lt;b");
    EXPECT_EQ(sent[0]["data"][0]["viewerid"].asUInt(), 5u);

    // Off: removed at once; a fire still reports its widget bit and sends nothing.
    Post("config/plugin", R"({"pluginEnabled":true,"enableWidget_viewerevents":false})");
    sent = Widget();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["control"], "remove");
    // The same post again must send nothing, since a "remove" goes out when the switch changes and
    // not whenever it is posted.
    Post("config/plugin", R"({"pluginEnabled":true,"enableWidget_viewerevents":false})");
    EXPECT_TRUE(Widget().empty());
    EXPECT_EQ(mPlugin->TriggerAlert(cZKString("follow"), 0, cZKString("qx"), cZKString(""), 0, cZKString("z")) & 0x10,
              0x10);
    EXPECT_TRUE(Widget().empty());
    // On again: added with its place and size.
    Post("config/plugin", R"({"pluginEnabled":true,"enableWidget_viewerevents":true})");
    sent = Widget();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0]["control"], "add");
}

}  // namespace
}  // namespace alerttest
