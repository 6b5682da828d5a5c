// Command dispatch through the real event handler: lookup, checks, cost, marks, the run's
// parameters, and that nothing a viewer typed is ever expanded.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbstatementsqlite.h"
#include "qxcmds_queries.h"
#include "qxcmds_test_support.h"
#include "qxmod.h"

namespace qxcmdstest {
namespace {

using QXCmdsDispatch = QXCmdsRunTest;

TEST_F(QXCmdsDispatch, TheFirstWordFindsItsCommandIgnoringCaseAndExactMatchWantsTheWholeText) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!hello", "Hello $(name)!");
    const uint32 exact = AddCmd("!exact", "exactly", kUserLevelAll, [](cQXCmds_Cmd& c) { c.mEnableExactMatch.Set(true); });
    AddCmd("!<3", "love");
    struct cCase {
        const char* text;
        const char* reply;  // null: no reply
    };
    const cCase cases[] = {
        {"!hello", "Hello alice!"},
        {"!HELLO", "Hello alice!"},
        {"!hello world", "Hello alice!"},
        {"!hel%", nullptr},
        {"!hel", nullptr},
        {" !hello", nullptr},
        {"hello", nullptr},
        // The word is matched as the viewer typed it: an entity is no character.
        {"!<3", "love"},
        {"!&lt;3", nullptr},
        {"!exact", "exactly"},
        {"!EXACT", nullptr},
        {"!exact now", nullptr},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<cSeen> seen = Say(alice, "alice", c.text);
        ASSERT_FALSE(seen.empty());
        // The line itself is marked handled whatever happened.
        EXPECT_EQ(seen[0].flags, 3u);
        const std::vector<std::string> replies = Replies(seen);
        if (c.reply == nullptr) {
            EXPECT_TRUE(replies.empty());
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0], c.reply);
            const cSeen& r = seen.back();
            EXPECT_EQ(r.flags, 3u);
            EXPECT_EQ(r.target, "qxtwitch");
            EXPECT_EQ(r.recipient, "alice");
            EXPECT_EQ(r.nick, "qx");
            EXPECT_EQ(r.whisper, 0u);
        }
    }
    cQXCmds_Cmd c;
    ASSERT_TRUE(c.SelectById(exact));
    EXPECT_EQ(c.mExecutionCount.Get(), 1u);
    // The last checked run's word and id stay for other scripts.
    EXPECT_EQ(Expand("$(curcmd) $(curcmdid)"), "!exact " + std::to_string(exact));
}

