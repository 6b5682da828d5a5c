// The memory pages against a running memory manager: one route per pool, detail on request.
#include "httpd_test_support.h"
#include "zkmempool.h"

using namespace webtest;

#ifndef ZK_NO_POOLS
namespace {

class HttpdMemory : public cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        if (ZKMem::FirstPool() == nullptr) {
            ZKMem::cPoolDef defs[2] = {};
            std::snprintf(defs[0].name, sizeof defs[0].name, "main");
            std::snprintf(defs[0].label, sizeof defs[0].label, "main pool");
            defs[0].sizeMB = 96;
            defs[0].alignment = 16;
            std::snprintf(defs[1].name, sizeof defs[1].name, "webpool");
            std::snprintf(defs[1].label, sizeof defs[1].label, "web pool");
            defs[1].sizeMB = 4;
            defs[1].alignment = 16;
            ZKMem::Init(2, defs);
        }
        // A server made now lists the pools that exist now.
        mHttpd->Shutdown();
        mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
        mHttpd->SetRegistered(true);
        ASSERT_TRUE(mHttpd->Init());
        ASSERT_TRUE(mHttpd->PostInit());
    }
    // The manager stays for the rest of the process: blocks of the framework made before it
    // and after it are freed in any order.
};

}  // namespace

TEST_F(HttpdMemory, EveryPoolHasARouteAndItsOwnReport) {
    std::vector<std::string> urls;
    mHttpd->ForEachUrl([&urls](const cZKString& route) { urls.emplace_back(route.GetString()); });
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/memory/main"), 1);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), "/memory/webpool"), 1);
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/memory?full=1", "", Json::Value(Json::objectValue)));
    list.append(Request("GET", "/memory/webpool", "", Json::Value(Json::objectValue)));
    const Json::Value a = Requests(port, list);
    ASSERT_EQ(a[0]["status"].asInt(), 200) << a;
    const std::string all = a[0]["body"].asString();
    EXPECT_NE(all.find(" | <a href=\"/memory/main\">main : "), std::string::npos);
    EXPECT_NE(all.find(" | <a href=\"/memory/webpool?full=1\">webpool : "), std::string::npos);
    const std::string one = a[1]["body"].asString();
    ASSERT_EQ(a[1]["status"].asInt(), 200);
    const std::string report = one.substr(one.find("<pre>"));
    EXPECT_NE(report.find("webpool"), std::string::npos) << report;
    EXPECT_EQ(report.find("main pool"), std::string::npos) << report;
    EXPECT_LT(report.size(), all.substr(all.find("<pre>")).size());
}
#endif
