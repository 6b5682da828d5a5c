// The plugin base's members and defaults, and the stub plugin other tests host.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>

#include "config.h"
#include "zkplugin.h"
#include "zktest_plugin.h"

namespace {

// A plugin that overrides only what every plugin must: its defaults are the base's.
class cPlainPlugin : public cZKPlugin {
public:
    // The counter belongs to the caller and must outlive the plugin, because the destructor
    // increments it. With null, destruction goes uncounted.
    explicit cPlainPlugin(std::atomic<int>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~cPlainPlugin() override {
        if (mDestroyed) ++*mDestroyed;
    }
    // The number comes back through GetFlags, and the store created here is what GetConfig returns
    // and the enable switch is kept in. Until this has run there is no store.
    bool Init(uint32 number) override {
        mNumber = number;
        mConfig = cConfig::Create();
        return true;
    }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxplain"); }

    std::atomic<int>* mDestroyed;
};

tAutoRefCount<cPlainPlugin> NewPlain(std::atomic<int>* destroyed = nullptr) {
    // A new plugin has a count of zero, so it goes straight into a counted pointer, whose last
    // release destroys it.
    return tAutoRefCount<cPlainPlugin>(new ZK_NEW(kMemSystem, "cPlainPlugin") cPlainPlugin(destroyed));
}

}  // namespace

TEST(PluginBase, AFreshPluginHasEmptyMembersAndTheExternType) {
    auto plugin = NewPlain();
    // Init has deliberately not run, so these are the members' starting values. IsEnabled has to
    // answer false even though the store is still null.
    EXPECT_EQ(plugin->GetFlags(), 0u);
    EXPECT_EQ(plugin->GetConfig(), nullptr);
    EXPECT_EQ(plugin->GetLabel().Length(), 0u);
    EXPECT_EQ(plugin->GetName().Length(), 0u);
    EXPECT_EQ(plugin->GetType(), "extern");
    EXPECT_FALSE(plugin->IsEnabled());
}

TEST(PluginBase, LabelNameAndNumberReadBackWhatWasSet) {
    auto plugin = NewPlain();
    plugin->SetLabel(cZKString("Chance Games"));
    plugin->SetName(cZKString("plugins/qxplain"));
    ASSERT_TRUE(plugin->Init(7));
    EXPECT_EQ(plugin->GetLabel(), "Chance Games");
    EXPECT_EQ(plugin->GetName(), "plugins/qxplain");
    // GetFlags returns the number given to Init, here 7.
    EXPECT_EQ(plugin->GetFlags(), 7u);

    // Copies: changing what was returned leaves the plugin's members alone.
    cZKString label = plugin->GetLabel();
    label.Append(" changed");
    EXPECT_EQ(plugin->GetLabel(), "Chance Games");
    plugin->SetLabel(cZKString(""));
    EXPECT_EQ(plugin->GetLabel().Length(), 0u);
    EXPECT_EQ(plugin->GetName(), "plugins/qxplain") << "label and library path are separate members";
}

TEST(PluginBase, WidgetUpdateAndStatusDefaultsChangeNothingAndAnswerZero) {
    auto plugin = NewPlain();
    ASSERT_TRUE(plugin->Init(0));
    Json::Value widgets(Json::arrayValue);
    Json::Value widget;
    widget["name"] = "qxplain";
    widget["enabled"] = false;
    widgets.append(widget);
    // The copies are taken before the calls, so an edit made through the reference passed in shows
    // up in the comparison. The widget carries the plugin's own id, which is the entry an
    // implementation would be expected to fill in.
    const Json::Value widgetsBefore = widgets;
    Json::Value status(Json::objectValue);
    status["kept"] = 1;
    const Json::Value statusBefore = status;

    EXPECT_EQ(plugin->GetWidgetStatus(widgets), 0);
    EXPECT_EQ(widgets, widgetsBefore);
    EXPECT_EQ(plugin->Update(1, 0.0f), 0);
    // The largest uint32 tick gets the same answer as tick 1.
    EXPECT_EQ(plugin->Update(0xFFFFFFFFu, 0.0f), 0);
    EXPECT_EQ(plugin->GetStatus(status), 0);
    EXPECT_EQ(status, statusBefore);
}

TEST(PluginBase, QueryInterfaceAnswersObjectAndPluginWithAReference) {
    auto plugin = NewPlain();
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIPlugin, true}, {kIID_cIConfig, false}, {0, false}, {398, false}};
    for (const auto& c : cases) {
        // The pointer starts non-null and is not dereferenced, so the refused cases prove that
        // QueryInterface itself writes null.
        void* p = reinterpret_cast<void*>(0x1);
        const int32 before = plugin->GetRefCount();
        EXPECT_EQ(plugin->QueryInterface(c.iid, &p), c.answered) << c.iid;
        if (c.answered) {
            // Both answered ids yield the address of the cIPlugin part. The cast matters because
            // void pointers compare by raw address, and a base part may sit at another address
            // than the whole object.
            EXPECT_EQ(p, static_cast<cIPlugin*>(plugin.Get())) << c.iid;
            EXPECT_EQ(plugin->GetRefCount(), before + 1) << c.iid;
            // A successful query hands a reference to the caller. Without this release the two
            // answered cases would leave the count two too high, and the plugin would outlive its
            // counted pointer.
            plugin->Release();
        } else {
            EXPECT_EQ(p, nullptr) << c.iid;
            EXPECT_EQ(plugin->GetRefCount(), before) << c.iid;
        }
    }
}