// The lookup by first word reads an index of the words, not every row: after each kind of change
// to the commands (added, edited, renamed, deleted, imported, an import rolled back, renamed from
// chat, written by another program) exactly the commands then stored answer.
TEST_F(QXCmdsDispatch, TheWordLookupFollowsEveryChangeToTheCommands) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    auto post = [this](const std::string& tail, const std::string& body, const std::map<std::string, std::string>& q = {}) {
        return mWeb->Call(kPost, "/plugin/qxcmds/" + tail, q, body).json;
    };
    auto form = [](const std::string& id, const std::string& cmd, const std::string& script) {
        return R"({"id":")" + id + R"(","cmd":")" + cmd + R"(","category":"c","desc":"d","restrictToViewer":"",)" +
               R"("permissions[0][forViewer]":true,"enabled":true,"script":")" + script + R"("})";
    };
    auto idOf = [this](const std::string& cmd) { return Select("SELECT id AS v FROM qxcmds_cmd WHERE cmd='" + cmd + "'"); };
    const std::string oneDefault =
        R"({"cmds":[{"enabled":"true","category":"a","desc":"d","cmd":"!one","restrictToViewer":"",)"
        R"("permissions[0][forViewer]":"true","script":"one"}],"events":[]})";
    struct cStep {
        const char* change;
        std::function<void()> make;
        // Each word typed after the change and its reply ("" none).
        std::vector<std::pair<std::string, std::string>> answers;
    };
    const std::vector<cStep> steps = {
        {"added through the page", [&] { post("config/command", form("-1", "!alpha", "A")); },
         {{"!alpha", "A"}, {"!ALPHA now", "A"}, {"!beta", ""}}},
        {"a second one with a parameter", [&] { post("config/command", form("-1", "!beta $x", "B")); },
         {{"!alpha", "A"}, {"!beta", "B"}, {"!Beta y", "B"}}},
        {"renamed", [&] { post("config/command", form(idOf("!alpha"), "!gamma", "A")); },
         {{"!alpha", ""}, {"!gamma", "A"}, {"!beta", "B"}}},
        {"edited: another case and script", [&] { post("config/command", form(idOf("!gamma"), "!GaMMa", "G")); },
         {{"!gamma", "G"}, {"!GAMMA", "G"}}},
        {"renamed from chat", [&] { Expand("$(qxcmds_update,!beta,cmd,!zeta)"); },
         {{"!beta", ""}, {"!zeta", "B"}, {"!gamma", "G"}}},
        {"deleted", [&] { post("delete/command", "", {{"id", idOf("!GaMMa")}}); },
         {{"!gamma", ""}, {"!zeta", "B"}}},
        {"imported", [&] {
             WriteDefaults(oneDefault);
             post("reset/cmds", "");
         },
         {{"!one", "one"}, {"!zeta", ""}, {"!gamma", ""}}},
        {"an import that failed and was rolled back", [&] {
             WriteDefaults("{\"cmds\":[{\"cmd\":\"!two\"},{\"cmd\":\"!" + std::string(300, 'y') + "\"}]}");
             post("reset/cmds", "");
         },
         {{"!one", "one"}, {"!two", ""}}},
        {"written by another program", [&] { Exec("UPDATE qxcmds_cmd SET cmd='!three and more' WHERE cmd='!one'"); },
         {{"!one", ""}, {"!three", "one"}}},
        {"every command deleted", [&] { cQXCmds_Cmd::DeleteAll(); }, {{"!three", ""}}},
    };
    for (const cStep& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        for (const auto& [word, reply] : step.answers) {
            SCOPED_TRACE(word);
            const std::vector<std::string> replies = Replies(Say(alice, "alice", word));
            EXPECT_EQ(replies, reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{reply});
        }
    }
    // The lookup's own statement searches the index.
    cDBQuerySelectByCmd_Cmd q;
    ASSERT_TRUE(q.Create(mC.Get()));
    const std::string plan = "EXPLAIN QUERY PLAN " + std::string(q.GetSQL().GetString());
    q.Close();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(mC->GetHandle(), plan.c_str(), -1, &st, nullptr), SQLITE_OK);
    std::string detail;
    while (sqlite3_step(st) == SQLITE_ROW) detail += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
    EXPECT_NE(detail.find("USING INDEX qxcmds_cmd_word"), std::string::npos) << detail;
}

// A table from a start before the index: the plugin's start adds it, and the lookup finds rows
// written before it.
TEST_F(QXCmdsDispatch, ATableWithoutTheWordIndexGetsItAtStart) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!hello", "Hello $(name)!");
    StopPlugin();
    ASSERT_TRUE(Exec("DROP INDEX qxcmds_cmd_word"));
    ASSERT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name='qxcmds_cmd_word'"), "");
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name='qxcmds_cmd_word'"), "qxcmds_cmd_word");
    EXPECT_EQ(Replies(Say(alice, "alice", "!HELLO")), std::vector<std::string>{"Hello alice!"});
}

// Chat lines prepare no statement once the first has run: the command and viewer lookups, the
// run's count and the chat event listing run on statements the plugin keeps.
TEST_F(QXCmdsDispatch, ChatLinesRunOnKeptStatements) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!hello", "Hello $(name)!");
    ASSERT_EQ(Replies(Say(alice, "alice", "!hello")).size(), 1u);
    ASSERT_TRUE(Replies(Say(alice, "alice", "just chatting")).empty());
    const uint64 before = cDBStatementSQLite::GetPrepareCount();
    size_t replies = 0;
    for (int i = 0; i < 100; ++i) replies += Replies(Say(alice, "alice", i % 2 ? "!hello" : "just chatting")).size();
    EXPECT_EQ(replies, 50u);
    EXPECT_EQ(cDBStatementSQLite::GetPrepareCount() - before, 0u) << "statements prepared for 100 lines";
}

