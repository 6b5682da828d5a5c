#pragma once
// The admin pages' tests: a started web server on 127.0.0.1 with the application's admin and
// viewer handlers registered on it, the application settings as a row of a database file in
// the test's folder, the viewer tables, and a python client for the requests.
#include <string>
#include <utility>
#include <vector>

#include "../../../common/vqweb/test/httpd_test_support.h"
#include "chirpadoo_app.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "pluginconfig.h"
#include "qxviewer_model.h"
#include "qxviewerstat_model.h"

namespace admintest {

typedef uint32 (cChirpadoo_App::*tHandler)(cHttpTransaction*);

// The JSON value of a text; the string "<not json>" when it does not parse.
inline Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(reader, in, &v, &errors)) return Json::Value("<not json>");
    return v;
}

class cAdminFixture : public webtest::cHttpdFixture {
protected:
    void SetUp() override {
        webtest::cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        SetText("DBFilePath", mRoot + "/chirpadoo.db");
        mDb->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        ASSERT_TRUE(cQXViewerStat::CreateTable(mDb.Get()));
        mApp = new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App();
        mSettings = cPluginConfig::Create();
        mSettings->Load(cAssetKey::FromText("chirpadoo"));  // no row yet: keeps the name for the save
        mApp->UseAppConfig(mSettings.Get());
        mApp->mStreamerViewerOverride = [this](const cZKString& nick) {
            mStreamerNicks.emplace_back(nick.GetString());
            mSettings->SetString(cAssetKey::FromText("streamer_nick"), nick);
            return true;
        };
        mApp->mViewersWidgetOverride = [this](bool on) { mWidgetCalls.push_back(on); };
        mPort = StartPlain();
    }
    void TearDown() override {
        if (mHttpd.Get() != nullptr && mApp.Get() != nullptr) mHttpd->RemoveUrlHandlers(mApp.Get());
        mApp = nullptr;
        mSettings = nullptr;
        if (mHttpd.Get() != nullptr && mHttpd->GetProtocol() != 0) mHttpd->Stop();
        mDb->Close();
        webtest::cHttpdFixture::TearDown();
    }
    void AddRoute(const char* route, tHandler handler) {
        mHttpd->AddUrlHandler(cZKString(route),
                              NewCallback<cChirpadoo_App, cHttpTransaction>(mApp.Get(), handler, {}, route));
    }
    // The stored settings row as a fresh store reads it.
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        stored->Load(cAssetKey::FromText("chirpadoo"));
        return stored;
    }
    static Json::Value Parse(const std::string& text) { return ParseJson(text); }
    // Runs the requests in one client; every answer's status, parsed JSON body (when JSON) and
    // headers.
    Json::Value Ask(const Json::Value& requests) { return Requests(mPort, requests); }
    Json::Value AskOne(const std::string& method, const std::string& path, const std::string& body = "") {
        Json::Value list(Json::arrayValue);
        list.append(Request(method, path, body));
        return Ask(list)[0];
    }
    static std::string Text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

    dbtest::cConnectionRef mDb;
    tAutoRefCount<cChirpadoo_App> mApp;
    tAutoRefCount<cPluginConfig> mSettings;
    std::vector<std::string> mStreamerNicks;
    std::vector<bool> mWidgetCalls;
    uint16 mPort = 0;
};

}  // namespace admintest
