// Every token of the program, run from a viewer's chat line whose commit fails (each write of the
// write-ahead log refused, as a full disk refuses it): nothing it changed is kept, in the file or in
// what any data route shows, and the chat never hears the answer the same line gets once writing
// works again when that answer stores something. The tokens come from the program's token list and
// the data routes from its route table, so a token or route added later is swept too.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

// What a token is given in the sweep's command; a token not named here runs without parameters.
// Tokens that reach a device or a service the sweep has no stand-in for are left out, each with why.
struct cTokenUse {
    std::string args;
    std::string leftOut;  // why the sweep does not run it; empty when it does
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
        {"qxmusic_volume", {"50", ""}},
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

// A fingerprint of what the program keeps: each table of the file and each data route's answer,
// by name.
using tPrint = std::map<std::string, std::string>;

tPrint Tables(const std::string& db) {
    tPrint print;
    sqlite3* h = nullptr;
    if (!OpenForLooking(db, &h)) return print;
    std::vector<std::string> names;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type='table'", -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    for (const std::string& name : names) {
        std::string rows;
        if (sqlite3_prepare_v2(h, ("SELECT * FROM \"" + name + "\"").c_str(), -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(s); ++c) {
                    const unsigned char* v = sqlite3_column_text(s, c);
                    rows += v != nullptr ? reinterpret_cast<const char*>(v) : "\x01";
                    rows += '\x02';
                }
                rows += '\n';
            }
        sqlite3_finalize(s);
        print["table " + name] = rows;
    }
    sqlite3_close(h);
    return print;
}

// The files the plugins write for other programs (the queue file, say), under `folder`.
void Files(const std::string& folder, tPrint& print) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.file_size() < (1 << 20)) print["file " + entry.path().string()] = ReadFile(entry.path().string());
}

tPrint Print(const std::string& db, const std::string& base, const std::vector<std::string>& dataRoutes,
             const std::string& media) {
    tPrint print = Tables(db);
    for (const std::string& route : dataRoutes) print["route " + route] = Curl(base + route).body;
    Files(media, print);
    return print;
}

// The names whose entries differ.
std::set<std::string> Changed(const tPrint& a, const tPrint& b) {
    std::set<std::string> changed;
    for (const auto& [name, value] : a)
        if (b.count(name) == 0 || b.at(name) != value) changed.insert(name);
    for (const auto& [name, value] : b)
        if (a.count(name) == 0) changed.insert(name);
    return changed;
}

