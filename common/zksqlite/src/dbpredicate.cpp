/*
 * Turns sorting, paging and filtering into SQL text with placeholders, plus the values to bind to
 * them. A predicate is filled by constructor arguments, by setters or from a grid request; ApplyTo
 * then appends the clauses to a statement, and BindLimit must follow with the values in the same
 * order. Columns named by a grid request are replaced by the table's own spelling, and its filter
 * data reach the statement only as bound values. The ZKDB helpers at the end build LIKE patterns
 * and quoted FTS5 terms.
 */
#include "dbpredicate.h"

#include <json/json.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "zkkeys.h"
#include "zkutf8.h"

namespace {

bool EqualsNoCase(const cZKString& a, const char* b) { return strcasecmp(a.GetString(), b) == 0; }

// The table's own spelling of a column the request names (any case), or null.
const char* FindColumn(const cZKString& name, std::initializer_list<const char*> columns) {
    if (name.Length() == 0) return nullptr;
    // The result points into the caller's list, not at the request's text, so it can be written
    // into SQL as it stands. Null entries in the list are skipped.
    for (const char* c : columns)
        if (c != nullptr && EqualsNoCase(name, c)) return c;
    return nullptr;
}

// Operators of the grid's filter rules. "bw" and "cn" become LIKE conditions; the others are
// known but not offered, and a request that uses one is listed without a condition.
enum eRuleOp { kOpUnknown, kOpBeginsWith, kOpContains, kOpNotOffered };

// Operators are matched case-sensitively, unlike column names and groupOp.
eRuleOp ReadOp(const std::string& op) {
    if (op == "bw") return kOpBeginsWith;
    if (op == "cn") return kOpContains;
    static const char* const kOthers[] = {"eq", "ne", "lt", "le", "gt", "ge", "bn", "in",
                                          "ni", "ew", "en", "nc", "nu", "nn"};
    for (const char* o : kOthers)
        if (op == o) return kOpNotOffered;
    return kOpUnknown;
}

// The rule must be an object or null, which callers check first. A missing member reads as null,
// so it fails like one of the wrong type and leaves the output untouched.
bool StringMember(const Json::Value& rule, const char* name, std::string* out) {
    const Json::Value& v = rule[name];
    if (!v.isString()) return false;
    *out = v.asString();
    return true;
}

// A grid request's number: absent (empty) keeps `out`; else decimal digits from 1 to `max`.
bool GridNumber(const cZKString& text, uint32 max, uint32& out) {
    if (text.Length() == 0) return true;
    // Ten digits are enough for any uint32 and keep the sum below 10^10, so the 64-bit value
    // cannot overflow. Leading zeros count towards the ten.
    if (text.Length() > 10) return false;
    uint64 value = 0;
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.GetString()[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64>(c - '0');
    }
    if (value < 1 || value > max) return false;
    out = static_cast<uint32>(value);
    return true;
}

}  // namespace

cDBPredicate::cDBPredicate() : mPage(0), mLimit(false), mExtraInputs(0), mGridResult(kGridOk) {}

cDBPredicate::cDBPredicate(const cZKString& sortColumn, const cZKString& sortOrder, const int& offset,
                           const int& count)
    : mPage(0), mSortColumn(sortColumn), mSortOrder(sortOrder), mLimit(false), mExtraInputs(0),
      mGridResult(kGridOk) {
    mOffset.Set(offset);
    // A count of 0 leaves the predicate without a LIMIT, and the offset is then never used.
    SetLimit(count);
}

cDBPredicate::cDBPredicate(cIConfig& form, std::initializer_list<const char*> columns, const sTrigramIndex* trigram)
    : mPage(0), mLimit(false), mExtraInputs(0), mGridResult(kGridOk) {
    mGridResult = ReadGrid(form, columns, trigram);
    // A refused request keeps its paging but loses sort and filter, so the predicate still yields
    // a plain page while mGridResult tells why.
    if (mGridResult != kGridOk) {
        mWhere.Clear();
        mSortColumn.Clear();
        mSortOrder.Clear();
        mValues.clear();
    }
}

