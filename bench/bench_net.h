#pragma once
// What a network benchmark runs on: the framework with its event handler and a started network
// manager (also registered as the network service), and a pump that ticks the event handler on
// the calling thread the way the frame loop does: once per tick of the program's rate (120 a
// second), sleeping in between.
#include <chrono>
#include <functional>
#include <string>

#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkobject.h"

typedef std::chrono::steady_clock tClock;

double Seconds(tClock::time_point since);
// The port a peer wrote into `file` (written aside and renamed), once it is there; 0 after 20 s.
uint16 WaitForPortFile(const std::string& file);

class cBenchNet {
public:
    // With `programPools`, the memory pools the program starts (as the program allocates);
    // without, the C library's allocator.
    explicit cBenchNet(bool programPools = true);
    ~cBenchNet();
    cBenchNet(const cBenchNet&) = delete;
    cBenchNet& operator=(const cBenchNet&) = delete;

    static constexpr int kTickRate = 120;

    // Ticks the event handler until `done` holds or `seconds` pass; returns `done()`.
    bool Pump(const std::function<bool()>& done, int seconds);
    // The web servers' settings for a web folder: pages from it, logs and working folder beside it.
    void SetWebFolder(const std::string& folder);

    cIFramework* mFramework;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cZKNetMan> mNet;

private:
    uint32 mTick = 0;
    tClock::time_point mNextTick = tClock::now();
};
