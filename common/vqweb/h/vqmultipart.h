#pragma once
// A streaming multipart/form-data reader: bytes go in as they arrive, in pieces of any size, and
// come out as parts (headers, then data in order). A delimiter cut across two pieces is found
// because the bytes that could start one are held back until the next piece decides. Part
// headers are read only where a part begins, never inside part data.
#include <functional>
#include <string>

class cMultipartParser {
public:
    struct cPart {
        std::string mName;          // Content-Disposition name
        std::string mFilename;      // Content-Disposition filename (empty for plain fields)
        bool mHasFilename = false;  // a filename parameter was given (even an empty one)
        std::string mContentType;   // the part's Content-Type, trimmed
    };
    // Each returns false to stop reading (the reader then fails).
    typedef std::function<bool(const cPart&)> tBegin;
    typedef std::function<bool(const char* data, size_t length)> tData;
    typedef std::function<bool()> tEnd;

    // Part headers larger than this are a malformed body.
    static constexpr size_t kMaxHeaderBlock = 16384;

    cMultipartParser(const std::string& boundary, tBegin begin, tData data, tEnd end);

    // False once the body is malformed or a callback stopped the reader; the error says why.
    bool Feed(const char* data, size_t length);
    // The closing delimiter was read.
    bool IsDone() const { return mState == kDone; }
    bool HasFailed() const { return mState == kFailed; }
    const std::string& GetError() const { return mError; }

    // The boundary parameter of a Content-Type value or of the request reader's header bag,
    // quotes removed; empty when it is missing or not allowed (RFC 2046: 1 to 70 characters).
    static std::string CleanBoundary(const std::string& text);
    // Parses one part's header block (lines separated by CRLF).
    static bool ParseHeaders(const std::string& block, cPart& part);

private:
    enum eState { kPreamble, kAfterDelimiter, kHeaders, kData, kDone, kFailed };
    bool Fail(const char* why);

    std::string mDelimiter;  // "\r\n--" + boundary
    std::string mBuffer;     // bytes not decided yet
    eState mState;
    bool mInPart;
    std::string mError;
    tBegin mBegin;
    tData mData;
    tEnd mEnd;
};
