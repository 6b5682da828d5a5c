// The plugin's lifecycle, the road of a chat line through the real event handler, the waiver
// tokens and the settings page.
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_cases_test_support.h"
#include "../src/qxmod_keys.h"
#include "config.h"
#include "dbstatementsqlite.h"
#include "qxmod_test_support.h"
#include "twitchmessage.h"

using namespace qxmodtest;

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(ModTest, FirstStartWritesTheDefaultsOnceAndReadsTheListFiles) {
    // The CRLF line ends and the blank line inside the list must not matter: the file still has to
    // give exactly two emotes.
    WriteFolderFile("emotes.txt", "[\r\n\"Kappa\",\r\n\r\n\"LUL\"\n]\n");
    // The number in the middle ends the walk, so "bad" is kept and "worse" is not reached. The
    // start still succeeds, because a broken list file is logged and does not count as a startup
    // failure.
    WriteFolderFile("ews.txt", "[\"bad\", 5, \"worse\"]\n");
    ASSERT_TRUE(StartPlugin());
    cIConfig* c = mMod->GetConfig();
    // The fallback passed to each getter here differs from the expected value (0 against 2, false
    // against true, true against false). A default that was not written would therefore fail the
    // check and not be hidden by the fallback.
    EXPECT_EQ(c->GetUint32(cAssetKey::FromText("slowRate"), 0), 2u);
    EXPECT_STREQ(c->GetString(cAssetKey::FromText("emoteFilterFile")).GetString(), "emotes.txt");
    EXPECT_TRUE(c->GetBool(cAssetKey::FromText("enableChat"), false));
    EXPECT_FALSE(c->GetBool(cAssetKey::FromText("pluginEnabled"), true));
    EXPECT_STREQ(c->GetString(cAssetKey::FromText("linkFilterMsg")).GetString(), "$(name) is a link spammer");
    ASSERT_EQ(mMod->GetEmotes().size(), 2u);
    EXPECT_STREQ(mMod->GetEmotes()[1].GetString(), "LUL");
    EXPECT_TRUE(LogContains("cQXMod::LoadEmotes() found 2"));
    ASSERT_EQ(mMod->GetEWSWords().size(), 1u);  // the walk stops at the number
    EXPECT_TRUE(LogContains("cQXMod::LoadEWS() failed due to corruped data"));
    Json::Value stats;
    mMod->GetStatsJson(stats);
    EXPECT_EQ(stats["enabled"], false);

    // A stored value survives; the next start writes no defaults and reads no file.
    SetU("slowRate", 9);
    Set("ewsEnableAlert", true);
    // The changed values must be in storage before the stop, because the second start has to find
    // a saved configuration and skip its first-run work.
    ASSERT_TRUE(mMod->GetConfig()->Save());
    StopPlugin();
    // The file now names another emote. Reading Kappa back below proves that the list comes from
    // the stored configuration, because a second read of the file would give one entry, "Other".
    WriteFolderFile("emotes.txt", "[\"Other\"]");
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(mMod->GetConfig()->GetUint32(cAssetKey::FromText("slowRate"), 0), 9u);
    EXPECT_TRUE(mMod->GetConfig()->GetBool(cAssetKey::FromText("ewsEnableAlert"), false));
    ASSERT_EQ(mMod->GetEmotes().size(), 2u);
    EXPECT_STREQ(mMod->GetEmotes()[0].GetString(), "Kappa");
}

TEST_F(ModTest, ShutdownRemovesTokensRoutesAndSubscriptions) {
    ASSERT_TRUE(StartPlugin());
    // Counts only the URLs under the plugin's own prefix, so routes registered by others do not
    // disturb the result. It is called both before and after the stop.
    auto routes = [this] {
        int n = 0;
        mHttpd->ForEachUrl([&n](const cZKString& r) { n += r.StartsWith(cZKString("/plugin/qxmod/")) ? 1 : 0; });
        return n;
    };
    EXPECT_EQ(routes(), 2);
    for (const char* t : {"qxmod_waiver", "qxmod_reqwaiver", "qxmod_lasturl", "qxmod_moderate"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(t)), 1u) << t;
    StopPlugin();
    EXPECT_EQ(routes(), 0);
    for (const char* t : {"qxmod_waiver", "qxmod_reqwaiver", "qxmod_lasturl", "qxmod_moderate"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(t)), 0u) << t;
    // A token that is no longer registered expands to nothing. The brackets show that the text
    // around it is still delivered and that only the call has vanished.
    EXPECT_EQ(Expand("[$(qxmod_waiver,link,alice,30)]"), "[]");
    // No subscriber of moderation is left: an unmarked line reaches the others unmarked.
    tAutoRefCount<cChannelMsg> m = Chat(1, "x", "hello");
    EXPECT_FALSE(m->HasFlag(kChannelMsgModerated));
    // With the plugin gone the line still travels on to the other subscribers. Only the mark is
    // missing.
    EXPECT_EQ(mOthers->mMsgs.size(), 1u);
}

namespace {
// Runs the same fixture without the script service, which the plugin needs to register its tokens,
// so that the start has to fail.
class ModNoScript : public ModTest {
protected:
    bool WantScript() const override { return false; }
};
}  // namespace

TEST_F(ModNoScript, InitFailsAndRegistersNothing) {
    EXPECT_FALSE(StartPlugin());
    // Counts every registered URL and not just the plugin's prefix: a failed start must not leave
    // any route behind.
    int n = 0;
    mHttpd->ForEachUrl([&n](const cZKString&) { ++n; });
    EXPECT_EQ(n, 0);
    mMod = nullptr;
}

// ---------------------------------------------------------------------------------------------
// A chat line through the event handler

namespace {

// Fixture for tests that send chat lines through a running, enabled plugin, with one viewer for
// each role the filters treat differently. The lines go through the event handler, so a test reads
// the outcome from the moderated flag, from the recorded notices and from the moderation events.
class ModChat : public ModTest {
protected:
    void SetUp() override {
        ModTest::SetUp();
        ASSERT_TRUE(StartPlugin());
        // The first-run value is off, and a plugin that is off marks each line as moderated
        // without filtering it. Without this line the filter tests would see nothing being caught.
        Set("pluginEnabled", true);
        mViewer = AddViewer("carl", kRoleViewer);
        // Roles are bits that add up: the follower and the moderator also carry the viewer bit.
        // The filters must therefore look at the higher roles and not only at whether the viewer
        // bit is set.
        mFollower = AddViewer("fiona", kRoleViewer | kRoleFollower);
        mMod_ = AddViewer("mona", kRoleViewer | kRoleModerator);
    }
    // Counts how often a text reached the two recorders behind the plugin. A line that passes once
    // gives 2, one for each recorder, and a line whose delivery the plugin ended gives 0.
    size_t SeenByLater(const std::string& text) const {
        size_t n = 0;
        for (const auto* r : {mCommands.Get(), mOthers.Get()})
            n += std::count_if(r->mMsgs.begin(), r->mMsgs.end(), [&](const cSeen& s) { return s.text == text; });
        return n;
    }
    // Database ids of the three viewers. mMod_ is the moderator's id and must not be confused with
    // mMod, the plugin under test.
    uint32 mViewer = 0, mFollower = 0, mMod_ = 0;
};

}  // namespace

