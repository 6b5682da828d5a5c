#pragma once
// The XML reader every XML reader of the system derives from: an event-driven parser that runs a
// byte-wise state machine and reports elements, attributes, text, comments, processing
// instructions and declarations to virtual callbacks. It keeps no document tree.
//
// The accepted language is a small subset of XML: names of ASCII letters, digits, '-', '_', '.'
// and ':'; attribute values in double quotes; the five predefined entities and numeric character
// references; comments, CDATA sections, processing instructions and a DOCTYPE without an
// internal subset. Anything else stops the parse with a numbered error through on_error.
//
// Input mostly comes from the network, so every document is read under limits (nesting depth,
// name length, document size); past a limit the parse stops with an error and a log line.
#include <deque>
#include <map>
#include <string>

#include "zkmemory.h"
#include "zkstream.h"

namespace XMLSP {

typedef std::basic_string<char, std::char_traits<char>, cNewZKSTLAllocator<char>> string;
typedef std::map<string, string, std::less<string>, cNewZKSTLAllocator<std::pair<const string, string>>> tAttributeMap;
typedef std::map<string, string, std::less<string>, cNewZKSTLAllocator<std::pair<const string, string>>> tEntityMap;
typedef std::deque<string, cNewZKSTLAllocator<string>> tTagStack;

// Error codes passed to on_error (code 2 is not used).
enum eError : int32 {
    kErrorOpenTag = 1,               // an element is still open at End
    kErrorOutsideTag = 3,            // a character outside any tag
    kErrorUnexpected = 4,            // an unexpected character inside a construct
    kErrorEntity = 5,                // a bad entity or character reference
    kErrorUnknownElement = 6,        // "<!" followed by something other than DOCTYPE or CDATA
    kErrorNotClosed = 7,             // comment, DOCTYPE, CDATA or processing instruction open at End
    kErrorTagNotFinished = 8,        // End inside a tag
    kErrorSecondRoot = 9,            // an element after a self-closed root
    kErrorTagMismatch = 10,          // an end tag that does not close the innermost open element
    kErrorDocumentNotFinished = 11,  // End inside a declaration or processing instruction
    kErrorTooDeep = 12,              // more open elements than the depth limit
    kErrorNameTooLong = 13,          // an element, attribute or entity name over the name limit
    kErrorTooLarge = 14,             // more bytes than the document limit
};

// Limits every document is read under.
struct cLimits {
    uint32 mMaxDepth = 64;
    uint32 mMaxNameLength = 1024;
    uint64 mMaxDocumentSize = 8ull * 1024 * 1024;
};

class Parser {
public:
    // States of the machine.
    enum eState : uint32 {
        kOutside = 0,       // between top-level constructs
        kText = 1,          // character data inside an element
        kEntity = 2,        // after '&'
        kTagName = 3,       // element name of a start tag
        kEndTag = 4,        // name of an end tag
        kTagStart = 5,      // after '<'
        kAttrName = 6,      // attribute name
        kAttrEquals = 7,    // after '='
        kAttrValue = 8,     // inside a double-quoted attribute value
        kInTag = 9,         // inside a start tag, after the name or an attribute
        kSlash = 10,        // after '/' in a start tag
        kComment = 11,      // comment body
        kBang = 12,         // after "<!"
        kCommentDash = 13,  // after "<!-"
        kDeclaration = 14,  // declaration, or the opening of a CDATA section
        kProcessing = 15,   // processing instruction
        kCData = 16,        // CDATA section body
    };

    Parser();
    virtual ~Parser();

    // Callbacks. The parser ignores the results of the first six.
    virtual bool on_tag_open(string name, const tAttributeMap& attributes);
    // Character data (entities resolved), or the content of a CDATA section.
    virtual bool on_text(string text);
    virtual bool on_tag_close(string name);
    // What lies between "<!--" and "-->".
    virtual bool on_comment(string text);
    // What lies between "<?" and "?>".
    virtual bool on_processing(string text);
    // What lies between "<!" and ">", beginning with "DOCTYPE".
    virtual bool on_declaration(string text);
    // False aborts Begin.
    virtual bool on_document_begin();
    // The result of End.
    virtual bool on_document_end();
    virtual void on_error(int32 code, int32 line, int32 column, string message);

