// Chat-server lines turned into chat events, and chat events turned into chat lines: viewers'
// lines, joins, parts, moderator changes, the bot's own state, raids and host notices; bot
// replies, relayed chat, templates, moderation, channel requests, whispers and account links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "irc_test_support.h"
#include "qxplugin_services.h"
#include "zkapplication.h"
#include "zkassert_capture.h"
#include "zktest_plugin.h"

namespace {

using T = cQXTwitch;

class TwitchChatEvents : public twitchtest::TwitchChatTest {
protected:
    void SetUp() override {
        TwitchChatTest::SetUp();
        StartPlugin();
        CaptureWire();
    }
    void TearDown() override {
        if (mApp.Get() != nullptr) mFw->SetApplication(nullptr);
        TwitchChatTest::TearDown();
    }
    cChannelMsg* NewMsg(const char* service, const char* text, uint32 flags = 0) {
        cChannelMsg* m = new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg();
        m->mService = service;
        m->mText = text;
        m->mFlags = flags;
        return m;
    }
    std::vector<std::string> Take() {
        std::vector<std::string> w = mWire;
        mWire.clear();
        return w;
    }
    // The Helix actions queued since the last call, described.
    std::vector<std::string> NewActions() {
        std::vector<std::string> out;
        for (; mSeenActions < mPlugin->PendingHelixActions(); ++mSeenActions)
            out.push_back(mPlugin->DescribeHelixAction(mSeenActions));
        return out;
    }
    size_t mSeenActions = 0;
    std::vector<std::string> Seen(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& s : mRec->mSeen)
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        return out;
    }
    uint32 QXViewerIdOf(const char* nick) {
        twitch::viewer v;
        return v.SelectByNick(cZKString(nick)) ? v.GetId() : 0;
    }
    tAutoRefCount<cOnePluginApp> mApp;
};

TEST_F(TwitchChatEvents, ViewerLinesBecomeChatEvents) {
    Receive(":ann!ann@tmi.twitch.tv JOIN #streamer");
    Receive("@badges=;color=#1E90FF :ann!ann@tmi.twitch.tv PRIVMSG #streamer :  hi & <b>'all'  ");
    Receive("@color=#1E90FF;mod=0 :ann!ann@tmi.twitch.tv PRIVMSG #streamer :ACTION waves");
    Receive(":ann!ann@tmi.twitch.tv PRIVMSG #streamer :\x01" "ACTION waves\x01");
    Receive("@color=#FF0000;x=1 :ann!ann@tmi.twitch.tv WHISPER chirpbot :psst");
    ASSERT_EQ(mRec->mMsgs.size(), 4u);
    const uint32 id = QXViewerIdOf("ann");
    ASSERT_NE(id, 0u);
    const struct {
        const char* text;
        uint32 flags, color, whisper;
    } want[] = {{"hi & <b>'all'", 0x10, 0x1E90FF, 0},  // as the viewer typed it
                {"waves", 0, 0, 0},
                {"\x01" "ACTION waves\x01", 0, 0, 0},
                {"psst", 0, 0, 1}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const twitchtest::cSeenMsg& m = mRec->mMsgs[i];
        EXPECT_EQ(m.mText, want[i].text);
        EXPECT_EQ(m.mFlags, want[i].flags);
        EXPECT_EQ(m.mColor, want[i].color);
        EXPECT_EQ(m.mWhisper, want[i].whisper);
        EXPECT_EQ(m.mNick, "ann");
        EXPECT_EQ(m.mViewerId, id);
    }
    EXPECT_EQ(mRec->mMsgs[0].mChannel, "#streamer");
    // A viewer first seen in chat: a row with the viewer role and the nick as display name.
    Receive(":bob!bob@tmi.twitch.tv PRIVMSG #streamer :first");
    twitch::viewer bob;
    ASSERT_TRUE(bob.SelectByNick(cZKString("bob")));
    EXPECT_EQ(bob.GetRoles(), uint32(kRoleViewer));
    EXPECT_EQ(std::string(bob.mDisplayName.Get().GetString()), "bob");
    EXPECT_EQ(mRec->mMsgs.back().mFlags, 0x10u);
}

// A read handled after the stop began is left whole: its chat lines make no event and no row
// (nothing to store, charge or answer) and are counted as left; the next run takes them again.
TEST_F(TwitchChatEvents, AReadAfterTheStopBeganIsLeftWholeAndItsChatLinesCounted) {
    struct cClear {
        ~cClear() { qxplugin::ClearStop(); }
    } clear;
    const std::string read =
        ":cal!cal@tmi.twitch.tv PRIVMSG #streamer :!join\r\n"
        "@color=#FF0000 :dot!dot@tmi.twitch.tv WHISPER chirpbot :psst\r\n"
        ":eve!eve@tmi.twitch.tv JOIN #streamer\r\n"
        ":cal!cal@tmi.twitch.tv PRIVMSG #streamer :hi";
    qxplugin::BeginStop();
    mPlugin->HandleChatText(read.data(), read.size());
    Deliver();
    EXPECT_TRUE(mRec->mMsgs.empty());
    EXPECT_TRUE(Seen("join").empty());
    for (const char* nick : {"cal", "dot", "eve"}) EXPECT_EQ(QXViewerIdOf(nick), 0u) << nick;
    EXPECT_EQ(qxplugin::UntakenLines(), 3u);

    qxplugin::ClearStop();
    mPlugin->HandleChatText(read.data(), read.size());
    Deliver();
    EXPECT_EQ(mRec->mMsgs.size(), 3u);
    EXPECT_NE(QXViewerIdOf("cal"), 0u);
    EXPECT_EQ(qxplugin::UntakenLines(), 0u);
}

