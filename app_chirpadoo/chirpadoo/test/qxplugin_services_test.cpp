// A script token as the web-service plugins register it: its parameters' names and defaults, and
// its handler reached through the real script service with a streamer's arguments.
#include "qxplugin_services.h"

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "zktest_support.h"

namespace {

// Checks how a plugin's script token is described and then run. TokenParams packs the parameter
// names and defaults into a config, AddToken registers that with the help text and a handler, and
// Expand sends a script line through a live cVQScript so that the handler's result comes back as
// text. SetUp initialises the script service before a test adds its tokens.
std::string Text(cIConfig* c, const char* name) { return c->GetString(cAssetKey::FromText(name)).GetString(); }

TEST(TokenParams, NamesInOrderThenEachDefaultAndNoneForATokenWithoutParameters) {
    tAutoRefCount<cIConfig> p = qxplugin::TokenParams({"title", "artist", {"numresults", 1u}});
    ASSERT_NE(p.Get(), nullptr);
    // The fallback 99 differs from the real count, so a missing argc cannot pass.
    EXPECT_EQ(p->GetUint32(cAssetKey::FromText("argc"), 99), 3u);
    EXPECT_EQ(Text(p.Get(), "arg0"), "title");
    EXPECT_EQ(Text(p.Get(), "arg1"), "artist");
    EXPECT_EQ(Text(p.Get(), "arg2"), "numresults");
    EXPECT_EQ(p->GetCount(), 7u);  // the count, three names, three defaults
    // A parameter without a default still gets an entry of its own, holding empty text, which is
    // why the count above is 7 and not 5.
    EXPECT_EQ(Text(p.Get(), "title"), "");
    EXPECT_EQ(p->GetUint32(cAssetKey::FromText("numresults"), 0), 1u);

    tAutoRefCount<cIConfig> none = qxplugin::TokenParams({});
    ASSERT_NE(none.Get(), nullptr);
    EXPECT_EQ(none->GetCount(), 1u);
    EXPECT_EQ(none->GetUint32(cAssetKey::FromText("argc"), 99), 0u);
}

class PluginToken : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mProcess.Get(), nullptr);
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
    }
    void TearDown() override { mScript->Shutdown(); }
    std::string Expand(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out.GetString();
    }

    cZKTestProcessFramework mProcess;
    tAutoRefCount<cVQScript> mScript;
};

TEST_F(PluginToken, TheHandlerSeesTheArgumentsOrTheDefaultsAndALaterTokenOfTheNameReplacesIt) {
    qxplugin::AddToken(mScript.Get(), "qxtest_find", qxplugin::TokenHelp("finds", "---", "\"$(qxtest_find, $who)\""),
                       qxplugin::TokenParams({"who", {"count", 3u}}), [](const cZKString& name, cIConfig* vars) {
                           return cZKString(name.GetString()) + ":" + Text(vars, "who").c_str() + "/" +
                                  std::to_string(vars->GetUint32(cAssetKey::FromText("count"), 0)).c_str();
                       });
    EXPECT_EQ(Expand("$(qxtest_find, ann, 5)"), "qxtest_find:ann/5");
    // With one argument given, count takes its default 3, while the line above reads 5 from the
    // call.
    EXPECT_EQ(Expand("$(qxtest_find, bob)"), "qxtest_find:bob/3");
    const cToken& token = mScript->GetTokens()[cAssetKey::FromText("qxtest_find")];
    EXPECT_STREQ(token.mHelp.mDesc.GetString(), "finds");
    EXPECT_STREQ(token.mHelp.mAssigns.GetString(), "---");
    EXPECT_STREQ(token.mHelp.mUsage.GetString(), "\"$(qxtest_find, $who)\"");

    // Null parameters mean the handler is given no vars at all, unlike TokenParams({}), which
    // yields a config with argc 0.
    qxplugin::AddToken(mScript.Get(), "qxtest_find", {}, nullptr,
                       [](const cZKString&, cIConfig* vars) { return cZKString(vars == nullptr ? "plain" : "vars"); });
    EXPECT_EQ(mScript->GetTokens()[cAssetKey::FromText("qxtest_find")].mParams.Get(), nullptr);
    EXPECT_EQ(Expand("[$(qxtest_find)]"), "[plain]");
    // Passes by returning normally: a null script service must be tolerated.
    qxplugin::AddToken(nullptr, "qxtest_none", {}, nullptr, {});
}

}  // namespace
