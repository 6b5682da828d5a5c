// What the gateway reports past the login, handed to the plugin as the gateway client hands it
// over: the guild with its channels and members (new members become viewers), invites, chat
// coming in, "!link", members leaving, channels and presence.
#include <map>

#include "../../../app_chirpadoo/chirpadoo/test/qxaccount_fake.h"
#include "dbstatementsqlite.h"
#include "discord_test_support.h"
#include "qxconnector_link.h"
#include "qxplugin_services.h"
#include "zktest_plugin.h"

using namespace discordtest;

namespace {

class DiscordDispatch : public DiscordGuild {
protected:
    // The number comes back as text, so tests compare it with "50" and not 50.
    std::string Count(const char* table) {
        cZKString out;
        const std::string sql = std::string("SELECT count(1) FROM ") + table;
        EXPECT_TRUE(mDb->SimpleQuery(cZKString(sql.c_str()), true, &out));
        return out.GetString();
    }
    // Waits until the stand-in has answered `count` invite requests of guild "G".
    bool Invites(size_t count) {
        return Pump([&] {
            size_t answered = 0;
            for (const Json::Value& r : mStandIn->Records("answered"))
                if (r["path"].asString() == "/api/v10/guilds/G/invites") ++answered;
            return answered >= count;
        });
    }
    // An application viewer of another service with a link token.
    static cQXViewer TokenOwner(const char* nick, const char* service) {
        cQXViewer owner;
        owner.mNick.Set(nick);
        owner.mService.Set(service);
        // The token has to exist before Save so that it is stored with the row, where "!link" can
        // find it.
        EXPECT_TRUE(owner.GenerateToken());
        EXPECT_TRUE(owner.Save());
        return owner;
    }
    // The gateway's online state on the plugin's tick, without a socket.
    void Online() {
        mPlugin->SetGatewayState(cQXDiscord::kGatewayOnline);
        Tick();
    }
};

TEST_F(DiscordDispatch, AGuildReportMakesViewersOfNewMembersOnlyAndKeepsTheFirstInviteCode) {
    Dispatch("READY", R"({"user":{"id":"100000000000000001","username":"chirpbot"}})");
    EXPECT_EQ(Value("bot_userid"), kBot);
    std::vector<uint32> known;
    // Three of the members reported below are made beforehand, under other names than the report
    // gives them. Their ids are u0 to u2.
    for (int i = 0; i < 3; ++i) known.push_back(Join("u" + std::to_string(i), "known" + std::to_string(i)));
    // The joins above have posted follow events of their own; dropping them leaves just those of
    // the report.
    mSeen->mFollows.clear();

    Json::Value members(Json::arrayValue);
    for (int i = 0; i < 50; ++i) members.append(Member("u" + std::to_string(i), "member" + std::to_string(i)));
    members.append(Json::Value(Json::objectValue));  // no "user": skipped
    Json::Value guild = Guild(members);
    guild["channels"].append(Channel("c-g1", "general", 0));
    guild["channels"].append(Channel("c-g2", "general", 0));
    Dispatch("GUILD_CREATE", guild);
    EXPECT_EQ(Count("qxdiscord_viewer"), "50");
    EXPECT_EQ(Count("qxviewer"), "50");
    // 50 members are reported and 3 of them were known, so 47 follow events are due. The entry
    // without a user adds none.
    ASSERT_EQ(mSeen->mFollows.size(), 47u);
    for (size_t i = 0; i < mSeen->mFollows.size(); ++i) {
        const cChannelFollow& f = *mSeen->mFollows[i];
        // Events come in the order of the report and the first three members bring none, so event
        // 0 belongs to u3 and event 46 to u49.
        const std::string id = "u" + std::to_string(i + 3);
        cDiscordViewer row;
        ASSERT_TRUE(row.SelectByServiceId(cZKString(id.c_str())));
        EXPECT_EQ(f.mViewerId, row.GetId());
        EXPECT_EQ(std::string(f.mNick.GetString()), "member" + std::to_string(i + 3));
        EXPECT_EQ(std::string(f.mService.GetString()), "qxdiscord");
        EXPECT_EQ(f.mFollowed, 1u);
        // 2 is the follower bit alone: a member who has only been reported is not yet a viewer,
        // which takes a line of chat.
        EXPECT_EQ(row.GetRoles(), 2u);
        EXPECT_EQ(row.mFollowCount.Get(), 1u);
        cQXViewer viewer;
        ASSERT_TRUE(viewer.SelectById(row.GetId()));
        EXPECT_EQ(std::string(viewer.GetService().GetString()), "discord");
        EXPECT_EQ(std::string(viewer.GetServiceId().GetString()), id);
        EXPECT_EQ(viewer.mToken.Get().Length(), 8u) << "a link token of full length";
    }
    cDiscordViewer first;
    ASSERT_TRUE(first.SelectByServiceId(cZKString("u0")));
    EXPECT_EQ(std::string(first.GetNick().GetString()), "known0") << "known members are not changed";
    // Both channels named "general" are kept: channels are told apart by id.
    EXPECT_EQ(mPlugin->Channels().size(), 4u);
    EXPECT_EQ(std::string(mPlugin->ChannelsByName()[0]->mName.GetString()), "Lounge");
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("guild_id")).GetString()), "G");
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("guild_name")).GetString()), "Bob's Server");
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("guild_owner")).GetString()), "owner");

    // The request is answered on its own time, so the test first waits for the answer and then for
    // the plugin to have taken the code from it.
    ASSERT_TRUE(Invites(1));
    ASSERT_TRUE(Pump([&] { return Expand("$(qxdiscord_invite)") == "https://discord.gg/standin"; }));
    EXPECT_EQ(mStandIn->Requests("/api/v10/guilds/G/invites")[0]["headers"]["authorization"].asString(), "Bot T");
    // The period is 900000 ms, or 15 minutes. The clock moves only through Advance, which is why
    // an exact comparison works.
    EXPECT_EQ(mPlugin->GetNextInviteRefresh(), Now() + 900000);

    // A report after a reconnect makes no one anew.
    Dispatch("GUILD_CREATE", guild);
    EXPECT_EQ(Count("qxdiscord_viewer"), "50");
    EXPECT_EQ(mSeen->mFollows.size(), 47u);
    // Although it makes no members, the repeated report does ask for the invites a second time,
    // and that starts the period anew.
    ASSERT_TRUE(Invites(2));

    // The online gateway asks again once the period is over; an empty answer keeps the code.
    Json::Value plan = Cmd("plan");
    plan["set"]["invites"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(Command(*mStandIn, plan));
    Online();
    // This stops one millisecond short of the period, and the 2 ms after it pass the end. The
    // third request is the one the period brings.
    Advance(899999);
    Advance(2);
    ASSERT_TRUE(Invites(3));
    // The condition is true from the start, so this waits for nothing and just gives the arrived
    // answer a turn before the code is checked.
    Pump([] { return true; }, 0);
    EXPECT_EQ(Expand("$(qxdiscord_invite)"), "https://discord.gg/standin");
    Advance(1000);
    // Two requests came from the reports and one from the period. Another second must not add a
    // fourth.
    EXPECT_EQ(mStandIn->Requests("/api/v10/guilds/G/invites").size(), 3u);
}

