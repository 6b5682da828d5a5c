/*
 * Assembles a working web server on top of cBenchNet for benchmarks that send real HTTP requests.
 * The constructor writes the settings first, then registers database, script, assets and websocket
 * services, and creates the HTTP server last. Port() tells whether it started. The destructor
 * takes these down from the HTTP server back to the database, and cBenchNet, a member, follows
 * after its body.
 */
#include "bench_web.h"

#include <unistd.h>

#include <filesystem>

#include "config.h"
#include "config_model.h"
#include "media_model.h"
#include "qxviewer_model.h"
#include "vqwebfactory.h"
#include "zkassetfactory.h"
#include "zkframework.h"
#include "zkservice.h"

cBenchWeb::cBenchWeb(const std::string& folder, bool realSockets) {
    const std::string web = folder + "/htlocal";
    std::filesystem::create_directories(web);
    cIFramework* fw = mNet.mFramework;
    mNet.SetWebFolder(web);
    cIConfig* config = fw->GetConfig();
    config->SetString(cAssetKey("DBFilePath"), (folder + "/bench.db").c_str());
    config->SetString(cAssetKey("HTTPD"), "http://127.0.0.1");
    mDb = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
    // mDb is a plain pointer, so this reference is held by hand until the destructor's Release.
    static_cast<cIDBConnection*>(mDb)->AddRef();
    mDb->Open(cZKString(folder.c_str()));
    fw->AddService(kSID_Database, static_cast<cIZKService*>(mDb), true);
    cPluginConfigRecord::CreateTable(mDb);
    cQXViewer::CreateTable(mDb);
    cMedia::CreateTable(mDb);
    mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
    fw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true);
    mScript->Init();

    RegisterAssetFactory();
    mAssets = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
    fw->AddService(kSID_AssetManager, mAssets.Get(), true);
    RegisterVQWebFactory();
    if (realSockets) {
        mSockets = MakeService<cVQWebSocketD>(fw, kCID_cVQWebSocketD);
        mSockets->SetRegistered(true);
        fw->AddService(kSID_WebSocketServer, mSockets.Get(), true);
    } else {
        mTestSockets = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        mTestSockets->mClients = 1;
        fw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mTestSockets.Get()), true);
    }
    mHttpd = MakeService<cVQHttpd>(fw, kCID_cVQHttpd);
    mHttpd->SetRegistered(true);
    fw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true);
    if (!mHttpd->Init() || !mHttpd->PostInit() || (mSockets.Get() != nullptr && !mSockets->Init())) return;
    // The first port depends on the process id, so benchmarks running side by side tend to start
    // apart: pid 12345 tries 28345, then 28352, and so on below 40000 until Start succeeds.
    for (uint16 p = 28000 + static_cast<uint16>(getpid() % 2000); p < 40000 && mPort == 0; p += 7)
        if (mHttpd->Start(p, 1)) mPort = p;
}

cBenchWeb::~cBenchWeb() {
    // Requests stop before the services behind them are shut down.
    mHttpd->Stop();
    if (mSockets.Get() != nullptr) mSockets->Shutdown();
    mHttpd->Shutdown();
    mScript->Shutdown();
    mDb->Close();
    static_cast<cIDBConnection*>(mDb)->Release();
}
