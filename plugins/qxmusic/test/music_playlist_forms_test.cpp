// The playlist page's forms posted field by field through the plugin's routes: a playlist made by
// the page's own "Add" (id -1), then edited one field at a time, and songs added to it. A value
// taken shows exactly as posted on the page; a refused one is a 400 naming the field, and nothing
// changes. The page's bounds are read from the page's own module.
#include <fstream>
#include <regex>
#include <sstream>

#include "../../../app_chirpadoo/chirpadoo/test/qxsettings_test_support.h"
#include "music_test_support.h"

namespace {

const int32 kPost = cZKHttpRequest::kMethodPost;

class MusicPlaylistForms : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
    }
    qxtest::cRouteReply Post(const std::string& route, const std::string& body) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); }, kPost,
                                 "/plugin/qxmusic/" + route, body);
    }
    Json::Value Playlist(const std::string& id) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpGet(t); },
                                 cZKHttpRequest::kMethodGet, "/plugin/qxmusic/data/playlist", "", {{"id", id}})
            .json;
    }
    // The page's maxlength of the input matching `pattern` in the playlist page's module.
    static int64 PageBound(const std::string& pattern) {
        std::ifstream in(zktest::SourcePath("htlocal/plugin/qxmusic/library.js"));
        std::stringstream text;
        text << in.rdbuf();
        std::smatch m;
        const std::string js = text.str();
        EXPECT_TRUE(std::regex_search(js, m, std::regex(pattern + "[^}]*maxlength: (\\d+)"))) << pattern;
        return m.empty() ? 0 : std::stoll(m[1].str());
    }
    qxtest::tViews Views(const std::string& id) {
        return [this, id] {
            Json::Value row(Json::objectValue);
            row["name"] = Select("SELECT name AS v FROM qxmusic_playlist WHERE id=" + id);
            row["isenabled"] = Select("SELECT isenabled AS v FROM qxmusic_playlist WHERE id=" + id) == "1";
            row["playlists"] = Select("SELECT count(*) AS v FROM qxmusic_playlist");
            return std::vector<Json::Value>{Playlist(id), row};
        };
    }
};

Json::Value Songs(std::initializer_list<const char*> titles) {
    Json::Value list(Json::arrayValue);
    for (const char* t : titles) {
        Json::Value song(Json::objectValue);
        song["_key"] = t;
        list.append(song);
    }
    return list;
}