TEST_F(DiscordDispatch, AMemberWhoseRowsCannotBeStoredLeavesNoOrphanAndNoEvent) {
    Dispatch("GUILD_CREATE", Guild());
    // A row that already links the application viewer id the next member would get.
    const char* ghost = "INSERT INTO qxdiscord_viewer (serviceid, qxviewerid, nick, discriminator) VALUES ('ghost', 1, "
                        "'ghost', '')";
    // The row goes in by plain SQL, with no application viewer behind it. The new member's viewer
    // is given id 1, and its Discord row then fails on the unique index over qxviewerid.
    ASSERT_TRUE(mDb->SimpleQuery(cZKString(ghost), true, nullptr));
    Dispatch("GUILD_MEMBER_ADD", Member("u9", "refused"));
    // The one row left is the ghost's.
    EXPECT_EQ(Count("qxdiscord_viewer"), "1");
    EXPECT_EQ(Count("qxviewer"), "0") << "no application viewer is left without its Discord row";
    EXPECT_TRUE(mSeen->mFollows.empty());
    EXPECT_TRUE(Logged("cQXDiscord - the member u9 could not be stored"));
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("DELETE FROM qxdiscord_viewer"), true, nullptr));

    // In a guild's report: the second member would get the application viewer id the row below
    // links; its viewer is taken back and the members before and after it are made.
    const char* ghostOfTwo = "INSERT INTO qxdiscord_viewer (serviceid, qxviewerid, nick, discriminator) VALUES "
                             "('ghost', 2, 'ghost', '')";
    ASSERT_TRUE(mDb->SimpleQuery(cZKString(ghostOfTwo), true, nullptr));
    Json::Value three(Json::arrayValue);
    for (const char* id : {"u1", "u2", "u3"}) three.append(Member(id, std::string("name") + id));
    Dispatch("GUILD_CREATE", Guild(three));
    // Three rows are the ghost's and those of u1 and u3.
    EXPECT_EQ(Count("qxdiscord_viewer"), "3");
    cZKString made;
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("SELECT group_concat(serviceid) FROM qxviewer"), true, &made));
    EXPECT_STREQ(made.GetString(), "u1,u3") << "no application viewer is left without its Discord row";
    // A follow event is posted only for a member whose rows were stored, so the refused u2 has
    // none between the two.
    ASSERT_EQ(mSeen->mFollows.size(), 2u);
    EXPECT_EQ(std::string(mSeen->mFollows[0]->mNick.GetString()), "nameu1");
    EXPECT_EQ(std::string(mSeen->mFollows[1]->mNick.GetString()), "nameu3");
    EXPECT_TRUE(Logged("cQXDiscord - the member u2 could not be stored"));
    // Both tables are emptied, since u1 is used again below and would otherwise count as a known
    // member.
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("DELETE FROM qxdiscord_viewer"), true, nullptr));
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("DELETE FROM qxviewer"), true, nullptr));
    mSeen->mFollows.clear();

    // A member without a user name is skipped; the others of the report are made.
    Json::Value nameless(Json::objectValue);
    nameless["user"]["id"] = "u8";
    Json::Value members(Json::arrayValue);
    members.append(Member("u1", "ann"));
    members.append(nameless);
    members.append(Member("u2", "bea"));
    Dispatch("GUILD_CREATE", Guild(members));
    EXPECT_EQ(Count("qxdiscord_viewer"), "2");
    EXPECT_EQ(Count("qxviewer"), "2");
    EXPECT_EQ(mSeen->mFollows.size(), 2u);
}

