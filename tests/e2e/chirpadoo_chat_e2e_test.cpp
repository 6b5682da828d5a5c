// The first chat reply, end to end: the real program signs in at the identity stand-in, connects
// to the scripted Twitch chat server over TLS, and answers a viewer's commands on the wire; what a
// viewer typed comes back as text and never runs.
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "chat_e2e_support.h"
#include "stop_burst_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


class ChirpadooChatE2E : public ChatE2E {};

TEST_F(ChirpadooChatE2E, AViewersCommandsAreAnsweredOnTheWireAndTheirTextNeverRuns) {
    const std::string kChannel = "#chan";
    struct cStep {
        std::string text;
        std::string reply;
    };
    const cStep steps[] = {
        {"!hello", "Hello carl!"},
        {"!say $(crlf)", "You said: $(crlf)"},
        {"!say $(qxcmds_help)", "You said: $(qxcmds_help)"},
        // A moderation token in a viewer's words is text: nobody is banned.
        {"!say $(qxmod_moderate, dora, ban)", "You said: $(qxmod_moderate, dora, ban)"},
        {"!HELLO there", "Hello carl!"},
    };
    Json::Value plan;
    for (const cStep& s : steps) {
        Json::Value step;
        step["send"] = ViewerLine("carl", kChannel, s.text);
        step["expect"] = s.reply;
        plan["lines"].append(step);
    }
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!hello", "Hello $(name)!"), ViewerCommand("!say $msg", "You said: $($msg)")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    // Each awaited reply arrived, in order; anything else the bot said is its greeting on joining,
    // which goes through the event queue like the first reply and may come before or after it.
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    std::vector<std::string> expected;
    for (const cStep& s : steps) expected.push_back(s.reply);
    EXPECT_EQ(WithoutGreeting(said), expected) << ::testing::PrintToString(said);

    Stop();

    // The bot's whole side of the conversation: sign-in with the token the exchange brought, the
    // capabilities, the channel, the replies as whole lines, and the end of the connection.
    // The connection's end may still be on its way to the stand-in's log when the program has exited.
    WaitFor(
        [&] {
            const std::vector<std::string> lines = standIn.IrcLines();
            return !lines.empty() && lines.back() == "-- closed";
        },
        kExitDeadline);
    std::vector<std::string> wire = standIn.IrcLines();
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(wire.begin(), wire.begin() + 6),
              (std::vector<std::string>{"PASS oauth:e2e-access", "NICK chirpbot", "CAP REQ :twitch.tv/membership",
                                        "CAP REQ :twitch.tv/commands", "CAP REQ :twitch.tv/tags", "JOIN #chan"}));
    std::vector<std::string> privmsgs;
    for (const std::string& line : wire)
        if (line.rfind("PRIVMSG ", 0) == 0) privmsgs.push_back(line);
    std::vector<std::string> sent;
    for (const std::string& s : said) sent.push_back("PRIVMSG #chan :" + s);
    EXPECT_EQ(privmsgs, sent) << "no other line (no /ban, no expansion) went to chat";
    EXPECT_EQ(wire.back(), "-- closed") << "the bot closed the connection when it stopped";
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "EXIT"), 0) << "no goodbye that is no IRC command";

    // The stand-in saw the code exchange and nothing it refused (no 401 reached the plugin).
    const std::vector<Json::Value> requests = standIn.HttpRequests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    EXPECT_EQ(requests[0]["path"].asString(), "/oauth2/token");
    EXPECT_NE(requests[0]["body"].asString().find("code=e2e-code"), std::string::npos) << requests[0]["body"];
    for (const Json::Value& r : requests) {
        const std::string path = r["path"].asString();
        EXPECT_TRUE(path == "/oauth2/token" || path == "/oauth2/validate" || path.rfind("/helix/", 0) == 0) << path;
    }

    // The commands ran and were counted: "!hello" twice, "!say" three times (the shipped default
    // commands are there too, never run).
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(install.Db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT cmd, executioncount FROM qxcmds_cmd WHERE executioncount > 0 ORDER BY id", -1, &st, nullptr);
    std::vector<std::string> counts;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
        counts.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                         std::to_string(sqlite3_column_int(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(h);
    EXPECT_EQ(counts, (std::vector<std::string>{"!hello 2", "!say $msg 3"}));
}

// The lines of one read are written in one transaction, and their replies leave only after its
// commit: once the replies have arrived a second connection to the file sees every row they tell
// of. A row the database refuses (a trigger here, as it refuses a row that breaks a constraint)
// is answered as not saved and takes no other row of the read with it. Paced, each reply leaves
// on its own (the rows before it are committed then); unpaced, the replies of the read leave
// together after the read's commit.
class ChirpadooChatReadE2E : public ChatE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ChirpadooChatReadE2E, TheQuotesOfOneReadAreStoredWhenTheirRepliesArriveAndARefusedOneLosesNoOther) {
    const std::string kChannel = "#chan";
    struct cLine {
        std::string nick;
        std::string quote;
        std::string reply;
    };
    const std::vector<cLine> lines = {
        {"carl", "first words", "/me carl added  new quote"},
        {"dora", "refused words", "qxquote_add: quote not saved."},
        {"erin", "last words", "/me erin added  new quote"},
    };
    Json::Value plan;
    // The lines wait until the command and the trigger are there.
    plan["lines"].append(ContinueStep());
    // All three in one write: the program reads them at once.
    std::string read;
    for (const cLine& l : lines) read += (read.empty() ? "" : "\r\n") + ViewerLine(l.nick, kChannel, "!addquote " + l.quote);
    for (const cLine& l : lines) {
        Json::Value step;
        if (&l == &lines.front()) step["send"] = read;
        step["expect"] = l.reply;
        plan["lines"].append(step);
    }
    Launch(plan, false, {}, GetParam() ? kUnpacedChat : std::map<std::string, std::string>());
    if (HasFatalFailure()) return;
    mInstall.SwitchOn("qxquote");
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!addquote $q", "$(qxquote_add, 1, $q)")});
    if (HasFatalFailure()) return;
    Exec(mInstall.Db(),
         "CREATE TRIGGER refuse_quote BEFORE INSERT ON qxquote_quote WHEN NEW.quote LIKE 'refused%' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mTwitch->Continue());

    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    std::vector<std::string> said, expected;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    for (const cLine& l : lines) expected.push_back(l.reply);
    EXPECT_EQ(WithoutGreeting(said), expected) << ::testing::PrintToString(said);
    EXPECT_EQ(Scalar(mInstall.Db(), "SELECT group_concat(quote, '|') FROM (SELECT quote FROM qxquote_quote ORDER BY quoteid)"),
              "first words|last words");
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Pacing, ChirpadooChatReadE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Unpaced" : "Paced"; });

// Twitch revokes the bot's token: the next login is answered "Login authentication failed". The
// bot refreshes the token with the stored refresh token and is back in chat within 15 s, and its
// token was validated at start as Twitch asks.
// The dashboard's chat widget, opened after a talk, shows the bot's replies among the viewers'
// lines, under the bot's name as it shows them live.
TEST_F(ChirpadooChatE2E, AReopenedChatWidgetShowsTheBotsRepliesUnderTheBotsName) {
    Json::Value plan;
    // The replay leaves out the first line it reads (maybe cut): the talk is said twice.
    for (int i = 0; i < 2; ++i) plan["lines"].append(ChatStep("ann", "!hello", "Hello ann!"));
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mTwitch->WaitForOut(kChatDeadline).isArray()) << mTwitch->Output();
    const std::string log = install.Folder() + "/logs/chat.syslog";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" Hello ann!\n") != std::string::npos; }, kStartDeadline))
        << ReadFile(log);

    // The lines the widget was sent ("nick|text").
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    const auto lines = [&] {
        std::vector<std::string> items;
        for (const Json::Value& m : dashboard.Messages())
            if (m["feed"].asString() == "qxchat" && m["control"].asString() == "items")
                for (const Json::Value& item : m["data"]) items.push_back(item["nick"].asString() + "|" + item["msg"].asString());
        return items;
    };
    std::vector<std::string> replies;
    EXPECT_TRUE(WaitFor(
        [&] {
            replies.clear();
            const std::vector<std::string> items = lines();
            for (const std::string& item : items)
                if (item.size() > 11 && item.compare(item.size() - 11, 11, "|Hello ann!") == 0) replies.push_back(item);
            return !replies.empty() && std::count(items.begin(), items.end(), "ann|!hello") >= 1;
        },
        kStartDeadline))
        << ::testing::PrintToString(lines()) << "\n" << ReadFile(log);
    // The chat widget names the bot as it does live: by its name, never by the internal "qx".
    for (const std::string& reply : replies) {
        EXPECT_NE(reply.rfind("qx|", 0), 0u) << reply;
        EXPECT_NE(reply.rfind("|", 0), 0u) << reply;
    }
    Stop();
}

