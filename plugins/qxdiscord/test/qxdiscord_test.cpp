// The Discord plugin's shell: first start, the script tokens, the setup routes, the dashboard's
// status widget over a real websocket client, and what Shutdown leaves behind.
#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "discord_test_support.h"
#include "zktest_paths.h"

using namespace discordtest;

namespace {

using DiscordPlugin = DiscordTest;

// Runs the plugin through its public calls, its HTTP handler and its script tokens, and compares
// the answers, states, pending events and settings that result. A test brings the plugin up with
// Start or StartOn, changes settings with Set, SetBool or a posted form, and reads them back
// through Value, Settings, Stored or a data route. Requests share one transaction, mT, so checks
// on its status, header or body belong directly after the call they judge. A restart is Shutdown,
// then NewPlugin, then Start, and the new instance has to find what the old one left in the store.
TEST_F(DiscordPlugin, AFirstStartStoresFiveValuesASecondKeepsWhatWasSavedAndAnOffPluginIsDisabled) {
    Start();
    tAutoRefCount<cPluginConfig> stored = Stored();
    // The five are pluginEnabled, enableWidget_status, api_url, client_id and token. The count
    // also catches a sixth value that the checks below would not name.
    EXPECT_EQ(stored->GetCount(), 5u);
    // The fallback passed in is the opposite of the expected value, here and for the widget
    // switch, so a key that was not stored fails the check.
    EXPECT_FALSE(stored->GetBool(kKey_pluginEnabled, true));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableWidget_status"), false));
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("api_url")).GetString()), "https://discord.com/api");
    // An empty string does not tell a stored empty value from an absent key, so presence is
    // checked apart from the length, for client_id and for token.
    EXPECT_TRUE(stored->IsSwitchPresent(cAssetKey::FromText("client_id")));
    EXPECT_EQ(stored->GetString(cAssetKey::FromText("client_id")).Length(), 0u);
    EXPECT_TRUE(stored->IsSwitchPresent(cAssetKey::FromText("token")));
    EXPECT_EQ(stored->GetString(cAssetKey::FromText("token")).Length(), 0u);
    EXPECT_EQ(mPlugin->GetGatewayState(), static_cast<uint32>(cQXDiscord::kGatewayDisabled));
    EXPECT_EQ(mPlugin->GetVoiceState(), static_cast<uint32>(cQXDiscord::kVoiceDisabled));

    // Both values differ from the first-start ones (4711 against empty, true against false), so a
    // second start that wrote its defaults again would show below.
    Set("client_id", "4711");
    SetBool("pluginEnabled", true);
    mPlugin->SaveConfig();
    mPlugin->Shutdown();
    mPlugin = NewPlugin();
    Start();
    EXPECT_EQ(Value("client_id"), "4711");
    EXPECT_TRUE(Settings().GetBool(kKey_pluginEnabled, false));
    // The switch alone moves the start states from disabled to offline and waiting; the token is
    // still empty at this point.
    EXPECT_EQ(mPlugin->GetGatewayState(), static_cast<uint32>(cQXDiscord::kGatewayOffline));
    EXPECT_EQ(mPlugin->GetVoiceState(), static_cast<uint32>(cQXDiscord::kVoiceWaiting));
    Json::Value stats(Json::objectValue);
    EXPECT_EQ(mPlugin->GetStatus(stats), 0);
    EXPECT_TRUE(stats["enabled"].asBool());
    EXPECT_EQ(stats["msgsin"].asUInt(), 0u);
    EXPECT_EQ(stats["msgsout"].asUInt(), 0u);
}