TEST_F(DiscordDispatch, GuildReportsAndChatCompileNoStatementOnceTheyRan) {
    // The prefix keeps the two groups apart: a0 to a4 fill the first report and b0 to b4 the
    // second, so the second one consists of new members.
    const auto members = [](const char* prefix) {
        Json::Value list(Json::arrayValue);
        for (int i = 0; i < 5; ++i)
            list.append(Member(prefix + std::to_string(i), std::string("name") + prefix + std::to_string(i)));
        return list;
    };
    const auto say = [this](const Json::Value& list, const char* text) {
        for (const Json::Value& m : list)
            Dispatch("MESSAGE_CREATE", Message(m["user"]["id"].asString(), m["user"]["username"].asString(), kChat, text));
    };
    const Json::Value first = members("a"), second = members("b");
    Dispatch("GUILD_CREATE", Guild(first));
    // The invite answer is handled before counting starts, so its own statements cannot fall into
    // the measured part.
    ASSERT_TRUE(Pump([&] { return Expand("$(qxdiscord_invite)") == "https://discord.gg/standin"; }));
    say(first, "hello");

    // The counter keeps running over the whole process, so only the difference between two
    // readings says something about the step between them.
    uint64 before = cDBStatementSQLite::GetPrepareCount();
    Dispatch("GUILD_CREATE", Guild(second));
    EXPECT_EQ(cDBStatementSQLite::GetPrepareCount() - before, 0u) << "the second report's members";
    EXPECT_EQ(Count("qxdiscord_viewer"), "10");
    EXPECT_EQ(Count("qxviewer"), "10");
    EXPECT_EQ(mSeen->mFollows.size(), 10u);

    // A member's first line stores the viewer role once; the lines after it write nothing.
    say(second, "hello");
    // The second report has asked for invites again. Its answer must be in before the next
    // reading, for the same reason as above.
    ASSERT_TRUE(Invites(2));
    Pump([] { return true; }, 0);
    before = cDBStatementSQLite::GetPrepareCount();
    // 20 rounds with 5 members each make 100 lines, alternating between the two groups.
    for (int round = 0; round < 20; ++round) say(round % 2 == 0 ? first : second, "again");
    EXPECT_EQ(cDBStatementSQLite::GetPrepareCount() - before, 0u) << "100 chat lines";
    // 5 lines from the first group, 5 from the second and the 100 of the loop.
    EXPECT_EQ(mSeen->mMsgs.size(), 110u);
}