TEST_F(ChirpadooChatE2E, AfterALoginRefusedForARevokedTokenChatIsBackThroughTheRefresh) {
    Json::Value plan;
    plan["lines"].append(ChatStep("carl", "!hello", "Hello carl!"));
    Json::Value revoke;
    revoke["revoke"] = true;
    plan["lines"].append(revoke);
    plan["lines"].append(ChatStep("carl", "!hello again", "Hello carl!"));
    Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << ReadFile(standIn.IrcLog());
    EXPECT_EQ(WithoutGreeting(Said(replies)), (std::vector<std::string>{"Hello carl!", "Hello carl!"}));
    const std::string irc = ReadFile(standIn.IrcLog());
    // The revoked token was tried once and refused; the refreshed one got the bot back in.
    const size_t refused = irc.find("-- login refused");
    ASSERT_NE(refused, std::string::npos) << irc;
    EXPECT_NE(irc.find("PASS oauth:e2e-access-2", refused), std::string::npos) << irc;
    std::smatch rejoined;
    ASSERT_TRUE(std::regex_search(irc, rejoined, std::regex("-- rejoined after ([0-9.]+) s"))) << irc;
    EXPECT_LE(std::stod(rejoined[1].str()), static_cast<double>(zktest::Scaled(std::chrono::seconds(15)).count()))
        << irc;
    size_t refreshes = 0, validations = 0;
    for (const Json::Value& r : standIn.HttpRequests()) {
        refreshes += r["path"].asString() == "/oauth2/token" && r["body"].asString().find("grant_type=refresh_token") !=
                                                                    std::string::npos;
        validations += r["path"].asString() == "/oauth2/validate";
    }
    EXPECT_EQ(refreshes, 1u);
    EXPECT_GE(validations, 1u) << "the token is validated at start";
    Stop();
    EXPECT_EQ(mProgram->Output().find("e2e-access"), std::string::npos) << "no token in the program's output";
}

// A 500-character line of emoji ending in a link, with every tag Twitch sends: read whole, the
// link is seen and the viewer timed out through Helix.
TEST_F(ChirpadooChatE2E, AFiveHundredCharacterLineEndingInALinkGetsTheLinkTimeout) {
    std::string text;
    for (int i = 0; i < 480; ++i) text += "\xF0\x9F\x98\x80";  // 480 emoji of 4 bytes each
    text += " spam.example.com/xy";                               // 20 characters more: 500
    Json::Value plan;
    plan["account"] = "chirpbot";
    plan["users"]["chan"] = "1234";
    plan["users"]["chirpbot"] = "9001";
    plan["users"]["spammer"] = "6666";
    Json::Value say;
    say["say"] = text;
    say["from"] = "spammer";
    say["expect"] = "spammer is a link spammer";
    plan["lines"].append(say);
    Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    const Json::Value moderation = LinkTimeoutModeration();
    mInstall.SetUpChat("chirpbot", "chan", {}, moderation);
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)), (std::vector<std::string>{"spammer is a link spammer"}));
    const Json::Value ban = standIn.WaitForRequest("POST", "/helix/moderation/bans");
    ASSERT_TRUE(ban.isObject()) << "no timeout reached the stand-in";
    const Json::Value body = ParseJson(ban["body"].asString());
    EXPECT_EQ(body["data"]["user_id"].asString(), "6666") << ban["body"];
    EXPECT_EQ(body["data"]["duration"].asInt(), 30) << ban["body"];
    Stop();
}

// A chat server that goes silent (no line, no answer to PING) is noticed: the bot pings it after
// the silence and, without an answer, connects again and answers as before. The waits (60 s and
// 10 s) are shortened through their test-only settings.
TEST_F(ChirpadooChatE2E, ASilentChatServerIsLeftAndChatComesBack) {
    Json::Value plan;
    plan["lines"].append(ChatStep("carl", "!hello", "Hello carl!"));
    plan["lines"].append(ContinueStep());
    plan["lines"].append(ChatStep("carl", "!hello", "Hello carl!"));
    Launch(plan, false, {}, {{"chatSilenceMs", "3000"}, {"chatPongWaitMs", "2000"}});
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("PRIVMSG #chan :Hello carl!"); }, kChatDeadline))
        << ReadFile(standIn.IrcLog());

    ASSERT_TRUE(standIn.Control("chat-silent"));
    auto joins = [&] {
        const std::vector<std::string> lines = standIn.IrcLines();
        return std::count(lines.begin(), lines.end(), "JOIN #chan");
    };
    ASSERT_TRUE(WaitFor([&] { return joins() == 2; }, kStartDeadline)) << ReadFile(standIn.IrcLog());
    const std::string irc = ReadFile(standIn.IrcLog());
    const size_t silent = irc.find("-- silent");
    ASSERT_NE(silent, std::string::npos);
    EXPECT_NE(irc.find("PING :tmi.twitch.tv", silent), std::string::npos) << "the bot asked first\n" << irc;
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << standIn.Output() << ReadFile(standIn.IrcLog());
    EXPECT_EQ(WithoutGreeting(Said(replies)), (std::vector<std::string>{"Hello carl!", "Hello carl!"}));
    Stop();
}

