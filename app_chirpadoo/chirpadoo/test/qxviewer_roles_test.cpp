// Viewer role changes, the link token and the JSON form.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qxtables_test_support.h"
#include "qxviewer_model.h"

namespace {

// A connector's record: counts its hooks and saves, keeps its roles in its own table.
class cFakeConnectorViewer : public cQXViewer {
public:
    // This is the table that SetUp creates by hand, so the role change of kind 0, which writes the
    // connector's row directly, lands where the test can read it back.
    const char* GetTableName() const override { return "qxtwitch_viewer"; }
    // Only counts the call and reports success. No SQL runs, so the row in qxtwitch_viewer keeps
    // its old roles even in the cases that expect one save.
    bool Save() override {
        ++mSaves;
        return true;
    }
    // Each of these hooks starts from the roles the record holds now and sets or clears one bit,
    // so the other bits survive. Setting a bit twice is harmless: 0x2 with the follower bit set
    // again stays 0x2.
    void Follow() override { Hook("Follow", RoleSet(GetRoles(), kRoleFollower)); }
    void Unfollow() override { Hook("Unfollow", RoleClear(GetRoles(), kRoleFollower)); }
    void Subscribe() override { Hook("Subscribe", RoleSet(GetRoles(), kRoleSubscriber)); }
    void Unsubscribe() override { Hook("Unsubscribe", RoleClear(GetRoles(), kRoleSubscriber)); }
    void Mod() override { Hook("Mod", RoleSet(GetRoles(), kRoleModerator)); }
    void Unmod() override { Hook("Unmod", RoleClear(GetRoles(), kRoleModerator)); }

    // Names are appended with no separator, so comparing with "Follow" also proves a single call;
    // two calls would read "FollowFollow".
    std::string mHooks;
    int mSaves = 0;

private:
    // Changes the roles in memory only. The row in the table stays behind, which lets the test
    // tell a hook's work from a direct write.
    void Hook(const char* name, uint32 roles) {
        mHooks += name;
        SetRoles(roles);
    }
};

class ViewerRolesTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        OpenService();
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        // The table has no key or unique constraint, so nothing stops rows from piling up. A test
        // that expects one row has to empty the table first.
        ASSERT_TRUE(Exec("CREATE TABLE qxtwitch_viewer(qxviewerid INTEGER, roles INTEGER, xtradata TEXT)"));
    }
    void TearDown() override {
        // The sources set by the tests are lambdas that hold references to the test's local
        // variables. Those are gone by now, so the source must be dropped before another test
        // draws a token.
        cQXViewer::SetTokenSource(nullptr);
        TableTestBase::TearDown();
    }
    // Stores a viewer through Save and returns the id it was given. The check is an EXPECT because
    // the ASSERT macros return without a value and so cannot be used in a function that returns
    // one.
    uint32 Add(const char* nick, uint32 roles, const char* token = "") {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        v.mToken.Set(token);
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
};

// One row of the role table: the roles of this viewer and of the connector's record before and
// after the change, the hooks that must run on the connector's record, and how often it must be
// saved.
struct RoleCase {
    uint32 kind;
    uint32 mine;
    uint32 theirs;
    uint32 mineAfter;
    uint32 theirsAfter;
    const char* hooks;
    int theirSaves;
};

