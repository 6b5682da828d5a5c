// Grid requests into list tails: what reaches the SQL text, what is bound, what is refused.
#include <cctype>

#include "dbstatementsqlite.h"
#include "dbtest_support.h"

using dbtest::cConnectionRef;

namespace {

// One grid request and what must come of it. A null input pointer means the browser did not send
// that field at all, which is not the same as sending an empty one.
struct cGridCase {
    const char* mName;
    const char* mSidx;
    const char* mSord;
    const char* mPage;
    const char* mRows;
    const char* mSearch;
    const char* mFilters;  // form-encoded, as the browser posts it
    cDBPredicate::eGridResult mResult;
    const char* mTail;    // what ApplyTo appends to "SELECT nick FROM viewer"
    const char* mValues;  // bound values joined by '|' (the LIMIT values last)
};

// Builds a form from the case, parses it into `out` against the three columns a request may name,
// and returns only what ApplyTo appended. The parsed predicate goes back through the pointer so
// the caller can check its result and values as well as the text.
std::string ApplyGrid(const cGridCase& c, cDBPredicate* out) {
    tAutoRefCount<cConfig> form(cConfig::Create());
    auto put = [&](const char* key, const char* value) {
        // A null value leaves the key out of the form, so the "defaults" case exercises absent
        // fields and ends at offset 0 and count 10.
        if (value != nullptr) form->SetString(cAssetKey::FromText(key), value);
    };
    put("sidx", c.mSidx);
    put("sord", c.mSord);
    put("page", c.mPage);
    put("rows", c.mRows);
    put("_search", c.mSearch);
    put("filters", c.mFilters);
    *out = cDBPredicate(*form, {"viewerid", "nick", "level"});
    cZKString sql("SELECT nick FROM viewer");
    out->ApplyTo(sql);
    // Cutting off the fixed SELECT by its length leaves the tail with its leading blank, which is
    // why each expected tail starts with one.
    return std::string(sql.From(std::strlen("SELECT nick FROM viewer")).GetString());
}

// Puts the bound values in placeholder order, then the two LIMIT numbers. A contains rule for "ab"
// with default paging gives "%ab%|0|10"; a request without rules gives just "0|10".
std::string Values(const cDBPredicate& p) {
    std::string out;
    for (size_t i = 0; i < p.GetValueCount(); ++i) out += std::string(p.GetValue(i).GetString()) + "|";
    out += std::to_string(p.GetOffset()) + "|" + std::to_string(p.GetCount());
    return out;
}

class GridRequest : public ::testing::TestWithParam<cGridCase> {};

// A refused request still produces a well-formed tail: the refusal shows in GetGridResult, while
// the text falls back to " LIMIT ?, ?" with 0 and 10. Nothing of the rejected sort, page or filter
// may remain in it.
TEST_P(GridRequest, BecomesTailsWithBoundValuesOrIsRefused) {
    const cGridCase& c = GetParam();
    cDBPredicate p;
    const std::string tail = ApplyGrid(c, &p);
    EXPECT_EQ(p.GetGridResult(), c.mResult) << c.mName;
    EXPECT_EQ(tail, c.mTail) << c.mName;
    EXPECT_EQ(Values(p), c.mValues) << c.mName;
    // The two LIMIT placeholders are always bound for a grid request, so the statement needs two
    // inputs more than the filter has values: three for one rule, two for none.
    EXPECT_EQ(p.GetExtraInputs(), static_cast<int32>(p.GetValueCount()) + 2) << c.mName;
}

// A percent-encoded filter, so the "contains" case also proves that the form decoding happens
// before the JSON is parsed. "search off" sends the same text with _search set to "false" and must
// ignore it.
const char kCnAb[] = "%7B%22groupOp%22%3A%22AND%22%2C%22rules%22%3A%5B%7B%22field%22%3A%22nick%22%2C%22op%22%3A%22cn%22%2C%22data%22%3A%22ab%22%7D%5D%7D";

// The offset is (page - 1) * rows: page 3 with 25 rows gives 50, and page 2147483647 with 1000
// rows gives 2147483646000, which needs 64 bits. Page 2147483648 is one above the 32-bit maximum
// and is refused. In "percent literal" the %25 first decodes to a percent sign and JSON then
// halves the backslashes; the LIKE escaping comes last. An unsupported "eq" drops the whole
// condition, the valid "cn" rule beside it included, yet the remaining rules are still checked, so
// a later bad field is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridRequest,
    ::testing::Values(
        cGridCase{"paging", nullptr, nullptr, "3", "25", nullptr, nullptr, cDBPredicate::kGridOk, " LIMIT ?, ?", "50|25"},
        cGridCase{"defaults", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cDBPredicate::kGridOk, " LIMIT ?, ?", "0|10"},
        // A page or page size outside its range is refused, not wrapped, clamped or read as every row.
        cGridCase{"rows above", nullptr, nullptr, "2", "50000", nullptr, nullptr, cDBPredicate::kGridBadRows, " LIMIT ?, ?", "0|10"},
        cGridCase{"rows 0", nullptr, nullptr, "1", "0", nullptr, nullptr, cDBPredicate::kGridBadRows, " LIMIT ?, ?", "0|10"},
        cGridCase{"rows -1", nullptr, nullptr, "1", "-1", nullptr, nullptr, cDBPredicate::kGridBadRows, " LIMIT ?, ?", "0|10"},
        cGridCase{"page -3", nullptr, nullptr, "-3", "5", nullptr, nullptr, cDBPredicate::kGridBadPage, " LIMIT ?, ?", "0|10"},
        cGridCase{"page 0", nullptr, nullptr, "0", "5", nullptr, nullptr, cDBPredicate::kGridBadPage, " LIMIT ?, ?", "0|10"},
        cGridCase{"page above", nullptr, nullptr, "2147483648", "5", nullptr, nullptr, cDBPredicate::kGridBadPage, " LIMIT ?, ?",
                  "0|10"},
        cGridCase{"page text", nullptr, nullptr, "two", "5", nullptr, nullptr, cDBPredicate::kGridBadPage, " LIMIT ?, ?", "0|10"},
        cGridCase{"offset in 64 bits", nullptr, nullptr, "2147483647", "1000", nullptr, nullptr, cDBPredicate::kGridOk,
                  " LIMIT ?, ?", "2147483646000|1000"},
        cGridCase{"sort", "nick", "desc", nullptr, nullptr, nullptr, nullptr, cDBPredicate::kGridOk,
                  " ORDER BY nick desc LIMIT ?, ?", "0|10"},
        cGridCase{"sort column any case", "NICK", "ASC", nullptr, nullptr, nullptr, nullptr, cDBPredicate::kGridOk,
                  " ORDER BY nick asc LIMIT ?, ?", "0|10"},
        cGridCase{"sort injection", "name; DROP TABLE x", "asc", nullptr, nullptr, nullptr, nullptr,
                  cDBPredicate::kGridBadSortColumn, " LIMIT ?, ?", "0|10"},
        cGridCase{"order injection", "nick", "asc; DROP TABLE x", nullptr, nullptr, nullptr, nullptr,
                  cDBPredicate::kGridBadSortOrder, " LIMIT ?, ?", "0|10"},
        cGridCase{"contains", nullptr, nullptr, nullptr, nullptr, "true", kCnAb, cDBPredicate::kGridOk,
                  " WHERE nick LIKE ? ESCAPE '\\' LIMIT ?, ?", "%ab%|0|10"},
        cGridCase{"two rules", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"OR\",\"rules\":[{\"field\":\"nick\",\"op\":\"cn\",\"data\":\"ab\"},"
                  "{\"field\":\"level\",\"op\":\"bw\",\"data\":\"3\"}]}",
                  cDBPredicate::kGridOk, " WHERE nick LIKE ? ESCAPE '\\' OR level LIKE ? ESCAPE '\\' LIMIT ?, ?",
                  "%ab%|3%|0|10"},
        cGridCase{"search off", nullptr, nullptr, nullptr, nullptr, "false", kCnAb, cDBPredicate::kGridOk, " LIMIT ?, ?",
                  "0|10"},
        cGridCase{"percent literal", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"bw\",\"data\":\"50%25_\\\\\"}]}",
                  cDBPredicate::kGridOk, " WHERE nick LIKE ? ESCAPE '\\' LIMIT ?, ?", "50\\%\\_\\\\%|0|10"},
        cGridCase{"quotes bound", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"cn\",\"data\":\"a\\\" OR 1=1 --'\"}]}",
                  cDBPredicate::kGridOk, " WHERE nick LIKE ? ESCAPE '\\' LIMIT ?, ?", "%a\" OR 1=1 --'%|0|10"},
        cGridCase{"group op union", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND 1=0 UNION SELECT token FROM qxviewer --\",\"rules\":[{\"field\":\"nick\","
                  "\"op\":\"cn\",\"data\":\"a\"}]}",
                  cDBPredicate::kGridBadGroupOp, " LIMIT ?, ?", "0|10"},
        cGridCase{"field not a column", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"1=1) OR (nick\",\"op\":\"cn\",\"data\":\"a\"}]}",
                  cDBPredicate::kGridBadField, " LIMIT ?, ?", "0|10"},
        cGridCase{"unknown operator", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"LIKE '%' OR 1=1\",\"data\":\"a\"}]}",
                  cDBPredicate::kGridBadOperator, " LIMIT ?, ?", "0|10"},
        cGridCase{"operator not offered drops the condition", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"cn\",\"data\":\"a\"},"
                  "{\"field\":\"level\",\"op\":\"eq\",\"data\":\"3\"}]}",
                  cDBPredicate::kGridOk, " LIMIT ?, ?", "0|10"},
        cGridCase{"bad rule behind a harmless one", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"eq\",\"data\":\"a\"},"
                  "{\"field\":\"token\",\"op\":\"cn\",\"data\":\"3\"}]}",
                  cDBPredicate::kGridBadField, " LIMIT ?, ?", "0|10"},
        cGridCase{"not json", nullptr, nullptr, nullptr, nullptr, "true", "nick LIKE '%'", cDBPredicate::kGridBadFilter,
                  " LIMIT ?, ?", "0|10"},
        cGridCase{"missing data", nullptr, nullptr, nullptr, nullptr, "true",
                  "{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"cn\"}]}", cDBPredicate::kGridBadFilter,
                  " LIMIT ?, ?", "0|10"}),
    [](const ::testing::TestParamInfo<cGridCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameterised test's name,
        // so other characters become underscores: "rows -1" turns into "rows__1". Names must still
        // differ after this replacement, or the suite cannot register them. The cast matters
        // because isalnum is undefined for negative char values.
        std::string n;
        for (const char* s = info.param.mName; *s; ++s) n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
        return n;
    });

