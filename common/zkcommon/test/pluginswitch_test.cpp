// The plugin enable switch over a real configuration store.
#include <gtest/gtest.h>

#include <functional>

#include "config.h"
#include "zkplugin.h"
#include "zktest_plugin.h"
#include "zkkeyname.h"

namespace {

// A plugin that decides its own enabled state.
class cAlwaysOn : public cZKTestPlugin {
public:
    // Control asks this virtual method for the current state, so the override decides which
    // commands count as a change, whatever the store holds.
    bool IsEnabled() override { return true; }
};

using zkkeyname::Key;

class PluginSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        mPlugin = new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin();
        // Init creates the store that Entry uses without a null check. A fatal failure in SetUp
        // keeps the test body from running, so no test starts without a store.
        ASSERT_TRUE(mPlugin->Init(0));
    }
    // -1: no entry; otherwise the entry's value.
    int Entry() {
        cIConfig* c = mPlugin->GetConfig();
        // Presence is asked first because GetBool with a false default answers the same for a
        // missing entry as for one that is off.
        if (!c->IsSwitchPresent(kKey_pluginEnabled)) return -1;
        return c->GetBool(kKey_pluginEnabled, false) ? 1 : 0;
    }
    tAutoRefCount<cZKTestPlugin> mPlugin;
};

}  // namespace

TEST(PluginKeys, AreBuiltFromTheirNames) {
    EXPECT_STREQ(kKey_pluginEnabled.GetKeyName(), "pluginEnabled");
    EXPECT_STREQ(kKey_enable.GetKeyName(), "enable");
    EXPECT_STREQ(kKey_disable.GetKeyName(), "disable");
    // The id is a hash of the name with 0 as second argument, so different names can in principle
    // share an id.
    EXPECT_EQ(kKey_enable.GetId(), HashString("enable", 0));
}

TEST_F(PluginSwitch, WithoutAnEntryThePluginIsDisabled) {
    EXPECT_EQ(Entry(), -1);
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_EQ(Entry(), -1) << "reading creates no entry";
}

TEST_F(PluginSwitch, EnableAndDisableFlipTheEntryOnlyWhenItChanges) {
    const cZKString arg("whatever");
    // The rows run in order on one plugin, each starting from the entry the row before left.
    // Control answers true only when the state changes: enabling takes the entry from -1 to 1, a
    // repeat answers false, and disabling writes 0 instead of removing the entry.
    const struct {
        const char* command;
        bool result;
        int entryAfter;
    } steps[] = {
        {"disable", false, -1},  // disabled already: nothing to do, no entry made
        {"enable", true, 1},     {"enable", false, 1},  {"disable", true, 0},
        {"disable", false, 0},   {"enable", true, 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(mPlugin->Control(Key(s.command), arg), s.result) << s.command;
        EXPECT_EQ(Entry(), s.entryAfter) << s.command;
        EXPECT_EQ(mPlugin->IsEnabled(), s.entryAfter == 1) << s.command;
    }
}

TEST_F(PluginSwitch, OtherCommandsChangeNothingWhateverTheArgument) {
    // Command names match exactly and by case. The entry's own name, pluginEnabled, is not a
    // command either.
    const char* commands[] = {"Enable", "DISABLE", "enabled", "toggle", "", "pluginEnabled"};
    const char* args[] = {"", "enable", "true", "1"};
    // Both starting states are needed: an unwanted enable shows only when the switch is off, an
    // unwanted disable only when it is on.
    for (bool on : {false, true}) {
        mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, on);
        for (const char* c : commands)
            for (const char* a : args) {
                EXPECT_FALSE(mPlugin->Control(Key(c), cZKString(a))) << c << "/" << a;
                EXPECT_EQ(mPlugin->IsEnabled(), on) << c << "/" << a;
            }
    }
}

TEST_F(PluginSwitch, AKeyWithTheSameIdButAnotherNameIsNotTheCommand) {
    cAssetKey forged = Key("something");
    // Only the id is replaced and the name stays "something", so Control has to compare names as
    // well. Going by the id alone would let a hash collision switch the plugin.
    forged.SetId(kKey_enable.GetId());
    EXPECT_FALSE(mPlugin->Control(forged, cZKString("")));
    EXPECT_FALSE(mPlugin->IsEnabled());
}

TEST_F(PluginSwitch, TheSwitchIsTheConfigurationEntry) {
    // The store is written directly, bypassing Control, and the text "true" reads back as a
    // boolean.
    mPlugin->GetConfig()->SetString(kKey_pluginEnabled, "true");
    EXPECT_TRUE(mPlugin->IsEnabled());
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);
    EXPECT_FALSE(mPlugin->IsEnabled());
}

