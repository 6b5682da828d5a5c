// The alert table and the overlay content built from its rows.
#include "alert_test_support.h"
#include "dbpredicate.h"

namespace alerttest {
namespace {

// Exercises alert rows against a real SQLite table, then checks the overlay JSON built from them.
// Tests of the first fixture that need the table create it themselves, because one must plant an
// older layout first; the content fixture creates it during set-up. Rows go in through AddAlert,
// Save or plain SQL and come back through Select, which joins the values of several rows with a
// bar. Content tests pass a row and the script service to FromAlert, then read the result with
// ToJson; the script variable AlertSelectedImage outlives each such pass.
class AlertTable : public AlertTest {};

TEST_F(AlertTable, AFreshTableIsTaggedAndASecondStartRebuildsNothing) {
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    // SQLite keeps the text of the CREATE statement, comments included, so the version tag can be
    // read back from the schema itself.
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxalert_alert'").find("/*ver0003*/"),
              std::string::npos);
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name='qxalert_alert_plugin_name_IDX'"),
              "qxalert_alert_plugin_name_IDX");
    // A lookup by the first word of the name reads an index, not the whole table.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name='qxalert_alert_firstword_IDX'"),
              "qxalert_alert_firstword_IDX");
    // Lines logged by the first creation must go, or the check below could not tell which call
    // wrote them.
    ClearLines();
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    EXPECT_FALSE(LogContains("UpdateTable"));
}

TEST_F(AlertTable, AnUntaggedTableWithoutTheLastColumnsKeepsItsRows) {
    // This layout has neither the version tag nor an imagetoken column, so CreateTable finds a
    // table that exists but is out of date.
    ASSERT_TRUE(Exec(
        "CREATE TABLE qxalert_alert(id INTEGER PRIMARY KEY AUTOINCREMENT, isenabled INTEGER, plugin VARCHAR (256) "
        "NOT NULL COLLATE NOCASE, category VARCHAR (256) NOT NULL COLLATE NOCASE, name VARCHAR (256) NOT NULL COLLATE "
        "NOCASE, enableshoutout INTEGER, shoutout VARCHAR (256) NOT NULL, duration INTEGER, text VARCHAR (2048) NOT "
        "NULL, textx INTEGER, texty INTEGER, textz INTEGER, fontfamily VARCHAR (256) NOT NULL, fontsize INTEGER, "
        "fillstyle VARCHAR (16) NOT NULL, strokestyle VARCHAR (16) NOT NULL, strokewidth INTEGER, textanim VARCHAR "
        "(256) NOT NULL, textradius INTEGER, imageid INTEGER DEFAULT 0, imagex INTEGER, imagey INTEGER, imagez "
        "INTEGER, sfxid INTEGER DEFAULT 0, enableevent INTEGER, enableoverlay INTEGER)"));
    // The NOT NULL columns here have no default, so each needs a value, even an empty one. Integer
    // columns left out become NULL or their declared 0.
    for (const char* name : {"join", "part", "follow"})
        ASSERT_TRUE(Exec(std::string("INSERT INTO qxalert_alert(isenabled,plugin,category,name,shoutout,duration,text,"
                                     "fontfamily,fillstyle,strokestyle,textanim) VALUES(1,'qxalert','main','") +
                         name + "','',5000,'hi','','','','')"));
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxalert_alert'").find("/*ver0003*/"),
              std::string::npos);
    EXPECT_EQ(Select("SELECT name AS v FROM qxalert_alert ORDER BY id"), "join|part|follow");
    cQXAlert_Alert a;
    // Reading one row through the class shows that values stayed with their own columns: 5000 is
    // still the duration and "hi" still the text.
    ASSERT_TRUE(a.SelectByName(cZKString("part")));
    EXPECT_EQ(a.mDuration.Get(), 5000u);
    EXPECT_STREQ(a.mText.c_str(), "hi");
}

