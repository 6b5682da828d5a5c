// Every built-in plugin started by the plugin host in one process, behind the real web server, with
// the store refusing the save of a settings route: the answer is a 503 saying nothing was stored,
// and neither the page's data nor the settings the plugin acts on move. The routes come from the
// web server's own table, so a settings route added later is caught until it has a row here.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin_services_fixture.h"
#include "audio_test_util.h"
#include "config_model.h"
#include "dbtest_failingwrites.h"
#include "dbtest_support.h"
#include "qxdatabase.h"
#include "qxplugin_registry.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkaudio_fmod.h"
#include "zkkeys.h"
#include "zknetman.h"
#include "zktest_paths.h"

namespace {

// The test's own routes, so that one client runs a row's steps in order: the store made to refuse
// its writes or take them again, and a settings row as stored (the body names it): the program's
// own with what goes with it, the viewer records (the streamer's is written with the admin and
// first-install pages) and the first-install flag as the program runs with it (`running`).
// A body "batch" refuses them too, with every request delivered meanwhile sharing the batch of a
// chat read delivered before it in the same pass (a handler ahead of the web server's opens it, as
// the chat read's handlers do): the route's save goes into the batch, and the batch's commit fails.
class cStoreControl : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    cStoreControl(const std::string& db, std::function<std::string()> running)
        : mRaw(db), mRunning(std::move(running)) {}
    uint32 Refuse(cHttpTransaction* t) {
        const std::string body(t->mRequest.mBody.GetString(), t->mRequest.mBody.Length());
        dbtest::cFailingWrites::Refuse(body != "off");
        mInBatch = body == "batch";
        return static_cast<uint32>(t->SetJson(Json::Value(true)));
    }
    uint32 OnPacket(cZKEvent_OnPacket*) {
        if (mInBatch) {
            EXPECT_TRUE(qxdb::BatchUntilDeliveryEnd());
        }
        return 0;
    }
    uint32 Stored(cHttpTransaction* t) {
        const std::string name(t->mRequest.mBody.GetString(), t->mRequest.mBody.Length());
        std::string stored = mRaw.Query("SELECT data FROM qxconfig WHERE name='" + name + "'");
        if (name == "chirpadoo")
            stored += "\nviewers: " + mRaw.Query("SELECT nick FROM qxviewer ORDER BY qxviewerid") + "\n" + mRunning();
        return static_cast<uint32>(t->SetJson(Json::Value(stored)));
    }

private:
    dbtest::cRawDb mRaw;
    std::function<std::string()> mRunning;
    bool mInBatch = false;
};

class RefusedSaveTest : public apptest::cPluginServicesFixture<cVQWebSocketD> {
protected:
    void SetUp() override {
        cPluginServicesFixture::SetUp();
        if (HasFatalFailure()) return;
        StartPluginServices();
        if (HasFatalFailure()) return;
        mAppConfig->Load(cAssetKey::FromText("chirpadoo"));  // no row yet: keeps the name for the save
        // A fresh install: the first-install page is shown until its post is stored.
        mAppConfig->SetBool(cAssetKey::FromText("enableFirstInstall"), true);
        mFw->GetConfig()->SetBool(cAssetKey::FromText("enableFirstInstall"), true);
        mApp->RegisterRoutes(mHttpd.Get());
        StartEveryPlugin();
        if (HasFatalFailure()) return;
        mPort = StartPlain();
    }
    void TearDown() override {
        dbtest::cFailingWrites::Refuse(false);
        if (mBatchOpener.Get() != nullptr) mHandler->RemoveHandler(kEID_OnPacket, mBatchOpener.Get());
        if (mControl.Get() != nullptr) mHttpd->RemoveUrlHandlers(mControl.Get());
        cPluginServicesFixture::TearDown();
    }

    static Json::Value ReadJsonText(const std::string& text) {
        Json::Value v;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(text);
        if (!Json::parseFromStream(reader, in, &v, &errors)) return Json::Value("<not json>");
        return v;
    }
    // The web server's route table: each path with the methods it takes.
    std::map<std::string, std::set<std::string>> RouteTable() {
        std::map<std::string, std::set<std::string>> table;
        const Json::Value answer = ReadJsonText(Get(mPort, "/routes")["body"].asString());
        for (const Json::Value& r : answer["routes"])
            for (const Json::Value& m : r["methods"]) table[r["path"].asString()].insert(m.asString());
        return table;
    }

