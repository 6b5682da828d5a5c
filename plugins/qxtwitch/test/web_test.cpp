// The Twitch plugin's setup routes, the apply operations of its three forms and its dashboard
// widgets, through the real web server and a real websocket client.
#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "browser_driver.h"
#include "twitch_net_support.h"

using namespace twitchnet;

namespace {

// Runs the plugin inside the test process and checks each action from two sides: the answer or
// websocket message that comes back, and the state left behind. That state is the configuration in
// memory, the stored row in the database and the messages waiting in the plugin's two machines.
// TwitchWeb starts the plugin and parks its authorization at kStateDisabled, so a test sets its
// configuration, saves it where the stored row matters, posts, and then compares. Steps are taken
// by hand, which lets a test look at the queues before or after a machine has had its turn.
// TwitchWidgets builds on that fixture with a connected dashboard whose received messages are
// collected when it is stopped.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder reader;
    std::string errors;
    // The parser's verdict and its error text are not looked at, so a body that cannot be parsed
    // shows up only in the checks the caller makes on the returned value.
    Json::parseFromStream(reader, in, &v, &errors);
    return v;
}

// Starts from an object value, so an empty list gives an empty JSON object and not null; the
// stream setup is posted that way to name no field at all. A name listed twice keeps its last
// value.
Json::Value Form(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members) v[m.first] = m.second;
    return v;
}

std::string Text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

}  // namespace