// Runs each kind of change against a stored viewer and a linked connector record. Kinds 5, 6, 12
// and the largest uint32 change no roles, yet they too must return true and save this viewer.
TEST_F(ViewerRolesTest, EveryKindOfRoleChange) {
    // Kinds 1 to 4, 7 and 8 run their hook whatever the bits were. Kinds 9 to 11 run no hook and
    // first look at this viewer's bits. Kind 9 turns 0x1 into 0x21 and saves the other record
    // once. Kind 10 with 0x1 finds no 0x20 to clear, so the other record keeps its own 0x20 and is
    // not saved.
    const RoleCase cases[] = {
        {0, 0x0, 0x0, 0x1, 0x1, "", 0},
        {0, 0x8, 0x2, 0x9, 0x3, "", 0},
        {1, 0x1, 0x0, 0x3, 0x2, "Follow", 0},
        {1, 0x3, 0x0, 0x3, 0x2, "Follow", 0},  // already following: the hook still runs
        {2, 0x3, 0x2, 0x1, 0x0, "Unfollow", 0},
        {2, 0x1, 0x2, 0x1, 0x0, "Unfollow", 0},
        {3, 0x1, 0x0, 0x5, 0x4, "Subscribe", 0},
        {3, 0x5, 0x4, 0x5, 0x4, "Subscribe", 0},
        {4, 0x5, 0x4, 0x1, 0x0, "Unsubscribe", 0},
        {4, 0x1, 0x0, 0x1, 0x0, "Unsubscribe", 0},
        {5, 0x7, 0x3, 0x7, 0x3, "", 0},
        {6, 0x7, 0x3, 0x7, 0x3, "", 0},
        {7, 0x1, 0x0, 0x9, 0x8, "Mod", 0},
        {8, 0x9, 0x8, 0x1, 0x0, "Unmod", 0},
        {8, 0x1, 0x8, 0x1, 0x0, "Unmod", 0},
        {9, 0x1, 0x0, 0x21, 0x20, "", 1},
        {9, 0x21, 0x0, 0x21, 0x0, "", 0},  // set already: the other record is left alone
        {10, 0x21, 0x20, 0x1, 0x0, "", 1},
        {10, 0x1, 0x20, 0x1, 0x20, "", 0},
        {11, 0x81, 0x80, 0x1, 0x0, "", 1},
        {11, 0xA1, 0x80, 0xA1, 0x80, "", 0},  // bit 32 set: nothing changes
        {12, 0x1, 0x1, 0x1, 0x1, "", 0},
        {0xFFFFFFFFu, 0x1, 0x1, 0x1, 0x1, "", 0},
    };
    int n = 0;
    for (const RoleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++ << " kind " << c.kind);
        const uint32 id = Add("viewer", c.mine);
        // Leaves one connector row per case, so the unfiltered SELECT at the end of the loop
        // returns a single value.
        ASSERT_TRUE(Exec("DELETE FROM qxtwitch_viewer"));
        ASSERT_TRUE(
            Exec("INSERT INTO qxtwitch_viewer VALUES(" + std::to_string(id) + "," + std::to_string(c.theirs) + ",'')"));
        // This viewer is read back from its row, while the connector's record is built in memory
        // and tied to it by id. It starts with the same roles as its row, so any later difference
        // comes from the change under test.
        cQXViewer mine;
        ASSERT_TRUE(mine.SelectById(id));
        cFakeConnectorViewer theirs;
        theirs.mQXViewerId.Set(id);
        theirs.SetRoles(c.theirs);

        EXPECT_TRUE(mine.ApplyRoleChange(c.kind, &theirs));
        EXPECT_EQ(mine.GetRoles(), c.mineAfter);
        EXPECT_EQ(theirs.GetRoles(), c.theirsAfter);
        EXPECT_EQ(theirs.mHooks, c.hooks);
        EXPECT_EQ(theirs.mSaves, c.theirSaves);
        // This record is always saved: its roles and the update time are in the row.
        EXPECT_EQ(Select("SELECT roles||'/'||(updated IS NOT NULL) AS v FROM qxviewer WHERE qxviewerid=" +
                         std::to_string(id)),
                  std::to_string(c.mineAfter) + "/1");
        // Only the viewer-role hook writes the connector's table itself.
        const uint32 stored = c.kind == 0 ? c.theirsAfter : c.theirs;
        EXPECT_EQ(Select("SELECT roles AS v FROM qxtwitch_viewer"), std::to_string(stored));
    }
}

