// Multipart uploads: the streaming reader on its own (split at every offset), the name and type
// rules, and whole uploads with curl and raw sockets against a running server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>
#include <random>

#include "browser_driver.h"
#include "httpd_test_support.h"
#include "vqhttpupload.h"
#include "vqmultipart.h"
#include "zkassetfactory.h"
#include "zkpathutils.h"
#include "zktest_paths.h"

using namespace webtest;

namespace {

struct cCollected {
    std::map<std::string, std::string> mFields;
    std::string mFile, mFileName, mFileType;
    int mParts = 0;
};

// Reads `body` fed in the given pieces.
bool ReadBody(const std::string& boundary, const std::string& body, const std::vector<size_t>& cuts, cCollected& out,
              cMultipartParser** keep = nullptr) {
    std::string current;
    bool file = false;
    std::string name;
    auto* parser = new cMultipartParser(
        boundary,
        [&](const cMultipartParser::cPart& p) {
            ++out.mParts;
            file = p.mHasFilename;
            name = p.mName;
            current.clear();
            if (file) {
                out.mFileName = p.mFilename;
                out.mFileType = p.mContentType;
            }
            return true;
        },
        [&](const char* d, size_t n) {
            current.append(d, n);
            return true;
        },
        [&]() {
            if (file) out.mFile = current;
            else out.mFields[name] = current;
            return true;
        });
    size_t at = 0;
    bool ok = true;
    std::vector<size_t> all = cuts;
    all.push_back(body.size());
    for (size_t cut : all) {
        ok = parser->Feed(body.data() + at, cut - at) && ok;
        at = cut;
    }
    const bool done = ok && parser->IsDone();
    if (keep != nullptr) *keep = parser;
    else delete parser;
    return done;
}

std::string RandomBytes(size_t size, uint32 seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// The awkward file: blank lines, dash lines and almost-delimiters inside the data (a file never
// holds the delimiter itself: the client picks a boundary that does not occur).
const std::string kTrickyFile = "\r\n\r\n--\r\n- --XyZ\r\n-\r\n--Xy\r\n--X\r--XyZ\r\n\r\n--Xy\r\nend\r\n--";

std::string TrickyBody() {
    return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n42\r\n"
           "--XyZ\r\nContent-Disposition: form-data; filename=\"a b.wav\"; name=\"file\"\r\n"
           "Content-Type: audio/wav\r\n\r\n" +
           kTrickyFile + "\r\n--XyZ--\r\nepilogue";
}

}  // namespace

TEST(UploadReader, ABodyCutAtEveryOffsetGivesTheSameFieldsAndFile) {
    const std::string body = TrickyBody();
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        cCollected got;
        cMultipartParser* p = nullptr;
        ASSERT_TRUE(ReadBody("XyZ", body, {cut}, got, &p)) << "cut at " << cut << " " << p->GetError();
        delete p;
        EXPECT_EQ(got.mFile, kTrickyFile) << "cut at " << cut;
        EXPECT_EQ(got.mFields["id"], "42") << "cut at " << cut;
        EXPECT_EQ(got.mFileName, "a b.wav");
        EXPECT_EQ(got.mFileType, "audio/wav");
        EXPECT_EQ(got.mParts, 2);
    }
    // Byte by byte, and at every pair of offsets of a shorter body.
    std::vector<size_t> each;
    for (size_t i = 1; i < body.size(); ++i) each.push_back(i);
    cCollected one;
    ASSERT_TRUE(ReadBody("XyZ", body, each, one));
    EXPECT_EQ(one.mFile, kTrickyFile);
    const std::string shortBody = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n\r\n\r\n--\r\n--B--";
    for (size_t a = 0; a <= shortBody.size(); ++a)
        for (size_t b = a; b <= shortBody.size(); ++b) {
            cCollected got;
            ASSERT_TRUE(ReadBody("B", shortBody, {a, b}, got)) << a << "," << b;
            EXPECT_EQ(got.mFile, "\r\n--");
        }
}