TEST_F(ModChat, APlainViewersLinkIsTimedOutAndEndsTheDelivery) {
    Set("linkFilterViewer", true);
    // The timeout has to be above zero for a hit to count: a hit with a timeout of zero leaves the
    // line to the next filter.
    SetU("linkFilterTimeout", 30);
    tAutoRefCount<cChannelMsg> m = Chat(mViewer, "carl", "go to example.com now");
    EXPECT_FALSE(m->HasFlag(kChannelMsgModerated));
    EXPECT_EQ(SeenByLater("go to example.com now"), 0u);
    ASSERT_EQ(mOthers->mMods.size(), 1u);
    // Action 1 is a timeout. The moderate token uses the same numbers, with 2 for a ban and 3 for
    // an unban.
    EXPECT_EQ(mOthers->mMods[0].action, 1u);
    EXPECT_EQ(mOthers->mMods[0].duration, 30u);
    // The event names the bot's own service as its sender and carries the service the chat line
    // came from as its target, so that the right chat service can act on it.
    EXPECT_EQ(mOthers->mMods[0].service, "qx");
    EXPECT_EQ(mOthers->mMods[0].target, "qxtwitch");
    EXPECT_EQ(mOthers->mMods[0].nick, "carl");
    EXPECT_EQ(mOthers->mMods[0].viewerId, mViewer);
    const std::vector<cSeen> notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "carl is a link spammer");
    EXPECT_EQ(notices[0].flags, 3u);
    EXPECT_EQ(notices[0].target, "qxtwitch");
    EXPECT_EQ(mMod->GetLastUrl().Length(), 0u);  // not allowed, not remembered
}

// The whole message is checked: a Twitch line of 500 emoji (2,000 bytes) with full tags and a link
// at its end, read whole by the chat parser, and a longer message of another service whose link
// comes after its first 4 KiB.
TEST_F(ModChat, ALinkAtTheEndOfALongMessageIsFoundAndTimedOut) {
    Set("linkFilterViewer", true);
    SetU("linkFilterTimeout", 30);
    std::string emoji;
    // Each emoji takes four bytes, so 490 of them fill 1,960 bytes and the link starts only after
    // them. A check that stops early, or that counts characters where it should count bytes, would
    // miss it.
    for (int i = 0; i < 490; ++i) emoji += "\xF0\x9F\x98\x80";
    const std::string tags = "@badge-info=;client-nonce=" + std::string(1000, 'n') + ";display-name=carl";
    const std::string twitchLine = tags + " :carl!carl@carl.tmi.twitch.tv PRIVMSG #stream :" + emoji + " https://e.co/x";
    cTwitchMessage m;
    ASSERT_EQ(ParseIRCLine(cZKString(twitchLine.c_str(), twitchLine.size()), m), 0);
    ASSERT_EQ(m.mCommandId, uint32(cTwitchMessage::kPrivMsg));
    ASSERT_FALSE(m.mParams.empty());
    // The parser keeps the colon that introduces the last IRC parameter. It is skipped here, and
    // the length is reduced by one to match. The comparison below confirms that exactly one
    // character had to go.
    const std::string twitchText(m.mParams.back().GetString() + 1, m.mParams.back().Length() - 1);
    // In the second text the link starts at offset 5,005: 5,000 letters and then the five
    // characters of " see ".
    const std::string texts[] = {twitchText, std::string(5000, 'w') + " see https://e.co/y"};
    ASSERT_EQ(texts[0], emoji + " https://e.co/x") << "the chat parser passes the message whole";
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        // The recorder keeps its events between rounds, so it is emptied here. Otherwise the count
        // of one below would fail on the second text.
        mOthers->mMods.clear();
        Chat(mViewer, "carl", text.c_str());
        EXPECT_EQ(SeenByLater(text), 0u);
        ASSERT_EQ(mOthers->mMods.size(), 1u);
        EXPECT_EQ(mOthers->mMods[0].action, 1u);
        EXPECT_EQ(mOthers->mMods[0].duration, 30u);
        EXPECT_EQ(mOthers->mMods[0].nick, "carl");
    }
}

TEST_F(ModChat, TwoOffendersInOneTickKeepTheirOwnNamesLiterally) {
    Set("linkFilterViewer", true);
    SetU("linkFilterTimeout", 30);
    SetS("linkFilterMsg", "$(name) posted a link, $(name)!");
    // This nick is itself a valid token call. If the notice were expanded after the name is put
    // in, it would grant "evil" a link waiver for 99 seconds, which the waiver count at the end
    // would show.
    const uint32 evil = AddViewer("$(qxmod_waiver,link,evil,99)", kRoleViewer, "qxyoutube");
    for (auto [id, nick, service] : {std::tuple{mViewer, "carl", "qxtwitch"},
                                     std::tuple{evil, "$(qxmod_waiver,link,evil,99)", "qxyoutube"}}) {
        // The events are built by hand and only posted here. A single Deliver afterwards handles
        // both, so the second hit arrives while the first one's notice may still be pending and
        // must not take over its name or service.
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = service;
        m->mViewerId = id;
        m->mNick = nick;
        m->mText = "see a.com";
        ASSERT_TRUE(mEvents->PostEvent(m.Get()));
    }
    Deliver();
    const std::vector<cSeen> notices = Notices();
    ASSERT_EQ(notices.size(), 2u);
    // Both places of $(name) in the message are filled, not just the first.
    EXPECT_EQ(notices[0].text, "carl posted a link, carl!");
    EXPECT_EQ(notices[0].target, "qxtwitch");
    EXPECT_EQ(notices[1].text, "$(qxmod_waiver,link,evil,99) posted a link, $(qxmod_waiver,link,evil,99)!");
    EXPECT_EQ(notices[1].target, "qxyoutube");
    for (const cSeen& n : notices) {
        EXPECT_EQ(n.service, "qx");
        // The notices go out without the template flag, as their text already holds a nick chosen
        // by a viewer and is meant to be shown as it stands.
        EXPECT_FALSE(n.flags & kChannelMsgTemplate);
    }
    EXPECT_EQ(mMod->GetWaiverCount(), 0u);  // the nick was never run
    EXPECT_EQ(mOthers->mMods.size(), 2u);
}