TEST_F(AlertTable, SavingInsertsOnlyANullIdAndRefusesBadKeys) {
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    cQXAlert_Alert fresh;
    EXPECT_EQ(fresh.mId.Get(), cQXAlert_Alert::kUnsavedId);
    fresh.mName.Set("join");
    // True does not prove that a row was stored: with the unsaved id, Save succeeds and the table
    // stays empty.
    EXPECT_TRUE(fresh.Save());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxalert_alert"), "0");
    // A null id is what asks for an insert; afterwards mId holds the id of the new row.
    fresh.mId.SetNull();
    ASSERT_TRUE(fresh.Save());
    EXPECT_EQ(Select("SELECT id AS v FROM qxalert_alert"), std::to_string(fresh.mId.Get()));

    cQXAlert_Alert probe;
    EXPECT_FALSE(probe.SelectById(0));
    EXPECT_FALSE(probe.SelectByName(cZKString("")));
    EXPECT_FALSE(cQXAlert_Alert::Delete(0));
    // Deleting an id that matches no row counts as success, unlike id 0, which is refused.
    EXPECT_TRUE(cQXAlert_Alert::Delete(999));
    // The refused lookups left the probe's id as it was.
    EXPECT_EQ(probe.mId.Get(), cQXAlert_Alert::kUnsavedId);
}

TEST_F(AlertTable, ANameIsFoundByItsFirstWordWithItsCase) {
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    // Leading spaces do not count, so the first word of this name is "follow".
    const uint32 id = AddAlert("  follow me  ");
    // The search text is compared whole with that first word: "follow me" fails although it is the
    // full name, and "Follow" fails on case.
    const struct {
        const char* mSearch;
        bool mFound;
    } cases[] = {{"follow", true}, {"Follow", false}, {"follow me", false}, {"me", false}};
    for (const auto& c : cases) {
        cQXAlert_Alert a;
        EXPECT_EQ(a.SelectByName(cZKString(c.mSearch)), c.mFound) << c.mSearch;
        if (c.mFound) {
            EXPECT_EQ(a.mId.Get(), id);
        }
    }
    // Sharing a first word with "follow me" is no conflict, so this row is stored.
    AddAlert("follow");
    cQXAlert_Alert twin;
    twin.mId.SetNull();
    twin.mName.Set("Follow");
    // Uniqueness ignores case where lookup does not: "Follow" clashes with "follow". The id stays
    // null, so the failed row cannot pass for a stored one.
    EXPECT_FALSE(twin.Save());
    EXPECT_TRUE(twin.mId.IsNull());
}

TEST_F(AlertTable, TextsLongerThanTheirColumnAreStoredEmpty) {
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    // Three values are one character over their limits of 16, 64 and 2048. They are emptied, not
    // cut short, and the save still succeeds.
    const uint32 id = AddAlert("long", [](cQXAlert_Alert& a) {
        a.mFillStyle.Set(std::string(17, 'f').c_str());
        a.mImageToken.Set(std::string(65, 't').c_str());
        a.mText.Set(std::string(2049, 'x').c_str());
        // Exactly 16 characters still fit, which pins the limit as inclusive.
        a.mStrokeStyle.Set(std::string(16, 's').c_str());
    });
    // In SQL, joining with a NULL gives NULL, so the expected "|||16" also proves that the emptied
    // columns hold empty strings.
    EXPECT_EQ(Select("SELECT fillstyle || '|' || imagetoken || '|' || text || '|' || length(strokestyle) AS v FROM "
                     "qxalert_alert WHERE id=" + std::to_string(id)),
              "|||16");
}

TEST_F(AlertTable, ListingCountsTheWholeTableAndStopsWhenAsked) {
    ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    cQXAlert_Alert list;
    int rows = 0;
    // The callback returns true to go on, and counts its calls. With no rows it is never called
    // and the result is false.
    EXPECT_FALSE(list.SelectAll(cDBPredicate(), [&rows] { return ++rows > 0; }));
    EXPECT_EQ(rows, 0);
    EXPECT_FALSE(list.SelectAll(cDBPredicate(), {}));
    AddAlert("a");
    AddAlert("b");
    AddAlert("c");
    cDBPredicate none;
    none.mWhere = "name=?";
    none.AddWhereValue(cZKString("zzz"));
    EXPECT_FALSE(list.SelectAll(none, [&rows] { return ++rows > 0; }));
    EXPECT_EQ(rows, 0);
    // The filter matched nothing, yet the count is 3: it covers the table, not the selection.
    EXPECT_EQ(list.mRecordCount, 3u);
    std::vector<std::string> names;
    // Each row is loaded into the list object itself, so the callback copies the name out.
    // Returning false ends the listing after "a", and the result is still true because a row was
    // found.
    EXPECT_TRUE(list.SelectAll(cDBPredicate(), [&] {
        names.push_back(list.mName.c_str());
        return false;
    }));
    EXPECT_EQ(names.size(), 1u);
}

