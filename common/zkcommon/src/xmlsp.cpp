/*
 * Parses XML one byte at a time as a state machine and hands tags, text, comments and declarations
 * to overridable hooks; a reader on top of it copies a release feed into the application's
 * configuration. Begin resets the state, the Feed functions may then run repeatedly, and End
 * decides whether the document finished; Parse and its variants chain the three. Each byte passes
 * through HandleByte, which counts it and evens out line ends, and then Step, which acts on
 * mState. Fail latches mFailed, so after an error nothing more is taken until Begin.
 */
#include "xmlsp.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "assetkey.h"
#include "zkassert.h"
#include "zkfile.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkprocess.h"
#include "zkrecord.h"

namespace XMLSP {

namespace {

bool IsNameByte(uint8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

// A CR has become a LF by the time a byte is classified.
bool IsBlank(uint8 c) { return c == ' ' || c == '\n' || c == '\t'; }

bool IsBlankText(const string& text) {
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return false;
    return true;
}

// A text shorter than n becomes empty; a plain size() - n would wrap round to a huge size.
void DropLast(string& text, size_t n) { text.resize(text.size() > n ? text.size() - n : 0); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A character reference becomes UTF-8; a code point XML cannot carry gives false.
bool AppendCodePoint(string& out, uint32 cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // 0x20AC becomes E2 82 AC: the top bits give 2 for the lead byte, and the two groups of
        // six bits give 0x02 and 0x2C.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
}

}  // namespace

Parser::Parser() {
    // Constructed in place, not assigned: GCC 12 warns falsely (-Wrestrict) on a short literal
    // assigned to a std::string it inlines.
    for (const auto& [name, text] : {std::pair<const char*, const char*>{"lt", "<"}, {"gt", ">"}, {"amp", "&"},
                                     {"apos", "'"}, {"quot", "\""}})
        mEntities.emplace(name, text);
}

Parser::~Parser() = default;

// By default a hook accepts and ignores its event. Only the results of on_document_begin and
// on_document_end are used; the parser drops those of the other hooks, so returning false from
// on_text does not stop a parse.
bool Parser::on_tag_open(string, const tAttributeMap&) { return true; }
bool Parser::on_text(string) { return true; }
bool Parser::on_tag_close(string) { return true; }
bool Parser::on_comment(string) { return true; }
bool Parser::on_processing(string) { return true; }
bool Parser::on_declaration(string) { return true; }
bool Parser::on_document_begin() { return true; }
bool Parser::on_document_end() { return true; }
void Parser::on_error(int32, int32, int32, string) {}

// Clears the parsing state of a former document, so one Parser can take several in turn;
// mEntities, mLimits and mSkipBlankText are kept. If on_document_begin returns false, nothing is
// reset and the document does not start.
bool Parser::Begin() {
    if (!on_document_begin()) return false;
    mAttributes.clear();
    mTagStack.clear();
    mToken.clear();
    mAttributeName.clear();
    mTagName.clear();
    mEntityName.clear();
    mState = kOutside;
    mReturnState = kText;
    mLine = 1;
    mColumn = 0;
    mAfterCR = 0;
    mRootClosed = 0;
    mPrevious = 0;
    mBeforePrevious = 0;
    mFed = 0;
    mFailed = false;
    return true;
}

// May be called again with the next piece: a tag, name or entity cut at the end of one stream goes
// on from mState and the collected text in the next. A read error goes to the debug log and not to
// on_error.
bool Parser::Feed(cIZKIStream* input) {
    if (input == nullptr || mFailed) return false;
    while (input->GetRemaining() != 0) {
        int8 byte = 0;
        if (!input->ReadInt8(byte)) {
            ZKDebugLog("Error Reading File\n");
            return false;
        }
        if (!HandleByte(static_cast<uint8>(byte))) return false;
    }
    return true;
}

bool Parser::FeedBytes(const char* data, size_t size) {
    if (mFailed || (data == nullptr && size != 0)) return false;
    for (size_t i = 0; i < size; ++i)
        if (!HandleByte(static_cast<uint8>(data[i]))) return false;
    return true;
}

bool Parser::End() {
    // After an error the document is over: it never ends successfully.
    if (mFailed) return false;
    switch (mState) {
        // The one state in which a document can end well, with no element, comment or entity open;
        // on_document_end then has the last word.
        case kOutside:
            return on_document_end();
        case kText:
            return Fail(kErrorOpenTag, "Open tag missing close tag");
        case kEntity:
            return Fail(kErrorEntity, "Entity not finished, missing ';'");
        case kComment:
        case kBang:
        case kCommentDash:
        case kCData:
            return Fail(kErrorNotClosed, "Comment, DOCTYPE, CDATA or processing instruction not closed");
        case kDeclaration:
        case kProcessing:
            return Fail(kErrorDocumentNotFinished, "XML document not finished");
        default:
            return Fail(kErrorTagNotFinished, "Tag not finished or is invalid");
    }
}

// The chain stops at the first failure, so End, and with it on_document_end, is not reached once
// Feed has failed.
bool Parser::Parse(cIZKIStream* input) { return Begin() && Feed(input) && End(); }

bool Parser::ParseBytes(const char* data, size_t size) { return Begin() && FeedBytes(data, size) && End(); }

bool Parser::ParseFile(const string& path) { return Begin() && FeedFile(path) && End(); }

bool Parser::ParseFile(const char* path) { return ParseFile(string(path ? path : "")); }

// Reads the whole file into a record, closes it and then parses from memory, so the file is not
// held open while the hooks run. Of the failures before parsing, only excess size reaches
// on_error; a missing, unreadable or empty file just gives false.
bool Parser::FeedFile(const string& path) {
    if (mFailed || path.empty()) return false;
    tAutoRefCount<cZKFile> file = new ZK_NEW(kMemFileIO, "cZKFile") cZKFile(cZKString(path.c_str()));
    if (file.Get() == nullptr || !file->Exists()) return false;
    if (!file->Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead)) return false;
    uint64 size = 0;
    if (!file->GetSize(&size) || size == 0) {
        file->Close();
        return false;
    }
    // Refused before a byte of it is held in memory.
    if (size > mLimits.mMaxDocumentSize) {
        file->Close();
        return Refuse(kErrorTooLarge, "Document too large");
    }
    tAutoRefCount<cZKRecord> record = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    bool read = record.Get() != nullptr && record->GrowToHoldTotal(size) && file->ReadExact(record->GetData(), size);
    file->Close();
    if (!read || record->GetSize() == 0) return false;
    return Feed(record->GetIStream());
}

void Parser::ReportError(int32 code, const char* message) { on_error(code, mLine, mColumn, string(message)); }

bool Parser::Fail(int32 code, const char* message) {
    mFailed = true;
    ReportError(code, message);
    return false;
}

// Used for breaches of mLimits rather than for malformed XML: the refusal also goes to the log,
// and then takes the same path as Fail.
bool Parser::Refuse(int32 code, const char* message) {
    ZKLog(3, kLogFILE, "XML document refused at line %d, column %d: %s", mLine, mColumn, message);
    return Fail(code, message);
}

// Tag, attribute, end-tag and entity names all grow through here, so one bound covers them. The
// test comes before the push, so a name already at mMaxNameLength takes no further byte.
bool Parser::AppendName(string& name, uint8 c) {
    if (name.size() >= mLimits.mMaxNameLength) return Refuse(kErrorNameTooLong, "Name too long");
    name.push_back(static_cast<char>(c));
    return true;
}

bool Parser::HandleByte(uint8 byte) {
    // Counted over all pieces since Begin, so the limit holds for the document as a whole; the
    // check in FeedFile looks at one file's size.
    if (++mFed > mLimits.mMaxDocumentSize) return Refuse(kErrorTooLarge, "Document too large");
    uint8 c = byte;
    if (c == '\n') {
        // The LF of a CR LF pair was counted with the CR.
        if (mAfterCR) {
            mAfterCR = 0;
            return true;
        }
        ++mLine;
        mColumn = 0;
    } else if (c == '\r') {
        // A CR acts as a line end at once, without waiting to see whether an LF follows. CR LF
        // gives Step one LF and one line; CR CR gives two of each.
        ++mLine;
        mColumn = 0;
        mAfterCR = 1;
        c = '\n';
    } else {
        mAfterCR = 0;
        ++mColumn;
    }
    if (!Step(c)) return false;
    // Updated after Step, so that within Step these are the two bytes just before c, as the end
    // tests for comments, CDATA and processing instructions need.
    mBeforePrevious = mPrevious;
    mPrevious = c;
    return true;
}

// mTagName and mAttributes must be complete here. Callers clear mAttributes only after this call,
// since the hook reads them.
bool Parser::PushOpenTag() {
    mTagStack.push_back(mTagName);
    on_tag_open(mTagName, mAttributes);
    return true;
}

// Pops the innermost element and goes on in the text of its parent, or outside.
bool Parser::CloseElement() {
    mTagStack.pop_back();
    mToken.clear();
    if (!mTagStack.empty()) {
        // mTagName has to name the innermost open element, because kEndTag compares against it:
        // when b closes inside a, it is a again.
        mTagName = mTagStack.back();
        mState = kText;
    } else {
        mState = kOutside;
    }
    return true;
}

// Runs at each '<' in text, so child elements, comments and CDATA split an element's text into
// several on_text calls. Only a wholly blank token is skipped; blanks around other text are kept.
void Parser::ReportText() {
    if (mToken.empty()) return;
    if (mSkipBlankText && IsBlankText(mToken)) return;
    on_text(mToken);
}

// Appends the character to mToken, which holds text or an attribute value depending on
// mReturnState. The name #8364 gives 0x20AC, and #x41 gives 4 * 16 + 1 = 65, the letter A.
bool Parser::ResolveEntity() {
    if (mEntityName.empty()) return Fail(kErrorEntity, "Empty entity identifier found");
    if (mEntityName[0] == '#') {
        const string rest = mEntityName.substr(1);
        if (rest.empty()) return Fail(kErrorEntity, "Empty decimal entity identifier found");
        uint32 cp = 0;
        if (rest[0] == 'x') {
            if (rest.size() != 3) return Fail(kErrorEntity, "Hex entity should have 2 character value");
            // The leading hexadecimal digits of the two.
            for (size_t i = 1; i < 3 && HexValue(rest[i]) >= 0; ++i)
                cp = cp * 16 + static_cast<uint32>(HexValue(rest[i]));
        } else {
            // The leading decimal digits, held below any overflow.
            for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
                cp = cp * 10 + static_cast<uint32>(rest[i] - '0');
                // cp is at most 0x10FFFF before each step, so ten times that plus nine is 11141119
                // and fits in 32 bits. The value that breaks the loop is too large, and
                // AppendCodePoint refuses it.
                if (cp > 0x10FFFF) break;
            }
        }
        if (!AppendCodePoint(mToken, cp)) return Fail(kErrorEntity, "Invalid character reference");
        return true;
    }
    auto it = mEntities.find(mEntityName);
    if (it == mEntities.end() || it->second.empty()) return Fail(kErrorEntity, "Unknown entity");
    mToken += it->second;
    return true;
}

// Consumes one byte and moves mState on. No byte is looked at twice, so whatever a later state
// needs must be kept in the members before the state changes.
bool Parser::Step(uint8 c) {
    switch (mState) {
        case kOutside:
            if (c == '<') {
                mToken.clear();
                mState = kTagStart;
            } else if (!IsBlank(c)) {
                return Fail(kErrorOutsideTag, "Unexpected charater outside tag");
            }
            return true;

        case kTagStart:
            // Processing instructions are taken only with no element open, which is why
            // kProcessing can return straight to kOutside.
            if (c == '?' && mTagStack.empty()) {
                mState = kProcessing;
            } else if (c == '!') {
                mState = kBang;
            } else if (c == '/') {
                mState = kEndTag;
            } else if (IsNameByte(c)) {
                if (mTagStack.empty() && mRootClosed) return Fail(kErrorSecondRoot, "A second root tag found");
                // The stack holds the elements already open, so with a limit of 2 a third nested
                // start tag is refused.
                if (mTagStack.size() >= mLimits.mMaxDepth) return Refuse(kErrorTooDeep, "Element nesting too deep");
                mToken.assign(1, static_cast<char>(c));
                mState = kTagName;
            } else {
                return Fail(kErrorUnexpected, "Unexpected character at the begining of a tag");
            }
            return true;

        case kTagName:
            if (IsNameByte(c)) return AppendName(mToken, c);
            if (IsBlank(c)) {
                mTagName = mToken;
                mToken.clear();
                mState = kInTag;
            } else if (c == '/') {
                mTagName = mToken;
                mState = kSlash;
            } else if (c == '>') {
                mTagName = mToken;
                PushOpenTag();
                mToken.clear();
                mAttributes.clear();
                mState = kText;
            } else {
                return Fail(kErrorUnexpected, "Unexpected character in tag");
            }
            return true;

        case kInTag:
            if (IsNameByte(c)) {
                mToken.assign(1, static_cast<char>(c));
                mState = kAttrName;
            } else if (IsBlank(c)) {
            } else if (c == '>') {
                PushOpenTag();
                mToken.clear();
                mAttributes.clear();
                mState = kText;
            } else if (c == '/') {
                mState = kSlash;
            } else {
                return Fail(kErrorUnexpected, "Unexpected character in tag, expected attribute or close");
            }
            return true;

        case kAttrName:
            if (IsNameByte(c)) return AppendName(mToken, c);
            if (c != '=') return Fail(kErrorUnexpected, "Unexpected character in attribute name");
            mAttributeName = mToken;
            mToken.clear();
            mState = kAttrEquals;
            return true;

        case kAttrEquals:
            if (c != '"') return Fail(kErrorUnexpected, "Unexpected character, expected double quote");
            mState = kAttrValue;
            return true;

        case kAttrValue:
            if (c == '"') {
                // A repeated attribute name keeps the later value.
                mAttributes[mAttributeName] = mToken;
                mToken.clear();
                mState = kInTag;
            } else if (c == '&') {
                mEntityName.clear();
                // The resolved character is appended to mToken and the value goes on in this
                // state, so a double quote written as an entity does not end the value.
                mReturnState = kAttrValue;
                mState = kEntity;
            } else {
                mToken.push_back(static_cast<char>(c));
            }
            return true;

        case kSlash:
            if (c != '>') return Fail(kErrorUnexpected, "Unexpected character in tag level after slash");
            // An empty element calls the same open and close hooks as a pair of tags. It is pushed
            // and popped at once, so that CloseElement brings back the parent's name and state.
            PushOpenTag();
            on_tag_close(mTagName);
            mAttributes.clear();
            CloseElement();
            if (mTagStack.empty()) mRootClosed = 1;
            return true;

        case kEndTag:
            if (IsNameByte(c)) return AppendName(mToken, c);
            if (c != '>') return Fail(kErrorUnexpected, "Unexpected character in closing tag");
            // An end tag with nothing open closes nothing.
            if (mTagStack.empty() || mToken != mTagName) return Fail(kErrorTagMismatch, "Tag Mismatch - Closing tag");
            on_tag_close(mTagName);
            return CloseElement();

        case kText:
            if (c == '&') {
                mEntityName.clear();
                mReturnState = kText;
                mState = kEntity;
            } else if (c == '<') {
                ReportText();
                mToken.clear();
                mState = kTagStart;
            } else if (c == '>') {
                return Fail(kErrorUnexpected, "Unexpected character '>' in CDATA");
            } else {
                mToken.push_back(static_cast<char>(c));
            }
            return true;

        case kEntity:
            if (c != ';') return AppendName(mEntityName, c);
            if (!ResolveEntity()) return false;
            mEntityName.clear();
            mState = mReturnState;
            return true;

        case kBang:
            if (c == '-') {
                mState = kCommentDash;
            } else if (c == '[') {
                mToken.assign(1, '[');
                mState = kDeclaration;
            } else {
                // A DOCTYPE inside an element is refused, so kDeclaration can go back to kOutside
                // when it ends.
                if (!mTagStack.empty() || mRootClosed)
                    return Fail(kErrorUnexpected, "Unexpected character, expected comment or DOCTYPE");
                mToken.assign(1, static_cast<char>(c));
                mState = kDeclaration;
            }
            return true;

        case kCommentDash:
            if (c != '-') return Fail(kErrorUnexpected, "Unexpected character, expecting '-' for comment");
            mToken.clear();
            mState = kComment;
            return true;

        case kComment:
            // The closing dashes are already in mToken when '>' arrives: "a--" loses two bytes and
            // the hook gets "a". A '>' without them stays part of the comment.
            if (c == '>' && mPrevious == '-' && mBeforePrevious == '-') {
                DropLast(mToken, 2);
                on_comment(mToken);
                mToken.clear();
                mState = mTagStack.empty() ? kOutside : kText;
            } else {
                mToken.push_back(static_cast<char>(c));
            }
            return true;

        case kDeclaration:
            if (c == '>') {
                // DOCTYPE is seven bytes, so eight means that at least one byte follows it. A '>'
                // that comes before the seventh byte fails here too.
                if (mToken.size() < 8) return Fail(kErrorUnknownElement, "Unknonw element found");
                on_declaration(mToken);
                mToken.clear();
                mState = kOutside;
                return true;
            }
            mToken.push_back(static_cast<char>(c));
            // Both accepted words are seven bytes long, so a single test at that length tells
            // CDATA from DOCTYPE and refuses the rest.
            if (mToken.size() == 7) {
                if (mToken == "[CDATA[") {
                    mToken.clear();
                    mState = kCData;
                } else if (mToken != "DOCTYPE") {
                    return Fail(kErrorUnknownElement, "Unknonw element found");
                }
            }
            return true;

        case kCData:
            if (c == '>' && mPrevious == ']' && mBeforePrevious == ']') {
                DropLast(mToken, 2);
                // Goes to the hook as it stands: no entities are resolved, and the blank-text test
                // of ReportText is not applied.
                on_text(mToken);
                mToken.clear();
                mState = kText;
            } else {
                mToken.push_back(static_cast<char>(c));
            }
            return true;

        case kProcessing:
            if (c == '>' && mPrevious == '?') {
                DropLast(mToken, 1);
                on_processing(mToken);
                mToken.clear();
                mState = kOutside;
            } else {
                mToken.push_back(static_cast<char>(c));
            }
            return true;

        default:
            ZK_ASSERT_FAIL("XMLSP::Parser in an unknown state");
            return Fail(kErrorUnexpected, "Unexpected character in tag");
    }
}

}  // namespace XMLSP