TEST_F(ModChat, FollowersPassAndWaiversAllowLinks) {
    Set("linkFilterViewer", true);
    SetU("linkFilterTimeout", 30);
    // Only the switch for plain viewers is on, so the follower's link passes. It reaches both
    // recorders but is not kept as the last URL, while carl's link under a waiver is kept further
    // down.
    tAutoRefCount<cChannelMsg> m = Chat(mFollower, "fiona", "see example.com");
    EXPECT_TRUE(m->HasFlag(kChannelMsgModerated));
    EXPECT_EQ(SeenByLater("see example.com"), 2u);
    EXPECT_TRUE(mOthers->mMods.empty());
    EXPECT_EQ(mMod->GetLastUrl().Length(), 0u);

    EXPECT_EQ(Expand("$(qxmod_waiver,link,carl,30)"), "Granted a Link waiver to carl for 30 seconds.");
    m = Chat(mViewer, "carl", "see example.org");
    EXPECT_TRUE(m->HasFlag(kChannelMsgModerated));
    EXPECT_STREQ(mMod->GetLastUrl().GetString(), "example.org");
    // The waiver is for "carl" exactly.
    m = Chat(mViewer, "Carl", "see example.org");
    EXPECT_FALSE(m->HasFlag(kChannelMsgModerated));
}

// The viewer lookup of every chat line runs on a statement the plugin keeps: a hundred lines
// prepare nothing once the first has run.
TEST_F(ModChat, ChatLinesLookTheirViewerUpOnAKeptStatement) {
    // The first line may prepare the lookup statement, so it runs before the counter is read.
    EXPECT_TRUE(Chat(mViewer, "carl", "hello")->HasFlag(kChannelMsgModerated));
    // The counter is shared by all statements of the process and has already grown during setup,
    // so only its difference says anything.
    const uint64 before = cDBStatementSQLite::GetPrepareCount();
    // Alternating between two viewers gives the statement a different id for each line.
    // Remembering just the last viewer would not be enough to pass without running the lookup
    // again.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(Chat(i % 2 ? mViewer : mMod_, "carl", "hello")->HasFlag(kChannelMsgModerated));
    EXPECT_EQ(cDBStatementSQLite::GetPrepareCount() - before, 0u) << "statements prepared for 100 lines";
}

TEST_F(ModChat, ModeratorsAreExemptUnlessFilteredAndTheDisabledPluginMarksAll) {
    Set("verboseFilterSub", true);
    // "long line" has nine characters, well over the limit of three, so each line below would be
    // caught if the filter were applied to its sender.
    SetU("verboseFilterLimit", 3);
    SetU("verboseFilterTimeout", 5);
    EXPECT_TRUE(Chat(mMod_, "mona", "long line")->HasFlag(kChannelMsgModerated));
    // The switch for subscribers is already on, but it reaches a moderator only once this setting
    // lifts the exemption. The same line from the same sender is then caught.
    Set("modFilterEnabled", true);
    EXPECT_FALSE(Chat(mMod_, "mona", "long line")->HasFlag(kChannelMsgModerated));
    // Unknown viewer: let through.
    EXPECT_TRUE(Chat(999, "ghost", "long line")->HasFlag(kChannelMsgModerated));
    EXPECT_TRUE(LogContains("cQXMod::OnChannelMsg() viewer not found"));
    // Empty text: neither moderated nor marked.
    EXPECT_FALSE(Chat(mViewer, "carl", "")->HasFlag(kChannelMsgModerated));
    Set("pluginEnabled", false);
    // The line is longer than the limit, yet it passes marked as moderated: a plugin that is off
    // must still set the flag, or the subscribers after it could not tell the line from an
    // unchecked one.
    EXPECT_TRUE(Chat(mViewer, "carl", "long line")->HasFlag(kChannelMsgModerated));
}

TEST_F(ModChat, AZeroTimeoutHitLetsTheNextFilterDecide) {
    // The caps timeout is deliberately not set. HELLO breaks the caps limits both times, but that
    // hit carries no penalty and must not stop the spam filter from being asked.
    Set("capsFilterSub", true);
    SetU("capsFilterLimit", 50);
    SetU("capsFilterThreshold", 1);  // a zero threshold would be no filter
    Set("spamFilterSub", true);
    SetU("spamFilterTimeout", 30);
    mMod->GetConfig()->SetUint64(cAssetKey::FromText("spamFilterThreshold"), 0);
    // The first HELLO has no earlier line to repeat, so the spam filter has no objection and the
    // line passes.
    EXPECT_TRUE(Chat(mViewer, "carl", "HELLO")->HasFlag(kChannelMsgModerated));
    mNowMs += 5;
    // The same text five milliseconds later is a repeat. The spam filter decides, as the notice
    // text and the 30 seconds below show.
    EXPECT_FALSE(Chat(mViewer, "carl", "HELLO")->HasFlag(kChannelMsgModerated));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].text, "carl is a spam spammer");
    EXPECT_EQ(mOthers->mMods.back().duration, 30u);
}

// The first-run values (limit 0, threshold 0) are no caps filter: a timeout set on the page
// catches nobody for one capital letter; the page can still set the filter.
TEST_F(ModChat, TheFirstRunCapsValuesTimeOutNobody) {
    // Only the switch and the timeout are set. The limit and the threshold keep their first-run
    // zeros, and the timeout alone must not turn them into a filter that catches any capital
    // letter.
    Set("capsFilterViewer", true);
    SetU("capsFilterTimeout", 60);
    EXPECT_TRUE(Chat(mViewer, "carl", "Hello there")->HasFlag(kChannelMsgModerated));
    EXPECT_TRUE(Chat(mViewer, "carl", "LOUD")->HasFlag(kChannelMsgModerated));
    EXPECT_TRUE(Notices().empty());
    SetU("capsFilterLimit", 50);
    SetU("capsFilterThreshold", 3);
    // With a limit of 50 and a threshold of 3, "Hello there" has one capital and stays below the
    // threshold. LOUD has four capitals and nothing else, so it breaks both.
    EXPECT_TRUE(Chat(mViewer, "carl", "Hello there")->HasFlag(kChannelMsgModerated));
    EXPECT_FALSE(Chat(mViewer, "carl", "LOUD")->HasFlag(kChannelMsgModerated));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(mOthers->mMods.back().duration, 60u);
}