    // Starts a document; one parser may read several, each starting with Begin.
    bool Begin();
    // Runs the machine over what the stream holds. True when the stream is exhausted (even in
    // the middle of a construct), false at the first error. May be called several times.
    bool Feed(cIZKIStream* input);
    // The same over a byte buffer.
    bool FeedBytes(const char* data, size_t size);
    // In state 0: on_document_end's result; otherwise the error of the unfinished construct.
    bool End();
    // Begin, Feed, End; stops at the first step that fails.
    bool Parse(cIZKIStream* input);
    bool ParseBytes(const char* data, size_t size);
    // Begin, FeedFile, End; stops at the first step that fails.
    bool ParseFile(const string& path);
    bool ParseFile(const char* path);
    // Reads a whole file into memory and feeds it. False for a missing, unreadable or empty file
    // (without an error callback), and for a file over the document limit (with one).
    bool FeedFile(const string& path);

    // on_error with the current line and column.
    void ReportError(int32 code, const char* message);

    void SetLimits(const cLimits& limits) { mLimits = limits; }
    const cLimits& GetLimits() const { return mLimits; }
    void SetSkipBlankText(bool skip) { mSkipBlankText = skip ? 1 : 0; }

    int32 GetLine() const { return mLine; }
    int32 GetColumn() const { return mColumn; }
    uint32 GetState() const { return mState; }
    size_t GetDepth() const { return mTagStack.size(); }

protected:
    tEntityMap mEntities;
    int32 mLine = 1;
    int32 mColumn = 0;
    int32 mAfterCR = 0;
    uint8 mRootClosed = 0;
    tTagStack mTagStack;
    tAttributeMap mAttributes;
    uint32 mState = kOutside;
    uint32 mReturnState = kText;
    uint32 mPrevious = 0;
    uint32 mBeforePrevious = 0;
    string mToken;
    string mAttributeName;
    string mTagName;
    string mEntityName;
    uint8 mSkipBlankText = 0;

private:
    // One byte through the line bookkeeping and the machine; false after an error.
    bool HandleByte(uint8 byte);
    bool Step(uint8 c);
    bool Fail(int32 code, const char* message);
    // The same, for a limit: the error and a log line.
    bool Refuse(int32 code, const char* message);
    bool AppendName(string& name, uint8 c);
    bool ResolveEntity();
    bool PushOpenTag();
    bool CloseElement();
    void ReportText();

    cLimits mLimits;
    uint64 mFed = 0;
    // Set by an error: the document is over until the next Begin.
    bool mFailed = false;
};

}  // namespace XMLSP

// The reader of the release feed (an RSS document): it stores the feed's language, each item's
// title, link, guid, publication date, description and enclosure, and the item count in the
// application configuration.
class cZkXmlParser : public XMLSP::Parser {
public:
    enum eReaderState : uint32 {
        kNone = 0,
        kLanguage = 1,
        kItem = 3,
    };
    enum eField : uint32 {
        kFieldNone = 0,
        kFieldTitle = 1,
        kFieldLink = 2,
        kFieldGuid = 3,
        kFieldPubDate = 4,
        kFieldDescription = 5,
        kFieldEnclosure = 6,
    };

    cZkXmlParser();
    ~cZkXmlParser() override;

    bool on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) override;
    bool on_text(XMLSP::string text) override;
    bool on_tag_close(XMLSP::string name) override;
    bool on_comment(XMLSP::string text) override;
    bool on_processing(XMLSP::string text) override;
    bool on_declaration(XMLSP::string text) override;
    bool on_document_begin() override;
    bool on_document_end() override;
    void on_error(int32 code, int32 line, int32 column, XMLSP::string message) override;

    uint32 GetItemCount() const { return mItemCount; }

private:
    // Stores the text under prefix + the current item's index.
    void StoreItemText(const char* prefix, const XMLSP::string& text);

    uint32 mReaderState;
    uint32 mField;
    uint32 mItemCount;
};

// The name of the file that holds the downloaded release feed: the per-user data folder's text
// directly followed by "version_", the service name and ".xml" (so the file lies beside that
// folder). Cut to size - 1 bytes and always terminated; false (buffer untouched) when the folder
// cannot be had. Callers pass 260 bytes.
bool GetVersionXmlPath(char* buffer, size_t size);
// The same from a given folder and service name.
bool FormatVersionXmlPath(const char* folder, const char* serviceName, char* buffer, size_t size);
