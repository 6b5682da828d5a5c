#pragma once
// The real program as a streamer sets it up for chat: a certificate authority made here and
// trusted through the program's settings, the Twitch stand-ins (tests/e2e/twitch_standin.py: the
// identity service, the API and a scripted chat server, all over TLS), the Twitch plugin's
// service addresses pointed at them, and then everything else through the admin routes: the
// connection setup, the sign-in (the identity service's redirect answered as the browser would),
// the plugins switched on and the commands added.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "browser_driver.h"
#include "e2e_support.h"
#include "zktest_certs.h"
#include "zktest_paths.h"

namespace e2e {

// How long a chat case waits for the program's answer: the sign-in, the first connect's wait, a
// loaded machine.
constexpr std::chrono::seconds kChatDeadline{240};
// How long a connector's case waits for its sign-in, connect and answers from its stand-in.
constexpr std::chrono::seconds kConnectorDeadline{120};

// Runs a shell command quietly; true when it succeeded.
inline bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

using zktest::cTestCerts;

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A stand-in script that python3 runs in the background: its output goes to `out`, it is ready
// once it made the file `ready`, and it is stopped when this goes.
class cStandInProcess {
public:
    ~cStandInProcess() {
        if (mPid > 0) {
            kill(-mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    bool Ready() const { return mReady; }

protected:
    // Starts `args` (a python3 script) in a process group of its own (whatever it starts goes
    // with it); waits for `ready` unless that is empty.
    void Start(std::vector<std::string> args, const std::string& out, const std::string& ready) {
        zktest::cTraceStep trace("stand-in ready", std::filesystem::path(args.size() > 1 ? args[1] : args[0]).filename().string());
        mPid = fork();
        if (mPid == 0) {
            setpgid(0, 0);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(121);
        }
        if (mPid > 0) setpgid(mPid, mPid);
        mReady = ready.empty() || WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kStartDeadline);
    }
    // The ports a stand-in given port 0 bound and wrote into its ready file (written aside and
    // renamed: complete once it exists); empty when it is not ready.
    std::vector<int> ReadyPorts(const std::string& ready) const {
        std::vector<int> ports;
        if (!mReady) return ports;
        std::istringstream in(ReadFile(ready));
        for (int port = 0; in >> port;) ports.push_back(port);
        return ports;
    }

private:
    pid_t mPid = -1;
    bool mReady = false;
};

// The Twitch stand-in process: the chat server runs `plan` once the bot has joined its channel.
class cTwitchStandIn : public cStandInProcess {
public:
    // How long the plan waits for each reply of the bot (longer in a sanitizer build).
    static constexpr std::chrono::seconds kReplyWait{120};

    // A reply that comes only after a slow step of the program (a model to load) needs a longer `replyWait`.
    cTwitchStandIn(const std::string& folder, const cTestCerts& certs, const Json::Value& plan, bool selfBot = false,
                   std::chrono::seconds replyWait = kReplyWait)
        : mFolder(folder) {
        const std::string planFile = folder + "/plan.json";
        {
            std::ofstream f(planFile);
            f << Json::FastWriter().write(plan);
        }
        std::vector<std::string> args = {"python3",
                                         zktest::SourcePath("tests/e2e/twitch_standin.py"),
                                         "0",
                                         "0",
                                         certs.mCert,
                                         certs.mKey,
                                         folder + "/standin.ready",
                                         IrcLog(),
                                         HttpLog(),
                                         planFile,
                                         OutFile(),
                                         "--reply-wait=" + std::to_string(zktest::Scaled(replyWait).count())};
        if (selfBot) {
            args.push_back(certs.mCA);
            args.push_back("--selfbot");
        }
        Start(args, folder + "/standin.out", folder + "/standin.ready");
        const std::vector<int> ports = ReadyPorts(folder + "/standin.ready");
        if (ports.size() == 2) {
            mIrcPort = ports[0];
            mHttpPort = ports[1];
        }
    }
    int IrcPort() const { return mIrcPort; }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(mHttpPort); }
    // Lets a plan waiting at a "continue" step go on.
    bool Continue() const { return Curl(BaseUrl() + "/control/continue", "-k -X POST").status == 200; }
    // Closes the chat port for `seconds` (connects are refused meanwhile).
    bool CloseChat(int seconds) const {
        return Curl(BaseUrl() + "/control/chat-closed?seconds=" + std::to_string(seconds), "-k -X POST").status == 200;
    }
    // Posts one of the stand-in's /control/ requests ("chat-closed?seconds=20&drop=1", "revoke",
    // "refresh?answer=refuse", "chat-silent").
    bool Control(const std::string& what) const {
        return Curl(BaseUrl() + "/control/" + what, "-k -X POST").status == 200;
    }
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
    // True once the bot sent a line that begins with `prefix`.
    bool IrcHas(const std::string& prefix) const {
        for (const std::string& line : IrcLines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The requests the identity service and the API stand-in received, in order.
    std::vector<Json::Value> HttpRequests() const {
        std::vector<Json::Value> out;
        for (const std::string& line : Lines(ReadFile(HttpLog()))) out.push_back(ParseJson(line));
        return out;
    }
    // The answers of the API stand-in's rate-limited calls (under /helix/), in order: method, path
    // with query, status, the points left in the bucket and the time (seconds since 1970).
    std::vector<Json::Value> HelixAnswers() const {
        std::vector<Json::Value> out;
        for (const std::string& line : Lines(ReadFile(HttpLog() + ".helix"))) out.push_back(ParseJson(line));
        return out;
    }
    // The latest recorded request of `method` to a path beginning with `path`, waited for until the
    // start deadline; null when none came.
    Json::Value WaitForRequest(const std::string& method, const std::string& path) const {
        Json::Value found;
        WaitFor(
            [&] {
                for (const Json::Value& r : HttpRequests())
                    if (r["method"].asString() == method && r["path"].asString().rfind(path, 0) == 0) found = r;
                return found.isObject();
            },
            kStartDeadline);
        return found;
    }

private:
    std::string mFolder;
    int mIrcPort = 0;
    int mHttpPort = 0;
};

// The stand-in of Google's sign-in and the YouTube Data API (tests/e2e/youtube_standin.py).
class cYouTubeStandIn : public cStandInProcess {
public:
    cYouTubeStandIn(const std::string& folder, const cTestCerts& certs) : mFolder(folder) {
        Start({"python3", zktest::SourcePath("tests/e2e/youtube_standin.py"), "0", certs.mCert, certs.mKey,
               folder + "/youtube.ready", Log()},
              folder + "/youtube.out", folder + "/youtube.ready");
        const std::vector<int> ports = ReadyPorts(folder + "/youtube.ready");
        if (ports.size() == 1) mPort = ports[0];
    }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(mPort); }
    std::string Log() const { return mFolder + "/youtube.log"; }
    std::string Output() const { return ReadFile(mFolder + "/youtube.out"); }
    std::vector<Json::Value> Requests() const {
        std::vector<Json::Value> out;
        for (const std::string& line : Lines(ReadFile(Log()))) out.push_back(ParseJson(line));
        return out;
    }
    // The lines the bot wrote into the live chat, in order.
    std::vector<std::string> Said() const {
        std::vector<std::string> out;
        for (const Json::Value& r : Requests())
            if (r["method"].asString() == "POST" && r["path"].asString().rfind("/youtube/v3/liveChat/messages", 0) == 0)
                out.push_back(ParseJson(r["body"].asString())["snippet"]["textMessageDetails"]["messageText"].asString());
        return out;
    }
    // A viewer's line in the live chat, handed out by the next chat page.
    bool Say(const std::string& channelId, const std::string& name, const std::string& text) const {
        Json::Value line;
        line["author"] = channelId;
        line["name"] = name;
        line["text"] = text;
        const std::string file = mFolder + "/say.json";
        {
            std::ofstream f(file);
            f << Json::FastWriter().write(line);
        }
        return Curl(BaseUrl() + "/control/say", "-k -X POST --data-binary '@" + file + "'").status == 200;
    }
    // Viewers' lines ({"author", "name", "text"}) handed out together by the next chat page, in
    // this order; one with "malformed": true is a text message item without its
    // textMessageDetails.
    // `then`: what else that page brings ("chat-ended": the chat's end in the same page;
    // "broadcast-ended": the broadcast is over as the page goes).
    bool SayOnOnePage(const Json::Value& lines, const std::string& then = "") const {
        const std::string file = mFolder + "/say.json";
        {
            std::ofstream f(file);
            f << Json::FastWriter().write(lines);
        }
        return Curl(BaseUrl() + "/control/say" + (then.empty() ? "" : "?then=" + then),
                    "-k -X POST --data-binary '@" + file + "'")
                   .status == 200;
    }
    // Holds (or releases) the answer to the code exchange.
    bool HoldToken(bool on) const { return Control("/control/hold-token?on=" + std::string(on ? "1" : "0")); }
    // From now on the token endpoint grants offline access with tokens living `seconds`.
    bool ShortTokens(int seconds) const { return Control("/control/tokens?lifetime=" + std::to_string(seconds)); }
    // Every access token handed out is revoked (with `refresh`, the refresh token too).
    bool Revoke(bool refresh) const { return Control(std::string("/control/revoke?refresh=") + (refresh ? "1" : "0")); }
    // The answers of liveBroadcasts held back (or released).
    bool HoldBroadcasts(bool on) const { return Control("/control/hold-broadcasts?on=" + std::string(on ? "1" : "0")); }
    // The Data API's quota used up (or given back).
    bool QuotaUsedUp(bool on) const { return Control("/control/quota?on=" + std::string(on ? "1" : "0")); }
    // The channel's live broadcast: "none" (ended), "live" (a new one), "chat-ended" (its chat
    // ended while it is still listed live: the next page holds the end) or "chat-gone" (the next
    // poll is answered 403 "liveChatEnded" while it is still listed live).
    bool Broadcast(const std::string& state) const { return Control("/control/broadcast?state=" + state); }
    // The live chat's polls refused for `reason` ("liveChatDisabled", "forbidden",
    // "liveChatNotFound") while the broadcast stays listed live, or answered again ("none").
    bool RefuseChat(const std::string& reason) const { return Control("/control/chat-refused?reason=" + reason); }
    // The bot's lines that answered `text` ("Hello Yuki!" ...), counted.
    size_t SaidCount(const std::string& text) const {
        const std::vector<std::string> said = Said();
        return static_cast<size_t>(std::count(said.begin(), said.end(), text));
    }
    // The requests to the token endpoint's refresh so far.
    size_t Refreshes() const {
        size_t n = 0;
        for (const Json::Value& r : Requests())
            if (r["path"].asString() == "/o/oauth2/token" &&
                r["body"].asString().find("grant_type=refresh_token") != std::string::npos)
                ++n;
        return n;
    }

private:
    bool Control(const std::string& path) const { return Curl(BaseUrl() + path, "-k -X POST").status == 200; }

    std::string mFolder;
    int mPort = 0;
};

// Headless Chromium opening `url`, driven by the browser tests' DevTools driver until the page's
// window.__result is set; the result goes to `out`.
class cBrowserRun : public cStandInProcess {
public:
    cBrowserRun(const std::string& folder, const std::string& browser, const std::string& url) : mOut(folder + "/browser.json") {
        Start({"/bin/sh", "-c", webtest::OneShotCommand(browser, url, mOut)}, folder + "/browser.out", "");
    }
    // The driver writes its result once: done when the whole of it is there.
    bool Done() const { return Result().isObject(); }
    Json::Value Result() const { return ParseJson(ReadFile(mOut)); }

private:
    std::string mOut;
};

// One install of the program in a temporary folder, set up for chat through the admin routes.
// Settings that lift the chat limits and the connection's pace: every reply may leave at once.
inline const std::map<std::string, std::string> kUnpacedChat = {
    {"chatLimit", "100000000"}, {"chatLimitMod", "100000000"}, {"chatPacketRate", "0"}};

class cChatInstall {
public:
    // `program` stands in for the built one in every run of this install (another build's, to
    // compare).
    explicit cChatInstall(int portBase, std::string program = zktest::BuildPath(CHIRPADOO_PROGRAM))
        : mBase(portBase), mProgram(std::move(program)) {}
    const std::string& Folder() const { return mDir.Path(); }
    int Port() const { return mBase; }
    std::string Db() const { return Folder() + "/chirpadoo_0.db"; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mBase) + path; }

    // The first run makes the settings rows; then the Twitch plugin's service addresses point at
    // the stand-ins (they are not on any page: only a test moves them), with `extra` settings,
    // and so do the YouTube plugin's when a YouTube stand-in is given.
    void Prepare(const cTwitchStandIn& standIn, const std::map<std::string, std::string>& extra = {},
                 const cYouTubeStandIn* youtube = nullptr) {
        FirstRun();
        if (::testing::Test::HasFatalFailure()) return;
        std::map<std::string, std::string> settings = {{"id_url", standIn.BaseUrl()},
                                                       {"api_url", standIn.BaseUrl() + "/helix"},
                                                       {"api_url_6", standIn.BaseUrl() + "/helix"},
                                                       {"twitchirc_hostname", "127.0.0.1"},
                                                       {"twitchirc_port", std::to_string(standIn.IrcPort())}};
        for (auto& [key, value] : extra) settings[key] = value;
        SetSettings("qxtwitch", settings);
        if (youtube != nullptr)
            SetSettings("qxyoutube", {{"oauth_auth_url", youtube->BaseUrl() + "/o/oauth2/auth"},
                                      {"oauth_token_url", youtube->BaseUrl() + "/o/oauth2/token"},
                                      {"api_url", youtube->BaseUrl() + "/youtube/v3"},
                                      {"calendar_api_url", youtube->BaseUrl() + "/calendar/v3"}});
    }
    // A first run of the program, which makes the settings rows. The working folder links the
    // checkout's web folders (the plugins' manifests, the admin pages), as scripts/run.sh does.
    void FirstRun() {
        ASSERT_TRUE(LinkWebFolders(Folder()));
        cProgram first(Folder(), Args(), {}, mProgram);
        ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
        first.Signal(SIGTERM);
        ASSERT_EQ(first.WaitExit(), 0) << first.Output();
    }
    // Sets members of a plugin's stored settings row while the program is not running.
    void SetSettings(const char* plugin, const std::map<std::string, std::string>& members) {
        SetConfigMembers(Db(), plugin, members);
    }

    // Starts the program (with `env` added to its environment and `extra` to its command line);
    // the test's certificate authority is trusted through its settings.
    // `program` stands in for the install's (a wrapper of the caller's).
    std::unique_ptr<cProgram> Start(const cTestCerts& certs, const std::map<std::string, std::string>& env = {},
                                    std::vector<std::string> extra = {}, const std::string& program = {}) {
        extra.insert(extra.begin(), "-NetTLSCAFile=" + certs.mCA);
        return std::make_unique<cProgram>(Folder(), Args(extra), env, program.empty() ? mProgram : program);
    }

    // A JSON body posted as the admin pages post it.
    cHttpReply Post(const std::string& path, const Json::Value& body) { return PostJson(Url(path), body, Folder()); }
    // Posts `body` and checks the answer's "result".
    void PostOk(const std::string& path, const Json::Value& body, const char* result = "Successful") {
        const cHttpReply reply = Post(path, body);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(ParseJson(reply.body)["result"].asString(), result) << path << ": " << reply.body;
    }
    // Switches `plugin` on with its setup page's switch (`route` where its form posts elsewhere).
    void SwitchOn(const std::string& plugin, const std::string& route = "config/plugin") {
        Json::Value on(Json::objectValue);
        on["pluginEnabled"] = true;
        PostOk("/plugin/" + plugin + "/" + route, on);
    }
    // The raffle on and a draw `name` open for entries, each costing `cost` of currency
    // `currencyId`, as the draws page saves it; a viewer may enter many times.
    void OpenPaidDraw(const std::string& name, int currencyId, int cost) {
        SwitchOn("qxraffle");
        Json::Value draw;
        draw["draws_0__key"] = -1;
        draw["draws_0_name"] = name;
        draw["draws_0_isenabled"] = true;
        draw["draws_0_ismultientry"] = true;
        draw["draws_0_currencyId"] = currencyId;
        draw["draws_0_currencyCost"] = cost;
        PostOk("/plugin/qxraffle/config/draw", draw);
    }
    // Loads `plugin` through the plugin list, as the plugins page's switch does.
    void LoadPlugin(const std::string& plugin) {
        Json::Value load(Json::objectValue);
        load["name"] = plugin;
        load["isloaded"] = true;
        const cHttpReply loaded = Post("/plugin/config", load);
        EXPECT_EQ(ParseJson(loaded.body)["result"].asString(), plugin + " activated") << loaded.body;
    }

    // The streamer's set-up, all through the admin routes: the Twitch connection (client, bot,
    // channel), the sign-in at the identity stand-in, moderation on (with the `moderation` form
    // fields), `commands` added, then `beforeChat` and the Twitch plugin switched on.
    void SetUpChat(const std::string& bot, const std::string& channel, const std::vector<Json::Value>& commands,
                   const Json::Value& moderation = Json::Value(), const std::function<void()>& beforeChat = nullptr) {
        Json::Value connection;
        connection["client_id"] = "e2e-client";
        connection["client_secret"] = "e2e-secret";
        connection["botname"] = bot;
        connection["channel"] = channel;
        PostOk("/plugin/qxtwitch/config/twitch", connection);
        SignInTwitch();
        if (::testing::Test::HasFatalFailure()) return;

        Json::Value form = moderation.isObject() ? moderation : Json::Value(Json::objectValue);
        form["pluginEnabled"] = true;
        form["emote[emoteFilterFile]"] = "emotes.txt";
        PostOk("/plugin/qxmod/config/plugin", form);
        for (const Json::Value& c : commands) PostOk("/plugin/qxcmds/config/command", c, "successful");
        if (beforeChat) beforeChat();
        // Chat last: the first viewer line may arrive as soon as the bot has joined.
        Json::Value twitch;
        twitch["pluginEnabled"] = true;
        twitch["chatEnabled"] = true;
        twitch["enableWidget_status"] = true;
        PostOk("/plugin/qxtwitch/config/plugin", twitch);
    }
    // The bot's sign-in at the identity stand-in, as the connection page's button starts it.
    void SignInTwitch() {
        // The page sends the browser to the identity service, which sends it back with a code
        // and the state it was given.
        const std::string location =
            Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" + Url("/plugin/qxtwitch/auth") + "'");
        std::smatch state;
        ASSERT_TRUE(std::regex_search(location, state, std::regex("[?&]state=([0-9a-f]+)"))) << location;
        EXPECT_EQ(Curl(Url("/plugin/qxtwitch/authorize?code=e2e-code&scope=chat%3Aread&state=" + state[1].str())).status,
                  303);
        // The code is exchanged in the background; the connection page shows when a token is there.
        const bool signedIn = WaitFor(
            [&] {
                const std::string shown = ParseJson(Curl(Url("/plugin/qxtwitch/data/twitch")).body)["access_token"].asString();
                return shown.find("valid-64") != std::string::npos && shown.find("invalid") == std::string::npos;
            },
            kStartDeadline);
        ASSERT_TRUE(signedIn) << "no access token after the sign-in";
    }

    // The channel and the Google client on the YouTube connection page.
    void ConnectYouTube(const std::string& channel) {
        Json::Value connection;
        connection["channel"] = channel;
        connection["client_id"] = "e2e-google-client";
        connection["client_secret"] = "e2e-google-secret";
        PostOk("/plugin/qxyoutube/config/auth", connection);
    }
    // The YouTube connection as the streamer makes it: the connection page, the sign-in (Google's
    // redirect answered as the browser would), then the plugin switched on.
    void SetUpYouTube(const std::string& channel) {
        ConnectYouTube(channel);
        const std::string location =
            Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" + Url("/plugin/qxyoutube/auth") + "'");
        std::smatch state;
        ASSERT_TRUE(std::regex_search(location, state, std::regex("[?&]state=([0-9a-f]+)"))) << location;
        ASSERT_EQ(Curl(Url("/plugin/qxyoutube/token?code=e2e-code&state=" + state[1].str())).status, 200);
        ASSERT_TRUE(WaitFor(
            [&] { return ParseJson(Curl(Url("/plugin/qxyoutube/data/auth")).body)["auth_status"].asString() == "signed in"; },
            kStartDeadline))
            << "no YouTube token after the sign-in";
        Json::Value plugin;
        plugin["pluginEnabled"] = true;
        PostOk("/plugin/qxyoutube/config/plugin", plugin);
    }

private:
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        return ProgramArgs(mBase, std::move(extra));
    }

