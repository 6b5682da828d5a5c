// The XML parser's state machine, its limits, and the release-feed reader over real files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "xmlsp.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkrecord.h"
#include "zktest_support.h"

namespace {

// Copies by pointer and length, so the bytes need no terminator, and the recorder's lists own
// their text whatever the parser later does with its string.
std::string Std(const XMLSP::string& s) { return std::string(s.data(), s.size()); }

// Writes every callback as one line, so a document's reports compare as a list.
class cRecorder : public XMLSP::Parser {
public:
    // Attributes are appended in the map's own iteration order and values are not quoted, so
    // y="two words" reads as y=two words in the recorded line. Expected lists have to be written
    // in that same form.
    bool on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) override {
        std::string line = "open " + Std(name);
        for (const auto& a : attributes) line += " " + Std(a.first) + "=" + Std(a.second);
        mEvents.push_back(line);
        return true;
    }
    bool on_text(XMLSP::string text) override {
        mEvents.push_back("text " + Std(text));
        return true;
    }
    bool on_tag_close(XMLSP::string name) override {
        mEvents.push_back("close " + Std(name));
        return true;
    }
    bool on_comment(XMLSP::string text) override {
        mEvents.push_back("comment " + Std(text));
        return true;
    }
    bool on_processing(XMLSP::string text) override {
        mEvents.push_back("pi " + Std(text));
        return true;
    }
    bool on_declaration(XMLSP::string text) override {
        mEvents.push_back("decl " + Std(text));
        return true;
    }
    // The event is recorded before the answer is given, so a refused begin still leaves "begin" as
    // the last entry. Tests use that to see that nothing was read afterwards.
    bool on_document_begin() override {
        mEvents.push_back("begin");
        return mBeginAnswer;
    }
    bool on_document_end() override {
        mEvents.push_back("end");
        return true;
    }
    // Errors go into a list of their own and never among the events, so a test can check both the
    // reports made before the failure and the absence of "end".
    void on_error(int32 code, int32 line, int32 column, XMLSP::string message) override {
        mErrors.push_back({code, line, column, Std(message)});
    }

    struct cError {
        int32 code;
        int32 line;
        int32 column;
        std::string message;
    };
    std::vector<std::string> mEvents;
    std::vector<cError> mErrors;
    // Answer given to the parser at the start of a document. Setting it to false makes Begin, and
    // everything that goes through it, fail.
    bool mBeginAnswer = true;
};

typedef std::vector<std::string> tEvents;

// A record holding the text, as the network and file readers hand documents over.
tAutoRefCount<cZKRecord> RecordOf(const std::string& text) {
    // Empty text skips the write and yields a record with no bytes, which Parse accepts as an
    // empty document.
    tAutoRefCount<cZKRecord> record = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    if (!text.empty()) record->Write(text.data(), text.size());
    return record;
}

// The local reference keeps the record alive for as long as the parser reads from its stream. The
// recorder is passed by reference, so its events, errors and parser state can be examined after
// the call, or carried into a second document.
bool ParseText(cRecorder& p, const std::string& text) {
    tAutoRefCount<cZKRecord> record = RecordOf(text);
    return p.Parse(record->GetIStream());
}

// Captures the log lines the parser writes.
std::vector<std::string> gLogLines;
// Only lines containing the refusal text are kept, so other logging during a parse does not
// disturb the counts the limit tests compare. The list is global because the sink is a plain
// function and its context pointer is not used here.
void CaptureLog(uint32, uint32, const char* format, va_list args, void*) {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    if (std::strstr(line, "XML document refused") != nullptr) gLogLines.push_back(line);
}

// Scope guard for the log sink. Construction empties the captured lines, so the counts belong to
// the current scope, and destruction sets the sink to null instead of bringing back an earlier
// one. For that reason captures must not be nested: the inner one would end the outer one's
// capture as well.
class cXmlLogCapture {
public:
    cXmlLogCapture() {
        gLogLines.clear();
        ZKSetLogSink(&CaptureLog, nullptr);
    }
    ~cXmlLogCapture() { ZKSetLogSink(nullptr, nullptr); }
};