// A null connector record is allowed. The two changes build on each other: 0x1 becomes 0x3 with
// the follow, then 0x23 with bit 0x20, which is 35 in decimal.
TEST_F(ViewerRolesTest, WithoutAConnectorRecordOnlyThisViewerChanges) {
    const uint32 id = Add("solo", 1);
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    EXPECT_TRUE(v.ApplyRoleChange(cIQXViewer::kChangeFollow, nullptr));
    EXPECT_TRUE(v.ApplyRoleChange(cIQXViewer::kChangeSetRoleX, nullptr));
    EXPECT_EQ(Select("SELECT roles AS v FROM qxviewer"), "35");

    // A viewer whose row is gone: the change is reported as not saved.
    ASSERT_TRUE(cQXViewer::DeleteById(id));
    // The record in memory still carries its id after the row is deleted, so the save has no row
    // to update. Clearing the log first ties the message to this call.
    ClearLines();
    EXPECT_FALSE(v.ApplyRoleChange(cIQXViewer::kChangeMod, nullptr));
    EXPECT_TRUE(LogContains("not saved"));
}

// True when each character is one of the token letters. An empty token passes too, so callers
// check the length separately.
bool InAlphabet(const cZKString& token) {
    // strchr also finds the terminating zero of the alphabet, so a zero character inside the token
    // would count as a letter without the extra test.
    for (size_t i = 0; i < token.Length(); ++i)
        if (std::strchr(cQXViewer::kTokenAlphabet, token.At(i)) == nullptr || token.At(i) == '\0') return false;
    return true;
}

TEST_F(ViewerRolesTest, TheTokenIsEightSecureLettersWithoutZ) {
    // Both letter cases without Z and z: 2 * 26 - 2 = 50.
    EXPECT_EQ(std::strlen(cQXViewer::kTokenAlphabet), 50u);
    EXPECT_EQ(std::strchr(cQXViewer::kTokenAlphabet, 'Z'), nullptr);
    EXPECT_EQ(std::strchr(cQXViewer::kTokenAlphabet, 'z'), nullptr);
    // A shorter configured length does not shorten it.
    mConfig->SetUint32(cAssetKey::FromText("qxviewer_token_length"), 5);
    cQXViewer v;
    std::vector<std::string> drawn;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(v.GenerateToken());
        EXPECT_EQ(v.mToken.Get().Length(), 8u);
        EXPECT_TRUE(InAlphabet(v.mToken.Get())) << v.mToken.c_str();
        // Copied out because the next draw overwrites the record's token.
        drawn.emplace_back(v.mToken.c_str());
    }
    // unique only drops equal neighbours, so the list must be sorted first. With 50 letters and 8
    // places there are about 3.9e13 tokens, so a repeat among 50 uniform draws is practically
    // impossible.
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(std::unique(drawn.begin(), drawn.end()), drawn.end());
}

TEST_F(ViewerRolesTest, ATokenAnotherViewerHoldsIsDrawnAgain) {
    const uint32 holder = Add("holder", 1, "AAAAAAAA");
    const uint32 id = Add("linker", 1);
    std::vector<cZKString> answers = {cZKString("AAAAAAAA"), cZKString("aaaaAAAA"), cZKString("BBBBBBBB")};
    size_t calls = 0;
    cQXViewer::SetTokenSource([&](size_t length, const char* alphabet) {
        EXPECT_EQ(length, 8u);
        EXPECT_STREQ(alphabet, cQXViewer::kTokenAlphabet);
        // The index stops at the last answer while calls keeps counting, so too many draws show up
        // as a wrong count and not as a read past the end.
        return answers[std::min(calls++, answers.size() - 1)];
    });
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    ClearLines();
    ASSERT_TRUE(v.UpdateToken());
    EXPECT_EQ(calls, 2u);  // letter case counts: the second draw is free
    EXPECT_EQ(v.mToken.Get(), "aaaaAAAA");
    EXPECT_EQ(Select("SELECT token AS v FROM qxviewer ORDER BY qxviewerid"), "AAAAAAAA|aaaaAAAA");
    // A token must not reach the log. The lines were cleared just before UpdateToken, so they
    // cover the draw and the write.
    for (const std::string& line : Lines()) EXPECT_EQ(line.find("aaaaAAAA"), std::string::npos) << line;

    // The viewer's own token may come again; only other viewers' tokens count.
    cQXViewer own;
    ASSERT_TRUE(own.SelectById(holder));
    // Starts the answers over, so the first one offered is the token this record already holds.
    calls = 0;
    ASSERT_TRUE(own.GenerateToken());
    EXPECT_EQ(own.mToken.Get(), "AAAAAAAA");
}

