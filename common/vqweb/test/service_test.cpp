// The service's own operations: factory, registry, route keys, form decoding, listeners, TLS.
#include "httpd_test_support.h"

using namespace webtest;

namespace {

class HttpdService : public cHttpdFixture {};

std::vector<std::string> Urls(cVQHttpd* httpd) {
    std::vector<std::string> out;
    httpd->ForEachUrl([&out](const cZKString& route) { out.emplace_back(route.GetString()); });
    return out;
}

}  // namespace

TEST(HttpdStatic, RouteKeysFollowTheLastSlashWhenThePathHasADot) {
    const struct {
        const char* mPath;
        const char* mKey;
    } cases[] = {
        {"/plugin/qxcmds/config", "/plugin/qxcmds/config"},
        {"/js/app.js", "/js"},
        {"/favicon.ico", ""},
        {"/a.b/c", "/a.b"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(cVQHttpd::RouteKey(cZKString(c.mPath)).GetString()), c.mKey) << c.mPath;
}

TEST(HttpdStatic, FormBodiesBecomeObjects) {
    const struct {
        const char* mBody;
        const char* mJson;
    } cases[] = {
        {"a=1&b=&c=x+y", "{\"a\":\"1\",\"b\":\"\",\"c\":\"x+y\"}"},
        {"a%20b=1", "{\"a b\":\"1\"}"},
        {"flag", "{\"flag\":\"\"}"},
        {"=v&&x=1=2", "{\"x\":\"1=2\"}"},
        {"a=1&a=2", "{\"a\":\"2\"}"},
        {"", "{}"},
    };
    for (const auto& c : cases) {
        Json::Value out;
        cVQHttpd::FormToJson(cZKString(c.mBody), out);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        EXPECT_EQ(Json::writeString(w, out), c.mJson) << c.mBody;
    }
}

TEST_F(HttpdService, FactoryRegistersOnceAndMakesNewServers) {
    cVQWebFactory factory;
    factory.AddRef();
    EXPECT_TRUE(factory.Init());
    EXPECT_TRUE(factory.Init());
    EXPECT_STREQ(factory.GetName(), "vqweb");
    cIZKService* a = nullptr;
    cIZKService* b = nullptr;
    ASSERT_TRUE(mFw->CreateObject(kCID_cVQHttpd, kIID_cIZKService, reinterpret_cast<void**>(&a), __FILE__, __LINE__));
    ASSERT_TRUE(mFw->CreateObject(kCID_cVQHttpd, kIID_cIZKService, reinterpret_cast<void**>(&b), __FILE__, __LINE__));
    EXPECT_NE(a, b);
    EXPECT_STREQ(a->GetName(), "vqhttpd");
    EXPECT_EQ(a->GetPriority(), 23u);
    cIVQHttpd* asHttpd = nullptr;
    EXPECT_TRUE(a->QueryInterface(kIID_cIVQHttpd, reinterpret_cast<void**>(&asHttpd)));
    asHttpd->Release();
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

TEST_F(HttpdService, RegistryKeepsDuplicatesInOrderAndRemovesByOwner) {
    const size_t builtIn = Urls(mHttpd.Get()).size();
    Route("/x", &cRoutes::First);
    Route("/x", &cRoutes::Second);
    Route("/a", &cRoutes::Text);
    std::vector<std::string> urls = Urls(mHttpd.Get());
    EXPECT_EQ(urls.size(), builtIn + 3);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/x"), 2);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/memory"), 1);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/config"), 1);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/basic_auth"), 1);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/media"), 1);
    tAutoRefCount<cRoutes> stranger(new ZK_NEW(kMemMisc, "cRoutes") cRoutes());
    mHttpd->RemoveUrlHandlers(stranger.Get());
    EXPECT_EQ(Urls(mHttpd.Get()).size(), builtIn + 3);
    mHttpd->RemoveUrlHandlers(mRoutes.Get());
    EXPECT_EQ(Urls(mHttpd.Get()).size(), builtIn);
    // A second Init registers nothing again.
    EXPECT_TRUE(mHttpd->Init());
    EXPECT_EQ(Urls(mHttpd.Get()).size(), builtIn);
}

TEST_F(HttpdService, ListenersOnePerProtocolAndStopWithoutOneFails) {
    EXPECT_FALSE(mHttpd->Start(FreePort(), 3));
    EXPECT_EQ(mHttpd->GetProtocol(), 0);
    EXPECT_FALSE(mHttpd->Stop());
    const uint16 port = StartPlain();
    EXPECT_EQ(mHttpd->GetProtocol(), 1);
    EXPECT_FALSE(mHttpd->Start(FreePort(), 1));
    EXPECT_EQ(mHttpd->GetPort(1), port);
    EXPECT_TRUE(mHttpd->Stop());
    EXPECT_EQ(mHttpd->GetProtocol(), 0);
    EXPECT_FALSE(mHttpd->Stop());
}

TEST_F(HttpdService, PlainAndTlsListenersBothMoveToNewPorts) {
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(mRoot));
    std::filesystem::create_directories(mRoot + "/ssl");
    std::filesystem::copy_file(certs.mCert, mRoot + "/ssl/rerud.pem");
    std::filesystem::copy_file(certs.mKey, mRoot + "/ssl/rerud.key");
    WriteFile(mRoot + "/htdocs/hello.txt", "hello over both");
    auto curl = [&](const std::string& url) {
        const std::string out = mRoot + "/curl" + std::to_string(++mRuns) + ".out";
        const int status = Run("curl -s --max-time 20 --cacert '" + certs.mCA + "' -o '" + out + "' '" + url + "'");
        return std::make_pair(status, ReadFile(out));
    };
    uint16 plain = StartPlain();
    uint16 tls = FreePort();
    ASSERT_TRUE(mHttpd->Start(tls, 2));
    EXPECT_EQ(mHttpd->GetProtocol(), 1);
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(plain) + "/hello.txt").second, "hello over both");
    EXPECT_EQ(curl("https://localhost:" + std::to_string(tls) + "/hello.txt").second, "hello over both");
    ASSERT_TRUE(mHttpd->Stop());
    const uint16 oldPlain = plain, oldTls = tls;
    plain = StartPlain();
    tls = FreePort();
    ASSERT_TRUE(mHttpd->Start(tls, 2));
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(plain) + "/hello.txt").second, "hello over both");
    EXPECT_EQ(curl("https://localhost:" + std::to_string(tls) + "/hello.txt").second, "hello over both");
    // The old ports no longer serve this server's file; another program on the machine may have
    // taken one of them meanwhile and answer there with its own.
    EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(oldPlain) + "/hello.txt").second, "hello over both");
    EXPECT_NE(curl("https://localhost:" + std::to_string(oldTls) + "/hello.txt").second, "hello over both");
}
