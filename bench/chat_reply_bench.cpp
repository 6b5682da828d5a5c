// Viewers' "!hello" lines through the real program: the scripted Twitch chat server sends them
// over TLS, the program answers "Hello <nick>!" through moderation and the commands plugin, and the
// server times each line from sending to the reply on the wire (replies per second, p50/p99).
// The chat send limits are lifted through their settings. The reference is the same server with a
// client of its own that answers at once: what the harness itself costs.
//
//   chat_reply_bench [lines] [window] [viewers]   (defaults 10000 100 200)
// A pass of 1000 lines one at a time (window 1) measures the latency of a lone line first.
#include <iostream>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

int gLines = 10000;
int gWindow = 100;
int gViewers = 200;
constexpr auto kBenchDeadline = std::chrono::seconds(1800);

Json::Value Plan() {
    Json::Value plan;
    plan["bench"]["viewers"] = gViewers;
    Json::Value lone(Json::arrayValue), loaded(Json::arrayValue);
    lone.append(1000);
    lone.append(1);
    loaded.append(gLines);
    loaded.append(gWindow);
    plan["bench"]["passes"].append(lone);
    plan["bench"]["passes"].append(loaded);
    return plan;
}

void Print(const char* what, const Json::Value& results) {
    std::cout << what << "\n";
    for (const std::string& name : results.getMemberNames()) {
        const Json::Value& r = results[name];
        std::cout << "  " << name << ": " << r["replies"].asInt() << "/" << r["lines"].asInt() << " replies ("
                  << r["mismatched"].asInt() << " wrong, " << r["lost"].asInt() << " lost, " << r["other_lines"].asInt()
                  << " other lines) in " << r["seconds"].asDouble()
                  << " s = " << r["replies_per_s"].asDouble() << " replies/s, line to reply p50 "
                  << r["p50_ms"].asDouble() << " ms, p99 " << r["p99_ms"].asDouble() << " ms\n";
    }
    std::cout.flush();
}

TEST(ChatReplyBench, HelloThroughTheProgram) {
    {
        cTempFolder folder;
        cTestCerts certs;
        ASSERT_TRUE(certs.Make(folder.Path()));
        cTwitchStandIn reference(folder.Path(), certs, Plan(), true);
        ASSERT_TRUE(reference.Ready()) << reference.Output();
        const Json::Value results = reference.WaitForOut(kBenchDeadline);
        ASSERT_TRUE(results.isObject()) << reference.Output();
        Print("reference: the stand-in's own client answering at once", results);
    }

    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cTwitchStandIn standIn(install.Folder(), certs, Plan());
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    // The chat limits and the connection's pace lifted: every reply may leave at once.
    install.Prepare(standIn, kUnpacedChat);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    const Json::Value results = standIn.WaitForOut(kBenchDeadline);
    ASSERT_TRUE(results.isObject()) << standIn.Output();
    Print("chirpadoo: moderation + commands, \"!hello\" -> \"Hello <nick>!\"", results);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gLines = std::atoi(argv[1]);
    if (argc > 2) gWindow = std::atoi(argv[2]);
    if (argc > 3) gViewers = std::atoi(argv[3]);
    return RUN_ALL_TESTS();
}