// A new viewer's row and its token in one statement per draw: a token another viewer holds (in
// any letter case) makes no row and is drawn again; a source that only repeats one makes none.
TEST_F(ViewerRolesTest, ANewRowWithANewTokenSkipsTokensOtherViewersHold) {
    const uint32 holder = Add("holder", 1, "AAAAAAAA");
    // A null stored value selects the failure branch below, and only that branch reads logged.
    struct cCase {
        const char* what;
        std::vector<const char*> draws;  // the source's answers; the last repeats
        const char* stored;              // null: no row made
        size_t calls;
        const char* logged;
    };
    const cCase cases[] = {
        {"a free first draw", {"BBBBBBBB"}, "BBBBBBBB", 1, nullptr},
        {"a held token, then a free one", {"AAAAAAAA", "aaaaAAAA", "CCCCCCCC"}, "aaaaAAAA", 2, nullptr},
        {"only held tokens", {"AAAAAAAA"}, nullptr, static_cast<size_t>(cQXViewer::kTokenDraws), "no unused token"},
        {"no source", {""}, nullptr, 1, "no secure random source answered"},
    };
    for (const cCase& k : cases) {
        SCOPED_TRACE(k.what);
        // Counted per case. The source set below refers to this variable and to the case itself,
        // so each pass has to install a new one.
        size_t calls = 0;
        cQXViewer::SetTokenSource([&](size_t length, const char* alphabet) {
            EXPECT_EQ(length, 8u);
            EXPECT_STREQ(alphabet, cQXViewer::kTokenAlphabet);
            return cZKString(k.draws[std::min(calls++, k.draws.size() - 1)]);
        });
        const std::string before = Select("SELECT count(*) AS v FROM qxviewer");
        cQXViewer v;
        v.mNick.Set("newcomer");
        v.mService.Set("discord");
        v.mServiceId.Set("u1");
        v.mRoles.Set(2);
        // A recognisable old value: success must replace it, and failure must leave it in place.
        v.mToken.Set("Old");
        ClearLines();
        EXPECT_EQ(v.InsertWithNewToken(), k.stored != nullptr);
        // In the second case AAAAAAAA is refused and aaaaAAAA is stored, so the source is asked
        // twice and CCCCCCCC is never reached.
        EXPECT_EQ(calls, k.calls);
        if (k.stored != nullptr) {
            EXPECT_EQ(v.mToken.Get(), k.stored);
            EXPECT_EQ(Select("SELECT nick||'/'||token||'/'||service||'/'||serviceid||'/'||roles||'/'||(created IS NOT "
                             "NULL) AS v FROM qxviewer WHERE qxviewerid=" + std::to_string(v.GetId())),
                      std::string("newcomer/") + k.stored + "/discord/u1/2/1");
            // Removes the new row so that only the holder is left, which the count at the end of
            // the test relies on.
            ASSERT_TRUE(cQXViewer::DeleteById(v.GetId()));
        } else {
            EXPECT_EQ(v.mToken.Get(), "Old");
            EXPECT_TRUE(v.mQXViewerId.IsNull() || v.GetId() == 0);
            EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), before);
            EXPECT_TRUE(LogContains(k.logged));
        }
    }
    // The last lambda refers to variables of the finished loop and must not be called again.
    cQXViewer::SetTokenSource(nullptr);
    // A record with a row makes none.
    cQXViewer stored;
    ASSERT_TRUE(stored.SelectById(holder));
    EXPECT_FALSE(stored.InsertWithNewToken());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "1");
}

