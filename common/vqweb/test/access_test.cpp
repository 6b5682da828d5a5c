// Who may ask what: admin login, loopback-only without a password, public routes and files,
// Host names, cross-site requests, and the paths that must never leave the web folder.
#include <functional>

#include "httpd_test_support.h"

using namespace webtest;

namespace {

// The tests share one pattern: files, routes and settings are prepared, StartPlain starts the
// server and returns its port, and Requests sends a list whose answers are checked by their
// position in it.
class HttpdAccess : public cHttpdFixture {
protected:
    // Builds the header object that Request takes. A name listed twice keeps its last value.
    Json::Value Headers(std::initializer_list<std::pair<const char*, std::string>> list) {
        Json::Value h(Json::objectValue);
        for (const auto& p : list) h[p.first] = p.second;
        return h;
    }
};

}  // namespace

TEST_F(HttpdAccess, WithoutAPasswordOnlyLoopbackClientsAreServed) {
    const std::string lan = LanAddress();
    if (lan.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
    // Opens the listeners to the LAN address. Without it the connection itself would fail, as the
    // next test shows, and there would be no 403 to check.
    mConfig->SetBool(cAssetKey::FromText("httpd_bind_all"), true);
    const uint16 port = StartPlain();
    EXPECT_EQ(Get(port, "/config")["status"].asInt(), 200);
    Json::Value plan;
    plan["host"] = lan;
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/config"));
    // The file exists and would be public if a password were set, so the 403 for it comes from the
    // client's address and not from a missing file or login.
    WriteFile(mRoot + "/htdocs/overlay.html", "overlay");
    list.append(Request("GET", "/overlay.html", "", Headers({{"Host", lan + ":" + std::to_string(port)}})));
    const Json::Value a = Requests(port, list, plan);
    EXPECT_EQ(a[0]["status"].asInt(), 403) << a;
    EXPECT_EQ(a[1]["status"].asInt(), 403) << a;
}

// The counterpart of the test above: httpd_bind_all is left alone, so nothing listens on the LAN
// address.
TEST_F(HttpdAccess, ListenersBindLoopbackUnlessBindAllIsOn) {
    const std::string lan = LanAddress();
    if (lan.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
    const uint16 port = StartPlain();
    Json::Value plan;
    plan["host"] = lan;
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/config"));
    const Json::Value a = Requests(port, list, plan);
    // A connection that fails gives an "error" member in place of a status.
    EXPECT_TRUE(a[0].isMember("error")) << a;
}

// With a password set, files in the web folder and routes marked public answer without a login;
// other routes, /config and / do not. The expectations use positions in the list, so a new request
// belongs at its end, or the numbers below have to move.
TEST_F(HttpdAccess, WithAPasswordAdminRoutesNeedTheLoginAndPublicThingsDoNot) {
    SetText("adminPassword", "correct horse");
    Route("/api/echo", &cRoutes::Echo);
    // The third argument makes the route public: this one answers without a login in a[6], while
    // /api/echo gives 401 in a[0].
    Route("/oauth/callback", &cRoutes::Text, true);
    // A plugin's own media route: its files still load in a browser source without a login.
    Route("/plugin/qxoverlay/media", &cRoutes::Text);
    // The folder has the same path as the route above. The file in it is served without a login
    // (a[11]), but the bare route path still needs one (a[12]).
    std::filesystem::create_directories(mRoot + "/htdocs/plugin/qxoverlay/media");
    WriteFile(mRoot + "/htdocs/plugin/qxoverlay/media/sound.mp3", "ID3SOUND");
    std::filesystem::create_directories(mRoot + "/htdocs/media/qxoverlay");
    WriteFile(mRoot + "/htdocs/media/qxoverlay/alert.png", "PNGDATA");
    WriteFile(mRoot + "/htdocs/overlay.html", "<p>overlay</p>");
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/api/echo"));
    list.append(Request("GET", "/api/echo", "", Headers({{"Authorization", Basic("admin", "wrong")}})));
    // The right password under another user name: both parts of the login have to match.
    list.append(Request("GET", "/api/echo", "", Headers({{"Authorization", Basic("someone", "correct horse")}})));
    list.append(Request("GET", "/api/echo", "", Headers({{"Authorization", Basic("admin", "correct horse")}})));
    list.append(Request("GET", "/media/qxoverlay/alert.png"));
    list.append(Request("GET", "/overlay.html"));
    list.append(Request("GET", "/oauth/callback"));
    list.append(Request("GET", "/config"));
    list.append(Request("GET", "/"));
    list.append(Request("GET", "/media/qxoverlay/missing.png"));
    list.append(Request("POST", "/api/echo", "x=1", Headers({{"Content-Type", "application/x-www-form-urlencoded"}})));
    list.append(Request("GET", "/plugin/qxoverlay/media/sound.mp3"));
    list.append(Request("GET", "/plugin/qxoverlay/media"));
    const Json::Value a = Requests(port, list);
    EXPECT_EQ(a[0]["status"].asInt(), 401) << a[0];
    // rfind with position 0 looks only at the start of the text, so 0 means that it begins with
    // the given words.
    EXPECT_EQ(a[0]["headers"]["www-authenticate"].asString().rfind("Basic realm=", 0), 0u);
    EXPECT_EQ(a[1]["status"].asInt(), 401);
    EXPECT_EQ(a[2]["status"].asInt(), 401);
    EXPECT_EQ(a[3]["status"].asInt(), 200);
    EXPECT_EQ(a[4]["status"].asInt(), 200);
    EXPECT_EQ(a[4]["body"].asString(), "PNGDATA");
    EXPECT_EQ(a[4]["headers"]["content-type"].asString(), "image/png");
    EXPECT_EQ(a[5]["body"].asString(), "<p>overlay</p>");
    EXPECT_EQ(a[6]["body"].asString(), "route /oauth/callback");
    EXPECT_EQ(a[7]["status"].asInt(), 401);
    EXPECT_EQ(a[8]["status"].asInt(), 401);
    // No route has the key /media/qxoverlay: a missing file there is simply not found.
    EXPECT_EQ(a[9]["status"].asInt(), 404);
    EXPECT_EQ(a[10]["status"].asInt(), 401);
    EXPECT_EQ(a[11]["status"].asInt(), 200);
    EXPECT_EQ(a[11]["body"].asString(), "ID3SOUND");
    EXPECT_EQ(a[11]["headers"]["content-type"].asString(), "audio/mpeg");
    EXPECT_EQ(a[12]["status"].asInt(), 401);
    // Only a[3], with the right login, reached the route. The 401 answers a[0], a[1], a[2] and
    // a[10] were given without running it, the POST included.
    EXPECT_EQ(mRoutes->mEchoCalls, 1);
    // The wrong password is never written to the log.
    EXPECT_EQ(ReadFile(mRoot + "/logs/access.log.syslog").find("wrong"), std::string::npos);
}

TEST_F(HttpdAccess, ForeignHostNamesAreMisdirectedAndAddressesPass) {
    // Only the host name of this setting matters to the check: mybot.lan passes below with the
    // port the server really got.
    SetText("HTTPD", "http://mybot.lan:8080/");
    Route("/api/echo", &cRoutes::Echo);
    const uint16 port = StartPlain();
    const std::string p = ":" + std::to_string(port);
    const struct {
        std::string mHost;
        int mStatus;
    } cases[] = {
        {"evil.example" + p, 421}, {"evil.example", 421},       {"localhost" + p, 200}, {"LOCALHOST" + p, 200},
        {"127.0.0.1" + p, 200},    {"192.168.1.20" + p, 200},   {"[::1]" + p, 200},     {"mybot.lan" + p, 200},
        {"mybot.lan.evil.example", 421}, {"127.0.0.1.nip.io" + p, 421},
    };
    Json::Value list(Json::arrayValue);
    for (const auto& c : cases) list.append(Request("GET", "/api/echo", "", Headers({{"Host", c.mHost}})));
    const Json::Value a = Requests(port, list);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        EXPECT_EQ(a[i]["status"].asInt(), cases[i].mStatus) << cases[i].mHost;
}

// No password is set, so the headers alone decide. An Origin or Referer that is present must name
// this server: http, a loopback name and the same port. With neither, the Sec-Fetch-Site values
// cross-site and same-site are refused, while same-origin and none pass. The public route answers
// whatever these headers say.
TEST_F(HttpdAccess, CrossSiteRequestsToAdminRoutesAreRefused) {
    Route("/api/echo", &cRoutes::Echo);
    Route("/oauth/callback", &cRoutes::Text, true);
    const uint16 port = StartPlain();
    // Has no slash at its end, so it serves as an Origin value and can be lengthened: own +
    // ".evil.example/" begins like the server's own address but names another host, which catches
    // a check by prefix.
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string form = "application/x-www-form-urlencoded";
    const struct {
        const char* mMethod;
        const char* mPath;
        Json::Value mHeaders;
        int mStatus;
    } cases[] = {
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "http://evil.example"}}), 403},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "null"}}), 403},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "cross-site"}}), 403},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "same-site"}}), 403},
        {"GET", "/api/echo", Headers({{"Referer", "http://evil.example/page"}}), 403},
        {"GET", "/api/echo", Headers({{"Referer", own + ".evil.example/"}}), 403},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", own}}), 200},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "same-origin"}, {"Referer", own + "/admin"}}), 200},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "none"}}), 200},
        {"GET", "/oauth/callback", Headers({{"Sec-Fetch-Site", "cross-site"}, {"Referer", "https://id.example/"}}), 200},
        // The two loopback names are one site; the scheme and the port still count.
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "http://localhost:" + std::to_string(port)}}), 200},
        {"GET", "/api/echo", Headers({{"Referer", "http://localhost:" + std::to_string(port) + "/admin"}}), 200},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Host", "localhost:" + std::to_string(port)}, {"Origin", own}}),
         200},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "http://localhost:" + std::to_string(port + 1)}}), 403},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "https://localhost:" + std::to_string(port)}}), 403},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "http://127.0.0.2:" + std::to_string(port)}}), 403},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Origin", "http://localhost"}}), 403},
        {"GET", "/api/echo", Headers({{"Referer", "http://localhost:" + std::to_string(port) + "@evil.example/"}}), 403},
        // The browser calls the other loopback name another site: with that name on this port as
        // the Origin or Referer it is the program's own page; without either, or with any other
        // site, it is refused.
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://localhost:" + std::to_string(port) + "/"}}), 200},
        {"POST", "/api/echo", Headers({{"Content-Type", form}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:" + std::to_string(port)}}), 200},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://[::1]:" + std::to_string(port)}}), 200},
        {"GET", "/api/echo", Headers({{"Host", "localhost:" + std::to_string(port)}, {"Sec-Fetch-Site", "cross-site"}, {"Referer", own + "/"}}), 200},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}), 403},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/"}}), 403},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:" + std::to_string(port + 1)}}), 403},
        {"GET", "/api/echo", Headers({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:" + std::to_string(port)}, {"Referer", "http://evil.example/"}}), 403},
    };
    Json::Value list(Json::arrayValue);
    // Only a POST gets a body. The std::string makes this a comparison of text; two char pointers
    // would be compared by address.
    for (const auto& c : cases) list.append(Request(c.mMethod, c.mPath, c.mMethod == std::string("POST") ? "a=1" : "", c.mHeaders));
    const Json::Value a = Requests(port, list);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        EXPECT_EQ(a[i]["status"].asInt(), cases[i].mStatus) << i << " " << cases[i].mHeaders;
    // Eleven rows expect 200, and one of them goes to /oauth/callback, which leaves ten calls of
    // Echo. The refused rows must not reach the route, so a new row that passes to /api/echo
    // raises this number.
    EXPECT_EQ(mRoutes->mEchoCalls, 10);
}

// The handshake is complete apart from the foreign Origin, so that header is the reason for the
// 403. Raw sends the text as written and returns the answer with its status line.
TEST_F(HttpdAccess, AWebsocketUpgradeWithAForeignOriginIsRefused) {
    const uint16 port = StartPlain();
    const std::string answer = Raw(port,
                                   "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nConnection: "
                                   "Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
}

// The secret lies one level above the web folder, and each path tries another way to it. All must
// give 404, while /ok.txt, asked last, shows that the folder is being served.
TEST_F(HttpdAccess, PathAttacksNeverLeaveTheWebFolder) {
    WriteFile(mRoot + "/secret.txt", "TOP-SECRET");
    WriteFile(mRoot + "/htdocs/ok.txt", "fine");
    std::filesystem::create_directories(mRoot + "/htdocs/sub");
    // These two links lead out of the folder, one to the file and one to the folder that holds it.
    // Their paths contain no "..", so looking at the text of the path alone would not stop them.
    std::filesystem::create_symlink(mRoot + "/secret.txt", mRoot + "/htdocs/link.txt");
    std::filesystem::create_directory_symlink(mRoot, mRoot + "/htdocs/up");
    const uint16 port = StartPlain();
    // In these paths %2e stands for a dot, %2f for a slash, %5c for a backslash and %25 for the
    // percent sign, so %252e turns into a dot only when decoded twice. The %00 would end a C
    // string early and turn /ok.txt%00.png into /ok.txt.
    const char* const attacks[] = {
        "/../secret.txt",          "/%2e%2e/secret.txt",     "/%2E%2E/secret.txt", "/%252e%252e/secret.txt",
        "/..%5csecret.txt",        "/sub/..%5c..%5csecret.txt", "/ok.txt%00.png",  "/link.txt",
        "/up/secret.txt",          "/sub/../../secret.txt",  "/./../secret.txt",   "/%2e%2e%2fsecret.txt",
        "/..",                     "/sub/..",
    };
    Json::Value list(Json::arrayValue);
    for (const char* path : attacks) list.append(Request("GET", path));
    list.append(Request("GET", "/ok.txt"));
    const Json::Value a = Requests(port, list);
    // Stops before the last answer, which belongs to /ok.txt and has no element in attacks.
    for (Json::ArrayIndex i = 0; i + 1 < list.size(); ++i) {
        EXPECT_EQ(a[i]["status"].asInt(), 404) << attacks[i];
        // The status alone is not enough: an error answer could still carry the text of the file.
        EXPECT_EQ(a[i]["body"].asString().find("TOP-SECRET"), std::string::npos) << attacks[i];
    }
    EXPECT_EQ(a[list.size() - 1]["body"].asString(), "fine");
}

// Links that stay inside the web folder are served (relative or absolute, file or folder), the
// same as any file there; a large file goes out whole; a file changed between two requests is
// answered with what it holds at each.
TEST_F(HttpdAccess, LinksInsideTheWebFolderAndLargeFilesAreServed) {
    const std::string docs = mRoot + "/htdocs";
    std::filesystem::create_directories(docs + "/sub");
    WriteFile(docs + "/sub/page.txt", "inside");
    // A relative target counts from the folder the link is in, not from the working folder, so
    // this leads to htdocs/sub/page.txt.
    std::filesystem::create_symlink("sub/page.txt", docs + "/relative.txt");
    std::filesystem::create_symlink(docs + "/sub/page.txt", docs + "/absolute.txt");
    std::filesystem::create_directory_symlink(docs + "/sub", docs + "/alias");
    // 700 * 1024 is 716800 bytes. The letters run a, h, o, v, c and so on and repeat after 26, so
    // a lost or misplaced piece shows up in the comparison unless it is shifted by a multiple of
    // 26.
    std::string big(700 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
    WriteFile(docs + "/big.txt", big);
    WriteFile(docs + "/changes.txt", "first");
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    for (const char* path : {"/relative.txt", "/absolute.txt", "/alias/page.txt", "/big.txt", "/changes.txt", "/sub"})
        list.append(Request("GET", path));
    Json::Value a = Requests(port, list);
    // The first three answers come through links: a relative one, an absolute one and one to the
    // folder. All lead to the same page.
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i]["status"].asInt(), 200) << i;
        EXPECT_EQ(a[i]["body"].asString(), "inside") << i;
    }
    EXPECT_EQ(a[3]["status"].asInt(), 200);
    EXPECT_EQ(a[3]["body"].asString().size(), big.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long texts on a failure.
    EXPECT_TRUE(a[3]["body"].asString() == big) << "the whole file, in order";
    // Both names end in .txt, so the size of the file must make no difference to the type.
    EXPECT_EQ(a[3]["headers"]["content-type"].asString(), a[0]["headers"]["content-type"].asString());
    EXPECT_EQ(a[4]["body"].asString(), "first");
    EXPECT_EQ(a[5]["status"].asInt(), 404) << "a folder named without its slash is no file";
    // Served files may be kept in memory: each change is seen, the same length included, and a
    // file replaced by a link out of the folder is refused like any such link.
    WriteFile(mRoot + "/outside.txt", "OUTSIDE");
    // One change to changes.txt and the answer expected after it. A null mBody means that the text
    // of the answer is not compared, as for the 404 steps.
    struct cStep {
        std::function<void()> mChange;
        int mStatus;
        const char* mBody;
    };
    // The steps run in order, each on the file the one before it left. "second, longer" and
    // "second, LONGER" both have 14 characters, so a check of the size alone would answer with the
    // old text. The empty step asks again for an unchanged file.
    const cStep steps[] = {
        {[&] { WriteFile(docs + "/changes.txt", "second, longer"); }, 200, "second, longer"},
        {[&] { WriteFile(docs + "/changes.txt", "second, LONGER"); }, 200, "second, LONGER"},
        {[&] {}, 200, "second, LONGER"},
        {[&] {
             // The name must be free first, since create_symlink fails on an existing one. The
             // removal in the last step deletes only the link, not outside.txt.
             std::filesystem::remove(docs + "/changes.txt");
             std::filesystem::create_symlink(mRoot + "/outside.txt", docs + "/changes.txt");
         },
         404, nullptr},
        {[&] { std::filesystem::remove(docs + "/changes.txt"); }, 404, nullptr},
    };
    for (const cStep& step : steps) {
        step.mChange();
        Json::Value again(Json::arrayValue);
        again.append(Request("GET", "/changes.txt"));
        // Sent anew for each step, so that the answer is made after the change. The server keeps
        // running throughout, and with it whatever it remembers of the file.
        a = Requests(port, again);
        EXPECT_EQ(a[0]["status"].asInt(), step.mStatus);
        if (step.mBody != nullptr) {
            EXPECT_EQ(a[0]["body"].asString(), step.mBody);
        }
        EXPECT_EQ(a[0]["body"].asString().find("OUTSIDE"), std::string::npos);
    }
}

// With the whole working folder as the web folder, these files lie inside it, so keeping paths
// within the folder does not cover them. They have to be refused for what they are.
TEST_F(HttpdAccess, CertificatesLogsAndTheDatabaseAreNeverServed) {
    // The working folder itself is the web folder here.
    SetText("HTTPLocal", mRoot);
    // The id matches the "_test" in the database names below.
    SetText("AppInstanceId", "test");
    mHttpd->PostInit();
    std::filesystem::create_directories(mRoot + "/ssl");
    WriteFile(mRoot + "/ssl/rerud.key", "PRIVATE KEY");
    WriteFile(mRoot + "/logs/chirpadoo.syslog", "LOG LINES");
    WriteFile(mRoot + "/chirpadoo_test.db", "DATABASE");
    WriteFile(mRoot + "/chirpadoo_test.db-wal", "DATABASE");
    WriteFile(mRoot + "/ok.txt", "fine");
    const uint16 port = StartPlain();
    // The last path reaches the key by a detour through another spelling of the folder, so the
    // refusal has to hold for the place a path leads to and not just for how it begins.
    const char* const paths[] = {"/ssl/rerud.key", "/logs/chirpadoo.syslog", "/chirpadoo_test.db",
                                 "/chirpadoo_test.db-wal", "/SSL/../ssl/rerud.key"};
    Json::Value list(Json::arrayValue);
    for (const char* path : paths) list.append(Request("GET", path));
    list.append(Request("GET", "/ok.txt"));
    const Json::Value a = Requests(port, list);
    for (Json::ArrayIndex i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(a[i]["status"].asInt(), 404) << paths[i];
    // A plain file in the same folder is served, so the 404 answers above are not due to a wrong
    // web folder.
    EXPECT_EQ(a[list.size() - 1]["body"].asString(), "fine");
}
