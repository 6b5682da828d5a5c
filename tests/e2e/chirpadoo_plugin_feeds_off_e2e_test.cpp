// A switched-off plugin's websocket feeds take nothing from a widget: the real program with a
// dashboard client on the websocket. Every plugin the registry loads is asked for the feeds its
// Init registered (its "/plugin/data" answer), and a message on each does what it does with the
// plugin on; switched off, the same message changes no row and posts no chat line; switched on
// again, it acts again. Likewise each plugin's dashboard widget: switched off, it leaves the open
// dashboards and is not added to one opened then; switched on again, it is added again.
#include <sqlite3.h>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

// A message on a feed and how to see that it acted.
struct cFeedRow {
    std::string mPlugin, mFeed, mWhat;
    std::function<Json::Value(int n)> mMessage;  // `n` makes each sending differ
    // What acting changes, read before and after: a row, a chat line, a stored setting.
    std::function<std::string()> mSeen;
};

// A dashboard's report of a widget moved: the widget's plugin stores its place.
Json::Value Moved(const std::string& feed, int n) {
    Json::Value m;
    m["feed"] = feed;
    m["control"] = "widgetPosition";
    m["message"]["top"] = 10 + n;
    m["message"]["left"] = 20 + n;
    return m;
}

TEST(ChirpadooPluginFeedsE2E, AFeedOfASwitchedOffPluginTakesNothingAndActsAgainOnceItIsOn) {
    cChatInstall install(PickPortBase());
    ASSERT_TRUE(LinkWebFolders(install.Folder()));
    cProgram program(install.Folder(), ProgramArgs(install.Port()));
    ASSERT_TRUE(program.WaitForHttp(install.Port())) << program.Output();

    // The plugins the registry loads and the feeds each one's Init registered, from the program.
    std::map<std::string, std::vector<std::string>> feedsOf;
    int loaded = 0;
    const Json::Value list = ParseJson(Curl(install.Url("/plugins/data?rows=1000")).body);
    for (const Json::Value& row : list["rows"]) {
        const std::string p = row["id"].asString();
        Json::Value info = ParseJson(Curl(install.Url("/plugin/data?id=" + p)).body);
        if (!info["isloaded"].asBool()) {
            install.LoadPlugin(p);
            info = ParseJson(Curl(install.Url("/plugin/data?id=" + p)).body);
        }
        ASSERT_TRUE(info["isloaded"].asBool()) << p;
        ++loaded;
        for (const Json::Value& f : info["feeds"]) feedsOf[p].push_back(f.asString());
    }
    ASSERT_GE(loaded, 30) << list;
    ASSERT_GE(feedsOf.size(), 10u);
    auto setOn = [&](const std::string& plugin, bool on) {
        Json::Value body(Json::objectValue);
        body["pluginEnabled"] = on;
        const cHttpReply reply = install.Post("/plugin/" + plugin + "/config/plugin", body);
        ASSERT_EQ(reply.status, 200) << plugin << ": " << reply.body;
    };
    for (const char* p : {"qxqueue", "qxchat", "qxmusic"}) setOn(p, true);

    const std::string db = install.Db();
    auto queueRows = [&] { return Scalar(db, "SELECT count(*) || ',' || ifnull(min(entryid), 0) FROM qxqueue_entry"); };
    auto chatLog = [&] { return ReadFile(install.Folder() + "/logs/chat.syslog"); };
    auto volume = [&] { return ParseJson(Curl(install.Url("/plugin/qxmusic/data/plugin")).body)["volume"].asString(); };
    // A plugin's stored settings, where a widget's place is kept.
    auto settingsOf = [&](const std::string& plugin) {
        return [&db, plugin] { return Scalar(db, "SELECT group_concat(data) FROM qxconfig WHERE name=?", {plugin}); };
    };
    std::vector<cFeedRow> rows;
    std::set<std::string> specific;
    auto control = [](const std::string& feed, const std::string& what) {
        return [feed, what](int) {
            Json::Value m;
            m["feed"] = feed;
            m["control"] = what;
            return m;
        };
    };
    rows.push_back({"qxqueue", "qxqueue", "next", control("qxqueue", "next"), queueRows});
    rows.push_back({"qxqueue", "qxqueue", "skip", control("qxqueue", "skip"), queueRows});
    rows.push_back({"qxchat", "qxchat", "a chat line",
                    [](int n) {
                        Json::Value m;
                        m["feed"] = "qxchat";
                        m["control"] = "chat";
                        m["message"] = "typed into the widget " + std::to_string(n);
                        return m;
                    },
                    chatLog});
    rows.push_back({"qxmusic", "qxmusic_player", "volume",
                    [](int n) {
                        Json::Value m;
                        m["feed"] = "qxmusic_player";
                        m["control"] = "volume";
                        m["message"] = "set";
                        m["value"] = 10 + n % 40;
                        return m;
                    },
                    volume});
    for (const cFeedRow& r : rows) specific.insert(r.mFeed);
    // Every other feed a plugin registered: the dashboard's report of its widget moved.
    for (const auto& [plugin, feeds] : feedsOf)
        for (const std::string& feed : feeds) {
            if (specific.count(feed) != 0) continue;
            rows.push_back(
                {plugin, feed, "widget moved", [feed](int n) { return Moved(feed, n); }, settingsOf(plugin)});
        }
    // The rows name only feeds the program has.
    for (const cFeedRow& r : rows)
        EXPECT_NE(std::find(feedsOf[r.mPlugin].begin(), feedsOf[r.mPlugin].end(), r.mFeed), feedsOf[r.mPlugin].end())
            << r.mFeed << " is no feed of " << r.mPlugin;

    // Viewers in the queue's line: each "next" and "skip" (and each fence of the music's rows) takes one.
    Exec(db,
         "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 40) INSERT INTO qxviewer(nick, "
         "token, roles) SELECT printf('queued%02d', i), printf('Q%02d', i), 1 FROM c");
    Exec(db,
         "INSERT INTO qxqueue_entry(viewerid, joinedts) SELECT qxviewerid, datetime('now') FROM qxviewer WHERE nick "
         "LIKE 'queued%' ORDER BY qxviewerid");
    // The line as the database holds it is read at the plugin's start.
    Json::Value reload(Json::objectValue);
    reload["name"] = "qxqueue";
    reload["isloaded"] = false;
    install.Post("/plugin/config", reload);
    install.LoadPlugin("qxqueue");
    setOn("qxqueue", true);

    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    // A fence: a volume the music plugin stores (the queue's next for the music's own rows); what
    // was sent before it has been handled once it shows.
    int fences = 0;
    auto fence = [&](const cFeedRow& row) {
        // Volumes of 50 to 99: the music's own row sets 10 to 49.
        const int n = 50 + ++fences % 50;
        if (row.mPlugin != "qxmusic") {
            Json::Value set = rows[3].mMessage(0);
            set["value"] = n;
            dashboard.Send(set);
            return WaitFor([&] { return volume() == std::to_string(n); }, kStartDeadline);
        }
        const std::string before = queueRows();
        dashboard.Send(rows[0].mMessage(0));
        return WaitFor([&] { return queueRows() != before; }, kStartDeadline);
    };
    int n = 0;
    for (const cFeedRow& row : rows) {
        SCOPED_TRACE(row.mPlugin + " " + row.mFeed + ": " + row.mWhat);
        // On: it acts.
        setOn(row.mPlugin, true);
        std::string before = row.mSeen();
        dashboard.Send(row.mMessage(++n));
        EXPECT_TRUE(WaitFor([&] { return row.mSeen() != before; }, std::chrono::seconds(10)))
            << "does nothing while on";
        // Off: nothing.
        setOn(row.mPlugin, false);
        ASSERT_TRUE(fence(row));
        before = row.mSeen();
        const std::string chatBefore = chatLog();
        dashboard.Send(row.mMessage(++n));
        ASSERT_TRUE(fence(row));
        EXPECT_EQ(row.mSeen(), before) << "acted while off";
        EXPECT_EQ(chatLog(), chatBefore) << "a chat line while off";
        // On again: it acts again.
        setOn(row.mPlugin, true);
        before = row.mSeen();
        dashboard.Send(row.mMessage(++n));
        EXPECT_TRUE(WaitFor([&] { return row.mSeen() != before; }, std::chrono::seconds(10)))
            << "does nothing on again";
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

// The dashboard messages of `service` with `control` a client was given.
int Widgets(const cDashboardClient& client, const std::string& service, const std::string& control) {
    int n = 0;
    for (const Json::Value& m : client.Messages())
        if (m["feed"].asString() == "dashboard" && m["service"].asString() == service &&
            m["control"].asString() == control)
            ++n;
    return n;
}

TEST(ChirpadooPluginFeedsE2E, AWidgetOfASwitchedOffPluginLeavesTheDashboardsAndComesBackOnceItIsOn) {
    cChatInstall install(PickPortBase());
    ASSERT_TRUE(LinkWebFolders(install.Folder()));
    cProgram program(install.Folder(), ProgramArgs(install.Port()));
    ASSERT_TRUE(program.WaitForHttp(install.Port())) << program.Output();
    auto setOn = [&](const std::string& plugin, bool on) {
        Json::Value body(Json::objectValue);
        body["pluginEnabled"] = on;
        const cHttpReply reply = install.Post("/plugin/" + plugin + "/config/plugin", body);
        ASSERT_EQ(reply.status, 200) << plugin << ": " << reply.body;
    };
    // Two widgets at least: the queue's and the music player's, each plugin on with its widget on.
    for (const char* p : {"qxqueue", "qxmusic"})
        if (!ParseJson(Curl(install.Url(std::string("/plugin/data?id=") + p)).body)["isloaded"].asBool())
            install.LoadPlugin(p);
    Json::Value queue(Json::objectValue);
    queue["pluginEnabled"] = true;
    queue["enableWidget_qxqueue"] = true;
    ASSERT_EQ(install.Post("/plugin/qxqueue/config/plugin", queue).status, 200);
    for (const char* field : {"pluginEnabled", "enableWidget_player"}) {
        Json::Value set(Json::objectValue);
        set["field"] = field;
        set["value"] = "true";
        ASSERT_EQ(install.Post("/plugin/qxmusic/set/config", set).status, 200) << field;
    }

    cDashboardClient first(install.Folder(), install.Port(), "first");
    ASSERT_TRUE(first.Ready()) << first.Output();
    // The plugins whose widgets an arriving dashboard is given, from the program.
    std::set<std::string> plugins;
    ASSERT_TRUE(WaitFor(
        [&] {
            plugins.clear();
            for (const Json::Value& m : first.Messages())
                if (m["feed"].asString() == "dashboard" && m["control"].asString() == "add" &&
                    m["service"].asString() != "qx")
                    plugins.insert(m["service"].asString());
            return plugins.count("qxqueue") != 0 && plugins.count("qxmusic") != 0;
        },
        kStartDeadline))
        << first.Messages().size();
    int opened = 0;
    for (const std::string& p : plugins) {
        SCOPED_TRACE(p);
        // Off: its widget leaves the open dashboard, as switching the widget off takes it away.
        const int removes = Widgets(first, p, "remove");
        setOn(p, false);
        EXPECT_TRUE(WaitFor([&] { return Widgets(first, p, "remove") > removes; }, std::chrono::seconds(10)))
            << "the widget stays on an open dashboard";
        // A dashboard opened now is not given it; the answer to its offline request comes after
        // everything its arrival brought.
        cDashboardClient later(install.Folder(), install.Port(), "later" + std::to_string(++opened));
        ASSERT_TRUE(later.Ready()) << later.Output();
        Json::Value offline(Json::objectValue);
        offline["feed"] = "dashboard";
        offline["control"] = "reqoffline";
        later.Send(offline);
        ASSERT_TRUE(WaitFor([&] { return Widgets(later, "qx", "rspoffline") > 0; }, kStartDeadline));
        EXPECT_EQ(Widgets(later, p, "add"), 0) << "added to a dashboard opened while off";
        // On again: both dashboards are given it.
        const int adds = Widgets(first, p, "add");
        setOn(p, true);
        EXPECT_TRUE(WaitFor([&] { return Widgets(first, p, "add") > adds && Widgets(later, p, "add") > 0; },
                            std::chrono::seconds(10)))
            << "not added again";
        // Once: a plugin that adds its widget itself when switched on is not given a second.
        const int answers = Widgets(later, "qx", "rspoffline");
        later.Send(offline);
        ASSERT_TRUE(WaitFor([&] { return Widgets(later, "qx", "rspoffline") > answers; }, kStartDeadline));
        EXPECT_EQ(Widgets(first, p, "add"), adds + 1) << "added twice";
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

}  // namespace