// GoogleTest builds a new fixture object for each test, so the plugin start in SetUp and the title
// counter begin afresh every time.
class TwitchWeb : public TwitchNet {
protected:
    void SetUp() override {
        TwitchNet::SetUp();
        // A failed ASSERT leaves only the function it stands in. The base SetUp and StartPlugin
        // can therefore return after a failure, and without these checks the code below would go
        // on to use a plugin that may not be there.
        if (HasFatalFailure()) return;
        StartPlugin();
        if (HasFatalFailure()) return;
        // The machines stay where they are unless a post moves them.
        mPlugin->SetAuthState(cQXTwitch::kStateDisabled);
        // The steps come after the state is set, so a test body begins with the machines having
        // already had three turns under kStateDisabled.
        Steps(3);
    }
    // Wraps a single request in the list that Requests takes and hands back the one answer. The
    // headers are the caller's own, which is how a test adds an Origin to a post.
    Json::Value Post(const std::string& path, const std::string& body, const Json::Value& headers = Json::Value(Json::objectValue)) {
        Json::Value list(Json::arrayValue);
        list.append(Request("POST", path, body, headers));
        return Requests(mPort, list)[0];
    }
    Json::Value PostForm(const std::string& path, const Json::Value& form) {
        Json::Value headers(Json::objectValue);
        headers["Content-Type"] = "application/json";
        return Post(path, Text(form), headers);
    }
    Json::Value JsonOf(const Json::Value& answer) { return Parse(answer["body"].asString()); }
    // Reads the saved row from the database and not Config(), so comparing the two tells a value
    // that was only changed in memory from one that was saved.
    std::string StoredRow() { return Select("SELECT data FROM qxconfig WHERE name='qxtwitch'"); }
    std::string Select(const std::string& sql) {
        cZKString out;
        // The query is used as a single value inside an outer select. When it finds no row the
        // value is NULL, and ifnull turns that into an empty string.
        const std::string wrapped = "SELECT ifnull(group_concat(v,'|'),'') FROM (SELECT (" + sql + ") AS v)";
        // A failed query gets a text of its own, so it cannot pass for an empty result in a
        // comparison.
        if (!mDb->SimpleQuery(cZKString(wrapped.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }
    std::string SelectRows(const std::string& sql) {
        cZKString out;
        const std::string wrapped = "SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")";
        if (!mDb->SimpleQuery(cZKString(wrapped.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }
    // The counter gives each row its own id: the first title gets 1, the next 2. The ASSERT ends
    // only this helper, so the calling test carries on after a failed save.
    void AddTitle(const std::string& title) {
        cQXPlaying row;
        row.mTwitchId.Set(cZKString(std::to_string(++mTitles).c_str()));
        row.mTwitchTitle.Set(cZKString(title.c_str()));
        ASSERT_TRUE(row.Save());
    }
    int mTitles = 0;
};

TEST_F(TwitchWeb, TheDataRoutesAnswerThePageValuesAndNeverASecret) {
    // With both client fields empty the route answers as for an application not yet registered: it
    // offers the address for creating one, and the authorize link is a bare #.
    Set("client_id", "");
    Set("client_secret", "");
    Json::Value list(Json::arrayValue);
    for (const char* path : {"/plugin/qxtwitch/data/twitch", "/plugin/qxtwitch/data/stream", "/plugin/qxtwitch/data/plugin"})
        list.append(Request("GET", path));
    Json::Value answers = Requests(mPort, list);
    ASSERT_EQ(answers.size(), 3u);
    Json::Value twitch = JsonOf(answers[0]);
    EXPECT_EQ(answers[0]["headers"]["cache-control"].asString(), "no-cache");
    EXPECT_EQ(twitch["registerboturl"].asString(), "https://dev.twitch.tv/console/apps/create");
    EXPECT_EQ(twitch["authorize-url"].asString(), "#");
    EXPECT_EQ(twitch["client_id"].asString(), "");
    EXPECT_FALSE(twitch["client_secret_set"].asBool());
    EXPECT_EQ(twitch["access_token"].asString(), "/images/icons/invalid-64.png");
    // The redirect address the streamer registers with the Twitch application; no sign-in yet.
    EXPECT_EQ(twitch["redirect_url"].asString(), mBase + "/plugin/qxtwitch/authenticate.html");
    EXPECT_EQ(twitch["auth_status"].asString(), "");
    EXPECT_EQ(twitch["signin"].asString(), "Not signed in");
    EXPECT_EQ(twitch["connectionState"].asString(), "signin");
    EXPECT_EQ(twitch["connectionStatus"].asString(), "Signed out or token refused: sign in again");
    const Json::Value stream = JsonOf(answers[1]);
    EXPECT_EQ(stream["title"].asString(), "Obtaining from Twitch...");
    EXPECT_EQ(stream["playing"].asString(), "Obtaining from Twitch...");
    // A bridge never switched is off, and shown so.
    EXPECT_EQ(stream["enableChatBridge"].asString(), "false");
    const Json::Value plugin = JsonOf(answers[2]);
    // This test sets none of these four switches, so the page shows what they read as before a
    // user has touched them: the plugin and the follower fetch off, the chat and the status widget
    // on.
    EXPECT_FALSE(plugin["pluginEnabled"].asBool());
    EXPECT_TRUE(plugin["chatEnabled"].asBool());
    EXPECT_TRUE(plugin["enableWidget_status"].asBool());
    EXPECT_FALSE(plugin["enableFetchFollows"].asBool());

    Set("client_id", "cid");
    Set("client_secret", "the-secret");
    Set("access_token", "the-access-token");
    Set("refresh_token", "the-refresh-token");
    Set("irc_access_code", "the-code");
    const Json::Value answer = Get(mPort, "/plugin/qxtwitch/data/twitch");
    twitch = JsonOf(answer);
    // The registration address goes away once the client fields are filled, and the authorize link
    // turns from # into the plugin's own route.
    EXPECT_FALSE(twitch.isMember("registerboturl"));
    // On the page's own address, whichever the pages were opened at.
    EXPECT_EQ(twitch["authorize-url"].asString(), "/plugin/qxtwitch/auth");
    EXPECT_TRUE(twitch["client_secret_set"].asBool());
    EXPECT_EQ(twitch["client_secret"].asString(), "") << "only whether one is stored";
    EXPECT_EQ(twitch["access_token"].asString(), "/images/icons/valid-64.png");
    EXPECT_EQ(twitch["auth_status"].asString(), "signed in");
    EXPECT_EQ(twitch["signin"].asString(), "Signed in");
    // Signed in with the plugin still off.
    EXPECT_EQ(twitch["connectionState"].asString(), "off");
    EXPECT_EQ(twitch["connectionStatus"].asString(), "Off");
    // Searches the raw body and not single members, so a secret would be found under whatever name
    // it was sent. The four texts hold only letters and hyphens, which JSON writes unchanged, so
    // escaping cannot hide them from the search.
    for (const char* secret : {"the-secret", "the-access-token", "the-refresh-token", "the-code"})
        EXPECT_EQ(answer["body"].asString().find(secret), std::string::npos) << secret;
}

TEST_F(TwitchWeb, TheGameSearchMatchesItsQueryLiterallyAndListsAtMostAHundredTitles) {
    // The titles come in near pairs that differ only where a wildcard would blur them: an
    // underscore read as any character would also find SnakeXGame, and a percent sign read as any
    // text would find every title.
    for (const char* title : {"Don't Starve", "100% Orange Juice", "100 Doors", "Snake_Game", "SnakeXGame",
                              "Back\\slash", "Dont Starve"})
        AddTitle(title);
    // Numbers from 1000 to 1119 all have four digits, so their order as text is also their order
    // as numbers, and the hundredth one is known in advance.
    for (int i = 0; i < 120; ++i) AddTitle("Game " + std::to_string(1000 + i));
    struct cCase {
        const char* mQuery;
        std::vector<std::string> mTitles;
    };
    // The queries are percent-encoded for the address: %27 is an apostrophe, %25 a percent sign,
    // %5C a backslash. The second one decodes to Don't");-- and is expected to be looked for as
    // plain text, which no title contains.
    const cCase cases[] = {
        {"%27", {"Don't Starve"}},
        {"Don%27t%22%29%3B--", {}},
        {"%25", {"100% Orange Juice"}},
        {"_", {"Snake_Game"}},
        {"%5C", {"Back\\slash"}},
        {"zzz", {}},
        {"Starve", {"Don't Starve", "Dont Starve"}},
    };
    Json::Value list(Json::arrayValue);
    for (const cCase& c : cases) list.append(Request("GET", std::string("/plugin/qxtwitch/options/channels?query=") + c.mQuery));
    list.append(Request("GET", "/plugin/qxtwitch/options/channels?query=Game"));
    const Json::Value answers = Requests(mPort, list);
    // Answers are matched to cases by their index, so the count has to be right before the loop
    // reads them. The extra one is the Game query appended last.
    ASSERT_EQ(answers.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].mQuery);
        const Json::Value titles = JsonOf(answers[Json::ArrayIndex(i)]);
        // A query without a match must still give an array, an empty one; a null would compare as
        // no titles too and go unnoticed without this check.
        ASSERT_TRUE(titles.isArray());
        std::vector<std::string> got;
        for (const Json::Value& t : titles) got.push_back(t.asString());
        EXPECT_EQ(got, cases[i].mTitles);
    }
    const Json::Value many = JsonOf(answers[Json::ArrayIndex(std::size(cases))]);
    ASSERT_EQ(many.size(), 100u);
    // 122 titles contain Game: the 120 numbered ones, Snake_Game and SnakeXGame. The two Snake
    // titles were added earlier, so Game 1000 in front and Game 1099 in the last place show that
    // the hundred are picked in title order, not in the order of adding.
    EXPECT_EQ(many[0].asString(), "Game 1000");
    EXPECT_EQ(many[99].asString(), "Game 1099");
    // Seven named titles and 120 numbered ones make 127, so none of the searches has changed the
    // table.
    EXPECT_EQ(Select("SELECT count(*) FROM qxplaying"), "127");
}

TEST_F(TwitchWeb, TheFollowerImportSwitchesFetchingOnInMemory) {
    const Json::Value answer = JsonOf(Get(mPort, "/plugin/qxtwitch/updateviewerdb"));
    EXPECT_EQ(answer["title"].asString(), "UpdateViewerDB Initiated");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_TRUE(Config().GetBool(cAssetKey::FromText("enableFetchFollows"), false));
    // The row is searched for this exact spelling, the switch as the text true. Together with the
    // check before it, this shows the route changing the running configuration without saving it.
    EXPECT_EQ(StoredRow().find("\"enableFetchFollows\":\"true\""), std::string::npos);
}

TEST_F(TwitchWeb, SetupPostsAnswerFailedOnBadJsonAndRefuseForeignOrigins) {
    Set("botname", "thebot");
    ASSERT_TRUE(Config().Save());
    Json::Value headers(Json::objectValue);
    headers["Content-Type"] = "application/json";
    Json::Value bad(Json::arrayValue);
    // One body is cut off in the middle; the other two are valid JSON but no object, so they must
    // be refused for their type and not for their syntax.
    for (const char* body : {"{\"botname\": ", "[1,2]", "\"text\""})
        bad.append(Request("POST", "/plugin/qxtwitch/config/twitch", body, headers));
    for (const Json::Value& answer : Requests(mPort, bad)) {
        EXPECT_EQ(JsonOf(answer)["title"].asString(), "Update Twitch Connection Setup");
        EXPECT_EQ(JsonOf(answer)["result"].asString(), "Failed");
    }
    EXPECT_EQ(Value("botname"), "thebot");
    headers["Origin"] = "http://evil.example";
    // The form itself would be accepted, so the 403 can only come from the Origin header. The name
    // is read again afterwards because a refused post must not have been applied first.
    EXPECT_EQ(Post("/plugin/qxtwitch/config/twitch", Text(Form({{"botname", "evilbot"}})), headers)["status"].asInt(), 403);
    EXPECT_EQ(Value("botname"), "thebot");
    // A GET does not reach a setup post.
    EXPECT_NE(JsonOf(Get(mPort, "/plugin/qxtwitch/config/twitch"))["result"].asString(), "Successful");
}

TEST_F(TwitchWeb, TheConnectionSetupRestartsAuthorizationCreatesTheBotAndReResolvesTheChannel) {
    Set("client_id", "cid");
    Set("client_secret", "s1");
    Set("botname", "thebot");
    Set("channel", "streamer");
    Set("access_token", "acc");
    Set("refresh_token", "ref");
    Set("irc_access_code", "code");
    // An id that is already known, so the test can see which posts leave it alone and which one
    // empties it.
    Config().SetUint64(cAssetKey::FromText("channelId"), 42);
    ASSERT_TRUE(Config().Save());
    auto post = [&](const Json::Value& form) {
        return JsonOf(PostForm("/plugin/qxtwitch/config/twitch", form))["result"].asString();
    };

    // Unchanged, with an empty secret field: nothing moves, the secret stays.
    EXPECT_EQ(post(Form({{"client_id", "cid"}, {"client_secret", ""}, {"botname", "thebot"}, {"channel", "streamer"}})),
              "Successful");
    EXPECT_EQ(AuthState(), static_cast<uint32>(cQXTwitch::kStateDisabled));
    EXPECT_EQ(Value("client_secret"), "s1");
    EXPECT_EQ(Value("access_token"), "acc");
    EXPECT_EQ(Value("channelId"), "42");

    // A new secret: authorization starts again, the token stays.
    EXPECT_EQ(post(Form({{"client_id", "cid"}, {"client_secret", "s2+%"}, {"botname", "thebot"}, {"channel", "streamer"}})),
              "Successful");
    EXPECT_EQ(AuthState(), static_cast<uint32>(cQXTwitch::kStateAuth));
    EXPECT_EQ(Value("client_secret"), "s2+%");
    EXPECT_EQ(Value("access_token"), "acc");
    // The changed secret has moved the machine to kStateAuth. It is put back here so that the
    // state check after the change of bot starts from kStateDisabled again.
    mPlugin->SetAuthState(cQXTwitch::kStateDisabled);

    // Names that are no Twitch names: refused, nothing stored.
    Json::Value refused(Json::arrayValue);
    Json::Value type(Json::objectValue);
    type["Content-Type"] = "application/json";
    // Each name breaks one rule: a space, a line break that would begin a second line, a letter
    // outside ASCII, and 29 characters where 25 are the limit. Each is tried once as the bot and
    // once as the channel with the other field valid, so a refusal belongs to the bad field.
    for (const char* bad : {"bot name", "bot\r\nPRIVMSG", "b\u00e4r", "waytoolongforatwitchname12345"}) {
        refused.append(Request("POST", "/plugin/qxtwitch/config/twitch",
                               Text(Form({{"client_id", "cid"}, {"botname", bad}, {"channel", "streamer"}})), type));
        refused.append(Request("POST", "/plugin/qxtwitch/config/twitch",
                               Text(Form({{"client_id", "cid"}, {"botname", "thebot"}, {"channel", bad}})), type));
    }
    for (const Json::Value& answer : Requests(mPort, refused)) EXPECT_EQ(JsonOf(answer)["result"].asString(), "Failed");
    EXPECT_EQ(Value("botname"), "thebot");
    EXPECT_EQ(Value("channel"), "streamer");

    // A new bot: its viewer record is made with the bot role; the tokens go, also from the row.
    EXPECT_EQ(post(Form({{"client_id", "cid"}, {"botname", "NewBot_2"}, {"channel", "streamer"}})), "Successful");
    // 16384 is a single bit, 2 to the power of 14, so the test holds whatever other roles the
    // record carries. The new record must also have a token that is not empty.
    EXPECT_EQ(Select("SELECT count(*) FROM qxviewer WHERE nick='NewBot_2' AND (roles & 16384) "
                     "AND length(token) > 0"),
              "1");
    EXPECT_FALSE(Config().IsSwitchPresent(cAssetKey::FromText("access_token")));
    EXPECT_FALSE(Config().IsSwitchPresent(cAssetKey::FromText("refresh_token")));
    EXPECT_FALSE(Config().IsSwitchPresent(cAssetKey::FromText("irc_access_code")));
    // The letters acc also occur in the names access_token and irc_access_code, so this passes
    // only when those keys are gone from the row along with the value.
    EXPECT_EQ(StoredRow().find("acc"), std::string::npos);
    // The quotes matter here: they match the value ref alone and not the name refresh_token.
    EXPECT_EQ(StoredRow().find("\"ref\""), std::string::npos);
    EXPECT_EQ(AuthState(), static_cast<uint32>(cQXTwitch::kStateDisabled));
    // The same bot again: no second record.
    EXPECT_EQ(post(Form({{"client_id", "cid"}, {"botname", "OtherBot"}, {"channel", "streamer"}})), "Successful");
    // Coming back from OtherBot makes this a real change of name, so the plugin has to find the
    // viewer record it made earlier. Posting the same name twice in a row would not test that.
    EXPECT_EQ(post(Form({{"client_id", "cid"}, {"botname", "NewBot_2"}, {"channel", "streamer"}})), "Successful");
    EXPECT_EQ(Select("SELECT count(*) FROM qxviewer WHERE nick='NewBot_2'"), "1");

    // A new channel: its id is emptied before it is resolved again.
    EXPECT_EQ(post(Form({{"client_id", "cid"}, {"botname", "NewBot_2"}, {"channel", "otherstreamer"}})), "Successful");
    EXPECT_EQ(Value("channel"), "otherstreamer");
    // The test takes no step between the post and this check, so it sees the emptied id and not a
    // newly resolved one.
    EXPECT_EQ(Value("channelId"), "");
}

// The plugin page saved in quick turns, with the plugin's own machine handlers stepping in
// between or not: the stored switch stays the one last saved.
TEST_F(TwitchWeb, QuickSavesOfThePluginSwitchEndAsTheLastSaveInEveryMessageOrder) {
    // The expected switch is the last digit of the script. In "1sss01s0" the plugin is saved on,
    // gets three steps, is saved off and on, gets one step and is saved off, so it must end off
    // whatever the steps did in between.
    const struct {
        const char* mName;
        const char* mScript;  // '1' saves on, '0' saves off, 's' one step of the machines
        bool mOn;
    } rows[] = {
        {"on, off, on without a step", "101", true},
        {"on, a step, off, on", "1s01", true},
        {"on, steps, off, a step, on", "1sss0s1", true},
        {"on, steps, off, on, a step, off", "1sss01s0", false},
        {"off, on within a step of the machine in ready", "1ssssss01", true},
        {"on, off without a step", "10", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mName);
        // Each row starts from the same point: state disabled, no waiting messages, switch off.
        // Messages left from the script before would otherwise be delivered in the middle of this
        // one.
        mPlugin->SetAuthState(cQXTwitch::kStateDisabled);
        mPlugin->AuthMachine().Drop();
        SetBool("pluginEnabled", false);
        Steps(3);
        for (const char* c = row.mScript; *c != '\0'; ++c) {
            if (*c == 's') {
                Steps(1);
                continue;
            }
            const Json::Value answer = JsonOf(PostForm("/plugin/qxtwitch/config/plugin",
                                                       Form({{"pluginEnabled", *c == '1'}, {"chatEnabled", true}})));
            ASSERT_EQ(answer["result"].asString(), "Successful");
        }
        // Gives the machine enough turns to work off what the script left waiting. The check on
        // the empty queue below proves that ten were enough; only then are the switch values
        // final.
        Steps(10);
        // No handler writes the switch: it reads as last saved once every message was delivered.
        EXPECT_TRUE(mPlugin->AuthMachine().Posted().empty());
        EXPECT_EQ(mPlugin->IsEnabled(), row.mOn) << "the stored switch";
        // The switch may be held as the text true or as 1, so both spellings count as on.
        EXPECT_EQ(Value("pluginEnabled") == "true" || Value("pluginEnabled") == "1", row.mOn) << Value("pluginEnabled");
    }
}

// 2,000 saves of the plugin page while the plugin is off, the chat switch alternating: the chat
// machine stands still, and one "switch changed" waits in it.
TEST_F(TwitchWeb, TwoThousandSavesWhileOffLeaveOneSwitchChangeWaitingInTheChatMachine) {
    Json::Value list(Json::arrayValue);
    Json::Value headers(Json::objectValue);
    headers["Content-Type"] = "application/json";
    // Even turns save the chat switch on and odd turns off, so each save differs from the one
    // before and none can be passed over as unchanged. The last turn, 1999, leaves it off.
    for (int i = 0; i < 2000; ++i)
        list.append(Request("POST", "/plugin/qxtwitch/config/plugin",
                            Text(Form({{"pluginEnabled", false}, {"chatEnabled", i % 2 == 0}})), headers));
    const Json::Value answers = Requests(mPort, list);
    ASSERT_EQ(answers.size(), 2000u);
    const auto& irc = mPlugin->IRCMachine();
    // Counts this one message code among all that wait. If each save added its own message, there
    // would be 2,000 here, since nothing in this test steps the machines after the posts.
    const size_t waiting = std::count(irc.Posted().begin(), irc.Posted().end(), cQXTwitch::kMsgSwitchChanged);
    EXPECT_EQ(waiting, 1u);
    // Besides it at most the machine's own start code, never stepped yet.
    EXPECT_LE(irc.Posted().size(), 2u);
}

TEST_F(TwitchWeb, ThePluginAndStreamSetupsPostTheSwitchesEveryTime) {
    auto post = [&](bool enabled, bool chat) {
        return JsonOf(PostForm("/plugin/qxtwitch/config/plugin",
                               Form({{"pluginEnabled", enabled}, {"chatEnabled", chat}, {"enableWidget_status", true}})));
    };
    Json::Value answer = post(true, false);
    EXPECT_EQ(answer["title"].asString(), "Update Twitch Plugin Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    // The queues are read before any step is taken, because a step would deliver the message that
    // is being looked for.
    EXPECT_EQ(mPlugin->AuthMachine().Posted().back(), cQXTwitch::kMsgSwitchChanged);
    EXPECT_EQ(mPlugin->IRCMachine().Posted().back(), cQXTwitch::kMsgSwitchChanged);
    EXPECT_TRUE(mPlugin->IsEnabled());
    Steps(3);
    EXPECT_NE(AuthState(), static_cast<uint32>(cQXTwitch::kStateDisabled)) << "the switch on leaves kStateDisabled";
    post(false, true);
    // By now the machines have been stepped and may hold other messages, so the test asks whether
    // a switch change waits at all and not whether it is the last one.
    EXPECT_TRUE(mPlugin->AuthMachine().SwitchChangeWaits());
    EXPECT_TRUE(mPlugin->IRCMachine().SwitchChangeWaits());
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_NE(StoredRow().find("pluginEnabled"), std::string::npos);

    answer = JsonOf(PostForm("/plugin/qxtwitch/config/stream",
                             Form({{"enableChatBridge", true}, {"default_playing", "Just Chatting"}})));
    EXPECT_EQ(answer["title"].asString(), "Update Twitch Channel Info Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    // Reads the values back through the page's own route. The bridge switch was posted as a
    // boolean and comes back as the text true.
    const Json::Value stream = JsonOf(Get(mPort, "/plugin/qxtwitch/data/stream"));
    EXPECT_EQ(stream["enableChatBridge"].asString(), "true");
    EXPECT_EQ(stream["default_playing"].asString(), "Just Chatting");
}

TEST_F(TwitchWeb, SetupPostsRefuseValuesOutsideTheirFieldsAndKeepWhatTheyDoNotName) {
    Set("client_id", "cid");
    Set("botname", "thebot");
    Set("channel", "streamer");
    Set("default_playing", "Chess");
    SetBool("chatEnabled", true);
    SetBool("enableChatBridge", true);
    ASSERT_TRUE(Config().Save());
    // The row as saved before the refused posts; it is compared whole afterwards, so a change to
    // any stored field would show.
    const std::string row = StoredRow();
    // The lengths lie one past each limit: 129 for 128, 1025 for 1024, 26 for 25. Two forms pair a
    // valid field with a wrong one, chatEnabled with enableFetchFollows and client_id with
    // botname, since one bad value must keep the whole post from being applied.
    const struct {
        const char* mPath;
        Json::Value mForm;
        const char* mMessage;
    } kRefused[] = {
        {"/plugin/qxtwitch/config/plugin", Form({{"pluginEnabled", "maybe"}}), "pluginEnabled must be true or false"},
        {"/plugin/qxtwitch/config/plugin", Form({{"chatEnabled", false}, {"enableFetchFollows", 7}}),
         "enableFetchFollows must be true or false"},
        {"/plugin/qxtwitch/config/stream", Form({{"default_playing", std::string(129, 'g')}}),
         "default_playing must be at most 128 bytes long"},
        {"/plugin/qxtwitch/config/stream", Form({{"enableChatBridge", Json::Value(Json::arrayValue)}}),
         "enableChatBridge must be true or false"},
        {"/plugin/qxtwitch/config/twitch", Form({{"client_id", 5}}), "client_id must be a text"},
        {"/plugin/qxtwitch/config/twitch", Form({{"client_secret", std::string(1025, 's')}}),
         "client_secret must be at most 1024 bytes long"},
        {"/plugin/qxtwitch/config/twitch", Form({{"client_id", "new"}, {"botname", "bot name"}}),
         "botname must be a Twitch account name: 1 to 25 letters, digits or _"},
        {"/plugin/qxtwitch/config/twitch", Form({{"channel", std::string(26, 'c')}}),
         "channel must be at most 25 bytes long"},
    };
    for (const auto& c : kRefused) {
        const Json::Value answer = PostForm(c.mPath, c.mForm);
        EXPECT_EQ(answer["status"].asInt(), 400) << c.mPath << " " << Text(c.mForm);
        EXPECT_EQ(JsonOf(answer)["result"].asString(), "Failed") << c.mPath;
        EXPECT_EQ(JsonOf(answer)["message"].asString(), c.mMessage) << c.mPath;
    }
    EXPECT_EQ(StoredRow(), row) << "nothing stored";

    // A post changes what it names; the rest keeps its value.
    EXPECT_EQ(JsonOf(PostForm("/plugin/qxtwitch/config/plugin", Form({{"enableFetchFollows", true}})))["result"].asString(),
              "Successful");
    // One of the refused posts carried chatEnabled false. That it still reads true here shows that
    // the refusal left the configuration in memory alone as well as the row.
    EXPECT_TRUE(Config().GetBool(cAssetKey::FromText("chatEnabled"), false));
    // A form that names nothing is valid and changes nothing: the bridge stays on and the default
    // game stays Chess.
    EXPECT_EQ(JsonOf(PostForm("/plugin/qxtwitch/config/stream", Form({})))["result"].asString(), "Successful");
    EXPECT_TRUE(Config().GetBool(cAssetKey::FromText("enableChatBridge"), false));
    EXPECT_EQ(Value("default_playing"), "Chess");
    // Read as form encoding, this secret would become "s A x", with the plus as a space and %41 as
    // A. It has to arrive exactly as typed, because the body is JSON.
    EXPECT_EQ(JsonOf(PostForm("/plugin/qxtwitch/config/twitch", Form({{"client_secret", "s+%41 x"}})))["result"].asString(),
              "Successful");
    EXPECT_EQ(Value("client_secret"), "s+%41 x");
    EXPECT_EQ(Value("client_id"), "cid");
    EXPECT_EQ(Value("botname"), "thebot");
    EXPECT_EQ(Value("channel"), "streamer");
}

// The three setup pages against their routes: each field takes what its page lets through and
// nothing more (an account name Twitch's 25 characters), a wrong value or a body that is no JSON
// object changes nothing, and what was taken is in the stored row.
TEST_F(TwitchWeb, TheSetupRoutesTakeWhatTheirPagesShowAndNothingElse) {
    // Ties each form to its post route, its data route, the handler behind it and the number of
    // fields its page is expected to have.
    const struct {
        const char* config;
        const char* data;
        uint32 (cQXTwitch::*post)(cHttpTransaction*);
        size_t fields;
    } forms[] = {{"/plugin/qxtwitch/config/twitch", "/plugin/qxtwitch/data/twitch", &cQXTwitch::OnHttpPostTwitchConfig, 4},
                 {"/plugin/qxtwitch/config/stream", "/plugin/qxtwitch/data/stream", &cQXTwitch::OnHttpPostStreamConfig, 2},
                 {"/plugin/qxtwitch/config/plugin", "/plugin/qxtwitch/data/plugin", &cQXTwitch::OnHttpPostPluginConfig, 5}};
    for (const auto& form : forms) {
        // Calls the plugin's GET handler directly, without the web server, and returns the page
        // values as JSON. It is passed on as a function so that the helper can read the values
        // again whenever it needs them.
        const auto data = [&] {
            return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpGet(t); },
                                     cZKHttpRequest::kMethodGet, form.data)
                .json;
        };
        const std::vector<qxtest::cPageField> fields = qxtest::ExpectFormKeepsItsRules(
            "htlocal/plugin/qxtwitch/definition.json", form.config,
            [&](cHttpTransaction* t) { return (mPlugin.Get()->*form.post)(t); }, data);
        // A field added to or removed from a page makes this fail, so the number in the table has
        // to be changed along with the page definition.
        EXPECT_EQ(fields.size(), form.fields) << form.config;
    }
    // Exactly 25 characters, the longest name that is taken. In the channel the leading # counts
    // towards the limit, so 24 letters follow it, and the # is kept in the stored row.
    const std::string longest(25, 'b');
    EXPECT_EQ(JsonOf(PostForm("/plugin/qxtwitch/config/twitch", Form({{"botname", longest}, {"channel", "#" + std::string(24, 'c')}})))
                  ["result"].asString(),
              "Successful");
    const std::string row = StoredRow();
    EXPECT_NE(row.find(longest), std::string::npos) << row;
    EXPECT_NE(row.find("#" + std::string(24, 'c')), std::string::npos) << row;
}

// --- Widgets over a real websocket client ---------------------------------------------------------

class TwitchWidgets : public TwitchWeb {
protected:
    void SetUp() override {
        TwitchWeb::SetUp();
        if (HasFatalFailure()) return;
        Json::Value widgets(Json::arrayValue);
        // The addresses given here come back in the add messages, so the plugin learns the source
        // of its widgets from this list and has to be given it before a dashboard connects.
        widgets.append(Form({{"name", "qxtwitch_status"}, {"src", "/widgets/qxtwitch/status.html"}}));
        widgets.append(Form({{"name", "qxtwitch_plot"}, {"src", "/widgets/qxtwitch/plot.html"}}));
        widgets.append(Form({{"name", "other"}}));
        // Both widgets are switched on before GetWidgetStatus is called, which marks the plugin's
        // own entries in the list as enabled. The viewers switch is the one that belongs to
        // qxtwitch_plot. The entry named other is not the plugin's and must be left without a
        // mark.
        SetBool("enableWidget_status", true);
        SetBool("enableWidget_viewers", true);
        Config().SetSint32(cAssetKey::FromText("widgetPosX"), 10);
        Config().SetSint32(cAssetKey::FromText("widgetPosY"), 20);
        EXPECT_EQ(mPlugin->GetWidgetStatus(widgets), 0);
        EXPECT_TRUE(widgets[0]["enabled"].asBool());
        EXPECT_TRUE(widgets[1]["enabled"].asBool());
        EXPECT_FALSE(widgets[2].isMember("enabled"));
    }
    // Connects a dashboard (sending `send`), waits until the plugin counts it.
    void Connect(const std::vector<std::string>& send) {
        StartDashboard(mPort, send);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Pump([&] { return mPlugin->HasWidgetClients(); }, 120000));
    }
    // Ends the dashboard; the messages it received, parsed.
    std::vector<Json::Value> Disconnect() {
        std::vector<Json::Value> out = StopDashboard();
        EXPECT_TRUE(Pump([&] { return !mPlugin->HasWidgetClients(); }));
        return out;
    }
    // Both members have to match. A message that lacks one of them reads as empty text there and
    // is not counted.
    static size_t Count(const std::vector<Json::Value>& messages, const std::string& widget, const std::string& control) {
        size_t n = 0;
        for (const Json::Value& m : messages)
            n += m["widget"].asString() == widget && m["control"].asString() == control ? 1 : 0;
        return n;
    }
};

TEST_F(TwitchWidgets, AClientGetsTheWidgetsAndThePlotWidgetStoresItsSizeAndPosition) {
    // Two messages the plugin has to drop go first, a position that is no number and an unknown
    // control, followed by a valid size. The size being stored then also shows that the bad ones
    // did not stop the messages after them.
    Connect({Text(Form({{"feed", "qxtwitch_plot"}, {"control", "widgetPosition"}, {"message", Form({{"top", "x"}})}})),
             Text(Form({{"feed", "qxtwitch_plot"}, {"control", "bogus"}})),
             Text(Form({{"feed", "qxtwitch_plot"}, {"control", "widgetSize"},
                        {"message", Form({{"width", 400}, {"height", 300}})}}))});
    ASSERT_TRUE(Pump([&] { return Config().GetSint32(cAssetKey::FromText("widgetW"), 0) == 400; }));
    EXPECT_EQ(Config().GetSint32(cAssetKey::FromText("widgetH"), 0), 300);
    EXPECT_EQ(Config().GetSint32(cAssetKey::FromText("widgetPosX"), 0), 10) << "a malformed position is dropped";
    EXPECT_NE(StoredRow().find("widgetW"), std::string::npos);
    // The next plot size message carries the stored size.
    mPlugin->SendViewersWidget();
    const std::vector<Json::Value> messages = Disconnect();

    ASSERT_EQ(Count(messages, "qxtwitch_status", "add"), 1u);
    // The plot widget is sent twice, once on connecting and once by the SendViewersWidget call,
    // which is why two sizes, two positions and two plots are expected below. The status widget
    // comes only with the connection.
    ASSERT_EQ(Count(messages, "qxtwitch_plot", "add"), 2u);
    for (const Json::Value& m : messages) {
        EXPECT_EQ(m["service"].asString(), "qxtwitch");
        if (m["control"].asString() == "add") {
            EXPECT_EQ(m["feed"].asString(), "dashboard");
            EXPECT_EQ(m["data"]["src"].asString(), m["widget"].asString() == "qxtwitch_status"
                                                        ? "/widgets/qxtwitch/status.html"
                                                        : "/widgets/qxtwitch/plot.html");
        }
    }
    std::vector<Json::Value> sizes, positions, plots;
    for (const Json::Value& m : messages) {
        if (m["control"].asString() == "widgetSize") sizes.push_back(m["data"]);
        if (m["control"].asString() == "widgetPosition") positions.push_back(m["data"]);
        if (m["control"].asString() == "plotdata") plots.push_back(m);
    }
    ASSERT_EQ(sizes.size(), 2u);
    // The second size was sent after the client's own size had been stored, so it is the one that
    // must carry 400 by 300.
    EXPECT_EQ(sizes[1]["width"].asInt(), 400);
    EXPECT_EQ(sizes[1]["height"].asInt(), 300);
    ASSERT_EQ(positions.size(), 2u);
    // widgetPosX, set to 10 in SetUp, is sent as top, and widgetPosY, set to 20, as left.
    EXPECT_EQ(positions[0]["top"].asInt(), 10);
    EXPECT_EQ(positions[0]["left"].asInt(), 20);
    ASSERT_EQ(plots.size(), 2u);
    EXPECT_EQ(plots[0]["feed"].asString(), "qxtwitch_plot");
    EXPECT_EQ(plots[0]["items"][0]["x"].asInt(), 0);
    EXPECT_EQ(plots[0]["items"][0]["y"].asInt(), 0);
}

TEST_F(TwitchWidgets, TheStatusFeedGoesOutAtMostEveryTenSecondsOfTheClock) {
    // Stands before Connect so that the connection already runs on the clock the test moves by
    // hand; real waiting time then has no part in the count.
    cStillClock clock;
    Connect({});
    std::vector<uint64> sentAt;
    // The tick comes before the clock moves, so the ticks fall on seconds 0 to 39. A feed sent at
    // 0 is due again at 10, but the tick at 10 is not yet past that, so it goes out at 11. The
    // next ones follow at 22 and 33, and the one after would need 44.
    for (int i = 0; i < 40; ++i) {
        mPlugin->Update(++mTick, 0.0f);
        clock.AdvanceMs(1000);
    }
    const std::vector<Json::Value> messages = Disconnect();
    size_t feeds = 0;
    for (const Json::Value& m : messages) {
        if (m.isMember("plugin")) {
            ++feeds;
            EXPECT_EQ(m["feed"].asString(), "qxtwitch_status");
            EXPECT_EQ(m["widget"].asString(), "qxtwitch_status");
            EXPECT_EQ(m["plugin"].asString(), "Disabled");
            EXPECT_EQ(m["comms"].asString(), "Disabled");
            EXPECT_EQ(m["stream"].asString(), "Disabled");
            // Not signed in: the connection in words the streamer can act on.
            EXPECT_EQ(m["connectionState"].asString(), "signin");
            EXPECT_EQ(m["connectionStatus"].asString(), "Signed out or token refused: sign in again");
        }
    }
    // 40 seconds of ticks: at 0, 11, 22 and 33 s (a message once the clock is past the due time).
    EXPECT_EQ(feeds, 4u);
}

TEST_F(TwitchWidgets, ThePluginSetupSendsWidgetMessagesOnlyForChangedSwitches) {
    Connect({});
    // The plugin and chat switches are the same in each post, so any widget message must come from
    // the two widget switches.
    auto post = [&](bool status, bool viewers) {
        EXPECT_EQ(JsonOf(PostForm("/plugin/qxtwitch/config/plugin",
                                  Form({{"pluginEnabled", false},
                                        {"chatEnabled", true},
                                        {"enableWidget_status", status},
                                        {"enableWidget_viewers", viewers}})))["result"]
                      .asString(),
                  "Successful");
    };
    // SetUp has already turned both widgets on, so this first post repeats what is stored.
    post(true, true);    // unchanged: nothing
    post(false, true);   // status off: one remove
    post(false, true);   // unchanged
    post(true, false);   // status on: one add; viewers off: one remove
    const std::vector<Json::Value> messages = Disconnect();
    // The connection itself brought one status add and one plot add.
    EXPECT_EQ(Count(messages, "qxtwitch_status", "add"), 2u);
    EXPECT_EQ(Count(messages, "qxtwitch_status", "remove"), 1u);
    EXPECT_EQ(Count(messages, "qxtwitch_plot", "add"), 1u);
    EXPECT_EQ(Count(messages, "qxtwitch_plot", "remove"), 1u);
}