// Rules as the browser posts them: `count` rules on nick, the text padded with blanks to at
// least `padTo` bytes.
std::string RulesText(size_t count, size_t padTo = 0) {
    // The numbered data, v0, v1 and so on, keeps the rules distinct. The text contains no percent
    // or plus sign, so form decoding leaves its length unchanged and the sizes asked for are the
    // sizes measured.
    std::string text = "{\"groupOp\":\"OR\",\"rules\":[";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ",";
        text += "{\"field\":\"nick\",\"op\":\"cn\",\"data\":\"v" + std::to_string(i) + "\"}";
    }
    text += "]";
    // The blanks go between the closing bracket and the closing brace, where JSON ignores them,
    // and one byte is kept for that brace. Two rules take 103 bytes up to here, so padding to 8192
    // adds 8088 blanks and the brace completes it. Adding 1 on the left, instead of subtracting
    // from padTo, keeps the unsigned arithmetic from wrapping when padTo is 0.
    if (text.size() + 1 < padTo) text.append(padTo - text.size() - 1, ' ');
    return text + "}";
}

// Pins both limits from each side: 32 rules pass and 33 do not, 8192 bytes pass and 9216 do not.
// The order of the checks shows too: 1500 rules break both limits but are reported as too long,
// and a run of plus signs, which is no JSON, is also reported as too long and not as a bad filter.
TEST(Predicate, FilterTextAndRuleCountAreBounded) {
    const struct {
        const char* mName;
        std::string mFilters;
        cDBPredicate::eGridResult mResult;
        size_t mValues;
    } cases[] = {
        {"32 rules", RulesText(32), cDBPredicate::kGridOk, 32},
        {"33 rules", RulesText(33), cDBPredicate::kGridTooManyRules, 0},
        {"1500 rules", RulesText(1500), cDBPredicate::kGridFilterTooLong, 0},
        {"8 KiB", RulesText(2, 8192), cDBPredicate::kGridOk, 2},
        {"9 KiB", RulesText(2, 9216), cDBPredicate::kGridFilterTooLong, 0},
        {"9 KiB encoded to 27", std::string(9216 * 3, '+'), cDBPredicate::kGridFilterTooLong, 0},
    };
    for (const auto& c : cases) {
        tAutoRefCount<cConfig> form(cConfig::Create());
        form->SetString(cAssetKey("_search"), "true");
        form->SetString(cAssetKey("filters"), c.mFilters.c_str());
        cDBPredicate p(*form, {"viewerid", "nick", "level"});
        EXPECT_EQ(p.GetGridResult(), c.mResult) << c.mName;
        EXPECT_EQ(p.GetValueCount(), c.mValues) << c.mName;
        EXPECT_EQ(p.IsRefused(), c.mResult != cDBPredicate::kGridOk) << c.mName;
        // A refusal must leave no partly built condition behind, and its result needs a message of
        // its own, so a new result code used here also needs an entry in GetGridResultText.
        if (p.IsRefused()) {
            EXPECT_TRUE(p.mWhere.Length() == 0) << c.mName;
            EXPECT_STRNE(cDBPredicate::GetGridResultText(p.GetGridResult()), "unknown") << c.mName;
        }
    }
}

