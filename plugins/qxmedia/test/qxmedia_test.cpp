// The media library plugin on the real web server and a SQLite file: uploads through curl, the
// admin routes, the picker lists, deleting files, the default list and its reset.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../common/vqweb/test/httpd_test_support.h"
#include "config.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "media_model.h"
#include "qxmedia.h"
#include "vqscript.h"
#include "zkassetfactory.h"
#include "zkkeys.h"

namespace {

using nettest::ReadFile;
using nettest::WriteFile;

Json::Value J(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class MediaTest : public webtest::cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        RegisterAssetFactory();
        std::filesystem::create_directories(mRoot + "/user");
        SetText("AppUserPath", mRoot + "/user");
        SetText("DBFilePath", mRoot + "/chirpadoo.db");
        mDb->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(cMedia::CreateTable(mDb.Get()));
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        mMedia = mRoot + "/htdocs/media/qxmedia";
        std::filesystem::create_directories(mMedia);
        std::filesystem::create_directories(mRoot + "/htdocs/plugin/qxmedia");
        for (const char* f : {"a.wav", "b.png"}) WriteFile(mMedia + "/" + f, "bytes");
        WriteDefaults(R"({"media":[{"mimetype":" audio/wav ","asset":"file","filename":"/media/qxmedia/a.wav","size":5},)"
                      R"({"mimetype":"image/png","asset":"file","filename":"/media/qxmedia/b.png","size":5,"id":77}]})");
    }
    void TearDown() override {
        StopPlugin();
        if (mHttpd.Get() != nullptr && mHttpd->GetProtocol() != 0) mHttpd->Stop();
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mDb->Close();
        cHttpdFixture::TearDown();
    }
    void WriteDefaults(const std::string& text) { WriteFile(mRoot + "/htdocs/plugin/qxmedia/default_media.json", text); }
    bool StartPlugin() {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXMedia") cQXMedia();
        return mPlugin->Init(5);
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    std::string Select(const std::string& sql) {
        cZKString out;
        if (!mDb->SimpleQuery(cZKString(("SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")").c_str()), true, &out))
            return "<error>";
        return out.GetString();
    }
    bool Exec(const std::string& sql) { return mDb->SimpleQuery(cZKString(sql.c_str()), true, nullptr); }
    std::string Files() { return Select("SELECT filename AS v FROM qxmedia_media ORDER BY id"); }
    struct cAsk {
        std::string mMethod, mPath, mBody;
    };
    // Requests through the real server by one client, in order; each {status, body (parsed)}.
    std::vector<Json::Value> AskAll(const std::vector<cAsk>& asks) {
        Json::Value list(Json::arrayValue);
        for (const cAsk& a : asks) {
            Json::Value r;
            r["method"] = a.mMethod;
            r["path"] = a.mPath;
            r["body"] = a.mBody;
            if (!a.mBody.empty()) r["headers"]["Content-Type"] = "application/json";
            list.append(r);
        }
        const Json::Value answers = Requests(mPort, list);
        std::vector<Json::Value> out;
        for (Json::ArrayIndex i = 0; i < answers.size(); ++i) {
            Json::Value one;
            one["status"] = answers[i]["status"];
            one["body"] = J(answers[i]["body"].asString());
            out.push_back(one);
        }
        out.resize(asks.size());
        return out;
    }
    Json::Value Ask(const std::string& method, const std::string& path, const std::string& body = "") {
        return AskAll({{method, path, body}})[0];
    }

    dbtest::cConnectionRef mDb;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXMedia> mPlugin;
    std::string mMedia;
    uint16 mPort = 0;
};

TEST_F(MediaTest, UploadsAreRecordedOnlyFromTheServerAndTheRoutesAnswerOverHttp) {
    ASSERT_TRUE(StartPlugin());
    mPort = StartPlain();
    WriteFile(mRoot + "/chime.wav", "RIFF-chime");
    const std::string out = mRoot + "/curl.json";
    ASSERT_EQ(Run("curl -s -o '" + out + "' -F 'file=@" + mRoot + "/chime.wav;type=audio/wav' http://127.0.0.1:" +
                  std::to_string(mPort) + "/media/qxmedia"),
              0);
    const Json::Value up = J(ReadFile(out));
    ASSERT_EQ(up["files"].size(), 1u) << up;
    EXPECT_EQ(ReadFile(mMedia + "/chime.wav"), "RIFF-chime");
    const std::string id = Select("SELECT id AS v FROM qxmedia_media WHERE filename='/media/qxmedia/chime.wav'");
    ASSERT_NE(id, "");
    EXPECT_EQ(Select("SELECT mimetype||'|'||size AS v FROM qxmedia_media WHERE id=" + id), "audio/wav|10");
    EXPECT_EQ(up["files"][0]["deleteUrl"].asString(), "/media/qxmedia?id=" + id);

    // A client's own PUT may not name a file; changes are POSTs; the file is the server's to serve.
    const size_t before = Files().size();
    const std::vector<Json::Value> got =
        AskAll({{"PUT", "/media/qxmedia/x.wav", R"({"filename":"/../../etc/passwd","mimetype":"x"})"},
                {"GET", "/plugin/qxmedia/delete/media?id=" + id, ""},
                {"GET", "/plugin/qxmedia/reset/media", ""},
                {"GET", "/plugin/qxmedia/data/media?id=" + id, ""},
                {"POST", "/plugin/qxmedia/config/media", R"({"filename":"/x"})"},
                {"POST", "/plugin/qxmedia/delete/media?id=" + id, ""},
                {"POST", "/plugin/qxmedia/config/plugin", R"({"pluginEnabled":true})"},
                {"GET", "/plugin/qxmedia/data/plugin", ""}});
    EXPECT_EQ(got[0]["status"].asInt(), 403) << got[0];
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE filename LIKE '%passwd'"), "0");
    EXPECT_EQ(got[1]["status"].asInt(), 405);
    EXPECT_EQ(got[2]["status"].asInt(), 405);
    EXPECT_EQ(got[3]["body"]["url"].asString(), "/media/qxmedia/chime.wav");
    EXPECT_EQ(got[3]["body"]["deleteUrl"].asString(), "/media/qxmedia?id=" + id);
    EXPECT_EQ(got[4]["body"], J(R"({"title":"Add Media","result":"Successful"})"));
    EXPECT_EQ(got[5]["body"], J(R"({"title":"Delete Media","result":"Successful"})"));
    EXPECT_EQ(Files().size() + std::string("/media/qxmedia/chime.wav").size() + 1, before) << "config/media stored nothing";
    EXPECT_FALSE(std::filesystem::exists(mMedia + "/chime.wav"));
    EXPECT_EQ(got[6]["body"], J(R"({"title":"Update Media Plugin Setup","result":"Successful"})"));
    EXPECT_EQ(got[7]["body"], J(R"({"pluginEnabled":true})"));
}

TEST_F(MediaTest, GridsPickersAndDeletesAnswerEachCase) {
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(Exec("DELETE FROM qxmedia_media"));
    for (int i = 1; i <= 25; ++i) {
        const std::string type = i % 3 == 0 ? "image/png" : i % 3 == 1 ? "image/gif" : "audio/wav";
        ASSERT_TRUE(Exec("INSERT INTO qxmedia_media (id, mimetype, asset, filename, size) VALUES (" + std::to_string(i) +
                         ", '" + type + "', 'file', '/media/qxmedia/f" + std::to_string(i) + "', " + std::to_string(i) + ")"));
    }
    mPort = StartPlain();
    const std::vector<Json::Value> got = AskAll({{"GET", "/plugin/qxmedia/data/medias?rows=10&page=3&sidx=id&sord=asc", ""},
                                                 {"GET", "/plugin/qxmedia/data/media?id=999", ""},
                                                 {"GET", "/plugin/qxmedia/options/media", ""},
                                                 {"GET", "/plugin/qxmedia/options/media?type=image%2Fpng,image/gif", ""},
                                                 {"GET", "/plugin/qxmedia/options/media?type=x%22%20OR%201%3D1%20--", ""},
                                                 {"GET", "/plugin/qxmedia/options/media?type=audio/wav&enablePlaceholder=true", ""}});
    const Json::Value& grid = got[0]["body"];
    EXPECT_EQ(grid["total"].asDouble(), 3.0);
    EXPECT_EQ(grid["records"].asUInt(), 25u);
    ASSERT_EQ(grid["rows"].size(), 5u) << grid;
    EXPECT_EQ(grid["rows"][0]["id"].asUInt(), 21u);
    EXPECT_EQ(grid["rows"][4]["cell"], J(R"([25,"image/gif","file","/media/qxmedia/f25",25])"));
    EXPECT_EQ(got[1]["body"], J(R"({"id":-1})"));
    const Json::Value& all = got[2]["body"];
    ASSERT_EQ(all.size(), 26u);
    EXPECT_EQ(all[0], J(R"({"text":"/media/qxmedia/f1","value":1})"));
    EXPECT_EQ(all[25], J(R"({"text":"none","value":"0"})"));
    const Json::Value& images = got[3]["body"];
    EXPECT_EQ(images.size(), 17u + 1u) << images;
    for (Json::ArrayIndex i = 0; i + 1 < images.size(); ++i) EXPECT_NE(images[i]["value"].asUInt() % 3, 2u);
    EXPECT_EQ(got[4]["body"], J(R"([{"text":"none","value":"0"}])"));
    const Json::Value& placeholder = got[5]["body"];
    ASSERT_EQ(placeholder.size(), 10u);
    EXPECT_EQ(placeholder[9], J(R"({"text":"placeholder image","value":"4294967295"})"));

    // Deleting: the row and its file; an unknown id; a row whose file is gone; a row naming a file
    // outside the media folder is no file of the library's: refused, row and file kept.
    WriteFile(mMedia + "/f1", "x");
    WriteFile(mRoot + "/outside.wav", "keep");
    ASSERT_TRUE(Exec("UPDATE qxmedia_media SET filename='/media/../../outside.wav' WHERE id=2"));
    const std::vector<Json::Value> deleted = AskAll({{"POST", "/plugin/qxmedia/delete/media", R"({"id":1})"},
                                                     {"POST", "/plugin/qxmedia/delete/media", R"({"id":999})"},
                                                     {"POST", "/plugin/qxmedia/delete/media?id=3", ""},
                                                     {"POST", "/plugin/qxmedia/delete/media?id=2", ""},
                                                     {"POST", "/plugin/qxmedia/reset/media", ""}});
    const char* results[] = {"Successful", "Find Media Record Failed", "Delete record success - Delete file failed"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(deleted[i]["body"], J(std::string(R"({"title":"Delete Media","result":")") + results[i] + "\"}")) << i;
    EXPECT_EQ(deleted[3]["status"].asInt(), 400) << deleted[3];
    EXPECT_EQ(deleted[3]["body"]["result"].asString(), "Failed") << deleted[3];
    EXPECT_EQ(deleted[4]["body"], J(R"({"result":"success"})"));
    EXPECT_FALSE(std::filesystem::exists(mMedia + "/f1"));
    EXPECT_EQ(ReadFile(mRoot + "/outside.wav"), "keep");
    // The reset put the defaults back in place of every row; the files stay.
    EXPECT_EQ(ReadFile(mMedia + "/a.wav"), "bytes");
    EXPECT_EQ(Files(), "/media/qxmedia/a.wav|/media/qxmedia/b.png");
    EXPECT_EQ(Select("SELECT mimetype AS v FROM qxmedia_media ORDER BY id"), "audio/wav|image/png");
}

// The library's delete, from its grid and from its upload field's "Remove": only its own files,
// and of those none that an effect or an alert plays (the tables that keep media ids as their
// plugins make them, reduced to the columns that name a row); a refusal names who uses the file
// and removes nothing.
TEST_F(MediaTest, TheLibrarysDeleteKeepsOtherPagesFilesAndFilesInUse) {
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(Exec("DELETE FROM qxmedia_media"));
    ASSERT_TRUE(Exec("CREATE TABLE qxsfx_sfx (sfxid INTEGER PRIMARY KEY, suffix VARCHAR (64) NOT NULL, mediaid INTEGER)"));
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, imageid INTEGER, "
                     "sfxid INTEGER)"));
    mHttpd->SetMediaRemover(
        [](uint32 id, cZKString& webPath) {
            cMedia media;
            if (!media.SelectById(id)) return false;
            webPath = media.mFilename.Get();
            return true;
        },
        [](uint32 id) { return cMedia::Delete(id); });
    SetText("mediaPath", mRoot + "/htdocs/media");
    SetText("mediaSubPath", "/media");
    std::filesystem::create_directories(mRoot + "/htdocs/media/qxsfx");
    struct cCase {
        const char* mFile;    // below the media folder
        const char* mMethod;  // the grid's POST or the upload field's DELETE
        int mStatus;
        const char* mSaid;    // in the refusal's message; "" for a removal
    };
    const std::vector<cCase> cases = {
        {"qxmedia/free.wav", "POST", 200, ""},
        {"qxmedia/boop.wav", "POST", 400, "used by the sound effect \"boop\""},
        {"qxmedia/star.png", "POST", 400, "used by the alert \"follow\""},
        {"qxmedia/both.wav", "POST", 400, "used by the sound effect \"a\", the sound effect \"b\", the alert \"raid\""},
        {"qxsfx/horn.wav", "POST", 400, "not a file of the media library"},
        {"qxmedia/../qxsfx/toot.wav", "POST", 400, "not a file of the media library"},
        {"qxmedia/removed.wav", "DELETE", 200, ""},
        {"qxmedia/boop.wav", "DELETE", 400, "used by the sound effect \"boop\""},
    };
    std::vector<std::string> ids;
    for (const cCase& c : cases) {
        const std::string web = std::string("/media/") + c.mFile;
        std::string id = Select("SELECT id AS v FROM qxmedia_media WHERE filename='" + web + "'");
        if (id.empty()) {
            WriteFile(mRoot + "/htdocs" + web, "bytes");
            ASSERT_TRUE(Exec("INSERT INTO qxmedia_media (mimetype, asset, filename, size) VALUES ('audio/wav', 'file', '" +
                             web + "', 5)"));
            id = Select("SELECT max(id) AS v FROM qxmedia_media");
        }
        ids.push_back(id);
    }
    ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (suffix, mediaid) VALUES ('boop', " + ids[1] + "), ('a', " + ids[3] + "), ('b', " +
                     ids[3] + ")"));
    ASSERT_TRUE(Exec("INSERT INTO qxalert_alert (name, imageid, sfxid) VALUES ('follow', " + ids[2] + ", 0), ('raid', 0, " +
                     ids[3] + ")"));
    mPort = StartPlain();
    std::vector<cAsk> asks;
    for (size_t i = 0; i < cases.size(); ++i) {
        const bool grid = std::string(cases[i].mMethod) == "POST";
        asks.push_back({cases[i].mMethod, (grid ? "/plugin/qxmedia/delete/media?id=" : "/media/qxmedia?id=") + ids[i], ""});
    }
    const std::vector<Json::Value> answers = AskAll(asks);
    for (size_t i = 0; i < cases.size(); ++i) {
        const cCase& c = cases[i];
        SCOPED_TRACE(std::string(c.mMethod) + " " + c.mFile);
        const Json::Value& got = answers[i];
        EXPECT_EQ(got["status"].asInt(), c.mStatus) << got;
        const bool removed = std::string(c.mSaid).empty();
        if (!removed) {
            EXPECT_EQ(got["body"]["result"].asString(), "Failed") << got;
            EXPECT_NE(got["body"]["message"].asString().find(c.mSaid), std::string::npos) << got;
        }
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE id=" + ids[i]), removed ? "0" : "1");
        EXPECT_EQ(std::filesystem::exists(mRoot + "/htdocs/media/" + c.mFile), !removed);
    }
    // Once nothing plays it, the library's own file goes.
    ASSERT_TRUE(Exec("DELETE FROM qxsfx_sfx WHERE suffix='boop'"));
    EXPECT_EQ(Ask("POST", "/plugin/qxmedia/delete/media?id=" + ids[1])["body"],
              J(R"({"title":"Delete Media","result":"Successful"})"));
    EXPECT_FALSE(std::filesystem::exists(mMedia + "/boop.wav"));
}

TEST_F(MediaTest, TheDefaultListLoadsAtTheFirstStartAllOrNothing) {
    struct cCase {
        const char* mWhat;
        std::string mList;
        const char* mFiles;  // after the first start
        bool mRetried;       // the next start, with the good list and its files, has their rows
    };
    const std::string good = ReadFile(mRoot + "/htdocs/plugin/qxmedia/default_media.json");
    const std::vector<cCase> cases = {
        {"an array root", R"([{"media":[]}])", "", true},
        // The next start finds the shipped files in the media folder without rows: they get theirs.
        {"no media member", R"({"other":1})", "", true},
        {"an entry that cannot be stored", R"({"media":[{"filename":"/media/qxmedia/a.wav","mimetype":"audio/wav"},7]})", "",
         true},
        {"not JSON", "{oops", "", true},
        {"the shipped list", good, "/media/qxmedia/a.wav|/media/qxmedia/b.png", false},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mWhat);
        StopPlugin();
        ASSERT_TRUE(Exec("DELETE FROM qxmedia_media"));
        ASSERT_TRUE(Exec("DELETE FROM qxconfig WHERE name='qxmedia'"));
        WriteDefaults(c.mList);
        ASSERT_TRUE(StartPlugin());
        EXPECT_EQ(Files(), c.mFiles);
        WriteDefaults(good);
        ASSERT_TRUE(StartPlugin());
        EXPECT_EQ(Files(), c.mRetried ? "/media/qxmedia/a.wav|/media/qxmedia/b.png" : c.mFiles);
    }
    // Later starts leave the table alone while the default's file is not there either.
    ASSERT_TRUE(Exec("DELETE FROM qxmedia_media WHERE filename LIKE '%b.png'"));
    std::filesystem::rename(mMedia + "/b.png", mRoot + "/b.png");
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Files(), "/media/qxmedia/a.wav");
}