TEST_F(ModChat, AnExpiredWaiverIsAnnouncedAndTheFilterApplies) {
    Set("capsFilterViewer", true);
    SetU("capsFilterLimit", 50);
    SetU("capsFilterThreshold", 3);  // a zero threshold would be no filter
    SetU("capsFilterTimeout", 60);
    cZKString none;
    tAutoRefCount<cIConfig> ctx(cConfig::Create());
    // The waiver remembers the service it was granted on. Nothing else tells the plugin where to
    // announce the end of the waiver, and the first notice below is checked for this target.
    ctx->SetString(cAssetKey::FromText("service"), "qxtwitch");
    EXPECT_EQ(Expand("$(qxmod_waiver,caps,carl,5)", ctx.Get()), "Granted a CAPS waiver to carl for 5 seconds.");
    EXPECT_TRUE(Chat(mViewer, "carl", "LOUD")->HasFlag(kChannelMsgModerated));
    // Fifteen seconds are well past the five granted. Update is not called in between, so it is
    // the chat line itself that finds the waiver expired.
    mNowMs += 15000;
    EXPECT_FALSE(Chat(mViewer, "carl", "LOUD")->HasFlag(kChannelMsgModerated));
    const std::vector<cSeen> notices = Notices();
    ASSERT_EQ(notices.size(), 2u);
    // The order matters: the expiry is announced first and the penalty follows, so that the viewer
    // can see why a line that passed a moment ago is now caught.
    EXPECT_EQ(notices[0].text, "CAPS waiver for carl has expired.");
    EXPECT_EQ(notices[0].target, "qxtwitch");
    EXPECT_EQ(notices[1].text, "carl is a caps spammer");
    EXPECT_EQ(mMod->GetWaiverCount(), 0u);
}

TEST_F(ModChat, TheWordListAlertRunsTheStreamersCommandAtMostOncePerInterval) {
    SetS("ewsWordList", "[\"bad\"]");
    // Setting the configuration value alone does not change the words in use. This call parses the
    // stored text into the list that chat lines are compared with.
    mMod->FirstInitEWSWordList();
    Set("ewsEnableAlert", true);
    // The switch for subscribers also covers the roles below it: both carl, a plain viewer, and
    // fiona, a follower, raise an alert in this test.
    Set("ewsFilterSub", true);
    mMod->GetConfig()->SetUint64(cAssetKey::FromText("ewsDelayInterval"), 60);
    // A word from the list raises an alert but does not hold the line back, so it is still marked
    // as moderated and nobody is timed out.
    EXPECT_TRUE(Chat(mViewer, "carl", "so bad")->HasFlag(kChannelMsgModerated));
    EXPECT_TRUE(Chat(mViewer, "carl", "so bad")->HasFlag(kChannelMsgModerated));
    // The interval is 60 seconds. The second line fell inside it and raised nothing. At 61 seconds
    // the next alert is due, which makes two alerts for three lines.
    mNowSeconds += 61;
    // The word is found inside a longer one: "badness" contains "bad".
    Chat(mFollower, "fiona", "badness");
    std::vector<cSeen> alerts = Notices();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].text, "!ews carl");
    EXPECT_EQ(alerts[0].flags, 33u);
    EXPECT_EQ(alerts[1].text, "!ews fiona");
    EXPECT_TRUE(mOthers->mMods.empty());
}

TEST_F(ModChat, HousekeepingDropsOneExpiredWaiverAndRequestPerSecond) {
    EXPECT_EQ(Expand("$(qxmod_waiver,caps,a,1)$(qxmod_waiver,caps,b,1)"),
              "Granted a CAPS waiver to a for 1 seconds.Granted a CAPS waiver to b for 1 seconds.");
    // The request token takes the viewer's name from the context. The same viewer may queue two
    // requests, as repeated ones are not merged.
    tAutoRefCount<cIConfig> ctx(cConfig::Create());
    ctx->SetString(cAssetKey::FromText("viewername"), "r");
    Expand("$(qxmod_reqwaiver,link)$(qxmod_reqwaiver,link)", ctx.Get());
    EXPECT_EQ(mMod->GetRequestCount(), 2u);
    // 61 seconds are past the one-second waivers and also past the time a request may wait, so all
    // four entries are due at once. Still, a single Update removes just one of each kind.
    mNowMs += 61000;
    mMod->Update(1, 0.0f);
    EXPECT_EQ(mMod->GetWaiverCount(), 1u);
    EXPECT_EQ(mMod->GetRequestCount(), 1u);
    mMod->Update(2, 0.0f);  // within the second: nothing
    EXPECT_EQ(mMod->GetWaiverCount(), 1u);
    // The clock has to move by more than a second before Update does its next round. The frame
    // number passed to it makes no difference.
    mNowMs += 1001;
    mMod->Update(3, 0.0f);
    EXPECT_EQ(mMod->GetWaiverCount(), 0u);
    EXPECT_EQ(mMod->GetRequestCount(), 0u);
    // Unlike a waiver found expired by a chat line, the ones removed here end without a notice.
    EXPECT_TRUE(Notices().empty());
}

// ---------------------------------------------------------------------------------------------
// Tokens

