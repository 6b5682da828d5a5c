// Two viewers merged: every watcher moves what it keeps of the old one inside the merge's
// transaction, the old record's extra data is carried over, nothing declared still names the old
// id, and a step that fails leaves everything as it was.
#include <string>
#include <vector>

#include "qxconnector_rows.h"
#include "qxtables_test_support.h"
#include "qxviewer_columns.h"
#include "qxviewer_model.h"

namespace {

class ViewerMerge : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        qxconnectors::ClearViewerTables();
        qxviewercolumns::Clear();
        OpenService();
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        ASSERT_TRUE(Exec("CREATE TABLE held(id INTEGER PRIMARY KEY, grp INTEGER, viewerid INTEGER)"));
        ASSERT_TRUE(Exec("CREATE TABLE plain(id INTEGER PRIMARY KEY, viewerid INTEGER)"));
    }
    void TearDown() override {
        cQXViewer::UnwatchRows(this);
        qxconnectors::ClearViewerTables();
        qxviewercolumns::Clear();
        TableTestBase::TearDown();
    }
    uint32 NewViewer(const char* nick, const char* data) {
        cQXViewer v;
        v.mNick.Set(nick);
        EXPECT_TRUE(v.GenerateToken());
        EXPECT_TRUE(v.Save());
        v.mXtraData.Set(data);
        EXPECT_TRUE(v.UpdateData());
        return v.GetId();
    }
    std::string DataOf(uint32 id) {
        cQXViewer v;
        if (!v.SelectById(id) || !v.SelectData()) return "(none)";
        return v.mXtraData.Get().GetString();
    }
};

TEST(ViewerMergeRows, LaterOfTwoKeepsTheEarlierPerGroupHeldByBoth) {
    using qxviewercolumns::cHeld;
    struct cCase {
        const char* mName;
        std::vector<cHeld> mHeld;
        std::vector<uint32> mGone;  // row ids
    } cases[] = {
        {"none", {}, {}},
        {"only one viewer", {{1, 0, 7}, {2, 0, 7}}, {}},
        {"old one earlier", {{1, 0, 7}, {2, 0, 8}}, {2}},
        {"new one earlier", {{1, 0, 8}, {2, 0, 7}}, {2}},
        {"the later viewer's every row", {{1, 0, 8}, {2, 0, 7}, {3, 0, 8}, {4, 0, 7}}, {2, 4}},
        {"groups apart", {{1, 1, 7}, {2, 2, 8}, {3, 2, 7}, {4, 1, 8}}, {3, 4}},
        {"a group held by one", {{1, 1, 7}, {2, 2, 8}}, {}},
    };
    for (const cCase& c : cases) {
        std::vector<uint32> gone;
        for (const cHeld& row : qxviewercolumns::LaterOfTwo(c.mHeld, 7, 8)) gone.push_back(row.mRowId);
        EXPECT_EQ(gone, c.mGone) << c.mName;
    }
}