// A guild report runs, for each member, its lookup, and for a new one its two rows: the viewer
// row's insert refuses a token in use itself, so no token lookup runs besides. The trace counts
// what the statements run, not their triggers.
TEST_F(DiscordDispatch, ANewMemberOfAGuildReportRunsThreeStatementsAndAKnownOneOne) {
    const auto members = [](const char* prefix, int n) {
        Json::Value list(Json::arrayValue);
        for (int i = 0; i < n; ++i)
            list.append(Member(prefix + std::to_string(i), std::string("name") + prefix + std::to_string(i)));
        return list;
    };
    Dispatch("GUILD_CREATE", Guild(members("a", 4)));  // prepares what a report runs
    // Ten new members and two known ones, a0 and a1, make 12 lookups in total.
    Json::Value report = members("b", 10);
    for (const Json::Value& known : members("a", 2)) report.append(known);
    std::map<std::string, int> ran;
    // SQLite takes a plain function pointer, so the lambda cannot capture anything; the map
    // reaches it through the context pointer passed last.
    sqlite3_trace_v2(
        mDb->GetHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* out, void*, void* text) {
            const std::string sql(static_cast<const char*>(text));
            // SQLite reports a trigger's statements as text that begins with "--", and these are
            // skipped. The first 30 characters serve as the key, just enough to take in the table
            // name of both inserts.
            if (sql.rfind("--", 0) != 0) ++(*static_cast<std::map<std::string, int>*>(out))[sql.substr(0, 30)];
            return 0;
        },
        &ran);
    Dispatch("GUILD_CREATE", Guild(report));
    // Tracing ends before the checks below run statements of their own, and before the map it
    // writes to goes out of scope.
    sqlite3_trace_v2(mDb->GetHandle(), 0, nullptr, nullptr);
    // The 10 new members cost a lookup and two inserts each and the 2 known ones a lookup, 32
    // statements inside one transaction. The whole map is compared, so an additional kind of
    // statement fails the test as well.
    const std::map<std::string, int> expected = {
        {"BEGIN IMMEDIATE", 1},
        {"COMMIT", 1},
        {"INSERT INTO qxdiscord_viewer (", 10},
        {"INSERT OR IGNORE INTO qxviewer", 10},
        {std::string(cDiscordViewerRows::kSelectList).substr(0, 30), 12},
    };
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(Count("qxdiscord_viewer"), "14");
    EXPECT_EQ(Count("qxviewer"), "14");
    cZKString tokens;
    // Counting distinct tokens of length 8 covers both rules at once: 14 means that no viewer
    // lacks a full token and no two share one.
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("SELECT count(DISTINCT token) FROM qxviewer WHERE length(token) = 8"), true,
                                 &tokens));
    EXPECT_STREQ(tokens.GetString(), "14");
    ASSERT_EQ(mSeen->mFollows.size(), 14u);
    // The first four events belong to the warm-up report, so the new members start at index 4.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(std::string(mSeen->mFollows[4 + i]->mNick.GetString()), "nameb" + std::to_string(i));
}

