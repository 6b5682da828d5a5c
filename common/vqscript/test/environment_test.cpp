/*
 * Checks how %NAME% forms in a text are replaced from the process environment. Fixed rows, random
 * texts and megabyte inputs go through ExpandEnvironment, and the results are compared with
 * written-out answers or with the pieces that std::regex cuts from the same text. The fixture sets
 * its variables before a test body runs, and the random test adds short names of its own.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "script_test_support.h"
#include "zktest_support.h"

using namespace scripttest;

namespace {

class vqscript_Environment : public ScriptTest {
protected:
    // ExpandEnvironment of the whole text against the regex's cut of it.
    std::string Oracle(const std::string& text) {
        const cSplit split = RegexSplit(text, EnvironmentPattern());
        std::string out;
        // The name gets its percent signs back and is expanded alone, so this checks where the
        // forms begin and end; the value itself still comes from the expander.
        for (const auto& m : split.mMatches) out += m.first + ExpandEnv("%" + m.second + "%");
        return out + split.mTail;
    }

    cZKScopedEnv mHome{"ZKS_HOME", "/home/streamer"};
    cZKScopedEnv mA{"ZKS_A", "<a>"};
    // Looks like a form itself: a second pass over the result would turn it into "<a>".
    cZKScopedEnv mB{"ZKS_B", "%ZKS_A%"};
    cZKScopedEnv mEq{"ZKS_EQ", "x=y"};
    cZKScopedEnv mNope{"ZKS_NOPE", nullptr};
};

}  // namespace

TEST_F(vqscript_Environment, TableAgainstExpectedTextAndRegexOracle) {
    // A name needs at least one character, so "%%" stays as it is, while "%%%" asks for a variable
    // called "%" and leaves nothing.
    const struct {
        const char* text;
        const char* expected;
    } rows[] = {
        {"%ZKS_HOME%/bin/tool --x", "/home/streamer/bin/tool --x"},
        {"a %ZKS_NOPE% b", "a  b"},
        // Greedy: two forms on one line make one unknown name, unless a ")" stands between.
        {"%ZKS_A% and %ZKS_B%", ""},
        {"[%ZKS_A% and %ZKS_B%]", "[]"},
        {"%ZKS_A%) and %ZKS_B%", "<a>) and %ZKS_A%"},
        // A value is not searched again.
        {"%ZKS_B%", "%ZKS_A%"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%%%", ""},
        {"%)%ZKS_A%", "%)<a>"},
        {"% %", ""},
        {"no forms", "no forms"},
        // getenv("ZKS_EQ=x") would answer "y", the tail of another variable's value.
        {"[%ZKS_EQ=x%]", "[]"},
        {"$(name) %ZKS_A%", "$(name) <a>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ExpandEnv(row.text), row.expected) << row.text;
        EXPECT_EQ(Oracle(row.text), row.expected) << "regex cut of " << row.text;
    }
}

TEST_F(vqscript_Environment, AppendsToWhatOutHolds) {
    cZKString out("cmd=");
    mScript->ExpandEnvironment(out, cZKString("%ZKS_A%"));
    EXPECT_EQ(Str(out), "cmd=<a>");
    cZKString same("%ZKS_A%!");
    mScript->ExpandEnvironment(same, same);
    EXPECT_EQ(Str(same), "%ZKS_A%!<a>!");
}

TEST_F(vqscript_Environment, ExpandLeavesTheEnvironmentFormAlone) { EXPECT_EQ(Expand("%ZKS_A%"), "%ZKS_A%"); }

// Random short texts: std::regex cuts them and getenv answers each name.
TEST_F(vqscript_Environment, RandomTextsMatchTheRegexCut) {
    // Names made of the random alphabet's own characters, so that some forms do find a value.
    cZKScopedEnv a("A", "<A>");
    cZKScopedEnv b("B", "%A%");
    cZKScopedEnv ab("A B", "<A B>");
    const std::string alphabet = "%%%AB )x";
    std::mt19937 random(77);
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const size_t length = random() % 13;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const cSplit split = RegexSplit(text, EnvironmentPattern());
        std::string expected;
        for (const auto& m : split.mMatches) {
            const char* value = getenv(m.second.c_str());
            expected += m.first + (value ? value : "");
        }
        expected += split.mTail;
        ASSERT_EQ(ExpandEnv(text), expected) << "text: " << text;
    }
}

TEST_F(vqscript_Environment, OneMegabyteTexts) {
    const size_t kSize = 1 << 20;
    // One greedy match from the first percent sign to the last: an unknown name.
    EXPECT_EQ(ExpandEnv(std::string(kSize, '%')), "");

    // The ")" behind each "x" stops the name before the next percent sign, so nothing matches.
    std::string closed;
    while (closed.size() < kSize) closed += "%x)";
    EXPECT_EQ(ExpandEnv(closed), closed);

    std::string many, manyExpected;
    while (many.size() < kSize) {
        many += "%ZKS_A%)";
        manyExpected += "<a>)";
    }
    EXPECT_EQ(ExpandEnv(many), manyExpected);

    // A greedy search for the closing percent sign has to look through all the "y" before it
    // settles on the one after the name.
    const std::string tail = "%ZKS_A%" + std::string(kSize, 'y');
    EXPECT_EQ(ExpandEnv(tail), "<a>" + std::string(kSize, 'y'));
}