TEST_F(ViewerRolesTest, TokensAreFoundThroughAnIndex) {
    // Select joins rows with a bar. Bars at both ends let the search match a whole index name and
    // not part of a longer one.
    const std::string indexes =
        "|" + Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxviewer'") + "|";
    EXPECT_NE(indexes.find("|qxviewer_token_IDX|"), std::string::npos) << indexes;
    // The token column compares without trailing blanks; the index keeps that.
    Add("holder", 1, "DDDDDDDD");
    // With INDEXED BY, SQLite reports an error if it cannot use the named index for the query.
    // Getting the row therefore proves both that the index serves the lookup and that its
    // comparison matches the column's.
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer INDEXED BY qxviewer_token_IDX WHERE token='DDDDDDDD  '"), "holder");
}

// Covers the two ways a draw can fail, which are logged with different messages. In both the old
// token stays in the record.
TEST_F(ViewerRolesTest, ASourceThatOnlyRepeatsOrFailsLeavesTheTokenAlone) {
    Add("holder", 1, "CCCCCCCC");
    const uint32 id = Add("linker", 1, "OldTok");
    int calls = 0;
    cQXViewer::SetTokenSource([&](size_t, const char*) {
        ++calls;
        return cZKString("CCCCCCCC");
    });
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    ClearLines();
    EXPECT_FALSE(v.UpdateToken());
    // The number of draws is bounded, so a source that keeps repeating a held token cannot loop
    // forever.
    EXPECT_EQ(calls, cQXViewer::kTokenDraws);
    EXPECT_TRUE(LogContains("no unused token"));
    EXPECT_EQ(v.mToken.Get(), "OldTok");
    EXPECT_EQ(Select("SELECT token AS v FROM qxviewer WHERE qxviewerid=" + std::to_string(id)), "OldTok");

    cQXViewer::SetTokenSource([](size_t, const char*) { return cZKString(); });
    EXPECT_FALSE(v.GenerateToken());
    EXPECT_TRUE(LogContains("no secure random source answered"));
    EXPECT_EQ(v.mToken.Get(), "OldTok");

    // With the failing source removed, the refusal below comes from the missing row. GenerateToken
    // works on such a record, but UpdateToken also has to write.
    cQXViewer::SetTokenSource(nullptr);
    cQXViewer unstored;
    EXPECT_FALSE(unstored.UpdateToken());
}

TEST_F(ViewerRolesTest, ToJsonKeys) {
    cQXViewer fresh;
    Json::Value out(Json::objectValue);
    ASSERT_TRUE(fresh.ToJson(out));
    // JsonCpp returns the names in sorted order. Unset notes and details have no key at all, while
    // the other fields appear even when unset.
    EXPECT_EQ(out.getMemberNames(), (std::vector<std::string>{"created", "id", "nick", "roles", "token", "updated"}));
    EXPECT_EQ(out["id"].asUInt(), 0u);
    EXPECT_TRUE(out["id"].isUInt());
    EXPECT_EQ(out["roles"].asString(), "? ");
    EXPECT_EQ(out["created"].asString(), "");  // no date: shown empty, not as the unset value

    const uint32 id = Add("Quinn", 0x8003, "TkQuinnA");
    // Written with plain SQL because Save does not go through here, so the update time stays NULL
    // for the last check.
    ASSERT_TRUE(
        Exec("UPDATE qxviewer SET notes='vip', xtradata='{\"a\":1}', created='2024-03-04 05:06:07' "
             "WHERE qxviewerid=" +
             std::to_string(id)));
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    Json::Value json(Json::objectValue);
    ASSERT_TRUE(v.ToJson(json));
    EXPECT_EQ(json["id"].asUInt(), id);
    EXPECT_EQ(json["nick"].asString(), "Quinn");
    EXPECT_EQ(json["token"].asString(), "TkQuinnA");
    EXPECT_EQ(json["details"].asString(), "{\"a\":1}");
    EXPECT_EQ(json["notes"].asString(), "vip");
    // 0x8003 is 0x8000 + 0x2 + 0x1. The names run from the lowest bit up, each followed by a
    // blank, including the last.
    EXPECT_EQ(json["roles"].asString(), "V F Streamer ");
    EXPECT_EQ(json["created"].asString(), "2024-03-04 05:06:07");
    EXPECT_EQ(json["updated"].asString(), "");  // never updated: shown empty
}

}  // namespace
