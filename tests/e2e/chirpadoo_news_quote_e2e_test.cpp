// News and quotes end to end: viewers save and recall quotes and ask for a news article from
// Twitch chat; the streamer keeps both lists on their pages in headless Chromium.
#include <regex>

#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


// The first article of the shipped list, as the news token answers it.
std::string FirstShippedArticle() {
    const Json::Value shipped = ParseJson(ReadFile(zktest::SourcePath("htlocal/plugin/qxnews/default_news.json")));
    return shipped["news"][0]["article"].asString();
}

TEST(ChirpadooNewsQuoteE2E, ViewersSaveAndRecallQuotesAndAskForTheNews) {
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    // The commands plugin posts a token's output that starts with a chat command as text, with a
    // blank ahead of it: the quote token's "/me" line is no action of the streamer's script.
    const std::string added = "/me carl added  new quote";
    const std::string article = FirstShippedArticle();
    ASSERT_FALSE(article.empty());
    const std::pair<std::string, std::string> steps[] = {
        {"!addquote never give up", added},
        {"!quote 1", "never give up"},
        // A viewer's text is a value: a script in it is stored and shown as typed.
        {"!addquote $(qxcmds_help)", added},
        {"!quote 2", "$(qxcmds_help)"},
        {"!news 1", article},
    };
    Json::Value plan;
    for (const auto& [text, reply] : steps) plan["lines"].append(ChatStep("carl", text, reply));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    install.SwitchOn("qxquote");
    install.SwitchOn("qxnews");
    // Changes are POSTs: a GET of a delete route is nobody's.
    EXPECT_EQ(Curl(install.Url("/plugin/qxquote/delete/quote?id=1")).status, 405);
    EXPECT_EQ(Curl(install.Url("/plugin/qxnews/delete/article?id=1")).status, 405);
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!addquote $q", "$(qxquote_add, 1, $q)"), ViewerCommand("!quote $id", "$(qxquote, $id)"),
                       ViewerCommand("!news $id", "$(qxnews_news, $id)")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    const std::vector<std::string> said = Said(replies);
    std::vector<std::string> expected;
    for (const auto& step : steps) expected.push_back(step.second);
    EXPECT_EQ(WithoutGreeting(said), expected) << ::testing::PrintToString(said);

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(Scalar(install.Db(), "SELECT group_concat(quote, '|') FROM (SELECT quote FROM qxquote_quote ORDER BY quoteid)"), "never give up|$(qxcmds_help)");
}

// The chat commands a page's help tells the streamer to make, as typed there: each Command "..."
// with the Answer "..." that follows it.
std::vector<std::pair<std::string, std::string>> HelpRecipes(const char* plugin) {
    const Json::Value definition =
        ParseJson(ReadFile(zktest::SourcePath(std::string("htlocal/plugin/") + plugin + "/definition.json")));
    std::string help;
    for (const Json::Value& page : definition["content"])
        if (page["id"].asString() == "plugin") help = page["help"].asString();
    std::vector<std::pair<std::string, std::string>> out;
    const std::regex recipe("Command is \"([^\"]+)\" and whose Answer is \"([^\"]+)\"");
    for (std::sregex_iterator it(help.begin(), help.end(), recipe), end; it != end; ++it)
        out.emplace_back((*it)[1].str(), (*it)[2].str());
    return out;
}

// The recipes of the News and Quotes pages, typed as given, answer as the pages say: a quote
// saved and shown by its number, and the article asked for by its number rather than a random one.
TEST(ChirpadooNewsQuoteE2E, TheNewsAndQuotesPagesRecipesWorkAsTyped) {
    const auto quotes = HelpRecipes("qxquote");
    const auto news = HelpRecipes("qxnews");
    ASSERT_EQ(quotes.size(), 2u) << "the Quotes page gives no recipe to save and one to show";
    ASSERT_EQ(news.size(), 1u) << "the News page gives no recipe";
    const Json::Value shipped = ParseJson(ReadFile(zktest::SourcePath("htlocal/plugin/qxnews/default_news.json")));
    ASSERT_GE(shipped["news"].size(), 3u);
    auto word = [](const std::string& command) { return command.substr(0, command.find(' ')); };

    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    const std::pair<std::string, std::string> steps[] = {
        {word(quotes[0].first) + " never give up", "/me carl added  new quote"},
        {word(quotes[1].first) + " 1", "never give up"},
        {word(news[0].first) + " 2", shipped["news"][1]["article"].asString()},
        {word(news[0].first) + " 3", shipped["news"][2]["article"].asString()},
    };
    Json::Value plan;
    for (const auto& [text, reply] : steps) plan["lines"].append(ChatStep("carl", text, reply));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    install.SwitchOn("qxquote");
    install.SwitchOn("qxnews");
    std::vector<Json::Value> commands;
    for (const auto& recipe : {quotes[0], quotes[1], news[0]}) commands.push_back(ViewerCommand(recipe.first, recipe.second));
    install.SetUpChat("chirpbot", "chan", commands);
    if (HasFatalFailure()) return;

    const Json::Value replies = rig.mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << rig.mTwitch->Output();
    std::vector<std::string> expected;
    for (const auto& step : steps) expected.push_back(step.second);
    EXPECT_EQ(WithoutGreeting(Said(replies)), expected);
    rig.Stop();
}

