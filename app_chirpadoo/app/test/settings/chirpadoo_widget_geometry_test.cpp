// Every built-in plugin and the application started in one process over a websocket server that
// keeps the feeds they register: each feed the program registers gets a widget place and size
// report of one value, and the settings stored at the stop hold it signed and within the widget
// bounds, or nothing of it when it is no number. The feeds come from the server's registry, so a
// feed added later is walked too.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "plugin_services_fixture.h"
#include "audio_test_util.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "qxplugin_registry.h"
#include "qxviewer_model.h"
#include "qxweb.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkaudio_fmod.h"
#include "zkkeys.h"
#include "zktest_paths.h"

namespace {

// Feeds that take no widget geometry, each with why.
const std::map<std::string, std::string>& NoGeometryFeeds() {
    static const std::map<std::string, std::string> feeds = {
        {"dashboard", "the dashboard's own requests (the offline page)"},
    };
    return feeds;
}

// One value sent as both members of a place report and of a size report; what is stored for a
// place and for a size (`dropped`: nothing, the value being no number).
struct cGeometryCase {
    const char* mName;
    const char* mValue;  // JSON text
    bool mDropped;
    int64 mPlace, mSize;
};
void PrintTo(const cGeometryCase& c, std::ostream* out) { *out << c.mName; }

const cGeometryCase kGeometryCases[] = {
    {"MinusFive", "-5", false, -5, 0},
    {"MinusOne", "-1", false, -1, 0},
    {"TwoToThe31", "2147483648", false, qxweb::kMaxWidgetOffset, qxweb::kMaxWidgetExtent},
    {"MinusTwoToThe31", "-2147483648", false, -qxweb::kMaxWidgetOffset, 0},
    {"OneE20", "1e20", false, qxweb::kMaxWidgetOffset, qxweb::kMaxWidgetExtent},
    {"OnePointFive", "1.5", false, 1, 1},
    {"Text", "\"x\"", true, 0, 0},
    {"InRange", "250", false, 250, 250},
};

// A stored key that holds widget geometry: true for a place (...widgetPosX/Y), false for a size.
bool IsGeometryKey(const std::string& key, bool& place) {
    const auto ends = [&key](const char* tail) {
        const std::string t(tail);
        return key.size() >= t.size() && key.compare(key.size() - t.size(), t.size(), t) == 0;
    };
    place = ends("widgetPosX") || ends("widgetPosY");
    return place || ends("widgetW") || ends("widgetH");
}

class WidgetGeometryTest : public apptest::cPluginServicesFixture<cVQTestWebSocketD>,
                           public ::testing::WithParamInterface<cGeometryCase> {
protected:
    void SetUp() override {
        cPluginServicesFixture::SetUp();
        if (HasFatalFailure()) return;
        StartPluginServices();
        if (HasFatalFailure()) return;
        // The fixture's application took its services before the websocket server was there.
        mApp->ShutdownApplication();
        mApp = new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App();
        mAppConfig = cPluginConfig::Create();
        mAppConfig->Load(cAssetKey::FromText("chirpadoo"));  // no row yet: keeps the name for the save
        mApp->UseAppConfig(mAppConfig.Get());
        ASSERT_TRUE(mApp->InitServices());
        mApp->RegisterWebSocket();
        StartEveryPlugin();
        if (HasFatalFailure()) return;
        mAppConfig->Save();
    }
    // Every stored settings row: its name, then each key with its text.
    std::map<std::string, std::map<std::string, std::string>> StoredRows() {
        std::map<std::string, std::map<std::string, std::string>> rows;
        dbtest::cRawDb raw(mRoot + "/chirpadoo.db");
        const std::string names = raw.Query("SELECT name FROM qxconfig ORDER BY name");
        size_t from = 0;
        while (from < names.size()) {
            size_t end = names.find('|', from);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(from, end - from);
            from = end + 1;
            Json::Value data;
            EXPECT_TRUE(Json::Reader().parse(raw.Query("SELECT data FROM qxconfig WHERE name='" + name + "'"), data))
                << name;
            for (const std::string& key : data.getMemberNames())
                rows[name][key] = data[key].isString() ? data[key].asString() : "";
        }
        return rows;
    }
    // The settings row a feed's widget keeps its geometry in: the plugin whose id is the longest
    // start of the feed's name, else the program's own.
    static std::string RowOfFeed(const std::string& feed) {
        std::string row = "chirpadoo";
        size_t best = 0;
        for (const cZKString& id : QXPluginRegistry::Ids()) {
            const std::string name(id.GetString());
            if (feed.rfind(name, 0) == 0 && name.size() > best) {
                best = name.size();
                row = name;
            }
        }
        return row;
    }

};

TEST_P(WidgetGeometryTest, EveryFeedStoresTheGeometrySignedWithinBoundsOrNothingOfANonNumber) {
    const cGeometryCase& c = GetParam();
    std::set<std::string> feeds;
    mSockets->ForEachFeed([&feeds](const cZKString& name) { feeds.insert(name.GetString()); });
    ASSERT_GE(feeds.size(), 10u) << "the program registers its widgets' feeds";
    for (const auto& [feed, why] : NoGeometryFeeds()) EXPECT_EQ(feeds.count(feed), 1u) << feed << " (" << why << ")";

    std::printf("[ figures  ] %zu feeds registered\n", feeds.size());
    const auto before = StoredRows();
    for (const std::string& feed : feeds) {
        for (const char* report : {R"("widgetPosition","message":{"top":V,"left":V}})",
                                   R"("widgetSize","message":{"width":V,"height":V}})"}) {
            std::string text = std::string(R"({"feed":")") + feed + R"(","control":)" + report;
            for (size_t at; (at = text.find('V')) != std::string::npos;) text.replace(at, 1, c.mValue);
            Json::Value message;
            ASSERT_TRUE(Json::Reader().parse(text, message)) << text;
            mSockets->mFeeds.at(feed)(message);
        }
    }
    // The stop stores what a widget still held back (a drag's reports are saved once a second).
    mHttpd->RemoveUrlHandlers(mApp.Get());
    mApp->ShutdownApplication();
    mApp = nullptr;
    const auto after = StoredRows();

    std::map<std::string, int> changed;  // row -> geometry keys stored anew
    for (const auto& [row, keys] : after) {
        for (const auto& [key, text] : keys) {
            bool place = false;
            if (!IsGeometryKey(key, place)) continue;
            const auto old = before.find(row);
            if (old != before.end() && old->second.count(key) != 0 && old->second.at(key) == text) continue;
            ++changed[row];
            SCOPED_TRACE(row + " " + key + " = " + text);
            EXPECT_FALSE(c.mDropped) << "a report that is no number changed the stored geometry";
            EXPECT_EQ(text, std::to_string(place ? c.mPlace : c.mSize)) << "stored signed, within bounds";
        }
    }
    if (c.mDropped) return;
    for (const std::string& feed : feeds) {
        if (NoGeometryFeeds().count(feed) == 0) {
            const std::string row = RowOfFeed(feed);
            EXPECT_GT(changed[row], 0) << "the feed " << feed << " stored no geometry in " << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, WidgetGeometryTest, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<cGeometryCase>& info) {
                             return std::string(info.param.mName);
                         });

}  // namespace