// Each text is the result of expanding a script token, so the checks cover the registration of the
// token as well as the string behind it.
TEST_F(DiscordPlugin, TheStatusTokenNamesTheGatewayStateAndTheInviteTokenNeedsACode) {
    Start();
    // The states are plain numbers, so renumbering the plugin's states breaks this table. State 4
    // gives the same text as state 1.
    const struct {
        uint32 mState;
        const char* mText;
    } cases[] = {{1, "discord: disabled"}, {3, "discord: offline"}, {5, "discord: connecting"},
                 {8, "discord: online"},   {4, "discord: disabled"}};
    for (const auto& c : cases) {
        mPlugin->SetGatewayState(c.mState);
        EXPECT_EQ(Expand("$(qxdiscord_status)"), c.mText) << c.mState;
    }
    // The brackets make an empty expansion visible: "[]" means the token was recognised and
    // replaced by nothing, where an unknown token could leave other text behind.
    EXPECT_EQ(Expand("[$(qxdiscord_invite)]"), "[]");
    Set("guild_id", "81");
    EXPECT_EQ(Expand("[$(qxdiscord_invite)]"), "[]");
    // The key of the code carries the guild id: guild_id 81 leads to guild_invite_81. A guild id
    // without such a code still expanded to nothing above.
    Set("guild_invite_81", "AbC9");
    EXPECT_EQ(Expand("$(qxdiscord_invite)"), "https://discord.gg/AbC9");
    Set("invite_url", "https://invites.example/");
    EXPECT_EQ(Expand("$(qxdiscord_invite)"), "https://invites.example/AbC9");
    // The lookup follows the current guild_id, so 82 asks for guild_invite_82 and must not fall
    // back to the code stored for 81.
    Set("guild_id", "82");
    EXPECT_EQ(Expand("[$(qxdiscord_invite)]"), "[]") << "another guild has no code yet";
}

TEST_F(DiscordPlugin, TheReadRoutesAnswerThePagesAndNeverTheToken) {
    Start();
    size_t routes = 0;
    // Counting by prefix leaves out routes that others registered on the same server. Seven
    // matches the three data routes, the three config routes and the channel options.
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += url.StartsWith(cZKString("/plugin/qxdiscord/")) ? 1 : 0; });
    EXPECT_EQ(routes, 7u);

    Json::Value discord = Get(cQXDiscord::kRouteDataDiscord);
    EXPECT_EQ(mT->mResponse.mHeaders.GetString(cAssetKey::FromText("cache-control")), cZKString("no-cache"));
    // Despite its name this member holds the path of an icon, which shows whether the connection
    // is set up; the credential itself is not in it.
    EXPECT_EQ(discord["access_token"].asString(), "/images/icons/invalid-64.png");
    EXPECT_FALSE(discord["token_set"].asBool());
    EXPECT_EQ(discord["api_url"].asString(), "https://discord.com/api");

    Set("client_id", "123");
    Set("token", "secret-bot-token");
    Set("channel", "#discord");
    discord = Get(cQXDiscord::kRouteDataDiscord);
    // The token member stays empty even with a token stored. The page learns of it from token_set
    // and from the icon, and an empty token posted back keeps the stored one.
    EXPECT_EQ(discord["token"].asString(), "");
    EXPECT_TRUE(discord["token_set"].asBool());
    EXPECT_EQ(discord["access_token"].asString(), "/images/icons/valid-64.png");
    EXPECT_EQ(discord["client_id"].asString(), "123");
    EXPECT_EQ(discord["channel"].asString(), "#discord");
    // The scopes are joined by plus signs, and the redirect address is percent-encoded because it
    // is itself a query value: ":" becomes %3A and "/" becomes %2F.
    EXPECT_EQ(discord["authorize_url"].asString(),
              "https://discord.com/oauth2/authorize?&client_id=123&scope=bot+connections+identify+guilds"
              "&permissions=1117216&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fauthorize_discord.html");
    // The address the streamer registers as a redirect in Discord's portal, as the page shows it.
    EXPECT_EQ(discord["redirect_url"].asString(), "http://127.0.0.1:8080/authorize_discord.html");
    // Searches the whole body of the last answer, so the token would also be found under a member
    // that the checks above do not read; -1 means not found.
    EXPECT_EQ(mT->mResponseBody.FindString(cZKString("secret-bot-token")), -1);
    // The web host is a setting; a client id is a query value.
    Set("web_url", "https://web.example/");
    // Unescaped, this id would add a parameter x to the link. It has to arrive as 1%26x%3D2, with
    // "&" as %26 and "=" as %3D.
    Set("client_id", "1&x=2");
    // rfind with start position 0 can only match at the front, so a result of 0 means the address
    // begins with this text.
    EXPECT_EQ(Get(cQXDiscord::kRouteDataDiscord)["authorize_url"].asString().rfind(
                  "https://web.example/oauth2/authorize?&client_id=1%26x%3D2&scope=", 0),
              0u);

    Set("chat_channel", "11");
    Set("voice_channel", "22");
    const Json::Value channels = Get(cQXDiscord::kRouteDataChannels);
    EXPECT_EQ(channels["chat_channel"].asString(), "11");
    EXPECT_EQ(channels["voice_channel"].asString(), "22");
    SetBool("enableChatBridge", true);
    const Json::Value plugin = Get(cQXDiscord::kRouteDataPlugin);
    EXPECT_FALSE(plugin["pluginEnabled"].asBool());
    EXPECT_TRUE(plugin["enableWidget_status"].asBool());
    EXPECT_TRUE(plugin["enableChatBridge"].asBool());

    // A path that extends a route is that route; other paths and methods are not the handler's.
    EXPECT_TRUE(Get("/plugin/qxdiscord/data/pluginX")["enableChatBridge"].asBool());
    // Call gives 0 when the handler does not take the request and 1 when it does. A GET on a
    // config route and a POST on a data route are therefore left alone, not answered with an
    // error.
    EXPECT_EQ(Call(cZKHttpRequest::kMethodGet, "/plugin/qxdiscord/config/plugin"), 0u);
    EXPECT_EQ(Call(cZKHttpRequest::kMethodPost, "/plugin/qxdiscord/data/plugin", "{}"), 0u);
    EXPECT_EQ(Call(cZKHttpRequest::kMethodGet, "/plugin/qxdiscord/other"), 0u);
    EXPECT_EQ(Call(cZKHttpRequest::kMethodDelete, cQXDiscord::kRouteDataPlugin), 0u);
}

