// The MIDI mapping table against real SQLite files.
#include <json/json.h>

#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "../../qxcmds/test/qxcmds_app_support.h"
#include "config.h"
#include "qxcmds_model.h"
#include "qxmidi_model.h"

namespace {

// The version mark is an SQL comment inside the statement. SQLite stores it with the definition,
// so a table made from another text can be told from this one.
constexpr const char* kCreateText =
    "CREATE TABLE if not exists qxmidi_channel/*ver0002*/( id INTEGER PRIMARY KEY AUTOINCREMENT,enabled "
    "INTEGER,deviceid INTEGER NULL,programid INTEGER NOT NULL,channelid INTEGER NOT NULL,event INTEGER NOT "
    "NULL,cmdid INTEGER DEFAULT 0,name VARCHAR (32) COLLATE NOCASE,FOREIGN KEY(cmdid) REFERENCES qxcmds_cmd(id) "
    "ON UPDATE CASCADE ON DELETE SET DEFAULT)";

class MidiTable : public qxtest::TableTestBase {
protected:
    void Open() {
        // A test may call Open twice: the service is opened once, while CreateTable runs again on
        // the same file.
        if (!mOpen) OpenService();
        // An ASSERT inside OpenService only leaves that function, so a failure there has to be
        // asked for here.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXMidi_Channel::CreateTable(mC.Get()));
    }
    // The framework lets go of the application before the fixture drops its own reference, and
    // both happen before the base class takes the rest down.
    void TearDown() override {
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        TableTestBase::TearDown();
    }
    // Saves a mapping; its id, 0 when the save failed.
    uint32 Add(uint32 note, uint32 event, uint32 cmd = 0, const char* name = "key", bool enabled = true) {
        cQXMidi_Channel c;
        c.mEnabled.Set(enabled);
        c.mName.Set(name);
        c.mProgramId.Set(0u);
        c.mChannelId.Set(note);
        c.mEvent.Set(event);
        c.mCmdId.Set(cmd);
        return c.Save() ? c.mId.Get() : 0;
    }
    std::string StoredSql() { return Select("SELECT sql AS v FROM sqlite_master WHERE name='qxmidi_channel'"); }
    std::string Indexes() {
        // The LIKE pattern leaves out the indexes that SQLite makes by itself, so only those
        // created by name are compared.
        return Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxmidi_channel' AND "
                      "name NOT LIKE 'sqlite_%' ORDER BY name");
    }
    tAutoRefCount<qxtest::cCmdsApp> mApp;
};

TEST_F(MidiTable, AFreshTableHoldsTheDefinitionAndTheNoteEventIndex) {
    Open();
    // SQLite keeps the text without its "if not exists".
    EXPECT_EQ("CREATE TABLE " + StoredSql().substr(std::string("CREATE TABLE ").size()),
              "CREATE TABLE " + std::string(kCreateText).substr(std::string("CREATE TABLE if not exists ").size()));
    EXPECT_EQ(cQXMidi_Channel::GetCreateText().GetString(), std::string(kCreateText));
    EXPECT_EQ(Indexes(), "qxmidi_channel_program_event_UIDX");
}