// A raid of viewers new to the bot: each costs Twitch two calls (its id by its login, then whether
// it follows the channel), drawn from the stand-in's rate-limit bucket as Twitch's are. The follow
// checks keep to the bucket: every raider's Twitch id is stored and its follow check answered once,
// within (calls / bucket + 1) minutes, with no call refused; when every call is refused with 429
// for a while as the raid comes (another app of the account emptied the bucket), every refused
// follow-check call is asked again after Twitch's reset. The CI cases are scaled down from a
// raid of 300 at 60 points a minute (about ten minutes); the disabled ones are the long runs.
struct cRaidCase {
    const char* mName;
    int mJoins;
    int mBucket;     // points a minute
    int mRefusedS;   // every call answered 429 this long from the raid's start
};

void PrintTo(const cRaidCase& c, std::ostream* os) { *os << c.mName; }

class ChirpadooRaidE2E : public ChatE2E, public ::testing::WithParamInterface<cRaidCase> {};

TEST_P(ChirpadooRaidE2E, EveryRaiderGetsItsTwitchIdAndOneAnsweredFollowCheckWithinTwitchsRateLimit) {
    const cRaidCase& c = GetParam();
    Json::Value plan;
    plan["bucket"] = c.mBucket;
    plan["raid"]["hello_from"] = "hello_viewer";
    Json::Value step;
    step["join"] = c.mJoins;
    step["prefix"] = "raider";
    plan["raid"]["steps"].append(step);
    Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(standIn.WaitForOut(kChatDeadline).isObject()) << "no first reply\n" << standIn.Output();
    const std::string db = mInstall.Db();
    // The viewer who spoke before the raid is checked first.
    ASSERT_TRUE(WaitFor([&] { return !Scalar(db, "SELECT serviceid FROM qxtwitch_viewer WHERE nick='hello_viewer'").empty(); },
                        kStartDeadline))
        << "the viewer before the raid got no Twitch id";

    const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (c.mRefusedS > 0) {
        ASSERT_TRUE(standIn.Control("throttle?seconds=" + std::to_string(c.mRefusedS)));
    }
    ASSERT_TRUE(standIn.Continue());

    // The raiders' ids as stored, and the answers to their two calls.
    const auto ids = [&] {
        std::map<std::string, std::string> out;
        for (const std::string& row :
             Column(db, "SELECT nick || ' ' || serviceid FROM qxtwitch_viewer WHERE nick LIKE 'raider%' AND serviceid <> ''")) {
            const size_t blank = row.find(' ');
            out[row.substr(0, blank)] = row.substr(blank + 1);
        }
        return out;
    };
    const auto followOf = [](const std::string& path) {
        const size_t at = path.find("&user_id=");
        return path.rfind("/helix/channels/followers?", 0) == 0 && at != std::string::npos ? path.substr(at + 9)
                                                                                            : std::string();
    };
    const auto loginOf = [](const std::string& path) {
        return path.rfind("/helix/users?login=", 0) == 0 ? path.substr(19) : std::string();
    };
    std::map<std::string, std::string> stored;
    std::map<std::string, int> followed;  // by Twitch id: follow requests answered 200
    std::map<std::string, int> named;     // by login: look-ups answered 200
    auto done = [&] {
        stored = ids();
        followed.clear();
        named.clear();
        for (const Json::Value& a : standIn.HelixAnswers()) {
            if (!a.isObject() || a["status"].asInt() != 200) continue;
            followed[followOf(a["path"].asString())] += 1;
            named[loginOf(a["path"].asString())] += 1;
        }
        if (static_cast<int>(stored.size()) < c.mJoins) return false;
        for (const auto& [nick, id] : stored)
            if (followed[id] == 0) return false;
        return true;
    };
    // Enough for twice the calls the raid needs at the bucket's pace.
    const auto deadline = std::chrono::seconds(120 + 2 * 60 * (2 * c.mJoins + 20) / c.mBucket + c.mRefusedS);
    const bool finished = WaitFor(done, zktest::Scaled(deadline));
    Stop();
    ASSERT_TRUE(finished) << stored.size() << " of " << c.mJoins << " raiders have a Twitch id";

    // Every raider: its id stored, looked up once and its follow check answered once.
    size_t answeredOnce = 0;
    for (int i = 0; i < c.mJoins; ++i) {
        const std::string nick = "raider" + std::to_string(i);
        ASSERT_EQ(stored.count(nick), 1u) << nick;
        EXPECT_EQ(named[nick], 1) << nick;
        EXPECT_EQ(followed[stored[nick]], 1) << nick;
        answeredOnce += followed[stored[nick]] == 1 ? 1 : 0;
    }
    // The raid's calls, from its start to the last follow check's answer.
    const std::vector<Json::Value> answers = standIn.HelixAnswers();
    double end = start;
    for (const Json::Value& a : answers)
        if (a.isObject() && a["status"].asInt() == 200 && !followOf(a["path"].asString()).empty())
            end = std::max(end, a["at"].asDouble());
    std::vector<double> times;
    std::vector<std::string> refused;
    for (const Json::Value& a : answers) {
        if (!a.isObject() || a["at"].asDouble() < start || a["at"].asDouble() > end) continue;
        times.push_back(a["at"].asDouble());
        if (a["status"].asInt() == 429) refused.push_back(a["path"].asString());
    }
    size_t busiestMinute = 0, busiestSecond = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        size_t minute = 0, second = 0;
        for (size_t j = i; j < times.size() && times[j] < times[i] + 60.0; ++j) {
            ++minute;
            second += times[j] < times[i] + 1.0 ? 1 : 0;
        }
        busiestMinute = std::max(busiestMinute, minute);
        busiestSecond = std::max(busiestSecond, second);
    }
    const double seconds = end - start;
    std::cout << "[ raid     ] " << c.mJoins << " JOINs, bucket " << c.mBucket << "/min: " << times.size()
              << " calls in " << seconds << " s (" << (seconds > 0 ? times.size() / seconds : 0.0)
              << " calls/s, at most " << busiestSecond << " in a second and " << busiestMinute
              << " in a minute), " << refused.size() << " refused (429), " << answeredOnce
              << " follow checks answered once, " << stored.size() << " Twitch ids stored\n";
    EXPECT_LE(seconds, (static_cast<double>(times.size()) / c.mBucket + 1.0) * 60.0 + c.mRefusedS)
        << times.size() << " calls";
    if (c.mRefusedS == 0) {
        // The bucket never ran dry: no call was refused, so no minute went past what it held.
        EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
        EXPECT_LE(busiestMinute, static_cast<size_t>(2 * c.mBucket));
        return;
    }
    // Every follow-check call refused while the bucket was empty was asked again and answered.
    size_t refusedChecks = 0;
    for (const std::string& path : refused) {
        const std::string login = loginOf(path), id = followOf(path);
        if (login.empty() && id.empty()) continue;
        ++refusedChecks;
        EXPECT_EQ(login.empty() ? followed[id] : named[login], 1) << path << " was not asked again";
    }
    EXPECT_GE(refusedChecks, 1u) << "no follow-check call met the refusals";
}