TEST_F(DiscordDispatch, ChatInTheChatChannelAndDirectMessagesBecomeChatEvents) {
    Dispatch("GUILD_CREATE", Guild());
    const uint32 ann = Join("u1", "ann");
    Json::Value numeric = Message("u1", "ann", kChat, "numeric nonce");
    // The nonce may arrive as a number or be absent, and both must pass as ordinary chat. Only the
    // text set on the marker below makes a line count as the bot's own.
    numeric["nonce"] = 12345;
    Json::Value none = Message("u1", "ann", kChat, "no nonce");
    none.removeMember("nonce");
    Json::Value marker = Message("u1", "ann", kChat, "marked");
    marker["nonce"] = "chirpadoo.qx";
    // The kind is the expected whisper value: 0 for the chat channel, 1 for a direct message.
    // "!Link" with a capital is not taken as the command and arrives as normal chat.
    const struct {
        const char* mWhat;
        Json::Value mMessage;
        int mKind;  // -1: nothing posted
    } cases[] = {
        {"chat channel", Message("u1", "ann", kChat, "!hello"), 0},
        {"other channel", Message("u1", "ann", "222000000000000001", "elsewhere"), -1},
        {"unknown guild channel", Message("u1", "ann", "c-new", "thread"), -1},
        {"direct message", Message("u1", "ann", "", "psst"), 1},
        {"the bot's marker", marker, -1},
        {"the bot's account", Message(kBot, "chirpbot", kChat, "from the bot"), -1},
        {"a numeric nonce", numeric, 0},
        {"no nonce", none, 0},
        {"a capital link", Message("u1", "ann", "", "!Link abcdefgh"), 1},
    };
    uint32 in = mPlugin->GetMessagesIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mSeen->mMsgs.clear();
        Dispatch("MESSAGE_CREATE", c.mMessage);
        // The counter goes up for each line received, including those that post nothing, so it is
        // checked before the cases part.
        EXPECT_EQ(mPlugin->GetMessagesIn(), ++in);
        if (c.mKind < 0) {
            EXPECT_TRUE(mSeen->mMsgs.empty());
            continue;
        }
        ASSERT_EQ(mSeen->mMsgs.size(), 1u);
        const cChannelMsg& m = *mSeen->mMsgs[0];
        EXPECT_EQ(m.mWhisper, static_cast<uint32>(c.mKind));
        EXPECT_EQ(std::string(m.mService.GetString()), "qxdiscord");
        // The event carries the streamer's channel and not the Discord channel the line was
        // written in.
        EXPECT_EQ(std::string(m.mChannel.GetString()), "streamerbob");
        EXPECT_EQ(std::string(m.mNick.GetString()), "ann");
        EXPECT_EQ(std::string(m.mText.GetString()), c.mMessage["content"].asString());
        EXPECT_EQ(std::string(m.mIcon.GetString()), "/plugin/qxdiscord/icon-64.png");
        EXPECT_EQ(m.mViewerId, ann);
        EXPECT_EQ(m.mFlags, 0u);
    }
}

// A line read after the stop began is not taken: no member is made, nothing is posted, and it is
// counted as left; the next run takes lines again.
TEST_F(DiscordDispatch, ALineReadAfterTheStopBeganIsNotTakenButCounted) {
    // The stop is state outside the fixture. The destructor clears it even if an ASSERT leaves the
    // test early, so that later tests do not run with a stop in force.
    struct cClear {
        ~cClear() { qxplugin::ClearStop(); }
    } clear;
    Dispatch("GUILD_CREATE", Guild());
    mSeen->mMsgs.clear();
    qxplugin::BeginStop();
    // One line comes in the chat channel and one as a direct message, both from unknown authors,
    // who would otherwise become members.
    Dispatch("MESSAGE_CREATE", Message("u7", "stranger", kChat, "!join"));
    Dispatch("MESSAGE_CREATE", Message("u9", "zoe", "", "psst"));
    EXPECT_TRUE(mSeen->mMsgs.empty());
    for (const char* id : {"u7", "u9"}) {
        cDiscordViewer row;
        EXPECT_FALSE(row.SelectByServiceId(cZKString(id))) << id;
    }
    // Both lines are counted here, before ClearStop is called.
    EXPECT_EQ(qxplugin::UntakenLines(), 2u);
    qxplugin::ClearStop();
    // The same line is taken now, which shows that it was the stop that held it back and not its
    // content.
    Dispatch("MESSAGE_CREATE", Message("u7", "stranger", kChat, "!join"));
    EXPECT_EQ(mSeen->mMsgs.size(), 1u);
}

