// A switched-off plugin's script tokens end to end: the real program with the Twitch stand-in and
// a dashboard on the websocket. Every plugin the registry lists is loaded and each token its Init
// added (as the program's plugin page names them) runs from a viewer's command three times: with
// every plugin on it does something (a reply, a row, a websocket message); with its plugin off it
// answers nothing, changes no row and sends nothing to any overlay or widget; switched on again,
// nothing asked while off is answered or charged.
#include <sqlite3.h>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

// The arguments a token is called with so that it has something to do in this install; a token
// not named here is called without any.
const std::map<std::string, std::string> kArguments = {
    {"qxquote_add", "1, a quote from the switch test"},
    {"qxloyalty_give", "bob, 1, Points"},
    {"qxloyalty_convert", "1, Points, Points"},
    {"qxchat_whisper", "bob, hello"},
    {"qxtimer_step", "1, 1"},
    {"qxtimer_remindme", "1, hours, stretch"},
    {"qxmusic_cue", "dQw4w9WgXcQ"},
    {"qxmusic_volume", "40"},
    {"qxsplatter_action", "add, 0, 1, 1, /images/icons/chirpadoo-64.png"},
    {"qxsplatter_splat", "0, 1"},
    {"qxspeech_speak", "hello there"},
    {"qxalert_message", "hello overlay"},
    {"qxcsgo_blood", "1"},
};

// Tokens that are left out, each with why: the plugins whose switch ends the run itself, and the
// token a plugin keeps answering while off.
const std::map<std::string, std::string> kLeftOut = {
    {"qxalert_action", "keeps working while Alerts is off"},
};
// Plugins whose off state the chat run cannot take: Twitch carries the chat itself, and the
// commands plugin runs every viewer command (and the fence) of the run.
const std::set<std::string> kCarriersOfTheRun = {"qxtwitch", "qxcmds"};

// Tokens that have nothing to act on in this run, each with what it lacks: with their plugin on
// they are not required to show anything, but off they must stay as silent as every other.
const std::map<std::string, std::string> kNothingToActOn = {
    {"qxobs_updateitem", "an OBS connection"},
    {"qxobs_control", "an OBS connection"},
    {"qxdiscord_invite", "a Discord server"},
    {"qxpastebin_test", "a Pastebin account"},
    {"qxpastebin_clipboard", "a Pastebin account and a clipboard"},
    {"qxgracenote_search", "the Gracenote service"},
    {"qxyoutube_followage", "a YouTube viewer"},
    {"qxdlive_followage", "a DLive viewer"},
    {"qxpaypal_donate", "the streamer's PayPal address"},
    {"qxspeech_speak", "a speech voice and sound device"},
    {"qxmedia_add", "a file to fetch from the web"},
    {"qxmusic_like", "a song playing"},
    {"qxmusic_play", "a song loaded in the player"},
    {"qxmusic_pause", "a song playing"},
    {"qxmusic_songinfo", "a song playing"},
    {"qxqueue_pop", "a viewer in the queue"},
    {"qxqueue_announce", "a viewer in the queue"},
    {"qxtimer_action", "a timer"},
    {"qxtimer_remindme", "(its reminder comes an hour later)"},
    {"qxchance_bet", "an open wager"},
    {"qxmod_reqwaiver", "a moderation filter that takes waivers"},
    {"qxmod_moderate", "a moderator to run it"},
    {"qxcsgo_blood", "a blood image (a fresh install has none)"},
    {"qxalert_test", "an alert with its overlay on"},
    {"qxalert_message", "the message alert with its overlay on"},
};

// Every row of every table, as text, by table.
std::map<std::string, std::multiset<std::string>> Rows(const std::string& db) {
    std::map<std::string, std::multiset<std::string>> out;
    sqlite3* h = nullptr;
    if (!OpenForLooking(db, &h)) {
        sqlite3_close(h);
        return out;
    }
    for (const std::string& table : Tables(db)) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT * FROM \"" + table + "\"";
        sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
        std::multiset<std::string>& rows = out[table];
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* text = sqlite3_column_text(st, c);
                row += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
                row += '\x1f';
            }
            rows.insert(row);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// The tables whose rows differ between two looks.
