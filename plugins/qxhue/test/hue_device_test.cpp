// The Hue device table against a real SQLite file.
#include <json/json.h>

#include <string>
#include <vector>

#include "hue_test_support.h"
#include "qxhue_device_queries.h"

namespace {

using huetest::HueTableTest;

// Every column of a record, '|' between.
std::string Row(const cQXHue_Device& d) {
    // The order is set here and not by the table: three numbers, then eleven texts. A blank record
    // named "kept" therefore gives 0|0|0||kept followed by nine bars.
    std::string s =
        std::to_string(d.mId.Get()) + "|" + std::to_string(d.mOwnerId.Get()) + "|" + std::to_string(d.mRoles.Get());
    for (const cZKString* t : {&d.mUrl.Get(), &d.mName.Get(), &d.mType.Get(), &d.mDeviceId.Get(), &d.mBridgeId.Get(),
                               &d.mTimezone.Get(), &d.mToken.Get(), &d.mBridgeResId.Get(), &d.mZigbeeResId.Get(),
                               &d.mLightResId.Get(), &d.mEntertainmentResId.Get()})
        s += "|" + std::string(t->GetString());
    return s;
}

// The helpers store rows through cQXHue_Device, while Select and Column read them back with plain
// SQL, so an error that saving and loading have in common still shows.
class HueDevice : public HueTableTest {
protected:
    // A bridge as discovery stores it, paired; its id.
    uint32 AddBridge(const char* bridgeId, const char* token = "k3y") {
        cQXHue_Device b;
        b.mType.Set("bridge");
        b.mBridgeId.Set(bridgeId);
        b.mUrl.Set("https://192.168.1.20");
        EXPECT_TRUE(b.Save(true));
        // A second save is needed because the insert for a bridge writes only url, type and
        // bridgeid. The token and the other texts go in with an update, which finds the row by the
        // mId that the first save set.
        b.mToken.Set(token);
        b.mTimezone.Set("Europe/Berlin");
        b.mDeviceId.Set("bridge-own-device");
        b.mBridgeResId.Set("bridge-resource");
        EXPECT_TRUE(b.Save(false));
        return b.mId.Get();
    }
    // A light of `owner` as the device list stores it; its id.
    uint32 AddLight(uint32 owner, const char* deviceId, const char* name) {
        cQXHue_Device d;
        // The link to the bridge is the numeric row id that AddBridge returns, not the bridgeid
        // text.
        d.mOwnerId.Set(owner);
        d.mRoles.Set(0);
        d.mType.Set("light");
        d.mName.Set(name);
        d.mDeviceId.Set(deviceId);
        d.mZigbeeResId.Set("zigbee-1");
        d.mLightResId.Set("light-1");
        d.mEntertainmentResId.Set("ent-1");
        EXPECT_TRUE(d.Save(true));
        return d.mId.Get();
    }
    // SQLite's quote() puts text in single quotes and gives NULL as a bare word, so a missing
    // value cannot pass for an empty one. The column name is pasted into the statement, so it must
    // be a real column of the table.
    std::string Column(const char* column, uint32 id) {
        return Select(std::string("SELECT quote(") + column +
                      ") AS v FROM qxhue_device WHERE id=" + std::to_string(id));
    }
};

// Compares the assembled statements to the letter, spaces included, so a moved, added or lost
// column shows here. The order matters because each ? is filled by position: the update sets
// thirteen columns and takes the id as its fourteenth value.
TEST_F(HueDevice, TextsAsAssembled) {
    const std::string head =
        "SELECT   id ,ownerid ,roles ,type ,name ,url ,bridgeid ,deviceid ,timezone ,token ,bridgeresid ,zigbeeresid "
        ",lightresid ,entertainmentresid FROM qxhue_device";
    // COLLATE NOCASE is what makes the lookups and filters on these texts ignore ASCII letter
    // case. SQLite does not enforce the VARCHAR lengths, so the limits of 64 and 1025 hold only
    // because the record class checks them.
    const std::string columns =
        "( id INTEGER PRIMARY KEY, ownerid INTEGER, roles INTEGER, url VARCHAR (1025) COLLATE NOCASE, type VARCHAR "
        "(64) COLLATE NOCASE, name VARCHAR (64) COLLATE NOCASE, deviceid VARCHAR (64) COLLATE NOCASE, bridgeid "
        "VARCHAR (64) COLLATE NOCASE, timezone VARCHAR (64) COLLATE NOCASE, token VARCHAR (64) COLLATE NOCASE, "
        "bridgeresid VARCHAR (64) COLLATE NOCASE, zigbeeresid VARCHAR (64) COLLATE NOCASE, lightresid VARCHAR (64) "
        "COLLATE NOCASE, entertainmentresid VARCHAR (64) COLLATE NOCASE)";
    // SQLite rewrites the start of a statement it stores, so "if not exists" is absent from
    // sqlite_master while the version comment and the columns stay as sent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {cQXHue_Device::GetCreateText().GetString(), "CREATE TABLE if not exists qxhue_device/*ver0001*/" + columns},
        {Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_device'"),
         "CREATE TABLE qxhue_device/*ver0001*/" + columns},
        {Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_device_deviceid_idx'"),
         "CREATE INDEX qxhue_device_deviceid_idx ON qxhue_device(deviceid)"},
        {SqlOf<cDBQuerySelectCount_HueDevice>(), "SELECT  COUNT(1) FROM qxhue_device"},
        {SqlOf<cDBQuerySelectAll_HueDevice>(), head},
        {SqlOf<cDBQuerySelectById_HueDevice>(), head + " WHERE id=?"},
        {SqlOf<cDBQuerySelectByBridgeId_HueDevice>(), head + " WHERE bridgeid=?"},
        {SqlOf<cDBQuerySelectByDeviceId_HueDevice>(), head + " WHERE deviceid=?"},
        {SqlOf<cDBQueryInsert_HueBridge>(), "INSERT INTO  qxhue_device (  url ,type ,bridgeid ) VALUES(?,?,?)"},
        {SqlOf<cDBQueryInsert_HueDevice>(),
         "INSERT INTO  qxhue_device (  ownerid ,roles ,type ,name ,deviceid ,zigbeeresid ,lightresid "
         ",entertainmentresid ) VALUES(?,?,?,?,?,?,?,?)"},
        {SqlOf<cDBQueryUpdate_HueDevice>(),
         "UPDATE  qxhue_device SET ownerid=? ,roles=? ,type=? ,name=? ,url=? ,bridgeid=? ,deviceid=? ,timezone=? "
         ",token=? ,bridgeresid=? ,zigbeeresid=? ,lightresid=? ,entertainmentresid=? WHERE id=?"},
        {SqlOf<cDBQueryDelete_HueDevice>(), "DELETE  from qxhue_device WHERE id=?"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST_F(HueDevice, ListingsCountTheWholeTable) {
    cQXHue_Device list;
    // A new record starts with a count of 1; the listing of the empty table must replace it with
    // 0, return false and not run the callback.
    EXPECT_EQ(list.mCount, 1u);
    int calls = 0;
    EXPECT_FALSE(list.SelectAll(cDBPredicate(), [&calls] { return ++calls, true; }));
    EXPECT_EQ(list.mCount, 0u);
    EXPECT_EQ(calls, 0);

    const uint32 bridge = AddBridge("ecb5fafffe0a1b2c");
    const uint32 lamp = AddLight(bridge, "dev-a", "Desk lamp");
    AddLight(bridge, "dev-b", "Ceiling");
    std::vector<std::string> names;
    // SelectAll loads each row into the record itself before it runs the callback, so the lambda
    // reads list.mName. Returning true asks for the next row.
    EXPECT_TRUE(list.SelectAll(Where("type", "LIGHT"), [&] { return names.emplace_back(list.mName.c_str()), true; }));
    EXPECT_EQ(names, (std::vector<std::string>{"Desk lamp", "Ceiling"}));
    // The count ignores the filter: two lights match, but the bridge is counted too.
    EXPECT_EQ(list.mCount, 3u);
    EXPECT_EQ(list.mEntertainmentResId.Get(), cZKString("ent-1"));  // the listing reads every column

    calls = 0;
    // Returning false ends the listing after the first row. That is still a success, and the
    // record keeps the row it stopped at.
    EXPECT_TRUE(list.SelectAll(Where("type", "light"), [&calls] { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.mId.Get(), lamp);
    // With no matching row the answer is false and the callback does not run, so calls stays at 1,
    // yet the count is still that of the whole table.
    EXPECT_FALSE(list.SelectAll(Where("type", "switch"), [&calls] { return ++calls, true; }));
    EXPECT_EQ(list.mCount, 3u);
    EXPECT_EQ(calls, 1);

    // A grid request sorts and filters by the table's columns, never by the token.
    cDBPredicate sorted(*Form({{"sidx", "name"}, {"sord", "desc"}, {"rows", "2"}}), cQXHue_Device::kGridColumns);
    ASSERT_FALSE(sorted.IsRefused());
    names.clear();
    // Sorted downwards by name, the bridge, which was given no name, comes last, and the limit of
    // two rows cuts it off.
    EXPECT_TRUE(list.SelectAll(sorted, [&] { return names.emplace_back(list.mName.c_str()), true; }));
    EXPECT_EQ(names, (std::vector<std::string>{"Desk lamp", "Ceiling"}));
    EXPECT_TRUE(cDBPredicate(*Form({{"sidx", "token"}}), cQXHue_Device::kGridColumns).IsRefused());
}

TEST_F(HueDevice, RefusedKeysRunNoStatement) {
    const uint32 bridge = AddBridge("ecb5fafffe0a1b2c");
    cQXHue_Device lamp;
    ASSERT_TRUE(lamp.SelectById(AddLight(bridge, "dev-a", "Desk lamp")));
    // The insert has stored dev-a, so the empty key has to be written over it by an update.
    lamp.mDeviceId.Set("");
    ASSERT_TRUE(lamp.Save(false));
    // An update writes the texts a row lacks as empty ones: an empty key would find this row.
    ASSERT_EQ(Select("SELECT count(*) AS v FROM qxhue_device WHERE deviceid='' AND bridgeid=''"), "1");
    cQXHue_Device d;
    d.mName.Set("kept");
    // Taking the count also resets it, so the zero expected below covers only the refused calls.
    TakeStatementCount();
    // One byte more than the 64 that a key column holds.
    const std::string tooLong(65, 'a');
    // All six calls run while the list is built, before the first result is checked.
    for (bool found : {d.SelectById(0), d.SelectByBridgeId(cZKString("")), d.SelectByDeviceId(cZKString("")),
                       d.SelectByDeviceId(cZKString(tooLong.c_str())), d.SelectByBridgeId(cZKString(tooLong.c_str())),
                       cQXHue_Device::DeleteById(0)})
        EXPECT_FALSE(found);
    EXPECT_EQ(TakeStatementCount(), 0);
    // A refused lookup must leave the record as it was, here with just the name set above.
    EXPECT_EQ(Row(d), "0|0|0||kept|||||||||");
    EXPECT_TRUE(LogContains("cQXHue_Device::SelectByDeviceId - the key is longer than 64 bytes; not looked up"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "2");
}

TEST_F(HueDevice, LookupsIgnoreLetterCase) {
    const uint32 bridge = AddBridge("ecb5fafffe0a1b2c");
    const uint32 lamp = AddLight(bridge, "9f1d2b3c-aaaa-bbbb", "Desk lamp");
    cQXHue_Device d;
    ASSERT_TRUE(d.SelectByBridgeId(cZKString("ECB5FAFFFE0A1B2C")));
    EXPECT_EQ(d.mId.Get(), bridge);
    ASSERT_TRUE(d.SelectByDeviceId(cZKString("9F1D2B3C-AAAA-BBBB")));
    EXPECT_EQ(d.mId.Get(), lamp);
    // The comparison covers the whole text, so the first part of an id finds nothing, and the
    // failed lookup leaves the lamp in the record.
    EXPECT_FALSE(d.SelectByDeviceId(cZKString("9f1d2b3c")));
    EXPECT_EQ(d.mId.Get(), lamp);
}

// Save(true) chooses between two inserts by the type, ignoring letter case. Every case fills the
// same fields, so a column that the chosen insert should leave out would appear with a value
// instead of NULL.
TEST_F(HueDevice, InsertsWriteTheirOwnColumns) {
    struct cCase {
        const char* type;
        const char*
            stored;  // url, type, name, deviceid, bridgeid, timezone, token, bridgeresid, ownerid, entertainment
    };
    const cCase cases[] = {
        {"Bridge", "'https://h'|'Bridge'|NULL|NULL|'b1'|NULL|NULL|NULL|NULL|NULL"},
        {"bridge", "'https://h'|'bridge'|NULL|NULL|'b1'|NULL|NULL|NULL|NULL|NULL"},
        {"light", "NULL|'light'|'n'|'d1'|NULL|NULL|NULL|NULL|7|'e1'"},
        // Only the whole word makes a bridge.
        {"br", "NULL|'br'|'n'|'d1'|NULL|NULL|NULL|NULL|7|'e1'"},
        {"bridges", "NULL|'bridges'|'n'|'d1'|NULL|NULL|NULL|NULL|7|'e1'"},
    };
    uint32 last = 0;
    for (const cCase& c : cases) {
        cQXHue_Device d;
        // The insert does not write this id. SQLite assigns one, and Save must put it in place of
        // the 99.
        d.mId.Set(99);
        d.mType.Set(c.type);
        d.mUrl.Set("https://h");
        d.mName.Set("n");
        d.mDeviceId.Set("d1");
        d.mBridgeId.Set("b1");
        d.mTimezone.Set("tz");
        d.mToken.Set("secret");
        d.mBridgeResId.Set("br1");
        d.mOwnerId.Set(7);
        d.mEntertainmentResId.Set("e1");
        ASSERT_TRUE(d.Save(true)) << c.type;
        EXPECT_GT(d.mId.Get(), last) << c.type;
        last = d.mId.Get();
        // In SQL, joining anything with NULL gives NULL, so each column passes through quote()
        // first; otherwise one unset column would blank the whole row.
        const std::string row = Select(
            "SELECT quote(url)||'|'||quote(type)||'|'||quote(name)||'|'||quote(deviceid)||'|'||quote(bridgeid)||'|'||"
            "quote(timezone)||'|'||quote(token)||'|'||quote(bridgeresid)||'|'||quote(ownerid)||'|'||"
            "quote(entertainmentresid) AS v FROM qxhue_device WHERE id=" +
            std::to_string(last));
        EXPECT_EQ(row, c.stored) << c.type;
    }
    EXPECT_EQ(Select("SELECT max(id) AS v FROM qxhue_device"), std::to_string(last));
}

// Loads a row in each of four ways, saves it unchanged and loads it again by id. An update writes
// every column but the id, so whatever a query failed to read would be overwritten.
TEST_F(HueDevice, ARowLoadedAndSavedReadsBackTheSame) {
    const uint32 bridge = AddBridge("ecb5fafffe0a1b2c");
    const uint32 lamp = AddLight(bridge, "dev-a", "Desk lamp");
    struct cLoad {
        const char* how;
        uint32 id;
        std::function<bool(cQXHue_Device&)> load;
    };
    // A listing leaves its last row in the record. Only one row has the device id dev-a, so the
    // listed case can be compared like a lookup.
    const std::vector<cLoad> loads = {
        {"by id", lamp, [&](cQXHue_Device& d) { return d.SelectById(lamp); }},
        {"by device id", lamp, [](cQXHue_Device& d) { return d.SelectByDeviceId(cZKString("dev-a")); }},
        {"by bridge id", bridge, [](cQXHue_Device& d) { return d.SelectByBridgeId(cZKString("ecb5fafffe0a1b2c")); }},
        {"listed", lamp,
         [](cQXHue_Device& d) { return d.SelectAll(HueTableTest::Where("deviceid", "dev-a"), [] { return true; }); }},
    };
    for (const cLoad& l : loads) {
        cQXHue_Device first;
        ASSERT_TRUE(l.load(first)) << l.how;
        EXPECT_EQ(first.mId.Get(), l.id) << l.how;
        const std::string before = Row(first);
        ASSERT_TRUE(first.Save(false)) << l.how;
        cQXHue_Device again;
        ASSERT_TRUE(again.SelectById(l.id)) << l.how;
        EXPECT_EQ(Row(again), before) << l.how;
    }
    // Comparing Row results cannot reveal a column that loading misses, since it would be blank
    // both before and after the save. These checks read the stored values themselves.
    EXPECT_EQ(Column("ownerid", lamp), std::to_string(bridge));
    EXPECT_EQ(Column("entertainmentresid", lamp), "'ent-1'");
    EXPECT_EQ(Column("token", bridge), "'k3y'");
}

TEST_F(HueDevice, TextsLongerThanTheirColumnAreNeverStored) {
    // The two ids lie on either side of the limit: 64 bytes must be stored and found again, 65
    // must be refused before a row is made.
    const std::string id64(64, 'd'), id65(65, 'd');
    cQXHue_Device fits;
    fits.mType.Set("light");
    fits.mDeviceId.Set(id64.c_str());
    ASSERT_TRUE(fits.Save(true));
    cQXHue_Device found;
    ASSERT_TRUE(found.SelectByDeviceId(cZKString(id64.c_str())));
    EXPECT_EQ(found.mId.Get(), fits.mId.Get());

    cQXHue_Device tooLong;
    tooLong.mType.Set("light");
    tooLong.mDeviceId.Set(id65.c_str());
    EXPECT_FALSE(tooLong.Save(true));
    EXPECT_TRUE(LogContains("cQXHue_Device::Save - deviceid is longer than 64 bytes; not saved"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "1");

    // A rename with a name the column cannot hold keeps the stored one.
    found.mName.Set("Desk");
    ASSERT_TRUE(found.Save(false));
    found.mName.Set(std::string(65, 'n').c_str());
    EXPECT_FALSE(found.Save(false));
    EXPECT_EQ(Column("name", found.mId.Get()), "'Desk'");
    // The prefix has 8 bytes, and 8 + 1017 is exactly the 1025 that the url column allows.
    const std::string url1025 = "https://" + std::string(1017, 'u');
    found.mUrl.Set(url1025.c_str());
    // The record still holds the refused name of 65 bytes, which would make this save fail as
    // well.
    found.mName.Set("Desk");
    EXPECT_TRUE(found.Save(false));
    EXPECT_EQ(Select("SELECT length(url) AS v FROM qxhue_device"), "1025");
}

TEST_F(HueDevice, UpdatesAndDeletesOfMissingRowsAnswerTrue) {
    const uint32 bridge = AddBridge("ecb5fafffe0a1b2c");
    cQXHue_Device ghost;
    ghost.mId.Set(4242);
    ghost.mName.Set("Ghost");
    // True means that the statement ran, not that a row changed. The update must not create the
    // missing row either, so the count below stays at 1.
    EXPECT_TRUE(ghost.Save(false));
    EXPECT_TRUE(cQXHue_Device::DeleteById(4242));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "1");
    EXPECT_TRUE(cQXHue_Device::DeleteById(bridge));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "0");
    cQXHue_Device gone;
    EXPECT_FALSE(gone.SelectById(bridge));
}

TEST_F(HueDevice, JsonShowsWhetherATokenIsSetButNeverIt) {
    cQXHue_Device fresh;
    Json::Value object(Json::objectValue);
    ASSERT_TRUE(fresh.ToJson(object));
    Json::Value expected(Json::objectValue);
    // Equality in jsoncpp also compares the value type, so the id has to be unsigned here.
    expected["id"] = 0u;
    for (const char* text : {"type", "url", "name", "timezone", "deviceid"}) expected[text] = "";
    expected["authorized"] = false;
    // Comparing whole objects also catches a member too many, such as one for the token.
    EXPECT_EQ(object, expected);
    Json::Value cells(Json::arrayValue);
    ASSERT_TRUE(fresh.ToJsonCells(cells));
    EXPECT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[4].asString(), "&#x2718;");

    cQXHue_Device paired;
    ASSERT_TRUE(paired.SelectById(AddBridge("ecb5fafffe0a1b2c", "s3cr3t-application-key")));
    // Both values start empty again, so nothing written for the first record can satisfy the
    // checks on the second.
    object = Json::Value(Json::objectValue);
    cells = Json::Value(Json::arrayValue);
    ASSERT_TRUE(paired.ToJson(object));
    ASSERT_TRUE(paired.ToJsonCells(cells));
    EXPECT_TRUE(object["authorized"].asBool());
    EXPECT_EQ(object["url"].asString(), "https://192.168.1.20");
    // The id, five texts and the authorized flag; the token gets no member of its own.
    EXPECT_EQ(object.size(), 7u);
    EXPECT_EQ(cells[0].asUInt(), paired.mId.Get());
    EXPECT_EQ(cells[1].asString(), "bridge");
    EXPECT_EQ(cells[4].asString(), "authorized");
    // Searches the written text of both forms for just the start of the token, so a shortened
    // token would be found as well.
    const std::string written = Json::FastWriter().write(object) + Json::FastWriter().write(cells);
    EXPECT_EQ(written.find("s3cr3t"), std::string::npos) << written;
}

// A table stored earlier stays as it was, even when the index cannot be made on it.
class HueDeviceStored : public qxtest::TableTestBase {};

// The older table has to be in the file before CreateTable runs. "if not exists" then passes over
// it, but the index needs a deviceid column that this table lacks. That failure is only logged,
// and CreateTable still answers true.
TEST_F(HueDeviceStored, AnEarlierTableIsLeftAsItWas) {
    const std::string older = "CREATE TABLE qxhue_device(id INTEGER PRIMARY KEY, address TEXT)";
    ASSERT_TRUE(ExecOnFile(older + ";INSERT INTO qxhue_device VALUES(5,'10.0.0.2')"));
    OpenService();
    EXPECT_TRUE(cQXHue_Device::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_device'"), older);
    EXPECT_EQ(Select("SELECT id||','||address AS v FROM qxhue_device"), "5,10.0.0.2");
    EXPECT_TRUE(LogContains("cQXHue_Device::CreateTable - the index could not be created"));
}

TEST_F(HueDeviceStored, ATableThatCannotBeMadeRefusesTheStart) {
    // Tables and indexes share one set of names in SQLite, so an index called qxhue_device blocks
    // the table, and "if not exists" does not help because no table of that name exists.
    ASSERT_TRUE(ExecOnFile("CREATE TABLE other(x);CREATE INDEX qxhue_device ON other(x)"));
    OpenService();
    EXPECT_FALSE(cQXHue_Device::CreateTable(mC.Get()));
    EXPECT_TRUE(LogContains("cQXHue_Device::CreateTable - the table could not be created"));
    // Without a connection the answer is false as well.
    EXPECT_FALSE(cQXHue_Device::CreateTable(nullptr));
}

}  // namespace