// What one packet's lines make reaches subscribers in the tick that delivers the packet, in
// the lines' order, ahead of what waited behind the packet.
TEST_F(TwitchChatEvents, APacketsEventsFollowInTheSameTickInTheLinesOrder) {
    struct cJournal : public tAtomicUnknown<cIObject> {
        uint32 OnMsg(cChannelMsg* e) {
            mSeen.push_back("msg " + std::string(e->mNick.GetString()) + " " + e->mText.GetString());
            return 0;
        }
        uint32 OnJoin(cChannelJoin* e) {
            mSeen.push_back("join " + std::string(e->mNick.GetString()));
            return 0;
        }
        uint32 OnStatus(cChannelStatus* e) {
            // The stand-in for the packet event: its delivery hands the packet to the plugin.
            if (e->mStatus == 99) mPlugin->HandleChatText(mPacket.data(), mPacket.size());
            mSeen.push_back("status " + std::to_string(e->mStatus));
            return 0;
        }
        cQXTwitch* mPlugin = nullptr;
        std::string mPacket;
        std::vector<std::string> mSeen;
    };
    tAutoRefCount<cJournal> journal(new ZK_NEW(kMemMisc, "cJournal") cJournal());
    journal->mPlugin = mPlugin.Get();
    journal->mPacket =
        ":ann!ann@tmi.twitch.tv PRIVMSG #streamer :one\r\n"
        ":bob!bob@tmi.twitch.tv PRIVMSG #streamer :two\r\n"
        ":ann!ann@tmi.twitch.tv PRIVMSG #streamer :three";
    tAutoRefCount<CallbackBase> cbs[3] = {
        NewCallback<cJournal, cChannelMsg>(journal.Get(), &cJournal::OnMsg, {}, "journal.msg"),
        NewCallback<cJournal, cChannelJoin>(journal.Get(), &cJournal::OnJoin, {}, "journal.join"),
        NewCallback<cJournal, cChannelStatus>(journal.Get(), &cJournal::OnStatus, {}, "journal.status")};
    mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, cbs[0]);
    mHandler->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, cbs[1]);
    mHandler->AddHandler(cChannelStatus::kIID, kQXPriorityOthers, cbs[2]);

    for (uint32 status : {99u, 98u}) {
        tAutoRefCount<cChannelStatus> e(new ZK_NEW_TOP(kMemEvents, "cChannelStatus") cChannelStatus());
        e->mStatus = status;
        mHandler->PostEvent(e.Get());
    }
    float elapsed = 0.0f;
    mHandler->OnTick(++mTick, elapsed);
    EXPECT_EQ(journal->mSeen, (std::vector<std::string>{"status 99", "join ann", "msg ann one", "join bob",
                                                        "msg bob two", "msg ann three", "status 98"}))
        << "one tick";
    EXPECT_EQ(mHandler->GetQueueLength(), 0u);
    mHandler->RemoveHandler(cChannelMsg::kIID, cbs[0]);
    mHandler->RemoveHandler(cChannelJoin::kIID, cbs[1]);
    mHandler->RemoveHandler(cChannelStatus::kIID, cbs[2]);
}

TEST_F(TwitchChatEvents, NamesJoinsAndPartsKeepThePresentList) {
    Receive(":tmi.twitch.tv 353 chirpbot = #streamer :ann bob  cid");
    Receive(":tmi.twitch.tv 366 chirpbot #streamer :End of /NAMES list");
    Receive(":dee!dee@tmi.twitch.tv JOIN #streamer");
    Receive(":bob!bob@tmi.twitch.tv PART #streamer");
    Receive(":nobody!nobody@tmi.twitch.tv PART #streamer");
    EXPECT_EQ(Seen("join"), (std::vector<std::string>{"join ann", "join bob", "join cid", "join dee"}));
    EXPECT_EQ(Seen("part"), (std::vector<std::string>{"part bob"}));
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), 3u);
    // Channel status 3 announces everyone present again.
    mRec->mSeen.clear();
    tAutoRefCount<cChannelStatus> list(new ZK_NEW_TOP(kMemEvents, "cChannelStatus") cChannelStatus());
    list->mService = "qx";
    list->mStatus = kChannelStatusListViewers;
    mHandler->PostEvent(list.Get());
    Deliver();
    EXPECT_EQ(Seen("join"), (std::vector<std::string>{"join ann", "join cid", "join dee"}));
}