std::string Joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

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
    const std::string points = Scalar(install.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());

    const std::string refuse = install.Folder() + "/refuse-writes";
    std::unique_ptr<cProgram> program =
        install.Start(certs, {{"LD_PRELOAD", zktest::BuildPath(FAILING_WRITES_LIBRARY)},
                              {"CHIRPADOO_E2E_REFUSE_WRITES", refuse}});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    const auto refusing = [&](bool on) {
        if (on) std::ofstream(refuse) << "on";
        else std::filesystem::remove(refuse);
    };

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
    std::vector<Json::Value> commands = {ViewerCommand("!ping", "/me $(name) ping: pong")};
    for (size_t k = 0; k < tokens.size(); ++k) {
        const auto use = TokenUses().find(tokens[k]);
        const std::string args = use != TokenUses().end() ? use->second.args : "";
        commands.push_back(ViewerCommand("!sw" + std::to_string(k), "/me $(name) sw" + std::to_string(k) + ": $(" +
                                                                        tokens[k] + (args.empty() ? "" : ", " + args) + ")"));
    }
    install.SetUpChat("chirpbot", "chan", commands);
    if (HasFatalFailure()) return;

    std::vector<std::string> dataRoutes;
    for (const cRoute& route : RouteTable(install.Url("")))
        if (route.path.find("/data/") != std::string::npos && route.methods.count("GET") > 0)
            dataRoutes.push_back(route.path);
    ASSERT_GT(dataRoutes.size(), 20u);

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
    const auto say = [&](const std::string& text) {
        return Curl(standIn.BaseUrl() + "/control/say?nick=sweeper&text=" + text, "-k -X POST").status == 200;
    };

    // What changes on its own with any line (a viewer's counts, the chat's history): left out of
    // the comparison, found by three plain lines.
    std::set<std::string> noise;
    // The bot has joined once a line can be sent to it.
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #chan"); }, kChatDeadline)) << standIn.Output();
    for (int i = 1; i <= 3; ++i) {
        const tPrint before = Print(install.Db(), install.Url(""), dataRoutes, media);
        ASSERT_TRUE(say("!ping"));
        ASSERT_TRUE(WaitFor([&] { return replies("ping").size() >= static_cast<size_t>(i); }, kChatDeadline))
            << standIn.Output();
        for (const std::string& n : Changed(before, Print(install.Db(), install.Url(""), dataRoutes, media))) noise.insert(n);
    }
    const auto without = [&](tPrint p) {
        for (const std::string& n : noise) p.erase(n);
        return p;
    };

    std::set<std::string> storing;
    std::vector<std::string> leftOut;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const auto use = TokenUses().find(tokens[k]);
        if (use != TokenUses().end() && !use->second.leftOut.empty()) {
            leftOut.push_back(tokens[k] + " (" + use->second.leftOut + ")");
            continue;
        }
        SCOPED_TRACE(tokens[k]);
        const std::string mark = "sw" + std::to_string(k);
        const tPrint before = without(Print(install.Db(), install.Url(""), dataRoutes, media));
        // The line with its commit failing: it is answered (a reply that stores nothing leaves) or
        // its reply is held back, which the log says.
        const size_t heldBefore = notSent();
        refusing(true);
        ASSERT_TRUE(say("!" + mark));
        const bool handled =
            WaitFor([&] { return !replies(mark).empty() || notSent() > heldBefore; }, kChatDeadline);
        refusing(false);
        ASSERT_TRUE(handled) << "the line was neither answered nor held back\n" << standIn.Output();
        const std::vector<std::string> refused = replies(mark);
        const tPrint afterRefused = without(Print(install.Db(), install.Url(""), dataRoutes, media));
        const std::set<std::string> changedWhileRefused = Changed(before, afterRefused);

        // The same line with writing working: its usual answer.
        ASSERT_TRUE(say("!" + mark));
        ASSERT_TRUE(WaitFor([&] { return replies(mark).size() > refused.size(); }, kChatDeadline))
            << "no answer once writing works\n" << standIn.Output();
        const std::string usual = replies(mark).back();
        const tPrint afterUsual = without(Print(install.Db(), install.Url(""), dataRoutes, media));
        const std::set<std::string> changed = Changed(afterRefused, afterUsual);
        // A token that stores nothing (its change is of memory only, by design) has no commit to fail.
        if (std::none_of(changed.begin(), changed.end(), [](const std::string& n) { return n.rfind("table ", 0) == 0; }))
            continue;
        storing.insert(tokens[k]);
        for (const std::string& name : changedWhileRefused)
            ADD_FAILURE() << "a line whose commit failed changed " << name << "\n  before: "
                          << before.at(name).substr(0, 300) << "\n  after:  "
                          << (afterRefused.count(name) ? afterRefused.at(name).substr(0, 300) : "(gone)");
        // An empty answer tells of nothing.
        for (const std::string& r : refused)
            if (!usual.empty()) EXPECT_NE(r, usual) << "the chat heard \"" << usual << "\" for a change that was not kept (it changes "
                                << Joined(changed) << ")";
    }
    // The sweep saw the tokens that store do so: the fixture can show the fault.
    for (const char* token : {"qxquote_add", "qxloyalty_give", "qxqueue_join", "qxraffle_entry", "qxmusic_volume"})
        EXPECT_EQ(storing.count(token), 1u) << token << " stored nothing once writing worked; stored: " << Joined(storing);
    std::string named;
    for (const std::string& t : leftOut) named += "\n  " + t;
    RecordProperty("left_out", named);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