TEST(UploadReader, MalformedBodiesFailOrStayUnfinished) {
    struct cCase {
        const char* mWhat;
        std::string mBody;
        bool mFails;  // false: it only never finishes
    };
    const std::vector<cCase> cases = {
        {"no closing delimiter", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B\r\n", false},
        {"no delimiter at all", "just text", false},
        {"garbage after a delimiter", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--Bzz\r\n", true},
        {"header line without a colon", "--B\r\nnot a header\r\n\r\nx\r\n--B--", true},
        {"not form-data", "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--", true},
        {"huge header block", "--B\r\nX-Pad: " + std::string(20000, 'p'), true},
    };
    for (const cCase& c : cases) {
        cCollected got;
        cMultipartParser* parser = nullptr;
        EXPECT_FALSE(ReadBody("B", c.mBody, {}, got, &parser)) << c.mWhat;
        EXPECT_EQ(parser->HasFailed(), c.mFails) << c.mWhat;
        delete parser;
    }
    EXPECT_EQ(cMultipartParser::CleanBoundary("\"a b\""), "a b");
    EXPECT_EQ(cMultipartParser::CleanBoundary(std::string(71, 'x')), "");
    EXPECT_EQ(cMultipartParser::CleanBoundary(""), "");
}

TEST(UploadNames, NamesAreCleanedOrRefusedAndTypesChecked) {
    struct cCase {
        std::string mGiven, mStored;
    };
    const std::vector<cCase> names = {
        {"../../x.mp3", "x.mp3"},
        {"a/b.png", "b.png"},
        {"..\\x.wav", "x.wav"},
        {".bashrc", "bashrc"},
        {std::string("a\0b.ogg", 7), "a_b.ogg"},
        {"song (live) #1.mp3", "song (live) _1.mp3"},
        {"Glocke \xC3\xA4 (1).wav", "Glocke \xC3\xA4 (1).wav"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.ogg", "\xE6\x97\xA5\xE6\x9C\xAC.ogg"},        // CJK letters
        {"a\xCC\x88.wav", "a\xCC\x88.wav"},                                    // a combining mark stays
        {"\xF0\x9F\x94\x94 bell.wav", "\xF0\x9F\x94\x94 bell.wav"},                  // a four-byte character
        {"evil\xE2\x80\xAEvaw.exe.wav", "evil_vaw.exe.wav"},                   // U+202E right-to-left override
        {"zero\xE2\x80\x8Bwidth.wav", "zero_width.wav"},                       // U+200B
        {"c1\xC2\x85.wav", "c1_.wav"},                                          // U+0085, a control
        {"tab\there.wav", "tab_here.wav"},
        {"bad\xC3.wav", "bad_.wav"},                                              // a cut sequence
        {"bad\xFF\xFE.wav", "bad__.wav"},                                        // never UTF-8
        {"over\xC0\xAF.wav", "over__.wav"},                                      // an overlong '/'
        {"sur\xED\xA0\x80.wav", "sur___.wav"},                                  // a surrogate
        {"..\xC3\xA4.wav", "\xC3\xA4.wav"},
        {"x/\xC3\xA4\\\xC3\xB6.wav", "\xC3\xB6.wav"},
        {"\xE2\x80\xAE", ""},
        {"()", ""},
        {"..", ""},
        {"/", ""},
        {"", ""},
        {"...", ""},
    };
    for (const cCase& c : names) EXPECT_EQ(ZKWeb::CleanUploadName(c.mGiven), c.mStored) << c.mGiven;
    const std::string longName = ZKWeb::CleanUploadName(std::string(300, 'n') + ".mp3");
    EXPECT_EQ(longName.size(), 200u);
    EXPECT_EQ(longName.substr(196), ".mp3");
    // The cut never ends inside a letter: 'a' then two-byte letters put a character across byte 196.
    for (const std::string& prefix : {std::string("a"), std::string()}) {
        std::string letters = prefix;
        while (letters.size() < 300) letters += "\xC3\xA4";
        const std::string cut = ZKWeb::CleanUploadName(letters + ".mp3");
        EXPECT_LE(cut.size(), 200u) << prefix;
        EXPECT_EQ(cut.substr(cut.size() - 4), ".mp3") << prefix;
        EXPECT_EQ(ZKWeb::CleanUploadName(cut), cut) << "a cut that split a letter is cleaned again: " << prefix;
        const std::string stem = cut.substr(prefix.size(), cut.size() - 4 - prefix.size());
        EXPECT_EQ(stem.size() % 2, 0u) << prefix;
    }

    struct cType {
        const char* mName;
        const char* mType;
        bool mAccepted;
    };
    const std::vector<cType> types = {
        {"a.mp3", "audio/mpeg", true},      {"a.mp3", "application/octet-stream", true},
        {"a.mp3", "", true},                {"a.PNG", "image/png", true},
        {"a.webm", "video/webm", true},     {"x.html", "text/html", false},
        {"x.html", "", false},              {"x.svg", "image/svg+xml", false},
        {"x.png", "image/svg+xml", false},  {"x.png", "text/html", false},
        {"x", "image/png", false},          {"x.exe", "application/octet-stream", false},
    };
    for (const cType& t : types) EXPECT_EQ(ZKWeb::IsAcceptedMediaFile(t.mName, t.mType), t.mAccepted) << t.mName << " " << t.mType;

    struct cFolder {
        const char* mFolder;
        bool mValid;
    };
    for (const cFolder& f : std::vector<cFolder>{{"qxsfx", true}, {"a/b", true}, {"../x", false}, {"/etc", false},
                                                 {"a/../b", false}, {"", false}, {"a b", false}, {"a/", false}})
        EXPECT_EQ(ZKWeb::IsValidUploadFolder(f.mFolder), f.mValid) << f.mFolder;
}

namespace {

// The owner of the media route: records the server's PUTs and answers them with a row id (or,
// with mRecord off, as a page that keeps no file of that field: without one). Counts the
// DELETEs it sees before the server's removal.
class cMediaRoute : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnMedia(cHttpTransaction* t) {
        if (t->mRequest.mMethod == cZKHttpRequest::kMethodDelete) ++mDeletes;
        if (t->mRequest.mMethod != cZKHttpRequest::kMethodPut) return 0;
        Json::Value v;
        Json::Reader().parse(std::string(t->mRequest.mBody.GetString(), t->mRequest.mBody.Length()), v);
        v["serverOwn"] = t->mServerOwn;
        v["path"] = t->mRequest.mUrl.GetString();
        mPuts.append(v);
        Json::Value answer(Json::objectValue);
        if (mRecord) answer["id"] = static_cast<Json::UInt>(mPuts.size() + 6);
        return static_cast<uint32>(t->SetJson(answer));
    }
    Json::Value mPuts = Json::Value(Json::arrayValue);
    bool mRecord = true;
    int mDeletes = 0;
};

class HttpdUpload : public cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        // The asynchronous writes make their file objects through the asset factory.
        RegisterAssetFactory();
        UseTempFolder(mRoot + "/user");
        mMedia = new ZK_NEW(kMemMisc, "cMediaRoute") cMediaRoute();
        mHttpd->AddUrlHandler(cZKString("/media/qxsfx"),
                              NewCallback<cMediaRoute, cHttpTransaction>(mMedia.Get(), &cMediaRoute::OnMedia, {}, "media"));
        ASSERT_TRUE(mHttpd->SetUploadFolder(cZKString("/media/qxsfx"), cZKString("qxsfx")));
        mPort = StartPlain();
        mFolder = mRoot + "/htdocs/media/qxsfx";
    }
    void TearDown() override {
        if (mHttpd.Get() != nullptr) mHttpd->RemoveUrlHandlers(mMedia.Get());
        cHttpdFixture::TearDown();
        mMedia = nullptr;
        if (!mUserPath.empty() && mUserPath.rfind("/dev/shm/", 0) == 0) std::filesystem::remove_all(mUserPath);
    }
    void UseTempFolder(const std::string& path) {
        mUserPath = path;
        std::filesystem::create_directories(path);
        SetText("AppUserPath", path);
    }
    // curl -F with the given form arguments; the answer's JSON, its status in "status".
    Json::Value Curl(const std::string& form, const std::string& path = "/media/qxsfx") {
        const std::string out = mRoot + "/curl" + std::to_string(++mRuns) + ".json";
        const std::string code = out + ".code";
        Run("curl -s -o '" + out + "' -w '%{http_code}' " + form + " http://127.0.0.1:" + std::to_string(mPort) + path +
            " > '" + code + "'");
        Json::Value v;
        Json::Reader().parse(ReadFile(out), v);
        v["status"] = std::atoi(ReadFile(code).c_str());
        return v;
    }
    size_t TempFiles() {
        size_t n = 0;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(mUserPath + "/uploads.tmp", ec)) {
            (void)e;
            ++n;
        }
        return n;
    }
    // Waits until no upload is open and no temporary file is left.
    bool Settled() {
        return Pump([&] { return mHttpd->GetUploadCount() == 0 && TempFiles() == 0; }, 60000);
    }
    // The media library's removal over `rows` (id -> web path): a removed row leaves the map.
    void RemoveRowsFrom(std::map<uint32, std::string>& rows) {
        mHttpd->SetMediaRemover(
            [&rows](uint32 id, cZKString& webPath) {
                auto it = rows.find(id);
                if (it == rows.end()) return false;
                webPath = it->second.c_str();
                return true;
            },
            [&rows](uint32 id) { return rows.erase(id) == 1; });
    }
    std::string MakeFile(const std::string& name, size_t size, uint32 seed) {
        const std::string path = mRoot + "/" + name;
        WriteFile(path, RandomBytes(size, seed));
        return path;
    }

    tAutoRefCount<cMediaRoute> mMedia;
    uint16 mPort = 0;
    std::string mFolder, mUserPath;
};

}  // namespace