INSTANTIATE_TEST_SUITE_P(Raids, ChirpadooRaidE2E,
                         ::testing::Values(cRaidCase{"Joins80Bucket60", 80, 60, 0},
                                           cRaidCase{"Joins60AllRefusedFor6s", 60, 800, 6}),
                         [](const ::testing::TestParamInfo<cRaidCase>& info) { return std::string(info.param.mName); });
// The long runs: the raid of 300 at 60 points a minute (about ten minutes) and one of 600 at
// Twitch's 800 (--gtest_also_run_disabled_tests).
INSTANTIATE_TEST_SUITE_P(DISABLED_LongRaids, ChirpadooRaidE2E,
                         ::testing::Values(cRaidCase{"Joins300Bucket60", 300, 60, 0},
                                           cRaidCase{"Joins600Bucket800", 600, 800, 0}),
                         [](const ::testing::TestParamInfo<cRaidCase>& info) { return std::string(info.param.mName); });

// A clean stop (SIGTERM) right after a burst of chat: every viewer whose join was stored and paid
// for gets the reply that tells them so, and it leaves ahead of the bot's PART.
TEST_F(ChirpadooChatE2E, AtACleanStopTheRepliesOfStoredAndPaidJoinsLeaveBeforeThePart) {
    const std::vector<std::string> nicks = {"carl", "dora"};
    Json::Value plan;
    plan["lines"].append(ContinueStep());
    // Both lines in one write; the step then awaits a reply that never comes, so nothing else is sent.
    std::string burst;
    for (const std::string& nick : nicks) burst += (burst.empty() ? "" : "\r\n") + ViewerLine(nick, "#chan", "!join");
    Json::Value step;
    step["send"] = burst;
    step["expect"] = "(the program stops first)";
    plan["lines"].append(step);
    ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
    mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
    ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
    mInstall.Prepare(*mTwitch);
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < nicks.size(); ++i) SeedTwitchViewer(mInstall.Db(), nicks[i], 2001 + static_cast<int>(i), 12);
    const std::string currency = Scalar(mInstall.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(currency.empty());
    mProgram = mInstall.Start(mCerts);
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    mInstall.SwitchOn("qxloyalty");
    Json::Value on;
    on["pluginEnabled"] = true;
    on["currencyId"] = std::stoi(currency);
    on["currencyCost"] = 5;
    mInstall.PostOk("/plugin/qxqueue/config/plugin", on);
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!join", "$(qxqueue_join)")});
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas(std::string("PRIVMSG #chan :") + kGreeting); }, kChatDeadline))
        << ReadFile(standIn.IrcLog());

    // The stop comes the moment both joins are stored.
    ASSERT_TRUE(standIn.Continue());
    const std::string db = mInstall.Db();
    const auto end = std::chrono::steady_clock::now() + zktest::Scaled(kChatDeadline);
    while (Scalar(db, "SELECT count(*) FROM qxqueue_entry") != "2" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mProgram->Signal(SIGTERM);
    EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
    ASSERT_EQ(Scalar(db, "SELECT count(*) FROM qxqueue_entry"), "2") << ReadFile(standIn.IrcLog());
    WaitFor(
        [&] {
            const std::vector<std::string> lines = standIn.IrcLines();
            return !lines.empty() && lines.back() == "-- closed";
        },
        kExitDeadline);

    const std::vector<std::string> wire = standIn.IrcLines();
    const auto part = std::find(wire.begin(), wire.end(), "PART #chan");
    ASSERT_NE(part, wire.end()) << ::testing::PrintToString(wire);
    for (size_t i = 0; i < nicks.size(); ++i) {
        const std::string& nick = nicks[i];
        // Stored and paid: then its reply is on the wire, before the PART.
        EXPECT_EQ(PointsOf(db, nick), "7") << nick;
        const std::string reply = "PRIVMSG #chan : " + nick + " joined the queue. you're #";
        const auto said = std::find_if(wire.begin(), wire.end(), [&](const std::string& l) { return l.rfind(reply, 0) == 0; });
        EXPECT_LT(said, part) << nick << "\n" << ::testing::PrintToString(wire);
    }
}

// Ordinary chat beside the database's own checkpoints: 200 known viewers say "!hello", each line
// in a read of its own, as light chat (40 lines a second for 60 s: the log stays small, so the
// checkpointer empties it at its turns while chat goes on) and as a flood (about 400 lines a
// second for 40 s: the log grows to its bound and is rewound). No write of a read is refused (the
// command's run count among them), the log file never says "database is locked", and the terminal
// never says another program holds the file.
struct cSteadyChat {
    const char* name;
    double gapMs;
    int lines;
};
void PrintTo(const cSteadyChat& row, std::ostream* out) { *out << row.name; }

class ChirpadooSteadyChatE2E : public ChatE2E, public ::testing::WithParamInterface<cSteadyChat> {};

