/*
 * Cuts a multipart/form-data body into parts while it arrives in pieces of any size, without
 * gathering whole parts in memory. Feed appends each piece to mBuffer and runs a state machine
 * over it: preamble, delimiter, headers, data, then round again until the closing delimiter. For a
 * part the callbacks run in the order mBegin, mData zero or more times, mEnd, and a false from one
 * of them stops the parse for good. CleanBoundary checks a boundary text, and an empty result
 * means it was refused.
 */
#include "vqmultipart.h"

#include <cstring>
#include <vector>

namespace {

std::string Trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

// Only ASCII letters change, whatever the locale, so header and parameter names compare the same
// everywhere.
std::string PartLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Splits at ';' outside double quotes.
std::vector<std::string> SplitParameters(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last piece is added even when empty, so the result has at least one entry and
    // ParseHeaders can read params[0] unchecked.
    out.push_back(current);
    return out;
}

std::string Unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string out;
        // The backslash is dropped only when another character stands before the closing quote:
        // "a\"b" gives a"b, while the backslash in "a\" has nothing to escape and stays.
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            // Browsers escape a quote in a file name as %22, curl as \".
            if (text[i] == '\\' && i + 2 < text.size()) ++i;
            out += text[i];
        }
        return out;
    }
    return text;
}

}  // namespace

// The line break before a delimiter is part of mDelimiter, so it is not handed to mData as
// content. The boundary is passed without the two leading dashes, which are added here.
cMultipartParser::cMultipartParser(const std::string& boundary, tBegin begin, tData data, tEnd end)
    : mDelimiter("\r\n--" + boundary),
      // The body's first delimiter has no line break before it: one is supplied.
      mBuffer("\r\n"),
      mState(kPreamble),
      mInPart(false),
      mBegin(std::move(begin)),
      mData(std::move(data)),
      mEnd(std::move(end)) {}

// No later Feed leaves this state. The false result lets Feed write "return Fail(...)".
bool cMultipartParser::Fail(const char* why) {
    mState = kFailed;
    mError = why;
    mBuffer.clear();
    return false;
}

// True means only that nothing has gone wrong so far, not that the closing delimiter has been
// seen.
bool cMultipartParser::Feed(const char* data, size_t length) {
    if (mState == kFailed) return false;
    if (mState == kDone) return true;  // the epilogue is ignored
    mBuffer.append(data, length);
    size_t at = 0;  // bytes of mBuffer consumed
    // Each turn either settles a state and goes on, or breaks because it needs more bytes.
    for (;;) {
        if (mState == kPreamble || mState == kData) {
            const size_t found = mBuffer.find(mDelimiter, at);
            if (found == std::string::npos) {
                // Everything except a possible delimiter start is decided.
                const size_t keep = mDelimiter.size() - 1;
                // With boundary "AB" the delimiter has 6 bytes, so 5 are held back: of 20 unread
                // bytes 15 go out, and the rest wait because a delimiter may be cut by the end of
                // this piece.
                const size_t avail = mBuffer.size() - at;
                if (avail > keep) {
                    const size_t n = avail - keep;
                    // The pointer leads into mBuffer, so it is good only during the call. Preamble
                    // bytes are skipped unreported.
                    if (mState == kData && !mData(mBuffer.data() + at, n)) return Fail("the upload was stopped");
                    at += n;
                }
                break;
            }
            if (mState == kData) {
                if (found > at && !mData(mBuffer.data() + at, found - at)) return Fail("the upload was stopped");
                mInPart = false;
                if (!mEnd()) return Fail("the upload was stopped");
            }
            at = found + mDelimiter.size();
            mState = kAfterDelimiter;
            continue;
        }
        if (mState == kAfterDelimiter) {
            // Transport padding (spaces, tabs) may follow a delimiter before its line break.
            size_t p = at;
            while (p < mBuffer.size() && (mBuffer[p] == ' ' || mBuffer[p] == '\t')) ++p;
            // Two bytes tell "--" from a line break, so a lone one waits for the next Feed. The
            // padding is then read again from at, and the 256 limit keeps it from growing without
            // end.
            if (mBuffer.size() - p < 2) {
                if (p - at > 256) return Fail("malformed multipart body");
                break;
            }
            if (mBuffer.compare(p, 2, "--") == 0) {
                mState = kDone;
                mBuffer.clear();
                return true;
            }
            if (mBuffer.compare(p, 2, "\r\n") != 0) return Fail("malformed multipart body");
            at = p + 2;
            mState = kHeaders;
            continue;
        }
        if (mState == kHeaders) {
            size_t end = std::string::npos;
            size_t skip = 0;
            // The search below needs two line breaks in a row, so for an empty header block it
            // would run on into the body.
            if (mBuffer.compare(at, 2, "\r\n") == 0) {
                end = at;  // a part without headers
                skip = 2;
            } else {
                end = mBuffer.find("\r\n\r\n", at);
                skip = 4;
            }
            if (end == std::string::npos) {
                if (mBuffer.size() - at > kMaxHeaderBlock) return Fail("part headers too large");
                break;
            }
            cPart part;
            if (!ParseHeaders(mBuffer.substr(at, end - at), part)) return Fail("malformed part headers");
            at = end + skip;
            mState = kData;
            // Set before the callback, so mInPart is already true if mBegin refuses the part.
            mInPart = true;
            if (!mBegin(part)) return Fail("the upload was stopped");
            continue;
        }
        break;
    }
    // An unfinished delimiter or header block stays at the front of the buffer for the next Feed.
    mBuffer.erase(0, at);
    return true;
}

bool cMultipartParser::ParseHeaders(const std::string& block, cPart& part) {
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find("\r\n", start);
        // The block comes without its final line break, so the last line runs to the end.
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        const std::string name = PartLower(Trim(line.substr(0, colon)));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            std::vector<std::string> params = SplitParameters(value);
            if (PartLower(Trim(params[0])) != "form-data") return false;
            for (size_t i = 1; i < params.size(); ++i) {
                const std::string param = Trim(params[i]);
                const size_t eq = param.find('=');
                if (eq == std::string::npos) continue;
                const std::string key = PartLower(Trim(param.substr(0, eq)));
                const std::string text = Unquote(Trim(param.substr(eq + 1)));
                if (key == "name") part.mName = text;
                if (key == "filename") {
                    part.mFilename = text;
                    // Kept apart from the text so that filename="" differs from no filename at
                    // all.
                    part.mHasFilename = true;
                }
            }
        } else if (name == "content-type") {
            part.mContentType = value;
        }
        // Other part headers (Content-Transfer-Encoding and the like) are not used.
    }
    return true;
}

std::string cMultipartParser::CleanBoundary(const std::string& text) {
    std::string b = Trim(text);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    // The length is measured after the quotes are gone: 70 characters pass, 71 do not.
    if (b.empty() || b.size() > 70) return std::string();
    for (char c : b)
        if (c == '\r' || c == '\n' || c == '\0') return std::string();
    return b;
}