// A "cn" rule on the indexed column is narrowed by the index's query for its text, where there is
// one; rules joined by OR only when each of them is.
TEST(Predicate, ContainsRulesAreNarrowedWhereTheIndexGivesAQuery) {
    // The index's stand-in: a query for texts starting with 'r' ("rare"), none for the others.
    const cDBPredicate::sTrigramIndex index = {"nick", "id IN (SELECT rowid FROM tri WHERE tri MATCH ?)",
                                               [](const cZKString& text) {
                                                   // An empty string is how the index says it has no
                                                   // query for a text. The "Q:" prefix makes the
                                                   // index's value distinguishable from the LIKE
                                                   // pattern in the expected lists: "rx" gives "Q:rx"
                                                   // beside "%rx%".
                                                   return text.StartsWith(cZKString("r")) ? cZKString("Q:") + text
                                                                                          : cZKString();
                                               }};
    // The index query is added in front of the LIKE and does not replace it, so its value is bound
    // first: "Q:rx" and then "%rx%". The parentheses keep each pair together when rules are joined
    // by OR. Under AND each rule is narrowed on its own; under OR a single rule without a query,
    // such as "c" or one on level, leaves all of them as plain LIKE, because the rows it matches
    // would still have to be found without the index. A "bw" rule stays plain even on the indexed
    // column.
    const struct {
        const char* mFilters;
        const char* mWhere;
        const char* mValues;
    } kCases[] = {
        {R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"rx"}]})",
         "(id IN (SELECT rowid FROM tri WHERE tri MATCH ?) AND nick LIKE ? ESCAPE '\\')", "Q:rx|%rx%"},
        {R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"common"}]})", "nick LIKE ? ESCAPE '\\'",
         "%common%"},
        {R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"rx"},{"field":"nick","op":"cn","data":"c"}]})",
         "(id IN (SELECT rowid FROM tri WHERE tri MATCH ?) AND nick LIKE ? ESCAPE '\\') AND nick LIKE ? ESCAPE '\\'",
         "Q:rx|%rx%|%c%"},
        {R"({"groupOp":"OR","rules":[{"field":"nick","op":"cn","data":"rx"},{"field":"nick","op":"cn","data":"ry"}]})",
         "(id IN (SELECT rowid FROM tri WHERE tri MATCH ?) AND nick LIKE ? ESCAPE '\\') OR "
         "(id IN (SELECT rowid FROM tri WHERE tri MATCH ?) AND nick LIKE ? ESCAPE '\\')",
         "Q:rx|%rx%|Q:ry|%ry%"},
        {R"({"groupOp":"OR","rules":[{"field":"nick","op":"cn","data":"rx"},{"field":"nick","op":"cn","data":"c"}]})",
         "nick LIKE ? ESCAPE '\\' OR nick LIKE ? ESCAPE '\\'", "%rx%|%c%"},
        {R"({"groupOp":"OR","rules":[{"field":"nick","op":"cn","data":"rx"},{"field":"level","op":"cn","data":"r"}]})",
         "nick LIKE ? ESCAPE '\\' OR level LIKE ? ESCAPE '\\'", "%rx%|%r%"},
        {R"({"groupOp":"AND","rules":[{"field":"nick","op":"bw","data":"rx"}]})", "nick LIKE ? ESCAPE '\\'", "rx%"},
    };
    for (const auto& c : kCases) {
        tAutoRefCount<cConfig> form(cConfig::Create());
        form->SetString(cAssetKey("_search"), "true");
        form->SetString(cAssetKey("filters"), c.mFilters);
        cDBPredicate p(*form, {"viewerid", "nick", "level"}, &index);
        // Stops the test at once, since a refused predicate has no condition or values worth
        // comparing.
        ASSERT_FALSE(p.IsRefused()) << c.mFilters;
        EXPECT_STREQ(p.mWhere.GetString(), c.mWhere) << c.mFilters;
        std::string values;
        // The separator goes only between values and the LIMIT numbers are left out, unlike in
        // Values, so these lists end with the last pattern.
        for (size_t i = 0; i < p.GetValueCount(); ++i) values += (i ? "|" : "") + std::string(p.GetValue(i).GetString());
        EXPECT_EQ(values, c.mValues) << c.mFilters;
    }
}

