// A chat line's template expanded with its own values on the real script service.
#include "qxtemplate.h"

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "zktest_support.h"

namespace {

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

}  // namespace
