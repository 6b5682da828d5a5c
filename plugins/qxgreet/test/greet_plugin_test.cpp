// The greeting plugin on the real event handler and script service with the test's clock.
#include "greet_test_support.h"
#include "twitchchat.h"

namespace greettest {
namespace {

const std::string kWelcome = "/me welcomes $(name).";

TEST_F(GreetTest, FirstStartWritesTheDefaultsOnceAndSwitchedOffDoesNothing) {
    StartPlugin(false);
    EXPECT_EQ(Select("SELECT msgid||':'||category||':'||msg||':'||nextmsgid AS v FROM qxgreet_msg ORDER BY msgid"),
              "1:greet:/me welcomes $(name).:0|2:part:/me waves bye to $(name).:0|"
              "3:massgreet:Look who's here: $(names) $(?:, \".\", \"more lurkers.\").:0|"
              "4:masspart:G'bye $(names) quitters.:0|"
              "5:offline:Hey there! $(streamer) is currently offline. Come back $(streamer_schedule).:0");
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxgreet")));
    const std::map<std::string, std::string> expected{
        {"pluginEnabled", "false"},    {"greetEnabled", "true"},     {"currentGreetId", "1"},
        {"nextGreetRule", "1"},        {"massGreetEnabled", "true"}, {"massGreetDelay", "15"},
        {"currentMassGreetId", "3"},   {"partEnabled", "true"},      {"currentPartId", "2"},
        {"nextPartRule", "1"},         {"massPartDelay", "15"},      {"currentMassPartId", "4"},
        {"massPartEnabled", "true"},   {"currentOfflineId", "5"}};
    for (const auto& [key, value] : expected)
        EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText(key.c_str())).GetString()), value) << key;
    EXPECT_EQ(stored->GetCount(), expected.size());
    Status(1);
    Post<cChannelJoin>("ann");
    Post<cChannelPart>("ann");
    Tick(60000);
    EXPECT_TRUE(Deliver().empty());
    StartPlugin(false);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg"), "5");
    Json::Value status;
    mPlugin->GetStatus(status);
    EXPECT_FALSE(status["enabled"].asBool());
}

TEST_F(GreetTest, WhileLiveEachJoinIsGreetedWithItsOwnValues) {
    StartPlugin();
    Status(1);
    Post<cChannelJoin>("ann");
    std::vector<cPosted> posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].service, "qx");
    EXPECT_EQ(posted[0].targetService, "qxtwitch");
    EXPECT_EQ(posted[0].channel, "#chan");
    EXPECT_EQ(posted[0].flags, 0x43u);
    EXPECT_EQ(posted[0].text, kWelcome);
    EXPECT_EQ(posted[0].values, (std::map<std::string, std::string>{{"name", "ann"}, {"namelink", "twitch.tv/ann"}}));
    // Two joins handled before either line is sent: each names its own viewer.
    Post<cChannelJoin>("ann");
    Post<cChannelJoin>("bob");
    posted = Deliver();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].expanded, "/me welcomes ann.");
    EXPECT_EQ(posted[1].expanded, "/me welcomes bob.");
    // The shared variable follows the last one, for texts that read it elsewhere.
    EXPECT_EQ(Var("name"), "bob");
    // A quiet join and a join of another service's chat.
    Post<cChannelJoin>("ghost", 1);
    Post<cChannelJoin>("yt", 0, "qxyoutube", "live");
    posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].targetService, "qxyoutube");
    EXPECT_EQ(posted[0].channel, "live");
}