TEST(PluginBase, TheCountStartsAtZeroAndTheLastReleaseDestroys) {
    std::atomic<int> destroyed{0};
    // A raw pointer is used here so that the references counted are the ones the test takes by
    // hand.
    cPlainPlugin* plugin = new ZK_NEW(kMemSystem, "cPlainPlugin") cPlainPlugin(&destroyed);
    EXPECT_EQ(plugin->GetRefCount(), 0);
    EXPECT_EQ(plugin->AddRef(), 1);
    EXPECT_EQ(plugin->AddRef(), 2);
    EXPECT_EQ(plugin->Release(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    // The count goes 0, 1, 2, 1, 0, and this release deletes the object. From here on only the
    // local counter may be read, not the plugin.
    EXPECT_EQ(plugin->Release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(PluginBase, ThroughTheInterfaceTheSlotsReachTheBase) {
    auto plugin = NewPlain();
    cIPlugin* asPlugin = plugin.Get();
    asPlugin->SetLabel(cZKString("Label"));
    asPlugin->SetName(cZKString("libqxplain.so"));
    ASSERT_TRUE(asPlugin->Init(3));
    EXPECT_EQ(asPlugin->GetId(), "qxplain");
    EXPECT_EQ(asPlugin->GetLabel(), "Label");
    EXPECT_EQ(asPlugin->GetName(), "libqxplain.so");
    EXPECT_EQ(asPlugin->GetType(), "extern");
    EXPECT_EQ(asPlugin->GetFlags(), 3u);
    // Init must come first, since the command writes into the store it creates. The switch starts
    // off, so enabling is a change and is answered with true.
    EXPECT_TRUE(asPlugin->Control(kKey_enable, cZKString("")));
    EXPECT_TRUE(asPlugin->IsEnabled());
    EXPECT_TRUE(asPlugin->Shutdown());
}

TEST(TestPlugin, RecordsTheHostsCallsAndAnswersAsSetUp) {
    tAutoRefCount<cZKTestPlugin> plugin(new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin("qxtwitch"));
    EXPECT_EQ(plugin->GetId(), "qxtwitch");
    EXPECT_EQ(plugin->GetType(), "builtin");
    ASSERT_TRUE(plugin->Init(4));
    EXPECT_EQ(plugin->mInitCalls, 1);
    EXPECT_EQ(plugin->GetFlags(), 4u);
    ASSERT_NE(plugin->GetConfig(), nullptr);
    EXPECT_EQ(plugin->Update(12, 0.0f), 0);
    EXPECT_EQ(plugin->mUpdateCalls, 1);
    EXPECT_EQ(plugin->mLastTick, 12u);
    EXPECT_EQ(plugin->mLastElapsed, 0.0f);
    EXPECT_TRUE(plugin->Shutdown());
    EXPECT_EQ(plugin->mShutdownCalls, 1);

    // The results are plain members, so a test can make the stub play a plugin that fails to start
    // or stop.
    plugin->mInitResult = false;
    plugin->mShutdownResult = false;
    EXPECT_FALSE(plugin->Init(5));
    EXPECT_FALSE(plugin->Shutdown());

    // An offered interface is answered besides 1 and 381.
    plugin->mOfferedIid = 398;
    void* p = nullptr;
    ASSERT_TRUE(plugin->QueryInterface(398, &p));
    // The offered id also yields the cIPlugin address, so a caller must not treat the result as
    // some other interface.
    EXPECT_EQ(p, static_cast<cIPlugin*>(plugin.Get()));
    plugin->Release();
    // The pointer still holds the earlier answer here, so the null below shows that a refused
    // query clears it.
    EXPECT_FALSE(plugin->QueryInterface(397, &p));
    EXPECT_EQ(p, nullptr);

    // A store of the test's own is kept by Init.
    tAutoRefCount<cZKTestPlugin> external(new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin("qxext", "extern"));
    tAutoRefCount<cIConfig> store(cConfig::Create());
    store->SetBool(kKey_pluginEnabled, true);
    // The store is handed over before Init, which then keeps it instead of putting its own in
    // place. The switch set above therefore counts without any command.
    external->UseConfig(store.Get());
    ASSERT_TRUE(external->Init(0));
    EXPECT_EQ(external->GetConfig(), store.Get());
    EXPECT_TRUE(external->IsEnabled());
    EXPECT_EQ(external->GetType(), "extern");
}
