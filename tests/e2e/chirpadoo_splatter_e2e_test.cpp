// Splats end to end: the streamer adds a splat on the admin routes, an overlay page opened with the
// install's key receives it from the test route and from a viewer's "!splat" in Twitch chat.
#include <cstdio>

#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


// An overlay page's socket: says "ready" once connected, then prints the data of each splat.
const char* kSplatterOverlayClient = R"PY(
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
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    plan["lines"].append(ChatStep("alice", "!splat", "splat!"));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    install.SwitchOn("qxsplatter");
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
    std::ofstream(script) << kSplatterOverlayClient;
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

    ASSERT_TRUE(WaitFor(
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

class ChirpadooSplatterUiE2E : public ChirpadooUiE2E {};

// The splatter pages in headless Chromium: the switch, a splat added from the list, shown with its
// image, tested and deleted after a question.
TEST_F(ChirpadooSplatterUiE2E, TheSplatterPagesKeepTheSwitchAndTheSplats) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    const std::string ids = "[...document.querySelectorAll('main table.rows tbody tr[data-id]')].map((r) => r.dataset.id)";

    Show("#/plugins/qxsplatter/plugin");
    Visit("splatter-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Plugin Setup: Successful"));
    Show("#/plugins/qxsplatter/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));

    Show("#/plugins/qxsplatter/splats");
    Visit("splatter-list-empty");
    ASSERT_TRUE(mRun->Follow("main a.button.add")) << B().Error();
    Visit("splatter-new");
    ASSERT_TRUE(B().Click("input[name=\"enabled\"]"));
    ASSERT_TRUE(B().Type("input[name=\"name\"]", "blood"));
    ASSERT_TRUE(B().Type("input[name=\"imgurl\"]", "/images/icons/chirpadoo-64.png"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Splat: Successful"));
    Show("#/plugins/qxsplatter/splat?id=1");
    EXPECT_EQ(Value("input[name=\"name\"]"), "blood");
    EXPECT_TRUE(Checked("input[name=\"enabled\"]"));
    Show("#/plugins/qxsplatter/splats");
    Visit("splatter-list");
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1'").asBool()) << B().Eval(ids);
    EXPECT_TRUE(B().Eval("!!document.querySelector('main tr[data-id=\"1\"] img')").asBool());
    DeleteAsksFirst("main tr[data-id=\"1\"]", [&] { return Route("/plugin/qxsplatter/data/splat?id=1")["id"].asUInt() == 1; },
                    "Delete Splat: Successful");
    EXPECT_TRUE(B().WaitFor(ids + ".length === 0").asBool()) << B().Eval(ids);
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