// A run stores its count and time; every other column stays as the streamer saved it, whatever
// the number of runs.
TEST_F(QXCmdsDispatch, ARunStoresItsCountAndTimeAndLeavesTheRestOfTheRow) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 id = AddCmd("!tally $who", "Tally for $who", kUserLevelAll, [](cQXCmds_Cmd& c) {
        c.mCategory.Set("fun");
        c.mDesc.Set("counts");
        c.mRestrictToViewer.Set("carol");
        c.mLocalOnlyChatOutput.Set(false);
        c.mCooldown.Set(60);
    });
    cQXCmds_Cmd before;
    ASSERT_TRUE(before.SelectById(id));
    Json::Value saved;
    ASSERT_TRUE(before.ToJson(saved));
    saved.removeMember("stats");
    int64 wall = static_cast<int64>(std::time(nullptr)) + 3600;
    int runs = 0;
    for (const int more : {1, 2, 17}) {
        for (int i = 0; i < more; ++i) {
            wall += 61;
            mClock.SetWallSeconds(wall);
            ASSERT_EQ(Replies(Say(alice, "alice", "!tally bob")).size(), 1u);
        }
        runs += more;
        cQXCmds_Cmd after;
        ASSERT_TRUE(after.SelectById(id));
        EXPECT_EQ(after.mExecutionCount.Get(), static_cast<uint32>(runs));
        const std::time_t last = static_cast<std::time_t>(wall);
        std::tm utc{};
        gmtime_r(&last, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
        EXPECT_EQ(std::string(after.mExecutionTs.GetString().GetString()), text);
        Json::Value now;
        ASSERT_TRUE(after.ToJson(now));
        now.removeMember("stats");
        EXPECT_EQ(now, saved);
    }
}

TEST_F(QXCmdsDispatch, ACooldownKeepsTheCommandSilentForEveryoneUntilItHasPassed) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 bob = AddViewer("bob", kRoleViewer);
    const uint32 id = AddCmd("!slow", "slow", kUserLevelAll, [](cQXCmds_Cmd& c) { c.mCooldown.Set(30); });
    // A new row's last run is its creation by the database's own clock; an hour later by ours.
    mClock.SetWallSeconds(static_cast<int64>(std::time(nullptr)) + 3600);
    EXPECT_EQ(Replies(Say(alice, "alice", "!slow")).size(), 1u);
    mClock.AdvanceMs(29000);
    EXPECT_TRUE(Replies(Say(bob, "bob", "!slow")).empty());
    mClock.AdvanceMs(1000);
    EXPECT_EQ(Replies(Say(bob, "bob", "!slow")).size(), 1u);
    cQXCmds_Cmd c;
    ASSERT_TRUE(c.SelectById(id));
    EXPECT_EQ(c.mExecutionCount.Get(), 2u);
}

TEST_F(QXCmdsDispatch, RolesOrTheRestrictedViewerMayRunACommand) {
    const uint32 bob = AddViewer("Bob", kRoleViewer);
    const uint32 bobby = AddViewer("bobby", kRoleViewer);
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 mod = AddViewer("mo", kRoleViewer | kRoleModerator);
    auto restricted = [](cQXCmds_Cmd& c) { c.mRestrictToViewer.Set("bob"); };
    AddCmd("!bobonly", "yes", 0, restricted);
    AddCmd("!bobandmods", "yes", kRoleModerator, restricted);
    AddCmd("!mods", "yes", kRoleModerator);
    struct cCase {
        uint32 viewer;
        const char* nick;
        const char* text;
        bool runs;
    };
    const cCase cases[] = {
        {bob, "Bob", "!bobonly", true},          {bobby, "bobby", "!bobonly", false},
        {alice, "alice", "!bobonly", false},     {mod, "mo", "!bobonly", false},
        {mod, "mo", "!bobandmods", true},        {bob, "Bob", "!bobandmods", true},
        {alice, "alice", "!bobandmods", false},  {alice, "alice", "!mods", false},
        {mod, "mo", "!mods", true},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string(c.nick) + " " + c.text);
        EXPECT_EQ(Replies(Say(c.viewer, c.nick, c.text)).size(), c.runs ? 1u : 0u);
    }
}