// The list is built from the plugin's channel map: filtered by type, ordered by name, and headed
// by a "None" entry whose empty value stands for no channel.
TEST_F(DiscordPlugin, TheChannelPickerListsTheGuildsChannelsOfOneTypeByName) {
    Start();
    const Json::Value none = Get(cQXDiscord::kRouteOptionsChannels, {{"type", "2"}});
    EXPECT_EQ(Text(none), Text(cDiscordStandIn::Parse(R"([{"text":"None","value":""}])")));
    const struct {
        const char* mName;
        const char* mId;
        uint32 mType;
    } channels[] = {{"general", "10", 0}, {"Lounge", "20", 2}, {"announcements", "30", 0}, {"music", "40", 2}};
    for (const auto& c : channels) {
        cQXDiscord::cDiscordChannel channel;
        channel.mGuildId = "1";
        channel.mChannelId = c.mId;
        channel.mType = c.mType;
        channel.mName = c.mName;
        // The map is keyed by channel id, the same id that the picker hands out as the option's
        // value.
        mPlugin->Channels()[cZKString(c.mId)] = channel;
    }
    EXPECT_EQ(Text(Get(cQXDiscord::kRouteOptionsChannels, {{"type", "2"}})),
              Text(cDiscordStandIn::Parse(
                  R"([{"text":"None","value":""},{"text":"Lounge","value":"20"},{"text":"music","value":"40"}])")));
    // Name order and id order differ here: announcements (30) comes before general (10), so a list
    // left in id order would fail.
    const Json::Value text = cDiscordStandIn::Parse(
        R"([{"text":"None","value":""},{"text":"announcements","value":"30"},{"text":"general","value":"10"}])");
    EXPECT_EQ(Text(Get(cQXDiscord::kRouteOptionsChannels)), Text(text)) << "no type lists type 0";
    // "x2" is not read as 2: a type that is no number gives the same list as no type at all.
    EXPECT_EQ(Text(Get(cQXDiscord::kRouteOptionsChannels, {{"type", "x2"}})), Text(text));
}

