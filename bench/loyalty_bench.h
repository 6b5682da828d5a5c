#pragma once
// What the benchmarks of plugins that charge viewers share: the application whose plugin lookup
// offers the loyalty plugin's account interface, and the figures of a run's timings.
#include <algorithm>
#include <chrono>
#include <vector>

#include <string>

#include "bench_host.h"
#include "bench_timing.h"
#include "qxloyalty.h"
#include "zkapplication.h"

class cBenchApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override { return mLoyalty->QueryInterface(iid, out); }
    // The application with the loyalty plugin started; Stop it before the host goes.
    static tAutoRefCount<cBenchApp> Start() {
        tAutoRefCount<cBenchApp> app(new ZK_NEW(kMemSystem, "cBenchApp") cBenchApp());
        VQ()->Framework()->SetApplication(app.Get());
        app->mLoyalty = new ZK_NEW(kMemMisc, "cQXLoyalty") cQXLoyalty();
        app->mLoyalty->Init(0);
        return app;
    }
    void Stop() {
        mLoyalty->Shutdown();
        mLoyalty = nullptr;
        VQ()->Framework()->SetApplication(nullptr);
    }
    tAutoRefCount<cQXLoyalty> mLoyalty;
};

// `count` Twitch viewers ("viewer00001"...), each with plenty of currency 1; false when a
// statement failed.
inline bool AddPayingViewers(cBenchHost& host, int count) {
    const std::string viewers =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, updated, service, serviceid) SELECT "
        "printf('viewer%05d', i), printf('t%07d', i), '', '', 1, '2024-01-01', '2024-01-01', 'qxtwitch', i FROM n";
    return host.db->SimpleQuery(cZKString(viewers.c_str()), true, nullptr) &&
           host.db->SimpleQuery(cZKString("INSERT INTO qxloyalty_account (viewerid, currencyid, balance) SELECT "
                                          "qxviewerid, 1, 1000000000 FROM qxviewer"),
                                true, nullptr);
}

using benchtiming::At;

inline double UsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}