// A raid arrives as many names and joins in one packet: their rows go in one transaction, and
// the events, the present list and the rows are those the lines bring one by one.
TEST_F(TwitchChatEvents, APacketOfArrivalsIsWrittenInOneTransaction) {
    Receive(":ann!ann@tmi.twitch.tv JOIN #streamer");  // known and present already
    Receive(":ann!ann@tmi.twitch.tv PART #streamer");
    Receive(":eve!eve@tmi.twitch.tv JOIN #streamer");
    mRec->mSeen.clear();
    int commits = 0;
    sqlite3_commit_hook(
        mC->GetHandle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    const std::string packet =
        ":tmi.twitch.tv 353 chirpbot = #streamer :ann bob ann  chirpbot eve\r\n"
        ":tmi.twitch.tv 353 chirpbot = #streamer :\r\n"
        ":cid!cid@tmi.twitch.tv JOIN #streamer\r\n"
        ":bob!bob@tmi.twitch.tv JOIN #streamer\r\n"
        ":tmi.twitch.tv 366 chirpbot #streamer :End of /NAMES list\r\n"
        ":bob!bob@tmi.twitch.tv PART #streamer\r\n"
        ":bob!bob@tmi.twitch.tv JOIN #streamer\r\n"
        ":dee!dee@tmi.twitch.tv JOIN #streamer";
    mPlugin->HandleChatText(packet.data(), packet.size());
    Deliver();
    sqlite3_commit_hook(mC->GetHandle(), nullptr, nullptr);
    EXPECT_EQ(commits, 2) << "one for each run of arrivals (the part writes nothing)";
    EXPECT_EQ(Seen("join"), (std::vector<std::string>{"join ann", "join bob", "join cid", "join bob", "join dee"}));
    EXPECT_EQ(Seen("part"), (std::vector<std::string>{"part bob"}));
    std::string present;
    for (const auto& v : mPlugin->GetPresentViewers()) present += std::string(v.GetNick().GetString()) + ",";
    EXPECT_EQ(present, "eve,ann,cid,bob,dee,");
    // Each arrival counted once (a new row starts at one visit), the bot never.
    EXPECT_EQ(Select("SELECT nick||':'||visitcount AS v FROM qxtwitch_viewer WHERE nick!='chirpbot' ORDER BY viewerid"),
              "ann:3|eve:2|bob:3|cid:2|dee:2");
}

// A raid of a few hundred in one packet: the statements its rows take are prepared once, not per
// viewer; the events come in line order and every viewer has its rows (a new token each).
TEST_F(TwitchChatEvents, ARaidPreparesItsStatementsOnce) {
    auto raid = [this](const char* prefix, int n) {
        std::string packet;
        for (int i = 0; i < n / 2; i += 50) {
            packet += ":tmi.twitch.tv 353 chirpbot = #streamer :";
            for (int j = i; j < i + 50; ++j) packet += std::string(prefix) + "n" + std::to_string(j) + " ";
            packet += "\r\n";
        }
        for (int j = n / 2; j < n; ++j)
            packet += ":" + std::string(prefix) + "j" + std::to_string(j) + "!x@tmi.twitch.tv JOIN #streamer\r\n";
        mRec->mSeen.clear();
        const uint64 before = cDBStatementSQLite::GetPrepareCount();
        mPlugin->HandleChatText(packet.data(), packet.size());
        const uint64 prepared = cDBStatementSQLite::GetPrepareCount() - before;
        Deliver();
        return prepared;
    };
    constexpr int kRaid = 300;
    raid("a", kRaid);  // the first prepares what it runs
    // A new viewer's row is written once: its insert counts the arrival's visit, no update follows.
    std::vector<std::string> ran;
    sqlite3_trace_v2(
        mC->GetHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* statement, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (sql != nullptr) static_cast<std::vector<std::string>*>(out)->push_back(sql);
            return 0;
        },
        &ran);
    EXPECT_EQ(raid("b", kRaid), 0u) << "statements prepared for a second raid";
    sqlite3_trace_v2(mC->GetHandle(), 0, nullptr, nullptr);
    EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                            [](const std::string& sql) { return sql.find("UPDATE qxtwitch_viewer") != std::string::npos; }),
              0);
    EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                            [](const std::string& sql) { return sql.find("INSERT INTO qxtwitch_viewer") != std::string::npos; }),
              kRaid);
    std::vector<std::string> expected;
    for (int j = 0; j < kRaid / 2; ++j) expected.push_back("join bn" + std::to_string(j));
    for (int j = kRaid / 2; j < kRaid; ++j) expected.push_back("join bj" + std::to_string(j));
    EXPECT_EQ(Seen("join"), expected);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer t JOIN qxviewer q ON q.qxviewerid = t.qxviewerid "
                     "WHERE t.nick LIKE 'b%' AND t.visitcount = 2 AND q.nick = t.nick"),
              std::to_string(kRaid));
    EXPECT_EQ(Select("SELECT count(DISTINCT token) AS v FROM qxviewer WHERE nick LIKE 'a%' OR nick LIKE 'b%'"),
              std::to_string(2 * kRaid));
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), static_cast<size_t>(2 * kRaid));
}

// A new viewer's application row is written by one statement that also checks its token: a
// drawn token that another viewer holds is passed over for the next draw, as a lookup did.
TEST_F(TwitchChatEvents, ANewViewersApplicationRowTakesAnUnusedTokenInOneStatement) {
    const std::vector<std::string> draws = {"AAAAAAAA", "AAAAAAAA", "aaaaaaaa", "BBBBBBBB"};
    size_t drawn = 0;
    cQXViewer::SetTokenSource([&](size_t length, const char*) {
        EXPECT_EQ(length, 8u);
        return cZKString(draws[std::min(drawn++, draws.size() - 1)].c_str());
    });
    struct cReset {
        ~cReset() { cQXViewer::SetTokenSource(nullptr); }
    } reset;
    std::vector<std::string> ran;
    sqlite3_trace_v2(
        mC->GetHandle(), SQLITE_TRACE_STMT,
        // The statement's own text; a trigger's steps come as "-- TRIGGER ..." and are left out.
        [](unsigned, void* out, void*, void* text) {
            const char* sql = static_cast<const char*>(text);
            if (sql != nullptr && std::strncmp(sql, "--", 2) != 0)
                static_cast<std::vector<std::string>*>(out)->push_back(sql);
            return 0;
        },
        &ran);
    const std::string packet =
        ":tmi.twitch.tv 353 chirpbot = #streamer :fay gus\r\n:hal!hal@tmi.twitch.tv JOIN #streamer";
    mPlugin->HandleChatText(packet.data(), packet.size());
    Deliver();
    sqlite3_trace_v2(mC->GetHandle(), 0, nullptr, nullptr);
    EXPECT_EQ(drawn, 4u) << "one draw each, and one more for the token in use";
    const auto count = [&ran](const char* piece) {
        return std::count_if(ran.begin(), ran.end(),
                             [piece](const std::string& sql) { return sql.find(piece) != std::string::npos; });
    };
    EXPECT_EQ(count("INTO qxviewer "), 4) << "one insert per draw";
    EXPECT_EQ(count("WHERE  token=?"), 0) << "no separate token lookup";
    EXPECT_EQ(Seen("join"), (std::vector<std::string>{"join fay", "join gus", "join hal"}));
    EXPECT_EQ(Select("SELECT group_concat(q.nick||'/'||q.token||'/'||q.service||'/'||q.serviceid||'/'||"
                     "(q.roles = t.roles)||'/'||(q.created IS NOT NULL), ',') AS v FROM qxviewer q "
                     "JOIN qxtwitch_viewer t ON t.qxviewerid = q.qxviewerid WHERE q.nick IN ('fay','gus','hal')"),
              "fay/AAAAAAAA/twitch//1/1,gus/aaaaaaaa/twitch//1/1,hal/BBBBBBBB/twitch//1/1");
}