    // The control routes (cStoreControl).
    void AddControlRoutes() {
        mControl = new ZK_NEW(kMemMisc, "cStoreControl") cStoreControl(mRoot + "/chirpadoo.db", [this] {
            return "first install: " + std::to_string(AppFlag("enableFirstInstall")) + " " +
                   std::to_string(mFw->GetConfig()->GetBool(cAssetKey::FromText("enableFirstInstall"), false));
        });
        mHttpd->AddUrlHandler(cZKString("/zzcontrol/refuse"), NewCallback<cStoreControl, cHttpTransaction>(
                                                                 mControl.Get(), &cStoreControl::Refuse, {}, "refuse"));
        mHttpd->AddUrlHandler(cZKString("/zzcontrol/stored"), NewCallback<cStoreControl, cHttpTransaction>(
                                                                 mControl.Get(), &cStoreControl::Stored, {}, "stored"));
        mBatchOpener = NewCallback<cStoreControl, cZKEvent_OnPacket>(mControl.Get(), &cStoreControl::OnPacket, {},
                                                                     "chat read's batch");
        mHandler->AddHandler(kEID_OnPacket, cIZKEvent::kPrioritySecond, mBatchOpener.Get());
    }
    // The answers of `requests`, run in order by one client: each status with its body parsed.
    std::vector<std::pair<int, Json::Value>> Run(const Json::Value& requests) {
        std::vector<std::pair<int, Json::Value>> out;
        for (const Json::Value& a : Requests(mPort, requests))
            out.emplace_back(a["status"].asInt(), ReadJsonText(a["body"].asString()));
        return out;
    }

    dbtest::cFailingWrites mWrites;  // made before the database is opened
    tAutoRefCount<cStoreControl> mControl;
    tAutoRefCount<CallbackBase> mBatchOpener;
    uint16 mPort = 0;
};

// A settings route's row: the post (path with its query, body) that changes a setting, the page's
// data route, and the route whose empty post saves the same settings again (a later save stores
// what the running settings hold). A body "!<switch>" posts the switch turned from what the data
// route shows; `mShown` is false for a setting no page shows (only the stored row does);
// `mRedirects` is true for a route that answers a stored post with a redirect (the first-install
// page's, home).
struct cSettingsRoute {
    std::string mPost, mBody, mData, mAgain;
    bool mShown = true;
    bool mRedirects = false;
};

