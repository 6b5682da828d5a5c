// The real program restarted and updated through the real updater, as a streamer does it from the
// admin web: the command line it was started with (its port and admin password), a port the web
// server page chose, and the overlay key outlive the restart; an installed update keeps them too
// and leaves no package behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "browser_driver.h"
#include "chat_e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

// Blanks and a quote: it must reach the next run as one argument, as it was.
const std::string kRestartPassword = "pa ss\"word";

// An overlay page's socket: prints {"status": 101} once connected, else the refusal's status.
const char* kRestartOverlayClient = R"PY(
import asyncio, json, sys
import websockets
url = sys.argv[1]
async def main():
    try:
        ws = await websockets.connect(url, subprotocols=['QXWSOverlay'], open_timeout=60, ping_interval=None)
        print(json.dumps({'status': 101, 'protocol': ws.subprotocol}))
        await ws.close()
    except websockets.exceptions.InvalidStatus as e:
        print(json.dumps({'status': e.response.status_code}))
    except websockets.exceptions.InvalidStatusCode as e:
        print(json.dumps({'status': e.status_code}))
asyncio.run(main())
)PY";

// An interactive bash on a pseudo-terminal of the test's, as a streamer's terminal window has it:
// job control on, each command in its own process group in the foreground, Ctrl+C (byte 0x03)
// sent to it by the terminal. What the terminal shows (echo, prompts, programs' lines) is kept.
class cPtyShell {
public:
    static constexpr const char* kPrompt = "shell-prompt$ ";