// The base is default-constructed, not copied, so the new object starts with base state of its
// own.
cDBPredicate::cDBPredicate(const cDBPredicate& other) : tAtomicUnknown<cIDBBinding>() { CopyFrom(other); }

cDBPredicate& cDBPredicate::operator=(const cDBPredicate& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

void cDBPredicate::CopyFrom(const cDBPredicate& other) {
    mWhere = other.mWhere;
    mPage = other.mPage;
    mSortColumn = other.mSortColumn;
    mSortOrder = other.mSortOrder;
    mSpareText = other.mSpareText;
    mSpareFlag = other.mSpareFlag;
    mLimit = other.mLimit;
    mOffset = other.mOffset;
    mCount = other.mCount;
    mExtraInputs = other.mExtraInputs;
    // Copy-constructed, so every value keeps its NULL flag as well as its text.
    mValues.clear();
    mValues.reserve(other.mValues.size());
    for (const tValueBinder& v : other.mValues) mValues.push_back(v);
    mGridResult = other.mGridResult;
}

const char* cDBPredicate::GetGridResultText(eGridResult result) {
    switch (result) {
        case kGridOk: return "ok";
        case kGridBadSortColumn: return "sort column is not a column of the table";
        case kGridBadSortOrder: return "sort order is not asc or desc";
        case kGridBadFilter: return "filters is not a valid filter object";
        case kGridBadGroupOp: return "groupOp is not AND or OR";
        case kGridBadField: return "filter field is not a column of the table";
        case kGridBadOperator: return "filter operator is not known";
        case kGridBadValue: return "filter value is too long";
        case kGridFilterTooLong: return "filters is too long";
        case kGridTooManyRules: return "filters has too many rules";
        case kGridBadPage: return "page must be between 1 and 2147483647";
        case kGridBadRows: return "rows must be between 1 and 1000";
    }
    return "unknown";
}

// Reads paging, then sort, then filter, and returns the first problem found. The paging members
// are set before any return, so they hold usable values even when the request is refused.
cDBPredicate::eGridResult cDBPredicate::ReadGrid(cIConfig& form, std::initializer_list<const char*> columns,
                                                 const sTrigramIndex* trigram) {
    // A page or page size outside its range is refused, not wrapped or taken as "every row";
    // left out, each has its default.
    uint32 page = 1, rows = kDefaultRows;
    const bool pageOk = GridNumber(form.GetString(kKey_page), kMaxPage, page);
    const bool rowsOk = pageOk && GridNumber(form.GetString(kKey_rows), kMaxRows, rows);
    // One bad number resets both: a valid page means little once its page size has been replaced.
    if (!rowsOk) page = 1, rows = kDefaultRows;
    mPage = page > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32>(page);
    // Page 3 with 25 rows skips (3 - 1) * 25 = 50 rows. The product needs 64 bits: page 2147483647
    // with 1000 rows gives 2147483646000.
    mOffset.Set(static_cast<int64>(page - 1) * static_cast<int64>(rows));
    SetLimit(static_cast<int32>(rows));
    if (!pageOk) return kGridBadPage;
    if (!rowsOk) return kGridBadRows;

    const cZKString& sidx = form.GetString(kKey_sidx);
    const cZKString& sord = form.GetString(kKey_sord);
    if (sidx.Length() > 0) {
        const char* column = FindColumn(sidx, columns);
        if (column == nullptr) return kGridBadSortColumn;
        mSortColumn = column;
    }
    // The order is checked even when no sort column was given. Left out, it stays empty and ORDER
    // BY falls back to SQL's default, ascending.
    if (sord.Length() > 0) {
        if (EqualsNoCase(sord, "asc"))
            mSortOrder = kString_asc;
        else if (EqualsNoCase(sord, "desc"))
            mSortOrder = kString_desc;
        else
            return kGridBadSortOrder;
    }

    if (!form.GetBool(cAssetKey("_search"), false)) return kGridOk;
    const cZKString& filters = form.GetString(cAssetKey("filters"));
    if (filters.Length() == 0) return kGridOk;
    // Encoding at most triples the text: a longer one need not be decoded to be refused.
    if (filters.Length() > 3 * kMaxFilterBytes) return kGridFilterTooLong;
    const cZKString decoded = filters.UrlDecode();
    // Checked again after decoding, because text with few escapes can pass the tripled limit and
    // still be too long.
    if (decoded.Length() > kMaxFilterBytes) return kGridFilterTooLong;
    return ReadFilters(decoded, columns, trigram);
}

cDBPredicate::eGridResult cDBPredicate::ReadFilters(const cZKString& filters,
                                                    std::initializer_list<const char*> columns,
                                                    const sTrigramIndex* trigram) {
    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = filters.GetString();
    bool parsed = false;
    // The reader can throw as well as return false, for instance on nesting beyond its stack
    // limit. Both count as a failed parse.
    try {
        parsed = reader->parse(begin, begin + filters.Length(), &root, &errors);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    if (!parsed || !root.isObject()) return kGridBadFilter;
    const Json::Value& rules = root["rules"];
    // No rules, or an empty list, means no filter, and groupOp is then not looked at.
    if (rules.isNull()) return kGridOk;
    if (!rules.isArray()) return kGridBadFilter;
    if (rules.empty()) return kGridOk;
    if (rules.size() > kMaxRules) return kGridTooManyRules;

    std::string groupOp;
    if (!StringMember(root, "groupOp", &groupOp)) return kGridBadGroupOp;
    // The joiner is one of two literals, so the request's own groupOp text never enters the SQL.
    const char* joiner = nullptr;
    if (strcasecmp(groupOp.c_str(), "AND") == 0)
        joiner = " AND ";
    else if (strcasecmp(groupOp.c_str(), "OR") == 0)
        joiner = " OR ";
    else
        return kGridBadGroupOp;

    // Every rule is checked before any is used, so that a bad rule behind a harmless one is
    // still refused.
    struct sRule {
        const char* mColumn;
        std::string mData;
        eRuleOp mKind;
    };
    std::vector<sRule> read;
    for (const Json::Value& rule : rules) {
        if (!rule.isObject()) return kGridBadFilter;
        std::string field, op, data;
        if (!StringMember(rule, "field", &field)) return kGridBadField;
        const char* column = FindColumn(cZKString(field.c_str(), field.size()), columns);
        if (column == nullptr) return kGridBadField;
        if (!StringMember(rule, "op", &op)) return kGridBadOperator;
        const eRuleOp kind = ReadOp(op);
        if (kind == kOpUnknown) return kGridBadOperator;
        if (!StringMember(rule, "data", &data)) return kGridBadFilter;
        if (data.size() > static_cast<size_t>(kMaxValueBytes)) return kGridBadValue;
        read.push_back(sRule{column, data, kind});
    }
    // A single operator that is not offered drops the condition of the whole request, including
    // rules that could have been used. Sort and paging still apply.
    for (const sRule& rule : read)
        if (rule.mKind == kOpNotOffered) return kGridOk;  // listed without a condition

    // The index's query for each rule it can narrow; with OR, none unless every rule has one.
    const bool any = strcmp(joiner, " OR ") == 0;
    std::vector<cZKString> narrowing(read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const sRule& rule = read[i];
        // The column is compared exactly, so trigram->column must be spelled as in the column list
        // or the rule is not narrowed.
        if (trigram != nullptr && rule.mKind == kOpContains && strcmp(rule.mColumn, trigram->column) == 0) {
            const cZKString text(rule.mData.c_str(), rule.mData.size());
            // The index's own query builder takes precedence over the plain phrase. An empty
            // result means the rule cannot be narrowed, for example because its text has fewer
            // than three characters.
            narrowing[i] = trigram->query != nullptr ? trigram->query(text) : ZKDB::TrigramPhrase(text);
        }
        // Under OR a row may match through the rule without a query alone, so the index could not
        // limit the rows to look at. Each rule then relies on its LIKE test.
        if (any && narrowing[i].Length() == 0) {
            narrowing.assign(read.size(), cZKString());
            break;
        }
    }

    // Built in locals and assigned at the end, so the members change only once the whole condition
    // is complete.
    cZKString where;
    std::vector<tValueBinder> values;
    for (size_t i = 0; i < read.size(); ++i) {
        const sRule& rule = read[i];
        // Only "contains" gets a leading wildcard. The data 50% becomes %50\%% for "cn" and 50\%%
        // for "bw".
        cZKString pattern = rule.mKind == kOpContains ? cZKString("%") : cZKString("");
        pattern.AppendString(ZKDB::EscapeLike(cZKString(rule.mData.c_str(), rule.mData.size())));
        pattern.AppendChar('%');
        const cZKString& query = narrowing[i];
        if (where.Length() > 0) where.Append(joiner);
        // The narrowing text comes before the LIKE and must hold exactly one placeholder, so its
        // query is pushed before the pattern. For "cn" with abc the values are "abc" in quotes,
        // then %abc%. A query is only ever set when trigram is non-null.
        if (query.Length() > 0) {
            where.AppendFormat("(%s AND ", trigram->narrowing);
            values.emplace_back();
            values.back().Set(query);
        }
        where.Append(rule.mColumn);
        where.Append(" LIKE ? ESCAPE '\\'");
        if (query.Length() > 0) where.Append(")");
        values.emplace_back();
        values.back().Set(pattern);
    }
    mWhere = where;
    mValues = values;
    return kGridOk;
}

// Zero leaves an earlier limit as it was. A negative count still adds a LIMIT, which SQLite reads
// as no upper bound.
void cDBPredicate::SetLimit(int32 count) {
    if (count == 0) return;
    mLimit = true;
    mCount.Set(count);
}

// ApplyTo writes the column into the SQL unquoted, so it has to be a valid column name or
// expression. An empty column keeps the earlier sort, an unknown direction becomes ascending, and
// "none" gives ORDER BY without a direction.
void cDBPredicate::SetOrderBy(const cZKString& column, const cZKString& direction) {
    if (column.Length() == 0) return;
    mSortColumn = column;
    if (EqualsNoCase(direction, "asc") || EqualsNoCase(direction, "desc") || EqualsNoCase(direction, "none"))
        mSortOrder = direction.ToLower();
    else
        mSortOrder = kString_asc;
}

// Values are bound in the order they were added, which must be that of their placeholders.
void cDBPredicate::AddWhereValue(const cZKString& value) {
    mValues.emplace_back();
    mValues.back().Set(value);
}

int32 cDBPredicate::ApplyTo(cZKString& sql) {
    int32 added = 0;
    if (mWhere.Length() > 0) {
        // A statement that already has a WHERE must end where a condition can follow directly,
        // since no joiner is inserted.
        if (sql.FindString(cZKString(" where "), cZKString::kBegin, cZKString::kNoCase) < 0) sql.Append(" WHERE ");
        sql.AppendString(mWhere);
    }
    // Counted even without a where text, so the statement itself may carry the placeholders for
    // these values.
    added += static_cast<int32>(mValues.size());
    if (mSortColumn.Length() > 0) {
        if (mSortOrder == "none")
            sql.AppendFormat(" ORDER BY %s", mSortColumn.GetString());
        else
            sql.AppendFormat(" ORDER BY %s %s", mSortColumn.GetString(), mSortOrder.GetString());
    }
    if (mLimit) {
        // In this form SQLite takes the offset first and the count second; BindLimit binds them
        // that way round.
        sql.Append(" LIMIT ?, ?");
        added += 2;
    }
    // mExtraInputs is a running total over calls. Two values and a limit add 4.
    if (added == 0) return 0;
    mExtraInputs += added;
    return mExtraInputs;
}

// Binds the condition's values first and the limit pair last, matching the placeholder order that
// ApplyTo produces, and returns how many were bound.
int32 cDBPredicate::BindLimit(CallbackBase* callback) {
    int32 bound = 0;
    for (tValueBinder& v : mValues) {
        ZKDB::BindOne(callback, v);
        ++bound;
    }
    if (!mLimit) return bound;
    ZKDB::BindOne(callback, mOffset);
    ZKDB::BindOne(callback, mCount);
    return bound + 2;
}

cZKString ZKDB::EscapeLike(const cZKString& text) {
    cZKString out;
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.GetString()[i];
        if (c == '%' || c == '_' || c == '\\') out.AppendChar('\\');
        out.AppendChar(c);
    }
    return out;
}

cZKString ZKDB::ContainsPattern(const cZKString& text, size_t maxBytes) {
    cZKString pattern("%");
    const char* p = text.GetString();
    const size_t n = text.Length();
    size_t i = 0;
    while (i < n) {
        // One whole character: its lead byte and the continuation bytes (10xxxxxx) behind it.
        size_t end = i + 1;
        while (end < n && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) ++end;
        const cZKString piece = EscapeLike(cZKString(p + i, end - i));
        // The 1 reserves room for the closing wildcard, and a maxBytes of 0 means no limit. Whole
        // pieces are added or left out, so neither a character nor an escape pair is split: with 5
        // bytes, ab%c gives %ab%, since \% would make 6.
        if (maxBytes != 0 && pattern.Length() + piece.Length() + 1 > maxBytes) break;
        pattern.AppendString(piece);
        i = end;
    }
    pattern.AppendChar('%');
    return pattern;
}

namespace {

// The byte offset where each character of the text starts, the text's length last; empty when the
// text is not well-formed UTF-8 (a cut character, a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, a NUL).
std::vector<size_t> CharacterStarts(const cZKString& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.GetString());
    const size_t n = text.Length();
    std::vector<size_t> starts;
    for (size_t i = 0; i < n;) {
        const size_t length = ZKUtf8::CharLength(p + i, n - i);
        if (length == 0 || p[i] == 0) return {};
        starts.push_back(i);
        i += length;
    }
    // The closing entry lets every character's end be read as the next start, so n characters give
    // n + 1 entries. Empty text gives one entry, which sets it apart from malformed text.
    starts.push_back(n);
    return starts;
}

// The bytes in double quotes, their own quotes doubled: one FTS5 string.
cZKString QuotedTerm(const char* p, size_t n) {
    cZKString quoted("\"");
    for (size_t i = 0; i < n; ++i) {
        // An embedded quote is written twice, so a"b becomes "a""b" and cannot end the string
        // early.
        if (p[i] == '"') quoted.AppendChar('"');
        quoted.AppendChar(p[i]);
    }
    quoted.AppendChar('"');
    return quoted;
}

}  // namespace

cZKString ZKDB::TrigramPhrase(const cZKString& text) {
    const std::vector<size_t> starts = CharacterStarts(text);
    // Three characters give four entries. Shorter text holds no trigram to look up, and malformed
    // text has no entries, so both return an empty string.
    if (starts.size() < 4) return cZKString();
    return QuotedTerm(text.GetString(), text.Length());
}

std::vector<cZKString> ZKDB::TrigramTerms(const cZKString& text) {
    const std::vector<size_t> starts = CharacterStarts(text);
    std::vector<cZKString> terms;
    // A window of three characters moves on by one: abcd gives "abc" and "bcd". Adding 3 to i,
    // rather than subtracting it from the size, avoids unsigned wraparound when there are fewer
    // entries.
    for (size_t i = 0; i + 3 < starts.size(); ++i) {
        const cZKString term = QuotedTerm(text.GetString() + starts[i], starts[i + 3] - starts[i]);
        // Repeated trigrams are kept once, in order of first appearance, so aaaa gives a single
        // term.
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
    }
    return terms;
}
