#pragma once
// The commands plugin's tests: a real database file, the real event handler and script service,
// and two stand-ins: a web server that keeps the routes and calls them as the server's route step
// would (after its method filter), and a websocket server that offers only what the plugin needs.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_model.h"
#include "qxtables_test_support.h"
#include "qxcmds.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkeventhandler.h"
#include "zkkeys.h"
#include "zktest_support.h"
#include "zktime_fake.h"

namespace qxcmdstest {

class cTestWeb : public tAtomicUnknownTwo<tZKTestService<cIVQHttpd>, cIZKService> {
public:
    bool Start(uint16, int32) override { return false; }
    bool Stop() override { return false; }
    int32 GetProtocol() override { return 0; }
    void AddUrlHandler(const cZKString& route, tAutoRefCount<CallbackBase> handler) override {
        mRoutes.emplace_back(std::string(route.GetString()), handler);
    }
    void RemoveUrlHandlers(cIObject* owner) override {
        mRoutes.erase(std::remove_if(mRoutes.begin(), mRoutes.end(),
                                     [owner](auto& r) { return r.second->IsOwner(owner); }),
                      mRoutes.end());
    }
    void ForEachUrl(std::function<void(const cZKString&)> visitor) override {
        for (auto& r : mRoutes) visitor(cZKString(r.first.c_str()));
    }
    void SetRouteFlags(const cZKString&, uint32) override {}
    bool SetUploadFolder(const cZKString&, const cZKString&) override { return true; }

    struct cReply {
        bool handled = false;
        int32 status = 0;
        std::string body;
        Json::Value json;
    };
    cReply Call(int32 method, const std::string& path, const std::map<std::string, std::string>& query = {},
                const std::string& body = "") {
        cHttpTransaction t;
        t.mRequest.mMethod = method;
        t.mRequest.mUrl = path.c_str();
        for (auto& q : query) t.mRequest.mQuery.SetString(cAssetKey::FromText(q.first.c_str()), q.second.c_str());
        t.mRequest.mBody.Assign(body.data(), body.size());
        cReply reply;
        for (auto& r : mRoutes) {
            if (r.first != path) continue;
            if (r.second->Invoke(static_cast<cIZKEvent*>(&t)) != 0) {
                reply.handled = true;
                break;
            }
        }
        reply.status = t.mResponse.GetStatusCode();
        reply.body = t.mResponseBody.GetString();
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        std::string errors;
        reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &reply.json, &errors);
        return reply;
    }

    std::vector<std::pair<std::string, tAutoRefCount<CallbackBase>>> mRoutes;
};

using cTestWebSocket = cVQTestWebSocketD;

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;

class QXCmdsTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        SetConfigText("HTTPLocal", dir);
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        mWeb = new ZK_NEW(kMemSystem, "cTestWeb") cTestWeb();
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, mWeb.Get(), true));
        mSocket = new ZK_NEW(kMemSystem, "cTestWebSocket") cTestWebSocket();
        if (WithWebSocket()) {
            ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, mSocket.Get(), true));
        }
    }
    void TearDown() override {
        StopPlugin();
        mHandler->Shutdown();
        mScript->Shutdown();
        TableTestBase::TearDown();
    }
    virtual bool WithWebSocket() const { return true; }
    // Opens the database and offers it, with the settings table, as the database service.
    void OpenDatabase() {
        OpenService();
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    }
    void WriteDefaults(const std::string& text) {
        std::filesystem::create_directories(dir + "/plugins/qxcmds");
        std::ofstream(dir + "/plugins/qxcmds/default_commands.json", std::ios::binary) << text;
    }
    bool StartPlugin() {
        mPlugin = new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds();
        return mPlugin->Init(0);
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    // Runs SQL on the database file with the sqlite3 program.
    bool Sqlite3(const std::string& sql) {
        const std::string script = Path("cli.sql");
        std::ofstream(script) << sql;
        const std::string cmd = "sqlite3 '" + mDbPath + "' < '" + script + "' > /dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    cZKFakeClock mClock;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cTestWeb> mWeb;
    tAutoRefCount<cTestWebSocket> mSocket;
    tAutoRefCount<cQXCmds> mPlugin;
};

}  // namespace qxcmdstest
