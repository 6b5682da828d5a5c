#pragma once
// The real program as a streamer sets it up for chat: a certificate authority made here and
// trusted through the program's settings, the Twitch stand-ins (tests/e2e/twitch_standin.py: the
// identity service, the API and a scripted chat server, all over TLS), the Twitch plugin's
// service addresses pointed at them, and then everything else through the admin routes: the
// connection setup, the sign-in (the identity service's redirect answered as the browser would),
// the plugins switched on and the commands added.
#include <memory>

#include "e2e_support.h"

namespace e2e {

// A port nothing listens on now (the kernel's pick).
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Runs a shell command quietly; true when it succeeded.
inline bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A certificate authority and a server certificate it signed for localhost and 127.0.0.1.
struct cTestCerts {
    std::string mCA, mCert, mKey;
    bool Make(const std::string& folder) {
        mCA = folder + "/ca.pem";
        mCert = folder + "/server.pem";
        mKey = folder + "/server.key";
        const std::string caKey = folder + "/ca.key", csr = folder + "/server.csr", ext = folder + "/server.ext";
        {
            std::ofstream f(ext);
            f << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        }
        return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Chirpadoo Test CA' -keyout '" + caKey +
                   "' -out '" + mCA + "'") &&
               Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout '" + mKey + "' -out '" + csr + "'") &&
               Run("openssl x509 -req -days 2 -in '" + csr + "' -CA '" + mCA + "' -CAkey '" + caKey +
                   "' -CAcreateserial -extfile '" + ext + "' -out '" + mCert + "'");
    }
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The stand-in process: the chat server runs `plan` once the bot has joined its channel.
class cTwitchStandIn {
public:
    cTwitchStandIn(const std::string& folder, const cTestCerts& certs, const Json::Value& plan, bool selfBot = false)
        : mFolder(folder) {
        mIrcPort = FreePort();
        mHttpPort = FreePort();
        const std::string planFile = folder + "/plan.json";
        {
            std::ofstream f(planFile);
            f << Json::FastWriter().write(plan);
        }
        const std::string ready = folder + "/standin.ready";
        std::vector<std::string> args = {"python3",
                                         CHIRPADOO_SOURCE_ROOT "/tests/e2e/twitch_standin.py",
                                         std::to_string(mIrcPort),
                                         std::to_string(mHttpPort),
                                         certs.mCert,
                                         certs.mKey,
                                         ready,
                                         IrcLog(),
                                         HttpLog(),
                                         planFile,
                                         OutFile()};
        if (selfBot) {
            args.push_back(certs.mCA);
            args.push_back("--selfbot");
        }
        mPid = fork();
        if (mPid == 0) {
            int fd = open((folder + "/standin.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(121);
        }
        mReady = WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kStartDeadline);
    }
    ~cTwitchStandIn() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    bool Ready() const { return mReady; }
    int IrcPort() const { return mIrcPort; }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(mHttpPort); }
    std::string IrcLog() const { return mFolder + "/irc.log"; }
    std::string HttpLog() const { return mFolder + "/http.log"; }
    std::string OutFile() const { return mFolder + "/out.json"; }
    std::string Output() const { return ReadFile(mFolder + "/standin.out"); }

    // What the plan produced, once it is written (null after the deadline).
    Json::Value WaitForOut(std::chrono::seconds deadline) {
        const std::string out = OutFile();
        if (!WaitFor([&] { return access(out.c_str(), F_OK) == 0; }, deadline)) return Json::Value();
        return ParseJson(ReadFile(out));
    }
    // The lines the bot sent, in order.
    std::vector<std::string> IrcLines() const { return Lines(ReadFile(IrcLog())); }
    // The requests the identity service and the API stand-in received, in order.
    std::vector<Json::Value> HttpRequests() const {
        std::vector<Json::Value> out;
        for (const std::string& line : Lines(ReadFile(HttpLog()))) out.push_back(ParseJson(line));
        return out;
    }

    template <typename tDone>
    static bool WaitFor(tDone done, std::chrono::seconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    std::string mFolder;
    int mIrcPort = 0;
    int mHttpPort = 0;
    pid_t mPid = -1;
    bool mReady = false;
};

// A command as the commands page posts it: enabled, for every viewer, no cooldown.
inline Json::Value ViewerCommand(const std::string& cmd, const std::string& script) {
    Json::Value c;
    c["id"] = "-1";
    c["enabled"] = true;
    c["cmd"] = cmd;
    c["desc"] = "";
    c["script"] = script;
    c["cooldown"] = "0";
    c["permissions[0][forViewer]"] = true;
    return c;
}

// One install of the program in a temporary folder, set up for chat through the admin routes.
class cChatInstall {
public:
    explicit cChatInstall(int portBase) : mBase(portBase) {}
    const std::string& Folder() const { return mDir.Path(); }
    int Port() const { return mBase; }
    std::string Db() const { return Folder() + "/chirpadoo_0.db"; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mBase) + path; }