// Every route that saves settings (its plugin's or the program's own) with a change of one setting.
const std::vector<cSettingsRoute>& SettingsRoutes() {
    static const std::vector<cSettingsRoute> rows = {
        {"/admin/config/admin", "!enableGreeting", "/admin/data/admin", ""},
        {"/admin/config/general", "!enableHallOfFame", "/admin/data/general", ""},
        {"/admin/config/syslog", "!logSim", "/admin/data/syslog", ""},
        // The streamer's nick: its record is written with the settings; the page is shown until stored.
        {"/install/config", R"({"streamer_nick":"Installed"})", "/install/data", "/admin/config/general", true, true},
        {"/plugin/qxalert/config/plugin", "!enableWidget_viewerevents", "/plugin/qxalert/data/plugin", ""},
        {"/plugin/qxalert/set/config?field=enableLiveEditor&value=true",
         R"({"field":"enableLiveEditor","value":"true"})", "/plugin/qxalert/data/plugin", "/plugin/qxalert/config/plugin",
         false},
        {"/plugin/qxchance/config/plugin", "!pluginEnabled", "/plugin/qxchance/data/plugin", ""},
        {"/plugin/qxchat/config/plugin", "!enableOverlay_qxchat", "/plugin/qxchat/data/plugin", ""},
        {"/plugin/qxcmds/config/plugin", "!enableWidget_shelf", "/plugin/qxcmds/data/plugin", ""},
        {"/plugin/qxcsgo/config/plugin", "!killstreakSetup[enableOverlay]", "/plugin/qxcsgo/data/plugin", ""},
        {"/plugin/qxdiscord/config/channels", R"({"chat_channel":"123456789"})", "/plugin/qxdiscord/data/channels", ""},
        {"/plugin/qxdiscord/config/discord", R"({"client_id":"refused-id"})", "/plugin/qxdiscord/data/discord", ""},
        {"/plugin/qxdiscord/config/plugin", "!enableWidget_status", "/plugin/qxdiscord/data/plugin", ""},
        {"/plugin/qxdlive/config/auth", R"({"channel":"refused"})", "/plugin/qxdlive/data/auth", ""},
        {"/plugin/qxdlive/config/plugin", "!enableWidget_viewers", "/plugin/qxdlive/data/plugin", ""},
        {"/plugin/qxgracenote/config/plugin", "!pluginEnabled", "/plugin/qxgracenote/data/plugin", ""},
        {"/plugin/qxgreet/config/greetsettings", "!massGreetEnabled", "/plugin/qxgreet/data/greetsettings", ""},
        {"/plugin/qxgreet/config/partsettings", "!massPartEnabled", "/plugin/qxgreet/data/partsettings", ""},
        {"/plugin/qxgreet/config/plugin", "!pluginEnabled", "/plugin/qxgreet/data/plugin", ""},
        {"/plugin/qxhost/config/plugin", "!pluginEnabled", "/plugin/qxhost/data/plugin", ""},
        {"/plugin/qxhue/config/plugin", "!enableWidget", "/plugin/qxhue/data/plugin", ""},
        {"/plugin/qxlog/config/plugin", "!enableDictationLog", "/plugin/qxlog/data/plugin", ""},
        {"/plugin/qxloyalty/config/plugin", "!pluginEnabled", "/plugin/qxloyalty/data/plugin", ""},
        {"/plugin/qxlyrics/config/plugin", R"({"api_url":"https://refused.example/"})", "/plugin/qxlyrics/data/plugin", ""},
        {"/plugin/qxmedia/config/plugin", "!pluginEnabled", "/plugin/qxmedia/data/plugin", ""},
        {"/plugin/qxmidi/config/plugin", R"({"noteVelocity":33})", "/plugin/qxmidi/data/plugin", ""},
        {"/plugin/qxmod/config/plugin", "!module[emoteOnly]", "/plugin/qxmod/data/plugin", ""},
        {"/plugin/qxmusic/config/plugin", "!enableNoUIAutoPause", "/plugin/qxmusic/data/plugin", ""},
        {"/plugin/qxmusic/config/requestq", "!enableLooping", "/plugin/qxmusic/data/requestq", ""},
        {"/plugin/qxmusic/set/config?field=widgetW&value=333", R"({"field":"widgetW","value":"333"})",
         "/plugin/qxmusic/data/plugin", "/plugin/qxmusic/config/plugin"},
        {"/plugin/qxnews/config/plugin", "!enableOnlyWhenStreaming", "/plugin/qxnews/data/plugin", ""},
        {"/plugin/qxobs/config/plugin", "!enableWidget_status", "/plugin/qxobs/data/plugin", ""},
        {"/plugin/qxpastebin/config/plugin", R"({"api_user_uid":"refused"})", "/plugin/qxpastebin/data/plugin", ""},
        {"/plugin/qxpaypal/config/paypal", "!ipn_sandbox", "/plugin/qxpaypal/data/paypal", ""},
        {"/plugin/qxpaypal/config/plugin", "!enableWidget_status", "/plugin/qxpaypal/data/plugin", ""},
        {"/plugin/qxpoll/config/plugin", "!enableWidget_qxpoll", "/plugin/qxpoll/data/plugin", ""},
        {"/plugin/qxqueue/config/plugin", "!enableUniqueOnly", "/plugin/qxqueue/data/plugin", ""},
        {"/plugin/qxquote/config/plugin", "!pluginEnabled", "/plugin/qxquote/data/plugin", ""},
        {"/plugin/qxraffle/config/plugin", "!pluginEnabled", "/plugin/qxraffle/data/plugin", ""},
        {"/plugin/qxsfx/config/plugin", R"({"volume":37})", "/plugin/qxsfx/data/plugin", ""},
        {"/plugin/qxsfx/set/config?field=volume&value=41", R"({"field":"volume","value":"41"})",
         "/plugin/qxsfx/data/plugin", "/plugin/qxsfx/config/plugin"},
        {"/plugin/qxsmashcast/config/auth", R"({"name":"refused"})", "/plugin/qxsmashcast/data/auth", ""},
        {"/plugin/qxsmashcast/config/plugin", "!enableWidget_viewers", "/plugin/qxsmashcast/data/plugin", ""},
        {"/plugin/qxsms/config/plugin", "!enableWidget_status", "/plugin/qxsms/data/plugin", ""},
        {"/plugin/qxsms/config/rogers", R"({"client_id":"refused"})", "/plugin/qxsms/data/rogers", ""},
        {"/plugin/qxspeech/config/plugin", "!tts[enableDM]", "/plugin/qxspeech/data/plugin", ""},
        {"/plugin/qxsplatter/config/plugin", "!pluginEnabled", "/plugin/qxsplatter/data/plugin", ""},
        {"/plugin/qxsteam/config/plugin", R"({"steamurl":"refused"})", "/plugin/qxsteam/data/plugin", ""},
        {"/plugin/qxtimer/config/plugin", "!pluginEnabled", "/plugin/qxtimer/data/plugin", ""},
        {"/plugin/qxtwitch/config/plugin", "!enableWidget_viewers", "/plugin/qxtwitch/data/plugin", ""},
        {"/plugin/qxtwitch/config/stream", "!enableChatBridge", "/plugin/qxtwitch/data/stream", ""},
        {"/plugin/qxtwitch/config/twitch", R"({"client_id":"refused"})", "/plugin/qxtwitch/data/twitch", ""},
        {"/plugin/qxyoutube/config/auth", R"({"channel":"refused"})", "/plugin/qxyoutube/data/auth", ""},
        {"/plugin/qxyoutube/config/plugin", "!enableWidget_viewers", "/plugin/qxyoutube/data/plugin", ""},
        {"/plugin/qxyoutube/config/stream", "!enableChatBridge", "/plugin/qxyoutube/data/stream", ""},
    };
    return rows;
}

// Routes that take POST or PUT and save no settings, each with why. Deletes ("/delete/" in the
// path) remove a row and are left out as one.
const std::map<std::string, std::string>& NoSettingsRoutes() {
    static const std::map<std::string, std::string> routes = {
        {"/admin/config/httpd", "moves the web server (its own tests refuse a save there)"},
        {"/plugin/config", "the plugin list: a plugin loaded or not, kept by the plugin host"},
        {"/viewers/config/viewer", "a viewer's row"},
        {"/plugin/qxcsgo/set/config", "changes the running settings only; the page's form saves them"},
        {"/basic_auth", "a sign-in"},
        {"/config", "the web server's report of its settings"},
        {"/memory", "the web server's memory report"},
        {"/media", "uploads"},
        {"/media/qxalert", "uploads"},
        {"/media/qxcsgo", "uploads"},
        {"/media/qxmedia", "uploads"},
        {"/media/qxpoll", "uploads"},
        {"/media/qxqueue", "uploads"},
        {"/media/qxsfx", "uploads"},
        {"/viewers/data/search", "a grid's data"},
        {"/viewers/data/typeahead", "a list's data"},
        {"/plugin/qxhue/data/device", "data"},
        {"/plugin/qxhue/data/devices", "data"},
        {"/plugin/qxhue/data/group", "data"},
        {"/plugin/qxhue/data/groups", "data"},
        {"/plugin/qxhue/data/plugin", "data"},
        {"/plugin/qxhue/data/scene", "data"},
        {"/plugin/qxhue/data/scenes", "data"},
        {"/plugin/qxhue/options/groupclass", "a list"},
        {"/plugin/qxhue/options/grouptype", "a list"},
        // Rows of a plugin's own tables.
        {"/plugin/qxalert/config/alert", "an alert's row"},
        {"/plugin/qxcmds/config/command", "a command's row"},
        {"/plugin/qxcmds/config/event", "an event's row"},
        {"/plugin/qxcmds/config/selectshelf", "a shelf's commands"},
        {"/plugin/qxcmds/config/shelf", "a shelf's row"},
        {"/plugin/qxgreet/config/greeting", "a greeting's row"},
        {"/plugin/qxhue/config/bridge", "a bridge's row"},
        {"/plugin/qxhue/config/group", "a group's row"},
        {"/plugin/qxhue/config/scene", "a scene's row"},
        {"/plugin/qxloyalty/config/currency", "a currency's row"},
        {"/plugin/qxloyalty/config/exchange", "an exchange rate's row"},
        {"/plugin/qxloyalty/config/grant", "a grant's row"},
        {"/plugin/qxmedia/config/media", "a media file's row"},
        {"/plugin/qxmidi/config/channel", "a MIDI channel's row"},
        {"/plugin/qxmusic/config/addtoplaylist", "a playlist's songs"},
        {"/plugin/qxmusic/config/playlist", "a playlist's row"},
        {"/plugin/qxmusic/config/song", "a song's row"},
        {"/plugin/qxnews/config/article", "an article's row"},
        {"/plugin/qxpoll/config/question", "a question's row"},
        {"/plugin/qxquote/config/quote", "a quote's row"},
        {"/plugin/qxraffle/config/draw", "a draw's row"},
        {"/plugin/qxraffle/config/prize", "a prize's row"},
        {"/plugin/qxraffle/config/prizepool", "a prize pool's row"},
        {"/plugin/qxsfx/config/sfx", "an effect's row"},
        {"/plugin/qxspeech/config/grammar", "a phrase's row"},
        {"/plugin/qxsplatter/config/splat", "a splat's row"},
        {"/plugin/qxtimer/config/timer", "a timer's row"},
        // Actions and peers' posts.
        {"/plugin/qxalert/reset/alerts", "an action"},
        {"/plugin/qxcmds/reset/cmds", "an action"},
        {"/plugin/qxmedia/reset/media", "an action"},
        {"/plugin/qxalert/test", "an action"},
        {"/plugin/qxcsgo/test", "an action"},
        {"/plugin/qxmusic/test", "an action"},
        {"/plugin/qxsfx/test", "an action"},
        {"/plugin/qxsplatter/test", "an action"},
        {"/plugin/qxhue/test", "an action sent to the Hue bridge"},
        {"/plugin/qxmusic/import/local", "an action: a folder scanned"},
        {"/plugin/qxmusic/refresh/song", "an action: a song's details asked for again"},
        {"/plugin/qxpastebin/create/paste", "an action sent to Pastebin"},
        {"/plugin/qxhue/set/bridge", "an action sent to the Hue bridge"},
        {"/plugin/qxhue/set/group", "an action sent to the Hue bridge"},
        {"/plugin/qxhue/set/light", "an action sent to the Hue bridge"},
        {"/plugin/qxhue/set/scene", "an action sent to the Hue bridge"},
        {"/plugin/qxcsgo/gamestate", "the game's own reports"},
        {"/plugin/qxpaypal/ipn", "PayPal's notifications"},
    };
    return routes;
}

std::string PathOf(const std::string& post) { return post.substr(0, post.find('?')); }

// "/plugin/<id>/..." -> "<id>"; the program's own settings are stored as "chirpadoo".
std::string StoredName(const std::string& path) {
    if (path.rfind("/plugin/", 0) != 0) return "chirpadoo";
    const size_t end = path.find('/', 8);
    return path.substr(8, end - 8);
}

// How the store refuses a route's save: at once (the save's own commit), or with the save made
// inside the batch of a chat read delivered in the same pass, whose commit fails.
struct cRefusal {
    const char* mName;
    const char* mRefuse;  // the body posted to /zzcontrol/refuse
};
void PrintTo(const cRefusal& refusal, std::ostream* out) { *out << refusal.mName; }

class RefusedSaveShapes : public RefusedSaveTest, public ::testing::WithParamInterface<cRefusal> {};

TEST_P(RefusedSaveShapes, EverySettingsRouteAnswers503AndKeepsWhatWasStored) {
    // Every route of the table that takes a body is a row or is named with why it saves no settings.
    const std::map<std::string, std::set<std::string>> table = RouteTable();
    std::set<std::string> rows;
    for (const cSettingsRoute& r : SettingsRoutes()) rows.insert(PathOf(r.mPost));
    for (const auto& [path, methods] : table) {
        if (methods.count("POST") == 0 && methods.count("PUT") == 0) continue;
        if (path.find("/delete/") != std::string::npos || path.rfind("/memory/", 0) == 0) continue;
        EXPECT_EQ(rows.count(path) + NoSettingsRoutes().count(path), 1u)
            << path << " takes a body and is neither a settings row here nor named as saving none";
    }
    for (const std::string& path : rows) EXPECT_EQ(table.count(path), 1u) << path << ": the program has no such route";
    for (const auto& [path, why] : NoSettingsRoutes())
        EXPECT_EQ(table.count(path), 1u) << path << " (" << why << "): the program has no such route";

    AddControlRoutes();
    const auto again = [](const cSettingsRoute& r) { return r.mAgain.empty() ? PathOf(r.mPost) : r.mAgain; };
    // Each answer of the route's own: 200 and not "Failed" (a route may say "No Change"; the admin
    // page's answers null), or the redirect of a route that answers so.
    const auto taken = [](const std::pair<int, Json::Value>& a, bool redirects = false) {
        if (redirects) return a.first == 303;
        return a.first == 200 && (a.second.isNull() || (a.second.isObject() && a.second["result"].asString() != "Failed"));
    };
    // A first save of each, so that the settings have a stored row to keep, and what the page shows.
    Json::Value firsts(Json::arrayValue);
    for (const cSettingsRoute& r : SettingsRoutes()) {
        firsts.append(Request("POST", again(r), "{}"));
        firsts.append(Request("GET", r.mData));
    }
    const std::vector<std::pair<int, Json::Value>> first = Run(firsts);
    ASSERT_EQ(first.size(), 2 * SettingsRoutes().size());

    // Each row's steps: what the page shows and what is stored; the post with the store refusing
    // (in the case's shape); the page and the stored row; a later save of the same settings; the
    // page and the stored row; the post once the store takes it; the page and the stored row.
    const char* shape = GetParam().mRefuse;
    std::vector<std::string> bodies;
    Json::Value steps(Json::arrayValue);
    for (size_t i = 0; i < SettingsRoutes().size(); ++i) {
        const cSettingsRoute& r = SettingsRoutes()[i];
        SCOPED_TRACE(r.mPost);
        EXPECT_TRUE(taken(first[2 * i]));
        const Json::Value& page = first[2 * i + 1].second;
        std::string body = r.mBody;
        if (body[0] == '!') {
            const std::string key = body.substr(1);
            // "a[b]" is shown as {"a":{"b":..}}.
            const size_t open = key.find('[');
            const Json::Value& shown =
                open == std::string::npos ? page[key] : page[key.substr(0, open)][key.substr(open + 1, key.size() - open - 2)];
            // A page may show a switch as the text "true" or "false".
            EXPECT_TRUE(shown.isBool() || shown == "true" || shown == "false") << r.mData << " shows no switch " << key;
            const bool on = shown.isBool() ? shown.asBool() : shown == "true";
            body = "{\"" + key + "\":" + (on ? "false" : "true") + "}";
        }
        bodies.push_back(body);
        const std::string name = StoredName(PathOf(r.mPost));
        for (const Json::Value& step :
             {Request("GET", r.mData), Request("POST", "/zzcontrol/stored", name),
              Request("POST", "/zzcontrol/refuse", shape), Request("POST", r.mPost, body),
              Request("POST", "/zzcontrol/refuse", "off"), Request("GET", r.mData),
              Request("POST", "/zzcontrol/stored", name), Request("POST", again(r), "{}"), Request("GET", r.mData),
              Request("POST", "/zzcontrol/stored", name), Request("POST", r.mPost, body), Request("GET", r.mData),
              Request("POST", "/zzcontrol/stored", name)})
            steps.append(step);
    }
    const std::vector<std::pair<int, Json::Value>> answers = Run(steps);
    ASSERT_EQ(answers.size(), 13 * SettingsRoutes().size());
    for (size_t i = 0; i < SettingsRoutes().size(); ++i) {
        const cSettingsRoute& r = SettingsRoutes()[i];
        SCOPED_TRACE(r.mPost + " " + bodies[i]);
        const auto at = [&](size_t k) { return answers[13 * i + k + 1]; };
        const Json::Value& shownBefore = answers[13 * i].second;
        const Json::Value& storedBefore = at(0).second;
        EXPECT_NE(storedBefore.asString(), "") << "no stored settings";
        // Refused: 503 saying nothing was stored; the page and the store as before.
        EXPECT_EQ(at(2).first, 503) << Json::FastWriter().write(at(2).second);
        EXPECT_EQ(at(2).second["result"].asString(), "Failed");
        EXPECT_EQ(at(2).second["message"].asString(), ZKWeb::kNotStoredMessage);
        EXPECT_EQ(at(4).second, shownBefore);
        EXPECT_EQ(at(5).second, storedBefore);
        // The running settings hold what is stored: a later save stores nothing of the refused post.
        EXPECT_TRUE(taken(at(6))) << Json::FastWriter().write(at(6).second);
        EXPECT_EQ(at(7).second, shownBefore);
        EXPECT_EQ(at(8).second, storedBefore);
        // Once the store takes it, the same post is a change.
        EXPECT_TRUE(taken(at(9), r.mRedirects)) << at(9).first << " " << Json::FastWriter().write(at(9).second);
        if (r.mShown) {
            EXPECT_NE(at(10).second, shownBefore) << "the post changed nothing the page shows";
        }
        EXPECT_NE(at(11).second, storedBefore) << "the post changed nothing stored";
    }
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the store refused no write";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedSaveShapes,
                         ::testing::Values(cRefusal{"refused at once", "on"},
                                           cRefusal{"inside a chat read's batch that fails", "batch"}),
                         [](const ::testing::TestParamInfo<cRefusal>& info) {
                             return std::string(info.param.mRefuse) == "on" ? "AtOnce" : "InAChatReadsBatch";
                         });

}  // namespace
