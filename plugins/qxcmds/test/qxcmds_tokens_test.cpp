// The plugin's script tokens: help, the command reference, starting an allowed helper, calling a
// web address, editing a command and text tokens from chat.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qxcmds_test_support.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zkplatform_spawn.h"

namespace qxcmdstest {
namespace {

// A file that does not exist gives an empty text, so a test can poll for content before another
// process has created the file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class QXCmdsTokens : public QXCmdsRunTest {
protected:
    void TearDown() override {
        // Only tests that started the server have a child to stop. The check matters because kill
        // with a process number of 0 would signal the test's whole process group.
        if (mServer.mPid > 0) {
            ::kill(mServer.mPid, SIGTERM);
            ZKPlatform::WaitChild(mServer, 20000, nullptr);
        }
        // The network manager shuts down while the framework and the event handler still exist.
        // Its last reference held here is dropped only after the base TearDown.
        if (mNet.Get() != nullptr) mNet->Shutdown();
        QXCmdsRunTest::TearDown();
        mNet = nullptr;
    }
    // Delivers events until done holds (a generous bound for a loaded machine).
    bool Pump(const std::function<bool()>& done, int limitMs = 30000) {
        // Measures real time with the steady clock, because the fixture's own clock is a fake and
        // the awaited work happens in other processes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        float elapsed = 0.0f;
        for (;;) {
            while (mHandler->GetQueueLength() > 0) mHandler->OnTick(++mTick, elapsed);
            // Checked after the queue has run empty and before the time limit, so the condition is
            // tested at least once, even with a limit of 0.
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A helper script that writes its arguments into a marker file.
    std::string Helper(const std::string& name, const std::string& marker) {
        const std::string path = Path(name);
        // The echo joins the arguments with single spaces, so the marker shows their words but not
        // where one argument ended and the next began.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << marker << "'\n";
        // The owner's execute right is needed for the script to be started directly as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    // A python3 web server on 127.0.0.1 that writes each request's method, path and body as one
    // line of the log; its port.
    uint16 StartServer() {
        RegisterNetFactory();
        // The manager is registered as a service first and then taken through Init and PostInit,
        // and only after that is the server process started.
        mNet = new ZK_NEW(kMemSystem, "cZKNetMan") cZKNetMan();
        EXPECT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        EXPECT_TRUE(mNet->Init());
        EXPECT_TRUE(mNet->PostInit());
        mLog = Path("requests.log");
        const std::string port = Path("port");
        const std::string script = Path("server.py");
        // A log line is method, path and body, and for a POST also the content type. A GET has no
        // body, so its line ends in a space, which the expected texts must include. The raw string
        // ends at the first closing parenthesis followed by a quote, so the Python text must not
        // contain that pair.
        std::ofstream(script) << R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        with open(sys.argv[1], 'a') as f:
            f.write(self.command + ' ' + self.path + ' ' + body + '\n')
        out = b'{}'
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def do_GET(self):
        self.answer('')
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        self.answer(self.rfile.read(n).decode() + ' ' + self.headers.get('Content-Type', ''))
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(sys.argv[2] + '.tmp', 'w') as f:
    f.write(str(s.server_address[1]))
import os
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
s.serve_forever()
)";
        EXPECT_TRUE(ZKPlatform::SpawnProcess({"python3", script, mLog, port}, nullptr, &mServer, nullptr));
        // The server binds port 0, so the system picks a free one. It writes the number under a
        // temporary name and then renames the file, so once the port file exists its content is
        // whole and the socket is already listening.
        EXPECT_TRUE(Pump([&] { return std::filesystem::exists(port); }));
        // An empty or missing file turns into 0, which the test checks before it builds an
        // address.
        return static_cast<uint16>(std::atoi(ReadAll(port).c_str()));
    }

    tAutoRefCount<cZKNetMan> mNet;
    ZKPlatform::cChildProcess mServer;
    std::string mLog;
};

TEST_F(QXCmdsTokens, HelpListsTheViewersCommandsOrExplainsOne) {
    const uint32 follower = AddViewer("fo", kRoleFollower);
    const uint32 bob = AddViewer("bob", kRoleViewer);
    AddCmd("!zeta", "z", kRoleFollower);
    AddCmd("!alpha two", "a", kRoleFollower | kRoleModerator);
    AddCmd("!mods", "m", kRoleModerator);
    AddCmd("!off", "o", kRoleFollower, [](cQXCmds_Cmd& c) { c.mEnableCmd.Set(false); });
    AddCmd("!bobs", "b", kRoleFollower, [](cQXCmds_Cmd& c) { c.mRestrictToViewer.Set("bob"); });
    const uint32 paid = AddCmd("!paid $x", "p", kRoleFollower, [](cQXCmds_Cmd& c) {
        c.mCurrencyId.Set(3);
        c.mDesc.Set("costs nothing");
    });
    // The follower gets the first words of the commands in sorted order: "!alpha two" appears as
    // "!alpha". Left out are "!mods" for its role, "!off" because it is disabled and "!bobs"
    // because it is restricted to another viewer.
    EXPECT_EQ(Expand("$(qxcmds_help, 0)", follower), "!alpha, !paid, !zeta");
    // Bob is no follower, yet he sees "!bobs": the restriction to his name decides here, and not
    // the role of the command.
    EXPECT_EQ(Expand("$(qxcmds_help)", bob), "!bobs");
    // An unknown viewer id gives an empty list and no error text.
    EXPECT_EQ(Expand("$(qxcmds_help)", 999), "");
    // One command, by id or word; the cost only with a loyalty plugin.
    EXPECT_EQ(Expand("$(qxcmds_help, " + std::to_string(paid) + ")"), "!paid $x :: costs nothing");
    mApp->mAccount = new ZK_NEW(kMemMisc, "cFakeAccount") cFakeAccount();
    // The account interface is now offered, so the cost appears. It is 0 because only the currency
    // id was set, and the word is found although its case differs.
    EXPECT_EQ(Expand("$(qxcmds_help, !PAID)"), "(costs 0 Points ) !paid $x :: costs nothing");
    // No viewer is given here, yet a command for moderators is explained: the question for a
    // single command does not filter by role. The fixed phrase takes the place of a description.
    EXPECT_EQ(Expand("$(qxcmds_help, !mods)"), "!mods does something.");
    // Through a chat command, for the speaker.
    AddCmd("!help", "$(qxcmds_help)", kUserLevelAll);
    // The list belongs to the speaker, and it now contains "!help" as well, since that command is
    // open to every role.
    EXPECT_EQ(Replies(Say(follower, "fo", "!help")), std::vector<std::string>{"!alpha, !help, !paid, !zeta"});
}

TEST_F(QXCmdsTokens, TheCommandReferenceGoesToThePastebinAsADataQuery) {
    SetConfigText("streamer", "Streamy");
    AddCmd("!all", "a", kRoleViewer, [](cQXCmds_Cmd& c) { c.mDesc.Set("for all"); });
    AddCmd("!subs", "s", kRoleSubscriber, [](cQXCmds_Cmd& c) { c.mDesc.Set("for subs"); });
    AddCmd("!mods", "m", kRoleModerator, [](cQXCmds_Cmd& c) { c.mDesc.Set("for mods"); });
    const std::string forty(40, 'x');
    // The name is "!" and 39 letters, 40 characters in all, which is more than the width of the
    // command column.
    AddCmd(("!" + forty.substr(1)).c_str(), "l", kRoleFollower, [](cQXCmds_Cmd& c) { c.mDesc.Set("long"); });
    AddCmd("!streamer", "s", kRoleStreamer);
    AddCmd("!bobs", "b", kRoleViewer, [](cQXCmds_Cmd& c) { c.mRestrictToViewer.Set("bob"); });

    // No pastebin: nothing is sent.
    EXPECT_EQ(Expand("$(qxcmds_commands)"), "Compiling command reference...");
    Deliver();
    EXPECT_TRUE(mRec->mQueries.empty());

    mApp->mPlugins.push_back(tAutoRefCount<cNamedPlugin>(new ZK_NEW(kMemMisc, "cNamedPlugin") cNamedPlugin("qxpastebin")));
    EXPECT_EQ(Expand("$(qxcmds_commands)"), "Compiling command reference...");
    // As long as no address is stored, each call sends a query of its own, hence two queries for
    // two calls.
    EXPECT_EQ(Expand("$(qxcmds_commands)"), "Compiling command reference...");
    Deliver();
    ASSERT_EQ(mRec->mQueries.size(), 2u);
    EXPECT_EQ(mRec->mQueries[0], "qxpastebin create Command Reference for Streamy");
    const std::string pad = std::string(32 - 7, ' ');
    // The command column is 32 wide: "!all" takes 4 and gets 28 blanks, "!subs" takes 5 and gets
    // 27. The name of 40 characters gets none, so its description follows at once. "!streamer" and
    // the restricted "!bobs" are left out. The time at the end comes from the fixture's fake clock
    // and is therefore fixed.
    const std::string expected = "List of common commands\n     COMMAND" + pad + "DESC\n" + "ALL  !all" +
                                 std::string(28, ' ') + "for all\n" + "SUB  !subs" + std::string(27, ' ') +
                                 "for subs\n" + "MOD  !mods" + std::string(27, ' ') + "for mods\n" + "ALL  !" +
                                 forty.substr(1) + "long\n" + "generated [2023-11-14 22:13:20]";
    EXPECT_EQ(mRec->mQueryTexts[0], expected);

    // Once the pastebin stored the address it is the answer.
    SetConfigText("cmdslist", "https://paste.example/abc");
    EXPECT_EQ(Expand("$(qxcmds_commands)"), "Command reference:  https://paste.example/abc");
    Deliver();
    // The count is still 2: with a stored address the token answers from the configuration and
    // sends no further query.
    EXPECT_EQ(mRec->mQueries.size(), 2u);
}

TEST_F(QXCmdsTokens, RunStartsOnlyAnAllowedProgramAndNeverOneAViewerNamed) {
    const std::string marker = Path("marker");
    const std::string helper = Helper("helper.sh", marker);
    const std::string other = Helper("other.sh", marker);
    ASSERT_EQ(::setenv("QXCMDS_TEST_DIR", dir.c_str(), 1), 0);

    // Nothing runs while the list is empty.
    EXPECT_EQ(Expand("$(qxcmds_run, " + helper + " one)"), "qxcmds_run: failed to launch. ");
    // Entries may be separated by a line break or a semicolon, and blanks around them do not
    // count. The helper stands in the middle with blanks on both sides to show this.
    SetPluginText("qxcmds_run_allow", "/bin/nothing-here\n " + helper + " ;/usr/bin/true");
    // The second helper differs from the allowed one only in its path, so the comparison must
    // cover the whole path of the program.
    EXPECT_EQ(Expand("$(qxcmds_run, " + other + " one)"), "qxcmds_run: failed to launch. ");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(LogContains("not on the list qxcmds_run_allow"));

    // The streamer's text may name environment variables.
    EXPECT_EQ(Expand("$(qxcmds_run, %QXCMDS_TEST_DIR%/helper.sh first \"two words\")"), "");
    // The helper runs as a process of its own, so its output may arrive after Expand has returned.
    ASSERT_TRUE(Pump([&] { return ReadAll(marker) == "first two words\n"; }));
    // Without this the marker of the allowed run would still be there, and its absence could prove
    // nothing below.
    std::filesystem::remove(marker);

    // A command that hands a viewer's word to the token: refused.
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!run $prog", "$(qxcmds_run, $prog)");
    // The program is the one that was allowed and ran a moment ago. It is refused all the same,
    // because the word came from the viewer's message and not from the command's script.
    EXPECT_EQ(Replies(Say(alice, "alice", "!run " + helper)), std::vector<std::string>{"qxcmds_run: failed to launch. "});
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(LogContains("a command line that a viewer gave"));
}

TEST_F(QXCmdsTokens, UrlSendsTheEncodedFormOnlyToAnAllowedAddress) {
    const uint16 port = StartServer();
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    // Not allowed: the loopback is the streamer's own machine.
    EXPECT_EQ(Expand("$(qxcmds_url, " + url + ", post, q, x y)"), "");
    EXPECT_TRUE(LogContains("qxcmds_url: refused"));
    struct cRefused {
        const char* url;
    };
    // The list mixes private, link-local and loopback addresses, a host name, a host written as
    // one plain number, other schemes and an address with a user part. Each has to be refused
    // while nothing is allowed.
    for (const char* bad : {"http://10.1.2.3/x", "http://169.254.169.254/latest", "http://192.168.1.1/", "http://[::1]/",
                            "http://localhost:8080/", "http://2130706433/", "file:///etc/passwd", "ftp://example.com/",
                            "http://user@127.0.0.1/"}) {
        SCOPED_TRACE(bad);
        // The log is emptied for each address, so the line found afterwards belongs to this
        // address and not to an earlier one.
        ClearLines();
        EXPECT_EQ(Expand(std::string("$(qxcmds_url, ") + bad + ", get, q, 1)"), "");
        EXPECT_TRUE(LogContains("qxcmds_url: refused"));
    }
    // The method is compared in lower case only, so "POST" is unknown, and so is a missing method.
    // The address is not allowed at this point, yet the answer speaks of the method, which shows
    // that the method is checked first.
    EXPECT_EQ(Expand("$(qxcmds_url, " + url + ", POST, q, x)"), "unknown method");
    EXPECT_EQ(Expand("$(qxcmds_url, " + url + ")"), "unknown method");

    // The entries here are separated by a comma and name the host alone, without scheme, port or
    // path.
    SetPluginText("qxcmds_url_allow", "example.org, 127.0.0.1");
    // The pairs end at the first empty key: q gets "x y", then comes an empty pair, and c with z
    // is no longer sent. The log therefore shows only q=x%20y.
    EXPECT_EQ(Expand("$(qxcmds_url, " + url + ", post, q, x y, , , c, z)"), "");
    ASSERT_TRUE(Pump([&] { return ReadAll(mLog).find('\n') != std::string::npos; }));
    EXPECT_EQ(ReadAll(mLog), "POST /hook q=x%20y application/x-www-form-urlencoded;charset=UTF-8\n");
    // A key a viewer gave cannot add pairs of its own; the address is never a viewer's.
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd(("!hook $k $v"), ("$(qxcmds_url, " + url + ", get, $k, $v)").c_str());
    Say(alice, "alice", "!hook a&b=c d&e");
    // The POST line is already in the log, so the wait is for the word GET and not just for any
    // line.
    ASSERT_TRUE(Pump([&] { return ReadAll(mLog).find("GET") != std::string::npos; }));
    // The viewer's "a&b=c" fills $k and "d&e" fills $v. Encoded they give a%26b%3Dc=d%26e, a
    // single pair whose only bare equals sign is the one the token put there.
    EXPECT_EQ(ReadAll(mLog).substr(ReadAll(mLog).find("GET")), "GET /hook?a%26b%3Dc=d%26e \n");
    AddCmd("!go $where", "$(qxcmds_url, $where, get, q, 1)");
    ClearLines();
    // The address is the allowed one, so only its origin in the viewer's text can be the reason
    // for the refusal.
    Say(alice, "alice", "!go " + url);
    EXPECT_TRUE(LogContains("refused an address that a viewer gave"));
}

TEST_F(QXCmdsTokens, UpdateEditsACommandButNeverStoresAScriptThatStartsProgramsOrCallsAddresses) {
    const uint32 id = AddCmd("!x", "old", kUserLevelAll, [](cQXCmds_Cmd& c) { c.mDesc.Set("d"); });
    struct cCase {
        const char* call;
        const char* answer;
    };
    // The order matters, since all cases work on the same stored command. A call without a value
    // reads the field and shows it, and one with a value writes it and answers with an empty text.
    // The description is therefore read as "d" before it is changed.
    const cCase cases[] = {
        {"$(qxcmds_update, !x)", "!x: enabled=true, exeCnt=0"},
        {"$(qxcmds_update, !x, enable)", "!x: enabled = true"},
        {"$(qxcmds_update, !x, enable, true)", ""},
        {"$(qxcmds_update, !x, desc)", "!x: desc = d"},
        {"$(qxcmds_update, !x, desc, new words)", ""},
        {"$(qxcmds_update, !x, script)", "!x: script = old"},
        {"$(qxcmds_update, !x, colour, red)", "!x: unsupported field colour"},
        {"$(qxcmds_update, !nope, desc)", "unknown cmd !nope"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(Expand(c.call), c.answer);
    }
    // rfind with position 0 tests whether the answer begins with the usage text, and leaves the
    // rest of it open.
    EXPECT_EQ(Expand("$(qxcmds_update)").rfind("usage: qxcmds_update {command}", 0), 0u);
    cQXCmds_Cmd cmd;
    // The record is read again from the table, which shows that the token saved its changes.
    ASSERT_TRUE(cmd.SelectById(id));
    EXPECT_TRUE(cmd.mEnableCmd.Get());
    EXPECT_STREQ(cmd.mDesc.Get().GetString(), "new words");

    // A moderator's edit command, from chat.
    const uint32 mo = AddViewer("mo", kRoleModerator);
    AddCmd("!edit $cmd $field $value", "$(qxcmds_update, $cmd, $field, $value)", kRoleModerator);
    // The three scripts show what the search has to catch: a plain token, a token in capitals in
    // the middle of a text and a token with a blank after the opening parenthesis. The commas in
    // them are part of the viewer's value and do not split the token's arguments.
    for (const char* script : {"$(qxcmds_run, /bin/true)", "run $(QXCMDS_URL, http://example.org/, get)",
                               "$( qxcmds_run)"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(Replies(Say(mo, "mo", std::string("!edit !x script ") + script)),
                  std::vector<std::string>{"!x: script refused"});
    }
    // The last parameter takes the rest of the line, blanks included. The $(name) in it is stored
    // as it was written and is not expanded while the edit runs.
    Say(mo, "mo", "!edit !x script Hello $(name)");
    Say(mo, "mo", "!edit !x enable 0");
    ASSERT_TRUE(cmd.SelectById(id));
    // The stored script is the last one given, so none of the refused scripts reached the table.
    EXPECT_STREQ(cmd.mScript.Get().GetString(), "Hello $(name)");
    EXPECT_FALSE(cmd.mEnableCmd.Get());
}

TEST_F(QXCmdsTokens, TextTokensFromChatNeverReplaceOrRemoveAPluginsToken) {
    EXPECT_EQ(Expand("$(qxcmds_token, add, greet, hello there)"), "token greet added");
    EXPECT_EQ(Expand("[$(greet)]"), "[hello there]");
    // A text token may be added again under the same name, and the new text replaces the old.
    EXPECT_EQ(Expand("$(qxcmds_token, add, greet, hi)"), "token greet added");
    EXPECT_EQ(Expand("[$(greet)]"), "[hi]");
    // Names that the plugin registered itself are refused for adding as well as for deleting,
    // under both spellings of the delete action and even for the token that is running.
    EXPECT_EQ(Expand("$(qxcmds_token, add, qxcmds_help, nothing)"), "token qxcmds_help refused");
    EXPECT_EQ(Expand("$(qxcmds_token, del, qxcmds_run)"), "token qxcmds_run refused");
    EXPECT_EQ(Expand("$(qxcmds_token, delete, qxcmds_token)"), "token qxcmds_token refused");
    // Deleting an unknown name, adding without a text and an unknown action all give an empty
    // answer and not an error.
    EXPECT_EQ(Expand("$(qxcmds_token, del, nothing)"), "");
    EXPECT_EQ(Expand("$(qxcmds_token, add, x)"), "");
    EXPECT_EQ(Expand("$(qxcmds_token, list, x, y)"), "");
    EXPECT_EQ(Expand("$(qxcmds_token, del, greet)"), "token greet deleted");
    // After the deletion the name expands to nothing, so only the brackets remain.
    EXPECT_EQ(Expand("[$(greet)]"), "[]");
    // The plugin's tokens still work.
    AddCmd("!a", "a");
    EXPECT_EQ(Expand("$(qxcmds_help, !a)"), "!a does something.");
    // The answer comes from the token itself, which shows that the attempt to delete it changed
    // nothing.
    EXPECT_EQ(Expand("$(qxcmds_run)"), "qxcmds_run: failed to launch. ");
    // A viewer's text stored as a token stays text.
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!def $name $text", "$(qxcmds_token, add, $name, $text)");
    EXPECT_EQ(Replies(Say(alice, "alice", "!def trick $(qxcmds_help)")), std::vector<std::string>{"token trick added"});
    // The stored text comes out once and is not expanded a second time: the result is the literal
    // $(qxcmds_help) and not a list of commands.
    EXPECT_EQ(Expand("$(trick)"), "$(qxcmds_help)");
}

}  // namespace
}  // namespace qxcmdstest