// ---------------------------------------------------------------------------------------------
// The release-feed reader

namespace {

// Null when the process object or the framework is not there; the callers then store nothing.
cIConfig* AppConfig() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* framework = com ? com->Framework() : nullptr;
    return framework ? framework->GetConfig() : nullptr;
}

cZKString ToText(const XMLSP::string& text) { return cZKString(text.data(), text.size()); }

}  // namespace

cZkXmlParser::cZkXmlParser() : mReaderState(kNone), mField(kFieldNone), mItemCount(0) {}

cZkXmlParser::~cZkXmlParser() = default;

// Stores one value of the current item under a numbered key. mItemCount was raised when the item
// opened, so the index is one less: the first title goes to vqRSSTitle0, the third to vqRSSTitle2.
void cZkXmlParser::StoreItemText(const char* prefix, const XMLSP::string& text) {
    cIConfig* config = AppConfig();
    if (config == nullptr || mItemCount == 0) return;
    char name[64];
    std::snprintf(name, sizeof name, "%s%d", prefix, static_cast<int32>(mItemCount - 1));
    config->SetString(cAssetKey::FromText(name), ToText(text));
}

// Field names count only inside an item, so a title or link outside one is passed over. mField
// then tells on_text which key the coming text belongs to.
bool cZkXmlParser::on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) {
    if (mReaderState == kNone) {
        if (name == "item") {
            mReaderState = kItem;
            ++mItemCount;
        } else if (name == "language") {
            mReaderState = kLanguage;
        }
    } else if (mReaderState == kItem) {
        if (name == "title") {
            mField = kFieldTitle;
        } else if (name == "link") {
            mField = kFieldLink;
        } else if (name == "guid") {
            mField = kFieldGuid;
        } else if (name == "pubDate") {
            mField = kFieldPubDate;
        } else if (name == "description") {
            mField = kFieldDescription;
        } else if (name == "enclosure") {
            mField = kFieldEnclosure;
            static const struct {
                const char* attribute;
                const char* prefix;
            } kEnclosure[] = {{"url", "vqRSSEnclUrl"}, {"length", "vqRSSEnclLen"}, {"type", "vqRSSEnclType"}};
            // An enclosure has its data in attributes, so it is stored here and not in on_text; an
            // absent attribute writes no key.
            for (const auto& e : kEnclosure) {
                auto it = attributes.find(e.attribute);
                if (it != attributes.end()) StoreItemText(e.prefix, it->second);
            }
        }
    }
    return true;
}