TEST_F(HttpdUpload, FilesOfOneAndFiftyMegabytesLandWholeAndThePutCarriesTheirFields) {
    struct cCase {
        const char* mName;
        size_t mSize;
        const char* mType;  // curl sends none of its own: the name's
    };
    int index = 0;
    for (const cCase& c : std::vector<cCase>{{"one.mp3", 1024 * 1024, "audio/mpeg"}, {"fifty.mp4", 50 * 1024 * 1024, "video/mp4"}}) {
        const std::string source = MakeFile(c.mName, c.mSize, 7 + index);
        const Json::Value a = Curl("-F id=42 -F 'file=@" + source + "'");
        ASSERT_EQ(a["status"].asInt(), 200) << a;
        const Json::Value& file = a["files"][0];
        EXPECT_EQ(file["name"].asString(), c.mName);
        EXPECT_EQ(file["size"].asUInt64(), c.mSize);
        EXPECT_EQ(file["url"].asString(), std::string("/media/qxsfx/") + c.mName);
        EXPECT_EQ(file["thumbnailUrl"].asString(), std::string("/media/qxsfx/") + c.mName + "?thumb=1");
        EXPECT_EQ(file["deleteUrl"].asString(), "/media/qxsfx?id=" + std::to_string(7 + index));
        EXPECT_EQ(file["deleteType"].asString(), "DELETE");
        EXPECT_TRUE(ReadFile(mFolder + "/" + c.mName) == ReadFile(source)) << c.mName << " differs";
        ASSERT_EQ(mMedia->mPuts.size(), static_cast<unsigned>(index + 1));
        const Json::Value& put = mMedia->mPuts[index];
        EXPECT_EQ(put["asset"].asString(), "file");
        EXPECT_EQ(put["filename"].asString(), std::string("/media/qxsfx/") + c.mName);
        EXPECT_EQ(put["mimetype"].asString(), c.mType);
        EXPECT_EQ(put["size"].asUInt64(), c.mSize);
        EXPECT_EQ(put["id"].asInt(), 42);
        EXPECT_TRUE(put["serverOwn"].asBool());
        ++index;
    }
    EXPECT_TRUE(Settled());
}

