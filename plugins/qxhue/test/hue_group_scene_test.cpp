// The Hue group and scene tables against a real SQLite file: one set of cases for both.
#include <json/json.h>

#include <string>
#include <vector>

#include "hue_test_support.h"
#include "qxhue_group_queries.h"
#include "qxhue_scene_queries.h"

namespace {

using huetest::HueTableTest;

// What the cases need to know of a table: a row filled from an owner, a name and the bridge's
// key of the resource, the lookup by that key, a description of every column, and the stored
// definition.
struct cGroupTable {
    using Rec = cQXHue_Group;
    static constexpr const char* kTable = "qxhue_group";
    // What mCount holds before the first listing; it differs between the two tables.
    static constexpr uint32 kFreshCount = 0;
    // Length of the array ToJsonCells fills, of which the first two cells are the id and the name.
    static constexpr unsigned kCells = 3;
    // Sets every column except the id, so a record read from the table still points at its row
    // after a Fill. Values derived from the key differ by column, as in "k1" and "gl-k1", so that
    // two swapped columns would show.
    static void Fill(Rec& r, uint32 owner, const char* name, const char* key) {
        r.mOwnerId.Set(owner);
        r.mName.Set(name);
        r.mType.Set("room");
        r.mGroupId.Set(key);
        r.mLightGroupResId.Set((std::string("gl-") + key).c_str());
    }
    static bool SelectByKey(Rec& r, const cZKString& key) { return r.SelectByGroupId(key); }
    // Built from the record in memory, id included, so it shows what a lookup filled in. Stored
    // below asks the database instead.
    static std::string Row(const Rec& r) {
        return std::to_string(r.mId.Get()) + "|" + std::to_string(r.mOwnerId.Get()) + "|" + r.mName.c_str() + "|" +
               r.mType.c_str() + "|" + r.mGroupId.c_str() + "|" + r.mLightGroupResId.c_str();
    }
    // Owner and name come first because the rename test cuts that prefix off. One NULL column
    // would turn the whole text into NULL, so this suits only rows with every column set.
    static std::string Stored(uint32 id) {
        return "SELECT ownerid||'|'||name||'|'||type||'|'||groupid||'|'||lightgroupresid AS v FROM qxhue_group WHERE "
               "id=" +
               std::to_string(id);
    }
    // The zero is unsigned on purpose: jsoncpp treats a signed and an unsigned number as different
    // types when comparing. The owner is not part of the JSON.
    static Json::Value FreshJson() {
        Json::Value v(Json::objectValue);
        v["id"] = 0u;
        for (const char* text : {"name", "type", "groupid", "lightgroupresid"}) v[text] = "";
        return v;
    }
};

struct cSceneTable {
    using Rec = cQXHue_Scene;
    static constexpr const char* kTable = "qxhue_scene";
    // A fresh scene record already says 1, so listing an empty table has to bring it down to 0.
    static constexpr uint32 kFreshCount = 1;
    static constexpr unsigned kCells = 2;
    static void Fill(Rec& r, uint32 owner, const char* name, const char* key) {
        r.mOwnerId.Set(owner);
        r.mName.Set(name);
        r.mSceneId.Set(key);
        // Kept different from the scene's own key, so a lookup that searched the wrong column
        // would find nothing.
        r.mGroupId.Set((std::string("room-") + key).c_str());
    }
    static bool SelectByKey(Rec& r, const cZKString& key) { return r.SelectBySceneId(key); }
    static std::string Row(const Rec& r) {
        return std::to_string(r.mId.Get()) + "|" + std::to_string(r.mOwnerId.Get()) + "|" + r.mName.c_str() + "|" +
               r.mSceneId.c_str() + "|" + r.mGroupId.c_str();
    }
    static std::string Stored(uint32 id) {
        return "SELECT ownerid||'|'||name||'|'||sceneid||'|'||groupid AS v FROM qxhue_scene WHERE id=" +
               std::to_string(id);
    }
    // A scene gives only its id and name; its key, its room and its owner stay out.
    static Json::Value FreshJson() {
        Json::Value v(Json::objectValue);
        v["id"] = 0u;
        v["name"] = "";
        return v;
    }
};

// Runs every case once per table, with T supplying whatever differs. As the base class depends on
// T, the cases reach inherited members through this-> and the record type through
// TestFixture::Rec.
template <class T>
class HueRoomsAndScenes : public HueTableTest {
protected:
    using Rec = typename T::Rec;
    // Saves as a new row and returns the id that Save put into the record. A failed save is
    // reported under the row's name, but the test goes on.
    uint32 Add(uint32 owner, const char* name, const char* key) {
        Rec r;
        T::Fill(r, owner, name, key);
        EXPECT_TRUE(r.Save(true)) << name;
        return r.mId.Get();
    }
    std::string Stored(uint32 id) { return Select(T::Stored(id)); }
    std::string Count() { return Select(std::string("SELECT count(*) AS v FROM ") + T::kTable); }
};

using Tables = ::testing::Types<cGroupTable, cSceneTable>;
TYPED_TEST_SUITE(HueRoomsAndScenes, Tables);

// mCount is the size of the whole table, not the number of rows that matched: with three rows
// stored, listing the two of owner 1 still gives 3. The return value tells whether a row was
// found.
TYPED_TEST(HueRoomsAndScenes, ListingsCountTheWholeTable) {
    typename TestFixture::Rec list;
    EXPECT_EQ(list.mCount, TypeParam::kFreshCount);
    int calls = 0;
    // The callback counts its calls and returns true to ask for the next row; with no rows it must
    // not run at all.
    EXPECT_FALSE(list.SelectAll(cDBPredicate(), [&calls] { return ++calls, true; }));
    EXPECT_EQ(list.mCount, 0u);
    EXPECT_EQ(calls, 0);

    const uint32 kitchen = this->Add(1, "Kitchen", "k1");
    this->Add(1, "Living room", "l1");
    this->Add(2, "Office", "o1");
    std::vector<std::string> names;
    EXPECT_TRUE(list.SelectAll(HueTableTest::Where("ownerid", "1"),
                               [&] { return names.emplace_back(list.mName.c_str()), true; }));
    EXPECT_EQ(names, (std::vector<std::string>{"Kitchen", "Living room"}));
    EXPECT_EQ(list.mCount, 3u);
    EXPECT_FALSE(list.SelectAll(HueTableTest::Where("name", "Garage"), [&calls] { return ++calls, true; }));
    EXPECT_EQ(list.mCount, 3u);
    EXPECT_EQ(calls, 0);
    // Returning false stops the listing after one row. That still counts as success, and the
    // record keeps the row it stopped at.
    EXPECT_TRUE(list.SelectAll(cDBPredicate(), [&calls] { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.mId.Get(), kitchen);

    // Sort columns arrive as text from a form, so they are checked against kGridColumns. A name
    // outside that list, "secret" below, makes the predicate refused.
    cDBPredicate sorted(*HueTableTest::Form({{"sidx", "name"}, {"sord", "desc"}}), TypeParam::Rec::kGridColumns);
    ASSERT_FALSE(sorted.IsRefused());
    names.clear();
    EXPECT_TRUE(list.SelectAll(sorted, [&] { return names.emplace_back(list.mName.c_str()), true; }));
    EXPECT_EQ(names, (std::vector<std::string>{"Office", "Living room", "Kitchen"}));
    EXPECT_TRUE(cDBPredicate(*HueTableTest::Form({{"sidx", "secret"}}), TypeParam::Rec::kGridColumns).IsRefused());
}

// Id 0, an empty key and a key over the limit are turned down before the database is asked, and
// the record stays as it was.
TYPED_TEST(HueRoomsAndScenes, RefusedKeysRunNoStatement) {
    const uint32 id = this->Add(1, "Kitchen", "k1");
    typename TestFixture::Rec r;
    r.mName.Set("kept");
    this->TakeStatementCount();
    // One byte more than the 64 that the name and key columns are declared with.
    const cZKString tooLong(std::string(65, 'k').c_str());
    // The whole list is evaluated before the loop body first runs, so all six calls are made
    // whatever the first ones return.
    for (bool found : {r.SelectById(0), r.SelectByName(cZKString("")), TypeParam::SelectByKey(r, cZKString("")),
                       r.SelectByName(tooLong), TypeParam::SelectByKey(r, tooLong), TypeParam::Rec::DeleteById(0)})
        EXPECT_FALSE(found);
    EXPECT_EQ(this->TakeStatementCount(), 0);
    EXPECT_EQ(std::string(r.mName.c_str()), "kept");
    EXPECT_EQ(r.mId.Get(), 0u);
    EXPECT_EQ(this->Count(), "1");
    EXPECT_TRUE(TypeParam::Rec::DeleteById(id));
    EXPECT_EQ(this->Count(), "0");
}

// Names and keys match in any case but only as a whole, and the record receives the text as
// stored, not as searched for.
TYPED_TEST(HueRoomsAndScenes, LookupsIgnoreLetterCase) {
    const uint32 id = this->Add(1, "Living room", "AbC-1");
    typename TestFixture::Rec r;
    ASSERT_TRUE(r.SelectByName(cZKString("LIVING ROOM")));
    // The expected record is built in place from the values given to Add, plus the id.
    EXPECT_EQ(TypeParam::Row(r), TypeParam::Row([&] {
                  typename TestFixture::Rec e;
                  TypeParam::Fill(e, 1, "Living room", "AbC-1");
                  e.mId.Set(id);
                  return e;
              }()));
    typename TestFixture::Rec byKey;
    ASSERT_TRUE(TypeParam::SelectByKey(byKey, cZKString("abc-1")));
    EXPECT_EQ(byKey.mId.Get(), id);
    // Neither a part of a name nor an unknown id matches, and a failed lookup leaves the earlier
    // row in the record.
    EXPECT_FALSE(byKey.SelectByName(cZKString("Living")));
    EXPECT_FALSE(byKey.SelectById(id + 1));
    EXPECT_EQ(byKey.mId.Get(), id);
}

// Digits are tried as an id first and then as a name: no row has id 7, so "7" finds the row of
// that name. "2nd floor" only starts with a digit and is a name. 4294967297 is 2^32 + 1 and would
// become 1 if cut to 32 bits, so it must not find Kitchen.
TYPED_TEST(HueRoomsAndScenes, ChatNamesAreAnIdWhenAllDigitsElseAWholeName) {
    const uint32 kitchen = this->Add(1, "Kitchen", "k1");
    const uint32 office = this->Add(1, "Office", "o1");
    const uint32 floor = this->Add(1, "2nd floor", "f1");
    const uint32 seven = this->Add(1, "7", "s1");
    // The case "2" means something only if Office really has id 2.
    ASSERT_EQ(office, 2u);
    const struct {
        const char* text;
        uint32 id;  // 0: not found
    } kCases[] = {
        {"1", kitchen},       {"KITCHEN", kitchen}, {"2nd floor", floor}, {"2ND FLOOR", floor},
        {"2", office},        {"7", seven},         {"Kitch", 0},         {"", 0},
        {"0", 0},             {"99999999999", 0},   {" 1", 0},            {"4294967297", 0},
    };
    for (const auto& c : kCases) {
        // A new record for each case, so that its id reads 0 when nothing is found.
        typename TestFixture::Rec r;
        EXPECT_EQ(c.id != 0, r.SelectByIdOrName(cZKString(c.text))) << c.text;
        EXPECT_EQ(c.id, r.mId.Get()) << c.text;
    }
}

// Save(false) writes the name alone, while UpdateAll writes every column. The same changed record
// goes through both, so the difference shows in the stored row.
TYPED_TEST(HueRoomsAndScenes, TheFormRenamesTheReadRewritesEverything) {
    const uint32 id = this->Add(1, "Kitchen", "k1");
    const std::string stored = this->Stored(id);
    typename TestFixture::Rec r;
    ASSERT_TRUE(r.SelectById(id));
    // Changes every column in memory; the id stays, so both writes go to the row just read.
    TypeParam::Fill(r, 9, "Cooking", "k9");
    ASSERT_TRUE(r.Save(false));
    // Only the name may differ: the owner is still 1 although the record already says 9, and the
    // rest of the text is the old one after its "1|Kitchen" prefix.
    EXPECT_EQ(this->Stored(id), "1|Cooking" + stored.substr(std::string("1|Kitchen").size()));

    ASSERT_TRUE(r.UpdateAll());
    typename TestFixture::Rec again;
    ASSERT_TRUE(again.SelectById(id));
    EXPECT_EQ(TypeParam::Row(again), TypeParam::Row(r));
    EXPECT_EQ(this->Stored(id).substr(0, 2), "9|");

    // A missing row: the form's rename passes unnoticed, a read's rewrite is told.
    typename TestFixture::Rec ghost(r);
    ghost.mId.Set(4242);
    EXPECT_TRUE(ghost.Save(false));
    EXPECT_FALSE(ghost.UpdateAll());
    EXPECT_EQ(this->Count(), "1");

    // Saving as new adds a row, whatever id the record had.
    ASSERT_TRUE(again.Save(true));
    // Save has replaced the id the record was read with by that of the new row.
    EXPECT_GT(again.mId.Get(), id);
    EXPECT_EQ(this->Count(), "2");
}

// The limit is 64 bytes inclusive: 65 are refused with a log line, 64 are stored in full. It is
// checked twice, when the form is read and again when the record is written, since a name can also
// be set directly.
TYPED_TEST(HueRoomsAndScenes, AFormNameTooLongIsRefused) {
    const uint32 id = this->Add(1, "Kitchen", "k1");
    typename TestFixture::Rec r;
    ASSERT_TRUE(r.SelectById(id));
    const std::string before = TypeParam::Row(r);
    tAutoRefCount<cIConfig> form = HueTableTest::Form({{"name", std::string(65, 'x')}});
    EXPECT_FALSE(r.FromConfig(form.Get()));
    // A refused form must leave no half-taken values in the record.
    EXPECT_EQ(TypeParam::Row(r), before);
    EXPECT_TRUE(this->LogContains("::FromConfig - the name is longer than 64 bytes; not taken"));
    EXPECT_FALSE(r.FromConfig(nullptr));

    form = HueTableTest::Form({{"name", std::string(64, 'x')}});
    ASSERT_TRUE(r.FromConfig(form.Get()));
    ASSERT_TRUE(r.Save(false));
    typename TestFixture::Rec again;
    ASSERT_TRUE(again.SelectById(id));
    EXPECT_EQ(std::string(again.mName.c_str()), std::string(64, 'x'));

    // A record that holds a refused text is not written.
    again.mName.Set(std::string(65, 'y').c_str());
    EXPECT_FALSE(again.Save(false));
    EXPECT_FALSE(again.UpdateAll());
    EXPECT_FALSE(again.Save(true));
    EXPECT_EQ(this->Count(), "1");
    // None of the refused writes changed the record's id, so it still reads its old row, with the
    // 64-byte name intact.
    ASSERT_TRUE(again.SelectById(id));
    EXPECT_EQ(std::string(again.mName.c_str()), std::string(64, 'x'));
}

// ToJson adds its members to the object it is given, so "kept" must survive. ToJsonCells fills an
// array, where the position alone tells what a value is.
TYPED_TEST(HueRoomsAndScenes, JsonOfAFreshRecord) {
    typename TestFixture::Rec fresh;
    Json::Value object(Json::objectValue);
    object["kept"] = 1;
    ASSERT_TRUE(fresh.ToJson(object));
    Json::Value expected = TypeParam::FreshJson();
    expected["kept"] = 1;
    EXPECT_EQ(object, expected);

    typename TestFixture::Rec row;
    ASSERT_TRUE(row.SelectById(this->Add(3, "Kitchen", "k1")));
    Json::Value cells(Json::arrayValue);
    ASSERT_TRUE(row.ToJsonCells(cells));
    EXPECT_EQ(cells[0].asUInt(), row.mId.Get());
    EXPECT_EQ(cells[1].asString(), "Kitchen");
    EXPECT_EQ(cells.size(), TypeParam::kCells);
}

// Needs no type parameter, as one list holds the statements of both tables.
class HueRoomsAndScenesTexts : public HueTableTest {};

// Compares the statements character by character, spaces included, so any change to how they are
// assembled shows up here. The texts from sqlite_master lack "if not exists", because SQLite drops
// those words when it stores a definition; the version comment after the table name stays.
TEST_F(HueRoomsAndScenesTexts, AsAssembled) {
    const std::string group = "SELECT  id ,ownerid ,name ,type ,groupid ,lightgroupresid FROM qxhue_group";
    const std::string scene = "SELECT   id ,ownerid ,name ,sceneid ,groupid FROM qxhue_scene";
    const std::string groupColumns =
        "( id INTEGER PRIMARY KEY ,ownerid INTEGER, name VARCHAR (64) COLLATE NOCASE, type VARCHAR (32) COLLATE "
        "NOCASE, groupid VARCHAR (64) COLLATE NOCASE, lightgroupresid VARCHAR (64) COLLATE NOCASE)";
    const std::string sceneColumns =
        "( id INTEGER PRIMARY KEY , ownerid INTEGER, name VARCHAR (64) COLLATE NOCASE, sceneid VARCHAR (64) COLLATE "
        "NOCASE, groupid VARCHAR (64) COLLATE NOCASE)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {cQXHue_Group::GetCreateText().GetString(), "CREATE TABLE if not exists qxhue_group/*ver0001*/" + groupColumns},
        {Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_group'"),
         "CREATE TABLE qxhue_group/*ver0001*/" + groupColumns},
        {Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_group_groupid_idx'"),
         "CREATE INDEX qxhue_group_groupid_idx ON qxhue_group(groupid)"},
        {SqlOf<cDBQuerySelectCount_HueGroup>(), "SELECT  COUNT(1) FROM qxhue_group"},
        {SqlOf<cDBQuerySelectAll_HueGroup>(), group},
        {SqlOf<cDBQuerySelectById_HueGroup>(), group + " WHERE id=?"},
        {SqlOf<cDBQuerySelectByName_HueGroup>(), group + " WHERE name=?"},
        {SqlOf<cDBQuerySelectByGroupId_HueGroup>(), group + " WHERE groupid=?"},
        {SqlOf<cDBQueryInsert_HueGroup>(),
         "INSERT INTO  qxhue_group (  ownerid ,name ,type ,groupid ,lightgroupresid ) VALUES(?,?,?,?,?)"},
        {SqlOf<cDBQueryUpdate_HueGroup>(), "UPDATE  qxhue_group SET name=? WHERE id=?"},
        {SqlOf<cDBQueryUpdateAll_HueGroup>(),
         "UPDATE  qxhue_group SET ownerid=? ,name=? ,type=? ,groupid=? ,lightgroupresid=? WHERE id=?"},
        {SqlOf<cDBQueryDelete_HueGroup>(), "DELETE  from qxhue_group WHERE id=?"},
        {cQXHue_Scene::GetCreateText().GetString(), "CREATE TABLE if not exists qxhue_scene/*ver0001*/" + sceneColumns},
        {Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_scene'"),
         "CREATE TABLE qxhue_scene/*ver0001*/" + sceneColumns},
        {Select("SELECT sql AS v FROM sqlite_master WHERE name='qxhue_scene_name_idx'"),
         "CREATE INDEX qxhue_scene_name_idx ON qxhue_scene(name)"},
        {SqlOf<cDBQuerySelectCount_HueScene>(), "SELECT  COUNT(1) as potato FROM qxhue_scene"},
        {SqlOf<cDBQuerySelectAll_HueScene>(), scene},
        {SqlOf<cDBQuerySelectById_HueScene>(), scene + " WHERE id=?"},
        {SqlOf<cDBQuerySelectByName_HueScene>(), scene + " WHERE name=?"},
        {SqlOf<cDBQuerySelectBySceneId_HueScene>(), scene + " WHERE sceneid=?"},
        {SqlOf<cDBQueryInsert_HueScene>(),
         "INSERT INTO  qxhue_scene ( ownerid ,name ,sceneid ,groupid ) VALUES(?,?,?,?)"},
        {SqlOf<cDBQueryUpdate_HueScene>(), "UPDATE  qxhue_scene SET name=? WHERE id=?"},
        {SqlOf<cDBQueryUpdateAll_HueScene>(),
         "UPDATE  qxhue_scene SET ownerid=? ,name=? ,sceneid=? ,groupid=? WHERE id=?"},
        {SqlOf<cDBQueryDelete_HueScene>(), "DELETE  from qxhue_scene WHERE id=?"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