TEST_F(MusicPlaylistForms, APlaylistTakesWhatItsFieldsAllowAndNothingElse) {
    AddSong("Song A", "");
    AddSong("Song B", "");
    const qxtest::cRouteReply added = Post("config/playlist", R"({"id":-1,"name":"Made","isenabled":true,"songs":["Song A"]})");
    ASSERT_EQ(added.json["title"].asString() + ": " + added.json["result"].asString(), "Add Playlist: Successful");
    const std::string id = Select("SELECT max(id) AS v FROM qxmusic_playlist");
    const qxtest::tViews views = Views(id);
    const auto post = [&](const std::string& body) { return Post("config/playlist", body); };
    const std::string withId = "\"id\":" + id + ",";

    qxtest::CheckProbes("name", qxtest::TextProbes(PageBound("key: 'name'")), post, views, withId);
    qxtest::CheckProbes("isenabled", qxtest::FlagProbes(), post, views, withId);

    // The songs: titles in play order (a title without a song is left out), each as long as a
    // song's title may be.
    const int64 title = PageBound("name: 'song'");
    const std::string bound(static_cast<size_t>(title), 't');
    std::string many = "[";
    for (int i = 0; i <= 10000; ++i) many += i == 0 ? "\"x\"" : ",\"x\"";
    many += "]";
    qxtest::CheckProbes("songs",
                        {
                            {"two titles", R"(["Song B","Song A"])", true, Songs({"Song B", "Song A"})},
                            {"as the data route shows them", R"([{"_key":"Song A"}])", true, Songs({"Song A"})},
                            {"none", "[]", true, Json::Value(Json::arrayValue)},
                            {"a title at the bound", "[\"" + bound + "\"]", true, Json::Value(Json::arrayValue)},
                            {"a title past the bound", "[\"" + bound + "t\"]", false, {}},
                            {"a number", "[5]", false, {}},
                            {"a null title", "[null]", false, {}},
                            {"a NUL", R"(["a\u0000b"])", false, {}},
                            {"invalid UTF-8", "[\"a\xC3\x28\"]", false, {}},
                            {"a text", "\"Song A\"", false, {}},
                            {"null", "null", false, {}},
                            {"an object", R"({"_key":"Song A"})", false, {}},
                            {"10001 titles", many, false, {}},
                        },
                        post, views, withId);

    // The id: -1 or a stored playlist's.
    std::vector<qxtest::cSettingsProbe> ids;
    for (const char* bad : {"0", "-5", "-2", "1e20", "1.5", "\"abc\"", "\"\"", "null", "true", "4294967296", "999999"})
        ids.push_back({bad, bad, false, {}});
    qxtest::CheckProbes("id", ids, post, views, "\"name\":\"never stored\",");
    // What a post leaves out keeps its value: the name, the switch, the songs.
    ASSERT_EQ(post("{" + withId + R"("songs":["Song A","Song B"],"isenabled":true})").json["result"].asString(), "Successful");
    qxtest::ExpectAnswer(post("{\"id\":" + id + "}"), "", true, Json::Value(), views(), views);
    qxtest::ExpectAnswer(post("{" + withId + R"("isenabled":false})"), "isenabled", true, false, views(), views);
    EXPECT_EQ(Playlist(id)["songs"], Songs({"Song A", "Song B"}));
    // A new playlist needs its name.
    qxtest::ExpectAnswer(post(R"({"id":-1,"isenabled":true})"), "name", false, Json::Value(), views(), views);
    // Names are chosen without regard to case: the refusal names the playlist that has the name;
    // its own name in another case is a rename.
    ASSERT_EQ(post(R"({"id":-1,"name":"Party Mix"})").json["result"].asString(), "Successful");
    for (const std::string& body : {std::string(R"({"id":-1,"name":"PARTY MIX"})"), "{" + withId + R"("name":"party mix"})"}) {
        SCOPED_TRACE(body);
        const std::vector<Json::Value> before = views();
        const qxtest::cRouteReply r = post(body);
        qxtest::ExpectAnswer(r, "name", false, Json::Value(), before, views);
        EXPECT_NE(r.json["message"].asString().find("\"Party Mix\""), std::string::npos) << r.body;
    }
    // A form without an id adds a playlist, as -1 does.
    EXPECT_EQ(post(R"({"name":"No id"})").json["title"].asString(), "Add Playlist");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmusic_playlist WHERE name='No id'"), "1");
    ASSERT_EQ(post("{" + withId + R"("name":"Mine"})").json["result"].asString(), "Successful");
    qxtest::ExpectAnswer(post("{" + withId + R"("name":"MINE"})"), "name", true, "MINE", views(), views);
    qxtest::CheckBadBodies(
        [&](const std::string& body, bool form) {
            return qxtest::CallRouteAs([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); },
                                       "/plugin/qxmusic/config/playlist", body, form);
        },
        views);
}

// Songs added to a chosen playlist: the choice names a stored playlist or a new one (999999).
TEST_F(MusicPlaylistForms, AddingSongsNeedsAStoredPlaylistOrTheNewOne) {
    const uint32 song = AddSong("Song A", "");
    const uint32 list = AddPlaylist("Mine", true, {});
    const qxtest::tViews views = Views(std::to_string(list));
    const auto post = [&](const std::string& body) { return Post("config/addtoplaylist", body); };
    std::vector<qxtest::cSettingsProbe> choices;
    for (const char* bad : {"0", "-5", "1e20", "1.5", "\"abc\"", "\"\"", "null", "true", "424242", "4294967296"})
        choices.push_back({bad, bad, false, {}});
    qxtest::CheckProbes("playlist", choices, post, views, "\"songs\":\"" + std::to_string(song) + "\",");
    qxtest::CheckProbes("songs",
                        {{"a number", "5", false, {}}, {"a NUL", R"("1\u0000")", false, {}}, {"null", "null", false, {}}},
                        post, views, "\"playlist\":" + std::to_string(list) + ",");
    qxtest::CheckBadBodies(
        [&](const std::string& body, bool form) {
            return qxtest::CallRouteAs([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); },
                                       "/plugin/qxmusic/config/addtoplaylist", body, form);
        },
        views);
    const qxtest::cRouteReply added = post("{\"playlist\":" + std::to_string(list) + ",\"songs\":\"" + std::to_string(song) + "\"}");
    EXPECT_EQ(added.json["result"].asString(), "Successful. Added 1 songs.");
    EXPECT_EQ(Playlist(std::to_string(list))["songs"], Songs({"Song A"}));
}

}  // namespace