    explicit cPtyShell(const std::string& folder) {
        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        const std::string slave = ptsname(mMaster);
        mPid = fork();
        if (mPid == 0) {
            setsid();
            const int fd = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
            if (fd < 0) _exit(120);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
            if (chdir(folder.c_str()) != 0) _exit(120);
            setenv("HOME", folder.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            setenv("PS1", kPrompt, 1);
            setenv("TERM", "dumb", 1);
            for (const char* name : {"CHIRPADOO_ARGS", "NOTIFY_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "PROMPT_COMMAND"})
                unsetenv(name);
            execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            _exit(121);
        }
        mReader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                pollfd p{mMaster, POLLIN, 0};
                if (poll(&p, 1, 100) < 0 && errno != EINTR) return;
                if (mStop) return;
                if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
                const ssize_t n = read(mMaster, buffer, sizeof buffer);
                if (n <= 0) return;  // the shell is gone
                std::lock_guard<std::mutex> lock(mLock);
                mText.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~cPtyShell() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        mStop = true;
        if (mReader.joinable()) mReader.join();
        if (mMaster >= 0) close(mMaster);
    }
    bool Started() const { return mPid > 0; }
    // Keys typed at the terminal.
    void Type(const std::string& keys) {
        const ssize_t n = write(mMaster, keys.data(), keys.size());
        (void)n;
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(mLock);
        return mText;
    }
    size_t Count(const std::string& text) {
        const std::string all = Output();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    int mMaster = -1;
    pid_t mPid = -1;
    std::thread mReader;
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::string mText;
};

// `text` in single quotes for the shell.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The vqupdate processes whose working folder is `folder`.
size_t UpdaterProcesses(const std::string& folder) {
    size_t n = 0;
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) == nullptr) return 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string base = entry.path().string();
        std::error_code link;
        if (std::filesystem::read_symlink(base + "/cwd", link).string() != real) continue;
        n += ReadFile(base + "/comm") == "vqupdate\n" ? 1 : 0;
    }
    return n;
}

class ChirpadooRestartE2E : public ChirpadooE2E {
protected:
    std::string Url(int port, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // With the admin login.
    cHttpReply Admin(int port, const std::string& path, const std::string& options = "") {
        return Curl(Url(port, path), "-u 'admin:" + kRestartPassword + "' " + options);
    }
    bool Answers(int port) {
        return WaitFor([&] { return !HttpStatus(port).empty(); }, kStartDeadline);
    }
    // The program answering on `port` needs the admin password given at the first start.
    void ExpectTheFirstStartsLogin(int port) {
        EXPECT_EQ(Curl(Url(port, "/plugins/data")).status, 401);
        EXPECT_EQ(Admin(port, "/plugins/data").status, 200);
    }
    // The restart page, then the program started again answering on `newPort`. The process the
    // test started stays (it becomes the updater, then the program again): its terminal gets the
    // new run's address line, and it never exits meanwhile.
    void Restart(cProgram& program, int port, int newPort) {
        const size_t before = AddressLines(program.Output());
        ASSERT_EQ(Admin(port, "/restart").status, 200);
        ASSERT_TRUE(WaitFor([&] { return AddressLines(program.Output()) > before || program.Exited(); }, kExitDeadline))
            << ReadFile(mDir.Path() + "/logs/vqupdate.syslog");
        ASSERT_FALSE(program.Exited()) << program.Output();
        ASSERT_TRUE(Answers(newPort)) << ReadFile(mDir.Path() + "/logs/vqupdate.syslog");
        EXPECT_EQ(ProgramPids(mDir.Path()), std::vector<pid_t>{program.Pid()}) << "one program, the test's own process";
    }
    static size_t AddressLines(const std::string& terminal) {
        size_t n = 0;
        for (size_t at = terminal.find("Chirpadoo: the web UI is at"); at != std::string::npos;
             at = terminal.find("Chirpadoo: the web UI is at", at + 1))
            ++n;
        return n;
    }
    // The install folder (program and updater copied there) and a release of one new file,
    // published with its SHA-256 by the stand-in update server over TLS, as the manifest names it.
    void ServeRelease() {
        namespace fs = std::filesystem;
        const std::string folder = mDir.Path();
        // An install of the program and the updater of the test's own: the update writes into it.
        mInstallFolder = folder + "/install";
        const std::string& install = mInstallFolder;
        fs::create_directories(install);
        fs::copy_file(zktest::BuildPath(CHIRPADOO_PROGRAM), install + "/chirpadoo");
        fs::copy_file(zktest::BuildPath(VQUPDATE_PROGRAM), install + "/vqupdate");
        // The release: one new file. Published with its SHA-256 by a server over TLS.
        cTestCerts& certs = mCerts;
        ASSERT_TRUE(certs.Make(folder));
        const std::string serve = folder + "/serve";
        fs::create_directories(serve + "/release");
        std::ofstream(serve + "/release/NEWS.txt") << "installed by the update\n";
        ASSERT_TRUE(e2e::Run("tar -czf '" + serve + "/chirpadoo.tar.gz' -C '" + serve + "/release' NEWS.txt"));
        const std::string sha = Capture("sha256sum '" + serve + "/chirpadoo.tar.gz'").substr(0, 64);
        // The server binds a port of its own choosing and writes it into `ready`.
        const std::string script = zktest::SourcePath("tests/e2e/https_file_server.py");
        const std::string ready = folder + "/serve.ready";
        mServer.pid = fork();
        if (mServer.pid == 0) {
            execlp("python3", "python3", script.c_str(), serve.c_str(), "0", certs.mCert.c_str(), certs.mKey.c_str(),
                   ready.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kStartDeadline));
        const int serverPort = std::atoi(ReadFile(ready).c_str());
        ASSERT_GT(serverPort, 0);
        const std::string base = "https://127.0.0.1:" + std::to_string(serverPort);
        std::ofstream(serve + "/manifest.json")
            << "{\"ver\":\"99.0.0.0\",\"package\":\"" + base + "/chirpadoo.tar.gz\",\"sha256\":\"" + sha + "\"}";
        fs::create_directories(folder + "/manifests");
        std::ofstream(folder + "/manifests/chirpadoo_manifest.json")
            << "{\"info\":{\"link\":\"" + base + "/manifest.json\"}}";
    }

    std::string mInstallFolder;
    cTestCerts mCerts;
    struct cStop {
        pid_t pid = -1;
        ~cStop() {
            if (pid <= 0) return;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } mServer;

    Json::Value Overlay(const std::string& url) {
        const std::string script = mDir.Path() + "/overlay.py";
        std::ofstream(script) << kRestartOverlayClient;
        return ParseJson(Capture(webtest::Python() + " '" + script + "' '" + url + "' 2>&1"));
    }
};

}  // namespace

TEST_F(ChirpadooRestartE2E, ARestartKeepsTheCommandLineThePagesPortAndTheOverlayKey) {
    cProgram first(mDir.Path(), Args({"-adminPassword=" + kRestartPassword}));
    {
        ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
        ExpectTheFirstStartsLogin(mBase);
        const std::string before = ParseJson(Admin(mBase, "/plugin/overlay").body)["overlay"].asString();
        EXPECT_TRUE(std::regex_match(before, std::regex("^http://localhost:" + std::to_string(mBase) +
                                                        "/overlay\\.html\\?key=[0-9a-f]{32}$")))
            << before;
        Restart(first, mBase, mBase);
        if (HasFatalFailure()) return;

        // The same port, the same password, the same overlay key.
        ExpectTheFirstStartsLogin(mBase);
        const std::string after = ParseJson(Admin(mBase, "/plugin/overlay").body)["overlay"].asString();
        EXPECT_EQ(after, before);
        const std::string key = after.substr(after.find("key=") + 4);
        // An overlay page carries the key instead of the login; another key is refused.
        const std::string socket = "ws://127.0.0.1:" + std::to_string(mBase) + "/ws?key=";
        const Json::Value keyed = Overlay(socket + key);
        EXPECT_EQ(keyed["status"].asInt(), 101) << keyed;
        EXPECT_EQ(keyed["protocol"].asString(), "QXWSOverlay");
        EXPECT_NE(Overlay(socket + std::string(32, '0'))["status"].asInt(), 101);
        // The key is shown to the admin only: not in the settings page, not in the logs.
        const cHttpReply config = Admin(mBase, "/config");
        EXPECT_EQ(config.status, 200);
        EXPECT_EQ(config.body.find(key), std::string::npos);
        for (const char* log : {"/logs/chirpadoo.syslog", "/logs/access.log", "/logs/vqupdate.syslog"})
            EXPECT_EQ(ReadFile(mDir.Path() + log).find(key), std::string::npos) << log;
    }

    // The web server page moves the program; a restart keeps the new port although the first
    // start named another one.
    const int moved = mBase + 2;
    const cHttpReply page = Admin(mBase, "/admin/config/httpd",
                                  "-X POST -H 'Content-Type: application/json' --data '{\"httpd[hostport]\":" +
                                      std::to_string(moved) + "}'");
    EXPECT_NE(page.body.find("Chirpadoo is changing the local web port"), std::string::npos) << page.body;
    ASSERT_TRUE(Answers(moved));
    Restart(first, moved, moved);
    if (HasFatalFailure()) return;
    ExpectTheFirstStartsLogin(moved);
    EXPECT_TRUE(HttpStatus(mBase).empty());

    // Stopped, and started again by hand without a port: the page's port holds.
    EXPECT_EQ(Admin(moved, "/shutdown").status, 303);
    EXPECT_EQ(first.WaitExit(), 0) << first.Output();
    ASSERT_TRUE(WaitFor([&] { return ProgramPids(mDir.Path()).empty(); }, kExitDeadline));
    cProgram again(mDir.Path(), {"-adminPassword=" + kRestartPassword});
    ASSERT_TRUE(again.WaitForHttp(moved)) << again.Output();
    ExpectTheFirstStartsLogin(moved);
    again.Signal(SIGTERM);
    EXPECT_EQ(again.WaitExit(), 0);
}

TEST_F(ChirpadooRestartE2E, AnInstalledUpdateKeepsTheCommandLineAndLeavesNoPackage) {
    namespace fs = std::filesystem;
    const std::string folder = mDir.Path();
    ServeRelease();
    if (HasFatalFailure()) return;
    const std::string& install = mInstallFolder;
    cProgram first(folder, Args({"-adminPassword=" + kRestartPassword, "-NetTLSCAFile=" + mCerts.mCA}), {},
                   install + "/chirpadoo");
    ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
    // The user's check installs what it finds: the process becomes the updater, then the program
    // again (its terminal gets the new run's address).
    EXPECT_EQ(Admin(mBase, "/update").status, 303);
    ASSERT_TRUE(WaitFor([&] { return AddressLines(first.Output()) > 1 || first.Exited(); }, kExitDeadline))
        << ReadFile(folder + "/logs/vqupdate.syslog");
    ASSERT_FALSE(first.Exited()) << first.Output();
    ASSERT_TRUE(Answers(mBase)) << ReadFile(folder + "/logs/vqupdate.syslog") << first.Output();
    EXPECT_EQ(ReadFile(install + "/NEWS.txt"), "installed by the update\n") << ReadFile(folder + "/logs/vqupdate.syslog");
    ExpectTheFirstStartsLogin(mBase);
    // Installed, the package is gone from the download folder.
    std::vector<std::string> packages;
    for (const auto& e : fs::recursive_directory_iterator(folder + "/Vornquil"))
        if (e.path().filename().string().rfind("chirpadoo.", 0) == 0) packages.push_back(e.path().string());
    EXPECT_TRUE(packages.empty()) << packages.size() << " " << (packages.empty() ? "" : packages[0]);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(), 0) << first.Output();
}

// The bot started from an interactive shell on a terminal, then restarted from the web UI, or
// updated from it (the release served by the stand-in update server): the shell's prompt does not
// come back while the bot runs, its lines still reach the terminal, and Ctrl+C stops it with its
// stop line and exit status, leaving no process of the program.
struct cCtrlCCase {
    const char* name;
    bool update;
};
void PrintTo(const cCtrlCCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooCtrlCE2E : public ChirpadooRestartE2E, public ::testing::WithParamInterface<cCtrlCCase> {};

TEST_P(ChirpadooCtrlCE2E, CtrlCStopsTheBotAfterTheWebUIStartedItAgain) {
    const cCtrlCCase& row = GetParam();
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    std::string program = zktest::BuildPath(CHIRPADOO_PROGRAM);
    std::vector<std::string> args = Args({"-adminPassword=" + kRestartPassword});
    if (row.update) {
        ServeRelease();
        if (HasFatalFailure()) return;
        program = mInstallFolder + "/chirpadoo";
        args.push_back("-NetTLSCAFile=" + mCerts.mCA);
    }
    cPtyShell shell(mDir.Path());
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(WaitFor([&] { return shell.Count(cPtyShell::kPrompt) == 1; }, 30s)) << shell.Output();
    std::string command = ShellQuoted(program);
    for (const std::string& a : args) command += " " + ShellQuoted(a);
    // Split in the typed line, so that its echo does not pass for the shell's answer.
    shell.Type(command + "; echo \"bot end\"\"ed with $?\"\n");
    ASSERT_TRUE(WaitFor([&] { return shell.Count("Chirpadoo: the web UI is at") == 1; }, kStartDeadline))
        << shell.Output();
    ASSERT_TRUE(Answers(mBase));
    if (row.update)
        EXPECT_EQ(Admin(mBase, "/update").status, 303);
    else
        EXPECT_EQ(Admin(mBase, "/restart").status, 200);
    ASSERT_TRUE(WaitFor([&] { return shell.Count("Chirpadoo: the web UI is at") == 2; }, kExitDeadline))
        << shell.Output() << ReadFile(mDir.Path() + "/logs/vqupdate.syslog");
    ASSERT_TRUE(Answers(mBase));
    if (row.update) {
        EXPECT_EQ(ReadFile(mInstallFolder + "/NEWS.txt"), "installed by the update\n");
    }
    ExpectTheFirstStartsLogin(mBase);
    const std::string running = shell.Output();
    EXPECT_EQ(shell.Count(cPtyShell::kPrompt), 1u) << "the prompt came back while the bot runs:\n" << running;
    EXPECT_EQ(running.find("bot ended"), std::string::npos) << running;
    EXPECT_EQ(ProgramPids(mDir.Path()).size(), 1u);

    shell.Type("\x03");
    ASSERT_TRUE(WaitFor([&] { return shell.Count("bot ended with ") == 1; }, kExitDeadline)) << shell.Output();
    const std::string terminal = shell.Output();
    const size_t stop = terminal.rfind("Chirpadoo stopped (code 0)");
    EXPECT_NE(stop, std::string::npos) << terminal;
    EXPECT_GT(stop, terminal.rfind("Chirpadoo: the web UI is at")) << terminal;
    EXPECT_NE(terminal.find("bot ended with 0"), std::string::npos) << terminal;
    EXPECT_TRUE(WaitFor([&] { return shell.Count(cPtyShell::kPrompt) == 2; }, 30s)) << terminal;
    EXPECT_TRUE(ProgramPids(mDir.Path()).empty());
    EXPECT_EQ(UpdaterProcesses(mDir.Path()), 0u);
}

const cCtrlCCase kCtrlCCases[] = {{"Restart", false}, {"Update", true}};
INSTANTIATE_TEST_SUITE_P(FromAShell, ChirpadooCtrlCE2E, ::testing::ValuesIn(kCtrlCCases),
                         [](const ::testing::TestParamInfo<cCtrlCCase>& info) { return std::string(info.param.name); });

// A working folder and a settings file named relative to the folder the bot is started in, as a
// streamer types them in a shell, to the program itself or to scripts/run.sh (which gives the
// program a working folder of its own first): the web UI is served from the working folder's web
// folders, the log lies in its logs/, and after a restart from the web UI both still mean the
// same: the web UI is served, and the settings file's admin password is still asked for.
struct cRelativeStartCase {
    const char* name;
    bool runScript;
};
void PrintTo(const cRelativeStartCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooRelativeStartE2E : public ChirpadooRestartE2E,
                                  public ::testing::WithParamInterface<cRelativeStartCase> {};

TEST_P(ChirpadooRelativeStartE2E, ARelativeWorkingFolderAndSettingsFileMeanTheSameAfterARestart) {
    namespace fs = std::filesystem;
    const std::string data = mDir.Path() + "/data";
    fs::create_directories(data);
    ASSERT_TRUE(LinkWebFolders(data));
    std::ofstream(mDir.Path() + "/given.cfg") << "adminPassword=cfgsecret\n";
    // The script builds into the test's own build folder (nothing is left to build there) and
    // starts that build's program.
    std::map<std::string, std::string> env;
    std::string program = zktest::BuildPath(CHIRPADOO_PROGRAM);
    if (GetParam().runScript) {
        env["BUILD_DIR"] = zktest::BuildPath("");
        program = zktest::SourcePath("scripts/run.sh");
    }
    cProgram first(mDir.Path(), Args({"-AppCWD=data", "-cfg=given.cfg"}), env, program);
    ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
    const auto served = [&](const char* when) {
        const cHttpReply home = Curl(Url(mBase, "/"), "-u admin:cfgsecret");
        EXPECT_EQ(home.status, 200) << when;
        EXPECT_EQ(home.body.find("Embedded HTTPD"), std::string::npos) << when << ": the bare page, not the web UI";
        EXPECT_EQ(Curl(Url(mBase, "/js/widget.js"), "-u admin:cfgsecret").status, 200) << when;
        EXPECT_EQ(Curl(Url(mBase, "/plugins/data")).status, 401) << when << ": the settings file's password";
        EXPECT_EQ(Curl(Url(mBase, "/plugins/data"), "-u admin:cfgsecret").status, 200) << when;
    };
    served("first run");
    EXPECT_TRUE(fs::exists(data + "/logs/chirpadoo.syslog"));
    EXPECT_FALSE(fs::exists(data + "/data"));

    const size_t before = AddressLines(first.Output());
    ASSERT_EQ(Curl(Url(mBase, "/restart"), "-u admin:cfgsecret").status, 200);
    ASSERT_TRUE(WaitFor([&] { return AddressLines(first.Output()) > before || first.Exited(); }, kExitDeadline))
        << ReadFile(data + "/logs/vqupdate.syslog");
    ASSERT_FALSE(first.Exited()) << first.Output();
    ASSERT_TRUE(Answers(mBase)) << first.Output() << ReadFile(data + "/logs/vqupdate.syslog");
    served("after the restart");
    EXPECT_FALSE(fs::exists(data + "/data"));
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(), 0) << first.Output();
    const std::string terminal = first.Output();
    EXPECT_NE(terminal.find("Chirpadoo stopped (code 0); the memory report is at the end of " + data +
                            "/logs/chirpadoo.syslog"),
              std::string::npos)
        << terminal;
}

const cRelativeStartCase kRelativeStartCases[] = {{"TheProgram", false}, {"RunScript", true}};
INSTANTIATE_TEST_SUITE_P(FromAShell, ChirpadooRelativeStartE2E, ::testing::ValuesIn(kRelativeStartCases),
                         [](const ::testing::TestParamInfo<cRelativeStartCase>& info) {
                             return std::string(info.param.name);
                         });

// Another process takes what the bot lets go of at a restart from the web UI (the instance lock,
// or the web port), on the streamer's terminal: a Ctrl+C 3 s into the updater's wait gives the
// prompt back soon with the stop line and status 0; without Ctrl+C the wait says what it waits
// for after 5 s, and the bot is served once the other process lets go (10 s).
struct cHandOverWaitCase {
    const char* name;
    bool holdLock;  // else the web port
    bool ctrlC;     // 3 s into the wait; else the other process lets go after 10 s
    const char* waitingLine;
};
void PrintTo(const cHandOverWaitCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooHandOverWaitE2E : public ChirpadooRestartE2E,
                                 public ::testing::WithParamInterface<cHandOverWaitCase> {};

TEST_P(ChirpadooHandOverWaitE2E, CtrlCEndsTheUpdatersWaitAndALongWaitIsSaid) {
    const cHandOverWaitCase& row = GetParam();
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cPtyShell shell(mDir.Path());
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(WaitFor([&] { return shell.Count(cPtyShell::kPrompt) == 1; }, 30s)) << shell.Output();
    std::string command = ShellQuoted(zktest::BuildPath(CHIRPADOO_PROGRAM));
    for (const std::string& a : Args({"-adminPassword=" + kRestartPassword})) command += " " + ShellQuoted(a);
    shell.Type(command + "; echo \"bot end\"\"ed with $?\"\n");
    ASSERT_TRUE(WaitFor([&] { return shell.Count("Chirpadoo: the web UI is at") == 1; }, kStartDeadline))
        << shell.Output();
    ASSERT_TRUE(Answers(mBase));

    // The other process waits for what the bot holds and takes it the moment it is let go.
    const int holdSeconds = row.ctrlC ? 60 : 10;
    cStop other;
    other.pid = fork();
    if (other.pid == 0) {
        setsid();
        if (row.holdLock) {
            const std::string lock = mDir.Path() + "/vornquil-20160001-0.lock";
            execlp("flock", "flock", "-x", lock.c_str(), "sleep", std::to_string(holdSeconds).c_str(),
                   static_cast<char*>(nullptr));
        } else {
            const std::string script =
                "import socket, sys, time\n"
                "s = socket.socket()\n"
                "while True:\n"
                "    try:\n"
                "        s.bind(('0.0.0.0', " + std::to_string(mBase) + ")); s.listen(1); break\n"
                "    except OSError:\n"
                "        time.sleep(0.005)\n"
                "time.sleep(" + std::to_string(holdSeconds) + ")\n";
            execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
        }
        _exit(121);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Admin(mBase, "/restart").status, 200);
    if (row.ctrlC) {
        std::this_thread::sleep_for(3s);
        const auto pressed = std::chrono::steady_clock::now();
        shell.Type("\x03");
        ASSERT_TRUE(WaitFor([&] { return shell.Count("bot ended with ") == 1; }, kExitDeadline)) << shell.Output();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
        const std::string terminal = shell.Output();
        EXPECT_NE(terminal.find("Chirpadoo stopped (code 0)"), std::string::npos) << terminal;
        EXPECT_NE(terminal.find("bot ended with 0"), std::string::npos) << terminal;
        // The plain stop of a running bot, in the same shell, for comparison (the other process
        // and what it started gone first).
        kill(-other.pid, SIGKILL);
        waitpid(other.pid, nullptr, 0);
        other.pid = -1;
        shell.Type(command + "; echo \"again end\"\"ed with $?\"\n");
        ASSERT_TRUE(WaitFor([&] { return shell.Count("Chirpadoo: the web UI is at") == 2; }, kStartDeadline))
            << shell.Output();
        ASSERT_TRUE(Answers(mBase));
        const auto plainPressed = std::chrono::steady_clock::now();
        shell.Type("\x03");
        ASSERT_TRUE(WaitFor([&] { return shell.Count("again ended with ") == 1; }, kExitDeadline)) << shell.Output();
        const double plain = std::chrono::duration<double>(std::chrono::steady_clock::now() - plainPressed).count();
        std::printf("[ figures  ] %s: Ctrl+C during the wait %.2f s, a plain stop %.2f s\n", row.name, seconds, plain);
        EXPECT_LT(seconds, 5.0);
        EXPECT_LT(seconds, 3 * plain + 0.5);
    } else {
        ASSERT_TRUE(WaitFor([&] { return shell.Count(row.waitingLine) == 1; }, 9s)) << shell.Output();
        ASSERT_TRUE(WaitFor([&] { return shell.Count("Chirpadoo: the web UI is at") == 2; }, kExitDeadline))
            << shell.Output() << ReadFile(mDir.Path() + "/logs/vqupdate.syslog");
        ASSERT_TRUE(Answers(mBase));
        shell.Type("\x03");
        ASSERT_TRUE(WaitFor([&] { return shell.Count("bot ended with ") == 1; }, kExitDeadline)) << shell.Output();
        EXPECT_NE(shell.Output().find("bot ended with 0"), std::string::npos) << shell.Output();
    }
    EXPECT_TRUE(WaitFor([&] { return ProgramPids(mDir.Path()).empty() && UpdaterProcesses(mDir.Path()) == 0; }, 10s));
}

const cHandOverWaitCase kHandOverWaitCases[] = {
    {"LockHeldCtrlC", true, true, ""},
    {"PortTakenCtrlC", false, true, ""},
    {"LockHeldTenSeconds", true, false, "Chirpadoo: waiting for another copy of the bot to let go of the instance lock"},
};
INSTANTIATE_TEST_SUITE_P(FromAShell, ChirpadooHandOverWaitE2E, ::testing::ValuesIn(kHandOverWaitCases),
                         [](const ::testing::TestParamInfo<cHandOverWaitCase>& info) {
                             return std::string(info.param.name);
                         });

// The updater beside the program is not executable: /restart answers that it failed, and the bot
// keeps serving.
TEST_F(ChirpadooRestartE2E, ARestartWithAnUpdaterThatCannotStartAnswersAFailureAndTheBotRunsOn) {
    namespace fs = std::filesystem;
    const std::string install = mDir.Path() + "/install";
    fs::create_directories(install);
    fs::copy_file(zktest::BuildPath(CHIRPADOO_PROGRAM), install + "/chirpadoo");
    fs::copy_file(zktest::BuildPath(VQUPDATE_PROGRAM), install + "/vqupdate");
    fs::permissions(install + "/vqupdate", fs::perms::owner_read | fs::perms::owner_write);
    cProgram p(mDir.Path(), Args({"-adminPassword=" + kRestartPassword}), {}, install + "/chirpadoo");
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    const cHttpReply answer = Admin(mBase, "/restart");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.body.find("Failed"), std::string::npos) << answer.body;
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(p.Exited()) << p.Output();
    ExpectTheFirstStartsLogin(mBase);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
}

// An update whose program the updater refuses to start (no longer executable): the terminal says
// so with the README's row, and the process ends with a non-zero status.
TEST_F(ChirpadooRestartE2E, AnUpdateWhoseProgramCannotStartSaysSoAndEndsNonZero) {
    namespace fs = std::filesystem;
    const std::string folder = mDir.Path();
    ServeRelease();
    if (HasFatalFailure()) return;
    const std::string program = mInstallFolder + "/chirpadoo";
    cProgram first(folder, Args({"-adminPassword=" + kRestartPassword, "-NetTLSCAFile=" + mCerts.mCA}), {}, program);
    ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Admin(mBase, "/update").status, 303);
    const int status = first.WaitExit();
    EXPECT_NE(status, 0) << first.Output();
    EXPECT_GT(status, 0) << "ended by a signal: " << first.Output();
    EXPECT_NE(first.Output().find("Chirpadoo: the updater could not start " + program + " again"), std::string::npos)
        << first.Output() << ReadFile(folder + "/logs/vqupdate.syslog");
}

// Ctrl+C at every moment of a restart's hand-over, from the restart's answer until the new run
// prints its address, 50 ms apart: the program, the updater or the new run gets it, and each
// time the terminal has the stop line and the status is 0 (never SIGINT's default action).
TEST_F(ChirpadooRestartE2E, CtrlCAtAnyMomentOfTheHandOverStopsWithTheStopLine) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    double addressAfter = 0;
    for (int delayMs = 0, row = 0; row == 0 || delayMs <= addressAfter * 1000 + 50; delayMs += 50, ++row) {
        cProgram p(mDir.Path(), Args({"-adminPassword=" + kRestartPassword}));
        ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(Admin(mBase, "/restart").status, 200);
        if (row == 0) {
            // The first row measures how long the hand-over takes here, then stops the new run.
            ASSERT_TRUE(WaitFor([&] { return AddressLines(p.Output()) == 2 || p.Exited(); }, kExitDeadline));
            addressAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
            std::printf("[ figures  ] the new run printed its address %.2f s after the restart's answer\n",
                        addressAfter);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs) -
                                        (std::chrono::steady_clock::now() - asked));
        }
        p.Signal(SIGINT);
        EXPECT_EQ(p.WaitExit(), 0) << delayMs << " ms: " << p.Output();
        EXPECT_NE(p.Output().find("Chirpadoo stopped (code 0)"), std::string::npos) << delayMs << " ms: " << p.Output();
        ASSERT_TRUE(WaitFor([&] { return HttpStatus(mBase).empty(); }, 30s));
        if (HasFailure()) return;
    }
}