class cTempDir {
public:
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal. On failure it returns null and the path stays empty.
    cTempDir() {
        char pattern[] = "/tmp/zkxml-XXXXXX";
        const char* made = mkdtemp(pattern);
        mPath = made ? made : "";
    }
    // An empty path means that no folder was made, so there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~cTempDir() {
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned. A parser can therefore open it at once. Binary mode keeps
    // line ends exactly as given.
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = mPath + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Documents that parse: what each one reports.

TEST(XmlParser, WellFormedDocumentsReportTheirParts) {
    // Each row compares the complete event list, so an extra, missing or differently split
    // callback fails it. References are decoded inside the current text run: "1 &lt; 2
    // &amp;&#65;&#x42;" gives the single event "1 < 2 &AB". Comments and CDATA sections end the
    // run, so "x<![CDATA[y]]>z" gives three text events. A self-closing tag reports both an open
    // and a close.
    const struct {
        const char* name;
        std::string text;
        tEvents events;
    } cases[] = {
        {"self-closing child", "<a><b/></a>", {"begin", "open a", "open b", "close b", "close a", "end"}},
        {"blank before slash", "<a><b /></a>", {"begin", "open a", "open b", "close b", "close a", "end"}},
        {"two attributes", "<a x=\"1\" y=\"two words\"></a>", {"begin", "open a x=1 y=two words", "close a", "end"}},
        {"repeated attribute keeps the last", "<a x=\"1\" x=\"2\"/>", {"begin", "open a x=2", "close a", "end"}},
        {"attribute on a self-closing tag", "<a k=\"v\"/>", {"begin", "open a k=v", "close a", "end"}},
        {"entities in text",
         "<a>1 &lt; 2 &amp;&#65;&#x42;</a>",
         {"begin", "open a", "text 1 < 2 &AB", "close a", "end"}},
        {"entities in an attribute", "<a t=\"&quot;x&apos;&gt;\"/>", {"begin", "open a t=\"x'>", "close a", "end"}},
        {"angle brackets in an attribute", "<a t=\"<b>\"/>", {"begin", "open a t=<b>", "close a", "end"}},
        {"blank text between children",
         "<a>\n  <b/>\n</a>",
         {"begin", "open a", "text \n  ", "open b", "close b", "text \n", "close a", "end"}},
        {"blanks between top-level elements",
         " \n<a></a>\t\n<b></b>\n",
         {"begin", "open a", "close a", "open b", "close b", "end"}},
        {"XML declaration",
         "<?xml version=\"1.0\"?><a/>",
         {"begin", "pi xml version=\"1.0\"", "open a", "close a", "end"}},
        {"processing instruction after the root", "<a></a><?x y?>", {"begin", "open a", "close a", "pi x y", "end"}},
        {"empty processing instruction", "<?><a/>", {"begin", "pi ", "open a", "close a", "end"}},
        {"DOCTYPE", "<!DOCTYPE html><a/>", {"begin", "decl DOCTYPE html", "open a", "close a", "end"}},
        {"CDATA", "<a><![CDATA[x<y]]></a>", {"begin", "open a", "text x<y", "close a", "end"}},
        {"brackets inside CDATA", "<a><![CDATA[a]]b]>c]]></a>", {"begin", "open a", "text a]]b]>c", "close a", "end"}},
        {"CDATA cuts a text run",
         "<a>x<![CDATA[y]]>z</a>",
         {"begin", "open a", "text x", "text y", "text z", "close a", "end"}},
        {"comment with a double dash",
         "<a><!-- a -- b --></a>",
         {"begin", "open a", "comment  a -- b ", "close a", "end"}},
        {"comment outside the root",
         "<!--c--><a/><!--d-->",
         {"begin", "comment c", "open a", "close a", "comment d", "end"}},
        {"comment closed right after its opening", "<!--><a/>", {"begin", "comment ", "open a", "close a", "end"}},
        {"comment cuts a text run",
         "<a>x<!--c-->y</a>",
         {"begin", "open a", "text x", "comment c", "text y", "close a", "end"}},
        {"names with every name byte",
         "<ns:a-b_c.1 x:y-z=\"1\"/>",
         {"begin", "open ns:a-b_c.1 x:y-z=1", "close ns:a-b_c.1", "end"}},
        {"empty document", "", {"begin", "end"}},
        {"UTF-8 passes as bytes",
         "<a>gr\xC3\xBC\xC3\x9F</a>",
         {"begin", "open a", "text gr\xC3\xBC\xC3\x9F", "close a", "end"}},
        {"character references become UTF-8",
         "<a>&#233;&#xe9;&#8217;&#128512;</a>",
         {"begin", "open a", "text \xC3\xA9\xC3\xA9\xE2\x80\x99\xF0\x9F\x98\x80", "close a", "end"}},
    };
    // A new recorder for every row keeps events and errors from one document out of the next
    // comparison.
    for (const auto& c : cases) {
        cRecorder p;
        EXPECT_TRUE(ParseText(p, c.text)) << c.name;
        EXPECT_EQ(p.mEvents, c.events) << c.name;
        EXPECT_TRUE(p.mErrors.empty()) << c.name << ": " << (p.mErrors.empty() ? "" : p.mErrors[0].message);
    }
}

// ---------------------------------------------------------------------------------------------
// Documents that fail: the code, the message and where.

TEST(XmlParser, ErrorsCarryTheirCodeMessageAndPlace) {
    // Line and column count from 1 and point at the byte where the parser gave up. In "<a x='1'/>"
    // that is the apostrophe, byte 6. References are judged at their semicolon, so "<a>&nbsp;</a>"
    // fails at column 9 and not at the ampersand in column 4. When input simply stops, the place
    // is that of the last byte read, as with "<a>" at column 3.
    const struct {
        const char* name;
        std::string text;
        int32 code;
        const char* message;
        int32 line;
        int32 column;
    } cases[] = {
        {"text outside a tag", "x", 3, "Unexpected charater outside tag", 1, 1},
        {"apostrophes", "<a x='1'/>", 4, "Unexpected character, expected double quote", 1, 6},
        {"blank before '='", "<a x =\"1\"/>", 4, "Unexpected character in attribute name", 1, 5},
        {"bad byte in a name", "<a$>", 4, "Unexpected character in tag", 1, 3},
        {"bad byte after the name", "<a $>", 4, "Unexpected character in tag, expected attribute or close", 1, 4},
        {"bad byte after a slash", "<a/x>", 4, "Unexpected character in tag level after slash", 1, 4},
        {"bad byte after '<'", "< a>", 4, "Unexpected character at the begining of a tag", 1, 2},
        {"short hex reference", "<a>&#x4;</a>", 5, "Hex entity should have 2 character value", 1, 8},
        {"empty character reference", "<a>&#;</a>", 5, "Empty decimal entity identifier found", 1, 6},
        {"empty entity", "<a>&;</a>", 5, "Empty entity identifier found", 1, 5},
        {"unknown entity", "<a>&nbsp;</a>", 5, "Unknown entity", 1, 9},
        {"reference to NUL", "<a>&#0;</a>", 5, "Invalid character reference", 1, 7},
        {"no digits", "<a>&#X41;</a>", 5, "Invalid character reference", 1, 9},
        {"huge reference", "<a>&#99999999999999999999999;</a>", 5, "Invalid character reference", 1, 29},
        {"surrogate reference", "<a>&#55296;</a>", 5, "Invalid character reference", 1, 11},
        {"'>' in text", "<a>x>y</a>", 4, "Unexpected character '>' in CDATA", 1, 5},
        {"mismatched end tag", "<a></b>", 10, "Tag Mismatch - Closing tag", 1, 7},
        {"blank in an end tag", "<a></a >", 4, "Unexpected character in closing tag", 1, 7},
        {"two self-closed roots", "<a/><b/>", 9, "A second root tag found", 1, 6},
        {"processing instruction inside an element", "<a><?x?></a>", 4, "Unexpected character at the begining of a tag",
         1, 5},
        {"DOCTYPE without a name", "<!DOCTYPE><a/>", 6, "Unknonw element found", 1, 10},
        {"other declaration", "<!ELEMENT a>", 6, "Unknonw element found", 1, 9},
        {"DOCTYPE inside an element", "<a><!DOCTYPE x></a>", 4, "Unexpected character, expected comment or DOCTYPE", 1,
         6},
        {"DOCTYPE after a self-closed root", "<a/><!DOCTYPE x>", 4, "Unexpected character, expected comment or DOCTYPE",
         1, 7},
        {"single dash", "<!-x-->", 4, "Unexpected character, expecting '-' for comment", 1, 4},
        // An end tag with nothing open closes nothing.
        {"end tag at the start", "</a>", 10, "Tag Mismatch - Closing tag", 1, 4},
        {"empty end tag at the start", "</>", 10, "Tag Mismatch - Closing tag", 1, 3},
        {"end tag after the root", "<a></a></a>", 10, "Tag Mismatch - Closing tag", 1, 11},
        // Input that stops in the middle: End names the construct.
        {"open element", "<a>", 1, "Open tag missing close tag", 1, 3},
        {"unfinished tag", "<a", 8, "Tag not finished or is invalid", 1, 2},
        {"unfinished attribute", "<a x=\"1", 8, "Tag not finished or is invalid", 1, 7},
        {"unfinished comment", "<a><!-- x", 7, "Comment, DOCTYPE, CDATA or processing instruction not closed", 1, 9},
        {"unfinished CDATA", "<a><![CDATA[x", 7, "Comment, DOCTYPE, CDATA or processing instruction not closed", 1, 13},
        {"unfinished DOCTYPE word", "<!DOC", 11, "XML document not finished", 1, 5},
        {"unfinished processing instruction", "<?xml", 11, "XML document not finished", 1, 5},
        {"unfinished entity", "<a>&amp", 5, "Entity not finished, missing ';'", 1, 7},
    };
    for (const auto& c : cases) {
        cRecorder p;
        EXPECT_FALSE(ParseText(p, c.text)) << c.name;
        // This has to be an ASSERT because the lines below index the first error. It also checks
        // that one failure is reported once, with no follow-up errors from the same document.
        ASSERT_EQ(p.mErrors.size(), 1u) << c.name;
        EXPECT_EQ(p.mErrors[0].code, c.code) << c.name;
        EXPECT_EQ(p.mErrors[0].message, c.message) << c.name;
        EXPECT_EQ(p.mErrors[0].line, c.line) << c.name;
        EXPECT_EQ(p.mErrors[0].column, c.column) << c.name;
        EXPECT_NE(p.mEvents.back(), "end") << c.name << ": no document end after an error";
    }
}

// Top-level elements closed by end tags may follow one another, whereas "<a/><b/>" in the error
// table is refused with code 9. Both behaviours are pinned, so a change to root handling shows up
// in one of the two tests.
TEST(XmlParser, TwoTopLevelElementsClosedByEndTagsAreAccepted) {
    cRecorder p;
    EXPECT_TRUE(ParseText(p, "<a></a><b></b>"));
    EXPECT_EQ(p.mEvents, (tEvents{"begin", "open a", "close a", "open b", "close b", "end"}));
}

TEST(XmlParser, LineEndsOfEveryKindCountTheSame) {
    for (const char* eol : {"\r\n", "\n", "\r"}) {
        cRecorder p;
        const std::string text = std::string("<a>") + eol + "<b/>" + eol + "x>";
        EXPECT_FALSE(ParseText(p, text));
        ASSERT_EQ(p.mErrors.size(), 1u);
        EXPECT_EQ(p.mErrors[0].line, 3) << "line end " << (eol[0] == '\r' ? "CR" : "LF");
        EXPECT_EQ(p.mErrors[0].column, 2) << "the first byte of a line is column 1";
    }
}

// Index 2 is the text event, after "begin" and "open a". A lone CR is turned into a line feed as
// well, so the text holds no CR in either case.
TEST(XmlParser, ACrLfPairReachesTheTextAsOneLineFeed) {
    cRecorder p;
    EXPECT_TRUE(ParseText(p, "<a>x\r\ny\rz</a>"));
    EXPECT_EQ(p.mEvents[2], "text x\ny\nz");
}

// One byte per Feed puts a boundary inside every multi-byte construct: the "&amp;" reference, the
// comment opening, the "]]>" of the CDATA section. The parser must therefore keep its whole state
// between calls, and must not end a text run merely because a feed ended. The same text is also
// read through Parse and ParseBytes, and all three event lists must agree.
TEST(XmlParser, FeedingInPiecesGivesTheSameReports) {
    const std::string text = "<?xml v?><r k=\"a&amp;b\"><!--c--><x>1 &lt; 2</x><![CDATA[q]]></r>";
    cRecorder whole;
    ASSERT_TRUE(ParseText(whole, text));
    cRecorder pieces;
    ASSERT_TRUE(pieces.Begin());
    for (char c : text) {
        tAutoRefCount<cZKRecord> one = RecordOf(std::string(1, c));
        ASSERT_TRUE(pieces.Feed(one->GetIStream()));
    }
    ASSERT_TRUE(pieces.End());
    EXPECT_EQ(pieces.mEvents, whole.mEvents);
    cRecorder bytes;
    EXPECT_TRUE(bytes.ParseBytes(text.data(), text.size()));
    EXPECT_EQ(bytes.mEvents, whole.mEvents);
}

// The first document fails at "</a>" while "b" is still open, leaving elements on the stack. The
// second parses only if the new start clears that stack and the error state. The lists are emptied
// by hand because they belong to the recorder, which the parser does not reset.
TEST(XmlParser, OneParserReadsSeveralDocuments) {
    cRecorder p;
    EXPECT_FALSE(ParseText(p, "<a><b></a>"));
    p.mEvents.clear();
    p.mErrors.clear();
    EXPECT_TRUE(ParseText(p, "<c/>"));
    EXPECT_EQ(p.mEvents, (tEvents{"begin", "open c", "close c", "end"}));
    EXPECT_TRUE(p.mErrors.empty());
    EXPECT_EQ(p.GetLine(), 1);
}

// A failure is sticky: the later feed is refused although "<a/>" is well formed by itself, and End
// fails too. Neither call adds a second error or a document end, so a caller may keep feeding and
// check the result at the end.
TEST(XmlParser, AFailedDocumentStaysFailedUntilTheNextBegin) {
    cRecorder p;
    ASSERT_TRUE(p.Begin());
    // Error 3 leaves the machine in state 0, where End would otherwise succeed.
    EXPECT_FALSE(p.FeedBytes("x", 1));
    EXPECT_FALSE(p.FeedBytes("<a/>", 4));
    EXPECT_FALSE(p.End());
    EXPECT_EQ(p.mErrors.size(), 1u);
    EXPECT_EQ(p.mEvents, (tEvents{"begin"}));
}

// The first Begin is accepted and "<a>" leaves one element open in the text state. The second must
// ask on_document_begin before it resets anything, otherwise the depth would be 0 here and not 1.
TEST(XmlParser, BeginRefusedByTheDocumentBeginChangesNothing) {
    cRecorder p;
    ASSERT_TRUE(p.Begin());
    ASSERT_TRUE(p.FeedBytes("<a>", 3));
    p.mBeginAnswer = false;
    EXPECT_FALSE(p.Begin());
    EXPECT_EQ(p.GetDepth(), 1u);
    EXPECT_EQ(p.GetState(), XMLSP::Parser::kText);
    EXPECT_FALSE(ParseText(p, "<b/>"));
    EXPECT_EQ(p.mEvents.back(), "begin") << "nothing is read after a refused begin";
}

// The option drops a run only if it is blank throughout and does not trim. "\n\t " and "\r\n"
// vanish, while " x " keeps the blanks on both sides.
TEST(XmlParser, SkipBlankTextLeavesOutBlankRunsOnly) {
    cRecorder p;
    p.SetSkipBlankText(true);
    EXPECT_TRUE(ParseText(p, "<a>\n\t <b> x </b>\r\n</a>"));
    EXPECT_EQ(p.mEvents, (tEvents{"begin", "open a", "open b", "text  x ", "close b", "close a", "end"}));
}

namespace {
// A stream whose reads fail although it claims to hold bytes.
class cBrokenStream : public cZKIStream {
public:
    bool Read(void*, uint64) override { return false; }
    // The count must not be zero, and IsEOF must say false, so that the stream cannot pass for an
    // empty one. An empty document parses successfully, and the failing Read would then not be
    // tested.
    uint64 GetRemaining() const override { return 5; }
    void Rewind() override {}
    uint64 Tell() const override { return 0; }
    bool Skip(uint64) override { return false; }
    bool Seek(uint64) override { return false; }
    bool IsEOF() const override { return false; }
};
}  // namespace

// "begin" is already reported when the read fails, but on_error is not called, since the fault
// lies in the input and not in the document. Callers must look at the return value and cannot rely
// on on_error alone. A null stream gives false in the same way.
TEST(XmlParser, AFailedReadEndsTheFeedWithoutAnErrorReport) {
    cRecorder p;
    tAutoRefCount<cBrokenStream> stream = new ZK_NEW(kMemMisc, "cBrokenStream") cBrokenStream();
    EXPECT_FALSE(p.Parse(stream.Get()));
    EXPECT_TRUE(p.mErrors.empty());
    EXPECT_EQ(p.mEvents, (tEvents{"begin"}));
    EXPECT_FALSE(p.Feed(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Limits

TEST(XmlParser, DefaultLimitsAreThoseOfNetworkInput) {
    // The tests below that never call SetLimits depend on these values: 64 open elements, names of
    // 1024 bytes and documents of 8388608 bytes. Changing a default means changing their sizes
    // too.
    cRecorder p;
    EXPECT_EQ(p.GetLimits().mMaxDepth, 64u);
    EXPECT_EQ(p.GetLimits().mMaxNameLength, 1024u);
    EXPECT_EQ(p.GetLimits().mMaxDocumentSize, 8u * 1024 * 1024);
}

// Checks both sides of the boundary: 64 nested elements pass and the 65th is refused while it is
// being opened, so the missing end tags of the second document play no part.
TEST(XmlParser, NestingDeeperThanTheLimitIsRefused) {
    std::string ok, deep;
    for (int i = 0; i < 64; ++i) ok += "<e>";
    for (int i = 0; i < 64; ++i) ok += "</e>";
    cRecorder p;
    EXPECT_TRUE(ParseText(p, ok)) << "64 open elements are allowed";

    for (int i = 0; i < 65; ++i) deep += "<e>";
    cXmlLogCapture log;
    cRecorder q;
    EXPECT_FALSE(ParseText(q, deep));
    ASSERT_EQ(q.mErrors.size(), 1u);
    EXPECT_EQ(q.mErrors[0].code, XMLSP::kErrorTooDeep);
    EXPECT_EQ(q.mErrors[0].message, "Element nesting too deep");
    // The 64 accepted tags take 3 bytes each, 192 in all. The 65th '<' is column 193 and its name
    // starts at 194, which is where the refusal is reported.
    EXPECT_EQ(q.mErrors[0].column, 64 * 3 + 2);
    // The refused element was not pushed, so the depth stays at the limit and does not go past it.
    EXPECT_EQ(q.GetDepth(), 64u);
    ASSERT_EQ(gLogLines.size(), 1u);
    EXPECT_NE(gLogLines[0].find("Element nesting too deep"), std::string::npos);
}

// A name of exactly 1024 bytes passes as element, attribute and end-tag name, and one byte more is
// refused in each of these places and in an entity.
TEST(XmlParser, NamesLongerThanTheLimitAreRefused) {
    const std::string fits(1024, 'n');
    const std::string over(1025, 'n');
    cRecorder ok;
    EXPECT_TRUE(ParseText(ok, "<" + fits + " " + fits + "=\"v\"></" + fits + ">"));

    // The length check has to come before the meaning of the name is judged. Otherwise the third
    // row would end as a tag mismatch and the fourth as an unknown entity, each with another code.
    const std::string cases[] = {
        "<" + over + "/>",          // element name
        "<a " + over + "=\"v\"/>",  // attribute name
        "<a></" + over + ">",       // end-tag name
        "<a>&" + over + ";</a>",    // entity name
    };
    for (const std::string& text : cases) {
        // Made anew in each pass so that the captured lines are cleared, and the count of one
        // refers to this document alone.
        cXmlLogCapture log;
        cRecorder p;
        EXPECT_FALSE(ParseText(p, text));
        ASSERT_EQ(p.mErrors.size(), 1u);
        EXPECT_EQ(p.mErrors[0].code, XMLSP::kErrorNameTooLong);
        EXPECT_EQ(p.mErrors[0].message, "Name too long");
        EXPECT_EQ(gLogLines.size(), 1u);
    }
}

// The limit is inclusive. "<a>012345678</a>" has 3 + 9 + 4 = 16 bytes and passes, and one more
// digit makes 17 and is refused.
TEST(XmlParser, DocumentsLargerThanTheLimitAreRefused) {
    XMLSP::cLimits limits;
    limits.mMaxDocumentSize = 16;
    cRecorder exact;
    exact.SetLimits(limits);
    EXPECT_TRUE(ParseText(exact, "<a>012345678</a>"));
    EXPECT_TRUE(exact.mErrors.empty());

    cXmlLogCapture log;
    cRecorder over;
    over.SetLimits(limits);
    EXPECT_FALSE(ParseText(over, "<a>0123456789</a>"));
    ASSERT_EQ(over.mErrors.size(), 1u);
    EXPECT_EQ(over.mErrors[0].code, XMLSP::kErrorTooLarge);
    EXPECT_EQ(over.mErrors[0].message, "Document too large");
    EXPECT_EQ(gLogLines.size(), 1u);
}

// The sizes add up to the limit exactly: 3 bytes for "<a>", seven chunks of 1048576, then 1048573
// more, together 8388608. The element is never closed, which does not matter because the next byte
// is refused for size first.
TEST(XmlParser, TheDefaultDocumentLimitIsEightMebibytes) {
    cXmlLogCapture log;
    cRecorder p;
    ASSERT_TRUE(p.Begin());
    ASSERT_TRUE(p.FeedBytes("<a>", 3));
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(p.FeedBytes(chunk.data(), chunk.size()));
    // 3 bytes short of the limit, then one byte over it.
    EXPECT_TRUE(p.FeedBytes(chunk.data(), chunk.size() - 3));
    EXPECT_FALSE(p.FeedBytes("<", 1));
    ASSERT_EQ(p.mErrors.size(), 1u);
    EXPECT_EQ(p.mErrors[0].code, XMLSP::kErrorTooLarge);
    EXPECT_EQ(gLogLines.size(), 1u);
}

// 3 + 5 bytes fill the limit of 8 over two feeds, and the ninth byte is refused although its own
// feed is tiny. The last document is again exactly 8 bytes long, so it passes only if both the
// count and the failed state were reset.
TEST(XmlParser, TheDocumentLimitCountsAcrossFeeds) {
    XMLSP::cLimits limits;
    limits.mMaxDocumentSize = 8;
    cRecorder p;
    p.SetLimits(limits);
    ASSERT_TRUE(p.Begin());
    EXPECT_TRUE(p.FeedBytes("<a>", 3));
    EXPECT_TRUE(p.FeedBytes("xxxxx", 5));
    EXPECT_FALSE(p.FeedBytes("<", 1));
    ASSERT_EQ(p.mErrors.size(), 1u);
    EXPECT_EQ(p.mErrors[0].code, XMLSP::kErrorTooLarge);
    // A new document starts counting again.
    EXPECT_TRUE(p.ParseBytes("<a>x</a>", 8));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(XmlParser, ParseFileReadsARealFile) {
    cTempDir dir;
    const std::string path = dir.Write("doc.xml", "<?xml version=\"1.0\"?>\n<r><i n=\"1\">x</i></r>\n");
    cRecorder p;
    EXPECT_TRUE(p.ParseFile(path.c_str()));
    // The line feeds after the declaration and after the root leave no text events, because blanks
    // outside the top-level elements are not reported.
    EXPECT_EQ(p.mEvents, (tEvents{"begin", "pi xml version=\"1.0\"", "open r", "open i n=1", "text x", "close i",
                                  "close r", "end"}));
}

// Covers a missing file, a file of zero bytes and an empty path. An empty file is a failure here,
// unlike an empty record given to Parse, which reports "begin" and "end" and succeeds. As with a
// failed read, only the return value tells the caller.
TEST(XmlParser, AMissingOrEmptyFileFailsWithoutAnErrorReport) {
    cTempDir dir;
    const std::string empty = dir.Write("empty.xml", "");
    for (const std::string& path : {dir.Path() + "/missing.xml", empty, std::string()}) {
        cRecorder p;
        EXPECT_FALSE(p.ParseFile(path.c_str())) << path;
        EXPECT_EQ(p.mEvents, (tEvents{"begin"})) << path;
        EXPECT_TRUE(p.mErrors.empty()) << path;
    }
}

// The file has 3 + 100 + 4 = 107 bytes against a limit of 64. Had the size been counted only while
// feeding, "open a" would have been reported before the limit was reached, so the lone "begin"
// shows that the check comes first.
TEST(XmlParser, AFileOverTheDocumentLimitIsRefusedBeforeItIsRead) {
    cTempDir dir;
    const std::string path = dir.Write("big.xml", "<a>" + std::string(100, 'x') + "</a>");
    XMLSP::cLimits limits;
    limits.mMaxDocumentSize = 64;
    cXmlLogCapture log;
    cRecorder p;
    p.SetLimits(limits);
    EXPECT_FALSE(p.ParseFile(path.c_str()));
    ASSERT_EQ(p.mErrors.size(), 1u);
    EXPECT_EQ(p.mErrors[0].code, XMLSP::kErrorTooLarge);
    EXPECT_EQ(p.mEvents, (tEvents{"begin"})) << "nothing of the file was parsed";
    EXPECT_EQ(gLogLines.size(), 1u);
}

// The end tag "</c>" meets the open "b" on the second line, so the position shows that lines are
// counted for file input too.
TEST(XmlParser, AFileWithAnErrorStopsBeforeEnd) {
    cTempDir dir;
    const std::string path = dir.Write("bad.xml", "<a>\n<b></c>");
    cRecorder p;
    EXPECT_FALSE(p.ParseFile(path.c_str()));
    ASSERT_EQ(p.mErrors.size(), 1u);
    EXPECT_EQ(p.mErrors[0].code, 10);
    EXPECT_EQ(p.mErrors[0].line, 2);
    EXPECT_NE(p.mEvents.back(), "end");
}

// ---------------------------------------------------------------------------------------------
// The release-feed reader

namespace {

// The two items carry different elements on purpose, so that keys which must stay absent can be
// checked for each. The first has link, guid and pubDate, the second an enclosure. The channel's
// title and link stand before the first item, where a reader that ignores nesting would pick them
// up. The "&amp;" inside CDATA must stay as written, while the one in the second title is decoded.
const char kFeed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<rss version=\"2.0\">\n"
    "<channel>\n"
    "  <title>Chirpadoo releases</title>\n"
    "  <link>https://example.invalid/</link>\n"
    "  <language>en-us</language>\n"
    "  <item>\n"
    "    <title>Chirpadoo 1.2.3.4</title>\n"
    "    <link>https://example.invalid/1.2.3.4</link>\n"
    "    <guid>release-1234</guid>\n"
    "    <pubDate>Mon, 07 Dec 2026 10:00:00 GMT</pubDate>\n"
    "    <description><![CDATA[Fixes &amp; <b>more</b>]]></description>\n"
    "  </item>\n"
    "  <item>\n"
    "    <title>Chirpadoo 1.2.4 &amp; friends</title>\n"
    "    <enclosure url=\"https://example.invalid/c-1.2.4.tar.gz\" length=\"12345\" type=\"application/gzip\"/>\n"
    "    <description>Second</description>\n"
    "  </item>\n"
    "</channel>\n"
    "</rss>\n";

// The reader under test is given no configuration by its caller, so each test installs a new one
// in the framework and then looks up the results there.
class ReleaseFeed : public ::testing::Test {
protected:
    void SetUp() override {
        VQ(cIZKCOM::kCreate);
        mFramework = VQ()->Framework();
        ASSERT_NE(mFramework, nullptr);
        mConfig = cConfig::Create();
        mFramework->SetConfig(mConfig.Get());
    }
    // Goes backwards through the setup: the configuration is taken out of the framework before the
    // fixture drops its own reference, and the framework goes before the singleton.
    void TearDown() override {
        mFramework->SetConfig(nullptr);
        mConfig.Release();
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }

    std::string Text(const char* key) { return mConfig->GetString(cAssetKey::FromText(key)).GetString(); }
    // Tells an absent key from one that was stored, which a lookup with a default value cannot do
    // when both look the same.
    bool Has(const char* key) { return mConfig->IsSwitchPresent(cAssetKey::FromText(key)); }

    // A plain pointer obtained from the singleton. It is good only between SetUp and TearDown,
    // which drops the framework.
    cIFramework* mFramework = nullptr;
    tAutoRefCount<cIConfig> mConfig;
    cTempDir mDir;
};

}  // namespace

// The number at the end of a key is the item's index counted from 0, while the stored total is the
// plain count, so two items give the suffixes 0 and 1 and a total of 2.
TEST_F(ReleaseFeed, AFeedWithTwoItemsLandsInTheConfiguration) {
    const std::string path = mDir.Write("version_chirpadoo.xml", kFeed);
    cZkXmlParser reader;
    ASSERT_TRUE(reader.ParseFile(path.c_str()));
    EXPECT_EQ(reader.GetItemCount(), 2u);

    // The default of 99 differs from every expected value, so a missing key cannot pass for a
    // stored one. This matters most for vqCatDataFiles below, whose stored value is 0.
    EXPECT_EQ(mConfig->GetUint32(cAssetKey::FromText("vqXMLRSSItems"), 99), 2u);
    ASSERT_TRUE(Has("vqCatDataFiles"));
    EXPECT_EQ(mConfig->GetUint32(cAssetKey::FromText("vqCatDataFiles"), 99), 0u);
    EXPECT_EQ(Text("vqCatLanguage"), "en-us");

    const struct {
        const char* key;
        const char* value;
    } expected[] = {
        {"vqRSSTitle0", "Chirpadoo 1.2.3.4"},
        {"vqCatLink0", "https://example.invalid/1.2.3.4"},
        {"vqRSSGuid0", "release-1234"},
        {"vqCatPubDate0", "Mon, 07 Dec 2026 10:00:00 GMT"},
        {"vqCatDesc0", "Fixes &amp; <b>more</b>"},
        {"vqRSSTitle1", "Chirpadoo 1.2.4 & friends"},
        {"vqRSSEnclUrl1", "https://example.invalid/c-1.2.4.tar.gz"},
        {"vqRSSEnclLen1", "12345"},
        {"vqRSSEnclType1", "application/gzip"},
        {"vqCatDesc1", "Second"},
    };
    for (const auto& e : expected) EXPECT_EQ(Text(e.key), e.value) << e.key;
    // The channel's own title and link, and what the second item lacks, are not stored.
    for (const char* absent : {"vqRSSTitle-1", "vqCatLink1", "vqRSSGuid1", "vqCatPubDate1", "vqRSSEnclUrl0"})
        EXPECT_FALSE(Has(absent)) << absent;
}

// The title before the category is stored and the link after it is not, so the order of elements
// within an item matters to this reader. The next item element starts afresh, and the shortened
// item still counts towards the total.
TEST_F(ReleaseFeed, ACategoryEndsTheItemForThisReader) {
    const char feed[] =
        "<rss><channel><item><title>A</title><category>x</category><link>L</link></item>"
        "<item><title>B</title></item></channel></rss>";
    cZkXmlParser reader;
    tAutoRefCount<cZKRecord> record = RecordOf(feed);
    ASSERT_TRUE(reader.Parse(record->GetIStream()));
    EXPECT_EQ(Text("vqRSSTitle0"), "A");
    EXPECT_FALSE(Has("vqCatLink0"));
    EXPECT_EQ(Text("vqRSSTitle1"), "B");
    EXPECT_EQ(mConfig->GetUint32(cAssetKey::FromText("vqXMLRSSItems"), 99), 2u);
}

// The item is still open when "</channel>" arrives, so the parse ends in a mismatch. Values are
// stored as their elements are read, but the totals only when the document is complete. The
// presence of vqXMLRSSItems therefore tells a finished feed from a partial one.
TEST_F(ReleaseFeed, ABrokenFeedStoresNoTotals) {
    const std::string path = mDir.Write("version_x.xml", "<rss><channel><item><title>A</title></channel></rss>");
    cZkXmlParser reader;
    EXPECT_FALSE(reader.ParseFile(path.c_str()));
    EXPECT_EQ(Text("vqRSSTitle0"), "A") << "what was read before the error stays";
    EXPECT_FALSE(Has("vqXMLRSSItems"));
}

// Counts all entries and not just one key, so it also shows that starting a document stores
// nothing by itself.
TEST_F(ReleaseFeed, AMissingFeedFileStoresNothing) {
    cZkXmlParser reader;
    EXPECT_FALSE(reader.ParseFile((mDir.Path() + "/none.xml").c_str()));
    EXPECT_EQ(mConfig->GetCount(), 0u);
}

TEST_F(ReleaseFeed, TheFeedFileLiesBesideTheDataFolder) {
    char buffer[260];
    ASSERT_TRUE(FormatVersionXmlPath("/home/u/Documents/Vornquil/chirpadoo", "chirpadoo", buffer, sizeof buffer));
    // The file name is appended to the folder path without a separator, giving "chirpadoo"
    // directly followed by "version_chirpadoo.xml". The file thus lands next to the folder and not
    // inside it.
    EXPECT_STREQ(buffer, "/home/u/Documents/Vornquil/chirpadooversion_chirpadoo.xml");

    // A name that does not fit is refused rather than cut into another file's name.
    char small[16];
    // Filling the buffer with a known byte makes a partial write visible. The whole path needs 57
    // characters and a terminator, far more than the 16 bytes offered.
    std::memset(small, 'z', sizeof small);
    EXPECT_FALSE(FormatVersionXmlPath("/home/u/Documents/Vornquil/chirpadoo", "chirpadoo", small, sizeof small));
    EXPECT_EQ(small[0], 'z') << "the buffer is left alone";
    EXPECT_FALSE(FormatVersionXmlPath(nullptr, "x", buffer, sizeof buffer));
}

using cEnvGuard = cZKScopedEnv;

TEST_F(ReleaseFeed, TheDownloadedFeedIsReadFromItsFile) {
    // Only Documents is created here. The stream that later writes the feed makes no folders, so
    // the application's folder below Documents must already exist by then, and the path lookup is
    // the call that comes before that write.
    std::filesystem::create_directories(mDir.Path() + "/Documents");
    // HOME leads the lookup into the temporary folder. The two XDG variables are overridden as
    // well, because values from the session running the tests could point the documents folder
    // elsewhere.
    cEnvGuard home("HOME", mDir.Path().c_str());
    cEnvGuard docs("XDG_DOCUMENTS_DIR", nullptr);
    cEnvGuard configHome("XDG_CONFIG_HOME", nullptr);
    // The application name and the service name are set to the same text, so this test does not
    // tell which of them ends up in the folder and which in the file name.
    mConfig->SetString(cAssetKey::FromText("AppName"), "chirpadoo");
    mFramework->SetServiceName("chirpadoo");

    char path[260];
    ASSERT_TRUE(GetVersionXmlPath(path, sizeof path));
    EXPECT_EQ(std::string(path), mDir.Path() + "/Documents/Vornquil/chirpadooversion_chirpadoo.xml");
    std::ofstream(path, std::ios::binary) << kFeed;
    cZkXmlParser reader;
    ASSERT_TRUE(reader.ParseFile(path));
    EXPECT_EQ(mConfig->GetUint32(cAssetKey::FromText("vqXMLRSSItems"), 99), 2u);
}
