// The real program restarted and updated through the real updater, as a streamer does it from the
// admin web: the command line it was started with (its port and admin password), a port the web
// server page chose, and the overlay key outlive the restart; an installed update keeps them too
// and leaves no package behind.
#include <filesystem>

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
    // An install of the program and the updater of the test's own: the update writes into it.
    const std::string install = folder + "/install";
    fs::create_directories(install);
    fs::copy_file(zktest::BuildPath(CHIRPADOO_PROGRAM), install + "/chirpadoo");
    fs::copy_file(zktest::BuildPath(VQUPDATE_PROGRAM), install + "/vqupdate");
    // The release: one new file. Published with its SHA-256 by a server over TLS.
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(folder));
    const std::string serve = folder + "/serve";
    fs::create_directories(serve + "/release");
    std::ofstream(serve + "/release/NEWS.txt") << "installed by the update\n";
    ASSERT_TRUE(e2e::Run("tar -czf '" + serve + "/chirpadoo.tar.gz' -C '" + serve + "/release' NEWS.txt"));
    const std::string sha = Capture("sha256sum '" + serve + "/chirpadoo.tar.gz'").substr(0, 64);
    // The server binds a port of its own choosing and writes it into `ready`.
    const std::string script = zktest::SourcePath("tests/e2e/https_file_server.py");
    const std::string ready = folder + "/serve.ready";
    const pid_t server = fork();
    if (server == 0) {
        execlp("python3", "python3", script.c_str(), serve.c_str(), "0", certs.mCert.c_str(), certs.mKey.c_str(),
               ready.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    struct cStop {
        pid_t pid;
        ~cStop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stopServer{server};
    ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kStartDeadline));
    const int serverPort = std::atoi(ReadFile(ready).c_str());
    ASSERT_GT(serverPort, 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(serverPort);
    std::ofstream(serve + "/manifest.json")
        << "{\"ver\":\"99.0.0.0\",\"package\":\"" + base + "/chirpadoo.tar.gz\",\"sha256\":\"" + sha + "\"}";
    fs::create_directories(folder + "/manifests");
    std::ofstream(folder + "/manifests/chirpadoo_manifest.json") << "{\"info\":{\"link\":\"" + base + "/manifest.json\"}}";

    cProgram first(folder, Args({"-adminPassword=" + kRestartPassword, "-NetTLSCAFile=" + certs.mCA}), {}, install + "/chirpadoo");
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