TEST_F(DiscordPlugin, TheSwitchesPostTheGatewaysEventsOnlyWhenTheyChange) {
    Start();
    SetBool("enableChatBridge", true);
    // enableChatBridge is left out of the post on purpose, so its stored true can only come from
    // the SetBool above.
    Json::Value answer = Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}, {"enableWidget_status", false}}));
    EXPECT_EQ(answer["title"].asString(), "Update Discord Plugin Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_TRUE(stored->GetBool(kKey_pluginEnabled, false));
    EXPECT_FALSE(stored->GetBool(cAssetKey::FromText("enableWidget_status"), true));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableChatBridge"), false)) << "a switch not posted is kept";
    EXPECT_EQ(mPlugin->GetPendingGatewayEvent(), static_cast<uint32>(cQXDiscord::kEventEnable));
    // The tick consumes the pending enable event and leaves the idle value, kEventUpdate. Without
    // it, the next post could not show that an unchanged switch raises nothing.
    Tick();
    EXPECT_EQ(mPlugin->GetPendingGatewayEvent(), static_cast<uint32>(cQXDiscord::kEventUpdate));
    Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}, {"enableWidget_status", false}}));
    EXPECT_EQ(mPlugin->GetPendingGatewayEvent(), static_cast<uint32>(cQXDiscord::kEventUpdate)) << "no change, no event";
    Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", false}, {"enableWidget_status", true}}));
    EXPECT_EQ(mPlugin->GetPendingGatewayEvent(), static_cast<uint32>(cQXDiscord::kEventDisable));
    // The setting is off as soon as the post returns, although the disable event is still pending
    // and no tick has run.
    EXPECT_FALSE(mPlugin->IsEnabled());
}

TEST_F(DiscordPlugin, TheChannelsFormJoinsAFirstVoiceChannelAndLeavesWithoutOne) {
    Start();
    struct cCase {
        const char* mStored;
        const char* mPosted;
        uint32 mEvent;
    };
    // The event follows from the old and the new value: none to 500 joins, and an empty new value
    // leaves, even when there was none before. A change from 500 to 600 raises no event of its
    // own, so the idle kEventUpdate stays.
    const cCase cases[] = {
        {"", "500", cQXDiscord::kVoiceEventJoin},
        {"500", "600", cQXDiscord::kEventUpdate},
        {"600", "", cQXDiscord::kVoiceEventLeave},
        {"", "", cQXDiscord::kVoiceEventLeave},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string(c.mStored) + " -> " + c.mPosted);
        Set("voice_channel", c.mStored);
        // Puts the pending event back to idle. Otherwise the join of the first row would still be
        // pending in the second, which expects no new event.
        mPlugin->SetVoiceEvent(cQXDiscord::kEventUpdate);
        const Json::Value answer =
            Post(cQXDiscord::kRouteConfigChannels, Form({{"chat_channel", "77"}, {"voice_channel", c.mPosted}}));
        EXPECT_EQ(answer["title"].asString(), "Update Discord Plugin Setup");
        EXPECT_EQ(answer["result"].asString(), "Successful");
        EXPECT_EQ(mPlugin->GetPendingVoiceEvent(), c.mEvent);
        tAutoRefCount<cPluginConfig> stored = Stored();
        // The value being replaced moves to old_voice_channel in the same post: after 500 to 600,
        // the old key holds 500 and voice_channel holds 600.
        EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("old_voice_channel")).GetString()), c.mStored);
        EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("voice_channel")).GetString()), c.mPosted);
        EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("chat_channel")).GetString()), "77");
    }
    Post(cQXDiscord::kRouteConfigChannels, Form({}));
    EXPECT_EQ(Value("chat_channel"), "77") << "a missing member keeps its value";
    // Each channel is a Discord id: digits only, or none; a stored one that is not stays as it is.
    Set("voice_channel", "v-stored");
    for (const char* field : {"chat_channel", "voice_channel"}) {
        // Read before the refused posts, so the comparison holds for either field: 77 for
        // chat_channel and v-stored for voice_channel.
        const std::string kept = Value(field);
        // " 77" is refused although chat_channel holds 77: ids are not trimmed, unlike the token
        // of the connection form. A sign or an inner blank fails as well.
        for (const char* posted : {"zzz", "12a", "-5", " 77", "7 7"}) {
            const Json::Value refused = Post(cQXDiscord::kRouteConfigChannels, Form({{field, posted}}));
            EXPECT_EQ(refused["result"].asString(), "Failed") << field << " " << posted;
            EXPECT_EQ(refused["message"].asString(), std::string(field) + " must be a Discord channel id (digits only)")
                << posted;
            EXPECT_EQ(Value(field), kept) << field << " " << posted;
        }
    }
    // Posting back the value already stored succeeds although it has letters, so a page that sends
    // its fields unchanged is not blocked by an old value.
    EXPECT_EQ(Post(cQXDiscord::kRouteConfigChannels, Form({{"voice_channel", "v-stored"}}))["result"].asString(),
              "Successful");
    EXPECT_EQ(Value("voice_channel"), "v-stored");
    for (const char* field : {"chat_channel", "voice_channel"}) {
        EXPECT_EQ(Post(cQXDiscord::kRouteConfigChannels, Form({{field, "123456789012345678"}}))["result"].asString(),
                  "Successful");
        EXPECT_EQ(Value(field), "123456789012345678");
        // Empty is a valid value here and clears the channel, unlike an empty token, which keeps
        // the stored one.
        EXPECT_EQ(Post(cQXDiscord::kRouteConfigChannels, Form({{field, ""}}))["result"].asString(), "Successful");
        EXPECT_EQ(Value(field), "");
    }
}

