// The album search reader over tables of documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_test_support.h"
#include "qxxmlgracenote.h"

namespace {

struct cParsed {
    bool mOk = false;
    std::vector<Json::Value> mAlbums;
};

// Parses a document; the callback answers false after `stopAfter` albums (0: never).
cParsed Read(const std::string& xml, size_t stopAfter = 0) {
    cParsed out;
    cXmlGracenote reader;
    out.mOk = reader.ParseBytes(xml.data(), xml.size(), [&](const Json::Value& album) {
        out.mAlbums.push_back(album);
        return stopAfter == 0 || out.mAlbums.size() < stopAfter;
    });
    return out;
}

std::string Wrap(const std::string& albums) {
    return "<RESPONSES><RESPONSE STATUS=\"OK\"><RANGE><COUNT>2</COUNT><START>1</START><END>2</END></RANGE>" +
           albums + "</RESPONSE></RESPONSES>";
}

const char* kAlbumA =
    "<ALBUM><GN_ID>1-A</GN_ID><ARTIST>Artist A</ARTIST><TITLE>Album A</TITLE><DATE>1999</DATE>"
    "<GENRE NUM=\"1\">Rock</GENRE><URL TYPE=\"COVERART\">http://x/a.jpg</URL>"
    "<TRACK><TRACK_NUM>1</TRACK_NUM><GN_ID>T-1</GN_ID><TITLE>First</TITLE></TRACK></ALBUM>";

struct cCase {
    const char* mName;
    std::string mXml;
    bool mOk;
    std::vector<std::string> mAlbums;  // each album written as a compact JSON text
};

std::string Compact(const Json::Value& v) {
    std::string out;
    for (const std::string& key : v.getMemberNames()) out += key + "=" + v[key].asString() + ";";
    return out;
}

}  // namespace

TEST(XmlGracenote, ReadsTheTableOfDocuments) {
    const std::vector<cCase> cases = {
        {"no album", "<RESPONSES><RESPONSE STATUS=\"NO_MATCH\"></RESPONSE></RESPONSES>", true, {}},
        {"one album", Wrap(kAlbumA), true,
         {"album=Album A;albumart=http://x/a.jpg;artist=Artist A;genre=Rock;id=T-1;title=First;year=1999;"}},
        {"mixed case", "<responses><Response><Album><Artist>B</Artist><title>T</title></Album></Response></responses>",
         true, {"album=T;artist=B;"}},
        {"two tracks keep the second",
         Wrap("<ALBUM><TITLE>X</TITLE><TRACK><GN_ID>1</GN_ID><TITLE>One</TITLE></TRACK>"
              "<TRACK><GN_ID>2</GN_ID><TITLE>Two</TITLE></TRACK></ALBUM>"),
         true, {"album=X;id=2;title=Two;"}},
        {"second album without date", Wrap(std::string(kAlbumA) + "<ALBUM><TITLE>Album B</TITLE></ALBUM>"), true,
         {"album=Album A;albumart=http://x/a.jpg;artist=Artist A;genre=Rock;id=T-1;title=First;year=1999;",
          "album=Album B;"}},
        {"unknown element text", Wrap("<ALBUM><TITLE>X</TITLE><LABEL>Ignored</LABEL><PKG_LANG>ENG</PKG_LANG></ALBUM>"),
         true, {"album=X;"}},
        {"text and CDATA joined", Wrap("<ALBUM><TITLE>AC/DC &amp; <![CDATA[<Friends>]]></TITLE></ALBUM>"), true,
         {"album=AC/DC & <Friends>;"}},
        {"track title outside a track is the album's", Wrap("<ALBUM><TRACK_NUM>3</TRACK_NUM><TITLE>Y</TITLE></ALBUM>"),
         true, {"album=Y;"}},
        {"malformed keeps the albums before", "<RESPONSES><RESPONSE>" + std::string(kAlbumA) + "<ALBUM><TITLE>Broken",
         false,
         {"album=Album A;albumart=http://x/a.jpg;artist=Artist A;genre=Rock;id=T-1;title=First;year=1999;"}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        cParsed parsed = Read(c.mXml);
        EXPECT_EQ(parsed.mOk, c.mOk);
        std::vector<std::string> got;
        for (const Json::Value& a : parsed.mAlbums) got.push_back(Compact(a));
        EXPECT_EQ(got, c.mAlbums);
    }
}

TEST(XmlGracenote, NestedFieldLogsALineAndGoesOn) {
    zktest::cLogCapture log;
    cParsed parsed = Read(Wrap("<ALBUM><ARTIST>A<GENRE>Pop</GENRE></ARTIST><TITLE>T</TITLE></ALBUM>"));
    EXPECT_TRUE(parsed.mOk);
    ASSERT_EQ(parsed.mAlbums.size(), 1u);
    EXPECT_EQ(parsed.mAlbums[0]["genre"].asString(), "Pop");
    EXPECT_EQ(parsed.mAlbums[0]["album"].asString(), "T");
    EXPECT_TRUE(log.Contains("does not close the open element"));
}

TEST(XmlGracenote, CallbackAnsweringFalseStopsTheParse) {
    std::string three = Wrap("<ALBUM><TITLE>1</TITLE></ALBUM><ALBUM><TITLE>2</TITLE></ALBUM><ALBUM><TITLE>3</TITLE></ALBUM>");
    cParsed stopped = Read(three, 2);
    EXPECT_FALSE(stopped.mOk);
    EXPECT_EQ(stopped.mAlbums.size(), 2u);
    // The same reader reads the next document afresh.
    cXmlGracenote reader;
    int calls = 0;
    EXPECT_FALSE(reader.ParseBytes(three.data(), three.size(), [&](const Json::Value&) { return ++calls < 1; }));
    EXPECT_TRUE(reader.ParseBytes(three.data(), three.size(), [&](const Json::Value&) { return ++calls > 0; }));
    EXPECT_EQ(calls, 4);
}
