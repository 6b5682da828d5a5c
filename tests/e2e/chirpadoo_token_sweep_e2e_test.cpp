// Every token of the program, run from a viewer's chat line whose commit fails (each write of the
// write-ahead log refused, as a full disk refuses it), inside a read's batch, alone, and (those that
// store) followed by a send to an open overlay: nothing it changed is kept, in the file or in
// what any data route shows, and the chat never hears the answer the same line gets once writing
// works again when that answer stores something. The tokens come from the program's token list and
// the data routes from its route table, so a token or route added later is swept too.
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "chat_e2e_support.h"
#include "store_print.h"

namespace {

using namespace e2e;

// What a token is given in the sweep's command; a token not named here runs without parameters.
// Tokens that reach a device or a service the sweep has no stand-in for are left out, each with why.
struct cTokenUse {
    std::string args;
    std::string leftOut;     // why the sweep does not run it; empty when it does
    std::string aloneArgs = "";  // given when run alone, where the same args would change nothing again
};

const std::map<std::string, cTokenUse>& TokenUses() {
    static const std::map<std::string, cTokenUse> uses = {
        {"qxloyalty_give", {"sink, 1, Points", ""}},
        {"qxquote_add", {"1, a swept quote", ""}},
        {"qxraffle_entry", {"tshirt", ""}},
        {"qxsplatter_action", {"add, 0, 1, 1, https://127.0.0.1/splat.png", ""}},
        {"qxalert_action", {"1, disable", ""}},
        {"qxchat_calculator", {"+, 2", ""}},
        {"qxtimer_remindme", {"5, minutes, a swept reminder", ""}},
        {"qxmusic_cue", {"M7lc1UVf-VE", ""}},
        {"qxmusic_volume", {"50", "", "40"}},
        {"qx_viewer_meta", {"set, colour, blue", ""}},
        {"qx_plugin_ctrl", {"qxsms, disable", ""}},
        {"qxcmds_update", {"!ping, desc, swept", ""}},
        {"qxmod_waiver", {"1, sweeper, 60", ""}},
        // Reaches what has no stand-in here: a local process, the speech device, MIDI, the lights,
        // OBS, the clipboard's paste service, the stream's title at every service.
        {"qxcmds_run", {"", "runs a local process"}},
        {"qxspeech_speak", {"", "speaks on the sound device"}},
        {"qxmidi_midi", {"", "plays on the MIDI device"}},
        {"qxpastebin_clipboard", {"", "posts the clipboard to Pastebin"}},
        {"stream_control", {"", "sets the stream's title at every service"}},
    };
    return uses;
}

// The shapes each token runs in: its line alone in a read (inside the read's batch), after a
// viewer's arrival in the same read (each write committed by itself), and inside the batch with a
// send after the token (a splat thrown at the open overlay), which commits the token's rows in
// the middle of the line's handling, before its reply is made.
enum eShape { kInBatch, kAlone, kThenSend };
const char* const kShapeMark[] = {"", "a", "s"};
const char* const kShapeName[] = {" (inside a read's batch)", " (alone)", " (inside a read's batch, then a send)"};

TEST(ChirpadooTokenSweepE2E, NoTokenKeepsOrTellsOfAChangeWhoseCommitFailed) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    plan["users"]["sweeper"] = "80200";
    plan["users"]["sink"] = "80201";
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    SeedTwitchViewer(install.Db(), "sweeper", 80200, 1000);
    SeedTwitchViewer(install.Db(), "sink", 80201, 0);
    // No payouts: a viewer who arrived is paid now and then, which would change balances between
    // any two lines.
    Exec(install.Db(), "DELETE FROM qxloyalty_grant");
    const std::string points = Scalar(install.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());

    const cRefusedWrites writes(install.Folder());
    std::unique_ptr<cProgram> program = install.Start(certs, writes.Environment());
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    const auto refusing = [&](bool on) { writes.Refuse(on); };

    // The plugins whose tokens the sweep runs, on; a paid draw to enter.
    for (const char* plugin : {"qxloyalty", "qxquote", "qxqueue", "qxraffle", "qxpoll", "qxtimer", "qxsplatter", "qxalert",
                               "qxchat", "qxmusic", "qxmod", "qxnews", "qxsfx", "qxchance", "qxmedia", "qxsms"}) {
        Json::Value on(Json::objectValue);
        on["pluginEnabled"] = true;
        install.Post("/plugin/" + std::string(plugin) + "/config/plugin", on);
    }
    // The queue is written to its file at each change: what the queue holds in memory.
    Json::Value queue;
    queue["pluginEnabled"] = true;
    queue["enableQueueFile"] = true;
    install.PostOk("/plugin/qxqueue/config/plugin", queue);
    const std::string media = install.Folder() + "/media";
    install.OpenPaidDraw("tshirt", std::stoi(points), 1);