    cTempFolder mDir;
    int mBase;
    std::string mProgram;
};

// What each chat test starts with: an install with its certificate authority, the Twitch
// stand-in running `plan` (and the YouTube stand-in when asked for), the stand-ins' addresses in
// the settings, and the program started (with `env` added to its environment). A test whose
// fixture is another one's holds one of these; ChatE2E is one.
class cChatRig {
public:
    explicit cChatRig(int portBase = PickPortBase()) : mInstall(portBase, ProgramUnderTest()) {}

    // `settings` go to the install beside the chat's own (kUnpacedChat: no send limits).
    void Launch(const Json::Value& plan, bool withYouTube = false, const std::map<std::string, std::string>& env = {},
                const std::map<std::string, std::string>& settings = {}) {
        ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
        mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
        ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
        if (withYouTube) {
            mYouTube = std::make_unique<cYouTubeStandIn>(mInstall.Folder(), mCerts);
            ASSERT_TRUE(mYouTube->Ready()) << mYouTube->Output();
        }
        mInstall.Prepare(*mTwitch, settings, mYouTube.get());
        if (::testing::Test::HasFatalFailure()) return;
        mProgram = mInstall.Start(mCerts, env);
        ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    }
    // Stops the program: it must end cleanly.
    void Stop() {
        mProgram->Signal(SIGTERM);
        EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
    }

