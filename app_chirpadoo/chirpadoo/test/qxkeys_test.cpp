// The application's key constants: names, ids, uniqueness across both layers, constant
// initialisation, and the order of the Hue group types and room classes.
#include "qxkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config.h"

namespace {

struct cKeyRow {
    const cAssetKey* key;
    const char* name;
};

// Written out by hand, not generated from the key list.
const cKeyRow kApplication[] = {
    {&kKey_enableFirstInstall, "enableFirstInstall"},
    {&kKey_install_sectiondisabled, "install_sectiondisabled"},
    {&kKey_enableGreeting, "enableGreeting"},
    {&kKey_greeting, "greeting"},
    {&kKey_themeWebUI, "themeWebUI"},
    {&kKey_qxplugins, "qxplugins"},
    {&kKey_qxviewer_token_length, "qxviewer_token_length"},
    {&kKey_streamer, "streamer"},
    {&kKey_streamer_nick, "streamer_nick"},
    {&kKey_streamer_viewerid, "streamer_viewerid"},
    {&kKey_streamer_schedule, "streamer_schedule"},
    {&kKey_AutoUpdateInterval, "AutoUpdateInterval"},
    {&kKey_enableTelemetry, "enableTelemetry"},
    {&kKey_install_id, "install_id"},
    {&kKey_httpd_hostname, "httpd_hostname"},
    {&kKey_httpd_hostport_, "httpd[hostport]"},
    {&kKey_httpd_ssl_hostport, "httpd_ssl_hostport"},
    {&kKey_widgetsonly, "widgetsonly"},
    {&kKey_newsTitle, "newsTitle"},
    {&kKey_newsLink, "newsLink"},
    {&kKey_newsExcerpt, "newsExcerpt"},
    {&kKey_notes, "notes"},
    {&kKey_rangemin, "rangemin"},
    {&kKey_rangemax, "rangemax"},
    {&kKey_rangesteps, "rangesteps"},
    {&kKey_quiet, "quiet"},
    {&kKey_unlock, "unlock"},
    {&kKey_isenabled, "isenabled"},
    {&kKey_name, "name"},
    {&kKey_type, "type"},
    {&kKey_service, "service"},
    {&kKey_viewerid, "viewerid"},
    {&kKey_viewername, "viewername"},
    {&kKey_nick, "nick"},
    {&kKey_channel, "channel"},
    {&kKey_channelid, "channelid"},
    {&kKey_channelname, "channelname"},
    {&kKey_playing, "playing"},
    {&kKey_currencyId, "currencyId"},
    {&kKey_currencyCost, "currencyCost"},
    {&kKey_ChirpadooWS, "ChirpadooWS"},
    {&kKey_QXWSOverlay, "QXWSOverlay"},
    {&kKey_enableWidget_status, "enableWidget_status"},
    {&kKey_enableWidget_viewers, "enableWidget_viewers"},
    {&kKey_add, "add"},
    {&kKey_remove, "remove"},
    {&kKey_widgetPosition, "widgetPosition"},
    {&kKey_widgetSize, "widgetSize"},
    {&kKey_widgetPosX, "widgetPosX"},
    {&kKey_widgetPosY, "widgetPosY"},
    {&kKey_widgetW, "widgetW"},
    {&kKey_widgetH, "widgetH"},
    {&kKey_enabled, "enabled"},
    {&kKey_client_id, "client_id"},
    {&kKey_client_secret, "client_secret"},
    {&kKey_redirect_uri, "redirect_uri"},
    {&kKey_scope, "scope"},
    {&kKey_state, "state"},
    {&kKey_code, "code"},
    {&kKey_error, "error"},
    {&kKey_error_description, "error_description"},
    {&kKey_token, "token"},
    {&kKey_token_type, "token_type"},
    {&kKey_token_expiry, "token_expiry"},
    {&kKey_token_expiryts, "token_expiryts"},
    {&kKey_oauth_url, "oauth_url"},
    {&kKey_api_url, "api_url"},
    {&kKey_ws_url, "ws_url"},
    {&kKey_enableChatBridge, "enableChatBridge"},
    {&kKey_QXOBS_StreamInfo, "QXOBS_StreamInfo"},
    {&kKey_authorized, "authorized"},
    {&kKey_deviceid, "deviceid"},
    {&kKey_groupid, "groupid"},
    {&kKey_lightgroupresid, "lightgroupresid"},
    {&kKey_timezone, "timezone"},
    {&kKey_url, "url"},
    {&kKey_Luminaire, "Luminaire"},
    {&kKey_Lightsource, "Lightsource"},
    {&kKey_LightGroup, "LightGroup"},
    {&kKey_Room, "Room"},
    {&kKey_Entertainment, "Entertainment"},
    {&kKey_Zone, "Zone"},
    {&kKey_Living_room, "Living room"},
    {&kKey_Kitchen, "Kitchen"},
    {&kKey_Dining, "Dining"},
    {&kKey_Bedroom, "Bedroom"},
    {&kKey_Kids_bedroom, "Kids bedroom"},
    {&kKey_Bathroom, "Bathroom"},
    {&kKey_Nursery, "Nursery"},
    {&kKey_Recreation, "Recreation"},
    {&kKey_Office, "Office"},
    {&kKey_Gym, "Gym"},
    {&kKey_Hallway, "Hallway"},
    {&kKey_Toilet, "Toilet"},
    {&kKey_Front_door, "Front door"},
    {&kKey_Garage, "Garage"},
    {&kKey_Terrace, "Terrace"},
    {&kKey_Garden, "Garden"},
    {&kKey_Driveway, "Driveway"},
    {&kKey_Carport, "Carport"},
    {&kKey_Other, "Other"},
    {&kKey_Home, "Home"},
    {&kKey_Downstairs, "Downstairs"},
    {&kKey_Upstairs, "Upstairs"},
    {&kKey_Top_floor, "Top floor"},
    {&kKey_Attic, "Attic"},
    {&kKey_Guest_room, "Guest room"},
    {&kKey_Staircase, "Staircase"},
    {&kKey_Lounge, "Lounge"},
    {&kKey_Man_cave, "Man cave"},
    {&kKey_Computer, "Computer"},
    {&kKey_Studio, "Studio"},
    {&kKey_Music, "Music"},
    {&kKey_TV, "TV"},
    {&kKey_Reading, "Reading"},
    {&kKey_Closet, "Closet"},
    {&kKey_Storage, "Storage"},
    {&kKey_Laundry_room, "Laundry room"},
    {&kKey_Balcony, "Balcony"},
    {&kKey_Porch, "Porch"},
    {&kKey_Barbecue, "Barbecue"},
    {&kKey_Pool, "Pool"},
};

// Read by an initialiser of this file, which the linker places before the library that defines
// the constants.
const uint32 gFrontDoorIdAtStart = kKey_Front_door.GetId();
const std::string gHostPortAtStart = kKey_httpd_hostport_.GetKeyName();

}  // namespace

