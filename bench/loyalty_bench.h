#pragma once
// What the benchmarks of plugins that charge viewers share: the application whose plugin lookup
// offers the loyalty plugin's account interface, and the figures of a run's timings.
#include <algorithm>
#include <chrono>
#include <vector>

#include "qxloyalty.h"
#include "zkapplication.h"

class cBenchApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override { return mLoyalty->QueryInterface(iid, out); }
    tAutoRefCount<cQXLoyalty> mLoyalty;
};

// The q-quantile (0.5 = median) of the timings.
inline double At(std::vector<double> us, double q) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
}

inline double UsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}