// A table of another text (older version, older index) is rebuilt with every row kept.
TEST_F(MidiTable, AnOlderTableIsRebuiltKeepingItsRowsAndLosesTheOldIndex) {
    // The old table has no version mark and its unique index lacks the event. The ids 4 and 9 and
    // the NULL columns show whether the rebuild copies values as they are instead of numbering or
    // filling them anew.
    ASSERT_TRUE(ExecOnFile(
        "CREATE TABLE qxmidi_channel(id INTEGER PRIMARY KEY AUTOINCREMENT,enabled INTEGER,deviceid INTEGER NULL,"
        "programid INTEGER NOT NULL,channelid INTEGER NOT NULL,event INTEGER NOT NULL,cmdid INTEGER DEFAULT 0,"
        "name VARCHAR (32) COLLATE NOCASE);"
        "CREATE UNIQUE INDEX qxmidi_channel_program_channel_UIDX ON qxmidi_channel(programid, channelid);"
        "INSERT INTO qxmidi_channel VALUES(4,1,NULL,0,60,2,7,'middle c');"
        "INSERT INTO qxmidi_channel VALUES(9,0,3,0,62,1,0,NULL);"));
    Open();
    EXPECT_NE(StoredSql().find("/*ver0002*/"), std::string::npos);
    EXPECT_EQ(Indexes(), "qxmidi_channel_program_event_UIDX");
    // In SQL, joining NULL with || makes the whole text NULL, so the columns that may be NULL go
    // through ifnull and show as "-".
    EXPECT_EQ(Select("SELECT id||','||enabled||','||ifnull(deviceid,'-')||','||channelid||','||event||','||cmdid||','||"
                     "ifnull(name,'-') AS v FROM qxmidi_channel ORDER BY id"),
              "4,1,-,60,2,7,middle c|9,0,3,62,1,0,-");
    // One row per note and event now: Note Off beside Note On, but not twice the same three values.
    EXPECT_NE(Add(60, kQXMidiNoteOff), 0u);
    // The unique index on program, note and event refuses the repeated row, Save fails and Add
    // answers 0. That leaves the two kept rows and one new one.
    EXPECT_EQ(Add(60, kQXMidiNoteOff), 0u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "3");
    // The same text a second time is left alone.
    const std::string before = StoredSql();
    Open();
    EXPECT_EQ(StoredSql(), before);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel"), "3");
}

TEST_F(MidiTable, LookupsSaveAndDelete) {
    Open();
    // Row 0 is written by plain SQL so that it really exists: the refusals below then come from
    // the id and not from a missing row.
    ASSERT_TRUE(Exec("INSERT INTO qxmidi_channel(id,enabled,programid,channelid,event,cmdid) VALUES(0,1,0,1,2,0)"));
    cQXMidi_Channel probe;
    EXPECT_FALSE(probe.SelectById(0));
    EXPECT_FALSE(cQXMidi_Channel::DeleteById(0));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmidi_channel WHERE id=0"), "1") << "id 0 is never looked at";
    ASSERT_TRUE(Exec("DELETE FROM qxmidi_channel"));

    const uint32 on = Add(60, kQXMidiNoteOn, 7, "middle c");
    const uint32 off = Add(60, kQXMidiNoteOff, 8, "release", false);
    ASSERT_NE(on, 0u);
    ASSERT_NE(off, 0u);
    cQXMidi_Channel c;
    // The lookup needs program, note and event together, and it finds a disabled row too.
    ASSERT_TRUE(c.SelectByChannelId(0, 60, kQXMidiNoteOff));
    EXPECT_EQ(c.mId.Get(), off);
    EXPECT_EQ(c.mCmdId.Get(), 8u);
    EXPECT_FALSE(c.mEnabled.Get());
    EXPECT_FALSE(c.SelectByChannelId(1, 60, kQXMidiNoteOn));
    EXPECT_FALSE(c.SelectByChannelId(0, 61, kQXMidiNoteOn));
    ASSERT_TRUE(c.SelectById(on));
    EXPECT_STREQ(c.mName.c_str(), "middle c");
    c.mCmdId.Set(9u);
    // Saving a row that was loaded changes it in place: the query below finds the new command
    // under the same id.
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(Select("SELECT cmdid AS v FROM qxmidi_channel WHERE id=" + std::to_string(on)), "9");
    EXPECT_TRUE(cQXMidi_Channel::DeleteById(on));
    EXPECT_FALSE(c.SelectById(on));
}