bool cZkXmlParser::on_text(XMLSP::string text) {
    if (mReaderState == kLanguage) {
        ZKDebugLog("Saving String Key: %s", text.c_str());
        if (cIConfig* config = AppConfig()) config->SetString(cAssetKey::FromText("vqCatLanguage"), ToText(text));
    } else if (mReaderState == kItem) {
        // Indexed by mField, so the order must match the field constants, starting with
        // kFieldNone. The range test below keeps the null entry from being used.
        static const char* const kPrefixes[] = {nullptr,     "vqRSSTitle",   "vqCatLink",
                                                "vqRSSGuid", "vqCatPubDate", "vqCatDesc"};
        if (mField >= kFieldTitle && mField <= kFieldDescription) StoreItemText(kPrefixes[mField], text);
    }
    return true;
}

bool cZkXmlParser::on_tag_close(XMLSP::string name) {
    // Without this, text between two fields would be stored under the key of the field just
    // closed.
    if (mReaderState == kItem) mField = kFieldNone;
    if (name == "item" || name == "language" || name == "category") mReaderState = kNone;
    return true;
}

bool cZkXmlParser::on_comment(XMLSP::string) { return true; }
bool cZkXmlParser::on_processing(XMLSP::string) { return true; }
bool cZkXmlParser::on_declaration(XMLSP::string) { return true; }

