#pragma once
// The WHERE, ORDER BY and "LIMIT ?, ?" tails of a list query, built from a browser grid's
// request (paging, sorting, filter rules) or by hand. Everything that comes from a request is
// checked against the table's columns and fixed word lists, and its values are bound as
// parameters: no text of a request ever becomes SQL.
#include <initializer_list>
#include <vector>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "zkiconfig.h"

class cDBPredicate : public tAtomicUnknown<cIDBBinding> {
public:
    // Outcome of reading a grid request; anything but kGridOk is a bad request (HTTP 400).
    enum eGridResult : int32 {
        kGridOk = 0,
        kGridBadSortColumn = 1,
        kGridBadSortOrder = 2,
        kGridBadFilter = 3,     // filter text that is not a JSON object with a rules array
        kGridBadGroupOp = 4,
        kGridBadField = 5,      // a rule's field is no column of the table, or a rule lacks a member
        kGridBadOperator = 6,
        kGridBadValue = 7,      // a rule's value longer than kMaxValueBytes
        kGridFilterTooLong = 8,  // filter text longer than kMaxFilterBytes
        kGridTooManyRules = 9,   // more rules than kMaxRules
        kGridBadPage = 10,       // a page that is no whole number from 1 to kMaxPage
        kGridBadRows = 11,       // a page size that is no whole number from 1 to kMaxRows
    };
    static constexpr uint32 kDefaultRows = 10;
    static constexpr uint32 kMaxRows = 1000;
    static constexpr uint32 kMaxPage = 0x7FFFFFFFu;
    static constexpr int32 kMaxValueBytes = 256;
    // The whole filter and its rule count are bounded too: a request's filter is parsed and
    // turned into SQL on the main thread.
    static constexpr uint32 kMaxFilterBytes = 8192;
    static constexpr uint32 kMaxRules = 32;
    // A LIKE pattern: the value with every byte escaped, between two '%'.
    static constexpr int kPatternBytes = 2 * kMaxValueBytes + 2;
    typedef ZKDBSQLite::cBoundUTF8<kPatternBytes> tValueBinder;

    cDBPredicate();
    cDBPredicate(const cZKString& sortColumn, const cZKString& sortOrder, const int& offset, const int& count);
    // Reads a grid request (form keys sidx, sord, page, rows, _search, filters). `columns` are
    // the table's column names: the only names a request may sort or filter by. GetGridResult
    // tells whether the request was sound; a refused request leaves no condition, order or
    // values behind (paging stays).
    // A full-text index with SQLite's trigram tokenizer over one column of the table: a "cn"
    // rule on `column` is narrowed by the condition `narrowing` (one '?', the index's query)
    // before its LIKE, which reads every row otherwise; the LIKE still decides, so the rows are
    // the same. `query` gives the index's query for a rule's text, empty where a scan reads less
    // than the index would (null: the text's phrase, always). Rules joined by OR are narrowed
    // only when each of them is: one that reads every row leaves nothing for the others'
    // narrowing to spare.
    struct sTrigramIndex {
        const char* column;
        const char* narrowing;
        cZKString (*query)(const cZKString& text);
    };
    cDBPredicate(cIConfig& form, std::initializer_list<const char*> columns, const sTrigramIndex* trigram = nullptr);
    cDBPredicate(const cDBPredicate& other);
    cDBPredicate& operator=(const cDBPredicate& other);

    eGridResult GetGridResult() const { return mGridResult; }
    bool IsRefused() const { return mGridResult != kGridOk; }
    static const char* GetGridResultText(eGridResult result);

    // A count of 0 changes nothing.
    void SetLimit(int32 count);
    // An empty column changes nothing; the direction is "asc", "desc" or "none" (any case),
    // anything else counts as "asc".
    void SetOrderBy(const cZKString& column, const cZKString& direction);
    // A value for a '?' that code wrote into mWhere by hand; bound before the LIMIT values.
    void AddWhereValue(const cZKString& value);

    // Appends the tails to a statement's text; returns the parameters the tails add (the
    // running total over all calls), 0 without any.
    int32 ApplyTo(cZKString& sql);
    // Binds the condition's values, then the two LIMIT values; returns how many it bound.
    int32 BindLimit(CallbackBase* callback);

    int32 GetPage() const { return mPage; }
    int64 GetOffset() const { return mOffset.Get(); }
    int32 GetCount() const { return mCount.Get(); }
    bool HasLimit() const { return mLimit; }
    int32 GetExtraInputs() const { return mExtraInputs; }
    size_t GetValueCount() const { return mValues.size(); }
    const cZKString& GetValue(size_t i) const { return mValues[i].Get(); }

    cZKString mWhere;
    int32 mPage;
    cZKString mSortColumn;
    cZKString mSortOrder;
    ZKDBSQLite::cBoundUTF8<64> mSpareText;
    ZKDBSQLite::cBoundUTF8<4> mSpareFlag;
    bool mLimit;
    // 64 bits: a large page number times the rows must not wrap into a small offset.
    ZKDBSQLite::cBoundType<int64, 10> mOffset;
    ZKDBSQLite::cBoundType<int, 8> mCount;
    int32 mExtraInputs;

private:
    eGridResult ReadGrid(cIConfig& form, std::initializer_list<const char*> columns, const sTrigramIndex* trigram);
    eGridResult ReadFilters(const cZKString& filters, std::initializer_list<const char*> columns,
                            const sTrigramIndex* trigram);
    void CopyFrom(const cDBPredicate& other);

    std::vector<tValueBinder> mValues;
    eGridResult mGridResult;
};

namespace ZKDB {
// The text for a LIKE pattern whose escape character is '\' ("... LIKE ? ESCAPE '\'"): '%', '_'
// and '\' match themselves.
cZKString EscapeLike(const cZKString& text);
// A LIKE pattern (escape character '\') that finds the text anywhere: the escaped text between
// two '%'. With `maxBytes` (0: no limit) the text is cut at a UTF-8 character boundary so that
// the whole pattern holds at most that many bytes.
cZKString ContainsPattern(const cZKString& text, size_t maxBytes = 0);
// The FTS5 phrase (a trigram table's MATCH value) that finds the text anywhere: the text in
// double quotes, its own quotes doubled. Empty for a text of under three characters or not
// UTF-8, which a trigram index cannot narrow.
cZKString TrigramPhrase(const cZKString& text);
// Each trigram of the text (three characters in a row) once, as an FTS5 string in double quotes
// (its own quotes doubled), in the text's order. Empty as TrigramPhrase is.
std::vector<cZKString> TrigramTerms(const cZKString& text);
}  // namespace ZKDB