TEST_F(MidiTable, AFormNeverSetsTheProgramAndAnOverlongNameIsStoredNull) {
    Open();
    struct {
        const char* name;
        // "-" stands for NULL, as ifnull writes it in the query below. The empty name and the one
        // of 33 characters become NULL, while 32 characters still fit. SQLite does not enforce the
        // length of a VARCHAR, so this limit is kept by the row class.
        const char* stored;
    } cases[] = {{"pad", "pad"}, {"", "-"}, {"12345678901234567890123456789012", "12345678901234567890123456789012"},
                 {"123456789012345678901234567890123", "-"}};
    // Each case takes the next note, 41 to 44. With the same note the unique index would refuse
    // the second save.
    uint32 note = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tAutoRefCount<cIConfig> form(cConfig::Create());
        Json::Value body(Json::objectValue);
        body["enabled"] = true;
        body["name"] = c.name;
        body["channelid"] = ++note;
        body["event"] = 1;
        body["commandid"] = 3;
        // The form asks for program 5, but the row must still be stored with program 0.
        body["programid"] = 5;
        const std::string text = Json::FastWriter().write(body);
        ASSERT_TRUE(form->LoadRawJSON(text.data(), text.size()));
        cQXMidi_Channel row;
        ASSERT_TRUE(row.FromConfig(*form));
        ASSERT_TRUE(row.Save());
        EXPECT_EQ(Select("SELECT programid||','||ifnull(name,'-') AS v FROM qxmidi_channel WHERE id=" +
                         std::to_string(row.mId.Get())),
                  std::string("0,") + c.stored);
        cQXMidi_Channel read;
        ASSERT_TRUE(read.SelectById(row.mId.Get()));
        Json::Value o(Json::objectValue);
        read.ToJson(o);
        // A name stored as NULL is read back as an empty text.
        EXPECT_EQ(o["name"].asString(), std::string(c.stored) == "-" ? "" : c.stored);
        EXPECT_EQ(o["channelid"].asUInt(), note);
        EXPECT_EQ(o["event"].asUInt(), 1u);
        EXPECT_EQ(o["commandid"].asUInt(), 3u);
        EXPECT_EQ(o["programid"].asUInt(), 0u);
        EXPECT_TRUE(o["enabled"].asBool());
    }
}

TEST_F(MidiTable, TheGridIsSortedByNoteCountsTheWholeTableAndNamesTheCommand) {
    Open();
    cQXMidi_Channel all;
    int calls = 0;
    // An empty table gives false, a count of 0 and no call of the callback.
    EXPECT_FALSE(all.SelectAll(cDBPredicate(), [&] { return ++calls, true; }));
    EXPECT_EQ(all.mCount, 0u);
    EXPECT_EQ(calls, 0);

    ASSERT_TRUE(cQXCmds_Cmd::CreateTable(mC.Get()));
    const uint32 hi = qxtest::AddCommand("!hi", "x");
    Add(64, kQXMidiNoteOn, hi, "e<b>");
    Add(60, kQXMidiNoteOff, 0, "c", false);
    // 999 is the id of no command, which stands for a command that was deleted.
    Add(62, 3, 999, "d");
    cDBPredicate byName;
    // Sorting by name downwards would put "e<b>" before "c". The rows still come as 60 and then
    // 64, so the listing keeps its order by note whatever the page asks for. The where text does
    // count: it leaves out note 62.
    byName.mSortColumn = cZKString("name");
    byName.mSortOrder = cZKString("desc");
    byName.mWhere = cZKString("channelid<>62");
    std::vector<Json::Value> rows;
    const auto list = [&] {
        rows.clear();
        cQXMidi_Channel row;
        EXPECT_TRUE(row.SelectAll(byName, [&] {
            Json::Value cells(Json::arrayValue);
            row.ToJsonCells(cells);
            rows.push_back(cells);
            return true;
        }));
        EXPECT_EQ(row.mCount, 3u) << "the whole table";
    };
    list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Json::FastWriter().write(rows[0]), "[\"&#x2718;\",60,\"Note Off\",\"c\",\"none\"]\n");
    // The framework has no application yet, so the name of command hi cannot be looked up,
    // although its row is in the table.
    EXPECT_EQ(rows[1][4].asString(), "none") << "no commands plugin";
    mApp = new ZK_NEW(kMemSystem, "cCmdsApp") qxtest::cCmdsApp();
    // With the commands plugin in place the same listing finds the name.
    mApp->mCmds = new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds();
    mFw->SetApplication(mApp.Get());
    list();
    ASSERT_EQ(rows.size(), 2u);
    // The name goes into the page as HTML, so its angle brackets arrive escaped.
    EXPECT_EQ(Json::FastWriter().write(rows[1]), "[\"&#x2714;\",64,\"Note On\",\"e&lt;b&gt;\",\"!hi\"]\n");
    EXPECT_EQ(rows[0][4].asString(), "none") << "command 0";
    byName.mWhere = cZKString("channelid=62");
    list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][2].asString(), "") << "event 3 has no name";
    EXPECT_EQ(rows[0][4].asString(), "") << "a deleted command";

    // A callback that answers false stops the listing.
    cQXMidi_Channel row;
    calls = 0;
    EXPECT_TRUE(row.SelectAll(cDBPredicate(), [&] { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
}

}  // namespace