bool cZkXmlParser::on_document_begin() {
    ZKDebugLog("--- cZkXmlParser::on_document_begin --- ");
    return true;
}

bool cZkXmlParser::on_document_end() {
    ZKDebugLog("--- cZkXmlParser::on_document_end --- ");
    // Parser::End comes here only when the document ended outside any element. A feed that breaks
    // off may already have stored strings for its items, but the item count is left as it was.
    if (cIConfig* config = AppConfig()) {
        config->SetUint32(kKey_vqXMLRSSItems, mItemCount);
        config->SetUint32(cAssetKey::FromText("vqCatDataFiles"), 0);
    }
    return true;
}

void cZkXmlParser::on_error(int32 code, int32 line, int32, XMLSP::string message) {
    ZKDebugLog("ERROR(%d): %s at line: %d", code, message.c_str(), line);
}

// ---------------------------------------------------------------------------------------------
// The release-feed file

bool FormatVersionXmlPath(const char* folder, const char* serviceName, char* buffer, size_t size) {
    if (folder == nullptr || buffer == nullptr || size == 0) return false;
    char path[4096];
    // Folder and file name are joined as they are, so folder must end with a separator: "/data/"
    // and "x" give /data/version_x.xml.
    const int n = std::snprintf(path, sizeof path, "%sversion_%s.xml", folder, serviceName ? serviceName : "");
    // A cut name would name another file: refuse instead.
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= sizeof path) {
        ZKLog(3, kLogFILE, "GetVersionXmlPath - the name does not fit in %zu bytes", size);
        return false;
    }
    // The extra byte is the terminator, so a 19-character path needs a size of 20. On failure
    // buffer is left untouched.
    std::memcpy(buffer, path, static_cast<size_t>(n) + 1);
    return true;
}

bool GetVersionXmlPath(char* buffer, size_t size) {
    cZKString folder;
    if (!ZKPath::GetAppDataFolder(folder) || folder.Length() == 0) return false;
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* framework = com ? com->Framework() : nullptr;
    // Without a framework the service name is empty and the file is version_.xml.
    const char* service = framework ? framework->GetServiceName() : "";
    return FormatVersionXmlPath(folder.GetString(), service, buffer, size);
}