TEST_F(GreetTest, AGreetingHeldInTheTwitchSendQueueKeepsItsOwnValues) {
    StartPlugin();
    Status(1);
    Post<cChannelJoin>("ann");
    tAutoRefCount<cChannelMsg> held;
    {
        // Keep the posted line itself, as the connector's queue does.
        struct cKeep : tUnknown<cIObject> {
            uint32 On(cChannelMsg* m) {
                mMsg = m;
                return 0;
            }
            tAutoRefCount<cChannelMsg> mMsg;
        };
        tAutoRefCount<cKeep> keep(new ZK_NEW(kMemMisc, "cKeep") cKeep());
        tAutoRefCount<CallbackBase> cb = NewCallback<cKeep, cChannelMsg>(keep.Get(), &cKeep::On, {}, "cKeep::On");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, cb.Get());
        Deliver();
        mHandler->RemoveHandler(cChannelMsg::kIID, cb.Get());
        held = keep->mMsg;
    }
    ASSERT_NE(held.Get(), nullptr);
    std::vector<std::string> wire;
    cTwitchChatSender sender([&](const cZKString& line) { wire.push_back(line.GetString()); return true; }, 1,
                             30000);
    sender.Queue(cZKString("chan"), cZKString("first"));
    EXPECT_EQ(sender.Flush(0), 1u);
    // At its limit: ann's greeting, as the connector took it, waits while a command sets "name"
    // to carl.
    sender.Queue(cZKString("chan"), QXSaidText(*held, mScript.Get()));
    EXPECT_EQ(sender.Flush(1), 0u);
    mScript->GetTokens()[cAssetKey::FromText("name")] = cToken(cZKString("carl"));
    const size_t tokens = mScript->GetTokens().size();
    EXPECT_STREQ(QXSaidText(*held, mScript.Get()).GetString(), "/me welcomes ann.") << "the line's one expansion";
    EXPECT_EQ(sender.Flush(40000), 1u);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1], "PRIVMSG #chan :/me welcomes ann.\r\n");
    EXPECT_EQ(Var("name"), "carl");
    EXPECT_EQ(Var("namelink"), "twitch.tv/ann") << "set by the greeting itself";
    EXPECT_EQ(mScript->GetTokens().size(), tokens);
}

TEST_F(GreetTest, OnlyTheStreamStatesChangeWhetherJoinsAreGreetedOrCollected) {
    StartPlugin();
    Tick();  // the first flush: nothing waits
    Status(1);
    Status(4);  // a scene change
    Status(2);  // the bot joined
    Post<cChannelJoin>("ann");
    EXPECT_EQ(Deliver().size(), 1u);
    Status(0);
    Post<cChannelJoin>("bob");
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(mPlugin->GetMassGreetNames().begin()->second.mCount, 1u);
    // Switched off, the plugin still follows the stream's state.
    Set("pluginEnabled", false);
    Status(1);
    Deliver();
    Set("pluginEnabled", true);
    Post<cChannelJoin>("carl");
    const std::vector<cPosted> posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].expanded, "/me welcomes carl.");
}

TEST_F(GreetTest, MassGreetingsNameUpToFiveAndCountTheRest) {
    StartPlugin();
    Tick();
    for (const char* n : {"a", "b", "c"}) Post<cChannelJoin>(n);
    Deliver();
    Tick(14000);
    EXPECT_TRUE(Deliver().empty()) << "the period is not over";
    Tick(1001);
    std::vector<cPosted> posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].expanded, "Look who's here: a b c   ..");
    EXPECT_EQ(posted[0].nick, "qx");
    EXPECT_EQ(posted[0].targetService, "qxtwitch");
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) Post<cChannelJoin>(n);
    Deliver();
    Tick(15001);
    posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].expanded, "Look who's here: 6 , more lurkers..");
    for (int i = 0; i < 10000; ++i) Post<cChannelJoin>("v");
    Deliver();
    EXPECT_LE(mPlugin->GetMassGreetNames().begin()->second.mNames.size(), 5u);
    Tick(15001);
    posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].values["names"], "10000");
    // Each chat gets its own message.
    Post<cChannelJoin>("x");
    Post<cChannelJoin>("y", 0, "qxyoutube", "live");
    Deliver();
    Tick(15001);
    posted = Deliver();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].expanded + "|" + posted[1].expanded, "Look who's here: x   ..|Look who's here: y   ..");
    // An unknown mass greeting says nothing; the names wait for a known one.
    SetNumber("currentMassGreetId", 77);
    Post<cChannelJoin>("z");
    Deliver();
    Tick(15001);
    EXPECT_TRUE(Deliver().empty());
    SetNumber("currentMassGreetId", 3);
    Tick(15001);
    EXPECT_EQ(Deliver().size(), 1u);
}

