// URL splitting and the HTTP tables.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "zkassert_capture.h"
#include "zkhttphelpers.h"

namespace {

// One row of the URL table: an input and everything ParseUrl must do with it. A null mScheme,
// mHost or mPath means that output must still hold its starting value "unset" after the call,
// which is a stronger demand than being empty.
struct cUrlCase {
    const char* mUrl;
    bool mResult;
    const char* mScheme;  // null: not written
    const char* mHost;    // null: not written
    uint16 mPort;
    const char* mPath;
    // Tells a quiet refusal from one that also raises an assertion. It is checked in both
    // directions, so a row with false fails if an assertion text matching "false" turns up.
    bool mAsserts;
};

// The rows also fix how schemes are normalised: "ws" comes out as "http" and "wss" as "https",
// with default ports 80 and 443, and "HTTPS" is lowered while the host keeps its case. The "irc"
// row is the odd one: the call succeeds but writes the scheme alone, so a true result does not
// prove that host and path were filled.
const cUrlCase kUrlCases[] = {
    {"http://example.com/a/b", true, "http", "example.com", 80, "/a/b", false},
    {"https://example.com", true, "https", "example.com", 443, "/", false},
    {"HTTPS://Example.COM/x?y=1", true, "https", "Example.COM", 443, "/x?y=1", false},
    {"ws://chat.local:8080/chat", true, "http", "chat.local", 8080, "/chat", false},
    {"wss://host", true, "https", "host", 443, "/", false},
    // The host ends at the first '/', '?' or '#'; a query right after it keeps its '/'.
    {"http://host?q=a:b", true, "http", "host", 80, "/?q=a:b", false},
    {"http://host:80x/p", true, "http", "host", 0, "/p", false},
    // The port is looked for only inside the authority.
    {"http://host/a:b", true, "http", "host", 80, "/a:b", false},
    {"https://host/a:b?c=d:e", true, "https", "host", 443, "/a:b?c=d:e", false},
    {"http://host:8080?x=1", true, "http", "host", 8080, "/?x=1", false},
    {"http://host#x:1", true, "http", "host", 80, "/", false},
    {"http://host:65535/", true, "http", "host", 65535, "/", false},
    // A port that does not fit 16 bits is not wrapped into another port.
    {"http://host:70000/", true, "http", "host", 0, "/", false},
    {"http://host:-1/", true, "http", "host", 0, "/", false},
    // The fragment is not sent.
    {"http://host/path#frag", true, "http", "host", 80, "/path", false},
    // "//" must follow the scheme; nothing is read past the end.
    {"http:", false, nullptr, nullptr, 0, nullptr, false},
    {"http:/", false, nullptr, nullptr, 0, nullptr, false},
    {"http:/x", false, nullptr, nullptr, 0, nullptr, false},
    {"https:x//y", false, nullptr, nullptr, 0, nullptr, false},
    {"http://", false, nullptr, nullptr, 0, nullptr, false},
    {"http:///path", false, nullptr, nullptr, 0, nullptr, false},
    {"http://:80/", false, nullptr, nullptr, 0, nullptr, false},
    {"irc://irc.chat.example:6667", true, "irc", nullptr, 0, nullptr, false},
    {"", false, nullptr, nullptr, 0, nullptr, false},
    {"no-colon-here", false, nullptr, nullptr, 0, nullptr, false},
    {"ftp://host/file", false, nullptr, nullptr, 0, nullptr, true},
    // User information and IPv6 literals would name the wrong host: refused.
    {"http://user:pw@host/", false, nullptr, nullptr, 0, nullptr, false},
    {"http://[::1]:80/", false, nullptr, nullptr, 0, nullptr, false},
    {"http://host/a\r\nX-Evil: 1", false, nullptr, nullptr, 0, nullptr, false},
};

// Each table row becomes a test of its own, so one failing URL does not hide the others and can be
// run alone by name.
class UrlParse : public ::testing::TestWithParam<cUrlCase> {};

// Test names carry the URL with anything but letters and digits turned into '_'.
std::string CaseName(const ::testing::TestParamInfo<cUrlCase>& info) {
    // GoogleTest rejects duplicate names, and different URLs can collapse to the same text once
    // punctuation is replaced. The leading index keeps them apart, and it also gives the empty URL
    // a usable name, "23_". Row 1 becomes "1_https___example_com". Inserting a row shifts the
    // numbers of those after it.
    std::string name = std::to_string(info.index) + "_";
    // The cast matters where char is signed: std::isalnum is undefined for negative values other
    // than EOF, which a non-ASCII byte would produce.
    for (const char* p = info.param.mUrl; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of cUrlCase;
// otherwise failures would print the raw bytes of the struct. The row index is not known here, so
// the printed text starts with "0_" for every row.
void PrintTo(const cUrlCase& c, std::ostream* os) { *os << CaseName({c, 0}); }

}  // namespace

TEST_P(UrlParse, Splits) {
    const cUrlCase& c = GetParam();
    // Must exist before ParseUrl runs, since the assertion check below asks it what was raised
    // during that call.
    cZKAssertCapture capture;
    cZKString scheme("unset"), path("unset");
    // The starting port, 13330 in decimal, matches no expected port in the table. A row that
    // expects 0 therefore passes only if ParseUrl really stored 0.
    cZKHostDef host(cZKString("unset"), 0x3412);
    EXPECT_EQ(ZKNet::ParseUrl(cZKString(c.mUrl), &scheme, &host, &path), c.mResult) << c.mUrl;
    EXPECT_EQ(capture.Saw("false"), c.mAsserts) << c.mUrl;
    // Scheme, path and host are checked independently of the result, because a row may succeed
    // with only some of them written.
    EXPECT_STREQ(scheme.GetString(), c.mScheme ? c.mScheme : "unset") << c.mUrl;
    EXPECT_STREQ(path.GetString(), c.mPath ? c.mPath : "unset") << c.mUrl;
    if (c.mHost) {
        EXPECT_STREQ(host.GetHost().GetString(), c.mHost) << c.mUrl;
        EXPECT_EQ(host.GetPort(), c.mPort) << c.mUrl;
        // Splitting a URL must not trigger a name lookup; the host is still unresolved afterwards.
        EXPECT_FALSE(host.IsResolved());
    } else {
        EXPECT_STREQ(host.GetHost().GetString(), "unset") << c.mUrl;
    }
}

// ValuesIn copies the rows, but their text pointers refer to string literals and so stay valid for
// the whole run.
INSTANTIATE_TEST_SUITE_P(Cases, UrlParse, ::testing::ValuesIn(kUrlCases), CaseName);

// Each output is optional. The second call passes only the host, showing that one output is filled
// without the others, and port 1 replaces the https default of 443.
TEST(UrlParseOuts, NullOutsAreAllowed) {
    EXPECT_TRUE(ZKNet::ParseUrl(cZKString("https://h:1/x"), nullptr, nullptr, nullptr));
    cZKHostDef host;
    EXPECT_TRUE(ZKNet::ParseUrl(cZKString("https://h:1/x"), nullptr, &host, nullptr));
    EXPECT_EQ(host.GetPort(), 1);
}

TEST(HttpTables, StatusTexts) {
    // Codes without an entry, such as 306, 418 and 429, share the text of 501, so the text cannot
    // be used to tell an unknown code from a real 501.
    const struct {
        uint32 mCode;
        const char* mText;
    } cases[] = {{100, "Continue"},           {200, "OK"},
                 {204, "No Content"},         {303, "See Other"},
                 {307, "Temporary Redirect"}, {306, "Not Implemented"},
                 {400, "Bad Request"},        {404, "Not Found"},
                 {408, "Request Time-out"},   {416, "Requested range not satisfiable"},
                 {418, "Not Implemented"},    {429, "Not Implemented"},
                 {501, "Not Implemented"},    {505, "HTTP Version not supported"},
                 {0, "Not Implemented"},      {0xFFFFFFFFu, "Not Implemented"}};
    for (const auto& c : cases) EXPECT_STREQ(ZKNet::GetHttpStatusText(c.mCode).GetString(), c.mText) << c.mCode;
}

TEST(HttpTables, MimeAndExtensionOfCodes) {
    // Codes 0, 20 and 0xFFFFFFFF show the fallback pair, "text/plain" and "tmp". Code 8 has the
    // same MIME type but its own extension "txt", and several known types, such as 4 and 14, still
    // get "tmp".
    const struct {
        uint32 mCode;
        const char* mMime;
        const char* mExt;
    } cases[] = {
        {0, "text/plain", "tmp"},
        {1, "text/xml", "xml"},
        {3, "text/html", "html"},
        {4, "text/css", "tmp"},
        {6, "image/png", "png"},
        {7, "image/jpeg", "jpg"},
        {8, "text/plain", "txt"},
        {9, "application/octet-stream", "exe"},
        {11, "application/x-www-form-urlencoded;charset=UTF-8", "tmp"},
        {12, "application/x-www-form-urlencoded;charset=UTF-8", "tmp"},
        {14, "application/json", "tmp"},
        {16, "application/javascript", "tmp"},
        {17, "image/gif", "gif"},
        {18, "audio/wav", "wav"},
        {19, "audio/mpeg", "mp3"},
        {20, "text/plain", "tmp"},
        {0xFFFFFFFFu, "text/plain", "tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ZKNet::GetMimeType(c.mCode), c.mMime) << c.mCode;
        EXPECT_STREQ(ZKNet::GetExtensionForContentType(c.mCode), c.mExt) << c.mCode;
    }
}

TEST(HttpTables, ContentTypeCodes) {
    // The text is matched exactly: other case or an added charset parameter gives 0. The lookup is
    // not the inverse of GetMimeType: code 17 yields "image/gif", yet "image/gif" yields 0 here.
    const struct {
        const char* mText;
        uint32 mCode;
    } cases[] = {{"text/html", 3},
                 {"TEXT/HTML", 0},
                 {"text/css", 4},
                 {"multipart/form-data", 11},
                 {"application/x-www-form-urlencoded", 12},
                 {"application/xml", 1},
                 {"text/xml", 1},
                 {"application/json", 14},
                 {"application/json; charset=utf-8", 0},
                 {"image/x-png", 6},
                 {"image/gif", 0},
                 {"audio/wav", 0},
                 {"audio/mpeg", 0},
                 {"application/x-bittorrent", 13},
                 {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(ZKNet::GetContentTypeCode(cZKString(c.mText)), c.mCode) << c.mText;
}

TEST(HttpTables, ContentTypeOfExtensions) {
    // Extensions come without a dot and are case-sensitive. An empty extension counts as plain
    // text, 8, while an unknown one such as "bin" gives 0.
    const struct {
        const char* mExt;
        uint32 mCode;
    } cases[] = {{"", 8},      {"txt", 8},  {"html", 3}, {"htmls", 3},    {"css", 4},  {"xml", 1},
                 {"json", 14}, {"js", 16},  {"jsx", 16}, {"png", 6},      {"PNG", 0},  {"x-png", 6},
                 {"jpg", 7},   {"jpeg", 0}, {"gif", 17}, {"wav", 18},     {"mp3", 19}, {"exe", 9},
                 {"dmg", 10},  {"wex", 2},  {"geo", 5},  {"torrent", 13}, {"bin", 0}};
    for (const auto& c : cases) EXPECT_EQ(ZKNet::GetContentTypeForExtension(cZKString(c.mExt)), c.mCode) << c.mExt;
    // Chains two lookups: "jpeg" has no entry, so it gives 0, and 0 falls back to "text/plain".
    // Only "jpg" leads to 7 and "image/jpeg".
    EXPECT_STREQ(ZKNet::GetMimeType(ZKNet::GetContentTypeForExtension(cZKString("jpeg"))), "text/plain");
}

TEST(HttpTables, WebSocketAcceptOfTheRfcExample) {
    cZKString out;
    // ASSERT rather than EXPECT, because the contents of out mean nothing to the next check if the
    // call fails.
    ASSERT_TRUE(ZKNet::MakeWebSocketAccept(out, cZKString("dGhlIHNhbXBsZSBub25jZQ==")));
    EXPECT_STREQ(out.GetString(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The key is used unchanged (no trimming).
    ASSERT_TRUE(ZKNet::MakeWebSocketAccept(out, cZKString(" dGhlIHNhbXBsZSBub25jZQ==")));
    // A SHA-1 digest has 20 bytes, and Base64 turns these into 7 groups of 4 characters, 28 in
    // all. As out is reused, the length also shows that the second call replaces the old value;
    // appending would give 56.
    EXPECT_EQ(out.Length(), 28u);
    EXPECT_STRNE(out.GetString(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Role 0 alone maps to the request direction; the other values tried, including the negative one,
// map to response.
TEST(HttpTables, PacketDirectionOfRoles) {
    EXPECT_EQ(ZKNet::GetPacketDirection(0), ZKNet::kDirectionRequest);
    EXPECT_EQ(ZKNet::GetPacketDirection(1), ZKNet::kDirectionResponse);
    EXPECT_EQ(ZKNet::GetPacketDirection(2), ZKNet::kDirectionResponse);
    EXPECT_EQ(ZKNet::GetPacketDirection(-1), ZKNet::kDirectionResponse);
}

TEST(HttpHelpers, ListTokensAreWholeElementsComparedWithoutCase) {
    // Elements are split at commas and stripped of blanks and tabs before comparison: " Upgrade
    // ,\tclose\t" becomes "Upgrade" and "close", so "close" is found. Empty elements between
    // commas do no harm, and an empty token is not found in "close".
    const struct {
        const char* mList;
        const char* mToken;
        bool mHas;
    } cases[] = {
        {"close", "close", true},
        {"Close", "close", true},
        {"keep-alive, CLOSE", "close", true},
        {" Upgrade ,\tclose\t", "close", true},
        {"keep-alive,,close", "close", true},
        {"closed", "close", false},
        {"x-close", "close", false},
        {"close-later, keep-alive", "close", false},
        {"", "close", false},
        {",", "close", false},
        {"keep-alive", "Keep-Alive", true},
        {"close", "", false},
    };
    for (const auto& c : cases) {
        // The quotes in the message make surrounding blanks and empty strings visible when a row
        // fails.
        EXPECT_EQ(ZKNet::HasListToken(cZKString(c.mList), c.mToken), c.mHas) << "'" << c.mList << "' '" << c.mToken << "'";
    }
}