    // The first run makes the settings rows; then the Twitch plugin's service addresses point at
    // the stand-ins (they are not on any page: only a test moves them), with `extra` settings.
    void Prepare(const cTwitchStandIn& standIn, const std::map<std::string, std::string>& extra = {}) {
        // The working folder links the checkout's web folder (the plugins' manifests), as
        // scripts/run.sh does.
        ASSERT_EQ(symlink(CHIRPADOO_SOURCE_ROOT "/htlocal", (Folder() + "/htlocal").c_str()), 0);
        {
            cProgram first(Folder(), Args());
            ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
            first.Signal(SIGTERM);
            ASSERT_EQ(first.WaitExit(), 0) << first.Output();
        }
        Json::Value row = ParseJson(ConfigRow(Db(), "qxtwitch"));
        ASSERT_TRUE(row.isObject()) << ConfigRow(Db(), "qxtwitch");
        row["id_url"] = standIn.BaseUrl();
        row["api_url"] = row["api_url_6"] = standIn.BaseUrl() + "/helix";
        row["twitchirc_hostname"] = "127.0.0.1";
        row["twitchirc_port"] = std::to_string(standIn.IrcPort());
        for (auto& [key, value] : extra) row[key] = value;
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(Db().c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        const std::string text = Json::FastWriter().write(row);
        sqlite3_prepare_v2(h, "UPDATE qxconfig SET data=? WHERE name='qxtwitch'", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, text.c_str(), static_cast<int>(text.size()) - 1, SQLITE_TRANSIENT);  // no newline
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(h);
    }

    // Starts the program (with `env` added to its environment); the test's certificate authority
    // is trusted through its settings.
    std::unique_ptr<cProgram> Start(const cTestCerts& certs, const std::map<std::string, std::string>& env = {}) {
        return std::make_unique<cProgram>(Folder(), Args({"-NetTLSCAFile=" + certs.mCA}), env);
    }

    // A JSON body posted as the admin pages post it.
    cHttpReply Post(const std::string& path, const Json::Value& body) {
        const std::string file = Folder() + "/body" + std::to_string(++mBodies) + ".json";
        {
            std::ofstream f(file);
            f << Json::FastWriter().write(body);
        }
        return Curl(Url(path), "-X POST -H 'Content-Type: application/json' --data-binary '@" + file + "'");
    }
    // Posts `body` and checks the answer's "result".
    void PostOk(const std::string& path, const Json::Value& body, const char* result = "Successful") {
        const cHttpReply reply = Post(path, body);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(ParseJson(reply.body)["result"].asString(), result) << path << ": " << reply.body;
    }

    // The streamer's set-up, all through the admin routes: the Twitch connection (client, bot,
    // channel), the sign-in at the identity stand-in, moderation on, `commands` added, then the
    // Twitch plugin switched on.
    void SetUpChat(const std::string& bot, const std::string& channel, const std::vector<Json::Value>& commands) {
        Json::Value connection;
        connection["client_id"] = "e2e-client";
        connection["client_secret"] = "e2e-secret";
        connection["botname"] = bot;
        connection["channel"] = channel;
        PostOk("/plugin/qxtwitch/config/twitch", connection);

        // The sign-in: the page sends the browser to the identity service, which sends it back
        // with a code and the state it was given.
        const std::string location =
            Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" + Url("/plugin/qxtwitch/auth") + "'");
        std::smatch state;
        ASSERT_TRUE(std::regex_search(location, state, std::regex("[?&]state=([0-9a-f]+)"))) << location;
        EXPECT_EQ(Curl(Url("/plugin/qxtwitch/authorize?code=e2e-code&scope=chat%3Aread&state=" + state[1].str())).status,
                  303);
        // The code is exchanged in the background; the connection page shows when a token is there.
        const bool signedIn = cTwitchStandIn::WaitFor(
            [&] {
                const std::string shown = ParseJson(Curl(Url("/plugin/qxtwitch/data/twitch")).body)["access_token"].asString();
                return shown.find("valid-64") != std::string::npos && shown.find("invalid") == std::string::npos;
            },
            kStartDeadline);
        ASSERT_TRUE(signedIn) << "no access token after the sign-in";

        Json::Value moderation;
        moderation["pluginEnabled"] = true;
        moderation["emote[emoteFilterFile]"] = "emotes.txt";
        PostOk("/plugin/qxmod/config/plugin", moderation);
        for (const Json::Value& c : commands) PostOk("/plugin/qxcmds/config/command", c, "successful");
        // Chat last: the first viewer line may arrive as soon as the bot has joined.
        Json::Value twitch;
        twitch["pluginEnabled"] = true;
        twitch["chatEnabled"] = true;
        twitch["enableWidget_status"] = true;
        PostOk("/plugin/qxtwitch/config/plugin", twitch);
    }

private:
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"-PortBaseHTTP=" + std::to_string(mBase)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    cTempFolder mDir;
    int mBase;
    int mBodies = 0;
};

// A viewer's chat line as Twitch delivers it (tags, prefix, channel).
inline std::string ViewerLine(const std::string& nick, const std::string& channel, const std::string& text) {
    return "@badge-info=;badges=;color=#1E90FF;display-name=" + nick +
           ";emotes=;first-msg=0;mod=0;subscriber=0;turbo=0;user-type= :" + nick + "!" + nick + "@" + nick +
           ".tmi.twitch.tv PRIVMSG " + channel + " :" + text;
}

}  // namespace e2e