TEST_F(PluginSwitch, EveryWayTheSwitchIsWrittenShowsAtTheNextRead) {
    // Each write flips the switch; IsEnabled is read before it so a stale value would show.
    tAutoRefCount<cIConfig> on(cConfig::Create()), off(cConfig::Create());
    on->SetBool(kKey_pluginEnabled, true);
    off->SetBool(kKey_pluginEnabled, false);
    // Each row must leave the opposite state of the row before it, and the first relies on the
    // fixture's plugin being disabled, so rows cannot be removed or reordered singly. The lengths
    // passed with the JSON texts count their characters without the terminator: 23 for the one
    // with false, 22 for the one with true.
    const struct {
        const char* name;
        std::function<void(cIConfig&)> write;
        bool after;
    } writes[] = {
        {"SetBool", [](cIConfig& c) { c.SetBool(kKey_pluginEnabled, true); }, true},
        {"SetString", [](cIConfig& c) { c.SetString(kKey_pluginEnabled, "false"); }, false},
        {"SetUint32", [](cIConfig& c) { c.SetUint32(kKey_pluginEnabled, 1); }, true},
        {"ReadJson", [](cIConfig& c) { c.ReadJson("{\"pluginEnabled\":false}", 23); }, false},
        {"LoadRawJSON", [](cIConfig& c) { c.LoadRawJSON("{\"pluginEnabled\":true}", 22); }, true},
        {"Merge", [&](cIConfig& c) { c.Merge(off.Get()); }, false},
        {"Merge", [&](cIConfig& c) { c.Merge(on.Get()); }, true},
        {"Remove", [](cIConfig& c) { c.Remove(kKey_pluginEnabled); }, false},
        {"Append", [&](cIConfig& c) { c.Append(on.Get()); }, true},
        {"ForEach", [](cIConfig& c) {
             // The visitor receives the entry by reference, so the change lands in the store
             // without going through a setter of the store itself.
             c.ForEach(cIConfig::tVisitor([](const cIAssetKey&, cConfigData& e) { e.SetBool(false); }));
         }, false},
        {"ParseList", [](cIConfig& c) { c.ParseList(cZKString("pluginEnabled=1"), cZKString("="), cZKString(";")); }, true},
        {"Clear", [](cIConfig& c) { c.Clear(); }, false},
    };
    for (const auto& w : writes) {
        EXPECT_EQ(mPlugin->IsEnabled(), !w.after) << w.name;
        w.write(*mPlugin->GetConfig());
        EXPECT_EQ(mPlugin->IsEnabled(), w.after) << w.name;
    }
    // The command words and a store put in the place of the old one.
    EXPECT_TRUE(mPlugin->Control(kKey_enable, cZKString("")));
    // Clear left the store empty, so the enable command had to create the entry anew.
    EXPECT_TRUE(mPlugin->IsEnabled());
    // The replaced store says enabled, so the false below can only come from the new one.
    mPlugin->UseConfig(off.Get());
    EXPECT_FALSE(mPlugin->IsEnabled());
    mPlugin->UseConfig(on.Get());
    EXPECT_TRUE(mPlugin->IsEnabled());
    // The plugin uses the given store itself and not a copy, so this command turns the entry in
    // "on" to false. That store can no longer serve as an enabled source afterwards.
    EXPECT_TRUE(mPlugin->Control(kKey_disable, cZKString("")));
    EXPECT_FALSE(mPlugin->IsEnabled());
    mPlugin->DropConfig();
    EXPECT_FALSE(mPlugin->IsEnabled());
}

TEST(PluginSwitchOverride, AnOverriddenIsEnabledDecidesTheCommands) {
    tAutoRefCount<cAlwaysOn> plugin = new ZK_NEW(kMemSystem, "cAlwaysOn") cAlwaysOn();
    ASSERT_TRUE(plugin->Init(0));
    EXPECT_FALSE(plugin->Control(kKey_enable, cZKString(""))) << "reports enabled already";
    // Nothing was written by the refused command, so the default of false comes back.
    EXPECT_FALSE(plugin->GetConfig()->GetBool(kKey_pluginEnabled, false));
    EXPECT_TRUE(plugin->Control(kKey_disable, cZKString("")));
    // The default is true this time, so false proves that the disable command wrote an entry.
    // IsEnabled would still answer true.
    EXPECT_FALSE(plugin->GetConfig()->GetBool(kKey_pluginEnabled, true));
}

TEST(PluginSwitchNoStore, APluginWithoutAStoreIsDisabledAndCannotBeSwitched) {
    tAutoRefCount<cZKTestPlugin> plugin = new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin();
    // Init is left out on purpose, as it would create a store.
    EXPECT_EQ(plugin->GetConfig(), nullptr);
    EXPECT_FALSE(plugin->IsEnabled());
    EXPECT_FALSE(plugin->Control(kKey_enable, cZKString("")));
    EXPECT_FALSE(plugin->Control(kKey_disable, cZKString("")));
    tAutoRefCount<cAlwaysOn> on = new ZK_NEW(kMemSystem, "cAlwaysOn") cAlwaysOn();
    // The override reports enabled, so disabling would be a change. It is the absence of a store
    // that makes Control refuse.
    EXPECT_FALSE(on->Control(kKey_disable, cZKString("")));
}

TEST(PluginInterface, AnswersObjectAndPluginIds) {
    tAutoRefCount<cZKTestPlugin> plugin = new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin();
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIPlugin, true}, {kIID_cIConfig, false}};
    for (const auto& c : cases) {
        // Starting from null lets the check below tell an answered query from a refused one.
        void* p = nullptr;
        EXPECT_EQ(plugin->QueryInterface(c.iid, &p), c.answered) << c.iid;
        if (p) {
            EXPECT_EQ(p, static_cast<cIPlugin*>(plugin.Get()));
            // This gives back the reference that came with the answer.
            plugin->Release();
        }
    }
}
