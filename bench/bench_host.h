#pragma once
// What a plugin benchmark runs on: a temporary folder, the framework with a fresh configuration,
// an SQLite database there with the plugin-settings and viewer tables and, when asked, the event
// handler and the script service. Plugins are shut down by the benchmark before this goes.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "dbpredicate.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkcom.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkservice.h"

struct cBenchHost {
    cBenchHost(const char* name, bool eventsAndScript) {
        std::string pattern = std::string("/tmp/") + name + "XXXXXX";
        folder = mkdtemp(pattern.data());
        VQ(cIZKCOM::kCreate);
        cIFramework* fw = VQ()->Framework();
        config = cConfig::Create();
        fw->SetConfig(config);
        config->SetString(cAssetKey("DBFilePath"), (folder + "/bench.db").c_str());
        db = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
        static_cast<cIDBConnection*>(db)->AddRef();
        db->Open(cZKString(folder.c_str()));
        fw->AddService(kSID_Database, static_cast<cIZKService*>(db), true);
        cPluginConfigRecord::CreateTable(db);
        cQXViewer::CreateTable(db);
        if (!eventsAndScript) return;
        events = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        events->SetFramework(fw);
        fw->AddService(kSID_EventHandler, events.Get(), true);
        events->Init();
        script = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        fw->AddService(kSID_Script, static_cast<cIZKService*>(script.Get()), true);
        script->Init();
    }
    ~cBenchHost() {
        if (events.Get() != nullptr) events->Shutdown();
        db->Close();
        static_cast<cIDBConnection*>(db)->Release();
        if (dropFramework) VQ(cIZKCOM::kDropFramework);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // A viewer row; its id.
    uint32 AddViewer(const char* nick, const char* service = nullptr) {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(kRoleViewer);
        v.mToken.Set("");
        if (service != nullptr) v.mService.Set(service);
        v.Save();
        return v.GetId();
    }

    std::string folder;
    cConfig* config = nullptr;
    cDBConnectionSQLite* db = nullptr;
    tAutoRefCount<cZKEventHandler> events;
    tAutoRefCount<cVQScript> script;
    bool dropFramework = false;
};

// The SQL text a statement class Q builds (with the predicate's tails when one is given), for the
// raw sqlite3 side of a benchmark.
template <class Q>
std::string SqlOf(cIDBConnection* db, const cDBPredicate* predicate = nullptr) {
    tAutoRefCount<Q> q(new ZK_NEW(kMemDatabase, Q::kName) Q());
    if (predicate != nullptr) q->mPredicate = *predicate;
    q->Create(db);
    const std::string sql = q->GetSQL().GetString();
    q->Close();
    return sql;
}

// A row read on the raw sqlite3 API the way a record takes it: every column copied out, the
// columns whose bit is set in `numberColumns` as integers, the others as text (each kept at its
// column's index).
template <int kColumns>
struct cRawRow {
    uint64 numbers[kColumns] = {};
    std::string texts[kColumns];
    void Read(sqlite3_stmt* s, uint64 numberColumns) {
        for (int c = 0; c < kColumns; ++c) {
            if ((numberColumns >> c) & 1u) {
                numbers[c] = static_cast<uint64>(sqlite3_column_int64(s, c));
            } else {
                const unsigned char* t = sqlite3_column_text(s, c);
                texts[c].assign(t != nullptr ? reinterpret_cast<const char*>(t) : "",
                                static_cast<size_t>(sqlite3_column_bytes(s, c)));
            }
        }
    }
};