// The page deletes a shipped file (row and file); the next start puts the file back in place, as
// the program's start does with every shipped file the media folder lacks: the file comes back
// with its row, and no file of the library's folder is left without one, nor with two.
TEST_F(MediaTest, AShippedFileDeletedOnThePageComesBackWithItsRow) {
    ASSERT_TRUE(StartPlugin());
    mPort = StartPlain();
    const std::string b = Select("SELECT id AS v FROM qxmedia_media WHERE filename='/media/qxmedia/b.png'");
    ASSERT_NE(b, "");
    EXPECT_EQ(Ask("POST", "/plugin/qxmedia/delete/media?id=" + b)["body"]["result"].asString(), "Successful");
    ASSERT_FALSE(std::filesystem::exists(mMedia + "/b.png"));
    EXPECT_EQ(Files(), "/media/qxmedia/a.wav");
    for (int start = 0; start < 2; ++start) {
        WriteFile(mMedia + "/b.png", "bytes");
        ASSERT_TRUE(StartPlugin());
        for (const auto& file : std::filesystem::directory_iterator(mMedia)) {
            const std::string web = "/media/qxmedia/" + file.path().filename().string();
            EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE filename='" + web + "'"), "1") << web << start;
        }
        EXPECT_EQ(Select("SELECT mimetype||' '||size AS v FROM qxmedia_media WHERE filename='/media/qxmedia/b.png'"),
                  "image/png 5");
    }
}

