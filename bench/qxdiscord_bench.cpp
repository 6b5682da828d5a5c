// Discord gateway dispatches into the plugin: a python3-websockets server sends a stream of
// MESSAGE_CREATE dispatches (about 600 bytes each); measured in the same run:
//   - the plugin's OnMessage alone on the stream's frames, framed beforehand (parse, sequence,
//     dispatch; a thousand frames over and over), frames per second;
//   - the same stream over loopback through the websocket client into OnMessage, the event
//     handler ticking as in the program (120 times a second), from the first frame to the last;
//   - a python3-websockets client doing json.loads on the same stream from the same server.
//
//   qxdiscord_bench [frames (20000)]
#include <signal.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "qxdiscord.h"
#include "vqwebsocket.h"
#include "zkframework.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkplatform_spawn.h"

namespace {

const char* kPython = "/usr/bin/python3";

// The dispatch the stream repeats; {SEQ} becomes its sequence number.
const char* kDispatch =
    R"({"t":"MESSAGE_CREATE","s":{SEQ},"op":0,"d":{"type":0,"tts":false,"timestamp":"2026-12-14T13:20:00.000000+00:00",)"
    R"("pinned":false,"nonce":"1184523512345678912","mentions":[],"mention_roles":[],"mention_everyone":false,)"
    R"("member":{"roles":["1184000000000000001"],"nick":null,"mute":false,"joined_at":"2025-01-01T00:00:00+00:00",)"
    R"("deaf":false,"avatar":null},"id":"1184523512345678913","flags":0,"embeds":[],"edited_timestamp":null,)"
    R"("content":"hello chat, how is everybody doing today? the stream starts in five minutes","components":[],)"
    R"("channel_id":"1184000000000000010","author":{"username":"viewer","id":"1184000000000000020",)"
    R"("global_name":"Viewer","discriminator":"0","avatar":null},"attachments":[],"guild_id":"1184000000000000030"}})";

std::string Dispatch(uint64 sequence) {
    std::string text(kDispatch);
    text.replace(text.find("{SEQ}"), 5, std::to_string(sequence));
    return text;
}

// Sends the stream to every client that says "go"; writes the port it listens on to argv[1].
const char* kServer = R"PY(
import asyncio, os, sys, websockets
portfile, count, template = sys.argv[1], int(sys.argv[2]), open(sys.argv[3]).read()
frames = [template.replace("{SEQ}", str(i + 1)) for i in range(count)]
async def stream(ws, path=None):
    async for m in ws:
        if m == "go":
            for f in frames:
                await ws.send(f)
async def main():
    async with websockets.serve(stream, "127.0.0.1", 0, compression=None, max_size=None, ping_interval=None) as srv:
        open(portfile + ".part", "w").write(str(list(srv.sockets)[0].getsockname()[1]))
        os.rename(portfile + ".part", portfile)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Reads the stream with json.loads on every frame; prints frames per second, first to last.
const char* kClient = R"PY(
import asyncio, json, sys, time, websockets
port, count = int(sys.argv[1]), int(sys.argv[2])
async def main():
    async with websockets.connect("ws://127.0.0.1:%d/" % port, compression=None, max_size=None, ping_interval=None) as ws:
        await ws.send("go")
        first = None
        for i in range(count):
            m = json.loads(await ws.recv())
            if first is None:
                first = time.perf_counter()
        print(count / (time.perf_counter() - first) if count > 1 else 0)
asyncio.run(main())
)PY";