TEST_P(ChirpadooSteadyChatE2E, NoWriteIsRefusedForTheProgramsOwnCheckpoints) {
    const cSteadyChat& row = GetParam();
    constexpr int kViewers = 200;
    Json::Value plan;
    plan["lines"].append(ContinueStep());
    Json::Value stream;
    for (int i = 0; i < kViewers; ++i)
        stream["stream"].append(ViewerLine("hello" + std::to_string(i), "#chan", "!hello"));
    stream["gap_ms"] = row.gapMs;
    stream["max"] = row.lines;
    plan["lines"].append(stream);
    ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
    mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
    ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
    mInstall.Prepare(*mTwitch, kUnpacedChat);
    if (HasFatalFailure()) return;
    for (int i = 0; i < kViewers; ++i) SeedTwitchViewer(mInstall.Db(), "hello" + std::to_string(i), 5000 + i, 0);
    mProgram = mInstall.Start(mCerts);
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas(std::string("PRIVMSG #chan :") + kGreeting); }, kChatDeadline))
        << ReadFile(standIn.IrcLog());

    const auto replies = [&] {
        size_t n = 0;
        for (const std::string& line : standIn.IrcLines())
            n += line.rfind("PRIVMSG #chan :Hello hello", 0) == 0 ? 1 : 0;
        return n;
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(standIn.Continue());
    // The stream's time, then until the replies stop coming.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(row.gapMs * row.lines)));
    size_t said = replies();
    for (size_t last = 0; said != last;) {
        last = said;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        said = replies();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string runs = Scalar(mInstall.Db(), "SELECT executioncount FROM qxcmds_cmd WHERE cmd='!hello'");
    mProgram->Signal(SIGTERM);
    EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    size_t locked = 0;
    for (size_t at = logs.find("database is locked"); at != std::string::npos;
         at = logs.find("database is locked", at + 1))
        ++locked;
    std::printf("[ figures  ] %s: %zu replies in %.0f s, run count %s, %zu \"database is locked\" in the log\n",
                row.name, said, seconds, runs.c_str(), locked);
    EXPECT_GT(said, static_cast<size_t>(row.lines) / 2) << "the chat was not steady";
    EXPECT_EQ(locked, 0u);
    EXPECT_EQ(logs.find("own checkpoint"), std::string::npos);
    EXPECT_EQ(mProgram->Output().find("locked by another connection"), std::string::npos) << mProgram->Output();
    // Every reply's run was counted.
    EXPECT_EQ(runs, std::to_string(said));
}

const cSteadyChat kSteadyChat[] = {{"LightChat", 25, 2400}, {"AFlood", 2.5, 16000}};
INSTANTIATE_TEST_SUITE_P(SteadyChat, ChirpadooSteadyChatE2E, ::testing::ValuesIn(kSteadyChat),
                         [](const ::testing::TestParamInfo<cSteadyChat>& info) {
                             return std::string(info.param.name);
                         });

// A clean stop (SIGTERM) a moment after a burst of 40 chat lines, with a fresh install's chat
// pacing: every line that was taken (a queue place stored and paid, points given) has its reply
// on the wire or named in the log as not sent before the stop; a line is taken whole or not at
// all; and the lines said once the log shows that the stop began (a stream of them until the bot
// leaves) are neither stored nor charged.
class ChirpadooStopBurstE2E : public ChatE2E, public ::testing::WithParamInterface<int> {};

TEST_P(ChirpadooStopBurstE2E, EachReplyOfATakenLineIsOnTheWireOrLoggedAsNotSent) {
    const int delayMs = GetParam();
    const cStopBurst burst;
    std::string currency;
    burst.Prepare(*this, currency);
    if (HasFatalFailure()) return;
    mProgram = mInstall.Start(mCerts);
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    burst.SetUp(mInstall, *mTwitch, currency);
    if (HasFatalFailure()) return;

    const std::string logsFolder = mInstall.Folder() + "/logs";
    const cStopBurst::cStopRun run = burst.Stop(*mProgram, *mTwitch, delayMs, logsFolder);
    EXPECT_EQ(run.status, 0) << mProgram->Output();
    const std::string logs = cStopBurst::Logs(logsFolder);
    const cStopBurst::cTaken taken = burst.Check(mInstall.Db(), mTwitch->IrcLines(), logs, logs, run.lateSaid);
    // The connectors' handovers are one wait a stop (the install's first start stopped too).
    EXPECT_EQ(cStopBurst::Count(logs, "stop: the chat connectors' replies were handed over"),
              cStopBurst::Count(logs, cStopBurst::kStopBegan))
        << logs;
    // The connectors are those the program loaded that send chat, as the stop's line names them:
    // each has a row in this stop table (Discord's and YouTube's beside their stop tests) and in
    // the table of replies to a chat changed meanwhile. A connector without rows fails here.
    // Each with its own time: when its last reply left, or was given up (this stop's line, the last).
    const std::regex named("handed over in ([0-9]+) ms \\([0-9]+ connectors: ([^;]*); one wait\\)");
    std::smatch connectors;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), named); it != std::sregex_iterator(); ++it)
        connectors = *it;
    ASSERT_FALSE(connectors.empty()) << logs;
    const long long wholeMs = std::stoll(connectors[1].str());
    std::vector<std::string> names;
    std::map<std::string, long long> ownMs;
    std::stringstream list(connectors[2].str());
    const std::regex own("([a-z]+) in ([0-9]+) ms");
    for (std::string name; std::getline(list >> std::ws, name, ',');) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(name, parts, own)) << name;
        names.push_back(parts[1].str());
        ownMs[parts[1].str()] = std::stoll(parts[2].str());
        EXPECT_LE(ownMs[parts[1].str()], wholeMs) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"discord", "twitch", "youtube"}));
    // The burst's replies on the wire beyond what the chat's pace (a fresh install's 30 lines a
    // second, the first at once) could write from the burst until the handover began: the pace
    // still held those when it began, and Twitch's time is theirs.
    size_t burstReplies = 0;
    for (const std::string& line : mTwitch->IrcLines())
        if (line.rfind("PRIVMSG #chan :", 0) == 0 &&
            (line.find(" joined the queue") != std::string::npos || line.find(" gives bob ") != std::string::npos))
            ++burstReplies;
    const double pacedBefore = 1 + (run.handedOverMs - static_cast<double>(wholeMs)) * 30 / 1000;
    std::printf("[ figures  ] after %d ms: %zu replies on the wire, at most %.0f before the handover, twitch's "
                "handover %lld ms of %lld ms\n",
                delayMs, burstReplies, pacedBefore, ownMs["twitch"], wholeMs);
    if (static_cast<double>(burstReplies) > pacedBefore) {
        EXPECT_GT(ownMs["twitch"], 0) << "paced replies were owed at the handover";
    }
    RecordProperty("taken", taken.taken);
    RecordProperty("left", static_cast<int>(taken.left));
    RecordProperty("late_said", run.lateSaid ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Delays, ChirpadooStopBurstE2E, ::testing::Values(0, 50, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return "After" + std::to_string(info.param) + "ms"; });

// The Twitch connection page in headless Chromium tells the streamer how chat stands: connected,
// reconnecting while the chat server cannot be reached, and "sign in again" once Twitch refused
// both the token and its refresh.
class ChirpadooChatPageE2E : public ChirpadooUiE2E {
protected:
    // The chat connection's state as the connection page's data route gives it.
    static std::string ConnectionState(cChatInstall& install) {
        return ParseJson(Curl(install.Url("/plugin/qxtwitch/data/twitch")).body)["connectionState"].asString();
    }
    // The connection page as the streamer opens it: its lines in words.
    std::string ConnectionPageWords(cChatInstall& install) {
        if (!OpenPage(B(), "http://localhost:" + std::to_string(install.Port()) + "/#/plugins/qxtwitch/connection"))
            return std::string("(page not drawn) ") + B().Error();
        return B().Eval("[...document.querySelectorAll('main output')].map((o) => o.textContent).join('|')").asString();
    }
};