TEST_F(QXCmdsDispatch, TheCostIsWithdrawnThroughTheAccountInterfaceAndARefusalAnswersTheSpeaker) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 id = AddCmd("!pricey", "bought", kUserLevelAll, [](cQXCmds_Cmd& c) {
        c.mCurrencyId.Set(2);
        c.mCurrencyCost.Set(10);
    });
    // Without a loyalty plugin the command is free.
    EXPECT_EQ(Replies(Say(alice, "alice", "!pricey")), std::vector<std::string>{"bought"});

    mApp->mAccount = new ZK_NEW(kMemMisc, "cFakeAccount") cFakeAccount();
    mApp->mAccount->mBalance[alice] = 5;
    const std::vector<cSeen> seen = Say(alice, "alice", "!PRICEY now");
    ASSERT_EQ(Replies(seen), std::vector<std::string>{"you dont have enough currency for (!PRICEY)"});
    EXPECT_EQ(seen.back().flags, 3u);
    EXPECT_EQ(seen.back().recipient, "alice");
    EXPECT_EQ(seen.back().target, "qxtwitch");
    EXPECT_EQ(seen.back().whisper, 0u);
    ASSERT_EQ(mApp->mAccount->mAsked.size(), 1u);
    EXPECT_EQ(mApp->mAccount->mAsked[0].viewer, alice);
    EXPECT_EQ(mApp->mAccount->mAsked[0].currency, 2u);
    EXPECT_EQ(mApp->mAccount->mAsked[0].amount, 10u);
    cQXCmds_Cmd c;
    ASSERT_TRUE(c.SelectById(id));
    EXPECT_EQ(c.mExecutionCount.Get(), 1u);  // the free run only

    mApp->mAccount->mBalance[alice] = 15;
    EXPECT_EQ(Replies(Say(alice, "alice", "!pricey")), std::vector<std::string>{"bought"});
    EXPECT_EQ(mApp->mAccount->mBalance[alice], 5u);
}

TEST_F(QXCmdsDispatch, RunByIdAndUncheckedLinesSkipTheChecksButNotTheEnabledSwitch) {
    const uint32 guarded = AddCmd("!guarded", "ran for $(name)", 0, [](cQXCmds_Cmd& c) {
        c.mCooldown.Set(3600);
        c.mCurrencyId.Set(1);
        c.mCurrencyCost.Set(99);
    });
    const uint32 off = AddCmd("!off", "never", kUserLevelAll, [](cQXCmds_Cmd& c) { c.mEnableCmd.Set(false); });
    mApp->mAccount = new ZK_NEW(kMemMisc, "cFakeAccount") cFakeAccount();

    // The timer's run-by-id line (flags 5): no viewer row, no roles, no cost.
    std::vector<cSeen> seen = Say(0, "timer", std::to_string(guarded), 5);
    EXPECT_EQ(Replies(seen), std::vector<std::string>{"ran for timer"});
    EXPECT_EQ(seen[0].flags, 7u);
    EXPECT_TRUE(Replies(Say(0, "timer", std::to_string(off), 5)).empty());
    EXPECT_TRUE(Replies(Say(0, "timer", std::to_string(guarded) + "x", 5)).empty());
    // Moderation's trusted line (flags 0x21) names the command by its word.
    seen = Say(0, "carl", "!guarded carl", 0x21);
    EXPECT_EQ(Replies(seen), std::vector<std::string>{"ran for carl"});
    EXPECT_EQ(seen[0].flags, 0x23u);

    EXPECT_TRUE(mApp->mAccount->mAsked.empty());
    cQXCmds_Cmd c;
    ASSERT_TRUE(c.SelectById(guarded));
    EXPECT_EQ(c.mExecutionCount.Get(), 0u);
}