// The bot's own login, in the names list, a join, a part or a line of its own from another
// session, is the bot's viewer (role bot): never a present viewer of role viewer.
TEST_F(TwitchChatEvents, TheBotsOwnLoginIsTheBotsViewerAndNeverPresent) {
    Receive(":tmi.twitch.tv 353 chirpbot = #streamer :chirpbot ann");
    Receive(":ChirpBot!chirpbot@tmi.twitch.tv JOIN #streamer");
    Receive(":chirpbot!chirpbot@tmi.twitch.tv PRIVMSG #streamer :hi from the bot's account");
    Receive(":chirpbot!chirpbot@tmi.twitch.tv PART #streamer");
    EXPECT_EQ(Seen("join"), std::vector<std::string>{"join ann"});
    EXPECT_TRUE(Seen("part").empty());
    ASSERT_EQ(mPlugin->GetPresentViewers().size(), 1u);
    EXPECT_EQ(std::string(mPlugin->GetPresentViewers().front().GetNick().GetString()), "ann");
    cQXViewer bot;
    ASSERT_TRUE(bot.SelectById(QXViewerIdOf("chirpbot")));
    EXPECT_TRUE(IsBot(bot.GetRoles()));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer WHERE nick='chirpbot'"), "1") << "no second viewer";
    // Its line is still a chat line, of the bot's viewer.
    ASSERT_EQ(mRec->mMsgs.size(), 1u);
    EXPECT_EQ(mRec->mMsgs[0].mViewerId, bot.GetId());
    EXPECT_EQ(mRec->mMsgs[0].mFlags, 0u);
}

// The streamer typing in their own chat is the streamer: a line whose login is the channel's (in
// any form the channel was typed), or whose Twitch id is the channel's, gives its viewer the
// streamer role in both records, once and without merging any. The badges of a line give nothing.
TEST_F(TwitchChatEvents, TheChannelsOwnAccountChatsAsTheStreamer) {
    const struct {
        const char* channel;
        const char* channelId;
        const char* line;
        const char* nick;
        bool streamer;
    } cases[] = {
        {"streamer", "", "@badge-info=;badges=broadcaster/1;color=;display-name=Streamer;mod=0;user-id=1001 "
                         ":streamer!streamer@streamer.tmi.twitch.tv PRIVMSG #streamer :!give ann 100",
         "streamer", true},
        {"#StreamerTwo", "", ":streamertwo!streamertwo@streamertwo.tmi.twitch.tv PRIVMSG #streamertwo :hi",
         "streamertwo", true},
        // A renamed channel account: its login is new, its id the channel's.
        {"oldname", "1003", "@badge-info=;badges=broadcaster/1;display-name=NewName;user-id=1003 "
                            ":newname!newname@newname.tmi.twitch.tv PRIVMSG #newname :hi", "newname", true},
        // Badges and tags claim what only the account can be.
        {"streamer4", "1004", "@badge-info=;badges=broadcaster/1,moderator/1;mod=1;room-id=1004;user-id=6666 "
                              ":mallory!mallory@mallory.tmi.twitch.tv PRIVMSG #streamer4 :!give mallory 100",
         "mallory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nick);
        mPlugin->GetConfig()->SetString(Key("channel"), c.channel);
        mPlugin->GetConfig()->SetString(Key("channelId"), c.channelId);
        const size_t before = mRec->mMsgs.size();
        Receive(c.line);
        Receive(std::string(c.line) + " again");
        ASSERT_EQ(mRec->mMsgs.size(), before + 2) << "the lines are chat lines as any";
        twitch::viewer row;
        ASSERT_TRUE(row.SelectByNick(cZKString(c.nick)));
        cQXViewer app;
        ASSERT_TRUE(app.SelectById(row.GetId()));
        EXPECT_EQ(mRec->mMsgs.back().mViewerId, app.GetId());
        const uint32 roles = kRoleViewer | (c.streamer ? uint32(kRoleStreamer) : 0u);
        EXPECT_EQ(app.GetRoles(), roles);
        EXPECT_EQ(row.GetRoles(), roles);
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer WHERE nick='" + std::string(c.nick) + "'"), "1");
    }
    // The channel's stored Twitch id counts as well as the line's.
    tAutoRefCount<twitch::viewer> known(new ZK_NEW(kMemMisc, "twitch.viewer") twitch::viewer());
    mPlugin->NewViewer(*known, cZKString("1005"), cZKString("quiet"), cZKString("quiet"), 0, cZKString());
    mPlugin->GetConfig()->SetString(Key("channel"), "streamer5");
    mPlugin->GetConfig()->SetString(Key("channelId"), "1005");
    Receive(":quiet!quiet@quiet.tmi.twitch.tv PRIVMSG #streamer5 :hi");
    cQXViewer quiet;
    ASSERT_TRUE(quiet.SelectById(QXViewerIdOf("quiet")));
    EXPECT_TRUE(IsStreamer(quiet.GetRoles()));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), Select("SELECT count(*) AS v FROM qxtwitch_viewer"))
        << "no record merged";
}