// Without the presence intent GUILD_CREATE lists almost no one: the author of a line is a member
// as GUILD_MEMBER_ADD would make one, and the line is handled.
TEST_F(DiscordDispatch, AnUnknownAuthorBecomesAMemberAndTheLineIsHandled) {
    Dispatch("GUILD_CREATE", Guild());
    Json::Value webhook = Message("u8", "Captain Hook", kChat, "from a webhook");
    // A webhook's post has an author id too, but no member stands behind it, so no row may be made
    // from it.
    webhook["webhook_id"] = "w1";
    Json::Value inServer = Message("u7", "stranger", kChat, "!hello");
    // The line carries a nickname for this server. The row must take the user name "stranger"
    // instead.
    inServer["member"] = cDiscordStandIn::Parse(R"({"roles":[],"nick":"Strangé"})");
    // The order matters: the second case relies on the first having made u7, and checks that a
    // known author is not made twice.
    const struct {
        const char* mWhat;
        Json::Value mMessage;
        const char* mNick;  // nullptr: no one made, nothing posted
        uint32 mWhisper;
    } cases[] = {
        {"in the chat channel", inServer, "stranger", 0},
        {"again, now known", Message("u7", "stranger", kChat, "second"), "stranger", 0},
        {"a direct message", Message("u9", "zoë", "", "psst"), "zoë", 1},
        {"a webhook's post", webhook, nullptr, 0},
    };
    // Follow events are counted from here across all cases, unlike the messages, which are cleared
    // before each one.
    size_t follows = mSeen->mFollows.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mSeen->mMsgs.clear();
        Dispatch("MESSAGE_CREATE", c.mMessage);
        const std::string id = c.mMessage["author"]["id"].asString();
        cDiscordViewer row;
        if (c.mNick == nullptr) {
            EXPECT_TRUE(mSeen->mMsgs.empty());
            EXPECT_FALSE(row.SelectByServiceId(cZKString(id.c_str())));
            continue;
        }
        ASSERT_TRUE(row.SelectByServiceId(cZKString(id.c_str())));
        EXPECT_EQ(std::string(row.GetNick().GetString()), c.mNick);
        // Joining gives the follower bit and the line itself adds the viewer bit, so both are set
        // after one message.
        EXPECT_TRUE(HasFlag(row.GetRoles(), kRoleViewer)) << "a member who writes is a viewer";
        EXPECT_TRUE(HasFlag(row.GetRoles(), kRoleFollower));
        ASSERT_EQ(mSeen->mMsgs.size(), 1u);
        const cChannelMsg& m = *mSeen->mMsgs[0];
        EXPECT_EQ(m.mViewerId, row.GetId());
        EXPECT_EQ(m.mWhisper, c.mWhisper);
        EXPECT_EQ(std::string(m.mText.GetString()), c.mMessage["content"].asString());
        // The follow event a new member brings, once.
        if (std::string(c.mWhat) != "again, now known") ++follows;
        ASSERT_EQ(mSeen->mFollows.size(), follows);
        EXPECT_EQ(mSeen->mFollows.back()->mViewerId, row.GetId());
    }
    // u7 and u9 have rows; the second line of u7 and the webhook added none.
    EXPECT_EQ(Count("qxdiscord_viewer"), "2");
    EXPECT_EQ(Count("qxviewer"), "2");
}

