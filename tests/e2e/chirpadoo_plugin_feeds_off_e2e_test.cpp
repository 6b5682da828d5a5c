// A switched-off plugin's websocket feeds take nothing from a widget: the real program with a
// dashboard client on the websocket. Every plugin the registry loads is asked for the feeds its
// Init registered (its "/plugin/data" answer), and a message on each does what it does with the
// plugin on; switched off, the same message changes no row and posts no chat line; switched on
// again, it acts again.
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

}  // namespace
