/*
 * Builds the framework, event handler and network manager a network benchmark needs, then drives
 * them from the calling thread. The constructor registers the handler before it creates the
 * network manager. This class ticks the handler only inside Pump, so a caller waits for a result
 * by passing Pump a condition. The tick count and next due time carry over between Pump calls.
 */
#include "bench_net.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "config.h"
#include "corefactory.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkiids.h"
#include "zkmemory.h"
#include "zkmempool_table.h"
#include "zknetfactory.h"
#include "zkplatform_process.h"

double Seconds(tClock::time_point since) { return std::chrono::duration<double>(tClock::now() - since).count(); }

uint16 WaitForPortFile(const std::string& file) {
    // If the file never appears, the read below fails and port stays 0.
    const auto limit = tClock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(file) && tClock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsigned port = 0;
    std::ifstream(file) >> port;
    return static_cast<uint16>(port);
}

cBenchNet::cBenchNet(bool programPools) {
    VQ(cIZKCOM::kCreate);
    if (programPools) ZKMem::Init(10, ZKMem::kMainProgramPools);
    mFramework = VQ()->Framework();
    RegisterCoreFactory();
    RegisterNetFactory();
    mFramework->SetConfig(cConfig::Create());
    mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
    mHandler->SetFramework(mFramework);
    mFramework->AddService(kSID_EventHandler, mHandler.Get(), true);
    mHandler->Init();
    cIZKService* service = nullptr;
    mFramework->CreateObject(kCID_cZKNetMan, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__, __LINE__);
    mNet = dynamic_cast<cZKNetMan*>(service);
    // Gives back the reference CreateObject handed out; mNet holds its own by now.
    service->Release();
    mNet->SetRegistered(true);
    mNet->Init();
    mNet->PostInit();
    mFramework->AddService(kSID_NetMan, mNet.Get(), true);
}

cBenchNet::~cBenchNet() {
    // The network manager stops first, while the handler is still running.
    mNet->Shutdown();
    mHandler->Shutdown();
}

bool cBenchNet::Pump(const std::function<bool()>& done, int seconds) {
    const auto limit = tClock::now() + std::chrono::seconds(seconds);
    const auto period = std::chrono::nanoseconds(1000000000 / kTickRate);
    float elapsed = 0.0f;
    while (!done() && tClock::now() < limit) {
        // As the frame loop: wait until the tick is due or a post asked for soon wakes it; a
        // woken frame delivers what was asked for, a due one ticks the handler.
        const auto now = tClock::now();
        // An early wake leaves mTick and mNextTick alone, so the regular tick still comes when
        // due.
        if (mNextTick > now &&
            ZKPlatform::WaitForWake(static_cast<uint64>(std::chrono::nanoseconds(mNextTick - now).count()))) {
            mHandler->OnIdle(mTick, elapsed);
            continue;
        }
        mNextTick += period;
        // A late pump doesn't replay missed ticks: 50 ms behind, adding 8.3 ms still leaves the
        // due time past, so it becomes now and one more tick follows at once, not five.
        if (mNextTick < now) mNextTick = now;
        mHandler->OnTick(++mTick, elapsed);
    }
    // Asked again, so a condition met by the last tick counts even after the limit.
    return done();
}

void cBenchNet::SetWebFolder(const std::string& folder) {
    cIConfig* config = mFramework->GetConfig();
    config->SetString(cAssetKey::FromText("HTTPLocal"), folder.c_str());
    config->SetString(cAssetKey::FromText("AppLogs"), (folder + "/../logs").c_str());
    config->SetString(cAssetKey::FromText("AppCWD"), (folder + "/..").c_str());
    config->SetString(cAssetKey::FromText("AppName"), "chirpadoo");
    config->SetUint32(cAssetKey::FromText("LoginId"), 1);
}
