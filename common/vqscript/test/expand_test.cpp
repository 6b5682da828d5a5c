/*
 * Checks how $(name,arguments) forms are replaced by a token's value or by the result of its
 * handler. The fixture fills the token map of a new service for each test and prepares a set of
 * caller's variables. Table rows and random texts are compared with written-out answers and with
 * the cuts of std::regex. Other tests change the token map from inside a running handler, use
 * values that look like variables, expand megabyte texts, or check that one call leaves nothing
 * behind for the next.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "script_test_support.h"

using namespace scripttest;

namespace {

// Tokens of every kind the table uses, and the caller's variables.
class vqscript_Expand : public ScriptTest {
protected:
    void SetUp() override {
        // Has to come first: it creates the service whose token map the lines below fill.
        ScriptTest::SetUp();
        SetValue("name", "Ann");
        SetValue("balance", "42");
        SetValue("currency", "gold");
        SetValue("names", "Ann, Bob");
        // Begins like the timer's name; with a timer of 61000 set, $(timer_x) must still give "X"
        // and not a duration.
        SetValue("timer_x", "X");

        // This token gets a handler and, below, a value too. $(both) must give "V", and the
        // counter shows whether the handler ran.
        cToken both(cTokenHelp(), [this](const cZKString&, cIConfig*) {
            ++mBothCalls;
            return cZKString("H");
        });
        both.mValue = "V";
        Tokens()[cAssetKey::FromText("both")] = both;

        // The order in Params ties the first argument to "who" and the second to "what". "$(pair,
        // a , b )" gives "pair:a/b" with the blanks trimmed, and a third argument is dropped.
        // "$(pair,,b)" makes "who" empty, while "$(pair, )" keeps both defaults.
        SetHandler("pair", Params({{"who", "nobody"}, {"what", "nothing"}}), [](const cZKString& name, cIConfig* v) {
            return name + ":" + v->GetString(cAssetKey::FromText("who")) + "/" +
                   v->GetString(cAssetKey::FromText("what"));
        });
        // Without a parameter description the handler is handed null, even when the form has
        // arguments and the caller passes variables.
        SetHandler("noparams", nullptr,
                   [](const cZKString&, cIConfig* v) { return cZKString(v == nullptr ? "null" : "set"); });
        // An empty description is not the same as none: the handler gets a store, and the caller's
        // "viewername" can be read from it.
        SetHandler("peek", Params({}), [](const cZKString&, cIConfig* v) {
            return cZKString(v->GetString(cAssetKey::FromText("viewername")));
        });

        mVars = cConfig::Create();
        // The key includes the dollar sign. With these variables the argument "$name" becomes "Ann
        // M."; without them it stays "$name".
        mVars->SetString(cAssetKey::FromText("$name"), "Ann M.");
        mVars->SetString(cAssetKey::FromText("viewername"), "ann");
        // Has the name of one of pair's parameters. The row for a bare $(pair) expects "nobody",
        // so the default must win over the caller's variable.
        mVars->SetString(cAssetKey::FromText("who"), "intruder");
    }

    int mBothCalls = 0;
    tAutoRefCount<cIConfig> mVars;
};

struct cRow {
    const char* text;
    const char* expected;
    bool vars;              // pass the caller's variables
    const char* selection;  // value of "abselection"; null: no such token
    const char* timer;      // value of "timer"; null: no such token
};

// Selection "a" puts " ." in place of the choice form and "b" puts ", more lurkers.", both without
// the quotes. The text's own blank and final period stay around it, hence two blanks and two
// periods in the "a" row.
constexpr const char* kGreeting = "Look who's here: $(names) $(?:, \".\", \"more lurkers.\").";

// Timer values are milliseconds, rounded to the nearest second: 3723500 becomes 3724 s, shown as
// 01:02:04, while 3723499 becomes 01:02:03. 90061000 is 86400 + 3600 + 60 + 1 seconds, so one day
// and 01:01:01. The day count is padded to two characters, and the clock is left out when whole
// days remain, as in " 2 days". 4294967295 is the largest unsigned 32-bit number, so rounding up
// must not wrap it to zero. Zero, "12x" and a missing token give empty text.
const cRow kRows[] = {
    // Plain variables.
    {"before $(nosuch) after", "before  after", false, nullptr, nullptr},
    {"$(name) has $(balance) of $(currency)", "Ann has 42 of gold", false, nullptr, nullptr},
    {"no variables at all", "no variables at all", false, nullptr, nullptr},
    {"100% $(name)", "100% Ann", false, nullptr, nullptr},
    {"$(Name)", "", false, nullptr, nullptr},
    {"$( name)", "", false, nullptr, nullptr},
    {"$(na\nme)", "", false, nullptr, nullptr},
    {"$(both)", "V", false, nullptr, nullptr},
    // Arguments.
    {"$(pair, a , b )", "pair:a/b", false, nullptr, nullptr},
    {"$(pair,$name,x)", "pair:Ann M./x", true, nullptr, nullptr},
    {"$(pair,$name,x)", "pair:$name/x", false, nullptr, nullptr},
    {"$(pair,x$name, $name)", "pair:/Ann M.", true, nullptr, nullptr},
    {"$(pair,a)", "pair:a/nothing", false, nullptr, nullptr},
    {"$(pair, )", "pair:nobody/nothing", false, nullptr, nullptr},
    {"$(pair,,b)", "pair:/b", false, nullptr, nullptr},
    {"$(pair,a,b,c)", "pair:a/b", false, nullptr, nullptr},
    {"$(pair)", "pair:nobody/nothing", true, nullptr, nullptr},
    {"$(peek)", "ann", true, nullptr, nullptr},
    {"$(noparams,x)", "null", true, nullptr, nullptr},
    // No nesting: the outer variable ends at the inner one's ")".
    {"$(pair,$(name),x)", "pair:$(name/nothing,x)", false, nullptr, nullptr},
    // The choice form.
    {kGreeting, "Look who's here: Ann, Bob  ..", false, "a", nullptr},
    {kGreeting, "Look who's here: Ann, Bob , more lurkers..", false, "b", nullptr},
    {kGreeting, "Look who's here: Ann, Bob .", false, nullptr, nullptr},
    {"[$(?:,yes)]", "[yes]", false, "a", nullptr},
    {"[$(?:,yes)]", "[]", false, "b", nullptr},
    {"[$(?:)]", "[]", false, "a", nullptr},
    // The duration form.
    {"$(timer)", " 1 day + 01:01:01", false, nullptr, "90061000"},
    {"$(timer)", " 2 days", false, nullptr, "172800000"},
    {"$(timer)", "01:02:04", false, nullptr, "3723500"},
    {"$(timer)", "01:02:03", false, nullptr, "3723499"},
    {"$(timer)", "49 days + 17:02:47", false, nullptr, "4294967295"},
    {"[$(timer)]", "[]", false, nullptr, "0"},
    {"[$(timer)]", "[]", false, nullptr, "12x"},
    {"[$(timer)]", "[]", false, nullptr, nullptr},
    {"$(Timers,ignored)", "00:01:01", false, nullptr, "61000"},
    {"$(timer_x)", "X", false, nullptr, "61000"},
    {"[$(TIMER_x)]", "[]", false, nullptr, "61000"},
    // Forms that are not variables stay as written.
    {"a $(name b", "a $(name b", false, nullptr, nullptr},
    {"$()", "$()", false, nullptr, nullptr},
    {"$()$(name)", "$()Ann", false, nullptr, nullptr},
    {"$$(name))", "$Ann)", false, nullptr, nullptr},
    {"$ (name) $(", "$ (name) $(", false, nullptr, nullptr},
};

}  // namespace

TEST_F(vqscript_Expand, TableAgainstExpectedTextAndRegexOracle) {
    for (const cRow& row : kRows) {
        // Both tokens go before each row, so that a null in the row means no token and not the one
        // left by the row before.
        Erase("abselection");
        Erase("timer");
        if (row.selection) SetValue("abselection", row.selection);
        if (row.timer) SetValue("timer", row.timer);
        cIConfig* vars = row.vars ? mVars.Get() : nullptr;
        EXPECT_EQ(Expand(row.text, vars), row.expected) << row.text;
        EXPECT_EQ(OracleExpand(row.text, vars), row.expected) << "regex cut of " << row.text;
    }
    EXPECT_EQ(mBothCalls, 0) << "a value beats the handler";
}

TEST_F(vqscript_Expand, AppendsToWhatOutHolds) {
    cZKString out("pre:");
    mScript->Expand(out, cZKString("$(name)"), nullptr);
    EXPECT_EQ(Str(out), "pre:Ann");
    cZKString same("$(name)!");
    mScript->Expand(same, same, nullptr);
    EXPECT_EQ(Str(same), "$(name)!Ann!") << "out may be the text itself";
}

TEST_F(vqscript_Expand, ATokenResultIsNotExpandedAgain) {
    int otherCalls = 0;
    SetHandler("other", nullptr, [&](const cZKString&, cIConfig*) {
        ++otherCalls;
        return cZKString("ran");
    });
    SetHandler("echo", nullptr, [](const cZKString&, cIConfig*) { return cZKString("$(other) and $(name)"); });
    EXPECT_EQ(Expand("<$(echo)>"), "<$(other) and $(name)>");
    EXPECT_EQ(otherCalls, 0);
    // Shows that the handler does run when the text itself names it, so the zero count above is no
    // accident of setup.
    EXPECT_EQ(Expand("$(other)"), "ran");
}

TEST_F(vqscript_Expand, AViewerValueStaysLiteral) {
    int tokenCalls = 0;
    SetHandler("qx_token", nullptr, [&](const cZKString&, cIConfig*) {
        ++tokenCalls;
        return cZKString("SECRET");
    });
    // A per-message value taken from chat.
    SetValue("name", "$(qx_token)");
    EXPECT_EQ(Expand("Hi $(name)!"), "Hi $(qx_token)!");
    // The same text reaching a handler through the caller's variables.
    mVars->SetString(cAssetKey::FromText("$msg"), "$(qx_token)");
    EXPECT_EQ(Expand("$(pair,$msg)", mVars), "pair:$(qx_token)/nothing");
    // And through the environment form's neighbour: a value holding "%PATH%" is not touched.
    SetValue("name", "%PATH%");
    EXPECT_EQ(Expand("$(name)"), "%PATH%");
    // Covers all the expansions above: neither a value nor an argument that spells the form may
    // start the handler.
    EXPECT_EQ(tokenCalls, 0);
}

TEST_F(vqscript_Expand, AHandlerMayEraseItsOwnToken) {
    // The handler frees its own map node, handler object and params while it runs.
    tAutoRefCount<cIConfig> params = Params({{"who", "nobody"}});
    params->SetString(cAssetKey::FromText("padding"), std::string(200, 'p').c_str());
    // Too long for the inline buffer of the usual std::string implementations, so the handler's
    // copy owns heap memory that goes when the handler object is destroyed.
    std::string captured(100, 'c');
    SetHandler("self", params, [this, captured](const cZKString& name, cIConfig* v) {
        Erase("self");
        // Everything the handler was handed is still alive.
        return name + ":" + v->GetString(cAssetKey::FromText("who")) + ":" + captured.substr(0, 2).c_str();
    });
    // Gives up the test's own reference. Otherwise it would keep the parameters alive and hide a
    // missing one in the expander.
    params.Release();
    // The first form erases the token while running, so the second finds none and leaves only the
    // blank between them.
    EXPECT_EQ(Expand("$(self,me) $(self,me)"), "self:me:cc ");
    EXPECT_EQ(Tokens().count(cAssetKey::FromText("self")), 0u);
}

TEST_F(vqscript_Expand, AHandlerMayReplaceItselfAndAddTokens) {
    SetHandler("grow", nullptr, [this](const cZKString&, cIConfig*) {
        // Grows the map and then overwrites the running token, so a reference into the map taken
        // before the call may no longer hold what it did.
        for (int i = 0; i < 500; ++i) SetValue("grown" + std::to_string(i), std::to_string(i));
        SetValue("grow", "replaced");
        return cZKString("first");
    });
    // Each form is looked up when its turn comes: the second sees the replaced value, and the
    // third finds a token that did not exist when the expansion began.
    EXPECT_EQ(Expand("$(grow) $(grow) $(grown499)"), "first replaced 499");
}

TEST_F(vqscript_Expand, AHandlerMayChangeTheTokenTheTextCameFrom) {
    // The caller expands a token's own value; the handler replaces that token.
    SetValue("template", "$(swap) then $(name)");
    SetHandler("swap", nullptr, [this](const cZKString&, cIConfig*) {
        SetValue("template", std::string(1000, 'z'));
        return cZKString("swapped");
    });
    cZKString out;
    // The text passed in is the token's own value, which the handler overwrites while " then
    // $(name)" is still to be expanded. The rest must come from the old text, not from the 1000
    // "z".
    mScript->Expand(out, Tokens()[cAssetKey::FromText("template")].mValue, nullptr);
    EXPECT_EQ(Str(out), "swapped then Ann");
}

TEST_F(vqscript_Expand, TwoNamesWithOneHashStayTwoTokens) {
    // Without equal ids the test would pass without ever meeting a collision.
    ASSERT_EQ(cAssetKey::FromText("Aa").GetId(), cAssetKey::FromText("B@").GetId());
    SetValue("Aa", "first");
    SetValue("B@", "second");
    // SetUp leaves nine tokens, so eleven means that neither new name replaced the other.
    EXPECT_EQ(Tokens().size(), 11u);
    EXPECT_EQ(Expand("$(Aa) $(B@)"), "first second");
    Erase("Aa");
    EXPECT_EQ(Expand("[$(Aa)] $(B@)"), "[] second");
}

TEST_F(vqscript_Expand, ANameIsNeverAFormat) {
    // In a printf format both %n and %s expect pointer arguments, so a name with them shows
    // whether it is ever used as one.
    SetValue("%n%s", "literal");
    EXPECT_EQ(Expand("$(%n%s)"), "literal");
    EXPECT_EQ(Expand("[$(%s)]"), "[]");
}

// Random short texts: std::regex cuts them, a plain lookup stands in for each token, and the
// expander must give the same text.
TEST_F(vqscript_Expand, RandomTextsMatchTheRegexCut) {
    // Two values look like forms and must come out unexpanded. The blank in "a " is part of the
    // name, and "b," can never be asked for because a name ends at the first comma.
    const std::map<std::string, std::string> values = {
        {"a", "$(b)"}, {"b", "<b>"}, {"ab", "%a%"}, {"a ", "<a_>"}, {"b,", "unused"}};
    // The service must know exactly the names in the map above, or the plain lookup would disagree
    // with it.
    Tokens().clear();
    for (const auto& v : values) SetValue(v.first, v.second);
    // Repeated characters come up more often, which makes complete forms likelier in such short
    // texts. The newline is there because a name may span lines.
    const std::string alphabet = "$$(()),ab %\n";
    std::mt19937 random(20240611);
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const size_t length = random() % 15;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const cSplit split = RegexSplit(text, VariablePattern());
        std::string expected;
        for (const auto& m : split.mMatches) {
            // With no comma, find gives npos and substr takes the whole capture. A capture that
            // begins with a comma gives an empty name, which has no value.
            const std::string name = m.second.substr(0, m.second.find(','));
            const auto it = values.find(name);
            expected += m.first + (it == values.end() ? "" : it->second);
        }
        expected += split.mTail;
        ASSERT_EQ(Expand(text), expected) << "text: " << text;
    }
}

// One megabyte of each shape the scanner must get through in one pass.
TEST_F(vqscript_Expand, OneMegabyteTexts) {
    const size_t kSize = 1 << 20;
    // Over half a million openings and no end: searching for the ")" afresh from each one would
    // take time quadratic in the length.
    std::string opens;
    while (opens.size() < kSize) opens += "$(";
    EXPECT_EQ(Expand(opens), opens) << "no ) anywhere";

    std::string empties;
    while (empties.size() < kSize) empties += "$()";
    EXPECT_EQ(Expand(empties), empties);

    const std::string unclosed = "$(" + std::string(kSize, 'x');
    EXPECT_EQ(Expand(unclosed), unclosed);

    std::string many, manyExpected;
    while (many.size() < kSize) {
        many += "$(name) ";
        manyExpected += "Ann ";
    }
    EXPECT_EQ(Expand(many), manyExpected);

    // One variable whose argument text is almost the whole megabyte.
    const std::string longArgs = "$(pair," + std::string(kSize, ',') + ")tail";
    // The first two empty arguments replace both defaults with empty text, and the rest have no
    // parameter to go to.
    EXPECT_EQ(Expand(longArgs), "pair:/tail");

    // ")$($()": the first "$(" takes the second one as its name, which is unknown.
    const std::string unit = ")$($()";
    // The regex helper is meant for short inputs, so it confirms three units here and the megabyte
    // below repeats the same unit.
    ASSERT_EQ(OracleExpand(unit + unit + unit), ")))");
    std::string mixed, mixedExpected;
    while (mixed.size() < kSize) {
        mixed += unit;
        mixedExpected += ")";
    }
    EXPECT_EQ(Expand(mixed), mixedExpected);
}

TEST_F(vqscript_Expand, ATokensKeptParameterStoreStartsEveryCallAfresh) {
    const cAssetKey who = cAssetKey::FromText("who");
    const cAssetKey viewer = cAssetKey::FromText("viewername");
    const cAssetKey scribble = cAssetKey::FromText("scribble");
    // Reports what the store holds on entry, then dirties it twice: "who" is a described
    // parameter, "scribble" is not.
    auto mark = [=](const cZKString&, cIConfig* v) {
        cZKString seen = v->GetString(who) + "/" + v->GetString(viewer) + "/" + v->GetString(scribble);
        v->SetString(scribble, "dirty");
        v->SetString(who, "changed");
        return seen;
    };
    SetHandler("mark", Params({{"who", "nobody"}}), mark);
    // Arguments, the caller's variables and what the handler wrote never reach the next call.
    EXPECT_EQ(Expand("$(mark,me)", mVars), "me/ann/");
    // No argument and no caller's variables this time: "who" is back at its default, not "me" or
    // "changed", and the viewer is gone.
    EXPECT_EQ(Expand("$(mark)"), "nobody//");
    EXPECT_EQ(Expand("$(mark) $(mark,you)"), "nobody// you//");
    // Registered again with other parameters: the new ones count.
    SetHandler("mark", Params({{"who", "somebody"}}), mark);
    EXPECT_EQ(Expand("$(mark)"), "somebody//");

    // A handler that expands its own token again gets a store of its own.
    SetHandler("nest", Params({{"depth", "0"}}), [this](const cZKString&, cIConfig* v) {
        const std::string depth = Str(v->GetString(cAssetKey::FromText("depth")));
        // The inner call, whose argument sets the depth to "1", ends here, which stops the
        // recursion.
        if (depth != "0") return cZKString(depth.c_str());
        const std::string inner = Expand("$(nest,1)");
        return cZKString((depth + "(" + inner + ")" + Str(v->GetString(cAssetKey::FromText("depth")))).c_str());
    });
    // The outer handler reads its depth again after the inner call. With one shared store it would
    // find "1" and the result would be "0(1)1".
    EXPECT_EQ(Expand("$(nest)"), "0(1)0");
}