// A suite of its own: CTest runs each suite as one process under one time limit.
class ChirpadooNewsQuoteUiE2E : public ChirpadooUiE2E {};

TEST_F(ChirpadooNewsQuoteUiE2E, TheNewsAndQuotePagesKeepSettingsArticlesAndQuotes) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    const std::string ids = "[...document.querySelectorAll('main table.rows tbody tr[data-id]')].map((r) => r.dataset.id)";

    // News settings: saved and shown again; the news timer's link leads to the timer plugin.
    Show("#/plugins/qxnews/plugin");
    Visit("news-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Click("input[name=\"enableOnlyWhenStreaming\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update News Plugin Setup: Successful"));
    Show("#/plugins/qxnews/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));
    EXPECT_TRUE(Checked("input[name=\"enableOnlyWhenStreaming\"]"));
    const Json::Value setup = Route("/plugin/qxnews/data/plugin");
    ASSERT_GE(setup["timerId"].asInt(), 1) << setup.toStyledString();
    EXPECT_TRUE(B().Eval("[...document.querySelectorAll('main a')].some((a) => a.getAttribute('href').endsWith("
                         "'/qxtimer/timer?id=" + setup["timerId"].asString() + "'))")
                    .asBool());

    // The shipped articles in the grid, sorted both ways; a new one typed in and shown again.
    Show("#/plugins/qxnews/articles");
    Visit("news-articles");
    EXPECT_EQ(Strings(B().Eval(ids)), (std::vector<std::string>{"1", "2", "3", "4"}));
    GridFollowsItsRoute("main .grid", "/plugin/qxnews/data/articles", "name", 10);
    ASSERT_TRUE(mRun->Follow("main a.button.add")) << B().Error();
    Visit("news-article-new");
    ASSERT_TRUE(B().Click("input[name=\"isenabled\"]"));
    ASSERT_TRUE(B().Type("input[name=\"name\"]", "Merch"));
    ASSERT_TRUE(B().Type("textarea[name=\"article\"]", "New shirts & <mugs> are in!"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Article: Successful"));
    Show("#/plugins/qxnews/article?id=5");
    EXPECT_EQ(Value("input[name=\"name\"]"), "Merch");
    EXPECT_EQ(Value("textarea[name=\"article\"]"), "New shirts & <mugs> are in!");
    EXPECT_TRUE(Checked("input[name=\"isenabled\"]"));
    Visit("news-article-saved");
    // A delete asks first.
    Show("#/plugins/qxnews/articles");
    DeleteAsksFirst("main tr[data-id=\"5\"]", [&] { return Route("/plugin/qxnews/data/article?id=5")["id"].asInt() == 5; },
                    "Delete Article: Successful");
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1,2,3,4'").asBool()) << B().Eval(ids);
    EXPECT_EQ(Route("/plugin/qxnews/data/article?id=5")["id"].asInt(), -1);

    // Quotes: the switch, a quote typed in from the list's "Add", the list sorted, a delete asks.
    Show("#/plugins/qxquote/plugin");
    Visit("quote-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Quote Plugin Setup: Successful"));
    Show("#/plugins/qxquote/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));
    Show("#/plugins/qxquote/quotes");
    Visit("quote-list-empty");
    ASSERT_TRUE(mRun->Follow("main a.button.add")) << B().Error();
    Visit("quote-new");
    ASSERT_TRUE(B().Click("input[name=\"isenabled\"]"));
    ASSERT_TRUE(B().Type("textarea[name=\"quote\"]", "zebras <3 & stripes"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Quote: Successful"));
    Show("#/plugins/qxquote/quote?id=1");
    EXPECT_EQ(Value("textarea[name=\"quote\"]"), "zebras <3 & stripes");
    EXPECT_TRUE(Checked("input[name=\"isenabled\"]"));
    Visit("quote-saved");
    Json::Value second;
    second["id"] = -1;
    second["quote"] = "apples";
    EXPECT_EQ(ParseJson(PostJson(Url("/plugin/qxquote/config/quote"), second, mRun->Folder()).body)["result"].asString(),
              "Successful");
    Show("#/plugins/qxquote/quotes");
    Visit("quote-list");
    EXPECT_EQ(Strings(B().Eval(ids)), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(B().Eval("document.querySelector('main tr[data-id=\"1\"] td:nth-child(3)').textContent").asString(),
              "zebras <3 & stripes");
    ASSERT_TRUE(B().Click("main button.sort[data-column=\"quote\"]"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '2,1'").asBool()) << B().Eval(ids);
    ASSERT_TRUE(B().Click("main button.sort[data-column=\"quote\"]"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1,2'").asBool()) << B().Eval(ids);
    DeleteAsksFirst("main tr[data-id=\"2\"]", [&] { return Route("/plugin/qxquote/data/quote?id=2")["id"].asInt() == 2; },
                    "Delete Quote: Successful");
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1'").asBool()) << B().Eval(ids);
    EXPECT_EQ(Route("/plugin/qxquote/data/quote?id=2").size(), 0u);
    Visit("quote-deleted");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