TEST_F(AlertTable, FormsCarryEveryColumnUnderItsKey) {
    cQXAlert_Alert a;
    // Different numbers for the two fields would expose swapped keys.
    a.mTextX.Set(5);
    a.mTextZ.Set(9);
    a.mEnableEvent.Set(true);
    a.mName.Set("<b>");
    Json::Value json;
    ASSERT_TRUE(a.ToJson(json));
    EXPECT_EQ(json["textx"].asUInt(), 5u);
    EXPECT_EQ(json["textz"].asUInt(), 9u);
    EXPECT_TRUE(json["enableEvent"].asBool());
    // Untouched fields show their defaults: the token refers to the script variable, and the scale
    // is 10.
    EXPECT_EQ(json["imagetoken"].asString(), "$(AlertSelectedImage)");
    EXPECT_EQ(json["imagexscale"].asUInt(), 10u);
    // A key added to or dropped from ToJson changes this total, so it has to be updated along with
    // the columns.
    EXPECT_EQ(json.size(), 30u);

    Json::Value cells(Json::arrayValue);
    // Cells are ready for HTML: the ampersand and angle brackets are escaped, while the mark in
    // the first cell is already a character reference.
    a.mPlugin.Set("qx&mod");
    ASSERT_TRUE(a.ToJsonCells(cells));
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0].asString(), "&#x2718;");
    EXPECT_EQ(cells[1].asString(), "qx&amp;mod");
    EXPECT_EQ(cells[3].asString(), "&lt;b&gt;");

    tAutoRefCount<cConfig> empty(cConfig::Create());
    cQXAlert_Alert formed;
    // Keys absent from the form overwrite the defaults with empty, 0 or false: the scale goes from
    // 10 to 0. The id alone keeps its unsaved value.
    ASSERT_TRUE(formed.FromConfig(*empty));
    EXPECT_STREQ(formed.mImageToken.c_str(), "");
    EXPECT_EQ(formed.mImageXScale.Get(), 0u);
    EXPECT_EQ(formed.mImageYScale.Get(), 0u);
    EXPECT_STREQ(formed.mPlugin.c_str(), "");
    EXPECT_FALSE(formed.mIsEnabled.Get());
    EXPECT_EQ(formed.mId.Get(), cQXAlert_Alert::kUnsavedId);

    tAutoRefCount<cConfig> form(cConfig::Create());
    // The two keys differ only in case and hold opposite values, so a true result shows which
    // spelling is read.
    form->SetBool(cAssetKey::FromText("enableOverlay"), true);
    form->SetBool(cAssetKey::FromText("enableoverlay"), false);
    form->SetUint32(cAssetKey::FromText("sfxid"), 7);
    ASSERT_TRUE(formed.FromConfig(*form));
    EXPECT_TRUE(formed.mEnableOverlay.Get());
    EXPECT_EQ(formed.mSfxId.Get(), 7u);
}

// --- Overlay content ----------------------------------------------------------------------------

class AlertContent : public AlertTest {
protected:
    void SetUp() override {
        AlertTest::SetUp();
        // A fatal assertion leaves only the function it is in, so a failed base set-up must be
        // checked before the connection is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXAlert_Alert::CreateTable(mC.Get()));
    }
    // A new instance is made for each call, because an instance gives up its content only once.
    Json::Value Fill(cQXAlert_Alert& a, uint32 id = 1) {
        cQXAlert_AlertInst inst;
        inst.FromAlert(mScript.Get(), a, id);
        Json::Value content;
        EXPECT_TRUE(inst.ToJson(content));
        return content;
    }
};