    cChatInstall mInstall;
    cTestCerts mCerts;
    std::unique_ptr<cTwitchStandIn> mTwitch;
    std::unique_ptr<cYouTubeStandIn> mYouTube;
    std::unique_ptr<cProgram> mProgram;
};

class ChatE2E : public ::testing::Test, protected cChatRig {};

// The greeting the bot says in Twitch chat when it first joins (on by default).
inline constexpr const char* kGreeting = "Chirpadoo is now online!";

// A dashboard's websocket client on the channel "ChirpadooWS" of the program at `port`: every
// message it receives is one line of its log, read back with Messages().
class cDashboardClient : public cStandInProcess {
public:
    // `name` tells several clients in one folder apart; an overlay page's client gives its
    // protocol and the address's query (the overlay key).
    cDashboardClient(const std::string& folder, int port, const std::string& name = "dashboard",
                     const std::string& protocol = "ChirpadooWS", const std::string& query = "")
        : mLog(folder + "/" + name + ".log"), mOut(folder + "/" + name + ".out"), mSend(folder + "/" + name + ".send") {
        const std::string script = folder + "/dashboard.py";
        {
            // The lines appended to the send file go out as messages, in order.
            std::ofstream f(script);
            f << "import asyncio, sys, websockets\n"
                 "async def send(ws, path):\n"
                 "    sent = 0\n"
                 "    while True:\n"
                 "        await asyncio.sleep(0.05)\n"
                 "        try:\n"
                 "            lines = open(path).read().split('\\n')[:-1]\n"
                 "        except FileNotFoundError:\n"
                 "            continue\n"
                 "        for line in lines[sent:]:\n"
                 "            await ws.send(line)\n"
                 "        sent = len(lines)\n"
                 "async def main():\n"
                 "    async with websockets.connect('ws://127.0.0.1:%s/ws%s' % (sys.argv[1], sys.argv[6]), subprotocols=[sys.argv[5]],\n"
                 "                                  open_timeout=60, ping_interval=None) as ws:\n"
                 "        open(sys.argv[3], 'w').close()\n"
                 "        sender = asyncio.ensure_future(send(ws, sys.argv[4]))\n"
                 "        with open(sys.argv[2], 'a') as log:\n"
                 "            async for m in ws:\n"
                 "                log.write(m.replace('\\n', ' ') + '\\n')\n"
                 "                log.flush()\n"
                 "asyncio.run(main())\n";
        }
        const std::string ready = folder + "/" + name + ".ready";
        Start({webtest::Python(), script, std::to_string(port), mLog, ready, mSend, protocol, query}, mOut, ready);
    }
    // Sends the message (one line of JSON).
    void Send(const Json::Value& message) const {
        std::ofstream f(mSend, std::ios::app);
        f << Json::FastWriter().write(message);
    }
    // What the client printed (a failed connect says why).
    std::string Output() const { return ReadFile(mOut); }
    // The messages so far, parsed, in order.
    std::vector<Json::Value> Messages() const {
        std::vector<Json::Value> out;
        for (const std::string& line : Lines(ReadFile(mLog))) out.push_back(ParseJson(line));
        return out;
    }

private:
    std::string mLog;
    std::string mOut;
    std::string mSend;
};

// The video ids a dashboard client playing the music player was told to load, in order, with
// their offsets ("id@offset").
inline std::vector<std::string> PlayerLoads(const cDashboardClient& client) {
    std::vector<std::string> out;
    for (const Json::Value& m : client.Messages()) {
        if (m["feed"].asString() != "qxmusic_player" || m["control"].asString() != "load") continue;
        const Json::Value load = ParseJson(m["message"].asString());
        out.push_back(load["videoid"].asString() + "@" + load["offset"].asString());
    }
    return out;
}

// Has `player` report a ready player page until the program loads its first song; the page
// reports again whenever the program asks (a dashboard's arrival makes it ask).
inline bool StartPlayer(const cDashboardClient& player, std::chrono::seconds deadline) {
    const Json::Value ready = ParseJson(R"({"feed":"qxmusic_player","control":"status",)"
                                        R"("value":{"ytready":true,"locready":true,"offset":0,"isplaying":false}})");
    int polls = 0;
    return WaitFor(
        [&] {
            if (!PlayerLoads(player).empty()) return true;
            if (polls++ % 20 == 0) player.Send(ready);
            return false;
        },
        deadline);
}

// What the bot said in Twitch chat without its greeting, which goes through the event queue like
// the first reply and may come before or after it.
inline std::vector<std::string> WithoutGreeting(const std::vector<std::string>& said) {
    std::vector<std::string> out;
    for (const std::string& s : said)
        if (s != kGreeting) out.push_back(s);
    return out;
}

// A Twitch viewer with a balance of Points, straight into the database file (the program is not
// running): the application's viewer and the Twitch row that links to it.
inline void SeedTwitchViewer(const std::string& db, const std::string& nick, int userId, int points) {
    const std::string id = std::to_string(userId);
    Exec(db, "INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, updated, service, serviceid) VALUES ('" +
                 nick + "', 't" + id + "', '', '', 1, '2024-01-01 10:00:00', '2024-01-01 10:00:00', 'qxtwitch', '" + id +
                 "')");
    Exec(db, "INSERT INTO qxtwitch_viewer (serviceid, qxviewerid, roles, nick, displayname, created) SELECT '" + id +
                 "', qxviewerid, 1, nick, nick, '2024-01-01 10:00:00' FROM qxviewer WHERE nick='" + nick + "'");
    Exec(db, "INSERT INTO qxloyalty_account (viewerid, currencyid, balance) SELECT v.qxviewerid, c.currencyid, " +
                 std::to_string(points) + " FROM qxviewer v, qxloyalty_currency c WHERE v.nick='" + nick +
                 "' AND c.name='Points'");
}

// A viewer's balance in Points, read from the database file; empty without an account.
inline std::string PointsOf(const std::string& db, const std::string& nick) {
    return Scalar(db, "SELECT a.balance FROM qxloyalty_account a JOIN qxviewer v ON v.qxviewerid=a.viewerid "
                      "JOIN qxloyalty_currency c ON c.currencyid=a.currencyid WHERE c.name='Points' AND v.nick=?",
                  {nick});
}

// The moderation page's link filter for viewers: a link earns "<name> is a link spammer" and a
// 30 s timeout.
inline Json::Value LinkTimeoutModeration() {
    Json::Value moderation;
    moderation["link[permissions][0][forViewer]"] = true;
    moderation["link[linkFilterMsg]"] = "$(name) is a link spammer";
    moderation["link[linkFilterTimeout]"] = "30";
    return moderation;
}

// The replies a plan collected, as texts ("(none)" for one that did not come).
inline std::vector<std::string> Said(const Json::Value& replies) {
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    return said;
}

// The machine's sound for a test: an ALSA configuration in `folder` whose default device drops
// what it gets and whose hinted device "speakers" writes raw 16-bit stereo to `raw` (and, with
// `headsetRaw`, a second one "headset" to that file). The configuration's path, for
// ALSA_CONFIG_PATH.
inline std::string WriteSpeakersConfig(const std::string& folder, const std::string& raw,
                                       const std::string& headsetRaw = "") {
    const std::string conf = folder + "/asound.conf";
    std::ofstream f(conf);
    f << "pcm.!default {\n type null\n}\n"
         "pcm.sink {\n type null\n}\n";
    auto device = [&f](const char* name, const std::string& file, const char* description) {
        f << "pcm." << name << " {\n type file\n slave.pcm \"sink\"\n file \"" << file
          << "\"\n format \"raw\"\n hint {\n  show on\n  description \"" << description << "\"\n }\n}\n";
    };
    device("speakers", raw, "Streamer speakers");
    if (!headsetRaw.empty()) device("headset", headsetRaw, "Streamer headset");
    return conf;
}

// A viewer's chat line as Twitch delivers it (tags, prefix, channel).
inline std::string ViewerLine(const std::string& nick, const std::string& channel, const std::string& text) {
    return "@badge-info=;badges=;color=#1E90FF;display-name=" + nick +
           ";emotes=;first-msg=0;mod=0;subscriber=0;turbo=0;user-type= :" + nick + "!" + nick + "@" + nick +
           ".tmi.twitch.tv PRIVMSG " + channel + " :" + text;
}

// A plan step that waits for POST /control/continue.
inline Json::Value ContinueStep() {
    Json::Value step;
    step["continue"] = true;
    return step;
}

// A step of a chat plan: the viewer's line in "#chan" and the reply it awaits.
inline Json::Value ChatStep(const std::string& nick, const std::string& text, const std::string& reply) {
    Json::Value step;
    step["send"] = ViewerLine(nick, "#chan", text);
    step["expect"] = reply;
    return step;
}

// A plan's step: `nick` says `text` in the room the bot joined last, with the tags Twitch sends,
// and the step awaits `reply`.
inline Json::Value SayStep(const std::string& nick, const std::string& text, const std::string& reply) {
    Json::Value step;
    step["say"] = text;
    step["from"] = nick;
    step["expect"] = reply;
    return step;
}

}  // namespace e2e