TEST_F(TwitchChatEvents, ModeratorChangesAndTheBotsOwnState) {
    Receive(":ann!ann@tmi.twitch.tv JOIN #streamer");
    Receive(":jtv MODE #streamer +o ann");
    Receive(":jtv MODE #streamer +o ann");  // already a moderator: nothing
    cQXViewer app;
    ASSERT_TRUE(app.SelectById(QXViewerIdOf("ann")));
    EXPECT_TRUE(app.GetRoles() & kRoleModerator);
    Receive(":jtv MODE #streamer -o ann");
    ASSERT_TRUE(app.SelectById(QXViewerIdOf("ann")));
    EXPECT_FALSE(app.GetRoles() & kRoleModerator);
    EXPECT_EQ(Seen("viewerstatus"), (std::vector<std::string>{"viewerstatus #streamer 7", "viewerstatus #streamer 8"}));

    // The bot: a moderator may send 100 lines per 30 s (both numbers are settings).
    Receive(":chirpbot!chirpbot@tmi.twitch.tv JOIN #streamer");
    EXPECT_EQ(mPlugin->ChatSender().Limit().GetLimit(), 20u);
    Receive("@badges=moderator/1;display-name=chirpbot;mod=1;subscriber=0 :tmi.twitch.tv USERSTATE #streamer");
    EXPECT_EQ(mPlugin->ChatSender().Limit().GetLimit(), 100u);
    mPlugin->GetConfig()->SetUint32(Key("chatLimit"), 15);
    Receive("@badges=;display-name=chirpbot;mod=0;subscriber=1 :tmi.twitch.tv USERSTATE #streamer");
    EXPECT_EQ(mPlugin->ChatSender().Limit().GetLimit(), 15u);
    ASSERT_TRUE(app.SelectById(QXViewerIdOf("chirpbot")));
    EXPECT_TRUE(app.GetRoles() & kRoleSubscriber);
    // In its own channel the bot is the broadcaster.
    mPlugin->GetConfig()->SetString(Key("channel"), "chirpbot");
    Receive("@badges=broadcaster/1;display-name=chirpbot;mod=0 :tmi.twitch.tv USERSTATE #chirpbot");
    EXPECT_EQ(mPlugin->ChatSender().Limit().GetLimit(), 100u);
}

// What the server says about a nick the bot has no row for is a debug line, never an assertion.
TEST_F(TwitchChatEvents, LinesAboutUnknownNicksAreDebugLinesOnly) {
    cZKAssertCapture capture;
    Receive(":jtv MODE #streamer +o stranger");
    Receive("@badges=;display-name=Stranger;mod=1 :tmi.twitch.tv USERSTATE #streamer");
    Receive(":tmi.twitch.tv FOO");
    EXPECT_EQ(capture.Count(), 0u);
    EXPECT_TRUE(Seen("viewerstatus").empty());
    // The bot's own state still sets its limit.
    EXPECT_EQ(mPlugin->ChatSender().Limit().GetLimit(), 100u);
}

TEST_F(TwitchChatEvents, TheChatConnectionsPaceIsASetting) {
    // 30 lines per second unless the setting says otherwise; 0 paces nothing.
    EXPECT_EQ(mPlugin->ChatPacketRate(), 30u);
    for (uint32 rate : {0u, 1u, 1000000u}) {
        mPlugin->GetConfig()->SetUint32(Key("chatPacketRate"), rate);
        EXPECT_EQ(mPlugin->ChatPacketRate(), rate);
    }
}

TEST_F(TwitchChatEvents, RaidsAndHostNotices) {
    Receive("@msg-id=subgift;msg-param-login=zed :tmi.twitch.tv USERNOTICE #streamer");
    Receive("@badges=;msg-id=raid;msg-param-displayName=Raider;msg-param-login=raider;msg-param-viewerCount=42;"
            "user-id=777 :tmi.twitch.tv USERNOTICE #streamer");
    Receive("@msg-id=host_on :tmi.twitch.tv NOTICE #streamer :Now hosting other.");
    Receive("@msg-id=host_off :tmi.twitch.tv NOTICE #streamer :Exited host mode.");
    Receive("@msg-id=slow_on :tmi.twitch.tv NOTICE #streamer :Slow mode.");
    Receive(":tmi.twitch.tv HOSTTARGET #streamer :other 3");
    EXPECT_EQ(Seen("host"), (std::vector<std::string>{"host Raider 1 42 4 0", "host Now hosting other. 0 0 2 1",
                                                      "host Exited host mode. 0 0 3 1"}));
    twitch::viewer raider, zed;
    ASSERT_TRUE(raider.SelectByNick(cZKString("raider")));
    EXPECT_EQ(std::string(raider.GetServiceId().GetString()), "777");
    EXPECT_FALSE(zed.SelectByNick(cZKString("zed")));
}

TEST_F(TwitchChatEvents, FailedLoginAndReconnectRequests) {
    // With a refresh token the access token is refreshed; the chat machine waits for it offline.
    mPlugin->GetConfig()->SetString(Key("refresh_token"), "r");
    mPlugin->SetAuthState(T::kStateReady);
    mPlugin->SetIRCState(T::kIRCAuth);
    Receive(":tmi.twitch.tv NOTICE * :Login authentication failed");
    EXPECT_EQ(mPlugin->GetIRCState(), uint32(T::kIRCOffline));
    EXPECT_EQ(mPlugin->AuthMachine().mCurrent, uint32(T::kStateAuthRefreshToken));
    EXPECT_FALSE(mPlugin->NeedsSignIn());
    EXPECT_STREQ(mPlugin->ConnectionState(), "reconnecting");
    EXPECT_TRUE(mPlugin->GetConfig()->GetBool(Key("pluginEnabled"), false)) << "the plugin stays on";
    mPlugin->SetIRCState(T::kIRCReady);
    Receive(":tmi.twitch.tv RECONNECT");
    EXPECT_EQ(mPlugin->GetIRCState(), uint32(T::kIRCOffline));
}