TEST_F(ModChat, WaiverGrantsAndRequests) {
    // Without arguments the token grants the oldest waiting request. The queue is empty here, and
    // the reply says so.
    EXPECT_EQ(Expand("$(qxmod_waiver)"), "Granted nobody nothing.");
    tAutoRefCount<cIConfig> ctx(cConfig::Create());
    ctx->SetString(cAssetKey::FromText("viewername"), "alice");
    EXPECT_EQ(Expand("$(qxmod_reqwaiver,caps)", ctx.Get()), "/me alice has requested a caps waiver.");
    ctx->SetString(cAssetKey::FromText("viewername"), "bob");
    // The type is recognised in any case but repeated as the viewer typed it, hence LINK here and
    // caps above.
    EXPECT_EQ(Expand("$(qxmod_reqwaiver,LINK)", ctx.Get()), "/me bob has requested a LINK waiver.");
    // There is no waiver to request for the colour filter. The token gives an empty text and the
    // queue does not grow, as the count of two below confirms.
    EXPECT_EQ(Expand("$(qxmod_reqwaiver,colour)", ctx.Get()), "");
    // A grant with its arguments written out goes straight to the named viewer and does not use up
    // a waiting request.
    EXPECT_EQ(Expand("$(qxmod_waiver,symbols,carol,120)"), "Granted a Symbols waiver to carol for 120 seconds.");
    EXPECT_EQ(mMod->GetRequestCount(), 2u);
    // Requests are served in the order they came: alice asked first, so she gets the waiver, with
    // 60 seconds as the default. Bob's request stays in the queue.
    EXPECT_EQ(Expand("$(qxmod_waiver)"), "Granted a CAPS waiver to alice for 60 seconds.");
    EXPECT_EQ(mMod->GetRequestCount(), 1u);
    EXPECT_EQ(Expand("$(qxmod_waiver,nonsense,dave,60)"), "Granted a  waiver to dave for 60 seconds.");
    // A duration of 0 is refused and leaves the queue alone.
    EXPECT_EQ(Expand("$(qxmod_waiver,link,erin,0)"), "A waiver needs a duration of at least one second.");
    EXPECT_EQ(mMod->GetRequestCount(), 1u);
    // The queue holds ten requests at most.
    for (int i = 0; i < 9; ++i) EXPECT_NE(Expand("$(qxmod_reqwaiver,spam)", ctx.Get()), "");
    EXPECT_EQ(mMod->GetRequestCount(), 10u);
    EXPECT_EQ(Expand("$(qxmod_reqwaiver,spam)", ctx.Get()), "");
    EXPECT_EQ(mMod->GetRequestCount(), 10u);
}