// Predicates filled in by code instead of from a form. They have no LIMIT unless one is given, so
// ApplyTo returns 0 inputs for a sort alone, and the sort column may be an expression such as
// RANDOM().
TEST(Predicate, HandBuiltTailsKeepTheirBehaviour) {
    cDBPredicate p;
    p.SetOrderBy(cZKString("RANDOM()"), cZKString("none"));
    cZKString sql("SELECT id FROM t");
    EXPECT_EQ(p.ApplyTo(sql), 0);
    EXPECT_EQ(sql, "SELECT id FROM t ORDER BY RANDOM()");
    // The order is normalised to lower case, and an unrecognised word falls back to "asc". Only
    // "none" in the case above leaves the direction out. An empty column name keeps the column set
    // earlier.
    p.SetOrderBy(cZKString("nick"), cZKString("DESC"));
    EXPECT_EQ(p.mSortOrder, "desc");
    p.SetOrderBy(cZKString("nick"), cZKString("sideways"));
    EXPECT_EQ(p.mSortOrder, "asc");
    p.SetOrderBy(cZKString(""), cZKString("desc"));
    EXPECT_EQ(p.mSortColumn, "nick");

    cDBPredicate w;
    // Two shapes of condition are accepted: one that continues an existing WHERE with its own AND,
    // appended as it stands, and a bare one, for which ApplyTo supplies the WHERE keyword. The
    // doubled blank in the first expectation comes from the statement's trailing blank plus the
    // condition's leading one.
    w.mWhere = " AND ts>=5";
    cZKString withWhere("SELECT id FROM t WHERE nick like ? ");
    w.ApplyTo(withWhere);
    EXPECT_EQ(withWhere, "SELECT id FROM t WHERE nick like ?  AND ts>=5");
    cDBPredicate plain;
    plain.mWhere = "nick LIKE 'a%'";
    cZKString noWhere("SELECT id FROM t");
    plain.ApplyTo(noWhere);
    EXPECT_EQ(noWhere, "SELECT id FROM t WHERE nick LIKE 'a%'");

    // Offset 20 and count 5 become the two placeholders, hence the return value 2. The blank sort
    // order still leaves its separator, which gives two blanks before LIMIT.
    cDBPredicate limited(cZKString("id"), cZKString(""), 20, 5);
    cZKString tail("SELECT id FROM t");
    EXPECT_EQ(limited.ApplyTo(tail), 2);
    EXPECT_EQ(tail, "SELECT id FROM t ORDER BY id  LIMIT ?, ?");
    cDBPredicate copy;
    // Assignment has to carry the paging numbers along with the text, because ApplyGrid and the
    // database test below both hand over their predicates by assignment.
    copy = limited;
    EXPECT_EQ(copy.GetOffset(), 20);
    EXPECT_EQ(copy.GetCount(), 5);
    EXPECT_EQ(copy.GetExtraInputs(), 2);
}

