// Splats end to end: the streamer adds a splat on the admin routes, an overlay page opened with the
// install's key receives it from the test route and from a viewer's "!splat" in Twitch chat.
#include <cstdio>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

constexpr auto kChatDeadline = 240s;  // the sign-in, the first connect's wait, a loaded machine

// An overlay page's socket: says "ready" once connected, then prints the data of each splat.
const char* kOverlayClient = R"PY(
import asyncio, json, sys
import websockets
async def main():
    kw = {'open_timeout': 60, 'ping_interval': None, 'subprotocols': ['QXWSOverlay']}
    async with websockets.connect(sys.argv[1], **kw) as ws:
        print('ready', flush=True)
        seen = 0
        while seen < int(sys.argv[2]):
            m = json.loads(await asyncio.wait_for(ws.recv(), 120))
            for entry in m.get('overlay', []):
                if entry.get('plugin') == 'qxsplatter':
                    print(json.dumps(entry['data'][0]), flush=True)
                    seen += 1
asyncio.run(main())
)PY";

std::string ReadLine(FILE* in) {
    char buffer[8192];
    if (in == nullptr || std::fgets(buffer, sizeof(buffer), in) == nullptr) return std::string();
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

TEST(ChirpadooSplatterE2E, AnOverlayGetsTheSplatsOfTheTestRouteAndOfAViewersCommand) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    plan["lines"].append(ChatStep("alice", "!splat", "splat!"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    Json::Value on;
    on["pluginEnabled"] = true;
    install.PostOk("/plugin/qxsplatter/config/plugin", on);
    Json::Value splat;
    splat["id"] = 4294967295u;
    splat["enabled"] = true;
    splat["name"] = "blood";
    splat["imgurl"] = "/media/qxsplatter/blood.png";
    splat["showsplatterer"] = true;
    install.PostOk("/plugin/qxsplatter/config/splat", splat);
    const Json::Value grid = ParseJson(Curl(install.Url("/plugin/qxsplatter/data/splatters?rows=20")).body);
    ASSERT_EQ(grid["records"].asUInt(), 1u) << grid;
    const std::string id = grid["rows"][0]["id"].asString();
    // Changes are POSTs: a GET of the delete route is not served.
    EXPECT_EQ(Curl(install.Url("/plugin/qxsplatter/delete/splat?id=" + id)).status, 405);
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!splat", "$(qxsplatter_splat, blood)splat!")});
    if (HasFatalFailure()) return;

    const std::string address =
        ParseJson(Curl(install.Url("/plugin/qxsplatter/data/plugin")).body)["overlayAddress"].asString();
    const size_t key = address.find("?key=");
    ASSERT_NE(key, std::string::npos) << address;
    const std::string script = install.Folder() + "/overlay.py";
    std::ofstream(script) << kOverlayClient;
    const std::string ws = "ws://127.0.0.1:" + std::to_string(install.Port()) + "/ws" + address.substr(key);
    FILE* client = popen((webtest::Python() + " '" + script + "' '" + ws + "' 2 2>&1").c_str(), "r");
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(ReadLine(client), "ready");

    Json::Value test;
    test["id"] = std::stoi(id);
    test["name"] = "bob";
    install.PostOk("/plugin/qxsplatter/test", test);
    const Json::Value fromTest = ParseJson(ReadLine(client));
    EXPECT_EQ(fromTest["img"]["source"].asString(), "/media/qxsplatter/blood.png") << fromTest;
    EXPECT_EQ(fromTest["txt"]["text"].asString(), "bob") << fromTest;

    ASSERT_TRUE(cTwitchStandIn::WaitFor(
        [&] {
            for (const std::string& line : standIn.IrcLines())
                if (line.find("JOIN #chan") != std::string::npos) return true;
            return false;
        },
        kChatDeadline))
        << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    const Json::Value fromChat = ParseJson(ReadLine(client));
    EXPECT_EQ(fromChat["txt"]["text"].asString(), "alice") << fromChat;
    EXPECT_EQ(fromChat["img"]["source"].asString(), "/media/qxsplatter/blood.png");
    EXPECT_EQ(pclose(client), 0);
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