TEST_F(ModChat, ModerateChecksTheCallerAndTheAction) {
    const uint32 streamer = AddViewer("star", kRoleStreamer);
    // The same nick exists on two services with different ids. The event must carry the id from
    // the service named in the context, not that of the first match.
    AddViewer("troll", kRoleViewer, "qxyoutube");
    const uint32 trollTwitch = AddViewer("troll", kRoleViewer, "qxtwitch");
    // One call of the token with its expected event. An action of 0 stands for a call that must
    // send nothing: an unknown or unprivileged caller, or an action name in the wrong case. A
    // timeout without a duration expects 10 seconds.
    struct Case {
        uint32 caller;
        const char* call;
        uint32 action, duration;
    } cases[] = {
        {mMod_, "$(qxmod_moderate,troll,timeout)", 1, 10},
        {streamer, "$(qxmod_moderate,troll,timeout,45)", 1, 45},
        {0, "$(qxmod_moderate,troll,ban)", 2, 0},
        {mMod_, "$(qxmod_moderate,troll,unban)", 3, 0},
        {mMod_, "$(qxmod_moderate,troll,Ban)", 0, 0},
        {mViewer, "$(qxmod_moderate,troll,ban)", 0, 0},
        {12345, "$(qxmod_moderate,troll,ban)", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        mOthers->mMods.clear();
        tAutoRefCount<cIConfig> ctx(cConfig::Create());
        // A caller id of 0 means that no viewer made the call, and the ban is allowed. An id that
        // is set but not found in the database, 12345, is refused.
        ctx->SetUint32(cAssetKey::FromText("viewerid"), c.caller);
        ctx->SetString(cAssetKey::FromText("service"), "qxtwitch");
        // The token gives an empty text whether it acts or refuses, so only the recorded events
        // tell the two apart.
        EXPECT_EQ(Expand(c.call, ctx.Get()), "");
        if (c.action == 0) {
            EXPECT_TRUE(mOthers->mMods.empty());
            continue;
        }
        ASSERT_EQ(mOthers->mMods.size(), 1u);
        EXPECT_EQ(mOthers->mMods[0].action, c.action);
        EXPECT_EQ(mOthers->mMods[0].duration, c.duration);
        EXPECT_EQ(mOthers->mMods[0].target, "qxtwitch");
        EXPECT_EQ(mOthers->mMods[0].viewerId, trollTwitch);
        EXPECT_EQ(mOthers->mMods[0].nick, "troll");
    }
}

TEST_F(ModChat, LastUrlOpensOnlyWebLinksThroughTheStreamersLauncher) {
    // The reply is the same whether or not a link was opened. The checks below therefore rely on
    // the log and on the stored URL.
    EXPECT_EQ(Expand("$(qxmod_lasturl)"), "loaded url");
    Chat(mViewer, "carl", "look at example.com/page");
    EXPECT_STREQ(mMod->GetLastUrl().GetString(), "example.com/page");
    // No launcher set: nothing is opened and the log says so.
    EXPECT_EQ(Expand("$(qxmod_lasturl)"), "loaded url");
    EXPECT_STREQ(mMod->GetLastUrl().GetString(), "http://example.com/page");
    EXPECT_TRUE(LogContains("no launcher set"));
    // A launcher gets the link as one argument.
    const std::string script = Path("launch.sh");
    const std::string out = Path("launched.txt");
    // The plugin's folder lies two levels below the test's directory, where the script has to be.
    // The script writes only its first argument, so a link that was split into several would come
    // out short.
    WriteFolderFile("../../launch.sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + out + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    SetS("qxmod_url_launcher", script.c_str());
    EXPECT_EQ(Expand("$(qxmod_lasturl)"), "loaded url");
    // The launcher runs beside the bot, which does not wait for it.
    for (int i = 0; i < 2000 && dbtest::ReadFileBytes(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dbtest::ReadFileBytes(out), "http://example.com/page");
    // A viewer may not; another scheme is never opened.
    std::remove(out.c_str());
    tAutoRefCount<cIConfig> ctx(cConfig::Create());
    ctx->SetUint32(cAssetKey::FromText("viewerid"), mViewer);
    EXPECT_EQ(Expand("$(qxmod_lasturl)", ctx.Get()), "loaded url");
    EXPECT_TRUE(LogContains("refused: the caller is neither moderator nor streamer"));
    // A link with another scheme is still remembered as the last URL. It is refused only when it
    // is about to be opened.
    Chat(mViewer, "carl", "file://etc/passwd;x");
    EXPECT_STREQ(mMod->GetLastUrl().GetString(), "file://etc/passwd;x");
    EXPECT_EQ(Expand("$(qxmod_lasturl)"), "loaded url");
    EXPECT_TRUE(LogContains("not opened: only http and https links are"));
}

// ---------------------------------------------------------------------------------------------
// Settings page

namespace {

// Fixture for the settings page. It hands transactions directly to the plugin's HTTP handler, so
// no server or socket takes part, and reads the answer back as JSON.
class ModSettings : public ModTest {
protected:
    void SetUp() override {
        ModTest::SetUp();
        // The fake has to be in place before the plugin starts. It records the chat commands that
        // a save sends, and the tests compare those lines.
        mApp->mTwitch = new ZK_NEW(kMemMisc, "cFakeTwitch") qxmodtest::cFakeTwitch();
        ASSERT_TRUE(StartPlugin());
    }
    // Returns the parsed answer. The optional result receives the handler's own return value,
    // which tells whether the plugin took the request at all.
    Json::Value Get(const char* url = "/plugin/qxmod/data/plugin", uint32* result = nullptr) {
        tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
        t->mRequest.mMethod = cZKHttpRequest::kMethodGet;
        t->mRequest.mUrl = url;
        const uint32 r = mMod->OnHttp(t.Get());
        if (result) *result = r;
        Json::Value v;
        t->mResponseBody.ToJson(v);
        return v;
    }
    // The page's form: what the data route shows, without the two members the plugin works out
    // itself (which filters act, the alert's id).
    qxtest::cFormUnderTest Form() {
        // Gives the shared form checks a way to post a body and a way to read the settings back,
        // so that they can compare the state before and after each edit.
        return {[this](const std::string& body, bool form) {
                    return qxtest::PostTo([this](cHttpTransaction* t) { return mMod->OnHttp(t); },
                                          "/plugin/qxmod/config/plugin", body, form);
                },
                [this] {
                    Json::Value shown = Get();
                    shown.removeMember("acting");
                    shown["display"].removeMember("overlayId");
                    return shown;
                },
                "Update Mod Plugin Setup", ""};
    }
    Json::Value Post(const std::string& body, const char* url = "/plugin/qxmod/config/plugin", uint32* result = nullptr) {
        tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
        t->mRequest.mMethod = cZKHttpRequest::kMethodPost;
        t->mRequest.mUrl = url;
        t->mRequest.mBody = body.c_str();
        const uint32 r = mMod->OnHttp(t.Get());
        if (result) *result = r;
        Json::Value v;
        t->mResponseBody.ToJson(v);
        return v;
    }
};

}  // namespace

TEST_F(ModSettings, TheSettingsReadHasTheNestedShape) {
    Json::Value v = Get();
    EXPECT_EQ(v["pluginEnabled"], false);
    EXPECT_EQ(v["display"]["enableChat"], true);
    // Without the overlay plugin there is no alert to name. The id then has all 32 bits set, which
    // cannot be confused with a real alert such as number 40 below.
    EXPECT_EQ(v["display"]["overlayId"].asUInt(), 4294967295u);
    EXPECT_EQ(v["module"]["slowRate"].asUInt(), 2u);
    for (const char* s : {"ews", "link", "caps", "spam", "symbol", "emote", "colour", "verbose"}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(v[s]["permissions"].isArray());
        // The permissions are one object inside a list, because the page posts them back under
        // names such as link[permissions][0][forViewer].
        ASSERT_EQ(v[s]["permissions"].size(), 1u);
        EXPECT_EQ(v[s]["permissions"][0]["forViewer"], false);
        EXPECT_TRUE(v[s]["permissions"][0].isMember("forSub"));
    }
    EXPECT_EQ(v["link"]["linkFilterMsg"], "$(name) is a link spammer");
    EXPECT_FALSE(v["link"].isMember("linkFilterLimit"));
    EXPECT_EQ(v["emote"]["emoteFilterFile"], "emotes.txt");
    EXPECT_TRUE(v["spam"].isMember("spamFilterThreshold"));
    EXPECT_FALSE(v.isMember("ewsWordList"));
    // With the overlay plugin the "moderate" alert is found or made.
    mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxmodtest::cFakeOverlay();
    EXPECT_EQ(Get()["display"]["overlayId"].asUInt(), 40u);
    // The second read must find the alert made by the first. If reading made a new one each time,
    // the list of alerts would grow with every visit to the page.
    EXPECT_EQ(Get()["display"]["overlayId"].asUInt(), 40u);
    EXPECT_EQ(mApp->mOverlay->mAlerts.size(), 1u);
    EXPECT_EQ(mApp->mOverlay->mLastPlugin, "qxmod");
    // Starts at 7 so that the 0 below must come from the handler. Each of the two routes takes one
    // method: a GET to the config route and a POST to the data route are both left unhandled.
    uint32 r = 7;
    Get("/plugin/qxmod/config/plugin", &r);
    EXPECT_EQ(r, 0u);
    Post("{}", "/plugin/qxmod/data/plugin", &r);
    EXPECT_EQ(r, 0u);
}

TEST_F(ModSettings, APostRoundTripsAndSwitchesChatModes) {
    // A flat object whose member names are the bracketed field names. The handler maps them back
    // to the nested settings.
    Json::Value form(Json::objectValue);
    form["pluginEnabled"] = true;
    form["module[slowEnabled]"] = true;
    form["module[slowRate]"] = 30;
    form["module[r9kEnable]"] = true;
    form["link[permissions][0][forViewer]"] = true;
    form["link[linkFilterMsg]"] = "no links, $(name)";
    // A number may also arrive as text, as form fields do. It is read back below as the number 45.
    form["link[linkFilterTimeout]"] = "45";
    form["spam[spamFilterThreshold]"] = 9000;
    form["emote[emoteFilterFile]"] = "emotes.txt";
    form["ews[ewsWordList]"] = "[\"bad\",\"worse\"]";
    form["ews[ewsDelayInterval]"] = 30;
    Json::Value answer = Post(Json::FastWriter().write(form));
    EXPECT_EQ(answer["title"], "Update Mod Plugin Setup");
    EXPECT_EQ(answer["result"], "Successful");
    // Only the two modes that the post switched on are sent. The other chat modes did not change
    // and produce no line.
    EXPECT_EQ(mApp->mTwitch->mLines, (std::vector<std::string>{"/slow 30", "/r9kbeta"}));
    // The save also puts the new word list to use at once, without a restart.
    EXPECT_EQ(mMod->GetEWSWords().size(), 2u);
    Json::Value v = Get();
    EXPECT_EQ(v["pluginEnabled"], true);
    EXPECT_EQ(v["module"]["slowRate"].asUInt(), 30u);
    EXPECT_EQ(v["module"]["r9kEnable"], true);
    EXPECT_EQ(v["link"]["permissions"][0]["forViewer"], true);
    EXPECT_EQ(v["link"]["linkFilterMsg"], "no links, $(name)");
    EXPECT_EQ(v["link"]["linkFilterTimeout"].asUInt(), 45u);
    EXPECT_EQ(v["spam"]["spamFilterThreshold"].asUInt(), 9000u);
    EXPECT_EQ(v["ews"]["ewsDelayInterval"].asUInt(), 30u);
    EXPECT_EQ(v["display"]["enableChat"], true);  // no field changes it

    // Only the rate changes: nothing is sent. The saved row holds the new rate.
    mApp->mTwitch->mLines.clear();
    // The whole form is posted again with a new rate. Slow mode was already on, and a command goes
    // out when a mode is switched, not when only its rate differs.
    form["module[slowRate]"] = 10;
    Post(Json::FastWriter().write(form));
    EXPECT_TRUE(mApp->mTwitch->mLines.empty());
    // The test does not call Save itself, so the value found after the restart must have been
    // stored by the post.
    StopPlugin();
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(mMod->GetConfig()->GetUint32(cAssetKey::FromText("slowRate"), 0), 10u);

    // An empty form changes nothing and sends nothing; a rate outside its range is refused.
    const Json::Value before = Get();
    Post("{}");
    EXPECT_TRUE(mApp->mTwitch->mLines.empty());
    EXPECT_EQ(Get(), before);
    EXPECT_FALSE(mMod->GetEWSWords().empty());
    // The allowed rates run from 1 to 120. The refused value must not replace the 10 stored
    // before.
    Post(R"({"module[slowRate]":-5})");
    EXPECT_EQ(Get()["module"]["slowRate"].asUInt(), 10u);
}

// The settings page reads the nested answer and posts every value back under its bracket name
// (`ews[ewsWordList]`, `link[permissions][0][forViewer]`): a save that changes one message must
// keep everything else, the word list included.
TEST_F(ModSettings, APageSaveOfTheReadSettingsKeepsTheWordList) {
    // Written straight into the configuration, so the words in use are not parsed yet. The two
    // words counted after the save can only come from the post.
    mMod->GetConfig()->SetString(cAssetKey::FromText("ewsWordList"), "[\"bad\",\"worse\"]");
    Json::Value form(Json::objectValue);
    // Turns the nested answer into bracket names: the top level stays plain, and each level below
    // adds a pair of brackets, as in link, link[permissions], link[permissions][0],
    // link[permissions][0][forViewer]. It is a std::function because the lambda has to call itself
    // by name.
    std::function<void(const Json::Value&, const std::string&)> flatten = [&](const Json::Value& v, const std::string& name) {
        if (v.isObject()) {
            for (const std::string& m : v.getMemberNames()) flatten(v[m], name.empty() ? m : name + "[" + m + "]");
        } else if (v.isArray()) {
            for (Json::ArrayIndex i = 0; i < v.size(); ++i) flatten(v[i], name + "[" + std::to_string(i) + "]");
        } else {
            form[name] = v;
        }
    };
    const Json::Value before = Get();
    EXPECT_EQ(before["ews"]["ewsWordList"], "[\"bad\",\"worse\"]");
    // The answer also holds values the plugin works out itself, such as display[overlayId]. The
    // page posts them back with the rest, and the save must accept them.
    flatten(before, "");
    form["link[linkFilterMsg]"] = "links wait, $(name)";
    EXPECT_EQ(Post(Json::FastWriter().write(form))["result"], "Successful");
    const Json::Value after = Get();
    EXPECT_EQ(after["ews"]["ewsWordList"], "[\"bad\",\"worse\"]");
    EXPECT_EQ(mMod->GetEWSWords().size(), 2u);
    EXPECT_EQ(after["link"]["linkFilterMsg"], "links wait, $(name)");
    // Puts the one changed message back to its old text. The two answers must then be equal in
    // full, so an unwanted change to any other setting shows up too.
    Json::Value same = after;
    same["link"]["linkFilterMsg"] = before["link"]["linkFilterMsg"];
    EXPECT_EQ(same, before);
}

TEST_F(ModSettings, BadBodiesAndEmoteFileNamesAreRefused) {
    EXPECT_EQ(Post("not json")["result"], "Failed");
    // This body is valid JSON but a list, while the handler needs an object with named fields.
    EXPECT_EQ(Post("[1,2]")["result"], "Failed");
    for (const char* name : {"../x", "/etc/passwd", "..", "a/b.txt"}) {
        SCOPED_TRACE(name);
        Json::Value form(Json::objectValue);
        form["emote[emoteFilterFile]"] = name;
        // A good field travels with the bad file name. It must stay unapplied, which shows that
        // the post is refused as a whole and not field by field.
        form["pluginEnabled"] = true;
        EXPECT_EQ(Post(Json::FastWriter().write(form))["result"], "Failed");
        EXPECT_EQ(Get()["emote"]["emoteFilterFile"], "emotes.txt");
        EXPECT_EQ(Get()["pluginEnabled"], false);
    }
    // A new plain name reloads the list from that file.
    WriteFolderFile("mine.txt", "[\"Mine\"]");
    Json::Value form(Json::objectValue);
    form["emote[emoteFilterFile]"] = "mine.txt";
    EXPECT_EQ(Post(Json::FastWriter().write(form))["result"], "Successful");
    ASSERT_EQ(mMod->GetEmotes().size(), 1u);
    EXPECT_STREQ(mMod->GetEmotes()[0].GetString(), "Mine");
}

// Every field of the page, alone: refused (400 naming it, nothing applied) or stored as posted.
TEST_F(ModSettings, EveryFieldIsRefusedOrStoredAsPosted) {
    using qxmod::kFilterKeys;
    std::vector<qxtest::cFieldEdit> edits = qxtest::FlagEdits("pluginEnabled");
    for (const char* flag : {"modFilterEnabled", "slowEnabled", "subsOnlyEnable", "r9kEnable", "emoteOnly"})
        qxtest::Append(edits, qxtest::FlagEdits(std::string("module[") + flag + "]"));
    // The range is closed at both ends: 1 and 120 seconds are still accepted.
    qxtest::Append(edits, qxtest::NumberEdits("module[slowRate]", 1, 120));
    // Walks the filters by their number, from the link filter to the word list. A filter added
    // between the two is covered here without further work.
    for (int f = qxmod::kLink; f <= qxmod::kEws; ++f) {
        const std::string section = kFilterKeys[f].mSection;
        for (const char* role : {"forViewer", "forFollow", "forSub"})
            qxtest::Append(edits, qxtest::FlagEdits(section + "[permissions][0][" + role + "]"));
        // The word list shares only the permissions with the other filters. It has no message,
        // timeout or limit of its own, and its separate fields are added after the loop.
        if (f == qxmod::kEws) continue;
        qxtest::Append(edits, qxtest::TextEdits(section + "[" + kFilterKeys[f].mMsg.GetKeyName() + "]", 500, true));
        // The upper bound is the largest 32-bit value, 4,294,967,295. It is written as a long long
        // so that values outside the range can be formed on both sides.
        qxtest::Append(edits, qxtest::NumberEdits(section + "[" + kFilterKeys[f].mTimeout.GetKeyName() + "]", 0, 0xFFFFFFFFll));
        // The link filter has no limit, because one link is enough for a hit.
        if (f != qxmod::kLink)
            qxtest::Append(edits, qxtest::NumberEdits(section + "[" + kFilterKeys[f].mLimit.GetKeyName() + "]", 0, 0xFFFFFFFFll));
        if (f == qxmod::kCaps || f == qxmod::kSpam || f == qxmod::kSymbol || f == qxmod::kColour)
            qxtest::Append(edits,
                           qxtest::NumberEdits(section + "[" + kFilterKeys[f].mThreshold.GetKeyName() + "]", 0, 0xFFFFFFFFll));
    }
    qxtest::Append(edits, qxtest::TextEdits("emote[emoteFilterFile]", 128, true));
    // An edit holds the field's name, the raw JSON to post and the value expected in the settings
    // afterwards. An empty optional means that the post must be refused.
    qxtest::Append(edits, {{"emote[emoteFilterFile]", "\"../x\"", std::nullopt}, {"emote[emoteFilterFile]", "\"a/b\"", std::nullopt}});
    qxtest::Append(edits, qxtest::FlagEdits("ews[ewsEnableAlert]"));
    qxtest::Append(edits, qxtest::NumberEdits("ews[ewsDelayInterval]", 0, 0xFFFFFFFFll));
    qxtest::Append(edits, qxtest::NumberEdits("ews[ewsAlertCmdId]", 0, 0xFFFFFFFFll));
    // The word list: a JSON list of texts, nothing else.
    const std::string list = "ews[ewsWordList]";
    // The list is posted as a text that itself contains JSON, hence the double quoting. A real
    // JSON list, a number or null in its place is refused, and so are a NUL inside a word, text
    // after the closing bracket, a byte that is not valid UTF-8 and a text of over 70,000 bytes.
    qxtest::Append(edits, {{list, qxtest::Quoted("[\"bad\", \"worse\"]"), qxtest::Quoted("[\"bad\", \"worse\"]")},
                           {list, qxtest::Quoted("[]"), qxtest::Quoted("[]")},
                           {list, qxtest::Quoted("swatting, doxx"), std::nullopt},
                           {list, qxtest::Quoted("[\"a\", 1]"), std::nullopt},
                           {list, qxtest::Quoted("{\"a\": \"b\"}"), std::nullopt},
                           {list, qxtest::Quoted("[\"a\\u0000b\"]"), std::nullopt},
                           {list, qxtest::Quoted("[\"a\"] junk"), std::nullopt},
                           {list, "\"\"", std::nullopt},
                           {list, "[\"a\"]", std::nullopt},
                           {list, "42", std::nullopt},
                           {list, "null", std::nullopt},
                           {list, qxtest::Quoted("[\"" + std::string(70000, 'x') + "\"]"), std::nullopt},
                           {list, "\"[\\\"a\xFF\\\"]\"", std::nullopt}});
    qxtest::CheckEdits(Form(), edits);
    qxtest::CheckBadBodies(Form());
}

// A word list typed as plain words is refused whole: no field of the post is applied, now or
// after a restart, and an empty post changes nothing.
TEST_F(ModSettings, AWordListNotInTheListFormChangesNothing) {
    // Starts from a working list of three words, so that a refused post which emptied or replaced
    // it would be noticed.
    ASSERT_EQ(Post(R"({"ews[ewsWordList]": "[\"a\", \"b\", \"c\"]"})")["result"], "Successful");
    ASSERT_EQ(mMod->GetEWSWords().size(), 3u);
    const Json::Value before = Get();
    Json::Value form(Json::objectValue);
    form["pluginEnabled"] = true;
    form["link[linkFilterMsg]"] = "no links";
    form["module[slowEnabled]"] = true;
    form["ews[ewsWordList]"] = "swatting, doxx";
    // Stands after the bad field, while the others stand before it. Wherever a field is placed,
    // nothing of the post may be applied.
    form["verbose[verboseFilterTimeout]"] = 30;
    const Json::Value answer = Post(Json::FastWriter().write(form));
    EXPECT_EQ(answer["result"], "Failed");
    // The message has to name the field at fault, so that the page can tell the streamer which
    // entry to correct.
    EXPECT_NE(answer["message"].asString().find("ews[ewsWordList]"), std::string::npos) << answer;
    EXPECT_EQ(Get(), before);
    // The refused post would have switched slow mode on. No command may reach the chat before all
    // fields have been checked.
    EXPECT_TRUE(mApp->mTwitch->mLines.empty());
    EXPECT_EQ(mMod->GetEWSWords().size(), 3u);
    EXPECT_EQ(Post("{}")["result"], "Successful");
    EXPECT_EQ(Get(), before);
    // The restart reads the settings from storage, so it would bring out a value that had been
    // saved but was not shown in the running plugin.
    StopPlugin();
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Get(), before);
    EXPECT_EQ(mMod->GetEWSWords().size(), 3u);
    // In the list form it is taken, and kept over a restart.
    form["ews[ewsWordList]"] = "[\"swatting\", \"doxx\"]";
    EXPECT_EQ(Post(Json::FastWriter().write(form))["result"], "Successful");
    StopPlugin();
    ASSERT_TRUE(StartPlugin());
    // The text is stored exactly as posted, with the blank after the comma, and not written anew
    // from the parsed words.
    EXPECT_EQ(Get()["ews"]["ewsWordList"], "[\"swatting\", \"doxx\"]");
    EXPECT_EQ(mMod->GetEWSWords().size(), 2u);
    EXPECT_EQ(Get()["link"]["linkFilterMsg"], "no links");
    // A list stored as plain words before it was checked starts as no list.
    SetS("ewsWordList", "swatting, doxx");
    // This route goes past the checks of the settings page, which is how such a text can get into
    // storage at all. The next start must cope with it: it succeeds, and no word is in use.
    ASSERT_TRUE(mMod->GetConfig()->Save());
    StopPlugin();
    ASSERT_TRUE(StartPlugin());
    EXPECT_TRUE(mMod->GetEWSWords().empty());
}