TEST_F(QXCmdsDispatch, MarksLocalOnlyAndHandledButLeavesAnUnknownSpeakerUnmarked) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!local", "for the widgets", kUserLevelAll, [](cQXCmds_Cmd& c) { c.mLocalOnlyChatOutput.Set(true); });
    AddCmd("!hush", "psst", kUserLevelAll, [](cQXCmds_Cmd& c) { c.mEnableWhisperReply.Set(true); });

    std::vector<cSeen> seen = Say(alice, "alice", "!local");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].flags, 1u | 8u | 2u);
    EXPECT_EQ(seen[1].text, "for the widgets");
    EXPECT_EQ(seen[1].flags, 3u | 8u);

    seen = Say(alice, "alice", "!hush");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].whisper, 1u);
    EXPECT_EQ(seen[1].recipient, "alice");

    // A speaker without a viewer row: the line goes on unmarked.
    seen = Say(4242, "ghost", "!local");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].flags, 1u);
    // Without a moderation plugin nothing marks a line: every line counts as let through.
    seen = Say(alice, "alice", "!hush", 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].whisper, 1u);
    // With one running, lines without its mark, or handled already, are not dispatched.
    mApp->mPlugins.push_back(tAutoRefCount<cNamedPlugin>(new ZK_NEW(kMemMisc, "cNamedPlugin") cNamedPlugin("qxmod")));
    seen = Say(alice, "alice", "!hush", 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].flags, 0u);
    seen = Say(alice, "alice", "!hush", 3);
    EXPECT_EQ(seen.size(), 1u);
    mApp->mPlugins.clear();
    seen = Say(alice, "alice", "!hush", 3);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(QXCmdsDispatch, TheWordsOfAMessageFillTheDeclaredParametersInOrder) {
    struct cCase {
        const char* cmd;
        const char* params;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const cCase cases[] = {
        {"!give $who $amount", "\"big bob\" 25 coins", {{"$who", "big bob"}, {"$amount", "25 coins"}}},
        {"!give $who $amount", "bob", {{"$who", "bob"}}},
        {"!give $who $amount", " bob", {{"$who", ""}, {"$amount", "bob"}}},
        {"!give $who $amount", "&quot;big bob&quot;  7", {{"$who", "big bob"}, {"$amount", "7"}}},
        {"!give $who $amount", "\"big bob 7", {{"$who", "\"big"}, {"$amount", "bob 7"}}},
        {"!give $who $amount", "x\"y\" 7", {{"$who", "x\"y\""}, {"$amount", "7"}}},
        {"!give $who text $amount", "a b c", {{"$who", "a"}, {"$amount", "b c"}}},
        {"!give  $who", "a b", {{"$who", "a b"}}},
        {"!hello", "world", {}},
        {"!say $msg", "", {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " | " + c.params);
        std::vector<cZKString> names;
        cQXCmds::tParamValues values;
        cQXCmds::SplitParameters(cZKString(c.cmd), cZKString(c.params), names, values);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& v : values) got.emplace_back(v.first.GetString(), v.second.GetString());
        EXPECT_EQ(got, c.values);
    }
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!give $who $amount", "$($who) gets $($amount) from $(viewername)");
    EXPECT_EQ(Replies(Say(alice, "alice", "!give \"big bob\" 25 coins")),
              std::vector<std::string>{"big bob gets 25 coins from "});
    // The run's variables are gone afterwards.
    EXPECT_EQ(Expand("[$($who)]"), "[]");
}

TEST_F(QXCmdsDispatch, WhatAViewerTypedComesBackLiterallyAndRunsNothing) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddCmd("!say $msg", "You said: $($msg)");
    // A helper that would leave a marker, allowed to run: still never started by a viewer.
    const std::string marker = Path("marker");
    const std::string helper = Path("helper.sh");
    std::ofstream(helper) << "#!/bin/sh\ntouch '" << marker << "'\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    SetPluginText("qxcmds_run_allow", helper);
    const std::string texts[] = {
        "$(qxcmds_run, " + helper + ")",
        "$(qxcmds_token, add, evil, x)",
        "$(crlf)",
        "$(qxcmds_help)",
        "$(name)",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Replies(Say(alice, "alice", "!say " + t)), std::vector<std::string>{"You said: " + t});
    }
    // A nick is a value as well.
    AddCmd("!hi", "Hi $(name)");
    EXPECT_EQ(Replies(Say(alice, "$(qxcmds_help)", "!hi")), std::vector<std::string>{"Hi $(qxcmds_help)"});
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(Expand("$(evil)"), "");
    // A chat command is the streamer's to give: the script's own one stands, one a viewer's words
    // put at the front stays text (a blank ahead of it, so no connector runs it).
    AddCmd("!echo $msg", "$($msg)");
    AddCmd("!hush", "/timeout $(name) 5");
    EXPECT_EQ(Replies(Say(alice, "alice", "!echo /ban streamer")), std::vector<std::string>{" /ban streamer"});
    EXPECT_EQ(Replies(Say(alice, "alice", "!hush")), std::vector<std::string>{"/timeout alice 5"});
    // An action line is no command: it goes as it is; a command glued to "/me" stays text.
    EXPECT_EQ(Replies(Say(alice, "alice", "!echo /me waves")), std::vector<std::string>{"/me waves"});
    EXPECT_EQ(Replies(Say(alice, "alice", "!echo /mean streamer")), std::vector<std::string>{" /mean streamer"});
}