TEST_F(TwitchChatEvents, BotRepliesRelayedChatAndTemplates) {
    mScript->GetTokens()[cAssetKey::FromText("who")] = cToken(cZKString("everyone"));
    Post(NewMsg("qx", "plain $(who)", kChannelMsgModerated | kChannelMsgReply));
    Post(NewMsg("qx", "tmpl $(who)", kChannelMsgModerated | kChannelMsgReply | kChannelMsgTemplate));
    Post(NewMsg("qx", "local only", kChannelMsgModerated | kChannelMsgReply | kChannelMsgLocal));
    Post(NewMsg("qx", "a viewer's $(crlf) stays", kChannelMsgModerated | kChannelMsgReply));
    EXPECT_EQ(Take(), (std::vector<std::string>{"PRIVMSG #streamer :plain $(who)\r\n",
                                                "PRIVMSG #streamer :tmpl everyone\r\n",
                                                "PRIVMSG #streamer :a viewer's $(crlf) stays\r\n"}));
    // Another service's chat: relayed only with the bridge on, labelled by its plugin.
    cChannelMsg* yt = NewMsg("qxyoutube", "hello $(who)");
    yt->mNick = "Yuri";
    Post(yt);
    EXPECT_TRUE(Take().empty());
    mPlugin->GetConfig()->SetBool(Key("enableChatBridge"), true);
    cChannelMsg* yt2 = NewMsg("qxyoutube", "hello $(who)", kChannelMsgTemplate);
    yt2->mNick = "Yuri";
    Post(yt2);
    mApp = new ZK_NEW(kMemSystem, "cOnePluginApp") cOnePluginApp();
    mApp->mPlugin = new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin("qxyoutube");
    mApp->mPlugin->SetLabel(cZKString("YouTube"));
    mFw->SetApplication(mApp.Get());
    cChannelMsg* yt3 = NewMsg("qxyoutube", "again");
    yt3->mNick = "Yuri";
    Post(yt3);
    // The plugin's own lines never come back.
    Post(NewMsg("qxtwitch", "echo?"));
    EXPECT_EQ(Take(), (std::vector<std::string>{"PRIVMSG #streamer :[qxyoutube] Yuri: hello $(who)\r\n",
                                                "PRIVMSG #streamer :[YouTube] Yuri: again\r\n"}));
    // A reply or notice goes only to the chat of the line it answers; one addressed to Twitch or
    // to every chat ("qx") is said here.
    const uint32 reply = kChannelMsgModerated | kChannelMsgReply;
    for (const char* target : {"qxyoutube", "qxtwitch", "qx"}) {
        cChannelMsg* m = NewMsg("qx", (std::string("to ") + target).c_str(), reply);
        m->mTargetService = target;
        Post(m);
    }
    EXPECT_EQ(Take(), (std::vector<std::string>{"PRIVMSG #streamer :to qxtwitch\r\n", "PRIVMSG #streamer :to qx\r\n"}));
}

// The server counts chat lines when they arrive, and the connection lets one leave per 1000 /
// rate ms: a burst handed over at once arrives spread out. However the lines are handed over,
// no 21 of them reach the server within 31 s (the 30 s window and its one-second margin).
TEST_F(TwitchChatEvents, TheChatLimitHoldsAsTheServerCountsItWithAMargin) {
    std::vector<uint64> handed;
    mPlugin->ChatSender().SetWriter([&](const cZKString&) {
        handed.push_back(ZKTime::TicksNow() / 1000000ull);
        return true;
    });
    const size_t kLines = 45;
    for (size_t i = 0; i < kLines; ++i)
        Post(NewMsg("qx", cZKString::Formatted("line %zu", i).GetString(), kChannelMsgModerated | kChannelMsgReply));
    for (int step = 0; step < 20000 && handed.size() < kLines; ++step) {
        mClock->AdvanceMs(10);
        mPlugin->Update(++mTick, 0.0f);
    }
    ASSERT_EQ(handed.size(), kLines);
    const uint64 gap = 1000 / mPlugin->ChatPacketRate();
    std::vector<uint64> arrived;
    for (uint64 at : handed) arrived.push_back(arrived.empty() ? at : std::max(at, arrived.back() + gap));
    for (size_t i = 0; i + 20 < arrived.size(); ++i)
        EXPECT_GE(arrived[i + 20] - arrived[i], T::kChatWindowMs + T::kChatMarginMs) << i;
    // And the limit is used: the 21st line leaves as soon as the margin allows.
    EXPECT_LE(arrived[20] - arrived[0], T::kChatWindowMs + T::kChatMarginMs + 10);
}

// A template is expanded once, when its line is taken: the chat overlay, the chat log and speech
// show the same text, and a token that acts has acted once, whenever the queue lets it leave.
TEST_F(TwitchChatEvents, TemplatesQueuedBeforeReadyLeaveAsTheirLineWasExpanded) {
    mScript->GetTokens()[cAssetKey::FromText("who")] = cToken(cZKString("everyone"));
    mPlugin->SetIRCState(T::kIRCJoinChannel);
    Post(NewMsg("qx", "one $(who)", kChannelMsgTemplate));
    Post(NewMsg("qx", "two $(who)"));
    EXPECT_TRUE(Take().empty());
    mScript->GetTokens()[cAssetKey::FromText("who")] = cToken(cZKString("all of you"));
    mPlugin->SetIRCState(T::kIRCReady);
    // The enter, what was posted before, then the first idle step sends.
    for (int i = 0; i < 3 || !mPlugin->IRCMachine().Posted().empty(); ++i) mPlugin->StepIRC(0);
    mPlugin->StepIRC(0);
    EXPECT_EQ(Take(), (std::vector<std::string>{"PRIVMSG #streamer :one everyone\r\n",
                                                "PRIVMSG #streamer :two $(who)\r\n"}));
}