TEST_F(AlertContent, StraightTextIsCentredOnItsPlaceWithoutARadius) {
    cQXAlert_Alert a;
    a.mText.Set("hello");
    // Plus signs in the stored font name stand for spaces and are replaced in the content.
    a.mFontFamily.Set("Comic+Sans+MS");
    a.mImageToken.Set("");
    Json::Value c = Fill(a, 77);
    EXPECT_EQ(c["id"].asUInt(), 77u);
    EXPECT_EQ(c["txt"]["text"].asString(), "hello");
    EXPECT_EQ(c["txt"]["fontFamily"].asString(), "Comic Sans MS");
    EXPECT_TRUE(c["txt"]["fromCenter"].asBool());
    EXPECT_EQ(c["txt"]["align"].asString(), "center");
    EXPECT_FALSE(c["txt"].isMember("radius"));
    EXPECT_FALSE(c.isMember("img"));
    EXPECT_FALSE(c.isMember("sfx"));
    // A radius other than 0 replaces the centring keys, so the two forms never appear together.
    a.mTextRadius.Set(40);
    c = Fill(a);
    EXPECT_EQ(c["txt"]["radius"].asUInt(), 40u);
    EXPECT_FALSE(c["txt"].isMember("fromCenter"));
    EXPECT_FALSE(c["txt"].isMember("align"));
}

TEST_F(AlertContent, ContentIsWrittenOnce) {
    cQXAlert_Alert a;
    a.mImageToken.Set("");
    // Even a duration of 0 is written, which is why two keys remain below.
    a.mDuration.Set(0);
    cQXAlert_AlertInst inst;
    Json::Value content;
    // Before FromAlert there is nothing to hand out, so ToJson fails.
    EXPECT_FALSE(inst.ToJson(content));
    inst.FromAlert(mScript.Get(), a, 3);
    ASSERT_TRUE(inst.ToJson(content));
    EXPECT_EQ(content.size(), 2u) << content.toStyledString();  // "id" and "duration" only
    Json::Value again;
    // The first successful read used the content up; a second one fails and leaves its target
    // null.
    EXPECT_FALSE(inst.ToJson(again));
    EXPECT_TRUE(again.isNull());
}

TEST_F(AlertContent, TheImageAndSoundComeFromTheMediaRows) {
    const uint32 image = AddMedia("/media/image_files/star.png");
    // AddMedia gives this row an image type too; the sound is still found, since the alert refers
    // to it by id.
    const uint32 sound = AddMedia("/media/sfx_files/ding.wav");
    cQXAlert_Alert a;
    a.mImageId.Set(image);
    a.mSfxId.Set(sound);
    a.mImageXScale.Set(15);
    Json::Value c = Fill(a);
    // The default token expands to AlertSelectedImage, which FromAlert set to the web server's
    // base address followed by the media row's file name.
    EXPECT_EQ(c["img"]["source"].asString(), "http://127.0.0.1:8080/media/image_files/star.png");
    EXPECT_EQ(c["img"]["xScale"].asUInt(), 15u);
    EXPECT_EQ(c["sfx"]["src"].asString(), "http://127.0.0.1:8080/media/sfx_files/ding.wav");
    EXPECT_EQ(Variable("AlertSelectedImage"), "http://127.0.0.1:8080/media/image_files/star.png");

    // The next alert without an image shows none, and the variable is gone.
    cQXAlert_Alert plain;
    // This alert keeps the default token, so a value left over from the previous alert would bring
    // the star back.
    c = Fill(plain);
    EXPECT_FALSE(c.isMember("img"));
    EXPECT_EQ(Variable("AlertSelectedImage"), "<none>");

    // Rows deleted since the alert was made: no image, no sound.
    cQXAlert_Alert gone;
    gone.mImageId.Set(999);
    gone.mSfxId.Set(998);
    c = Fill(gone);
    EXPECT_FALSE(c.isMember("img")) << c.toStyledString();
    EXPECT_FALSE(c.isMember("sfx"));

    // A plain image token is the source whatever the image.
    cQXAlert_Alert token;
    token.mImageId.Set(image);
    // This token names no variable, so expanding it leaves it unchanged and the selected image
    // does not affect the source.
    token.mImageToken.Set("http://example.org/x.png");
    c = Fill(token);
    EXPECT_EQ(c["img"]["source"].asString(), "http://example.org/x.png");
    EXPECT_FALSE(c.isMember("imagez"));
}

}  // namespace
}  // namespace alerttest