TEST_F(DiscordPlugin, TheConnectionFormKeepsTheTokenUnlessANewOneComesAndRefusesWhatIsNoJsonObject) {
    Start();
    Json::Value answer =
        Post(cQXDiscord::kRouteConfigDiscord, Form({{"client_id", "123"}, {"token", " tok.en-1 \n"}, {"channel", "#dc"}}));
    EXPECT_EQ(answer["title"].asString(), "Update Discord Connection Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("token")).GetString()), "tok.en-1")
        << "a pasted token loses the blanks around it";
    // An absent token and an empty one both keep the stored token. The client_id in the same post
    // moves from 123 to 124, which shows that the rest of the form is still taken.
    for (const Json::Value& keep : {Form({{"client_id", "124"}, {"channel", "#dc"}}),
                                    Form({{"client_id", "124"}, {"token", ""}, {"channel", "#dc"}})}) {
        EXPECT_EQ(Post(cQXDiscord::kRouteConfigDiscord, keep)["result"].asString(), "Successful");
        EXPECT_EQ(Value("token"), "tok.en-1");
        EXPECT_EQ(Value("client_id"), "124");
    }

    // A cut-off object, an array, a bare string, an empty body and plain text: some are valid
    // JSON, but none is an object. The routes still take the request (1) and answer 400, so it
    // does not fall through to another handler.
    for (const char* body : {"{\"token\": ", "[1,2]", "\"text\"", "", "not json"}) {
        SCOPED_TRACE(body);
        for (const char* route : {cQXDiscord::kRouteConfigDiscord, cQXDiscord::kRouteConfigPlugin,
                                  cQXDiscord::kRouteConfigChannels}) {
            EXPECT_EQ(Call(cZKHttpRequest::kMethodPost, route, body), 1u);
            EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
            EXPECT_EQ(Answer()["result"].asString(), "Failed");
        }
    }
    // A client id longer than any Discord id is refused, so the settings row never outgrows its column.
    Call(cZKHttpRequest::kMethodPost, cQXDiscord::kRouteConfigDiscord, Text(Form({{"client_id", std::string(70000, '9')}})));
    EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
    EXPECT_EQ(Answer()["message"].asString(), "client_id must be at most 20 bytes long");
    // Only blanks at the ends are trimmed; a blank or a line break inside the token refuses the
    // post.
    Call(cZKHttpRequest::kMethodPost, cQXDiscord::kRouteConfigDiscord, Text(Form({{"token", "two words"}})));
    EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
    Call(cZKHttpRequest::kMethodPost, cQXDiscord::kRouteConfigDiscord, Text(Form({{"token", "line\r\nX-Evil: 1"}})));
    EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
    // The refused posts above must have left both values as the last accepted form set them.
    EXPECT_EQ(Value("token"), "tok.en-1");
    EXPECT_EQ(Value("client_id"), "124");
    EXPECT_FALSE(Logged("tok.en-1")) << "the token is never logged";
}

// The three setup pages against their routes: each field takes what its page lets through and
// nothing more (an id its 20 digits), a wrong value or a body that is no JSON object changes
// nothing, a post changes only what it names, and what was taken is there after a restart.
TEST_F(DiscordPlugin, TheSetupRoutesTakeWhatTheirPagesShowAndNothingElse) {
    Start();
    const struct {
        const char* config;
        const char* data;
        size_t fields;
    } forms[] = {{cQXDiscord::kRouteConfigDiscord, cQXDiscord::kRouteDataDiscord, 3},
                 {cQXDiscord::kRouteConfigChannels, cQXDiscord::kRouteDataChannels, 2},
                 {cQXDiscord::kRouteConfigPlugin, cQXDiscord::kRouteDataPlugin, 3}};
    qxtest::cPageRoute ids;
    // The filler is the character used for a field's test values. Ids take digits only, so 9 is
    // the default, while channel and token also take letters.
    ids.filler = [](const std::string& key) { return key == "channel" || key == "token" ? 'a' : '9'; };
    for (const auto& form : forms) {
        // The helper gets the page definition, the route to post to, the plugin's handler and a
        // reader for the matching data route. The number of fields it returns is pinned below, so
        // a form in which it found nothing cannot pass unnoticed.
        const std::vector<qxtest::cPageField> fields = qxtest::ExpectFormKeepsItsRules(
            "htlocal/plugin/qxdiscord/definition.json", form.config,
            [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, [&] { return Get(form.data); }, ids);
        EXPECT_EQ(fields.size(), form.fields) << form.config;
    }
    const std::string longest(20, '9');
    EXPECT_EQ(Post(cQXDiscord::kRouteConfigDiscord, Form({{"client_id", longest}, {"token", "tok"}, {"channel", "#dc"}}))
                  ["result"].asString(),
              "Successful");
    EXPECT_EQ(Post(cQXDiscord::kRouteConfigChannels, Form({{"chat_channel", longest}}))["result"].asString(), "Successful");
    // Names only the channel, so after the restart client_id and token must still come from the
    // first post, while channel is #chat and no longer #dc.
    EXPECT_EQ(Post(cQXDiscord::kRouteConfigDiscord, Form({{"channel", "#chat"}}))["result"].asString(), "Successful");
    // SaveConfig is not called here, unlike in the first test: what the posts took has to reach
    // the store without it.
    mPlugin->Shutdown();
    mPlugin = NewPlugin();
    Start();
    EXPECT_EQ(Value("client_id"), longest);
    EXPECT_EQ(Value("token"), "tok");
    EXPECT_EQ(Value("channel"), "#chat");
    EXPECT_EQ(Value("chat_channel"), longest);
}

// Every route, field and widget of the shipped definition.json in the tree below `node`.
void Walk(const Json::Value& node, const std::function<void(const std::string& key, const Json::Value& value)>& visit) {
    if (!node.isObject() && !node.isArray()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        // Only members of an object have a name to pass on. Array elements are not visited
        // themselves, but the walk goes down into them, so objects inside a list are still found.
        if (node.isObject()) visit(it.name(), *it);
        Walk(*it, visit);
    }
}

TEST_F(DiscordPlugin, TheShippedPagesReadAndPostThePluginsOwnRoutesAndShowItsWidget) {
    Start();
    const Json::Value def =
        cDiscordStandIn::Parse(cDiscordStandIn::ReadFile(zktest::SourcePath("htlocal/plugin/qxdiscord/definition.json")));
    // Stops the test when the file did not parse to an object, since everything below reads from
    // it.
    ASSERT_TRUE(def.isObject());
    EXPECT_EQ(def["name"].asString(), "qxdiscord");
    std::vector<std::string> fields, widgets;
    size_t routes = 0;
    Walk(def, [&](const std::string& key, const Json::Value& value) {
        if (key == "key" && value.isString()) fields.push_back(value.asString());
        if (key == "widgets")
            for (const Json::Value& w : value) {
                widgets.push_back(w["name"].asString());
                // A page of the plugin's folder or a shared one of the web UI's (its address may
                // carry a query).
                const std::string page = w["src"].asString().substr(0, w["src"].asString().find('?'));
                EXPECT_TRUE(std::filesystem::exists(zktest::SourcePath("htlocal") + page) ||
                            std::filesystem::exists(zktest::SourcePath("htdocs") + page))
                    << w["src"];
            }
        // A route is a string under one of these three keys; an object or list of the same name is
        // left to the walk.
        if (!value.isString() || (key != "data" && key != "options" && key != "config")) return;
        ++routes;
        const std::string route = value.asString();
        // Call takes the path and the query apart, so "path?type=2" becomes the path and the pair
        // type, 2. Without a question mark the position is npos, and the substr below returns the
        // whole route.
        const size_t question = route.find('?');
        std::vector<std::pair<std::string, std::string>> query;
        if (question != std::string::npos) {
            const std::string pair = route.substr(question + 1);
            query.emplace_back(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
        }
        // Config routes are posted an empty object, which names no field and so changes no
        // setting, yet shows that the route exists and accepts the body.
        const uint32 method = key == "config" ? cZKHttpRequest::kMethodPost : cZKHttpRequest::kMethodGet;
        EXPECT_EQ(Call(method, route.substr(0, question), key == "config" ? "{}" : "", query), 1u) << route;
        EXPECT_NE(mT->mResponse.GetStatusCode(), 400) << route;
    });
    // Counts mentions in the definition, not distinct routes, so a route that two pages use counts
    // twice.
    EXPECT_EQ(routes, 9u);
    EXPECT_EQ(widgets, std::vector<std::string>{cQXDiscord::kStatusWidget});
    // The form's keys are the routes' members; the link is one of the connection page's.
    const Json::Value discord = Get(cQXDiscord::kRouteDataDiscord);
    for (const char* member : {"client_id", "token", "channel", "redirect_url", "authorize_url"}) {
        EXPECT_TRUE(discord.isMember(member)) << member;
        // authorize_url is the link and needs no form field; each of the other members must be the
        // key of exactly one field.
        EXPECT_TRUE(member == std::string("authorize_url") || std::count(fields.begin(), fields.end(), member) == 1)
            << member;
    }
    EXPECT_TRUE(discord.isMember("token_set")) << "the secret field shows whether a token is stored";
}

TEST_F(DiscordPlugin, ADashboardGetsTheStatusFeedAtMostOnceInTenSecondsAndNoneWithTheWidgetOff) {
    Start();
    SetBool("pluginEnabled", true);
    Json::Value widgets(Json::arrayValue);
    widgets.append(Form({{"name", "qxdiscord_status"}, {"src", "/plugin/qxdiscord/status.html"}}));
    widgets.append(Form({{"name", "other"}}));
    // The plugin adds "enabled" to the entry of its own widget and leaves the entry of another one
    // untouched.
    EXPECT_EQ(mPlugin->GetWidgetStatus(widgets), 0);
    EXPECT_TRUE(widgets[0]["enabled"].asBool());
    EXPECT_FALSE(widgets[1].isMember("enabled"));
    mPlugin->SetGatewayState(cQXDiscord::kGatewayOnline);
    StartDashboard(mPort, {});
    // The ticks start only after the dashboard is connected; earlier ones would pass without a
    // receiver and the feed count would be off.
    ASSERT_TRUE(Pump([&] { return mPlugin->GetWidgetClients() == 1; }, 120000));
    // 40 seconds of ticks, one a second: feeds at 0, 11, 22 and 33 s.
    for (int i = 0; i < 40; ++i) Advance(1000);
    Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}, {"enableWidget_status", false}}));
    // Thirty seconds would be long enough for more feeds, so their absence comes from the
    // switched-off widget and not from the interval.
    for (int i = 0; i < 30; ++i) Advance(1000);
    const std::vector<Json::Value> messages = StopDashboard();
    ASSERT_TRUE(Pump([&] { return mPlugin->GetWidgetClients() == 0; }));

    std::vector<std::string> seen;
    for (const Json::Value& m : messages) {
        EXPECT_EQ(m["service"].asString(), "qxdiscord");
        if (m.isMember("control")) {
            // Control messages are reduced to the action and its address. The remove message has
            // no address, which leaves the trailing blank in the expected "remove ".
            seen.push_back(m["control"].asString() + " " + m["data"]["src"].asString());
            continue;
        }
        seen.push_back("feed");
        // Compares the whole message as text, so a member added to the feed fails here too.
        EXPECT_EQ(Text(m), Text(cDiscordStandIn::Parse(
                               R"({"service":"qxdiscord","feed":"qxdiscord_status","widget":"qxdiscord_status",
                                   "plugin":"Ready","comms":"Ready","stream":"Disabled"})")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"add /plugin/qxdiscord/status.html", "feed", "feed", "feed", "feed",
                                              "remove "}));
}