TEST_F(TwitchChatEvents, ModerationActsOnlyOnTwitchViewers) {
    Receive(":ann!ann@tmi.twitch.tv JOIN #streamer");
    const uint32 annId = QXViewerIdOf("ann");
    cQXViewer other;
    other.mNick.Set(cZKString("ann"));
    other.mService.Set(cZKString("youtube"));
    ASSERT_TRUE(other.Save());
    const struct {
        const char* target;
        uint32 viewerId;
        uint32 action;
        const char* line;
    } cases[] = {
        {"qxtwitch", 0, kModerationTimeout, "timeout ann 600 "},
        {"qxtwitch", 0, kModerationBan, "ban ann 0 "},
        {"qxyoutube", annId, kModerationTimeout, nullptr},
        {"", annId, kModerationTimeout, "timeout ann 600 "},
        {"qx", annId, kModerationBan, "ban ann 0 "},
        {"", other.GetId(), kModerationTimeout, nullptr},  // a YouTube viewer with a Twitch name
        {"", 0, kModerationTimeout, nullptr},
        {"qxtwitch", 0, kModerationUnban, "unban ann 0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.viewerId));
        tAutoRefCount<cChannelModeration> m(new ZK_NEW_TOP(kMemEvents, "cChannelModeration") cChannelModeration());
        m->mService = "qx";
        m->mTargetService = c.target;
        m->mViewerId = c.viewerId;
        m->mNick = "ann";
        m->mAction = c.action;
        m->mDuration = 600;
        const size_t before = mPlugin->PendingHelixActions();
        mHandler->PostEvent(m.Get());
        Deliver();
        // Carried out through Helix (Twitch chat ignores "/timeout" lines): nothing on the wire.
        EXPECT_TRUE(Take().empty());
        if (c.line == nullptr) {
            EXPECT_EQ(mPlugin->PendingHelixActions(), before);
        } else {
            ASSERT_EQ(mPlugin->PendingHelixActions(), before + 1);
            EXPECT_EQ(mPlugin->DescribeHelixAction(before), c.line);
        }
    }
}

// The chat commands a script or plugin may say are carried out through Helix, never said in chat.
TEST_F(TwitchChatEvents, RetiredChatCommandsBecomeHelixActions) {
    const struct {
        const char* line;
        const char* action;  // null: said as chat
    } cases[] = {
        {"/timeout Ann 30 links", "timeout ann 30 links"},
        {"/timeout @ann", "timeout ann 600 "},
        {"/timeout ann 10m", "timeout ann 600 "},
        {"/timeout ann 3w", "timeout ann 1209600 "},
        {"/ban ann spam bot", "ban ann 0 spam bot"},
        {"/unban ann", "unban ann 0 "},
        {"/w ann hi there", "whisper ann 0 hi there"},
        {"/slow", "chat settings change  0  {\"slow_mode\":true,\"slow_mode_wait_time\":30}"},
        {"/slow 1", "chat settings change  0  {\"slow_mode\":true,\"slow_mode_wait_time\":3}"},
        {"/slowoff", "chat settings change  0  {\"slow_mode\":false}"},
        {"/followers 10", "chat settings change  0  {\"follower_mode\":true,\"follower_mode_duration\":10}"},
        {"/followers 2h", "chat settings change  0  {\"follower_mode\":true,\"follower_mode_duration\":120}"},
        {"/followersoff", "chat settings change  0  {\"follower_mode\":false}"},
        {"/subscribers", "chat settings change  0  {\"subscriber_mode\":true}"},
        {"/emoteonlyoff", "chat settings change  0  {\"emote_mode\":false}"},
        {"/r9kbeta", "chat settings change  0  {\"unique_chat_mode\":true}"},
        {"/clear", "chat clearing  0 "},
        {"/timeout", ""},           // names nobody: dropped with a log line
        {"/ban bad\x01name", ""},
        {"/me waves", nullptr},
        {"hello /timeout ann", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t before = mPlugin->PendingHelixActions();
        Post(NewMsg("qx", c.line, kChannelMsgModerated | kChannelMsgReply));
        const std::vector<std::string> wire = Take();
        if (c.action == nullptr) {
            EXPECT_EQ(wire, std::vector<std::string>{std::string("PRIVMSG #streamer :") + c.line + "\r\n"});
            EXPECT_EQ(mPlugin->PendingHelixActions(), before);
        } else if (*c.action == 0) {
            EXPECT_TRUE(wire.empty());
            EXPECT_EQ(mPlugin->PendingHelixActions(), before);
        } else {
            EXPECT_TRUE(wire.empty());
            ASSERT_EQ(mPlugin->PendingHelixActions(), before + 1);
            EXPECT_EQ(mPlugin->DescribeHelixAction(before), c.action);
        }
    }
    // The interface's chat modes go the same way.
    const size_t before = mPlugin->PendingHelixActions();
    EXPECT_TRUE(mPlugin->SetSlowMode(0));
    EXPECT_TRUE(mPlugin->SetEmoteOnly(true));
    ASSERT_EQ(mPlugin->PendingHelixActions(), before + 2);
    EXPECT_EQ(mPlugin->DescribeHelixAction(before), "chat settings change  0  {\"slow_mode\":false}");
    EXPECT_EQ(mPlugin->DescribeHelixAction(before + 1), "chat settings change  0  {\"emote_mode\":true}");
    EXPECT_TRUE(Take().empty());
}

TEST_F(TwitchChatEvents, TitleAndGameRequests) {
    mPlugin->GetConfig()->SetString(Key("default_playing"), "Just Chatting");
    const struct {
        uint32 status;
        const char* value;
        const char* key;
        const char* stored;
    } cases[] = {{kChannelStatusSetTitle, "New title", "title", "New title"},
                 {kChannelStatusSetPlaying, "Chess", "playing", "Chess"},
                 {kChannelStatusSetPlaying, "", "playing", "Just Chatting"}};
    for (const auto& c : cases) {
        tAutoRefCount<cChannelStatus> s(new ZK_NEW_TOP(kMemEvents, "cChannelStatus") cChannelStatus());
        s->mService = "qx";
        s->mStatus = c.status;
        s->mValue = c.value;
        mHandler->PostEvent(s.Get());
        Deliver();
        EXPECT_EQ(std::string(mPlugin->GetConfig()->GetString(Key(c.key)).GetString()), c.stored);
    }
}

TEST_F(TwitchChatEvents, WhispersAndHereWhispersPacedFromTheTick) {
    for (const char* nick : {"ann", "bob", "cid"})
        Receive(std::string(":") + nick + "!" + nick + "@tmi.twitch.tv JOIN #streamer");
    // Whispers go through Helix (Twitch chat ignores "/w" lines): nothing on the wire.
    EXPECT_TRUE(mPlugin->SendWhisper(cZKString("#streamer"), cZKString("ann"), cZKString("hi")));
    EXPECT_FALSE(mPlugin->SendWhisper(cZKString("#streamer"), cZKString("nobody"), cZKString("hi")));
    EXPECT_FALSE(mPlugin->SendWhisper(cZKString("#streamer"), cZKString("ann"), cZKString("")));
    EXPECT_EQ(NewActions(), std::vector<std::string>{"whisper ann 0 hi"});

    ASSERT_TRUE(mPlugin->SendWhisper(cZKString("#streamer"), cZKString("@here"), cZKString("hey")));
    EXPECT_EQ(NewActions(), std::vector<std::string>{"whisper ann 0 hey [1]"});
    mClock->AdvanceMs(999);
    mPlugin->Update(1, 0.0f);
    EXPECT_TRUE(NewActions().empty());
    mClock->AdvanceMs(1);
    mPlugin->Update(2, 0.0f);
    EXPECT_EQ(NewActions(), std::vector<std::string>{"whisper bob 0 hey [2]"});
    mClock->AdvanceMs(1000);
    mPlugin->Update(3, 0.0f);
    EXPECT_EQ(NewActions(), std::vector<std::string>{"whisper cid 0 hey [3]"});
    EXPECT_EQ(mPlugin->PendingWhispers(), 0u);
    // "@HERE" is a nick like any other; a bot whisper event goes to the named viewer.
    EXPECT_FALSE(mPlugin->SendWhisper(cZKString("#streamer"), cZKString("@HERE"), cZKString("x")));
    cChannelMsg* w = NewMsg("qx", "psst", kChannelMsgLocal);
    w->mWhisper = 1;
    w->mTarget = "bob";
    w->mTargetService = "qxtwitch";
    Post(w);
    EXPECT_EQ(NewActions(), std::vector<std::string>{"whisper bob 0 psst"});
    // A long one goes in pieces Helix takes.
    EXPECT_TRUE(mPlugin->SendWhisper(cZKString("#streamer"), cZKString("ann"), cZKString(std::string(600, 'a').c_str())));
    EXPECT_EQ(NewActions(), (std::vector<std::string>{"whisper ann 0 " + std::string(499, 'a'),
                                                      "whisper ann 0 " + std::string(101, 'a')}));
    EXPECT_TRUE(Take().empty());
}

TEST_F(TwitchChatEvents, LinkCommandLinksOnceWithTheRightToken) {
    cQXViewer owner;
    owner.mNick.Set(cZKString("Ann on YouTube"));
    owner.mService.Set(cZKString("youtube"));
    ASSERT_TRUE(owner.GenerateToken());
    ASSERT_TRUE(owner.Save());
    const std::string token = owner.mToken.Get().GetString();
    Receive(":ann!ann@tmi.twitch.tv JOIN #streamer");
    const uint32 oldId = QXViewerIdOf("ann");
    ASSERT_NE(oldId, owner.GetId());

    Receive(":ann!ann@tmi.twitch.tv PRIVMSG #streamer :!link WRONGTOK");
    EXPECT_EQ(QXViewerIdOf("ann"), oldId);
    EXPECT_TRUE(Take().empty());
    Receive(":ann!ann@tmi.twitch.tv PRIVMSG #streamer :!LINK " + token);
    for (const auto& m : mRec->mMsgs) ADD_FAILURE() << "a link command is no chat line: " << m.mText;
    EXPECT_EQ(QXViewerIdOf("ann"), owner.GetId());
    cQXViewer gone;
    EXPECT_FALSE(gone.SelectById(oldId));
    EXPECT_EQ(NewActions(), std::vector<std::string>{"whisper ann 0 ann, you have successfully linked your "
                                                     "twitch Id to your other account(s). "});
    EXPECT_TRUE(Take().empty());
    cQXViewer reloaded;
    ASSERT_TRUE(reloaded.SelectById(owner.GetId()));
    EXPECT_NE(std::string(reloaded.mToken.Get().GetString()), token) << "single use";

    // The same token again, by another viewer: nothing changes.
    Receive(":bob!bob@tmi.twitch.tv PRIVMSG #streamer :!link " + token);
    EXPECT_NE(QXViewerIdOf("bob"), owner.GetId());
    EXPECT_TRUE(Take().empty());

    // Five tries in ten minutes; the sixth is refused even with a right token.
    cQXViewer second;
    second.mNick.Set(cZKString("Bob on YouTube"));
    second.mService.Set(cZKString("youtube"));
    ASSERT_TRUE(second.GenerateToken());
    ASSERT_TRUE(second.Save());
    const std::string fresh = second.mToken.Get().GetString();
    for (int i = 0; i < 4; ++i) Receive(":bob!bob@tmi.twitch.tv PRIVMSG #streamer :!link BADTOKEN");
    Receive(":bob!bob@tmi.twitch.tv PRIVMSG #streamer :!link " + fresh);
    EXPECT_NE(QXViewerIdOf("bob"), second.GetId());
    mClock->AdvanceMs(600000);
    Receive(":bob!bob@tmi.twitch.tv PRIVMSG #streamer :!link " + fresh);
    EXPECT_EQ(QXViewerIdOf("bob"), second.GetId());
    // One Twitch account per viewer: linking a second one to the same viewer changes nothing.
    ASSERT_TRUE(reloaded.SelectById(owner.GetId()));
    Receive(":cid!cid@tmi.twitch.tv PRIVMSG #streamer :!link " + std::string(reloaded.mToken.Get().GetString()));
    EXPECT_NE(QXViewerIdOf("cid"), owner.GetId());
    EXPECT_NE(QXViewerIdOf("cid"), 0u);
}

}  // namespace

namespace {

// The chat line's colour is read straight from the tag text; it must agree with the tag reader.
TEST(TwitchTagValue, AgreesWithTheTagReader) {
    const char* cases[] = {"@color=#00FF00;a=1", "@badges=;color=#00FF00", "@a=1;color=;b=2", "@a=1;color=#1;color=#2",
                           "@a=1;color", "@a=1;colour=#3;color=#4=5", "", "@color", "@a=1;color=#ABC;"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        tAutoRefCount<cConfig> tags(cConfig::Create());
        cTwitchChatText::ParseTags(cZKString(c), *tags.Get());
        const cAssetKey key = cAssetKey::FromText("color");
        const std::string want = tags->IsSwitchPresent(key) ? tags->GetString(key).GetString() : "";
        EXPECT_EQ(std::string(cTwitchChatText::TagValue(cZKString(c), "color").GetString()), want);
    }
}

}  // namespace