TEST_F(GreetTest, PartingsAreSingleWithTheIconOrMassAndKeepTheirOwnNames) {
    StartPlugin();
    Tick();
    Set("massPartEnabled", false);
    Post<cChannelPart>("ann");
    std::vector<cPosted> posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].expanded, "/me waves bye to ann.");
    EXPECT_EQ(posted[0].icon, "/images/chirpadoo_34x34.png");
    Set("massPartEnabled", true);
    Post<cChannelPart>("bob");
    Post<cChannelJoin>("carl");
    Deliver();
    Tick(15001);
    posted = Deliver();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].expanded, "Look who's here: carl   ..");
    EXPECT_EQ(posted[1].expanded, "G'bye bob  quitters.");
    // An unknown mass parting goes on with the last one loaded.
    SetNumber("currentMassPartId", 55);
    Post<cChannelPart>("dan");
    Deliver();
    Tick(15001);
    posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].expanded, "G'bye dan  quitters.");
    Set("partEnabled", false);
    Post<cChannelPart>("eve");
    Deliver();
    Tick(15001);
    EXPECT_TRUE(Deliver().empty());
}

TEST_F(GreetTest, TheFourSelectionRules) {
    StartPlugin();
    // Two more greetings and a chain from 6 to 7.
    ASSERT_TRUE(Exec("INSERT INTO qxgreet_msg (category,msg,nextmsgid) VALUES ('greet','hi $(name)',7),"
                     "('greet','hey $(name)',1)"));
    Status(1);
    Deliver();
    struct cCase {
        uint32 rule;
        uint32 startId;
        std::vector<uint32> expectedIds;  // the ids of three greetings in a row; 0: any of 1, 6, 7
    };
    const cCase cases[] = {
        {1, 6, {6, 6, 6}},  // static
        {9, 7, {7, 7, 7}},  // an unknown rule is static
        {3, 1, {6, 7, 1}},  // sequential by id, wrapping
        {4, 6, {7, 1, 1}},  // the chain: 6 -> 7 -> 1, and 1 names no next (kept)
        {2, 1, {0, 0, 0}},  // random among the greetings
    };
    const std::map<std::string, uint32> ids{{"/me welcomes $(name).", 1}, {"hi $(name)", 6}, {"hey $(name)", 7}};
    for (const cCase& c : cases) {
        StartPlugin();
        Status(1);
        SetNumber("currentGreetId", c.startId);
        SetNumber("nextGreetRule", 1);
        Post<cChannelJoin>("ann");  // loads the start message
        Deliver();
        SetNumber("nextGreetRule", c.rule);
        for (uint32 expected : c.expectedIds) {
            Post<cChannelJoin>("ann");
            const std::vector<cPosted> posted = Deliver();
            ASSERT_EQ(posted.size(), 1u) << "rule " << c.rule;
            const uint32 id = ids.at(posted[0].text);
            if (expected == 0)
                EXPECT_TRUE(id == 1 || id == 6 || id == 7) << "rule " << c.rule;
            else
                EXPECT_EQ(id, expected) << "rule " << c.rule;
            if (c.rule != 1 && c.rule != 9 && !(c.rule == 4 && expected == 1)) {
                EXPECT_EQ(Number("currentGreetId"), id) << "rule " << c.rule;
            }
        }
    }
}

}  // namespace
}  // namespace greettest