TEST_F(HttpdUpload, NamesAreCleanedRefusalsAnsweredAndExistingNamesNeverReplaced) {
    const std::string source = MakeFile("src.bin", 4096, 3);
    struct cCase {
        std::string mFilename;
        int mStatus;
        std::string mStored;  // empty: nothing stored
    };
    const std::vector<cCase> cases = {
        {"../../x.mp3", 200, "x.mp3"},
        {"a/b.png", 200, "b.png"},
        {"..\\\\y.wav", 200, "y.wav"},
        {".bashrc.ogg", 200, "bashrc.ogg"},
        {std::string(300, 'n') + ".mp3", 200, std::string(196, 'n') + ".mp3"},
        {"x.html", 415, ""},
        {"x.svg", 415, ""},
        {"..", 400, ""},
    };
    for (const cCase& c : cases) {
        const Json::Value a = Curl("-F 'file=@" + source + ";filename=\"" + c.mFilename + "\"'");
        EXPECT_EQ(a["status"].asInt(), c.mStatus) << c.mFilename << a;
        if (c.mStored.empty()) {
            EXPECT_TRUE(a["files"][0].isMember("error")) << a;
        } else {
            EXPECT_EQ(a["files"][0]["name"].asString(), c.mStored);
            EXPECT_TRUE(std::filesystem::exists(mFolder + "/" + c.mStored)) << c.mStored;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/x.html"));
    EXPECT_FALSE(std::filesystem::exists(mRoot + "/htdocs/x.mp3"));
    // A declared SVG type with a harmless extension is refused as well.
    EXPECT_EQ(Curl("-F 'file=@" + source + ";filename=p.png;type=image/svg+xml'")["status"].asInt(), 415);
    // The same name again gets a number; the first file is kept.
    const std::string other = MakeFile("other.bin", 100, 4);
    const Json::Value again = Curl("-F 'file=@" + other + ";filename=x.mp3'");
    EXPECT_EQ(again["files"][0]["name"].asString(), "x (1).mp3");
    EXPECT_TRUE(ReadFile(mFolder + "/x.mp3") == ReadFile(source));
    EXPECT_TRUE(ReadFile(mFolder + "/x (1).mp3") == ReadFile(other));
    EXPECT_TRUE(Settled());
}

TEST_F(HttpdUpload, ConcurrentUploadsDoNotMixAndOneNameLandsTwice) {
    const std::string a = MakeFile("a.bin", 3 * 1024 * 1024 + 17, 11);
    const std::string b = MakeFile("b.bin", 2 * 1024 * 1024 + 5, 12);
    const std::string url = " http://127.0.0.1:" + std::to_string(mPort) + "/media/qxsfx";
    Run("(curl -s -o /dev/null -F 'file=@" + a + ";filename=first.mp3'" + url + " & curl -s -o /dev/null -F 'file=@" + b +
        ";filename=second.mp3'" + url + " & curl -s -o /dev/null -F 'file=@" + a + ";filename=same.wav'" + url +
        " & curl -s -o /dev/null -F 'file=@" + b + ";filename=same.wav'" + url + " & wait)");
    EXPECT_TRUE(ReadFile(mFolder + "/first.mp3") == ReadFile(a));
    EXPECT_TRUE(ReadFile(mFolder + "/second.mp3") == ReadFile(b));
    const std::string s0 = ReadFile(mFolder + "/same.wav"), s1 = ReadFile(mFolder + "/same (1).wav");
    EXPECT_TRUE((s0 == ReadFile(a) && s1 == ReadFile(b)) || (s0 == ReadFile(b) && s1 == ReadFile(a)));
    EXPECT_EQ(mMedia->mPuts.size(), 4u);
    EXPECT_TRUE(Settled());
}

TEST_F(HttpdUpload, OversizedAndDroppedUploadsLeaveNoFileAndNoAnnouncement) {
    SetText("uploadMaxMB", "1");
    const std::string big = MakeFile("big.bin", 2 * 1024 * 1024, 5);
    // Announced too large: refused on the first packet.
    Json::Value a = Curl("-F 'file=@" + big + ";filename=big.mp3'");
    EXPECT_EQ(a["status"].asInt(), 413) << a;
    EXPECT_EQ(a["files"][0]["error"].asString(), "file too large");
    // Just over the cap.
    SetText("uploadMaxMB", "3");
    const std::string three = MakeFile("three.bin", 3 * 1024 * 1024 + 1, 6);
    a = Curl("-F 'file=@" + three + ";filename=three.mp3'");
    EXPECT_EQ(a["status"].asInt(), 413) << a;
    // A client that leaves halfway.
    const std::string head = "POST /media/qxsfx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                             "boundary=XyZ\r\nContent-Length: 2000000\r\n\r\n--XyZ\r\nContent-Disposition: form-data; "
                             "name=\"file\"; filename=\"gone.mp3\"\r\n\r\n";
    const std::string part = mRoot + "/part.bin";
    WriteFile(part, head + RandomBytes(700000, 9));
    EXPECT_EQ(Run("python3 -c \"import socket,sys; s=socket.create_connection(('127.0.0.1'," + std::to_string(mPort) +
                  ")); s.sendall(open('" + part + "','rb').read()); s.close()\""),
              0);
    EXPECT_TRUE(Settled());
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/big.mp3"));
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/three.mp3"));
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/gone.mp3"));
    EXPECT_EQ(mMedia->mPuts.size(), 0u);
}

TEST_F(HttpdUpload, AnUploadWithoutTheLoginIsAskedForIt) {
    SetText("adminPassword", "pw");
    // From the head (a body still to come) and from the whole request.
    for (const std::string& source : {MakeFile("s.bin", 1000, 3), MakeFile("b.bin", 3 * 1024 * 1024, 4)}) {
        const std::string headers = mRoot + "/headers" + std::to_string(++mRuns);
        const Json::Value a = Curl("-D '" + headers + "' -F 'file=@" + source + ";filename=x.mp3'");
        EXPECT_EQ(a["status"].asInt(), 401) << a;
        EXPECT_EQ(a["files"][0]["error"].asString(), "login required") << a;
        EXPECT_NE(ReadFile(headers).find("WWW-Authenticate: Basic realm=\"Chirpadoo\""), std::string::npos)
            << ReadFile(headers);
    }
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.mp3\"\r\n\r\nabc\r\n--XyZ--\r\n";
    const std::string answer = Raw(mPort, "POST /media/qxsfx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                                          "boundary=XyZ\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"Chirpadoo\""), std::string::npos) << answer;
    EXPECT_TRUE(Settled());
    EXPECT_EQ(mMedia->mPuts.size(), 0u);
}

TEST_F(HttpdUpload, BadFormsAndUnregisteredRoutesAreAnsweredWithTheErrorJson) {
    const std::string source = MakeFile("s.bin", 1000, 1);
    EXPECT_EQ(Curl("-F 'file=@" + source + ";filename=s.mp3'", "/media/other")["status"].asInt(), 404);
    EXPECT_EQ(Curl("-F id=42")["status"].asInt(), 400);
    EXPECT_EQ(Curl("-F 'file=@" + source + ";filename=a.mp3' -F 'file2=@" + source + ";filename=b.mp3'")["status"].asInt(),
              400);
    const std::string empty = MakeFile("empty.bin", 0, 1);
    EXPECT_EQ(Curl("-F 'file=@" + empty + ";filename=e.mp3'")["status"].asInt(), 400);
    // A body cut before its closing delimiter.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.mp3\"\r\n\r\nabc";
    const std::string answer = Raw(mPort, "POST /media/qxsfx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                                          "boundary=XyZ\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(Settled());
    EXPECT_EQ(mMedia->mPuts.size(), 0u);
    EXPECT_FALSE(mHttpd->SetUploadFolder(cZKString("/media/x"), cZKString("../x")));
}

TEST_F(HttpdUpload, ATempFolderOnAnotherFileSystemStillLandsTheFile) {
    struct statfs shm;
    struct stat media, temp;
    if (statfs("/dev/shm", &shm) != 0 || stat("/dev/shm", &temp) != 0 || stat(mRoot.c_str(), &media) != 0 ||
        temp.st_dev == media.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/shm on another file system than " << mRoot << ": the cross-device move is not tried";
    char pattern[] = "/dev/shm/vqupload.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    UseTempFolder(pattern);
    const std::string source = MakeFile("x.bin", 600000, 21);
    const Json::Value a = Curl("-F 'file=@" + source + ";filename=cross.ogg'");
    EXPECT_EQ(a["status"].asInt(), 200) << a;
    EXPECT_TRUE(ReadFile(mFolder + "/cross.ogg") == ReadFile(source));
    EXPECT_TRUE(Settled());
}

TEST_F(HttpdUpload, ADeleteRemovesTheRowAndItsFileButNothingOutsideTheMediaFolder) {
    const std::string source = MakeFile("d.bin", 5000, 31);
    ASSERT_EQ(Curl("-F 'file=@" + source + ";filename=gone.mp3'")["status"].asInt(), 200);
    WriteFile(mRoot + "/secret.txt", "keep");
    ASSERT_EQ(symlink((mRoot + "/secret.txt").c_str(), (mFolder + "/link.mp3").c_str()), 0);
    // Another plugin's upload, in its own folder.
    std::filesystem::create_directories(mRoot + "/htdocs/media/qxpoll");
    WriteFile(mRoot + "/htdocs/media/qxpoll/poll.png", "the poll's image");
    std::map<uint32, std::string> rows = {{5, "/media/qxsfx/gone.mp3"},     {6, "/media/qxsfx/../../secret.txt"},
                                          {7, "/media/qxsfx/link.mp3"},     {8, "/elsewhere/secret.txt"},
                                          {10, "/media/qxsfx/never.mp3"},   {11, "/media/qxpoll/poll.png"},
                                          {12, "/media/qxsfxother/x.mp3"}};
    RemoveRowsFrom(rows);
    Json::Value list(Json::arrayValue);
    for (const char* q : {"?id=5", "?id=6", "?id=7", "?id=11", "?id=8", "?id=12", "?id=10", "?id=9", "?id=x", ""})
        list.append(Request("DELETE", std::string("/media/qxsfx") + q));
    const Json::Value a = Requests(mPort, list);
    // Removed: the row and its file.
    EXPECT_EQ(a[0]["status"].asInt(), 200) << a[0];
    EXPECT_NE(a[0]["body"].asString().find("\"gone.mp3\":true"), std::string::npos) << a[0];
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/gone.mp3"));
    // A path out of the folder, a link out of it: row and file stay.
    for (int i : {1, 2}) {
        EXPECT_EQ(a[i]["status"].asInt(), 403) << i << a[i];
        EXPECT_NE(a[i]["body"].asString().find(":false"), std::string::npos) << a[i];
    }
    EXPECT_EQ(ReadFile(mRoot + "/secret.txt"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(mFolder + "/link.mp3"));
    // Another route's media and a path elsewhere are not this route's to remove: row and file
    // stay, and the route's own handler never hears of them.
    for (int i : {3, 4, 5}) EXPECT_EQ(a[i]["status"].asInt(), 404) << i << a[i];
    EXPECT_EQ(ReadFile(mRoot + "/htdocs/media/qxpoll/poll.png"), "the poll's image");
    EXPECT_EQ(mMedia->mDeletes, 7);
    // A row whose file is gone already goes.
    EXPECT_EQ(a[6]["status"].asInt(), 200) << a[6];
    for (int i = 7; i < 10; ++i) EXPECT_EQ(a[i]["status"].asInt(), 404) << i;
    std::vector<uint32> left;
    for (const auto& r : rows) left.push_back(r.first);
    EXPECT_EQ(left, (std::vector<uint32>{6, 7, 8, 11, 12}));
}

// curl -F sends no type of its own for these: the stored file's bytes, else its name, give the
// type the pages pick media by; a declared type is kept. A page that records no row for the
// field gets no file kept.
TEST_F(HttpdUpload, AFileWithoutATypeGetsItsOwnAndAnUnrecordedFileIsNotKept) {
    const std::string wav = mRoot + "/sound.wav";
    WriteFile(wav, std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + RandomBytes(64, 1));
    const std::string png = mRoot + "/image.png";
    WriteFile(png, std::string("\x89PNG\r\n\x1a\n", 8) + RandomBytes(64, 2));
    const std::string text = mRoot + "/words.bin";
    WriteFile(text, "plain words, no known signature");
    const struct {
        std::string form;
        std::string type;
    } cases[] = {
        {"-F 'file=@" + wav + "'", "audio/wav"},
        {"-F 'file=@" + wav + ";filename=named.mp3'", "audio/wav"},  // the bytes win over the name
        {"-F 'file=@" + text + ";filename=t.mp3'", "audio/mpeg"},
        {"-F 'file=@" + text + ";filename=t.ogg'", "audio/ogg"},
        {"-F 'file=@" + text + ";filename=t.webm'", "video/webm"},
        {"-F 'file=@" + png + "'", "image/png"},
        {"-F 'file=@" + text + ";filename=t.wav;type=application/octet-stream'", "audio/wav"},
        {"-F 'file=@" + wav + ";type=audio/x-wav'", "audio/x-wav"},
    };
    for (const auto& c : cases) {
        const Json::Value a = Curl(c.form);
        EXPECT_EQ(a["status"].asInt(), 200) << c.form << a;
        ASSERT_FALSE(mMedia->mPuts.empty());
        EXPECT_EQ(mMedia->mPuts[mMedia->mPuts.size() - 1]["mimetype"].asString(), c.type) << c.form;
    }
    mMedia->mRecord = false;
    const Json::Value refused = Curl("-F 'other=@" + wav + ";filename=unrecorded.wav'");
    EXPECT_EQ(refused["status"].asInt(), 400) << refused;
    EXPECT_NE(refused["files"][0]["error"].asString(), "") << refused;
    EXPECT_FALSE(refused["files"][0].isMember("deleteUrl")) << refused;
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/unrecorded.wav"));
    EXPECT_TRUE(Settled());
}

TEST_F(HttpdUpload, AMediaFolderOfItsOwnTakesTheUploadsAndAnswersForThemAndNothingOutside) {
    const std::string library = mRoot + "/library";
    SetText(ZKPath::kMediaFolderSetting, library);
    ASSERT_TRUE(mHttpd->PostInit());
    // Upload: into the media folder, none of it below the web folder.
    const std::string source = mRoot + "/own.mp3";
    WriteFile(source, "the streamer's own sound");
    ASSERT_EQ(Curl("-F 'file=@" + source + "'")["status"].asInt(), 200);
    EXPECT_TRUE(ReadFile(library + "/qxsfx/own.mp3") == ReadFile(source));
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/own.mp3"));
    // The web folder's own files below "/media/" stay served; the media folder's copy comes first.
    std::filesystem::create_directories(mRoot + "/htdocs/media/shipped");
    std::filesystem::create_directories(mFolder);
    WriteFile(mRoot + "/htdocs/media/shipped/a.txt", "shipped");
    WriteFile(mRoot + "/htdocs/media/qxsfx/own.mp3", "shadowed");
    WriteFile(mRoot + "/secret.txt", "keep");
    ASSERT_EQ(symlink((mRoot + "/secret.txt").c_str(), (library + "/qxsfx/link.txt").c_str()), 0);
    WriteFile(library + "/top.txt", "top");
    const struct {
        const char* path;
        int status;
        std::string body;
    } cases[] = {
        {"/media/qxsfx/own.mp3", 200, ReadFile(source)},
        {"/media/shipped/a.txt", 200, "shipped"},
        {"/media/top.txt", 200, "top"},
        {"/media/qxsfx/link.txt", 404, ""},  // a link out of the media folder
        {"/media/../secret.txt", 404, ""},
        {"/top.txt", 404, ""},               // the media folder answers media paths only
        {"/qxsfx/own.mp3", 404, ""},
    };
    Json::Value list(Json::arrayValue);
    for (const auto& c : cases) list.append(Request("GET", c.path));
    const Json::Value a = Requests(mPort, list);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Json::Value& reply = a[static_cast<Json::ArrayIndex>(i)];
        EXPECT_EQ(reply["status"].asInt(), cases[i].status) << cases[i].path;
        if (cases[i].status == 200) EXPECT_EQ(reply["body"].asString(), cases[i].body) << cases[i].path;
        else EXPECT_EQ(reply["body"].asString().find("keep"), std::string::npos) << cases[i].path;
    }
    // A delete removes the media folder's file; a row naming the web folder's copy is kept.
    std::map<uint32, std::string> rows = {{5, "/media/qxsfx/own.mp3"}, {6, "/media/qxsfx/../../htdocs/media/shipped/a.txt"}};
    RemoveRowsFrom(rows);
    Json::Value first(Json::arrayValue);
    first.append(Request("DELETE", "/media/qxsfx?id=5"));
    EXPECT_EQ(Requests(mPort, first)[0]["status"].asInt(), 200);
    EXPECT_FALSE(std::filesystem::exists(library + "/qxsfx/own.mp3"));
    EXPECT_EQ(ReadFile(mRoot + "/htdocs/media/qxsfx/own.mp3"), "shadowed");
    Json::Value second(Json::arrayValue);
    second.append(Request("DELETE", "/media/qxsfx?id=6"));
    EXPECT_EQ(Requests(mPort, second)[0]["status"].asInt(), 403);
    EXPECT_EQ(ReadFile(mRoot + "/htdocs/media/shipped/a.txt"), "shipped");
    EXPECT_TRUE(Settled());
}

// The admin web UI's upload field (the shipped /js/form.js) in headless Chromium: a file chosen
// goes up as multipart under the field's name with the page's id, the new media id comes from the
// answer's delete address, and "Remove" deletes it by that id.
TEST_F(HttpdUpload, TheAdminPagesUploadFieldSendsAndRemovesAFileFromABrowser) {
    if (Browser().empty()) GTEST_SKIP() << "no Chromium installed";
    SetText("HTTPDocs", zktest::SourcePath("htdocs"));
    WriteFile(mRoot + "/htdocs/upload.html", R"HTML(<!doctype html><html><body>
<main id="main"><h1>Upload</h1></main><div id="notices"></div>
<script type="module">
import { renderForm } from '/js/form.js';
renderForm({ fields: [ { key: 'mediaid', label: 'Sound', kind: 'upload', route: '/media/qxsfx', uploadName: 'file',
                         accept: 'audio/*' } ] },
           document.getElementById('main'),
           { id: 3, then: async () => {}, movePort: () => {}, pageHref: () => '#', failed: (e) => { window.__failed = String(e); } });
</script></body></html>)HTML");
    std::map<uint32, std::string> rows;
    RemoveRowsFrom(rows);
    cBrowser browser;
    ASSERT_TRUE(browser.Start()) << browser.Error();
    // The server runs on this thread: it is pumped while the browser works.
    auto ask = [&](const Json::Value& command) {
        Json::Value answer;
        EXPECT_TRUE(browser.Send(command));
        EXPECT_TRUE(Pump([&] { return browser.Poll(answer); }, 120000)) << cBrowser::Text(command);
        EXPECT_FALSE(answer.isMember("error")) << cBrowser::Text(answer);
        return answer;
    };
    const std::string output = "document.querySelector('.upload output').textContent";
    ask(cBrowser::Command("open").Set("url", "http://127.0.0.1:" + std::to_string(mPort) + "/upload.html"));
    ask(cBrowser::Command("wait").Set("expression", "document.querySelector('form.form') && document.querySelector('form.form').dataset.loaded === 'true' && " + output + " === 'none'"));
    const std::string source = MakeFile("horn.mp3", 30000, 9);
    Json::Value paths(Json::arrayValue);
    paths.append(source);
    ask(cBrowser::Command("files").Set("selector", ".upload input[type=file]").Set("paths", paths));
    // The field names the file, as the streamer picked it.
    ask(cBrowser::Command("wait").Set("expression", output + " === 'horn.mp3'"));
    ASSERT_EQ(mMedia->mPuts.size(), 1u);
    EXPECT_EQ(mMedia->mPuts[0]["id"].asInt(), 3);
    EXPECT_EQ(mMedia->mPuts[0]["filename"].asString(), "/media/qxsfx/horn.mp3");
    EXPECT_EQ(ReadFile(mFolder + "/horn.mp3"), ReadFile(source));
    rows[7] = "/media/qxsfx/horn.mp3";
    ask(cBrowser::Command("click").Set("selector", ".upload button"));
    ask(cBrowser::Command("wait").Set("expression", output + " === 'none'"));
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(std::filesystem::exists(mFolder + "/horn.mp3"));
    const Json::Value problems = ask(cBrowser::Command("problems"))["value"];
    EXPECT_EQ(problems.size(), 0u) << cBrowser::Text(problems);
    browser.Stop();
    EXPECT_TRUE(Settled());
}
