// The greeting message table: its definition, upgrade and every selection.
#include "greet_test_support.h"

namespace greettest {
namespace {

class GreetTableTest : public GreetTest {
protected:
    uint32 Add(const char* category, const char* text, uint32 next = 0) {
        cQXGreet_Msg m;
        m.mMsgId.SetNull();
        m.mCategory.Set(category);
        m.mMsg.Set(text);
        m.mNextMsgId.Set(next);
        EXPECT_TRUE(m.Save()) << text;
        return m.mMsgId.Get();
    }
};

TEST_F(GreetTableTest, TheDefinitionIsExactAndASecondCreateRebuildsNothing) {
    EXPECT_EQ(std::string(cQXGreet_Msg::GetCreateText().GetString()),
              "CREATE TABLE if not exists qxgreet_msg/*ver0002*/( msgid INTEGER PRIMARY KEY AUTOINCREMENT "
              ",category VARCHAR (16) NOT NULL COLLATE NOCASE,msg VARCHAR (256) NOT NULL ,nextmsgid INTEGER DEFAULT 0"
              ", FOREIGN KEY(nextmsgid) REFERENCES qxgreet_msg(msgid) ON UPDATE CASCADE ON DELETE SET DEFAULT)");
    ASSERT_TRUE(cQXGreet_Msg::CreateTable(mC.Get()));
    const std::string root = Select("SELECT rootpage AS v FROM sqlite_master WHERE name='qxgreet_msg'");
    Add("greet", "hello");
    ASSERT_TRUE(cQXGreet_Msg::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT rootpage AS v FROM sqlite_master WHERE name='qxgreet_msg'"), root) << "not rebuilt";
    EXPECT_EQ(Select("SELECT msg AS v FROM qxgreet_msg"), "hello");
}

TEST_F(GreetTableTest, AnEarlierTableIsRebuiltWithItsRows) {
    ASSERT_TRUE(Exec("CREATE TABLE qxgreet_msg( msgid INTEGER PRIMARY KEY AUTOINCREMENT ,category VARCHAR (16) NOT "
                     "NULL,msg VARCHAR (256) NOT NULL ,nextmsgid INTEGER DEFAULT 0)"));
    ASSERT_TRUE(Exec("INSERT INTO qxgreet_msg (category,msg,nextmsgid) VALUES ('GREET','hi',0),('part','bye',1)"));
    ASSERT_TRUE(cQXGreet_Msg::CreateTable(mC.Get()));
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxgreet_msg'").find("/*ver0002*/"),
              std::string::npos);
    EXPECT_EQ(Select("SELECT msgid||':'||category||':'||msg||':'||nextmsgid AS v FROM qxgreet_msg ORDER BY msgid"),
              "1:GREET:hi:0|2:part:bye:1");
    // The rebuilt table matches categories whatever their case.
    cQXGreet_Msg m;
    EXPECT_TRUE(m.SelectRandom(cZKString("greet")));
    EXPECT_EQ(m.mMsgId.Get(), 1u);
}

TEST_F(GreetTableTest, SelectionsByIdCategorySequenceAndChain) {
    ASSERT_TRUE(cQXGreet_Msg::CreateTable(mC.Get()));
    const uint32 a = Add("greet", "a");
    Add("part", "p");
    const uint32 b = Add("GREET", "b", 0);
    const uint32 chained = Add("massgreet", "chain", a);
    cQXGreet_Msg m;
    EXPECT_FALSE(m.SelectById(0));
    EXPECT_FALSE(m.SelectById(99));
    EXPECT_TRUE(m.SelectById(b));
    EXPECT_EQ(std::string(m.mMsg.Get().GetString()), "b");
    // Random over one category only.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(m.SelectRandom(cZKString("greet")));
        EXPECT_TRUE(m.mMsgId.Get() == a || m.mMsgId.Get() == b);
    }
    cQXGreet_Msg none;
    none.SelectById(a);
    EXPECT_FALSE(none.SelectRandom(cZKString("offline")));
    EXPECT_EQ(none.mMsgId.Get(), a) << "left as it was";
    // Sequential by id, wrapping after the last; an empty category ends at id 0.
    m.SelectById(a);
    ASSERT_TRUE(m.SelectSequential(cZKString("greet")));
    EXPECT_EQ(m.mMsgId.Get(), b);
    ASSERT_TRUE(m.SelectSequential(cZKString("greet")));
    EXPECT_EQ(m.mMsgId.Get(), a);
    EXPECT_FALSE(m.SelectSequential(cZKString("offline")));
    EXPECT_EQ(m.mMsgId.Get(), 0u);
    // The chain.
    m.SelectById(chained);
    ASSERT_TRUE(m.SelectNext());
    EXPECT_EQ(m.mMsgId.Get(), a);
    EXPECT_FALSE(m.SelectNext());
    // All of a category, and the whole table counted whatever the filter.
    std::vector<uint32> ids;
    EXPECT_TRUE(m.SelectAllByCategory(cZKString("greet"), [&] { ids.push_back(m.mMsgId.Get()); }));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32>{a, b}));
    // The whole table is counted whatever the predicate lets through.
    cDBPredicate predicate(cZKString("msgid"), cZKString("asc"), 0, 1);
    int rows = 0;
    EXPECT_TRUE(m.SelectAll(predicate, [&] { return ++rows > 0; }));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(m.mCount, 4u);
}

TEST_F(GreetTableTest, SavesRefuseTooLongTextsAndDeletesUnlink) {
    ASSERT_TRUE(cQXGreet_Msg::CreateTable(mC.Get()));
    cQXGreet_Msg empty;
    int calls = 0;
    EXPECT_FALSE(empty.SelectAll(cDBPredicate(), [&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
    const uint32 three = Add("massgreet", "x");
    const uint32 five = Add("offline", "y", three);
    cQXGreet_Msg m;
    m.mMsgId.SetNull();
    m.mCategory.Set("greet");
    m.mMsg.Set(std::string(257, 'x').c_str());
    EXPECT_FALSE(m.Save()) << "nothing is stored in place of a text too long for its column";
    m.mMsg.Set(std::string(256, 'x').c_str());
    EXPECT_TRUE(m.Save());
    EXPECT_FALSE(cQXGreet_Msg::DeleteById(0));
    EXPECT_TRUE(cQXGreet_Msg::DeleteById(999));
    EXPECT_TRUE(cQXGreet_Msg::DeleteById(three));
    EXPECT_EQ(Select("SELECT nextmsgid AS v FROM qxgreet_msg WHERE msgid=" + std::to_string(five)), "0");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg"), "2");
}

}  // namespace
}  // namespace greettest