    // The program's tokens, each in a command of its own whose reply starts with a mark.
    std::vector<std::string> tokens;
    const Json::Value listed = ParseJson(Curl(install.Url("/plugin/qxcmds/data/tokens?page=1&rows=1000")).body);
    static const std::regex kName(R"(^\$\(([A-Za-z0-9_]+)\)$)");
    for (const Json::Value& row : listed.isObject() ? listed["rows"] : listed) {
        std::smatch m;
        const std::string shown = row["cell"][0].asString();
        if (std::regex_match(shown, m, kName)) tokens.push_back(m[1].str());
    }
    ASSERT_GT(tokens.size(), 50u) << Json::FastWriter().write(listed).substr(0, 300);
    std::sort(tokens.begin(), tokens.end());
    // A splat to throw at the overlay: the token that sends in the middle of a line's handling.
    Json::Value splat;
    splat["id"] = -1;
    splat["enabled"] = true;
    splat["showsplatterer"] = false;
    splat["name"] = "sendsplat";
    splat["imgurl"] = "https://127.0.0.1/send.png";
    install.PostOk("/plugin/qxsplatter/config/splat", splat, "Successful");
    std::vector<Json::Value> commands = {ViewerCommand("!ping", "/me $(name) ping: pong")};
    for (size_t k = 0; k < tokens.size(); ++k) {
        const auto use = TokenUses().find(tokens[k]);
        const std::string args = use != TokenUses().end() ? use->second.args : "";
        const std::string aloneArgs = use != TokenUses().end() && !use->second.aloneArgs.empty() ? use->second.aloneArgs : args;
        for (const eShape shape : {kInBatch, kAlone, kThenSend}) {
            const std::string mark = "sw" + std::to_string(k) + kShapeMark[shape];
            const std::string given = shape == kAlone ? aloneArgs : args;
            // The third shape throws a splat at the open overlay after the token: a send that
            // commits the token's rows before the reply is made.
            commands.push_back(ViewerCommand(
                "!" + mark, "/me $(name) " + mark + ": $(" + tokens[k] + (given.empty() ? "" : ", " + given) + ")" +
                                (shape == kThenSend ? "$(qxsplatter_splat, sendsplat, 1)" : "")));
        }
    }
    install.SetUpChat("chirpbot", "chan", commands);
    if (HasFatalFailure()) return;

    const std::vector<std::string> dataRoutes = DataRoutes(install.Url(""));
    ASSERT_GT(dataRoutes.size(), 20u);
    // An overlay open throughout (the splatter's), and a dashboard.
    const std::string overlayAddress =
        ParseJson(Curl(install.Url("/plugin/qxsplatter/data/plugin")).body)["overlayAddress"].asString();
    const size_t key = overlayAddress.find("?key=");
    ASSERT_NE(key, std::string::npos) << overlayAddress;
    cDashboardClient overlay(install.Folder(), install.Port(), "overlay", "QXWSOverlay", overlayAddress.substr(key));
    ASSERT_TRUE(overlay.Ready()) << overlay.Output();
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();