TEST_F(MediaTest, TheTokenExpandsToNothingAndLeavesWithTheRoutes) {
    ASSERT_TRUE(StartPlugin());
    for (const char* script : {"$(qxmedia_add, x)", "$(qxmedia_add)"}) {
        cZKString out;
        mScript->Expand(out, cZKString(script), nullptr);
        EXPECT_EQ(std::string(out.GetString()), "") << script;
    }
    Json::Value status;
    mPlugin->GetStatus(status);
    EXPECT_EQ(status, J(R"({"name":"qxmedia","enabled":false,"assets":0})"));
    StopPlugin();
    size_t routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& r) { routes += std::string(r.GetString()).find("qxmedia") != std::string::npos ? 1 : 0; });
    EXPECT_EQ(routes, 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxmedia_add")), 0u);
}

// The page's switch against its route: JSON true or false only, anything else refused naming it
// with nothing changed, a body that is no JSON object refused, and the switch kept by a restart.
TEST_F(MediaTest, TheSwitchTakesJsonTrueOrFalseOnly) {
    ASSERT_TRUE(StartPlugin());
    const auto data = [this] {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpGet(t); },
                                 cZKHttpRequest::kMethodGet, "/plugin/qxmedia/data/plugin")
            .json;
    };
    const auto post = [this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); };
    qxtest::ExpectFormKeepsItsRules("htlocal/plugin/qxmedia/definition.json", "/plugin/qxmedia/config/plugin", post, data);
    EXPECT_EQ(qxtest::CallRouteRaw(post, "/plugin/qxmedia/config/plugin", R"({"pluginEnabled":true})").json["result"].asString(),
              "Successful");
    ASSERT_TRUE(StartPlugin());
    EXPECT_TRUE(data()["pluginEnabled"].asBool());
}

}  // namespace