std::set<std::string> Changed(const std::map<std::string, std::multiset<std::string>>& a,
                              const std::map<std::string, std::multiset<std::string>>& b) {
    std::set<std::string> out;
    for (const auto& [table, rows] : a) {
        auto it = b.find(table);
        if (it == b.end() || it->second != rows) out.insert(table);
    }
    for (const auto& [table, rows] : b)
        if (a.count(table) == 0) out.insert(table);
    return out;
}

// The feeds of the dashboard's messages from the `from`th on. The connectors' status widgets
// ("..._status") report on their own clock whatever a token does, and are left out.
std::set<std::string> FeedsFrom(const std::vector<Json::Value>& messages, size_t from) {
    std::set<std::string> out;
    const std::string status = "_status";
    for (size_t i = from; i < messages.size(); ++i) {
        const Json::Value& m = messages[i];
        const std::string feed = m.isObject() && m.isMember("feed") ? m["feed"].asString() : "(no feed)";
        if (feed.size() > status.size() && feed.compare(feed.size() - status.size(), status.size(), status) == 0)
            continue;
        out.insert(feed);
    }
    return out;
}

// The bot's lines in "#chan", in order.
std::vector<std::string> ChannelLines(const cTwitchStandIn& twitch) {
    std::vector<std::string> out;
    const std::string prefix = "PRIVMSG #chan :";
    for (const std::string& line : twitch.IrcLines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

std::string Joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The greetings plugin, switched on again, welcomes the viewer whose fence line it sees first:
// no answer to anything asked while it was off.
constexpr const char* kWelcomeBack = "Look who's here: ";

struct cTokenCase {
    std::string plugin;
    std::string token;
    std::string command;
};

TEST(ChirpadooPluginSwitchE2E, EachPluginsTokensDoNothingWhileItIsOffAndNothingAskedThenIsAnsweredLater) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));

    // The registry and the tokens, from the program: every plugin it lists is loaded (they stay
    // loaded for the next start) and named with the tokens its Init added.
    std::vector<std::string> plugins;
    std::map<std::string, std::vector<std::string>> tokensOf;
    {
        ASSERT_TRUE(LinkWebFolders(install.Folder()));
        cProgram first(install.Folder(), ProgramArgs(install.Port()));
        ASSERT_TRUE(first.WaitForHttp(install.Port())) << first.Output();
        const Json::Value list = ParseJson(Curl(install.Url("/plugins/data?rows=1000")).body);
        for (const Json::Value& row : list["rows"]) plugins.push_back(row["id"].asString());
        ASSERT_GE(plugins.size(), 30u) << list;
        for (const std::string& p : plugins) {
            Json::Value info = ParseJson(Curl(install.Url("/plugin/data?id=" + p)).body);
            if (!info["isloaded"].asBool()) {
                install.LoadPlugin(p);
                info = ParseJson(Curl(install.Url("/plugin/data?id=" + p)).body);
            }
            ASSERT_TRUE(info["isloaded"].asBool()) << p;
            for (const Json::Value& t : info["tokens"]) tokensOf[p].push_back(t.asString());
        }
        first.Signal(SIGTERM);
        ASSERT_EQ(first.WaitExit(), 0) << first.Output();
    }

    std::vector<cTokenCase> cases;
    std::vector<std::string> switched;
    std::set<std::string> listed;
    for (const std::string& p : plugins) {
        if (kCarriersOfTheRun.count(p) != 0) continue;
        switched.push_back(p);
        for (const std::string& t : tokensOf[p]) {
            listed.insert(t);
            if (kLeftOut.count(t) != 0) continue;
            cases.push_back({p, t, "!tk" + std::to_string(cases.size())});
        }
    }
    ASSERT_GE(cases.size(), 40u);
    // The table names only tokens the program has: a renamed token is not silently untested.
    for (const auto& [token, args] : kArguments) EXPECT_EQ(listed.count(token), 1u) << token << " is no token now";
    for (const auto& [token, lacks] : kNothingToActOn) EXPECT_EQ(listed.count(token), 1u) << token << " is no token now";

    // The plan: a first fence, then each case and its fence, with the plugins off each case again
    // and its fence, and with them on again one fence more. The test looks between the steps.
    Json::Value plan;
    int fences = 0;
    // A fence: "!ping n" (after `line`, in the same step) and its "pong n", then a pause.
    auto fence = [&](const std::string& line) {
        const std::string n = std::to_string(++fences);
        Json::Value s = ChatStep("ann", "!ping " + n, "pong " + n);
        if (!line.empty()) s["send"] = ViewerLine("ann", "#chan", line) + "\r\n" + s["send"].asString();
        plan["lines"].append(s);
        plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    };
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    for (int i = 0; i < 3; ++i) fence("");  // what a plain line changes anyway
    for (const cTokenCase& c : cases) fence(c.command);
    fence("");  // the switch's own aftermath (status widgets) comes before the first case
    for (const cTokenCase& c : cases) fence(c.command);
    fence("");

    cTwitchStandIn twitch(install.Folder(), certs, plan);
    ASSERT_TRUE(twitch.Ready()) << twitch.Output();
    install.SetSettings("qxtwitch", {{"id_url", twitch.BaseUrl()},
                                     {"api_url", twitch.BaseUrl() + "/helix"},
                                     {"api_url_6", twitch.BaseUrl() + "/helix"},
                                     {"twitchirc_hostname", "127.0.0.1"},
                                     {"twitchirc_port", std::to_string(twitch.IrcPort())}});
    install.SetSettings("qxtwitch", kUnpacedChat);
    SeedTwitchViewer(install.Db(), "ann", 2001, 100);
    SeedTwitchViewer(install.Db(), "bob", 2002, 0);
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    // The overlay page as the streaming software opens it: its address carries the overlay key.
    const std::string overlayAddress = ParseJson(Curl(install.Url("/plugin/overlay")).body)["overlay"].asString();
    const size_t key = overlayAddress.find("?key=");
    ASSERT_NE(key, std::string::npos) << overlayAddress;
    cDashboardClient overlay(install.Folder(), install.Port(), "overlay", "QXWSOverlay", overlayAddress.substr(key));
    ASSERT_TRUE(overlay.Ready()) << overlay.Output();

    auto switchAll = [&](bool on) {
        for (const std::string& p : switched) {
            Json::Value body(Json::objectValue);
            body["pluginEnabled"] = on;
            const cHttpReply reply = install.Post("/plugin/" + p + "/config/plugin", body);
            EXPECT_EQ(reply.status, 200) << p << ": " << reply.body;
        }
        // The program's own word that each is switched as asked: the plugin list's "On" mark.
        const Json::Value list = ParseJson(Curl(install.Url("/plugins/data?rows=1000")).body);
        for (const Json::Value& row : list["rows"]) {
            const std::string id = row["id"].asString();
            if (std::find(switched.begin(), switched.end(), id) == switched.end()) continue;
            EXPECT_EQ(row["cell"][0].asString(), on ? "&#x2714;" : "&#x2718;") << id << " not switched";
        }
    };

    std::vector<Json::Value> commands = {ViewerCommand("!ping $n", "pong $($n)")};
    for (const cTokenCase& c : cases) {
        auto args = kArguments.find(c.token);
        const std::string call =
            "$(" + c.token + (args != kArguments.end() ? ", " + args->second : std::string()) + ")";
        commands.push_back(ViewerCommand(c.command, call));
    }
    install.SetUpChat("chirpbot", "chan", commands, Json::Value(), [&] { switchAll(true); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return twitch.IrcHas("JOIN #chan"); }, kChatDeadline)) << twitch.Output()
                                                                                      << program->Output();

    // One look: the rows, the dashboard's messages and the bot's lines so far.
    struct cLook {
        std::map<std::string, std::multiset<std::string>> rows;
        size_t messages = 0;
        size_t shown = 0;
        size_t lines = 0;
        size_t calls = 0;
    };
    // What the bot asked of Twitch's API that changes something there (a whisper, a ban).
    auto calls = [&] {
        size_t n = 0;
        for (const Json::Value& r : twitch.HttpRequests())
            if (r["method"].asString() != "GET" && r["path"].asString().rfind("/helix/", 0) == 0) ++n;
        return n;
    };
    auto look = [&] {
        cLook l;
        l.rows = Rows(install.Db());
        l.messages = dashboard.Messages().size();
        l.shown = overlay.Messages().size();
        l.calls = calls();
        l.lines = ChannelLines(twitch).size();
        return l;
    };
    int awaited = 0;
    // Lets the plan run to its next fence and waits for that fence's answer.
    auto step = [&]() -> bool {
        const std::string pong = "PRIVMSG #chan :pong " + std::to_string(++awaited);
        if (!twitch.Continue()) return false;
        return WaitFor(
            [&] {
                for (const std::string& line : twitch.IrcLines())
                    if (line == pong) return true;
                return false;
            },
            kChatDeadline);
    };
    // What changed from `before` to now: tables, feeds and the bot's lines, the fence's own left out.
    struct cChange {
        std::set<std::string> tables, feeds;
        std::vector<std::string> said;
        size_t calls = 0;
    };
    auto change = [&](const cLook& before, const cLook& after) {
        cChange c;
        c.tables = Changed(before.rows, after.rows);
        c.feeds = FeedsFrom(dashboard.Messages(), before.messages);
        for (const std::string& f : FeedsFrom(overlay.Messages(), before.shown)) c.feeds.insert("overlay " + f);
        c.calls = after.calls - before.calls;
        const std::vector<std::string> lines = ChannelLines(twitch);
        for (size_t i = before.lines; i < after.lines && i < lines.size(); ++i)
            if (lines[i].rfind("pong ", 0) != 0 && lines[i] != kGreeting && lines[i].rfind(kWelcomeBack, 0) != 0)
                c.said.push_back(lines[i]);
        return c;
    };

    // What a plain line and its reply change anyway is not a token's doing.
    std::set<std::string> plainTables, plainFeeds;
    cLook last = look();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(step()) << "fence " << awaited << "\n" << twitch.Output() << ReadFile(twitch.IrcLog())
                            << program->Output();
        const cLook now = look();
        const cChange c = change(last, now);
        plainTables.insert(c.tables.begin(), c.tables.end());
        plainFeeds.insert(c.feeds.begin(), c.feeds.end());
        last = now;
    }
    auto without = [](std::set<std::string> names, const std::set<std::string>& plain) {
        for (const std::string& n : plain) names.erase(n);
        return names;
    };

    // On: each token does something.
    for (const cTokenCase& c : cases) {
        ASSERT_TRUE(step()) << c.token << "\n" << twitch.Output();
        const cLook now = look();
        const cChange ch = change(last, now);
        const std::set<std::string> tables = without(ch.tables, plainTables), feeds = without(ch.feeds, plainFeeds);
        if (kNothingToActOn.count(c.token) == 0) {
            EXPECT_TRUE(!ch.said.empty() || !tables.empty() || !feeds.empty() || ch.calls != 0)
                << c.plugin << ": " << c.token << " did nothing with its plugin on";
        }
        last = now;
    }

    // Off: nothing at all.
    switchAll(false);
    ASSERT_TRUE(step()) << twitch.Output();
    last = look();
    for (const cTokenCase& c : cases) {
        ASSERT_TRUE(step()) << c.token << "\n" << twitch.Output();
        const cLook now = look();
        const cChange ch = change(last, now);
        std::string said;
        for (const std::string& s : ch.said) said += "\"" + s + "\" ";
        EXPECT_TRUE(ch.said.empty()) << c.plugin << " off: " << c.token << " answered " << said;
        EXPECT_EQ(Joined(without(ch.tables, plainTables)), "") << c.plugin << " off: " << c.token << " changed rows";
        EXPECT_EQ(Joined(without(ch.feeds, plainFeeds)), "") << c.plugin << " off: " << c.token << " sent to feeds";
        EXPECT_EQ(ch.calls, 0u) << c.plugin << " off: " << c.token << " called Twitch's API";
        last = now;
    }

    // On again: nothing asked while off is answered or charged.
    const std::string pointsBefore = PointsOf(install.Db(), "ann");
    switchAll(true);
    const cLook switchedOn = look();
    ASSERT_TRUE(step()) << twitch.Output();
    const cLook end = look();
    const cChange after = change(last, end);
    std::string said;
    for (const std::string& s : after.said) said += "\"" + s + "\" ";
    EXPECT_TRUE(after.said.empty()) << "switched on again, the bot answered " << said;
    EXPECT_EQ(after.calls, 0u) << "switched on again, the bot called Twitch's API";
    EXPECT_EQ(Joined(without(Changed(switchedOn.rows, end.rows), plainTables)), "")
        << "switched on again, rows changed";
    EXPECT_EQ(PointsOf(install.Db(), "ann"), pointsBefore);

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
