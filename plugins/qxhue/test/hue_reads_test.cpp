// A bridge's resource replies applied to the tables, and how each failure ends the chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hue_test_support.h"
#include "qxhue_reads.h"

namespace {

using qxhue::eHueRead;

const char* kBridge = R"({"errors":[],"data":[
  {"id":"other","bridge_id":"ffff","owner":{"rid":"x"},"time_zone":{"time_zone":"UTC"}},
  {"id":"br-res","bridge_id":"001788FFFE100001","owner":{"rid":"dev-bridge"},
   "time_zone":{"time_zone":"Europe/Berlin"}}]})";
const char* kDevices = R"({"errors":[],"data":[
  {"id":"dev-bridge","metadata":{"name":"Hue Bridge"},"services":[
    {"rid":"br-res","rtype":"bridge"},{"rid":"zb-0","rtype":"zigbee_connectivity"}]},
  {"id":"dev-lamp","metadata":{"name":"Lamp"},"services":[
    {"rid":"l-1","rtype":"light"},{"rid":"zb-1","rtype":"zigbee_connectivity"},{"rid":"e-1","rtype":"Entertainment"}]},
  {"id":"dev-switch","metadata":{"name":"Dimmer"},"services":[
    {"rid":"b-1","rtype":"button"},{"rid":"zb-2","rtype":"zigbee_connectivity"}]}]})";
const char* kRooms = R"({"errors":[],"data":[
  {"id":"room-k","type":"room","metadata":{"name":"Kitchen"},"services":[{"rid":"gl-k","rtype":"grouped_light"}]},
  {"id":"room-l","type":"room","metadata":{"name":"Living room"},"services":[]}]})";
const char* kRoomsLater = R"({"errors":[],"data":[
  {"id":"room-l","type":"room","metadata":{"name":"Living room"},"services":[{"rid":"gl-l","rtype":"grouped_light"}]}]})";
const char* kScenes = R"({"errors":[],"data":[
  {"id":"sc-1","metadata":{"name":"Bright"},"group":{"rid":"room-k"}},
  {"id":"sc-2","metadata":{"name":"Relax"},"group":{"rid":"room-k"}},
  {"id":"sc-3","metadata":{"name":"Movie"},"group":{"rid":"room-l"}}]})";

class HueReads : public huetest::HueTableTest {
protected:
    void SetUp() override {
        HueTableTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) "
                         "VALUES('bridge','001788fffe100001','https://127.0.0.2','key-1')"));
    }
    bool Read(eHueRead read, const std::string& body, int32 status = 200, uint32 row = 1) {
        cQXHue_Device bridge;
        return qxhue::ApplyRead(read, status, status == 200 ? "OK" : "Unauthorized", body, row, bridge,
                                {[this](const std::string& l) { mLog.push_back(l); },
                                 [this](const std::string& l) { mDebug.push_back(l); }});
    }
    void Chain() {
        EXPECT_TRUE(Read(eHueRead::kBridge, kBridge));
        EXPECT_TRUE(Read(eHueRead::kDevices, kDevices));
        EXPECT_TRUE(Read(eHueRead::kRooms, kRooms));
        EXPECT_FALSE(Read(eHueRead::kScenes, kScenes));
    }
    std::string Devices() {
        return Select("SELECT id||','||ifnull(ownerid,'')||','||type||','||ifnull(name,'')||','||ifnull(deviceid,'')||','"
                      "||ifnull(token,'')||','||ifnull(bridgeresid,'')||','||ifnull(lightresid,'')||','||"
                      "ifnull(zigbeeresid,'')||','||ifnull(entertainmentresid,'')||','||ifnull(timezone,'') AS v "
                      "FROM qxhue_device ORDER BY id");
    }
    std::string Groups() {
        return Select("SELECT ownerid||','||name||','||type||','||groupid||','||ifnull(lightgroupresid,'') AS v "
                      "FROM qxhue_group ORDER BY id");
    }
    std::string Scenes() {
        return Select("SELECT ownerid||','||name||','||sceneid||','||groupid AS v FROM qxhue_scene ORDER BY id");
    }
    std::vector<std::string> mLog, mDebug;
};