TEST_F(DiscordDispatch, LinkJoinsTheMemberToTheTokensViewerOnceWithFiveTriesInTenMinutes) {
    Dispatch("GUILD_CREATE", Guild());
    const uint32 ann = Join("u1", "ann");
    const cQXViewer owner = TokenOwner("AnnOnTwitch", "twitch");
    const std::string token = owner.mToken.Get().GetString();
    // Looks the member up anew each time, so it returns the application viewer the row links at
    // that moment.
    const auto linked = [&] {
        cDiscordViewer row;
        EXPECT_TRUE(row.SelectByServiceId(cZKString("u1")));
        return row.GetId();
    };
    // Wrong, short and the capitalised command change nothing (and are not chat either).
    for (const std::string& text : {std::string("!link zzzzzzzz"), "!link " + token.substr(0, 7)}) {
        Dispatch("MESSAGE_CREATE", Message("u1", "ann", "", text));
        EXPECT_EQ(linked(), ann) << text;
    }
    EXPECT_TRUE(mSeen->mMsgs.empty());
    // Spaces before and after the token are ignored.
    Dispatch("MESSAGE_CREATE", Message("u1", "ann", "", "!link   " + token + "  "));
    EXPECT_EQ(linked(), owner.GetId());
    EXPECT_TRUE(mSeen->mMsgs.empty()) << "nothing is answered or posted";
    cQXViewer gone;
    EXPECT_FALSE(gone.SelectById(ann)) << "the old viewer was merged away";
    cQXViewer renewed;
    // Linking gives the owner a new token of the same length, so the old text stops working for
    // everyone.
    ASSERT_TRUE(renewed.SelectById(owner.GetId()));
    EXPECT_NE(std::string(renewed.mToken.Get().GetString()), token) << "a token is used once";
    EXPECT_EQ(renewed.mToken.Get().Length(), 8u);

    // The used token again: nothing; then the fifth try in ten minutes is the last one taken.
    const uint32 bea = Join("u2", "bea");
    // This is Bea's first try: a token that has been used up counts like a wrong one.
    Dispatch("MESSAGE_CREATE", Message("u2", "bea", "", "!link " + token));
    const cQXViewer other = TokenOwner("BeaOnYoutube", "youtube");
    const std::string fresh = other.mToken.Get().GetString();
    // Four wrong tokens bring her to five tries. The sixth carries a valid token and is refused
    // all the same, so the limit is checked before the token can take effect.
    for (int i = 0; i < 4; ++i) Dispatch("MESSAGE_CREATE", Message("u2", "bea", "", "!link wrongtok"));
    Dispatch("MESSAGE_CREATE", Message("u2", "bea", "", "!link " + fresh));
    cDiscordViewer row;
    ASSERT_TRUE(row.SelectByServiceId(cZKString("u2")));
    EXPECT_EQ(row.GetId(), bea) << "the sixth try is refused";
    EXPECT_TRUE(Logged("discord link: too many attempts by bea, refused"));
    // The clock has stood still during the tries, so they are now exactly ten minutes old, and at
    // that age they no longer count.
    Advance(600000);
    Dispatch("MESSAGE_CREATE", Message("u2", "bea", "", "!link " + fresh));
    ASSERT_TRUE(row.SelectByServiceId(cZKString("u2")));
    EXPECT_EQ(row.GetId(), other.GetId()) << "ten minutes later tries are taken again";
}

// The member's old viewer is merged into the token's owner: its points go along, once.
TEST_F(DiscordDispatch, LinkMovesTheMembersPointsToTheTokensViewer) {
    // Points are moved through the account that the application offers, so a fake one has to be in
    // place before the link is made.
    tAutoRefCount<cOnePluginApp> app(new ZK_NEW(kMemSystem, "cOnePluginApp") cOnePluginApp());
    tAutoRefCount<qxtest::cFakeAccount> account(new ZK_NEW(kMemSystem, "cFakeAccount") qxtest::cFakeAccount());
    app->mOffering = account.Get();
    mFw->SetApplication(app.Get());
    Dispatch("GUILD_CREATE", Guild());
    const uint32 ann = Join("u1", "ann");
    const cQXViewer owner = TokenOwner("AnnOnTwitch", "twitch");
    account->mBalance[ann] = 120;
    account->mBalance[owner.GetId()] = 30;
    const std::string token = owner.mToken.Get().GetString();
    Dispatch("MESSAGE_CREATE", Message("u1", "ann", "", "!link " + token));
    // The balances are added and not replaced: 120 + 30 = 150.
    EXPECT_EQ(account->mBalance[owner.GetId()], 150u);
    EXPECT_EQ(account->mBalance.count(ann), 0u) << "the old viewer keeps no points";
    // The used token again changes nothing.
    Dispatch("MESSAGE_CREATE", Message("u1", "ann", "", "!link " + token));
    // The first link used the token up, so repeating the line cannot add the 120 points again.
    EXPECT_EQ(account->mBalance[owner.GetId()], 150u);
    // The application object is released at the end of this test, so the framework must let go of
    // it first.
    mFw->SetApplication(nullptr);
}