std::string Write(const std::string& folder, const char* name, const std::string& text) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// One frame as the server sends it (unmasked text), framed as the websocket client frames it.
tAutoRefCount<cZKEvent_OnPacket> FramedEvent(cIFramework* fw, const std::string& text) {
    std::string frame("\x81", 1);
    if (text.size() <= 125) {
        frame.push_back(static_cast<char>(text.size()));
    } else {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(text.size() >> 8));
        frame.push_back(static_cast<char>(text.size() & 0xFF));
    }
    frame += text;
    tAutoRefCount<cIZKPacket> packet;
    tAutoRefCount<cIZKPacketHeader> framing;
    fw->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, &packet, __FILE__, __LINE__);
    fw->CreateObject(kCID_cZKPacketHeaderWebSocket, kIID_cIZKPacketHeader, &framing, __FILE__, __LINE__);
    framing->Init(0);
    packet->GetOStream()->Write(frame.data(), frame.size());
    packet->SetHeader(framing, 0);
    framing->ValidatePacket(frame.size());
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    event->mpPacket = packet.Get();
    return event;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64 count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    char folderPattern[] = "/tmp/qxdiscord_bench.XXXXXX";
    const std::string folder = mkdtemp(folderPattern) != nullptr ? folderPattern : "/tmp";
    cBenchNet bench;
    cIFramework* fw = bench.mFramework;
    tAutoRefCount<cQXDiscord> plugin(new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord());
    std::printf("qxdiscord_bench: %llu MESSAGE_CREATE dispatches of %zu bytes\n", (unsigned long long)count,
                Dispatch(count).size());

    // OnMessage alone, on a thousand frames framed beforehand, over and over.
    std::vector<tAutoRefCount<cZKEvent_OnPacket>> events;
    const uint64 kept = std::min<uint64>(count, 1000);
    for (uint64 i = 1; i <= kept; ++i) events.push_back(FramedEvent(fw, Dispatch(i)));
    auto start = tClock::now();
    for (uint64 i = 0; i < count; ++i) plugin->OnMessage(*events[i % kept].Get());
    const double direct = count / Seconds(start);
    events.clear();
    const bool counted = plugin->GetSequence() == (count - 1) % kept + 1;

    // The stream over loopback, into OnMessage and into python3's client.
    ZKPlatform::cChildProcess server;
    const std::string script = Write(folder, "server.py", kServer);
    const std::string dispatch = Write(folder, "dispatch.json", kDispatch);
    const std::string portFile = folder + "/port";
    double looped = 0, python = 0;
    uint16 port = 0;
    if (ZKPlatform::SpawnProcess({kPython, script, portFile, std::to_string(count), dispatch}, nullptr, &server,
                                 nullptr) &&
        (port = WaitForPortFile(portFile)) != 0) {
        cIVQWebSocket* made = nullptr;
        fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__);
        tAutoRefCount<cIVQWebSocket> ws(made);
        made->Release();
        uint64 received = 0;
        tClock::time_point first;
        ws->OnMessage() = [&](const cZKEvent_OnPacket& e) {
            if (received++ == 0) first = tClock::now();
            plugin->OnMessage(e);
        };
        ws->Open(cZKString::Formatted("ws://127.0.0.1:%u/", static_cast<unsigned>(port)), tAutoRefCount<cIConfig>(),
                 false);
        ws->SendText(cZKString("go"));
        bench.Pump([&] { return received >= count; }, 300);
        if (received > 1) looped = (received - 1) / Seconds(first);
        ws->Close();

        const std::string out = folder + "/rate.txt";
        ZKPlatform::cChildProcess client;
        if (ZKPlatform::SpawnProcess({"sh", "-c", std::string(kPython) + " " + Write(folder, "client.py", kClient) + " " +
                                                        std::to_string(port) + " " + std::to_string(count) + " > " + out},
                                     nullptr, &client, nullptr)) {
            ZKPlatform::WaitChild(client, 600000, nullptr);
            std::ifstream(out) >> python;
        }
        kill(server.mPid, SIGTERM);
        ZKPlatform::WaitChild(server, 20000, nullptr);
    }
    std::printf("  OnMessage alone                        %10.0f frames/s%s\n", direct,
                counted ? "" : "  (the sequence did not follow: check the frames)");
    std::printf("  websocket client + OnMessage, 120 Hz   %10.0f frames/s\n", looped);
    std::printf("  python3 websockets + json.loads        %10.0f frames/s\n", python);
    std::printf("  OnMessage alone / python3 %.2fx, over the socket / python3 %.2fx (goal >= 1x)\n",
                python > 0 ? direct / python : 0.0, python > 0 ? looped / python : 0.0);
    std::filesystem::remove_all(folder);
    return 0;
}
