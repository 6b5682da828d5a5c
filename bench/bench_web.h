#pragma once
// What a benchmark behind the real web server runs on: cBenchNet's framework, event handler and
// network manager, an SQLite database in the folder (plugin settings, viewers, media), the script
// service, a websocket server (the real one, or the stand-in that records what is sent) and the
// HTTP server started on 127.0.0.1 serving <folder>/htlocal. Plugins are shut down by the
// benchmark before this goes.
#include <string>

#include "bench_net.h"
#include "dbconnectionsqlite.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "vqwebsocketd.h"
#include "zkassetmanager.h"
#include "zkframework.h"
#include "zkservice.h"

// A service object of the framework's factories (null when the class is not registered).
template <class T>
tAutoRefCount<T> MakeService(cIFramework* fw, uint32 classId) {
    cIZKService* service = nullptr;
    fw->CreateObject(classId, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__, __LINE__);
    tAutoRefCount<T> object(dynamic_cast<T*>(service));
    if (service != nullptr) service->Release();
    return object;
}

class cBenchWeb {
public:
    cBenchWeb(const std::string& folder, bool realSockets);
    ~cBenchWeb();
    cBenchWeb(const cBenchWeb&) = delete;
    cBenchWeb& operator=(const cBenchWeb&) = delete;

    // The port the server listens on; 0 when it did not start.
    uint16 Port() const { return mPort; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

    cBenchNet mNet;
    cDBConnectionSQLite* mDb = nullptr;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cZKAssetManager> mAssets;
    // One of the two, as asked.
    tAutoRefCount<cVQWebSocketD> mSockets;
    tAutoRefCount<cVQTestWebSocketD> mTestSockets;
    tAutoRefCount<cVQHttpd> mHttpd;

private:
    uint16 mPort = 0;
};