    // The bot's replies to the sweeper that start with `mark`.
    const auto replies = [&](const std::string& mark) {
        std::vector<std::string> said;
        const std::string prefix = "PRIVMSG #chan :/me sweeper " + mark + ": ";
        for (const std::string& line : standIn.IrcLines())
            if (line.rfind(prefix, 0) == 0) said.push_back(line.substr(prefix.size()));
        return said;
    };
    const std::string log = install.Folder() + "/logs/chirpadoo.syslog";
    const auto notSent = [&] {
        const std::string text = ReadFile(log);
        size_t n = 0;
        // Held back where it was made ("... is not said") or where it would leave ("... not sent").
        for (size_t at = 0; (at = text.find("rows that were not stored", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // A line alone in its read is taken inside the read's batch; after a viewer's arrival in the
    // same read it is taken alone, each of its writes committed by itself.
    const auto say = [&](const std::string& text, bool alone) {
        return Curl(standIn.BaseUrl() + "/control/say?nick=sweeper&text=" + text + (alone ? "&arrival=1" : ""), "-k -X POST")
                   .status == 200;
    };

    // What changes on its own with any line (a viewer's counts, the chat's history, an arrival):
    // left out of the comparison, found by three plain lines of each shape.
    std::set<std::string> noise;
    // The bot has joined once a line can be sent to it.
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #chan"); }, kChatDeadline)) << standIn.Output();
    for (int i = 1; i <= 6; ++i) {
        const tPrint before = Print(install.Db(), install.Url(""), dataRoutes, media);
        ASSERT_TRUE(say("!ping", i > 3));
        ASSERT_TRUE(WaitFor([&] { return replies("ping").size() >= static_cast<size_t>(i); }, kChatDeadline))
            << standIn.Output();
        for (const std::string& n : Changed(before, Print(install.Db(), install.Url(""), dataRoutes, media))) noise.insert(n);
    }
    const auto without = [&](tPrint p) {
        for (const std::string& n : noise) p.erase(n);
        return p;
    };

    std::map<eShape, std::set<std::string>> storing;
    std::vector<std::string> leftOut;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const auto use = TokenUses().find(tokens[k]);
        if (use != TokenUses().end() && !use->second.leftOut.empty()) {
            leftOut.push_back(tokens[k] + " (" + use->second.leftOut + ")");
            continue;
        }
        for (const eShape shape : {kInBatch, kAlone, kThenSend}) {
            // The send's shape for the tokens that store (those tell of rows); the others store
            // nothing to lose.
            if (shape == kThenSend && storing[kInBatch].count(tokens[k]) == 0) continue;
            const bool alone = shape == kAlone;
            const std::string mark = "sw" + std::to_string(k) + kShapeMark[shape];
            SCOPED_TRACE(tokens[k] + kShapeName[shape]);
            const size_t had = replies(mark).size();
            const auto since = [&] {
                const std::vector<std::string> all = replies(mark);
                return std::vector<std::string>(all.begin() + static_cast<long>(std::min(had, all.size())), all.end());
            };
            const tPrint before = without(Print(install.Db(), install.Url(""), dataRoutes, media));
            // The line with its commit failing: it is answered (a reply that stores nothing leaves)
            // or its reply is held back, which the log says.
            const size_t heldBefore = notSent();
            refusing(true);
            ASSERT_TRUE(say("!" + mark, alone));
            const bool handled = WaitFor([&] { return !since().empty() || notSent() > heldBefore; }, kChatDeadline);
            refusing(false);
            ASSERT_TRUE(handled) << "the line was neither answered nor held back\n" << standIn.Output();
            const std::vector<std::string> refused = since();
            const tPrint afterRefused = without(Print(install.Db(), install.Url(""), dataRoutes, media));
            const std::set<std::string> changedWhileRefused = Changed(before, afterRefused);

            // The same line with writing working: its usual answer.
            ASSERT_TRUE(say("!" + mark, alone));
            ASSERT_TRUE(WaitFor([&] { return since().size() > refused.size(); }, kChatDeadline))
                << "no answer once writing works\n" << standIn.Output();
            const std::string usual = since().back();
            const tPrint afterUsual = without(Print(install.Db(), install.Url(""), dataRoutes, media));
            const std::set<std::string> changed = Changed(afterRefused, afterUsual);
            // A token that stores nothing (its change is of memory only, by design) has no commit to fail.
            if (!AnyTable(changed)) continue;
            storing[shape].insert(tokens[k]);
            for (const std::string& name : changedWhileRefused)
                ADD_FAILURE() << "a line whose commit failed changed " << name << "\n  before: "
                              << before.at(name).substr(0, 300) << "\n  after:  "
                              << (afterRefused.count(name) ? afterRefused.at(name).substr(0, 300) : "(gone)");
            // An empty answer tells of nothing.
            for (const std::string& r : refused)
                if (!usual.empty()) {
                    EXPECT_NE(r, usual) << "the chat heard \"" << usual << "\" for a change that was not kept (it changes "
                                        << Joined(changed) << ")";
                }
        }
    }
    // The sweep saw the tokens that store do so: the fixture can show the fault.
    for (const eShape shape : {kInBatch, kAlone, kThenSend})
        for (const char* token : {"qxquote_add", "qxloyalty_give", "qxqueue_join", "qxraffle_entry", "qxmusic_volume"})
            EXPECT_EQ(storing[shape].count(token), 1u)
                << token << kShapeName[shape]
                << " stored nothing once writing worked; stored: " << Joined(storing[shape]);
    // The overlay was sent the splats (the send happened in the middle of those lines).
    EXPECT_TRUE(WaitFor([&] { return overlay.Messages().size() >= storing[kThenSend].size(); }, kChatDeadline))
        << overlay.Messages().size();
    std::string named;
    for (const std::string& t : leftOut) named += "\n  " + t;
    RecordProperty("left_out", named);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
