// A chat line's template expanded with its own values on the real script service, and a script
// token as the web-service plugins register it (its parameters' names and defaults, its handler).
#include "qxtemplate.h"

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "qxplugin_services.h"
#include "zktest_support.h"

namespace {

std::string Text(cIConfig* c, const char* name) { return c->GetString(cAssetKey::FromText(name)).GetString(); }

TEST(TokenParams, NamesInOrderThenEachDefaultAndNoneForATokenWithoutParameters) {
    tAutoRefCount<cIConfig> p = qxplugin::TokenParams({"title", "artist", {"numresults", 1u}});
    ASSERT_NE(p.Get(), nullptr);
    EXPECT_EQ(p->GetUint32(cAssetKey::FromText("argc"), 99), 3u);
    EXPECT_EQ(Text(p.Get(), "arg0"), "title");
    EXPECT_EQ(Text(p.Get(), "arg1"), "artist");
    EXPECT_EQ(Text(p.Get(), "arg2"), "numresults");
    EXPECT_EQ(p->GetCount(), 7u);  // the count, three names, three defaults
    EXPECT_EQ(Text(p.Get(), "title"), "");
    EXPECT_EQ(p->GetUint32(cAssetKey::FromText("numresults"), 0), 1u);

    tAutoRefCount<cIConfig> none = qxplugin::TokenParams({});
    ASSERT_NE(none.Get(), nullptr);
    EXPECT_EQ(none->GetCount(), 1u);
    EXPECT_EQ(none->GetUint32(cAssetKey::FromText("argc"), 99), 0u);
}

class QXTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mProcess.Get(), nullptr);
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
    }
    void TearDown() override { mScript->Shutdown(); }
    std::string Expand(const char* text, cIConfig* values) {
        cZKString out;
        QXExpandTemplate(mScript.Get(), cZKString(text), values, out);
        return out.GetString();
    }
    // A text as a streamer's command would have it expanded, with no values of its own.
    std::string ExpandPlain(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out.GetString();
    }
    std::string Token(const char* name) {
        auto& tokens = mScript->GetTokens();
        auto it = tokens.find(cAssetKey::FromText(name));
        return it == tokens.end() ? "<none>" : it->second.mValue.GetString();
    }

    cZKTestProcessFramework mProcess;
    tAutoRefCount<cVQScript> mScript;
};

TEST_F(QXTemplate, ValuesStandForOneExpansionAndTheTokenMapIsLeftAsItWas) {
    auto& tokens = mScript->GetTokens();
    cToken owned(cZKString("carl"));
    owned.mOwner = this;
    tokens[cAssetKey::FromText("name")] = owned;
    const size_t before = tokens.size();
    tAutoRefCount<cIConfig> values(cConfig::Create());
    values->SetString(cAssetKey::FromText("name"), "ann");
    values->SetString(cAssetKey::FromText("names"), "$(name) ");
    values->SetString(cAssetKey::FromText("abselection"), "b");
    EXPECT_EQ(Expand("hi $(name), $(names)$(?:, few, many)", values.Get()), "hi ann, $(name) , many");
    EXPECT_EQ(tokens.size(), before);
    EXPECT_EQ(Token("name"), "carl");
    EXPECT_EQ(tokens[cAssetKey::FromText("name")].mOwner, this);
    EXPECT_EQ(Token("names"), "<none>");
    EXPECT_EQ(Token("abselection"), "<none>");
    // Without values: the map as it is.
    EXPECT_EQ(Expand("hi $(name)", nullptr), "hi carl");
    cZKString untouched("kept");
    QXExpandTemplate(nullptr, cZKString("$(name)"), values.Get(), untouched);
    EXPECT_EQ(std::string(untouched.GetString()), "kept");
}

TEST_F(QXTemplate, APluginTokensHandlerSeesTheArgumentsOrTheDefaultsAndALaterTokenOfTheNameReplacesIt) {
    qxplugin::AddToken(mScript.Get(), "qxtest_find", qxplugin::TokenHelp("finds", "---", "\"$(qxtest_find, $who)\""),
                       qxplugin::TokenParams({"who", {"count", 3u}}), [](const cZKString& name, cIConfig* vars) {
                           return cZKString(name.GetString()) + ":" + Text(vars, "who").c_str() + "/" +
                                  std::to_string(vars->GetUint32(cAssetKey::FromText("count"), 0)).c_str();
                       });
    EXPECT_EQ(ExpandPlain("$(qxtest_find, ann, 5)"), "qxtest_find:ann/5");
    EXPECT_EQ(ExpandPlain("$(qxtest_find, bob)"), "qxtest_find:bob/3");
    const cToken& token = mScript->GetTokens()[cAssetKey::FromText("qxtest_find")];
    EXPECT_STREQ(token.mHelp.mDesc.GetString(), "finds");
    EXPECT_STREQ(token.mHelp.mAssigns.GetString(), "---");
    EXPECT_STREQ(token.mHelp.mUsage.GetString(), "\"$(qxtest_find, $who)\"");

    qxplugin::AddToken(mScript.Get(), "qxtest_find", {}, nullptr,
                       [](const cZKString&, cIConfig* vars) { return cZKString(vars == nullptr ? "plain" : "vars"); });
    EXPECT_EQ(mScript->GetTokens()[cAssetKey::FromText("qxtest_find")].mParams.Get(), nullptr);
    EXPECT_EQ(ExpandPlain("[$(qxtest_find)]"), "[plain]");
    qxplugin::AddToken(nullptr, "qxtest_none", {}, nullptr, {});
}

}  // namespace