// The moderation plugin ahead of the commands, as in the program: a viewer's moderation token in
// an echo command is text, and no moderation event is posted.
TEST_F(QXCmdsDispatch, AModerationTokenFromAViewerThroughModerationAndCommandsIsOnlyText) {
    std::filesystem::create_directories(Path("plugin/qxmod"));
    tAutoRefCount<cQXMod> mod(new ZK_NEW(kMemMisc, "cQXMod") cQXMod());
    mod->SetPluginFolder(cZKString((Path("plugin/qxmod") + "/").c_str()));
    ASSERT_TRUE(mod->Init(3));
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 mo = AddViewer("mo", kRoleViewer | kRoleModerator);
    AddCmd("!say $msg", "You said: $($msg)");
    // Unmoderated (flags 0): moderation marks the line, then the commands take it.
    const std::vector<cSeen> seen = Say(mo, "mo", "!say $(qxmod_moderate, alice, ban)", 0);
    EXPECT_EQ(Replies(seen), std::vector<std::string>{"You said: $(qxmod_moderate, alice, ban)"});
    EXPECT_EQ(mRec->mModerations, 0);
    (void)alice;
    mod->Shutdown();
}

// A run's expansion sees exactly its own arguments although one store serves every run: none of
// an earlier run's parameters, and a run started while another expands leaves the outer run's
// arguments as they were.
TEST_F(QXCmdsDispatch, EachRunsExpansionSeesOnlyItsOwnArguments) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 bob = AddViewer("bob", kRoleViewer);
    AddCmd("!give $who $amount", "$(seen)");
    AddCmd("!plain", "$(seen)");
    const uint32 inner = AddCmd("!inner $what", "inner");
    AddCmd("!outer $x", "$(seen)$(nest)$(seen)");
    // "seen" answers the arguments it was handed, every entry but its own "argc".
    tAutoRefCount<cIConfig> params(cConfig::Create());
    params->SetUint32(cAssetKey::FromText("argc"), 0);
    mScript->GetTokens()[cAssetKey::FromText("seen")] =
        cToken(cTokenHelp(), params, [](const cZKString&, cIConfig* vars) {
            std::string out;
            vars->ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData&) {
                const std::string name = key.GetKeyName();
                if (name == "argc") return;
                const cZKString& text = vars->GetString(key);
                out += "[" + name + "=" +
                       (text.Length() != 0 ? std::string(text.GetString()) : std::to_string(vars->GetUint32(key, 0))) + "]";
            }));
            return cZKString(out.c_str());
        });
    // "nest" runs another command with a parameter of its own in the middle of an expansion.
    mScript->GetTokens()[cAssetKey::FromText("nest")] = cToken(cTokenHelp(), [this, inner](const cZKString&, cIConfig*) {
        cQXCmds_Cmd cmd;
        EXPECT_TRUE(cmd.SelectById(inner));
        cQXViewer v;
        mPlugin->Execute(cmd, cZKString("deep"), cZKString("carol"), v, cZKString("qxdiscord"), cZKString("#other"), 9);
        return cZKString("|");
    });
    auto run = [this](uint32 id, const char* nick, const char* text) {
        return Replies(Say(id, nick, text));
    };
    auto common = [](const std::string& nick, uint32 id) {
        return "[channelid=7][channelname=#stream][service=qxtwitch][viewerid=" + std::to_string(id) + "][viewername=" +
               nick + "]";
    };
    auto sorted = [](const std::string& seen) {
        // Entries come in key order; compared as a set of "[key=value]" entries.
        std::vector<std::string> entries;
        for (size_t at = 0; at < seen.size();) {
            const size_t end = seen.find(']', at);
            entries.push_back(seen.substr(at, end + 1 - at));
            at = end + 1;
        }
        std::sort(entries.begin(), entries.end());
        std::string out;
        for (const auto& e : entries) out += e;
        return out;
    };
    const std::vector<std::string> give = run(alice, "alice", "!give bob 5");
    ASSERT_EQ(give.size(), 1u);
    EXPECT_EQ(sorted(give[0]), sorted("[$amount=5][$who=bob][arg0=$who][arg1=$amount]" + common("alice", alice)));
    const std::vector<std::string> plain = run(bob, "bob", "!plain");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(sorted(plain[0]), sorted(common("bob", bob)));
    const std::vector<std::string> outer = run(alice, "alice", "!outer one");
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(outer[0], "inner");
    const std::string mine = sorted("[$x=one][arg0=$x]" + common("alice", alice));
    const size_t bar = outer[1].find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(sorted(outer[1].substr(0, bar)), mine);
    EXPECT_EQ(sorted(outer[1].substr(bar + 1)), mine);
    // And after the nested run, the next run again sees only its own.
    const std::vector<std::string> again = run(bob, "bob", "!plain");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(sorted(again[0]), sorted(common("bob", bob)));
}