TEST_F(ChirpadooChatPageE2E, TheConnectionPageShowsReconnectingAndSignInAgain) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["lines"].append(ChatStep("carl", "!hello", "Hello carl!"));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(standIn.WaitForOut(kChatDeadline).isArray()) << standIn.Output();
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);

    auto state = [&] { return ConnectionState(install); };
    // The page as the streamer opens it: the chat connection's line in words.
    auto shown = [&] { return ConnectionPageWords(install); };
    ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kStartDeadline));
    EXPECT_NE(shown().find("Connected"), std::string::npos) << shown();

    // The chat server goes away: its port is closed and the bot's connection dropped.
    ASSERT_TRUE(standIn.Control("chat-closed?seconds=20&drop=1"));
    ASSERT_TRUE(WaitFor([&] { return state() == "reconnecting"; }, kStartDeadline)) << state();
    const std::string reconnecting = shown();
    EXPECT_NE(reconnecting.find("Reconnecting (attempt "), std::string::npos) << reconnecting;
    EXPECT_EQ(reconnecting.find("Connected"), std::string::npos) << reconnecting;

    // Twitch revokes the token and refuses its refresh: once the server is back, the login is
    // refused and so is the refresh.
    ASSERT_TRUE(standIn.Control("refresh?answer=refuse"));
    ASSERT_TRUE(standIn.Control("revoke"));
    ASSERT_TRUE(WaitFor([&] { return state() == "signin"; }, kChatDeadline)) << state() << ReadFile(standIn.IrcLog());
    const std::string signIn = shown();
    EXPECT_NE(signIn.find("Signed out or token refused: sign in again"), std::string::npos) << signIn;
    EXPECT_EQ(signIn.find("e2e-"), std::string::npos) << "no token on the page";
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// The Twitch connection page in headless Chromium says when Twitch refuses the bot's timeouts
// because the bot is not a moderator of the channel, and "Connected" again once one goes through.
TEST_F(ChirpadooChatPageE2E, TheConnectionPageSaysWhenTheBotIsNotAModerator) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["moderator"] = false;
    plan["users"]["chan"] = "1234";
    plan["users"]["chirpbot"] = "9001";
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com now", "spammer is a link spammer"));
    plan["lines"].append(ContinueStep());
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com again", "spammer is a link spammer"));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    // Links from viewers earn a 30 s timeout and a notice.
    const Json::Value moderation = LinkTimeoutModeration();
    install.SetUpChat("chirpbot", "chan", {}, moderation);
    if (HasFatalFailure()) return;

    auto state = [&] { return ConnectionState(install); };
    auto shown = [&] { return ConnectionPageWords(install); };
    // The first timeout is refused: the bot is no moderator of the channel.
    ASSERT_TRUE(WaitFor([&] { return state() == "notmoderator"; }, kChatDeadline))
        << state() << ReadFile(standIn.HttpLog());
    const std::string refused = shown();
    EXPECT_NE(refused.find("The bot is not a moderator of the channel: timeouts are refused"), std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("Connected"), std::string::npos) << refused;

    // The streamer makes the bot a moderator: the next timeout goes through.
    ASSERT_TRUE(standIn.Control("moderator?on=1"));
    ASSERT_TRUE(standIn.Continue());
    ASSERT_TRUE(standIn.WaitForOut(kChatDeadline).isArray()) << standIn.Output();
    ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kChatDeadline)) << state();
    const std::string connected = shown();
    EXPECT_NE(connected.find("Connected"), std::string::npos) << connected;
    EXPECT_EQ(connected.find("not a moderator"), std::string::npos) << connected;
    size_t bans = 0;
    for (const Json::Value& r : standIn.HttpRequests())
        bans +=
            r["method"].asString() == "POST" && r["path"].asString().rfind("/helix/moderation/bans", 0) == 0 ? 1 : 0;
    EXPECT_EQ(bans, 2u);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// The index of the first wire line that begins with `prefix` at or after `from`; the size when
// none does.
size_t WireIndex(const std::vector<std::string>& wire, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < wire.size(); ++i)
        if (wire[i].rfind(prefix, 0) == 0) return i;
    return wire.size();
}