// The same requests against a real table: values match literally and nothing else runs.
class cDBQuerySelectAll_Viewer : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Viewer() { SetQueryName("cDBQuerySelectAll_Viewer"); }
    // The SQL is set without a tail, before Prepare; the sort, filter and paging come from
    // mPredicate, so that has to be assigned before Create is called. The callback binds the
    // single selected column to mNick.
    bool Create(cIDBConnection* c) override {
        mConnection = c;
        SetSQL(cZKString("SELECT nick FROM viewer"));
        return Prepare(c, 0, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mNick); });
    }
    // Holds the current row's text only. Each Fetch writes the next row here, so a caller must
    // copy it before fetching again.
    ZKDBSQLite::cBoundUTF8<64> mNick;
};

class PredicateDbTest : public dbtest::DbTestBase {};

// Runs the filters through SQLite itself, so an escaping mistake shows up as extra rows and not
// merely as different text.
TEST_F(PredicateDbTest, FiltersMatchLiterallyAndPageThroughTheRows) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE viewer(viewerid INTEGER PRIMARY KEY, nick TEXT, level TEXT)"),
                               true, nullptr));
    // The rows are chosen so that an unescaped wildcard would be noticed: "50%" as a pattern would
    // also find "500 club", and a bare "_" would match every nick. With viewerid left out, SQLite
    // numbers the rows 1 to 5 in this order, which the paging checks rely on.
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO viewer(nick,level) VALUES('50% off','1'),('500 club','2'),"
                                         "('a\"b','3'),('x_y','4'),('xzy','5')"),
                               true, nullptr));
    auto list = [&](const char* filters, const char* page, const char* rows) {
        tAutoRefCount<cConfig> form(cConfig::Create());
        // Sorting by the key gives the pages a fixed order; without it SQL promises none, and the
        // expected lists could change.
        form->SetString(cAssetKey("sidx"), "viewerid");
        form->SetString(cAssetKey("page"), page);
        form->SetString(cAssetKey("rows"), rows);
        if (filters) {
            form->SetString(cAssetKey("_search"), "true");
            form->SetString(cAssetKey("filters"), filters);
        }
        tAutoRefCount<cDBQuerySelectAll_Viewer> q(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_Viewer")
                                                      cDBQuerySelectAll_Viewer());
        // Set before Create, which prepares the statement, so that the tail and the number of its
        // inputs are known by then.
        q->mPredicate = cDBPredicate(*form, {"viewerid", "nick", "level"});
        std::string out;
        // A failed Create or Execute yields an empty string, the same as a query without rows.
        // Close runs either way.
        if (q->Create(c.Get()) && q->Execute())
            while (q->Fetch()) out += std::string(q->mNick.c_str()) + ";";
        q->Close();
        return out;
    };
    // The %25 is the form encoding of a percent sign, so the rule looks for nicks that begin with
    // the literal text "50%".
    EXPECT_EQ(list("{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"bw\",\"data\":\"50%25\"}]}", "1", "10"),
              "50% off;");
    EXPECT_EQ(list("{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"cn\",\"data\":\"_\"}]}", "1", "10"),
              "x_y;");
    EXPECT_EQ(list("{\"groupOp\":\"AND\",\"rules\":[{\"field\":\"nick\",\"op\":\"cn\",\"data\":\"\\\"\"}]}", "1", "10"),
              "a\"b;");
    // Page 2 of 2 rows starts at offset 2 and returns rows 3 and 4. Page 9 starts at offset 16,
    // past the five rows, and gives an empty list instead of an error.
    EXPECT_EQ(list(nullptr, "2", "2"), "a\"b;x_y;");
    EXPECT_EQ(list(nullptr, "9", "2"), "");
    cZKString count;
    // After all the requests the table must still exist with its five rows, which shows that no
    // filter text ran as a statement.
    ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT count(*) FROM viewer"), true, &count));
    EXPECT_EQ(count, "5");
}

}  // namespace