TEST(ApplicationKeys, EveryKeyHoldsItsNameAndTheHashOfIt) {
    ASSERT_EQ(sizeof kApplication / sizeof kApplication[0], 122u);
    for (const cKeyRow& row : kApplication) {
        EXPECT_STREQ(row.key->GetKeyName(), row.name);
        EXPECT_EQ(row.key->GetId(), HashString(row.name, 0)) << row.name;
        EXPECT_NE(row.key->GetId(), 0u) << row.name;
        EXPECT_LE(std::strlen(row.name), 31u) << row.name;
        EXPECT_EQ(std::strchr(row.name, '%'), nullptr) << row.name;
    }
}

TEST(ApplicationKeys, TheTableIsExactlyTheListedKeys) {
    std::set<const cAssetKey*> listed;
    for (const cKeyRow& row : kApplication) listed.insert(row.key);
    EXPECT_EQ(listed.size(), 122u);
    const auto table = QXApplicationKeys();
    EXPECT_EQ(table.size(), 122u);
    EXPECT_EQ(std::set<const cAssetKey*>(table.begin(), table.end()), listed);
}

TEST(ApplicationKeys, NamesAndIdsAreUniqueOverBothLayers) {
    std::set<std::string> names;
    std::set<uint32> ids;
    size_t count = 0;
    for (auto table : {ZKFrameworkKeys(), QXApplicationKeys()})
        for (const cAssetKey* key : table) {
            ++count;
            EXPECT_TRUE(names.insert(key->GetKeyName()).second) << key->GetKeyName();
            EXPECT_TRUE(ids.insert(key->GetId()).second) << key->GetKeyName();
        }
    EXPECT_EQ(count, 328u);
}

TEST(ApplicationKeys, NamesWithBlanksAndBracketsAreKeysOfExactlyThatText) {
    EXPECT_STREQ(kKey_Front_door.GetKeyName(), "Front door");
    EXPECT_STREQ(kKey_Top_floor.GetKeyName(), "Top floor");
    EXPECT_STREQ(kKey_httpd_hostport_.GetKeyName(), "httpd[hostport]");
    EXPECT_EQ(kKey_httpd_hostport_.GetId(), HashString("httpd[hostport]", 0));
    tAutoRefCount<cIConfig> store(cConfig::Create());
    store->SetString(kKey_httpd_hostport_, "127.0.0.1:8080");
    EXPECT_EQ(store->GetString(cAssetKey::FromText("httpd[hostport]")), "127.0.0.1:8080");
    EXPECT_FALSE(store->IsSwitchPresent(cAssetKey::FromText("httpd_hostport_")));
}

TEST(ApplicationKeys, StaticInitialisersOfOtherObjectsSeeTheFinishedConstants) {
    EXPECT_EQ(gFrontDoorIdAtStart, HashString("Front door", 0));
    EXPECT_EQ(gHostPortAtStart, "httpd[hostport]");
}

TEST(ApplicationKeys, HueGroupTypesThenRoomClassesInTheirOrder) {
    const char* const order[] = {
        "Luminaire", "Lightsource", "LightGroup", "Room",         "Entertainment", "Zone",       "Living room",
        "Kitchen",   "Dining",      "Bedroom",    "Kids bedroom", "Bathroom",      "Nursery",    "Recreation",
        "Office",    "Gym",         "Hallway",    "Toilet",       "Front door",    "Garage",     "Terrace",
        "Garden",    "Driveway",    "Carport",    "Other",        "Home",          "Downstairs", "Upstairs",
        "Top floor", "Attic",       "Guest room", "Staircase",    "Lounge",        "Man cave",   "Computer",
        "Studio",    "Music",       "TV",         "Reading",      "Closet",        "Storage",    "Laundry room",
        "Balcony",   "Porch",       "Barbecue",   "Pool",
    };
    ASSERT_EQ(sizeof order / sizeof order[0], 46u);
    std::vector<std::string> inTable;
    for (const cAssetKey* key : QXApplicationKeys())
        if (std::find_if(std::begin(order), std::end(order),
                         [&](const char* n) { return std::strcmp(n, key->GetKeyName()) == 0; }) != std::end(order))
            inTable.push_back(key->GetKeyName());
    EXPECT_EQ(inTable, std::vector<std::string>(std::begin(order), std::end(order)));
}
