/*
 * Checks the string class cZKString, and the UTF-8 helper it is paired with, through GoogleTest.
 * Most tests are tables: a row holds an input or a small lambda and the expected result, and one
 * loop runs the rows and prints the row's name on failure. Much of the table data turns on one
 * distinction, between an unset string, which has no buffer, and an empty one, which has a buffer
 * and length 0. Results are turned into std::string before comparison, so length and embedded NUL
 * bytes count. The JSON tests also catch log output through a process-wide sink that forwards to
 * whichever capture object is alive at the moment.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "assetkey.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkstring.h"
#include "zkutf8.h"

namespace {

// Builds from pointer and length instead of from the pointer alone, so bytes after an embedded NUL
// are compared too. An unset string gives "", which means Str cannot tell unset from empty; tests
// that care ask IsUnset or GetBuffer.
std::string Str(const cZKString& s) { return std::string(s.GetString(), s.Length()); }

cZKString Unset() { return cZKString(); }
// Gives a string of length 0 that still owns a buffer. Clear is needed to get there, because
// constructing from "" yields an unset string. The buffer must also survive the return, since a
// copy of an empty string is unset; UnsetAndEmptyAreDistinct asserts that it does.
cZKString EmptyWithBuffer() {
    cZKString s("x");
    s.Clear();
    return s;
}

std::vector<std::string> Texts(const std::vector<cZKString>& v) {
    std::vector<std::string> out;
    for (const cZKString& s : v) out.push_back(Str(s));
    return out;
}

// Reduces a comparison result to -1, 0 or 1, so the tables fix the direction of Compare and not
// the size of the number it returns.
int Sign(int64 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Collects every log line while it lives. The sink is installed once and stays: the log module
// keeps replaced sink records alive on purpose, so swapping sinks per test would pile them up.
class cLogCapture {
public:
    // One log call. The format is kept beside the finished text so that a test can tell which call
    // produced a line, and both are copied into std::string because the sink's buffer is gone once
    // it returns.
    struct cLine {
        uint32 level;
        uint32 channel;
        std::string format;
        std::string text;
    };
    // Points the sink at this object. Only one capture may live at a time: a second would take
    // over the lines, and its destructor would set the pointer to null, leaving the first one
    // deaf.
    cLogCapture() {
        // The comma expression calls ZKSetLogSink and then yields true, which makes the call the
        // initializer of a function-local static. It therefore runs for the first capture created
        // in the process and is skipped for later ones.
        static const bool installed = (ZKSetLogSink(&cLogCapture::Sink, nullptr), true);
        (void)installed;
        sCurrent = this;
    }
    ~cLogCapture() { sCurrent = nullptr; }
    std::vector<cLine> lines;

    // Searches the formatted text, not the format string, so values passed as arguments are found
    // as well.
    bool Contains(const std::string& piece) const {
        for (const cLine& l : lines)
            if (l.text.find(piece) != std::string::npos) return true;
        return false;
    }

private:
    // Formats the line once, up to 4095 characters plus the terminator; longer text is cut. With a
    // capture alive the line is stored. Without one, the sink is still installed, so the text goes
    // on to the debug log, passed through "%s" so that percent signs in it are not read as a
    // format again.
    static void Sink(uint32 level, uint32 channel, const char* format, va_list args, void*) {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        if (sCurrent)
            sCurrent->lines.push_back({level, channel, format, buffer});
        else
            ZKDebugLog("%s", buffer);
    }
    // Shared by the static sink and the capture objects, and null while no capture is alive. It is
    // a plain pointer without locking.
    static inline cLogCapture* sCurrent = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(ZKString, UnsetAndEmptyAreDistinct) {
    cZKString def;
    // GetString gives a readable "" even without a buffer, while GetBuffer shows the null. Callers
    // may print an unset string but must not write to its buffer.
    EXPECT_STREQ(def.GetString(), "");
    EXPECT_EQ(def.Length(), 0u);
    EXPECT_EQ(def.GetBuffer(), nullptr);
    // The cast chooses the const char* overload. Null equals unset and "" equals empty, and
    // neither matches the other state.
    EXPECT_TRUE(def == static_cast<const char*>(nullptr));
    EXPECT_FALSE(def == "");

    def.Append("x");
    def.Clear();
    EXPECT_NE(def.GetBuffer(), nullptr) << "Clear keeps the buffer";
    EXPECT_TRUE(def == "");
    EXPECT_FALSE(def == static_cast<const char*>(nullptr));

    // Zero-byte assignments keep whatever buffer there is.
    cZKString set("abc");
    set.Assign(static_cast<const char*>(nullptr));
    EXPECT_FALSE(set.IsUnset());
    EXPECT_EQ(set.Length(), 0u);

    // A copy of an empty or unset string is unset.
    const cZKString empty = EmptyWithBuffer();
    ASSERT_FALSE(empty.IsUnset());
    // Copy construction and copy assignment differ here: the new object has no buffer of its own
    // and stays unset, while an assigned target already has one and keeps it.
    cZKString copy(empty);
    EXPECT_TRUE(copy.IsUnset());
    EXPECT_TRUE(copy == static_cast<const char*>(nullptr));
    cZKString assigned("text");
    assigned = empty;
    EXPECT_FALSE(assigned.IsUnset()) << "assignment keeps the target's buffer";
    EXPECT_TRUE(assigned == "");

    // The size_t argument selects the constructor that reserves room instead of setting text, so
    // the result is empty, not unset.
    cZKString sized(size_t{40});
    EXPECT_FALSE(sized.IsUnset());
    EXPECT_TRUE(sized == "");
    EXPECT_GE(sized.Capacity(), 40u);

    // Both const char* and const cIAssetKey* constructors exist, so a bare nullptr would be
    // ambiguous without the cast.
    EXPECT_TRUE(cZKString(static_cast<const char*>(nullptr)).IsUnset());
    EXPECT_TRUE(cZKString("").IsUnset());
}

TEST(ZKString, MovedFromIsUnsetAndMovedToKeepsText) {
    cZKString a("hello");
    cZKString b(std::move(a));
    EXPECT_EQ(Str(b), "hello");
    EXPECT_TRUE(a.IsUnset());  // NOLINT(bugprone-use-after-move)
    cZKString c;
    c = std::move(b);
    EXPECT_EQ(Str(c), "hello");
    // Moving an empty string behaves as copying it: the target keeps its own state.
    cZKString d("keep");
    d = EmptyWithBuffer();
    EXPECT_FALSE(d.IsUnset());
    EXPECT_EQ(d.Length(), 0u);

    // Pushing 100 elements makes the vector reallocate several times, which relocates the strings
    // already in it. Each must still hold its own text afterwards.
    std::vector<cZKString> many;
    for (int i = 0; i < 100; ++i) many.push_back(cZKString::Formatted("item-%d", i));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Str(many[i]), "item-" + std::to_string(i));
}

TEST(ZKString, QueryInterfaceAnswersObjectOnly) {
    cZKString s("x");
    void* out = nullptr;
    EXPECT_TRUE(s.QueryInterface(kIID_cIObject, &out));
    // Compares as cIObject* because converting to a base class may shift the address, and the
    // interface pointer handed out has to be the shifted one.
    EXPECT_EQ(out, static_cast<cIObject*>(&s));
    // The pointer still holds the result of the first query, so finding null afterwards proves
    // that a refused query resets it.
    EXPECT_FALSE(s.QueryInterface(kIID_cIAssetKey, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s.GetRefCount(), 1);
    // No Release balances this call. The object is a local variable, so its destructor runs at the
    // end of the scope whatever the count says.
    s.AddRef();  // stays alive on the stack
    EXPECT_EQ(s.GetRefCount(), 2);
}

TEST(ZKString, FromAssetKey) {
    // The key is accepted by reference and by pointer with the same text as the result. Only the
    // pointer form can be null, and that gives an unset string.
    cAssetKey key("AppName");
    EXPECT_EQ(Str(cZKString(key)), "AppName");
    EXPECT_EQ(Str(cZKString(&key)), "AppName");
    EXPECT_TRUE(cZKString(static_cast<const cIAssetKey*>(nullptr)).IsUnset());
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, CompareModes) {
    // Mode 1 compares exactly, mode 0 ignores case, and mode 0 stops at the end of the left
    // string: "abc" against "ABCDEF" is 0, while the reverse is positive. Folding is to lower
    // case, since '_' (0x5F) lies below 'a' (0x61) but above 'A' (0x41). Unset operands are not
    // symmetric: empty against unset is 0, unset against empty is -1, and unset against unset is
    // also -1. Code that needs equality or an ordering should use the operators and not derive it
    // from this sign.
    struct {
        const char* name;
        cZKString a;
        cZKString b;
        int mode;
        int sign;
    } cases[] = {
        {"prefix ignoring case", cZKString("abc"), cZKString("ABCDEF"), 0, 0},
        {"prefix exact", cZKString("abc"), cZKString("ABCDEF"), 1, 1},
        {"exact shorter", cZKString("abc"), cZKString("abcdef"), 1, -1},
        {"longer ignoring case", cZKString("ABCDEF"), cZKString("abc"), 0, 1},
        {"equal exact", cZKString("abc"), cZKString("abc"), 1, 0},
        {"differs ignoring case", cZKString("abd"), cZKString("ABC"), 0, 1},
        {"underscore sorts below letters", cZKString("a_"), cZKString("AA"), 0, -1},
        {"empty with buffer vs unset", EmptyWithBuffer(), Unset(), 1, 0},
        {"empty vs empty", EmptyWithBuffer(), EmptyWithBuffer(), 1, 0},
        {"unset vs unset", Unset(), Unset(), 1, -1},
        {"unset vs empty", Unset(), EmptyWithBuffer(), 0, -1},
        {"unset vs text", Unset(), cZKString("a"), 1, -1},
        {"text vs unset", cZKString("a"), Unset(), 1, 1},
        {"text vs empty", cZKString("a"), EmptyWithBuffer(), 0, 1},
        {"bytes after a NUL count", cZKString("a\0b", size_t{3}), cZKString("a\0c", size_t{3}), 1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(Sign(c.a.Compare(c.b, c.mode)), c.sign) << c.name;

    // Two unset strings are not equal to each other, although each one equals a null const char*.
    // Test for the state with IsUnset instead of comparing with a default string.
    EXPECT_FALSE(cZKString() == cZKString()) << "two default strings";
    EXPECT_TRUE(cZKString("abc") == cZKString("abc"));
    EXPECT_TRUE(cZKString("abc") != cZKString("ABC"));

    // The low byte comes first, so 256 is stored as 00 01 00 00 and 512 as 00 02 00 00. Both start
    // with a NUL, and a comparison that stopped there would call them equal.
    cZKString x, y;
    x.AssignInt32Bytes(256);
    y.AssignInt32Bytes(512);
    EXPECT_TRUE(x != y) << "binary texts are compared byte by byte";
}

TEST(ZKString, EqualsCString) {
    // Equality with a C string needs the same length as well as the same bytes: "ab\0c" with
    // length 4 is not equal to "ab", though both read the same up to the NUL. The explicit size in
    // that row is what keeps the bytes after the NUL.
    struct {
        const char* name;
        cZKString s;
        const char* text;
        bool equal;
    } cases[] = {
        {"unset vs null", Unset(), nullptr, true},
        {"unset vs empty", Unset(), "", false},
        {"empty vs empty", EmptyWithBuffer(), "", true},
        {"empty vs null", EmptyWithBuffer(), nullptr, false},
        {"same", cZKString("abc"), "abc", true},
        {"case", cZKString("abc"), "ABC", false},
        {"prefix", cZKString("abc"), "ab", false},
        {"longer", cZKString("ab"), "abc", false},
        {"embedded NUL", cZKString("ab\0c", size_t{4}), "ab", false},
    };
    for (const auto& c : cases) {
        // Both operators are checked for each row, so they have to stay exact opposites, including
        // for null and unset.
        EXPECT_EQ(c.s == c.text, c.equal) << c.name;
        EXPECT_EQ(c.s != c.text, !c.equal) << c.name;
    }
}

// Checks operator< as a map key order: unset lowest, then empty, then text by byte value, so "B"
// (0x42) comes before "a" (0x61) and a prefix before the longer text. It must be false for two
// unset strings, where Compare returns -1, so it cannot simply be the sign of Compare.
TEST(ZKString, OrderingIsStrictWeakAndFitsMaps) {
    // Expected order, lowest first (named objects: a copy of an empty string is unset).
    const cZKString unset, empty = EmptyWithBuffer(), B("B"), a("a"), ab("ab"), b("b");
    // Holds pointers because an array of copies would turn the empty entry into a second unset
    // one.
    const cZKString* ordered[] = {&unset, &empty, &B, &a, &ab, &b};
    const size_t n = sizeof ordered / sizeof ordered[0];
    for (size_t i = 0; i < n; ++i) {
        EXPECT_FALSE(*ordered[i] < *ordered[i]) << "irreflexive at " << i;
        // Runs all 36 pairs, and the result must be true exactly when the left index is smaller.
        // That covers irreflexivity, asymmetry and transitivity together.
        for (size_t k = 0; k < n; ++k) EXPECT_EQ(*ordered[i] < *ordered[k], i < k) << i << " vs " << k;
    }
    // Five writes reach three keys: unset is written twice and ends at 5, "k" goes from 3 to 4,
    // and "K" stays separate because the order is case-sensitive. The unset key sorts lowest, so
    // begin() finds it. If unset < unset were true, the second write would not find the first
    // entry.
    std::map<cZKString, int> m;
    m[Unset()] = 1;
    m[cZKString("k")] = 3;
    m[cZKString("K")] = 2;
    m[cZKString("k")] = 4;
    m[Unset()] = 5;
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.begin()->second, 5);
    EXPECT_EQ(m[cZKString("k")], 4);
}

// JSON null matches only the unset string and the JSON string "" only the empty one. Values are
// not converted: the text "1" differs from the number 1.
TEST(ZKString, EqualsJson) {
    Json::Value nul;
    struct {
        const char* name;
        cZKString s;
        Json::Value v;
        bool equal;
    } cases[] = {
        {"unset vs null", Unset(), nul, true},
        {"unset vs empty string", Unset(), Json::Value(""), false},
        {"empty vs empty string", EmptyWithBuffer(), Json::Value(""), true},
        {"empty vs null", EmptyWithBuffer(), nul, false},
        {"same", cZKString("abc"), Json::Value("abc"), true},
        {"number", cZKString("1"), Json::Value(1), false},
        {"longer", cZKString("ab"), Json::Value("abc"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.s.EqualsJson(c.v), c.equal) << c.name;
}

TEST(ZKString, StartsAndEnds) {
    // Mode 1 is exact and mode 0 ignores case, as in Compare. An empty prefix does not match,
    // unlike the usual convention for such functions, so callers cannot use "" as a wildcard. A
    // prefix longer than the text fails without reading past its end.
    struct {
        const char* text;
        const char* prefix;
        int mode;
        bool starts;
    } cases[] = {
        {"Hello", "He", 1, true}, {"Hello", "he", 1, false}, {"Hello", "he", 0, true},
        {"Hello", "", 1, false},  {"", "a", 1, false},       {"He", "Hello", 0, false},
        {"Hello", "Hello", 1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cZKString(c.text).StartsWith(c.prefix, c.mode), c.starts) << c.text << " / " << c.prefix;
    EXPECT_TRUE(cZKString("a/").EndsWithChar('/'));
    EXPECT_FALSE(cZKString("/a").EndsWithChar('/'));
    // An unset string reads as "", whose first byte is the terminator. The answer must come from
    // the length, which is 0, and not from finding that NUL.
    EXPECT_FALSE(cZKString().EndsWithChar('\0'));
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, Search) {
    // Named positions for the start and the end of the text. ReverseFind takes the end marker to
    // mean the last character, although an ordinary index equal to the length is out of range and
    // finds nothing.
    const size_t B = cZKString::kBegin, E = cZKString::kEnd;
    // Each search returns an index, or -1 when nothing is found, and a start at or past the end
    // also gives -1 instead of being clamped. ReverseFind includes its start index and walks down,
    // so from 2 in "abcabc" it reaches the 'a' at 0. CountPieces is separators plus one and skips
    // over each match: "aaaa" holds "aa" at 0 and 2, which makes 3 pieces. Empty text has 0
    // pieces, and an empty separator leaves the text as 1.
    struct {
        const char* name;
        std::function<int64()> run;
        int64 expected;
    } cases[] = {
        {"Find first", [] { return cZKString("abcabc").Find('c'); }, 2},
        {"Find from", [] { return cZKString("abcabc").Find('c', 3); }, 5},
        {"Find begin", [B] { return cZKString("abc").Find('a', B); }, 0},
        {"Find past end", [] { return cZKString("abc").Find('a', 3); }, -1},
        {"Find absent", [] { return cZKString("abc").Find('z'); }, -1},
        {"Find unset", [] { return cZKString().Find('a'); }, -1},
        {"ReverseFind last", [E] { return cZKString("abcabc").ReverseFind('a', E); }, 3},
        {"ReverseFind from", [] { return cZKString("abcabc").ReverseFind('a', 2); }, 0},
        {"ReverseFind at 0", [] { return cZKString("abc").ReverseFind('a', 0); }, 0},
        {"ReverseFind past end", [] { return cZKString("abc").ReverseFind('a', 3); }, -1},
        {"ReverseFind empty", [] { return EmptyWithBuffer().ReverseFind('a'); }, -1},
        {"FindString exact", [] { return cZKString("xxAbcabc").FindString("abc"); }, 5},
        {"FindString no case", [B] { return cZKString("xxAbcabc").FindString("aBC", B, 0); }, 2},
        {"FindString from", [] { return cZKString("abcabc").FindString("abc", 1); }, 3},
        {"FindString at end", [] { return cZKString("abcab").FindString("abc", 1); }, -1},
        {"FindString empty pattern", [] { return cZKString("abc").FindString(""); }, -1},
        {"FindString past end", [] { return cZKString("abc").FindString("c", 3); }, -1},
        {"FindString longer pattern", [] { return cZKString("ab").FindString("abc"); }, -1},
        {"FindFirstOf no case", [B] { return cZKString("xyA").FindFirstOf("a", B, 0); }, 2},
        {"FindFirstOf exact", [B] { return cZKString("xyA").FindFirstOf("a", B, 1); }, -1},
        {"FindFirstOf set", [] { return cZKString("hello world").FindFirstOf(" o"); }, 4},
        {"FindFirstOf from", [] { return cZKString("a,b;c").FindFirstOf(",;", 2); }, 3},
        {"CountPieces", [] { return static_cast<int64>(cZKString("a,b,,c").CountPieces(",")); }, 4},
        {"CountPieces no overlap", [] { return static_cast<int64>(cZKString("aaaa").CountPieces("aa")); }, 3},
        {"CountPieces empty", [] { return static_cast<int64>(cZKString().CountPieces(",")); }, 0},
        {"CountPieces none", [] { return static_cast<int64>(cZKString("abc").CountPieces(",")); }, 1},
        {"CountPieces empty separator", [] { return static_cast<int64>(cZKString("abc").CountPieces("")); }, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

// Covers the methods that return part of a string. Out-of-range positions are not handled alike:
// Left(6) of the five-byte "hello" is empty, but Mid(3, 99) clamps its end and gives "lo".
TEST(ZKString, Extraction) {
    // M is the value a caller passes when writing -1 to a size_t parameter. Left and Mid take it
    // as "up to the end", the same as E.
    const size_t B = cZKString::kBegin, E = cZKString::kEnd, M = static_cast<size_t>(-1);
    // The second argument of Mid is the end position, not a count: Mid(1, 3) takes bytes 1 and 2,
    // "el". When the character is absent, BeforeChar and AfterLastChar return the whole text,
    // while GetExtension returns nothing. Looking for NUL with BeforeChar gives an empty result,
    // not the whole text. Between also trims whitespace, so "  x y " becomes "x y", and it needs
    // the closing mark to follow the opening one.
    struct {
        const char* name;
        std::function<cZKString()> run;
        const char* expected;
    } cases[] = {
        {"Left begin", [B] { return cZKString("hello").Left(B); }, ""},
        {"Left 0", [] { return cZKString("hello").Left(0); }, ""},
        {"Left end", [E] { return cZKString("hello").Left(E); }, "hello"},
        {"Left -1", [M] { return cZKString("hello").Left(M); }, "hello"},
        {"Left 2", [] { return cZKString("hello").Left(2); }, "he"},
        {"Left length", [] { return cZKString("hello").Left(5); }, "hello"},
        {"Left length + 1", [] { return cZKString("hello").Left(6); }, ""},
        {"From 1", [] { return cZKString("hello").From(1); }, "ello"},
        {"From length", [] { return cZKString("hello").From(5); }, ""},
        {"Mid 1..3", [] { return cZKString("hello").Mid(1, 3); }, "el"},
        {"Mid 2,1", [] { return cZKString("hello").Mid(2, 1); }, ""},
        {"Mid all", [B, E] { return cZKString("hello").Mid(B, E); }, "hello"},
        {"Mid to -1", [M] { return cZKString("hello").Mid(3, M); }, "lo"},
        {"Mid beyond", [] { return cZKString("hello").Mid(3, 99); }, "lo"},
        {"Mid start past end", [] { return cZKString("hello").Mid(5, 9); }, ""},
        {"Mid unset", [B, E] { return cZKString().Mid(B, E); }, ""},
        {"BeforeChar absent", [] { return cZKString("a").BeforeChar(':'); }, "a"},
        {"BeforeChar", [] { return cZKString("ab:c").BeforeChar(':'); }, "ab"},
        {"BeforeChar first", [] { return cZKString(":x").BeforeChar(':'); }, ""},
        {"BeforeChar NUL", [] { return cZKString("ab").BeforeChar('\0'); }, ""},
        {"AfterLastChar", [] { return cZKString("a/b/c").AfterLastChar('/'); }, "c"},
        {"AfterLastChar absent", [] { return cZKString("abc").AfterLastChar('/'); }, "abc"},
        {"AfterLastChar trailing", [] { return cZKString("abc/").AfterLastChar('/'); }, ""},
        {"Between", [] { return cZKString("<a>  x y </a>").Between("<a>", "</a>"); }, "x y"},
        {"Between no close", [] { return cZKString("<a>x").Between("<a>", "</a>"); }, ""},
        {"Between no open", [] { return cZKString("x</a>").Between("<a>", "</a>"); }, ""},
        {"Between close before open", [] { return cZKString("]x[").Between("[", "]"); }, ""},
        {"GetExtension", [] { return cZKString("a.tar.gz").GetExtension(); }, "gz"},
        {"GetExtension none", [] { return cZKString("README").GetExtension(); }, ""},
    };
    for (const auto& c : cases) {
        const cZKString r = c.run();
        EXPECT_EQ(Str(r), c.expected) << c.name;
        EXPECT_EQ(r.Length(), std::string(c.expected).size()) << c.name;
    }
}

TEST(ZKString, SplitAndTokenize) {
    using V = std::vector<std::string>;
    // Split treats the separator as one unit and keeps empty pieces, except for an empty last one:
    // "a,,b," gives "a", "" and "b", and ",," gives two pieces. A single space is special: it
    // splits at runs of whitespace, including tabs and line ends, and yields no empty words.
    // Tokenize reads its argument as a set of characters and drops empty tokens. With an empty
    // separator either one returns the text as a single piece.
    struct {
        const char* name;
        bool tokenize;
        cZKString text;
        const char* separator;
        V expected;
    } cases[] = {
        {"empty pieces kept", false, cZKString("a,,b,"), ",", V{"a", "", "b"}},
        {"leading separator", false, cZKString(",a"), ",", V{"", "a"}},
        {"multi-byte separator", false, cZKString("a<>b<>c"), "<>", V{"a", "b", "c"}},
        {"words", false, cZKString("  a   b "), " ", V{"a", "b"}},
        {"words with tabs and lines", false, cZKString("a\tb\r\nc"), " ", V{"a", "b", "c"}},
        {"no separator in text", false, cZKString("abc"), ",", V{"abc"}},
        {"empty text", false, Unset(), ",", V{}},
        {"only separators", false, cZKString(",,"), ",", V{"", ""}},
        {"empty separator", false, cZKString("a,b"), "", V{"a,b"}},
        {"tokens", true, cZKString(",,a,;b;"), ",;", V{"a", "b"}},
        {"tokens plain", true, cZKString("a b"), " ", V{"a", "b"}},
        {"only delimiters", true, cZKString(";;;"), ";", V{}},
        {"no delimiters", true, cZKString("abc"), "", V{"abc"}},
        {"empty text tokens", true, Unset(), ",", V{}},
    };
    for (const auto& c : cases) {
        std::vector<cZKString> out;
        // Both methods append to the vector and leave what it holds, so a caller reusing one has
        // to clear it first. The marker must still be at the front afterwards and is removed
        // before the comparison.
        out.emplace_back("previous");
        const bool grew = c.tokenize ? c.text.Tokenize(out, c.separator) : c.text.Split(out, c.separator);
        V got = Texts(out);
        ASSERT_EQ(got.front(), "previous") << c.name;
        got.erase(got.begin());
        EXPECT_EQ(got, c.expected) << c.name;
        // The return value tells whether anything was added. A single empty piece counts as added,
        // while empty text, or text made only of delimiters in Tokenize, returns false.
        EXPECT_EQ(grew, !c.expected.empty()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, Modification) {
    // Trim strips whitespace at both ends together with the given character, in any mixture: "xx a
    // x" trimmed of 'x' leaves "a". A NUL replacement in ReplaceChar, or a null string in
    // ReplaceCharWithString, deletes the character. Inserted text is not scanned again, so "&&&"
    // becomes three "&amp;" and stops there. Upper-casing changes ASCII letters only, which keeps
    // the bytes of UTF-8 characters intact. Truncate can shorten but not lengthen.
    struct {
        const char* name;
        std::function<cZKString()> run;
        const char* expected;
    } cases[] = {
        {"Trim", [] { cZKString s(" \t a b \r\n"); s.Trim(' '); return s; }, "a b"},
        {"Trim all", [] { cZKString s("   "); s.Trim(' '); return s; }, ""},
        {"Trim char", [] { cZKString s("xx a x"); s.Trim('x'); return s; }, "a"},
        {"ReplaceChar quote", [] { return cZKString("\"hi\"").ReplaceChar('"', '\0'); }, "hi"},
        {"ReplaceChar remove", [] { return cZKString("xxa").ReplaceChar('x', '\0'); }, "a"},
        {"ReplaceChar swap", [] { return cZKString("a.b.c").ReplaceChar('.', '/'); }, "a/b/c"},
        {"ReplaceCharWithString", [] { cZKString s("a,b"); s.ReplaceCharWithString(',', ", "); return s; }, "a, b"},
        {"ReplaceCharWithString null", [] { cZKString s("a,b,"); s.ReplaceCharWithString(',', nullptr); return s; },
         "ab"},
        {"ReplaceCharWithString grows", [] { cZKString s("&&&"); s.ReplaceCharWithString('&', "&amp;"); return s; },
         "&amp;&amp;&amp;"},
        {"MakeUpper", [] { cZKString s("abZ1\xC3\xA9"); s.MakeUpper(); return s; }, "ABZ1\xC3\xA9"},
        {"MakeLower", [] { cZKString s("ABz1"); s.MakeLower(); return s; }, "abz1"},
        {"ToUpper", [] { return cZKString("mixed Case").ToUpper(); }, "MIXED CASE"},
        {"ToLower", [] { return cZKString("mixed Case").ToLower(); }, "mixed case"},
        {"Truncate", [] { cZKString s("hello"); s.Truncate(2); return s; }, "he"},
        {"Truncate beyond", [] { cZKString s("hello"); s.Truncate(9); return s; }, "hello"},
    };
    for (const auto& c : cases) {
        const cZKString r = c.run();
        EXPECT_EQ(Str(r), c.expected) << c.name;
        EXPECT_EQ(r.Length(), std::strlen(c.expected)) << c.name;
    }
    // Replacing in an unset string must not allocate: it has nothing to replace and stays unset.
    cZKString unset;
    unset.ReplaceCharWithString('a', "b");
    EXPECT_TRUE(unset.IsUnset());
}

TEST(ZKString, AppendingAndAliasing) {
    cZKString s;
    s.AppendChar('a');
    s.Append("bc");
    // Null sources are ignored, even at the AppendBytes call below that gives a length of 3. The
    // embedded NUL is kept, so the total is 1 + 2 + 4 + 1 + 1 = 9 bytes.
    s.Append(nullptr);
    s.AppendBytes("de\0f", 4);
    s.AppendBytes(nullptr, 3);
    s += cZKString("g");
    s += "h";
    EXPECT_EQ(Str(s), std::string("abcde\0fgh", 9));

    // Sources inside the string itself survive regrowth.
    cZKString self("0123456789");
    // Doubles 10 bytes six times, 10 * 64 = 640. When the buffer has to grow, the source is the
    // old buffer, so it must not be released before its bytes are copied. The loop below would
    // show damage, since byte i has to be the digit i % 10.
    for (int i = 0; i < 6; ++i) self.AppendString(self);
    EXPECT_EQ(self.Length(), 640u);
    for (size_t i = 0; i < self.Length(); ++i) ASSERT_EQ(self.At(i), static_cast<char>('0' + i % 10)) << i;
    cZKString tail("abcdef");
    // The source "def" starts inside the target and ends at its terminator. Appending overwrites
    // that terminator, so the length has to be measured before any byte is copied.
    tail.Append(tail.GetString() + 3);
    EXPECT_EQ(Str(tail), "abcdefdef");
    cZKString slice("abcdef");
    // Source bytes 2 to 4 and target bytes 0 to 2 share byte 2, so the copy has to allow for
    // overlapping ranges.
    slice.Assign(slice.GetString() + 2, 3);
    EXPECT_EQ(Str(slice), "cde");
    cZKString head("abcdef");
    // Source and target are the same address here; only the length and the terminator change.
    head.Assign(head.GetString(), 2);
    EXPECT_EQ(Str(head), "ab");

    EXPECT_EQ(Str(cZKString("a") + cZKString("b")), "ab");
    EXPECT_EQ(Str(cZKString("a") + "b"), "ab");
    // The left operand is a plain C string, so this needs an operator+ outside the class.
    EXPECT_EQ(Str("a" + cZKString("b")), "ab");
    EXPECT_EQ(Str(cZKString("a") + static_cast<const char*>(nullptr)), "a");
    // Reading past the end gives NUL and does not touch memory outside the text.
    EXPECT_EQ(cZKString("x").At(5), '\0');
}

TEST(ZKString, GrowthKeepsRoomAndMultiplesOfEight) {
    cZKString unset;
    // An unset string has no buffer to fall back on, so a request for nothing fails and allocates
    // nothing.
    EXPECT_FALSE(unset.Reserve(0)) << "a zero request without a buffer fails";
    EXPECT_TRUE(unset.IsUnset());
    EXPECT_TRUE(unset.Reserve(13));
    // 13 bytes are rounded up to the next multiple of 8, which is 16.
    EXPECT_EQ(unset.Capacity(), 16u);

    cZKString s;
    // Appends one byte at a time across many regrowths and checks the invariants after each: the
    // capacity is a multiple of 8, it is greater than the length so the terminator fits, and the
    // byte after the text is NUL.
    for (int i = 0; i < 5000; ++i) {
        s.AppendChar(static_cast<char>('a' + i % 26));
        ASSERT_EQ(s.Capacity() % 8, 0u);
        ASSERT_LT(s.Length(), s.Capacity());
        ASSERT_EQ(s.GetString()[s.Length()], '\0');
    }
    const size_t before = s.Capacity();
    s.Clear();
    EXPECT_EQ(s.Capacity(), before);
    // The buffer already holds more than 5000 bytes. Only the lower bound is checked, which leaves
    // open whether Reserve may shrink it.
    EXPECT_TRUE(s.Reserve(100));
    EXPECT_GE(s.Capacity(), 100u);

    // Grow fits the request exactly; a zero request keeps room for the terminator.
    cZKString eight("12345678");
    // Eight bytes plus the terminator are 9, rounded up to 16. Growing by 9 then needs at least 8
    // + 9 = 17, rounded up to 24. The request is added to the length and not to the old capacity,
    // which would have given 32.
    EXPECT_TRUE(eight.Grow(0));
    EXPECT_EQ(eight.Capacity(), 16u);
    EXPECT_EQ(Str(eight), "12345678");
    EXPECT_TRUE(eight.Grow(9));
    EXPECT_EQ(eight.Capacity(), 24u);
    EXPECT_FALSE(cZKString().Grow(0));

    // Writing straight into the buffer, then setting the length.
    cZKString direct(size_t{16});
    // Bytes written through GetBuffer do not change the length, so SetLength has to follow before
    // the string shows them.
    std::memcpy(direct.GetBuffer(), "raw", 3);
    direct.SetLength(3);
    EXPECT_EQ(Str(direct), "raw");
    // The largest length that fits is capacity minus 1, because the terminator needs a byte. A
    // larger value is refused and the old length stays.
    direct.SetLength(direct.Capacity());  // does not fit: unchanged
    EXPECT_EQ(direct.Length(), 3u);
}

TEST(ZKString, AssignInt32Bytes) {
    // The four bytes are written lowest first: 0x01020304 becomes 04 03 02 01. Zero still gives a
    // length of 4, made of NUL bytes, so the result is not an empty string.
    struct {
        int32 value;
        unsigned char bytes[4];
    } cases[] = {{0x01020304, {4, 3, 2, 1}}, {-1, {0xFF, 0xFF, 0xFF, 0xFF}}, {0, {0, 0, 0, 0}}};
    for (const auto& c : cases) {
        // Starts with longer text to show that the four bytes replace it and that the length
        // shrinks to match.
        cZKString s("previous text");
        s.AssignInt32Bytes(c.value);
        ASSERT_EQ(s.Length(), 4u);
        EXPECT_EQ(std::memcmp(s.GetString(), c.bytes, 4), 0) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, Formatting) {
    // The largest 64-bit value: with its 20 digits, an argument narrowed to 32 bits on the way
    // would show at once.
    const uint64 big = 18446744073709551615ull;
    cZKString f = cZKString::Formatted("%s-%" PRIu64 "-%zu", "a", big, size_t{7});
    EXPECT_EQ(Str(f), "a-18446744073709551615-7");

    cZKString s("old text that is longer");
    s.Format("%d", 42);
    EXPECT_EQ(Str(s), "42");
    // The argument points into the buffer that is about to be overwritten, so the result has to be
    // complete before the old text goes away.
    s.Format("[%s]", s.GetString());  // the argument is the string itself
    EXPECT_EQ(Str(s), "[42]");
    // Both arguments must read the text as it was before the call: "[42]" followed by "[42]|[42]".
    s.AppendFormat("%s|%s", s.GetString(), s.GetString());
    EXPECT_EQ(Str(s), "[42][42]|[42]");

    // With its brackets the result is 10002 bytes and the string starts without a buffer, so the
    // room must come from the measured length of the output.
    std::string longText(10000, 'q');
    cZKString l;
    l.AppendFormat("<%s>", longText.c_str());
    EXPECT_EQ(Str(l), "<" + longText + ">");

    // FormatV with a size smaller than the text: cut, and the length matches what is held.
    struct cHelper {
        // FormatV wants a va_list, which only a variadic function can create. The macro's numbers
        // are the positions, counted from 1, of the format and of the first argument to match
        // against it.
        ZK_PRINTF(3, 4) static void Run(cZKString& t, size_t size, const char* fmt, ...) {
            va_list args;
            va_start(args, fmt);
            t.FormatV(fmt, size, args);
            va_end(args);
        }
    };
    cZKString cut(size_t{32});
    // The size includes the terminator, so 4 leaves room for three characters.
    cHelper::Run(cut, 4, "%s", "abcdefgh");
    EXPECT_EQ(Str(cut), "abc");
    // The temporary std::string lives until the end of the full statement, so the pointer stays
    // valid during the call. 100 characters do not fit a buffer made for 32; the checks below ask
    // only that the length stays inside the buffer and matches the terminator.
    cHelper::Run(cut, 1000, "%s", std::string(100, 'x').c_str());  // size clamped to the buffer
    EXPECT_LT(cut.Length(), cut.Capacity());
    EXPECT_EQ(cut.Length(), strlen(cut.GetString()));
}

TEST(ZKString, RandomLetters) {
    cZKString s("pre");
    // Appends after the existing text: 3 + 1000 = 1003. The loop starts at 3 to skip "pre".
    s.AppendRandomLetters(1000);
    ASSERT_EQ(s.Length(), 1003u);
    std::set<char> seen;
    for (size_t i = 3; i < s.Length(); ++i) {
        const char c = s.At(i);
        // The range ends at 'Y' and 'y', so there are 50 possible letters and 'Z' and 'z' must not
        // appear.
        ASSERT_TRUE((c >= 'A' && c <= 'Y') || (c >= 'a' && c <= 'y')) << "byte " << static_cast<int>(c);
        seen.insert(c);
    }
    // If the draw is even, a given letter is missing from 1000 draws with a chance of 0.98 to the
    // power of 1000, about 2 in a billion. More than 40 of 50 therefore leaves a wide margin
    // against chance failures.
    EXPECT_GT(seen.size(), 40u) << "both cases and most letters occur";
    cZKString other;
    other.AppendRandomLetters(32);
    cZKString again;
    again.AppendRandomLetters(32);
    // Two results of 32 letters are practically sure to differ, unless the generator starts from
    // the same state on each call.
    EXPECT_TRUE(other != again);
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, NumberConversions) {
    // The whole text must be a number: leading space is skipped, but anything after the digits
    // gives 0. ToUint32 wraps a negative value, so "-5" is 4294967296 - 5 = 4294967291, as long as
    // the magnitude fits 32 bits; a larger one gives 4294967295 whatever the sign. ToInt32 clamps
    // to its range instead, so "-2147483649" is INT32_MIN there and 2147483647 unsigned. Base 0
    // takes the base from the prefix, making "010" 8. A result of 0 can mean zero or failure.
    struct {
        const char* text;
        int base;
        uint32 u32;
        int32 i32;
    } cases[] = {
        {"12", 10, 12, 12},
        {"12x", 10, 0, 0},
        {"ff", 16, 255, 255},
        {"0x1F", 16, 31, 31},
        {"010", 0, 8, 8},
        {"", 10, 0, 0},
        {" 7", 10, 7, 7},
        {"7 ", 10, 0, 0},
        {"+9", 10, 9, 9},
        {"-5", 10, 4294967291u, -5},
        {"4294967295", 10, 4294967295u, INT32_MAX},
        {"4294967296", 10, 4294967295u, INT32_MAX},
        {"-4294967295", 10, 1u, INT32_MIN},
        {"-4294967296", 10, 4294967295u, INT32_MIN},
        {"99999999999999999999999", 10, 4294967295u, INT32_MAX},
        {"2147483647", 10, 2147483647u, INT32_MAX},
        {"2147483648", 10, 2147483648u, INT32_MAX},
        {"-2147483648", 10, 2147483648u, INT32_MIN},
        {"-2147483649", 10, 2147483647u, INT32_MIN},
        {"ffffffff", 16, 4294967295u, INT32_MAX},
        {"-", 10, 0, 0},
        {"abc", 10, 0, 0},
    };
    for (const auto& c : cases) {
        const cZKString s(c.text);
        EXPECT_EQ(s.ToUint32(c.base), c.u32) << "ToUint32 " << c.text;
        EXPECT_EQ(s.ToInt32(c.base), c.i32) << "ToInt32 " << c.text;
    }
    EXPECT_EQ(cZKString().ToUint32(10), 0u);
    EXPECT_EQ(cZKString("12\0", size_t{3}).ToUint32(10), 0u) << "a NUL after the number is a byte too";

    // The 64-bit form keeps 4294967296, where ToUint32 stops at its maximum, and saturates in the
    // same way one step past its own limit.
    struct {
        const char* text;
        uint64 value;
    } wide[] = {{"18446744073709551615", 18446744073709551615ull},
                {"18446744073709551616", 18446744073709551615ull},
                {"4294967296", 4294967296ull},
                {"1 ", 0}};
    for (const auto& c : wide) EXPECT_EQ(cZKString(c.text).ToUint64(10), c.value) << c.text;

    EXPECT_FLOAT_EQ(cZKString("1.5").ToFloat(), 1.5f);
    EXPECT_FLOAT_EQ(cZKString("-2e3").ToFloat(), -2000.0f);
    // The float form follows the same rule: a trailing 'f' makes the whole text invalid and gives
    // exactly 0, not 1.5.
    EXPECT_EQ(cZKString("1.5f").ToFloat(), 0.0f);
    EXPECT_EQ(cZKString().ToFloat(), 0.0f);
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, HashFollowsEveryChange) {
    // Lists operations after which a cached hash must no longer be used. The Reserve row first
    // writes a byte through GetBuffer, so that a stale hash would differ from the right one. A new
    // method that alters the text belongs in this table.
    struct {
        const char* name;
        std::function<void(cZKString&)> change;
    } changes[] = {
        {"AppendChar", [](cZKString& s) { s.AppendChar('x'); }},
        {"Append", [](cZKString& s) { s.Append("yz"); }},
        {"AppendFormat", [](cZKString& s) { s.AppendFormat("%d", 5); }},
        {"Assign", [](cZKString& s) { s.Assign("other"); }},
        {"operator=", [](cZKString& s) { s = cZKString("copy"); }},
        {"Format", [](cZKString& s) { s.Format("f%d", 1); }},
        {"Trim", [](cZKString& s) { s.Trim('b'); }},
        {"MakeUpper", [](cZKString& s) { s.MakeUpper(); }},
        {"MakeLower", [](cZKString& s) { s.MakeLower(); }},
        {"Truncate", [](cZKString& s) { s.Truncate(1); }},
        {"ReplaceCharWithString", [](cZKString& s) { s.ReplaceCharWithString('a', "AA"); }},
        {"SetLength", [](cZKString& s) { s.SetLength(2); }},
        {"AssignInt32Bytes", [](cZKString& s) { s.AssignInt32Bytes(7); }},
        {"Clear", [](cZKString& s) { s.Clear(); }},
        {"Reserve", [](cZKString& s) { s.GetBuffer()[0] = 'q', s.Reserve(64); }},
    };
    for (const auto& c : changes) {
        cZKString s("abcab", true);
        const uint32 before = s.PeekHash();
        // A length of 0 makes HashString read up to the terminator, so this equals the hash over
        // all five bytes.
        EXPECT_EQ(before, HashString("abcab", 0));
        c.change(s);
        EXPECT_EQ(s.GetHash(), HashString(s.GetString(), s.Length())) << c.name;
        // MakeLower leaves "abcab" as it is, so its hash must stay equal; a change is demanded
        // only where the text changed.
        if (Str(s) != "abcab") {
            EXPECT_NE(s.GetHash(), before) << c.name;
        }
    }

    // The hash is cached: bytes written behind the string's back are not seen until an
    // operation that changes the text.
    cZKString cached("abc");
    // A literal number fixes the hash function itself. Comparing only with HashString would still
    // pass if that function changed.
    EXPECT_EQ(cached.GetHash(), 193485963u);
    cached.GetBuffer()[0] = 'x';
    EXPECT_EQ(cached.GetHash(), 193485963u);
    EXPECT_EQ(cached.PeekHash(), 193485963u);
    // The length is the same as before, yet the call drops the cached hash. After writing into the
    // buffer directly, this is how a caller makes the new bytes count.
    cached.SetLength(3);
    EXPECT_EQ(cached.GetHash(), HashString("xbc", 0));

    // PeekHash computes without storing.
    cZKString peek("abc");
    EXPECT_EQ(peek.PeekHash(), 193485963u);
    peek.GetBuffer()[0] = 'x';
    // The second call sees the changed byte, which proves that the first stored nothing. Above,
    // PeekHash returned the old value because GetHash had already cached it.
    EXPECT_EQ(peek.PeekHash(), HashString("xbc", 0));

    // Unset and empty share the hash 0 although they are not equal, so a hash match alone does not
    // decide equality.
    EXPECT_EQ(cZKString().GetHash(), 0u);
    EXPECT_EQ(EmptyWithBuffer().GetHash(), 0u);
    cZKString withNul("ab\0c", size_t{4});
    EXPECT_EQ(withNul.GetHash(), HashString("ab\0c", 4)) << "the whole length is hashed";
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, Utf16RoundTrips) {
    // Rows cover one to four UTF-8 bytes per character. Those above U+FFFF take two UTF-16 units,
    // so U+1F600 and "!" are three units in all.
    struct {
        const char* utf8;
        std::u16string utf16;
    } cases[] = {
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC 5", u"\u20AC 5"},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
    };
    for (const auto& c : cases) {
        cZKString s(c.utf8);
        // Building the u16string from the bare pointer relies on GetWide ending its text with a
        // zero unit.
        EXPECT_EQ(std::u16string(s.GetWide()), c.utf16) << c.utf8;
        cZKString back;
        // Takes an explicit unit count, while the assignment below finds the end by the zero unit.
        // Both must give back the original bytes.
        back.AssignWide(c.utf16.c_str(), c.utf16.size());
        EXPECT_EQ(Str(back), c.utf8);
        cZKString assigned;
        assigned = c.utf16.c_str();
        EXPECT_EQ(Str(assigned), c.utf8);
    }

    const char* invalid[] = {
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong slash
        "\x80",              // lone continuation byte
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "ok\xE2\x82",        // cut short
        "\xFF",
    };
    for (const char* bad : invalid) {
        cZKString s(bad);
        // Conversion is all or nothing: for "ok" followed by a cut character, not even "ok" is
        // returned. The pointer is still not null, so a caller can read it without a check but
        // cannot tell bad input from empty text.
        const char16_t* w = s.GetWide();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w[0], 0) << "invalid input gives an empty wide text";
    }
    cZKString unset;
    ASSERT_NE(unset.GetWide(), nullptr);
    EXPECT_EQ(unset.GetWide()[0], 0);

    // Unpaired surrogates become U+FFFD.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    cZKString repl;
    repl = lone;
    // The literal is split because 'b' is a hexadecimal digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(Str(repl), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

    cZKString cleared("x");
    cleared = static_cast<const char16_t*>(nullptr);
    EXPECT_EQ(cleared.Length(), 0u);
    cleared.AssignWide(u"", 0);
    EXPECT_EQ(cleared.Length(), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(ZKString, UrlAndXmlCodecs) {
    // UrlEncode writes a space as '+' and uses lower-case hex; UriEncode writes %20 and upper-case
    // hex. UrlDecode reads both forms, drops a '%' that has fewer than two characters after it,
    // and leaves "%zz" alone. XmlEscape(true) removes apostrophes where false writes &apos;.
    // XmlUnescape knows its entity names in lower case only; for anything else it drops just the
    // '&', so "&LT;" becomes "LT;".
    struct {
        const char* name;
        std::function<cZKString(const cZKString&)> op;
        const char* in;
        const char* out;
    } cases[] = {
        {"UrlEncode", [](const cZKString& s) { return s.UrlEncode(); }, "a b/~", "a+b%2f~"},
        {"UrlEncode keeps", [](const cZKString& s) { return s.UrlEncode(); }, "Az09-_.~", "Az09-_.~"},
        {"UrlEncode high bytes", [](const cZKString& s) { return s.UrlEncode(); }, "\xC3\xA9&=", "%c3%a9%26%3d"},
        {"UriEncode", [](const cZKString& s) { return s.UriEncode(); }, "a b/~", "a%20b%2F~"},
        {"UriEncode high bytes", [](const cZKString& s) { return s.UriEncode(); }, "\xC3\xA9+", "%C3%A9%2B"},
        {"UrlDecode", [](const cZKString& s) { return s.UrlDecode(); }, "a+b%2F%4", "a b/4"},
        {"UrlDecode lower hex", [](const cZKString& s) { return s.UrlDecode(); }, "%c3%a9", "\xC3\xA9"},
        {"UrlDecode trailing %", [](const cZKString& s) { return s.UrlDecode(); }, "ab%", "ab"},
        {"UrlDecode not hex", [](const cZKString& s) { return s.UrlDecode(); }, "%zz1", "%zz1"},
        {"XmlEscape", [](const cZKString& s) { return s.XmlEscape(false); }, "a<b>&'c'", "a&lt;b&gt;&amp;&apos;c&apos;"},
        {"XmlEscape strip", [](const cZKString& s) { return s.XmlEscape(true); }, "a<b>&'c'", "a&lt;b&gt;&amp;c"},
        {"XmlEscape quote", [](const cZKString& s) { return s.XmlEscape(false); }, "\"q\"", "&quot;q&quot;"},
        {"XmlUnescape", [](const cZKString& s) { return s.XmlUnescape(); }, "&lt;b&gt;&unknown;", "<b>unknown;"},
        {"XmlUnescape all", [](const cZKString& s) { return s.XmlUnescape(); }, "&amp;&apos;&quot;", "&'\""},
        {"XmlUnescape cut entity", [](const cZKString& s) { return s.XmlUnescape(); }, "a&lt", "alt"},
        {"XmlUnescape case", [](const cZKString& s) { return s.XmlUnescape(); }, "&LT;", "LT;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Str(c.op(cZKString(c.in))), c.out) << c.name;

    // Every byte survives both URL forms and the XML escape.
    std::string all;
    // Starts at 1, which leaves NUL out. The set includes '+', '%' and space, so the round trip
    // works only if the encoder escapes a literal '+'; the decoder would turn it into a space.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const cZKString source(all.data(), all.size());
    EXPECT_EQ(Str(source.UrlEncode().UrlDecode()), all);
    EXPECT_EQ(Str(source.UriEncode().UrlDecode()).size(), all.size());
    EXPECT_EQ(Str(source.XmlEscape(false).XmlUnescape()), all);
    EXPECT_EQ(cZKString().UrlEncode().Length(), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(ZKStringJson, AssignAndAppendCompact) {
    Json::Value v;
    v["a"] = 1;
    v["b"][0] = true;
    v["b"][1] = Json::Value();
    v["c"] = "x\"y";
    cZKString s;
    s.AssignJson(v);
    // Compact output has no spaces or line end, members come in key order, an explicit null is
    // written as null, and the quote inside the string is escaped.
    EXPECT_EQ(Str(s), "{\"a\":1,\"b\":[true,null],\"c\":\"x\\\"y\"}");
    EXPECT_EQ(Str(cZKString(v)), Str(s));
    cZKString pre("data=");
    pre.AppendJson(Json::Value(3));
    EXPECT_EQ(Str(pre), "data=3");

    Json::Value back;
    ASSERT_TRUE(s.ToJson(back));
    EXPECT_EQ(back, v);
}

TEST(ZKStringJson, ParseResults) {
    // A recognizable start value shows whether ToJson wrote to its output. For unset or empty text
    // it returns false, does not throw and leaves the value alone.
    Json::Value out("untouched");
    EXPECT_FALSE(cZKString().ToJson(out));
    EXPECT_FALSE(EmptyWithBuffer().ToJson(out));
    EXPECT_EQ(out, Json::Value("untouched"));

    // The parser accepts comments, so this reads more than strict JSON. The line end matters,
    // since the comment would otherwise swallow the closing brace.
    EXPECT_TRUE(cZKString("{\"k\": [1, 2] // note\n}").ToJson(out));
    EXPECT_EQ(out["k"][1].asInt(), 2);
    EXPECT_TRUE(cZKString("42").ToJson(out)) << "any value as root";
    EXPECT_EQ(out.asInt(), 42);
}

TEST(ZKStringJson, BadTextThrowsAndLogsNoText) {
    // The second column is a piece of the input that must not turn up in the log. The rows fail in
    // different ways, because a parser's error message may quote the token it stopped at, such as
    // the malformed number.
    struct {
        const char* text;
        const char* secret;
    } cases[] = {
        {"{bad", "bad"},
        {"{\"access_token\":\"s3cr3tV4lue\" \"x\"}", "s3cr3tV4lue"},
        {"[31415e]", "31415"},
    };
    for (const auto& c : cases) {
        // Created before the call so that the lines logged during the parse are collected, and
        // local to the loop so that each row starts with an empty list.
        cLogCapture log;
        Json::Value out("untouched");
        // Written as try and catch instead of EXPECT_THROW because the message is checked too.
        // Callers get a fixed text, and the details have to be looked up in the log.
        try {
            cZKString(c.text).ToJson(out);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "parsing failed");
        }
        // A failed parse must not leave a half-filled value behind: the output is still the one
        // set before the call.
        EXPECT_EQ(out, Json::Value("untouched"));
        bool sawParsingFailed = false;
        for (const auto& l : log.lines) {
            EXPECT_EQ(l.level, 6u);
            EXPECT_EQ(l.channel, static_cast<uint32>(kLogNETW));
            EXPECT_EQ(l.text.find(c.secret), std::string::npos) << "logged the text: " << l.text;
            // Requires the message to be passed as an argument to a fixed format, not pasted into
            // it. Matching the final text alone would miss that difference.
            if (l.format == "cZKString::ToJson() - %s" && l.text == "cZKString::ToJson() - parsing failed")
                sawParsingFailed = true;
        }
        EXPECT_TRUE(sawParsingFailed) << c.text;
        // For "{bad" the log must contain "4 bytes". The length helps to find the input without
        // showing any of it.
        EXPECT_TRUE(log.Contains(std::to_string(std::strlen(c.text)) + " bytes")) << "the length is logged";
    }
}

TEST(ZKStringJson, NestingDeeperThan64IsRefused) {
    // Wraps a string in the given number of arrays. With 63 arrays the string is the 64th nested
    // value and still parses; 200 is far past the limit.
    auto nested = [](int depth) { return std::string(depth, '[') + "\"deepsecret\"" + std::string(depth, ']'); };
    Json::Value out;
    EXPECT_TRUE(cZKString(nested(63).c_str()).ToJson(out));

    cLogCapture log;
    // The sink sees only log lines, while the debug output goes to stderr, so both have to be
    // captured to show that neither contains the text.
    testing::internal::CaptureStderr();
    // Here the parser's own exception type reaches the caller, not the "parsing failed" error that
    // badly formed text gives.
    EXPECT_THROW(cZKString(nested(200).c_str()).ToJson(out), Json::Exception);
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.Contains("cZKString::ToJson() - Json::Exception() "));
    EXPECT_FALSE(log.Contains("deepsecret"));
    EXPECT_EQ(debug.find("deepsecret"), std::string::npos);
    EXPECT_NE(debug.find("cZKString::ToJson() parse failed"), std::string::npos);
}

// The one well-formed UTF-8 check: each row's bytes, the length of the character they start with,
// and whether they are well-formed as a whole.
TEST(Utf8, EveryFormTheRfcForbidsIsRefusedAndEveryOtherTaken) {
    // The bytes are a std::string so that a row can hold a NUL as data. A first length of 0 means
    // no well-formed character starts there, which is also the answer for empty input, although
    // empty input is valid as a whole.
    struct sCase {
        const char* mWhat;
        std::string mBytes;
        size_t mFirstLength;
        bool mValid;
    };
    // Several rows sit on either side of a limit: ED 9F BF is accepted and ED A0 80 refused, F4 8F
    // BF BF accepted and F4 90 80 80 refused. The last row separates the two functions, since its
    // first character is good and only the whole is not.
    const sCase kCases[] = {
        {"empty", "", 0, true},
        {"ascii", "abc", 1, true},
        {"two bytes (e acute)", "\xC3\xA9", 2, true},
        {"three bytes (euro sign)", "\xE2\x82\xAC", 3, true},
        {"four bytes (U+1F600)", "\xF0\x9F\x98\x80", 4, true},
        {"highest (U+10FFFF)", "\xF4\x8F\xBF\xBF", 4, true},
        {"last before the surrogates (U+D7FF)", "\xED\x9F\xBF", 3, true},
        {"a NUL is a character", std::string("\0", 1), 1, true},
        {"overlong two bytes", "\xC0\xAF", 0, false},
        {"overlong three bytes", "\xE0\x80\xAF", 0, false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", 0, false},
        {"surrogate (U+D800)", "\xED\xA0\x80", 0, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, false},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, false},
        {"stray continuation byte", "\x80", 0, false},
        {"cut character", "\xE2\x82", 0, false},
        {"continuation byte missing", "\xE2\x41\xAC", 0, false},
        {"good then cut", "a\xC3", 1, false},
    };
    for (const sCase& c : kCases) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative. The cast lets
        // them be read as 128 to 255.
        const auto* p = reinterpret_cast<const unsigned char*>(c.mBytes.data());
        EXPECT_EQ(ZKUtf8::CharLength(p, c.mBytes.size()), c.mFirstLength) << c.mWhat;
        EXPECT_EQ(ZKUtf8::IsValid(p, c.mBytes.size()), c.mValid) << c.mWhat;
    }
}