TEST_F(DiscordDispatch, LeavingMembersChannelsOfTheGuildAndPresence) {
    Dispatch("GUILD_CREATE", Guild());
    const uint32 ann = Join("u1", "ann");
    // Drops the event of the join so that index 0 below is the one for leaving.
    mSeen->mFollows.clear();
    Dispatch("GUILD_MEMBER_REMOVE", R"({"guild_id":"G","user":{"id":"u1","username":"ann"}})");
    // u9 was never a member here. Its leaving must post nothing, which is why one event is
    // expected for two reports.
    Dispatch("GUILD_MEMBER_REMOVE", R"({"guild_id":"G","user":{"id":"u9","username":"nobody"}})");
    ASSERT_EQ(mSeen->mFollows.size(), 1u);
    // A follow event carries 1 for joining and 2 for leaving.
    EXPECT_EQ(mSeen->mFollows[0]->mFollowed, 2u);
    EXPECT_EQ(mSeen->mFollows[0]->mViewerId, ann);
    EXPECT_EQ(std::string(mSeen->mFollows[0]->mChannel.GetString()), "default");
    EXPECT_EQ(std::string(mSeen->mFollows[0]->mService.GetString()), "qxdiscord");
    cDiscordViewer row;
    ASSERT_TRUE(row.SelectByServiceId(cZKString("u1")));
    EXPECT_EQ(row.GetRoles(), 1u) << "a viewer, no longer a follower";
    cQXViewer viewer;
    ASSERT_TRUE(viewer.SelectById(ann));
    // The follower bit, 2, is cleared on the application viewer as well as on the Discord row.
    EXPECT_EQ(viewer.GetRoles() & 2u, 0u);

    // Channels: another guild's report changes nothing; one reported again keeps its queue.
    Dispatch("CHANNEL_CREATE", R"({"guild_id":"other","id":"c-x","name":"x","type":0})");
    EXPECT_EQ(mPlugin->Channels().count(cZKString("c-x")), 0u);
    Dispatch("CHANNEL_CREATE", R"({"guild_id":"G","id":"c-x","name":"x","type":0})");
    ASSERT_EQ(mPlugin->Channels().count(cZKString("c-x")), 1u);
    // A waiting text is placed straight into the queue of the chat channel. The report below names
    // the same id, so it must update the name in place; a fresh entry would lose the text.
    mPlugin->Channels()[cZKString(kChat)].mQueue.push_back(cQXDiscord::cQueuedText{cZKString("waiting")});
    Dispatch("CHANNEL_CREATE", R"({"guild_id":"G","id":"111000000000000001","name":"renamed","type":0})");
    EXPECT_EQ(mPlugin->Channels()[cZKString(kChat)].mQueue.size(), 1u);
    EXPECT_EQ(std::string(mPlugin->Channels()[cZKString(kChat)].mName.GetString()), "renamed");
    Dispatch("CHANNEL_DELETE", R"({"guild_id":"G","id":"c-x","name":"x","type":0})");
    EXPECT_EQ(mPlugin->Channels().count(cZKString("c-x")), 0u);

    // Presence of a known member, in the form of today's gateway ("activities").
    const struct {
        const char* mUpdate;
        const char* mStatus;  // nullptr: no entry
        const char* mActivity;
    } presence[] = {
        {R"({"user":{"id":"u1"},"status":"DND","activities":[]})", "dnd", "zZZ"},
        {R"({"user":{"id":"u1"},"status":"online","activities":[{"name":"Chess","type":0}]})", "online", "Chess"},
        {R"({"user":{"id":"u1"},"status":"offline","activities":[]})", nullptr, nullptr},
        {R"({"user":{"id":"u1"},"status":"idle","activities":[{"name":"Live","type":1}]})", "streaming", "Live"},
        {R"({"user":{"id":"u1"},"status":"invisible","activities":[]})", "streaming", "Live"},
        {R"({"user":{"id":"u9"},"status":"online","activities":[]})", "streaming", "Live"},
        {R"({"user":{},"status":"online"})", "streaming", "Live"},
    };
    for (const auto& p : presence) {
        SCOPED_TRACE(p.mUpdate);
        Dispatch("PRESENCE_UPDATE", p.mUpdate);
        // The entry of u1 is looked at after each update, including those for another user or for
        // none.
        const auto found = mPlugin->Presence().find(cZKString("u1"));
        if (p.mStatus == nullptr) {
            EXPECT_EQ(found, mPlugin->Presence().end());
            continue;
        }
        ASSERT_NE(found, mPlugin->Presence().end());
        EXPECT_EQ(std::string(found->second.mStatus.GetString()), p.mStatus);
        EXPECT_EQ(std::string(found->second.mActivity.GetString()), p.mActivity);
    }
    // The single entry is that of u1: the update for the unknown u9 has not made one.
    EXPECT_EQ(mPlugin->Presence().size(), 1u);
}

}  // namespace