TEST_F(DiscordPlugin, AfterShutdownNothingStaysRegisteredAndALateAnswerRunsNothing) {
    Json::Value plan(Json::objectValue);
    plan["rest"]["POST /api/v10/channels/42/messages"][0]["status"] = 200;
    plan["rest"]["POST /api/v10/channels/42/messages"][0]["body"] = "{}";
    // The delay holds the answer back long enough for the plugin to shut down while its request is
    // still open.
    plan["rest"]["POST /api/v10/channels/42/messages"][0]["delay_ms"] = 300;
    cDiscordStandIn& standIn = StartOn(plan);
    mPlugin->SendChat(cZKString("42"), cZKString("late"));
    // Waits until the request has reached the server. Shutting down earlier could stop it from
    // being sent, and no late answer would follow.
    ASSERT_TRUE(Pump([&] { return standIn.Requests("/api/v10/channels/42/messages").size() == 1; }));
    EXPECT_TRUE(mPlugin->Shutdown());
    // The shutdown was done here by hand, so the fixture's own flag is cleared along with it.
    mStarted = false;
    // The call reports how many handlers it removed, so 0 means Shutdown had already taken them
    // all back. It needs the plugin's pointer and so comes before the reference is dropped.
    EXPECT_EQ(mHandler->RemoveHandlersByOwner(mPlugin.Get()), 0u);
    size_t routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += url.StartsWith(cZKString("/plugin/qxdiscord/")) ? 1 : 0; });
    EXPECT_EQ(routes, 0u);
    for (const char* token : {"qxdiscord_status", "qxdiscord_invite"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(token)), 0u) << token;
    EXPECT_TRUE(mPlugin->Shutdown()) << "a second Shutdown is harmless";
    mPlugin = nullptr;
    // The answer arrives with the plugin gone: its completion finds nobody.
    ASSERT_TRUE(Pump([&] { return !standIn.Records("answered").empty(); }));
    // The server having answered does not mean the client has processed it. The request count
    // falling to 0 shows that the request was finished without the plugin.
    EXPECT_TRUE(Pump([&] { return mNet->GetClient().GetRequestCount() == 0; }));
}

}  // namespace