TEST_F(HueReads, TheChainFillsTheTablesAndASecondReadKeepsTheCounts) {
    Chain();
    const std::string devices =
        "1,1,bridge,Hue Bridge,dev-bridge,key-1,br-res,,zb-0,,Europe/Berlin|"
        "2,1,light,Lamp,dev-lamp,,,l-1,zb-1,e-1,|3,1,,Dimmer,dev-switch,,,,zb-2,,";
    EXPECT_EQ(devices, Devices());
    EXPECT_EQ("1,Kitchen,room,room-k,gl-k|1,Living room,room,room-l,", Groups());
    EXPECT_EQ("1,Bright,sc-1,room-k|1,Relax,sc-2,room-k|1,Movie,sc-3,room-l", Scenes());
    EXPECT_TRUE(mLog.empty()) << mLog.front();
    Chain();
    EXPECT_EQ(devices, Devices());
    EXPECT_EQ("1,Kitchen,room,room-k,gl-k|1,Living room,room,room-l,", Groups());
    EXPECT_EQ("1,Bright,sc-1,room-k|1,Relax,sc-2,room-k|1,Movie,sc-3,room-l", Scenes());
    EXPECT_TRUE(Read(eHueRead::kRooms, kRoomsLater));
    EXPECT_EQ("1,Kitchen,room,room-k,gl-k|1,Living room,room,room-l,gl-l", Groups());
}

TEST_F(HueReads, TheBridgesOwnEntryNeverBecomesASecondBridgeRow) {
    // Without the bridge read, the device list alone still lands on the bridge row.
    EXPECT_TRUE(Read(eHueRead::kDevices, kDevices));
    EXPECT_EQ("1", Select("SELECT count(*) AS v FROM qxhue_device WHERE type='bridge'"));
    EXPECT_EQ("key-1", Select("SELECT token AS v FROM qxhue_device WHERE deviceid='dev-bridge'"));
}

TEST_F(HueReads, FailuresEndTheChainWithTheirLine) {
    const struct {
        eHueRead read;
        std::string body;
        int32 status;
        uint32 row;
        std::vector<std::string> log;
        size_t debug;
    } kCases[] = {
        {eHueRead::kBridge, "{}", 401, 1, {"cQXHue::API_ResourceBridge() err: 401 Unauthorized"}, 0},
        {eHueRead::kDevices, "{}", 401, 1, {"cQXHue::API_ResourceDevices() err: 401 Unauthorized"}, 0},
        {eHueRead::kScenes, "{}", 401, 1, {"cQXHue::API_ResourceDevices() err: 401 Unauthorized"}, 0},
        {eHueRead::kBridge, R"({"errors":[{"description":"x"}],"data":[]})", 200, 1, {}, 0},
        {eHueRead::kDevices, R"({"errors":[{"description":"x"}],"data":[]})", 200, 1, {"API_ResourceDevices error"}, 1},
        {eHueRead::kRooms, R"({"errors":[{"description":"x"}],"data":[]})", 200, 1, {"API_ResourceDevices error"}, 1},
        {eHueRead::kDevices, R"({"errors":[],"data":[]})", 200, 9, {}, 0},
        {eHueRead::kBridge, R"({"errors":[],"data":[{"id":"a"}]})", 200, 1,
         {R"(cQXHue::API_ResourceBridge() - Json::Exception() member "bridge_id" is not text)"}, 0},
        {eHueRead::kRooms, R"({"errors":[],"data":[{"id":"r","type":"room"}]})", 200, 1,
         {R"(cQXHue::API_ResourceDevices() - Json::Exception() member "name" is not text)"}, 0},
        {eHueRead::kScenes, "not json", 200, 1,
         {R"(cQXHue::API_ResourceDevices() - Json::Exception() member "data" is not an array)"}, 0},
    };
    for (const auto& c : kCases) {
        mLog.clear();
        mDebug.clear();
        EXPECT_FALSE(Read(c.read, c.body, c.status, c.row)) << c.body;
        EXPECT_EQ(c.log, mLog) << c.body;
        EXPECT_EQ(c.debug, mDebug.size()) << c.body;
    }
    EXPECT_EQ("1", Select("SELECT count(*) AS v FROM qxhue_device"));
}

TEST_F(HueReads, RowsBeforeAMalformedElementStay) {
    EXPECT_FALSE(Read(eHueRead::kScenes,
                      R"({"data":[{"id":"sc-1","metadata":{"name":"Bright"},"group":{"rid":"room-k"}},{"id":5}]})"));
    EXPECT_EQ("1,Bright,sc-1,room-k", Scenes());
    EXPECT_EQ(1u, mLog.size());
}

}  // namespace
