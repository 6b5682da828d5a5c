#pragma once
// Helpers of the connection, TLS and network-manager tests: a framework with the core and net
// factories, an event handler driven from the test thread, the network manager, recorders of the
// events it posts, peer programs (python3, openssl, curl) and a temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assetkey.h"
#include "config.h"
#include "connectiontcp.h"
#include "corefactory.h"
#include "tcallback.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zkpacketheader.h"
#include "zkpackettracker.h"
#include "zkplatform_socket.h"
#include "zkplatform_spawn.h"
#include "zkprocess.h"
#include "zktest_slowdown.h"
#include "zktest_support.h"
#include "zkthread.h"

namespace nettest {

// How many times longer a peer program may take against a sanitizer build.
using zktest::kSlowdown;

inline std::string MakeTempFolder() {
    std::string pattern = "/tmp/zknet.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command line to its end; its exit status (or -1).
inline int Shell(const std::string& command, uint32 timeoutMs = 30000) {
    ZKPlatform::cChildProcess child;
    if (!ZKPlatform::SpawnProcess({"sh", "-c", command}, nullptr, &child, nullptr)) return -1;
    int status = -1;
    if (!ZKPlatform::WaitChild(child, timeoutMs, &status)) {
        ZKPlatform::ReleaseChild(child);
        return -1;
    }
    return status;
}

// A peer program running beside the test; the test waits for it at the end.
class cPeer {
public:
    cPeer() = default;
    ~cPeer() {
        if (Wait(20000) == -1 && mChild.mPid >= 0) ZKPlatform::ReleaseChild(mChild);
    }
    bool Start(const std::string& command) {
        return ZKPlatform::SpawnProcess({"sh", "-c", command}, nullptr, &mChild, nullptr);
    }
    // Exit status, or -1 when it did not end in time.
    int Wait(uint32 timeoutMs) {
        if (mChild.mPid < 0) return mStatus;
        if (ZKPlatform::WaitChild(mChild, timeoutMs, &mStatus)) return mStatus;
        return -1;
    }
    // Ends a peer that serves until it is stopped (started with exec, so the pid is its own).
    void Stop() {
        if (mChild.mPid >= 0) Shell("kill " + std::to_string(mChild.mPid) + " 2>/dev/null");
    }

private:
    ZKPlatform::cChildProcess mChild;
    int mStatus = -1;
};

// A port nobody listens on right now, bindable on every address: a peer program that binds all of
// them (openssl s_server) is refused a port that another loopback address still holds, e.g. in
// TIME-WAIT after a test of many connections from 127.0.1.x. It lies below the kernel's ephemeral
// range (32768 up), where no outgoing connection of a parallel test (a flood opens thousands) can
// take it before the peer binds it, and it is claimed for this process by a lock file that the
// other test processes (the end-to-end tests' port bases too) honour.
inline uint16 FreePort() {
    static std::mutex lock;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    // Never destroyed: a test's memory manager may be gone by the time statics are.
    static const std::string& folder = *[] {
        const std::filesystem::path made = std::filesystem::temp_directory_path() / "chirpadoo-test-ports";
        std::error_code ignored;
        std::filesystem::create_directories(made, ignored);
        return new std::string(made.string());
    }();
    std::lock_guard<std::mutex> hold(lock);
    const auto bindable = [](uint16 port) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    };
    for (int tries = 0; tries < 500; ++tries) {
        const uint16 port = static_cast<uint16>(20000 + rng() % 12000);
        const std::string path = folder + "/" + std::to_string(port);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (!bindable(port)) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        // Kept open: the claim lasts as long as this process.
        return port;
    }
    // No claimable port: one the kernel hands out.
    ZKHandle s = ZKPlatform::SocketCreateTcp(false);
    ZKPlatform::SocketBind(s, 0u, 0);
    uint32 a = 0;
    uint16 p = 0;
    ZKPlatform::SocketLocalAddress(s, a, p);
    ZKPlatform::SocketClose(s);
    return static_cast<uint16>((p >> 8) | (p << 8));
}

inline uint16 NetOrder(uint16 port) { return static_cast<uint16>((port >> 8) | (port << 8)); }

// Waits until `done` holds, at most `limitMs` (generous: a bound, not a timing assertion).
inline bool WaitFor(const std::function<bool()>& done, uint32 limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Python for a stand-in that binds port 0: announce(ready, port) writes the port it got into the
// file `ready`, aside first and then renamed, so it is never read half-written (WaitForPortFile).
inline const char* kPyAnnouncePort = R"PY(
import os
def announce(ready, port):
    with open(ready + ".part", "w") as f: f.write(str(port))
    os.rename(ready + ".part", ready)
)PY";

// The port a peer program bound itself (port 0) and then wrote into the file `path` (written
// aside and renamed, so it is never seen half-written); 0 when it has not within `limitMs`.
// Peers that bind their own port cannot lose it to a parallel test between its choice and the
// bind, as a port from FreePort() can.
inline uint16 WaitForPortFile(const std::string& path, uint32 limitMs = 20000) {
    if (!WaitFor([&] { return std::filesystem::exists(path); }, limitMs)) return 0;
    const unsigned long port = std::strtoul(ReadFile(path).c_str(), nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<uint16>(port) : 0;
}

// Whether something accepts connections on 127.0.0.1:port right now.
inline bool ListensOn(uint16 port) {
    ZKHandle s = ZKPlatform::SocketCreateTcp(false);
    const bool up = ZKPlatform::SocketConnect(s, 0x0100007Fu, NetOrder(port)) == 1;
    ZKPlatform::SocketClose(s);
    return up;
}

// Waits until something accepts connections on 127.0.0.1:port (a peer program starting up).
inline bool WaitForListener(uint16 port) {
    return WaitFor([&] { return ListensOn(port); });
}

// What a subscriber saw, copied on the main thread.
struct cSeenConnection {
    int32 mResult;
    std::string mText;
    int32 mRetry;
    uint32 mId;
    uint32 mThread;
    tAutoRefCount<cIZKConnection> mConnection;
};

struct cSeenPacket {
    uint32 mId;
    std::string mBytes;
    int32 mStatus;
    uint64 mRequestId;
    uint64 mTimestamp;
    uint32 mThread;
    uint32 mFramingClass;
    tAutoRefCount<cIZKConnection> mConnection;
};

class cRecorder : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnConnection(cZKEvent_OnConnection* e) {
        mConnections.push_back({e->mResult, e->mText.GetString(), e->mRetryCount, e->GetConnectionId(),
                                ZKThread::GetCurrentThreadId(), e->mpConnection.Get()});
        return 0;
    }
    uint32 OnPacket(cZKEvent_OnPacket* e) {
        cIZKPacket* p = e->mpPacket.Get();
        cSeenPacket s{e->GetConnectionId(),
                      p != nullptr && p->GetData() != nullptr ? std::string(reinterpret_cast<const char*>(p->GetData()), p->GetSize()) : std::string(),
                      p != nullptr && p->GetHeader() != nullptr ? e->GetStatusCode() : 0,
                      p != nullptr ? p->GetRequestId() : 0,
                      p != nullptr ? p->GetTimestamp() : 0,
                      ZKThread::GetCurrentThreadId(),
                      p != nullptr && p->GetHeader() != nullptr ? p->GetHeader()->GetClassId() : 0,
                      e->mpConnection.Get()};
        mPackets.push_back(s);
        if (mOnPacket) mOnPacket(e);
        return 0;
    }
    uint32 OnWriteNotify(cZKEvent_OnWriteNotify* e) {
        mNotify.push_back(e->mNotifyCode);
        return 0;
    }
    size_t Count(int32 result) const {
        size_t n = 0;
        for (const auto& c : mConnections) n += c.mResult == result ? 1 : 0;
        return n;
    }
    std::vector<cSeenConnection> mConnections;
    std::vector<cSeenPacket> mPackets;
    std::vector<int32> mNotify;
    std::function<void(cZKEvent_OnPacket*)> mOnPacket;
};

// A packet with the given bytes and tags.
inline tAutoRefCount<cIZKPacket> MakePacket(const std::string& bytes, uint32 firstTag = 0, uint32 secondTag = 0) {
    tAutoRefCount<cZKPacket> p(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
    if (!bytes.empty()) p->Write(bytes.data(), bytes.size());
    p->SetTags(firstTag, secondTag);
    return tAutoRefCount<cIZKPacket>(p.Get());
}

// Delivers the handler's queued events on this (the main) thread until `done` holds or the bound
// passes; `tick` counts the handler's ticks. With `wokenOnly` no tick ever comes: only what was
// posted to be delivered soon is, as in the frames a post wakes between two ticks.
inline bool PumpEvents(cZKEventHandler& handler, uint32& tick, const std::function<bool()>& done, uint32 limitMs,
                       bool wokenOnly = false) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    float elapsed = 0.0f;
    for (;;) {
        if (wokenOnly)
            while (handler.GetSoonLength() > 0) handler.OnIdle(tick, elapsed);
        else
            while (handler.GetQueueLength() > 0) handler.OnTick(++tick, elapsed);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Makes the network manager from the net factory of `fw` and starts it (not offered as a service).
inline void StartNetManIn(cIFramework* fw, tAutoRefCount<cZKNetMan>& net) {
    cIZKService* service = nullptr;
    ASSERT_TRUE(fw->CreateObject(kCID_cZKNetMan, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__, __LINE__));
    net = dynamic_cast<cZKNetMan*>(service);
    service->Release();
    ASSERT_NE(net.Get(), nullptr);
    net->SetRegistered(true);
    ASSERT_TRUE(net->Init());
    ASSERT_TRUE(net->PostInit());
}

// The framework of the process with the core and net factories, a configuration, an event
// handler ticked by the test thread and (optionally) a started network manager.
class cNetFixture : public ::testing::Test {
protected:
    void SetUp() override { SetUpFramework(true); }
    void SetUpFramework(bool withNetMan) {
        mRoot = MakeTempFolder();
        ASSERT_FALSE(mRoot.empty());
        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFw = VQ()->Framework();
        ASSERT_NE(mFw, nullptr);
        ASSERT_TRUE(RegisterCoreFactory());
        ASSERT_TRUE(RegisterNetFactory());
        mConfig = cConfig::Create();
        mFw->SetConfig(mConfig);
        SetText("AppCWD", mRoot);
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
        mRec = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
        mConnCb = NewCallback<cRecorder, cZKEvent_OnConnection>(mRec.Get(), &cRecorder::OnConnection, {}, "rec.conn");
        mPacketCb = NewCallback<cRecorder, cZKEvent_OnPacket>(mRec.Get(), &cRecorder::OnPacket, {}, "rec.packet");
        mNotifyCb = NewCallback<cRecorder, cZKEvent_OnWriteNotify>(mRec.Get(), &cRecorder::OnWriteNotify, {}, "rec.notify");
        mHandler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, mConnCb);
        mHandler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, mPacketCb);
        mHandler->AddHandler(kEID_OnWriteNotify, cIZKEvent::kPriorityDefault, mNotifyCb);
        mMainThread = ZKThread::GetCurrentThreadId();
        if (withNetMan) StartNetMan();
    }
    void StartNetMan() { StartNetManIn(mFw, mNet); }
    void TearDown() override {
        if (mNet.Get() != nullptr) {
            mNet->Shutdown();
            mNet = nullptr;
        }
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(kEID_OnConnection, mConnCb);
            mHandler->RemoveHandler(kEID_OnPacket, mPacketCb);
            mHandler->RemoveHandler(kEID_OnWriteNotify, mNotifyCb);
            mWokenFramesOnly = false;
            Pump([] { return false; }, 0);
            mHandler->Shutdown();
        }
        mConnCb = nullptr;
        mPacketCb = nullptr;
        mNotifyCb = nullptr;
        mHandler = nullptr;
        mRec = nullptr;
        ZKSetLogSink(nullptr, nullptr);
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
        std::error_code ignored;
        if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ignored);
    }
    void SetText(const char* name, const std::string& value) { mConfig->SetString(cAssetKey::FromText(name), value.c_str()); }

    // Delivers queued events on this (the main) thread until `done` holds or the bound passes.
    bool Pump(const std::function<bool()>& done, uint32 limitMs = 20000) {
        return PumpEvents(*mHandler.Get(), mTick, done, limitMs, mWokenFramesOnly);
    }

    // Runs a peer's command line to its end while events are pumped; its exit status (-1 when
    // it did not end within the bound).
    int RunPeer(const std::string& command, uint32 limitMs = 60000 * kSlowdown) {
        cPeer peer;
        EXPECT_TRUE(peer.Start(command));
        int status = -1;
        Pump([&] {
            status = peer.Wait(0);
            return status != -1;
        }, limitMs);
        return status;
    }

    tAutoRefCount<cIZKConnection> Listen(uint32 protocol, int32 bind = 1, uint16* port = nullptr) {
        tAutoRefCount<cIZKConnection> listener;
        for (int attempt = 0; attempt < 5 && listener.Get() == nullptr; ++attempt) {
            const uint16 p = FreePort();
            cIZKConnection* made = nullptr;
            if (mNet->Listen(&made, protocol, p, bind) && made != nullptr) {
                listener = made;
                made->Release();
                if (port != nullptr) *port = p;
            }
        }
        return listener;
    }

    // A configured outgoing connection to 127.0.0.1 (or `host`), not yet queued.
    tAutoRefCount<cIZKConnection> NewClient(uint16 port, uint32 protocol, const char* host = "127.0.0.1") {
        cIZKConnection* made = nullptr;
        EXPECT_TRUE(mFw->CreateObject(kCID_cZKConnectionTCP, kIID_cIZKConnection, reinterpret_cast<void**>(&made), __FILE__, __LINE__));
        tAutoRefCount<cIZKConnection> c(made);
        if (made != nullptr) made->Release();
        c->SetProtocol(protocol);
        c->SetRemoteHost(cZKHostDef(cZKString(host), NetOrder(port)));
        c->SetRole(cIZKConnection::kTypeOutgoing);
        return c;
    }

    std::string WritePython(const std::string& name, const std::string& code) {
        const std::string path = mRoot + "/" + name;
        WriteFile(path, code);
        return path;
    }

    std::string mRoot;
    cIFramework* mFw = nullptr;
    // Pump delivers only in woken frames (see PumpEvents).
    bool mWokenFramesOnly = false;
    cConfig* mConfig = nullptr;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cRecorder> mRec;
    tAutoRefCount<CallbackBase> mConnCb;
    tAutoRefCount<CallbackBase> mPacketCb;
    tAutoRefCount<CallbackBase> mNotifyCb;
    tAutoRefCount<cZKNetMan> mNet;
    uint32 mTick = 0;
    uint32 mMainThread = 0;
};