// The limit counts bytes of the finished pattern, including both outer percent signs and any added
// backslashes; 0 means no limit. With 6, "abcdef" has four bytes left and becomes "%abcd%". With
// 5, "ab%" has three left: a and b fit, but the escaped percent needs two and is dropped whole,
// since a lone backslash would escape the closing wildcard.
TEST(Predicate, ContainsPatternsEscapeAndCutBetweenCharacters) {
    EXPECT_STREQ(ZKDB::EscapeLike(cZKString("50%_a\\b")).GetString(), "50\\%\\_a\\\\b");
    const struct {
        const char* mText;
        size_t mMax;
        const char* mPattern;
    } kCases[] = {
        {"love", 0, "%love%"},
        {"", 0, "%%"},
        {"50%", 0, "%50\\%%"},
        {"abcdef", 6, "%abcd%"},
        // An escaped character is kept whole or left out.
        {"ab%", 5, "%ab%"},
        {"ab%", 6, "%ab\\%%"},
        // "é" is two bytes: never cut in the middle.
        {"a\xC3\xA9", 4, "%a%"},
        {"a\xC3\xA9", 5, "%a\xC3\xA9%"},
    };
    for (const auto& c : kCases) {
        const cZKString pattern = ZKDB::ContainsPattern(cZKString(c.mText), c.mMax);
        EXPECT_STREQ(pattern.GetString(), c.mPattern) << c.mText << " " << c.mMax;
        // The length is checked only where a limit was given, as 0 would otherwise demand an empty
        // pattern.
        if (c.mMax != 0) {
            EXPECT_LE(pattern.Length(), c.mMax);
        }
    }
}

