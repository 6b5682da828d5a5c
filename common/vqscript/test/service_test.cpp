#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corefactory.h"
#include "script_test_support.h"
#include "vqscriptfactory.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zktest_support.h"

using namespace scripttest;

namespace {

class vqscript_Service : public ScriptTest {};

std::vector<std::string> Names(const cIVQScript::tTokenList& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.first.GetKeyName());
    return out;
}

}  // namespace

TEST_F(vqscript_Service, AnswersItsInterfaces) {
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIZKService, true}, {kIID_cIVQScript, true}, {kIID_cIConfig, false}};
    for (const auto& c : cases) {
        void* p = nullptr;
        EXPECT_EQ(mScript->QueryInterface(c.iid, &p), c.answered) << c.iid;
        if (p) static_cast<cIObject*>(p)->Release();
    }
}

TEST_F(vqscript_Service, ServiceLifecycleAndLogLines) {
    cLogCapture log;
    EXPECT_EQ(mScript->GetPriority(), 6u);
    EXPECT_EQ(mScript->GetTickPriority(), 14u);
    EXPECT_STREQ(mScript->GetName(), "cVQScript");
    float elapsed = 0;
    EXPECT_EQ(mScript->OnTick(1, elapsed), 0);
    EXPECT_EQ(mScript->OnPostTick(1, elapsed), 0);
    EXPECT_EQ(mScript->OnIdle(1, elapsed), 0);
    mScript->SetRegistered(true);
    EXPECT_TRUE(mScript->IsRegistered());

    EXPECT_FALSE(mScript->IsInitialised());
    EXPECT_TRUE(mScript->Init());
    EXPECT_TRUE(mScript->IsInitialised());
    EXPECT_TRUE(mScript->PostInit());
    EXPECT_TRUE(log.Saw("6 " + std::to_string(kLogSCRP) + " Initializing VQScript"));
    EXPECT_TRUE(log.Saw("6 " + std::to_string(kLogSCRP) + " VQScript Initialized"));
    EXPECT_TRUE(mScript->Shutdown());
    EXPECT_FALSE(mScript->IsInitialised());

    mScript.Release();
    EXPECT_TRUE(log.Saw("6 " + std::to_string(kLogINIT) + " cVQScript destroyed"));
}

TEST_F(vqscript_Service, TokenListIsSortedByNameAndFollowsTheMap) {
    SetValue("b", "1");
    SetValue("ab", "2");
    SetValue("a", "3");
    SetValue("Z", "4");
    EXPECT_EQ(Names(mScript->GetTokenList()), (std::vector<std::string>{"Z", "a", "ab", "b"}));
    EXPECT_EQ(Str(mScript->GetTokenList()[1].second.mValue), "3");

    SetValue("aa", "5");
    Erase("b");
    SetValue("a", "changed");
    EXPECT_EQ(Names(mScript->GetTokenList()), (std::vector<std::string>{"Z", "a", "aa", "ab"}));
    EXPECT_EQ(Str(mScript->GetTokenList()[1].second.mValue), "changed");
}

TEST_F(vqscript_Service, HelpDefaultsAndTokenForms) {
    const cTokenHelp help;
    EXPECT_EQ(Str(help.mDesc), "variable");
    EXPECT_EQ(Str(help.mAssigns), "---");
    EXPECT_EQ(Str(help.mReturns), "---");
    EXPECT_EQ(help.mUsage.Length(), 0u);

    const cToken value(cZKString("v"));
    EXPECT_EQ(Str(value.mValue), "v");
    EXPECT_FALSE(value.mHandler);
    EXPECT_EQ(value.mParams.Get(), nullptr);

    tAutoRefCount<cIConfig> params = Params({{"who", ""}});
    cTokenHelp custom;
    custom.mDesc = "greets";
    const cToken handler(custom, params, [](const cZKString&, cIConfig*) { return cZKString("x"); });
    cToken copy;
    copy = handler;
    EXPECT_EQ(Str(copy.mHelp.mDesc), "greets");
    EXPECT_EQ(copy.mParams.Get(), params.Get()) << "params are shared, not copied";
    EXPECT_EQ(copy.mValue.Length(), 0u);
    EXPECT_EQ(Str(copy.mHandler(cZKString("n"), nullptr)), "x");
}

TEST_F(vqscript_Service, FactoryRegistersTheServiceOnce) {
    tAutoRefCount<cVQScriptFactory> factory(new ZK_NEW(kMemSystem, "cVQScriptFactory") cVQScriptFactory());
    EXPECT_STREQ(factory->GetName(), "vqscript");
    EXPECT_FALSE(factory->Shutdown()) << "before Init";
    ASSERT_TRUE(factory->Init());
    EXPECT_FALSE(factory->Init());
    EXPECT_EQ(factory->GetClassCount(), 1u);
    tAutoRefCount<cIZKService> service;
    ASSERT_TRUE(factory->CreateObject(kCID_cVQScript, kIID_cIZKService, &service, __FILE__, __LINE__));
    EXPECT_STREQ(service->GetName(), "cVQScript");
    tAutoRefCount<cIVQScript> script;
    ASSERT_TRUE(factory->CreateObject(kCID_cVQScript, kIID_cIVQScript, &script, __FILE__, __LINE__));
    EXPECT_NE(static_cast<cIZKService*>(script.Get()), service.Get()) << "each call makes a new service";
    EXPECT_TRUE(factory->Shutdown());
    EXPECT_FALSE(factory->Shutdown());
}

// The way the application and a plugin reach the service: through the framework by id.
TEST(vqscript_Framework, RegisterFetchExpand) {
    ZKTestDropSingleton();
    ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
    cIFramework* fw = VQ()->Framework();
    ASSERT_NE(fw, nullptr);
    ASSERT_TRUE(RegisterCoreFactory());
    ASSERT_TRUE(RegisterVQScriptFactory());
    {
        tAutoRefCount<cIZKService> service;
        ASSERT_TRUE(fw->CreateObject(kCID_cVQScript, kIID_cIZKService, &service, __FILE__, __LINE__));
        ASSERT_TRUE(fw->AddService(kSID_Script, service.Get(), true));

        // A plugin registers a token with one parameter, then a chat reply is expanded.
        tAutoRefCount<cIVQScript> script;
        ASSERT_TRUE(fw->GetService(kSID_Script, kIID_cIVQScript, &script));
        tAutoRefCount<cIConfig> params(cConfig::Create());
        params->SetUint32(cAssetKey::FromText("argc"), 1);
        params->SetString(cAssetKey::FromText("arg0"), "who");
        script->GetTokens()[cAssetKey::FromText("qx_hello")] =
            cToken(cTokenHelp(), params,
                   [](const cZKString&, cIConfig* v) { return "hello " + v->GetString(cAssetKey::FromText("who")); });
        script->GetTokens()[cAssetKey::FromText("name")] = cToken(cZKString("Ann"));
        cZKString out;
        script->Expand(out, cZKString("$(qx_hello,$(name)) / $(qx_hello,$viewer)"), nullptr);
        EXPECT_EQ(Str(out), "hello $(name) / hello $viewer");
        // The owner removes its token at shutdown.
        script->GetTokens().erase(cAssetKey::FromText("qx_hello"));
        out.Clear();
        script->Expand(out, cZKString("[$(qx_hello,x)]"), nullptr);
        EXPECT_EQ(Str(out), "[]");
    }
    VQ(cIZKCOM::kDropFramework);
    ZKTestDropSingleton();
}