TEST_F(ViewerMerge, WatchersMoveTheirRowsAndTheExtraDataIsCarriedOver) {
    const uint32 from = NewViewer("old", R"({"qxmidi_song":{"score":"C4"},"both":1})");
    const uint32 to = NewViewer("new", R"({"both":2})");
    const std::string f = std::to_string(from), t = std::to_string(to);
    ASSERT_TRUE(Exec("INSERT INTO held(grp, viewerid) VALUES(1," + f + "),(1," + t + "),(2," + t + ")"));
    ASSERT_TRUE(Exec("INSERT INTO plain(viewerid) VALUES(" + f + "),(" + f + ")"));
    // "held" keeps one row per viewer and group; "plain" has no watcher and moves as it is.
    ASSERT_TRUE(qxviewercolumns::Declare("held", "viewerid"));
    ASSERT_TRUE(qxviewercolumns::Declare("plain", "viewerid"));
    std::vector<std::string> told;
    cQXViewer::WatchRows(this, [&](uint32 id, uint32 into) {
        told.push_back(std::to_string(id) + ">" + std::to_string(into));
        if (into == 0) return true;
        std::vector<qxviewercolumns::cHeld> held;
        if (!qxviewercolumns::HeldBy(mC.Get(), "held", "id", "grp", "viewerid", id, into, held)) return false;
        for (const auto& row : qxviewercolumns::LaterOfTwo(held, id, into))
            if (!qxviewercolumns::DeleteRow(mC.Get(), "held", "id", row.mRowId)) return false;
        return qxviewercolumns::Move(mC.Get(), "held", "viewerid", id, into);
    });
    ASSERT_TRUE(cQXViewer::MergeInto(from, to));
    EXPECT_EQ(told, (std::vector<std::string>{f + ">" + t, f + ">0"}));
    EXPECT_EQ(Select("SELECT id||':'||grp||':'||viewerid AS v FROM held ORDER BY id"), "1:1:" + t + "|3:2:" + t);
    EXPECT_EQ(Select("SELECT viewerid AS v FROM plain ORDER BY id"), t + "|" + t);
    EXPECT_EQ(DataOf(to), R"({"both":2,"qxmidi_song":{"score":"C4"}})");
    EXPECT_EQ(DataOf(from), "(none)");
    bool failed = false;
    EXPECT_TRUE(qxviewercolumns::StillNaming(mC.Get(), from, &failed).empty());
    EXPECT_FALSE(failed);
}

TEST_F(ViewerMerge, AWatcherThatCannotMoveItsRowsLeavesEverythingAsItWas) {
    const uint32 from = NewViewer("old", R"({"a":1})");
    const uint32 to = NewViewer("new", "");
    const std::string f = std::to_string(from), t = std::to_string(to);
    ASSERT_TRUE(Exec("INSERT INTO plain(viewerid) VALUES(" + f + ")"));
    ASSERT_TRUE(qxviewercolumns::Declare("plain", "viewerid"));
    cQXViewer::WatchRows(this, [&](uint32 id, uint32 into) {
        return into == 0 || (qxviewercolumns::Move(mC.Get(), "plain", "viewerid", id, into) && false);
    });
    EXPECT_FALSE(cQXViewer::MergeInto(from, to));
    EXPECT_EQ(Select("SELECT viewerid AS v FROM plain"), f);
    EXPECT_EQ(DataOf(from), R"({"a":1})");
    EXPECT_EQ(DataOf(to), "");
}

TEST_F(ViewerMerge, ExtraDataThatCannotBeJoinedStopsTheMerge) {
    struct cCase {
        const char* mFrom;
        const char* mTo;
        bool mMerged;
        const char* mAfter;
    } cases[] = {
        {"", "", true, ""},
        {"", R"({"a":1})", true, R"({"a":1})"},
        {"old text", "", true, "old text"},
        {"old text", R"({"a":1})", false, R"({"a":1})"},
        {R"({"a":1})", "new text", false, "new text"},
    };
    int told = 0;
    cQXViewer::WatchRows(this, [&told](uint32, uint32 into) {
        told += into != 0 ? 1 : 0;
        return true;
    });
    for (const cCase& c : cases) {
        told = 0;
        const uint32 from = NewViewer("old", c.mFrom);
        const uint32 to = NewViewer("new", c.mTo);
        EXPECT_EQ(cQXViewer::MergeInto(from, to), c.mMerged) << c.mFrom << " / " << c.mTo;
        EXPECT_EQ(DataOf(to), c.mAfter) << c.mFrom << " / " << c.mTo;
        EXPECT_EQ(DataOf(from) != "(none)", !c.mMerged) << c.mFrom << " / " << c.mTo;
        // No plugin hears of a merge that cannot be made.
        EXPECT_EQ(told, c.mMerged ? 1 : 0) << c.mFrom << " / " << c.mTo;
    }
}

}  // namespace