// The streamer changes the channel on the Twitch connection page while the bot is connected: the
// bot leaves the old room and joins the new one on the open connection, a "!hello" in the new
// room is answered there and nothing more goes to the old one. The bot name retyped with capitals
// is the same account: the sign-in stays. The page in headless Chromium says "Connected" and
// shows the names as they were typed.
TEST_F(ChirpadooChatPageE2E, AChannelChangedWhileConnectedIsJoinedAndANamesCaseKeepsTheSignIn) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["lines"].append(SayStep("dan", "!hello", "Hello dan!"));
    plan["lines"].append(ContinueStep());
    plan["lines"].append(SayStep("dan", "!hello", "Hello dan!"));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    install.SetUpChat("chirpbot", "raidchan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    auto data = [&] { return ParseJson(Curl(install.Url("/plugin/qxtwitch/data/twitch")).body); };
    auto state = [&] { return data()["connectionState"].asString(); };
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("PRIVMSG #raidchan :Hello dan!"); }, kChatDeadline))
        << ReadFile(standIn.IrcLog()) << standIn.Output();
    ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kStartDeadline)) << state();

    const auto post = [&](const std::string& bot, const std::string& channel) {
        Json::Value connection;
        connection["client_id"] = "e2e-client";
        connection["client_secret"] = "";  // the stored secret stays
        connection["botname"] = bot;
        connection["channel"] = channel;
        install.PostOk("/plugin/qxtwitch/config/twitch", connection);
    };
    const auto saved = std::chrono::steady_clock::now();
    post("chirpbot", "#OtherChan");
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #otherchan"); }, kStartDeadline))
        << ReadFile(standIn.IrcLog());
    const auto joinedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved).count();
    RecordProperty("rejoin_ms", static_cast<int>(joinedMs));
    std::cout << "[ figure ] from the save to the JOIN on the wire: " << joinedMs << " ms" << std::endl;
    ASSERT_TRUE(standIn.Continue());
    const Json::Value out = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(out.isArray()) << standIn.Output();
    EXPECT_EQ(out[out.size() - 1].asString(), "Hello dan!") << out;

    const std::vector<std::string> wire = standIn.IrcLines();
    const size_t part = WireIndex(wire, "PART #raidchan");
    const size_t join = WireIndex(wire, "JOIN #otherchan");
    ASSERT_LT(part, wire.size()) << ::testing::PrintToString(wire);
    EXPECT_LT(part, join) << "the old room is left first";
    EXPECT_LT(WireIndex(wire, "PRIVMSG #otherchan :Hello dan!", join), wire.size()) << ::testing::PrintToString(wire);
    EXPECT_EQ(WireIndex(wire, "PRIVMSG #raidchan", part), wire.size()) << "nothing more to the old room";
    EXPECT_EQ(WireIndex(wire, "PRIVMSG #otherchan"), WireIndex(wire, "PRIVMSG #otherchan :Hello dan!"))
        << "no reply in the new room before it was asked there";

    // The same account typed with capitals: the tokens stay and chat goes on.
    post("ChirpBot", "#OtherChan");
    const Json::Value now = data();
    EXPECT_EQ(now["connectionState"].asString(), "connected") << now;
    EXPECT_NE(now["access_token"].asString().find("valid-64"), std::string::npos) << now;
    EXPECT_EQ(now["access_token"].asString().find("invalid"), std::string::npos) << now;
    EXPECT_EQ(now["botname"].asString(), "ChirpBot") << "the typed form stays";
    EXPECT_EQ(now["channel"].asString(), "#OtherChan") << "the typed form stays";

    ASSERT_TRUE(OpenPage(B(), "http://localhost:" + std::to_string(install.Port()) + "/#/plugins/qxtwitch/connection"))
        << B().Error();
    const std::string shown =
        B().Eval("[...document.querySelectorAll('main output')].map((o) => o.textContent).join('|')").asString();
    EXPECT_NE(shown.find("Connected"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("sign in again"), std::string::npos) << shown;
    EXPECT_EQ(B().Eval("document.querySelector('input[name=\"botname\"]').value").asString(), "ChirpBot");
    EXPECT_EQ(B().Eval("document.querySelector('input[name=\"channel\"]').value").asString(), "#OtherChan");
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// The first set-up in the other order: chat switched on before the channel was typed. The page
// says "No channel set" meanwhile; the channel saved then is joined on the open connection and
// its viewers are answered.
TEST_F(ChirpadooChatPageE2E, AChannelTypedAfterChatWasSwitchedOnIsJoined) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["lines"].append(SayStep("dan", "!hello", "Hello dan!"));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    install.SetUpChat("chirpbot", "", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    auto state = [&] { return ConnectionState(install); };
    auto shown = [&] { return ConnectionPageWords(install); };
    // Logged in and its capabilities granted, with no room to join.
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("CAP REQ :twitch.tv/tags"); }, kChatDeadline))
        << ReadFile(standIn.IrcLog());
    ASSERT_TRUE(WaitFor([&] { return state() == "nochannel"; }, kStartDeadline)) << state();
    const std::string none = shown();
    EXPECT_NE(none.find("No channel set"), std::string::npos) << none;
    EXPECT_EQ(none.find("Connected"), std::string::npos) << none;
    EXPECT_FALSE(standIn.IrcHas("JOIN ")) << ReadFile(standIn.IrcLog());

    Json::Value connection;
    connection["client_id"] = "e2e-client";
    connection["client_secret"] = "";
    connection["botname"] = "chirpbot";
    connection["channel"] = "chan";
    install.PostOk("/plugin/qxtwitch/config/twitch", connection);
    const Json::Value out = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(out.isArray()) << standIn.Output() << ReadFile(standIn.IrcLog());
    EXPECT_EQ(out[out.size() - 1].asString(), "Hello dan!") << out;
    EXPECT_TRUE(standIn.IrcHas("PRIVMSG #chan :Hello dan!")) << ReadFile(standIn.IrcLog());
    EXPECT_FALSE(standIn.IrcHas("PART ")) << "no room was left: none was joined";
    ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kStartDeadline)) << state();
    const std::string connected = shown();
    EXPECT_NE(connected.find("Connected"), std::string::npos) << connected;
    EXPECT_EQ(connected.find("No channel set"), std::string::npos) << connected;
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// A sign-in without the moderation scope: Twitch refuses the bot's timeouts with "Missing scope"
// (403 or 401). The connection page says to sign in again, the log says it once an episode, and
// the words go once the bot signed in again.
TEST_F(ChirpadooChatPageE2E, TheConnectionPageSaysWhenTheSignInLacksTheModerationScope) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["missing_scope"] = 403;
    plan["users"]["chan"] = "1234";
    plan["users"]["chirpbot"] = "9001";
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com now", "spammer is a link spammer"));
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com twice", "spammer is a link spammer"));
    plan["lines"].append(ContinueStep());
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com again", "spammer is a link spammer"));
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com twice again", "spammer is a link spammer"));
    plan["lines"].append(ContinueStep());
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com once more", "spammer is a link spammer"));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    const Json::Value moderation = LinkTimeoutModeration();
    install.SetUpChat("chirpbot", "chan", {}, moderation);
    if (HasFatalFailure()) return;

    auto state = [&] { return ConnectionState(install); };
    auto shown = [&] { return ConnectionPageWords(install); };
    const std::string words = "The bot's sign-in lacks the moderation permission: sign in again";
    auto bans = [&] {
        size_t n = 0;
        for (const Json::Value& r : standIn.HttpRequests())
            n += r["method"].asString() == "POST" && r["path"].asString().rfind("/helix/moderation/bans", 0) == 0;
        return n;
    };
    const struct {
        int mStatus;  // what Twitch refuses the timeout with
    } kRefusals[] = {{403}, {401}};
    for (size_t i = 0; i < std::size(kRefusals); ++i) {
        SCOPED_TRACE(kRefusals[i].mStatus);
        if (i > 0) {
            ASSERT_TRUE(standIn.Control("scope?missing=1&status=" + std::to_string(kRefusals[i].mStatus)));
            ASSERT_TRUE(standIn.Continue());
        }
        ASSERT_TRUE(WaitFor([&] { return state() == "noscope"; }, kChatDeadline))
            << state() << ReadFile(standIn.HttpLog());
        // Both timeouts of the episode were refused before the streamer acts.
        ASSERT_TRUE(WaitFor([&] { return bans() >= 2 * (i + 1); }, kChatDeadline)) << ReadFile(standIn.HttpLog());
        const std::string refused = shown();
        EXPECT_NE(refused.find(words), std::string::npos) << refused;
        EXPECT_EQ(refused.find("Connected"), std::string::npos) << refused;

        // The streamer signs the bot in again, granting the scope this time.
        ASSERT_TRUE(standIn.Control("scope?missing=0"));
        install.SignInTwitch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kChatDeadline)) << state();
        const std::string back = shown();
        EXPECT_NE(back.find("Connected"), std::string::npos) << back;
        EXPECT_EQ(back.find(words), std::string::npos) << back;
    }
    // The last timeout, with the scope granted, goes through.
    const size_t before = bans();
    ASSERT_TRUE(standIn.Continue());
    ASSERT_TRUE(standIn.WaitForOut(kChatDeadline).isArray()) << standIn.Output();
    ASSERT_TRUE(WaitFor([&] { return bans() > before; }, kChatDeadline));
    EXPECT_EQ(state(), "connected");
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    size_t lines = 0;
    for (size_t at = log.find("sign-in lacks the moderation permission"); at != std::string::npos;
         at = log.find("sign-in lacks the moderation permission", at + 1))
        ++lines;
    EXPECT_EQ(lines, std::size(kRefusals)) << "one line an episode";
}