// A window of three characters moves along the text one character at a time, and a repeated window
// is listed once, at its first place: "aaaa" has two windows but one term. Texts under three
// characters give no terms, and one malformed byte discards everything, even the valid "abc"
// before it.
TEST(Predicate, TrigramTermsAreEachRunOfThreeCharactersOnceAndQuoted) {
    const struct {
        const char* mText;
        std::vector<std::string> mTerms;
    } kCases[] = {
        {"abcd", {"\"abc\"", "\"bcd\""}},
        {"abab", {"\"aba\"", "\"bab\""}},
        {"aaaa", {"\"aaa\""}},
        {"ab", {}},
        // Characters, not bytes; a quote doubled.
        {"zo\xC3\xAB!", {"\"zo\xC3\xAB\"", "\"o\xC3\xAB!\""}},
        {"a\"bc", {"\"a\"\"b\"", "\"\"\"bc\""}},
        // Not UTF-8.
        {"abc\xC3", {}},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> terms;
        for (const cZKString& t : ZKDB::TrigramTerms(cZKString(c.mText))) terms.emplace_back(t.GetString());
        EXPECT_EQ(terms, c.mTerms) << c.mText;
    }
}

// Unlike TrigramTerms, this keeps the whole text as a single quoted phrase. An empty result means
// there is no usable phrase, either because the text has fewer than three characters or because it
// is not well-formed UTF-8. Length is counted in characters, so "z\xC3\xAB" is too short despite
// its three bytes.
TEST(Predicate, TrigramPhrasesQuoteTextsOfThreeWellFormedCharactersOrMore) {
    // Some literals are split in two because a C++ hex escape takes in every hex digit that
    // follows: written together, the "c" after \x80 would become part of the escape.
    const struct {
        const char* mText;
        const char* mPhrase;
    } kCases[] = {
        {"abc", "\"abc\""},
        {"ab", ""},
        {"", ""},
        // Three characters in four bytes, and two in three.
        {"zo\xC3\xAB", "\"zo\xC3\xAB\""},
        {"z\xC3\xAB", ""},
        // The query language's signs are text inside the quotes; a quote is doubled.
        {"a\"b", "\"a\"\"b\""},
        {"* OR x", "\"* OR x\""},
        // Not UTF-8: a cut character, a stray continuation byte, an overlong form, a surrogate.
        {"abc\xC3", ""},
        {"ab\x80" "c", ""},
        {"\xE0\x80\xAF" "abc", ""},
        {"\xED\xA0\x80" "abc", ""},
    };
    for (const auto& c : kCases) EXPECT_STREQ(ZKDB::TrigramPhrase(cZKString(c.mText)).GetString(), c.mPhrase) << c.mText;
}