// Test certificates, made with the openssl program: a CA and a server certificate it signed for
// localhost and 127.0.0.1.
struct cTestCerts {
    std::string mCA, mCAKey, mCert, mKey;
    bool Make(const std::string& folder) {
        mCA = folder + "/ca.pem";
        mCAKey = folder + "/ca.key";
        mCert = folder + "/server.pem";
        mKey = folder + "/server.key";
        const std::string ext = folder + "/ext.cnf";
        WriteFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        const std::string cmd =
            "cd '" + folder + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=ZKTestCA >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost >/dev/null 2>&1 && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        return Shell(cmd) == 0;
    }
};

// A plain datagram socket standing in for the peer.
class cPeerSocket {
public:
    explicit cPeerSocket(const char* address, uint16 port = 0) {
        mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ZKNet::ParseIPv4(cZKString(address));
        a.sin_port = htons(port);
        mBound = bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
    }
    ~cPeerSocket() { close(mFd); }
    void SendTo(const std::string& bytes, const char* address, uint16 port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ZKNet::ParseIPv4(cZKString(address));
        a.sin_port = htons(port);
        sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram, waiting up to `waitMs`; empty on time-out.
    std::string Receive(uint16* fromPort = nullptr, int waitMs = 20000) {
        ZKPlatform::cPollEntry e;
        e.mHandle = mFd;
        e.mEvents = ZKPlatform::kPollIn;
        if (ZKPlatform::Poll(&e, 1, waitMs) <= 0) return std::string();
        std::string buffer(70000, '\0');
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        const ssize_t n = recvfrom(mFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (fromPort != nullptr) *fromPort = ntohs(a.sin_port);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
    int mFd;
    bool mBound = false;
    uint16 mPort = 0;
};

}  // namespace nettest