// Which row a run sees as its speaker's: the one moderation attached to the line, the one read
// here, or an empty one for lines that check nobody (trusted, or a command named by id).
TEST_F(QXCmdsDispatch, EachKindOfLineRunsWithTheRightSpeaker) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 byId = AddCmd("!who", "$(name) is $(vid)");
    const std::string aliceId = std::to_string(alice);
    // "vid" answers the speaker's viewer id the run handed its tokens.
    tAutoRefCount<cIConfig> params(cConfig::Create());
    params->SetUint32(cAssetKey::FromText("argc"), 0);
    mScript->GetTokens()[cAssetKey::FromText("vid")] = cToken(cTokenHelp(), params, [](const cZKString&, cIConfig* vars) {
        return cZKString(std::to_string(vars->GetUint32(cAssetKey::FromText("viewerid"), 99)).c_str());
    });
    struct cCase {
        const char* kind;
        uint32 viewer;
        const char* nick;
        std::string text;
        uint32 flags;
        std::vector<std::string> replies;
    };
    const std::vector<cCase> cases = {
        {"a viewer's line", alice, "alice", "!who", 1, {"alice is " + aliceId}},
        {"a trusted line from nobody known", 0, "qx", "!who", kChannelMsgModerated | kChannelMsgTrusted, {"qx is 0"}},
        {"a trusted line naming a viewer", alice, "alice", "!who", kChannelMsgModerated | kChannelMsgTrusted,
         {"alice is 0"}},
        {"a command named by id", 0, "timer", std::to_string(byId), kChannelMsgModerated | kChannelMsgCommandId,
         {"timer is 0"}},
        {"an unknown viewer's line", 4242, "ghost", "!who", 1, {}},
        {"a viewer's line again", alice, "alice", "!who", 1, {"alice is " + aliceId}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(Replies(Say(c.viewer, c.nick, c.text, c.flags)), c.replies);
    }
}

// Moderation reads the speaker's row for every line; the commands after it check the roles of
// that same row instead of reading it again. Without moderation the commands read it once.
TEST_F(QXCmdsDispatch, ALineReadsTheSpeakersRowOnce) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 mo = AddViewer("mo", kRoleViewer | kRoleModerator);
    AddCmd("!hello", "Hello $(name)!");
    AddCmd("!mods", "mods only", kRoleModerator);
    cStatementCount reads(mC->GetHandle(), "FROM qxviewer ");
    struct cCase {
        uint32 viewer;
        const char* nick;
        const char* text;
        std::vector<std::string> replies;
        int readsAlone, readsWithModeration;
    };
    const cCase cases[] = {
        {alice, "alice", "!hello", {"Hello alice!"}, 1, 1},
        {alice, "alice", "just chatting", {}, 0, 1},
        {alice, "alice", "!mods", {}, 1, 1},
        {mo, "mo", "!mods", {"mods only"}, 1, 1},
        {mo, "mo", "!hello", {"Hello mo!"}, 1, 1},
    };
    for (const bool withModeration : {false, true}) {
        SCOPED_TRACE(withModeration ? "with moderation" : "commands alone");
        tAutoRefCount<cQXMod> mod;
        if (withModeration) {
            std::filesystem::create_directories(Path("plugin/qxmod"));
            mod = new ZK_NEW(kMemMisc, "cQXMod") cQXMod();
            mod->SetPluginFolder(cZKString((Path("plugin/qxmod") + "/").c_str()));
            ASSERT_TRUE(mod->Init(3));
            mod->GetConfig()->SetBool(cAssetKey::FromText("pluginEnabled"), true);
        }
        for (const cCase& c : cases) {
            SCOPED_TRACE(std::string(c.nick) + ": " + c.text);
            reads.Take();
            // Unmoderated lines (flags 0) pass moderation when it runs.
            EXPECT_EQ(Replies(Say(c.viewer, c.nick, c.text, withModeration ? 0 : 1)), c.replies);
            EXPECT_EQ(reads.Take(), withModeration ? c.readsWithModeration : c.readsAlone);
        }
        if (mod) mod->Shutdown();
    }
}

}  // namespace
}  // namespace qxcmdstest