// The quotes of the "!addquote <quote>" lines in a file, as a set.
std::set<std::string> QuotesOf(const std::string& file) {
    const std::string command = "!addquote ";
    std::set<std::string> quotes;
    for (const std::string& line : Lines(ReadFile(file)))
        if (line.rfind(command, 0) == 0) quotes.insert(line.substr(command.size()));
    return quotes;
}

// A reply in chat or an HTTP answer goes out only after its commit returned, and a commit is in
// the file's log when it returns: whenever the process is killed (kill -9), every write
// acknowledged before the kill is there at the next start - the quotes 20 viewers add in chat
// without pause (their reply received), commands saved through the admin routes and, at the
// same time, the plugin's settings row saved every 0.1 s - and the file is sound. A 50 MB
// database; kills at random moments. bench/crash_bench.sh repeats this test.
TEST(ChirpadooCrashE2E, EveryWriteAcknowledgedBeforeAKillIsInTheDatabaseAtTheNextStart) {
    constexpr int kKills = 3;
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    const std::string ackedFile = install.Folder() + "/acked.txt";
    Json::Value plan;
    plan["chatter"]["viewers"] = 20;
    plan["chatter"]["say"] = "!addquote {nick} says line {n}";
    plan["chatter"]["acked"] = ackedFile;
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn, kUnpacedChat);
    if (HasFatalFailure()) return;
    FillDatabase(install.Db(), 50);
    if (HasFatalFailure()) return;

    std::mt19937 rng(std::random_device{}());
    // The quotes whose reply came before the last kill, and the commands whose answer did.
    std::set<std::string> quoted, saved;
    // The settings' values the row may hold after a kill: the last acknowledged one and those
    // sent after it (in flight when the kill came).
    std::vector<std::string> settingsAllowed = {
        ParseJson(ConfigRow(install.Db(), "qxcmds"))["qxcmds_url_allow"].asString()};
    for (int run = 0; run <= kKills; ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        std::unique_ptr<cProgram> p = install.Start(certs);
        ASSERT_TRUE(p->WaitForHttp(install.Port())) << p->Output();
        if (run == 0) {
            install.SwitchOn("qxquote");
            install.SetUpChat("chirpbot", "chan", {ViewerCommand("!addquote $q", "$(qxquote_add, 1, $q)")});
            if (HasFatalFailure()) return;
        } else {
            EXPECT_EQ(IntegrityCheck(install.Db()), "ok");
            std::set<std::string> quotes, commands;
            std::istringstream q(Scalar(install.Db(), "SELECT group_concat(quote, '|') FROM qxquote_quote"));
            for (std::string text; std::getline(q, text, '|');) quotes.insert(text);
            std::istringstream c(Scalar(install.Db(), "SELECT group_concat(cmd, ' ') FROM qxcmds_cmd"));
            for (std::string cmd; c >> cmd;) commands.insert(cmd);
            std::vector<std::string> lostQuotes, lostCommands;
            std::set_difference(quoted.begin(), quoted.end(), quotes.begin(), quotes.end(), std::back_inserter(lostQuotes));
            std::set_difference(saved.begin(), saved.end(), commands.begin(), commands.end(),
                                std::back_inserter(lostCommands));
            EXPECT_TRUE(lostQuotes.empty()) << "quotes lost: " << ::testing::PrintToString(lostQuotes);
            EXPECT_TRUE(lostCommands.empty()) << "commands lost: " << ::testing::PrintToString(lostCommands);
            const std::string allow = ParseJson(ConfigRow(install.Db(), "qxcmds"))["qxcmds_url_allow"].asString();
            EXPECT_NE(std::find(settingsAllowed.begin(), settingsAllowed.end(), allow), settingsAllowed.end())
                << allow << " is none of " << ::testing::PrintToString(settingsAllowed);
        }
        // The viewers' lines are answered in this run (the bot joined again after a restart).
        const size_t before = quoted.size();
        ASSERT_TRUE(WaitFor([&] { return QuotesOf(ackedFile).size() >= before + 20; }, kChatDeadline))
            << "no replies in chat\n" << standIn.Output() << p->Output();
        if (run == kKills) {
            p->Signal(SIGTERM);
            EXPECT_EQ(p->WaitExit(), 0) << p->Output();
            break;
        }
        // The admin saves the plugin's settings every 0.1 s on a connection of its own.
        std::mutex lock;
        std::atomic<bool> stop{false};
        std::thread settings([&] {
            for (int i = 0; !stop.load(); ++i) {
                Json::Value body;
                body["pluginEnabled"] = true;
                body["qxcmds_url_allow"] = "r" + std::to_string(run) + "s" + std::to_string(i) + ".example.org";
                {
                    std::lock_guard<std::mutex> hold(lock);
                    settingsAllowed.push_back(body["qxcmds_url_allow"].asString());
                }
                const cHttpReply reply = install.Post("/plugin/qxcmds/config/plugin", body);
                if (reply.status != 200) break;
                if (ParseJson(reply.body)["result"].asString() == "Successful") {
                    std::lock_guard<std::mutex> hold(lock);
                    settingsAllowed.erase(settingsAllowed.begin(), settingsAllowed.end() - 1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // The kill comes at a random moment while commands are being saved and viewers chat.
        const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + rng() % 1300);
        std::thread killer([&] {
            std::this_thread::sleep_until(killAt);
            p->Signal(SIGKILL);
        });
        for (int i = 0;; ++i) {
            const std::string name = "!r" + std::to_string(run) + "c" + std::to_string(i);
            const cHttpReply reply =
                install.Post("/plugin/qxcmds/config/command", ViewerCommand(name, "save number " + std::to_string(i)));
            if (reply.status != 200 || ParseJson(reply.body)["result"].asString() != "successful") break;
            saved.insert(name);
        }
        killer.join();
        stop.store(true);
        settings.join();
        ASSERT_EQ(p->WaitExit(), -1000 - SIGKILL);
        // Every reply the bot sent before it died has been read once the stand-in saw its
        // connection close.
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<std::string> lines = standIn.IrcLines();
                return std::count(lines.begin(), lines.end(), "-- closed") >= run + 1;
            },
            kStartDeadline));
        quoted = QuotesOf(ackedFile);
    }
    EXPECT_GT(saved.size(), 0u);
    // A clean stop wrote the log back into the file: the file alone holds everything.
    EXPECT_FALSE(std::filesystem::exists(install.Db() + "-wal"));
    EXPECT_EQ(RowCount(install.Db(), "crash_filler"), 50 * 256);
}

}  // namespace
