// The viewers pages through the real web server on a small table: the grid (paging, sort,
// filter, escaping, service icons), nick completion, details, notes, and the statistics chart.
#include <gtest/gtest.h>

#include <set>

#include "admin_test_support.h"
#include "qxconnector_lookup.h"
#include "zktest_plugin.h"

namespace {

using admintest::ParseJson;

constexpr const char* kOddNick = "<b>Tom & \"Jerry\"</b>";

class AdminViewersTest : public admintest::cAdminFixture {
protected:
    void SetUp() override {
        cAdminFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const char* route :
             {"/viewers/data/search", "/viewers/data/typeahead", "/viewers/data/viewer", "/viewers/config/viewer"})
            AddRoute(route, &cChirpadoo_App::OnHTTPViewers);
        for (const char* route : {"/viewers/options/stats", "/viewers/data/stats"})
            AddRoute(route, &cChirpadoo_App::OnHTTPViewerStats);
        qxconnectors::ClearViewerLookups();
        // 25 viewers: viewer00 .. viewer21, a nick full of markup, and two nicks for LIKE escapes.
        for (int i = 0; i < 22; ++i) {
            char nick[16];
            std::snprintf(nick, sizeof nick, "viewer%02d", i);
            mIds[nick] = AddViewer(nick, 1);
        }
        mIds[kOddNick] = AddViewer(kOddNick, 0x9);
        mIds["a_b"] = AddViewer("a_b", 1);
        mIds["axb"] = AddViewer("axb", 1);
    }
    void TearDown() override {
        qxconnectors::ClearViewerLookups();
        cAdminFixture::TearDown();
    }
    uint32 AddViewer(const char* nick, uint32 roles) {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
    uint32 Count(const char* table) {
        cZKString out;
        mDb->SimpleQuery(cZKString::Formatted("SELECT COUNT(1) FROM %s", table), true, &out);
        return static_cast<uint32>(std::strtoul(out.GetString(), nullptr, 10));
    }
    // GETs of several paths in one client run; their parsed bodies (status 200 expected unless
    // listed in `statuses`).
    std::vector<Json::Value> GetAll(const std::vector<std::string>& paths, std::vector<int>* statuses = nullptr) {
        Json::Value list(Json::arrayValue);
        for (const std::string& p : paths) list.append(Request("GET", p));
        const Json::Value a = Ask(list);
        std::vector<Json::Value> bodies;
        for (const Json::Value& answer : a) {
            bodies.push_back(ParseJson(answer["body"].asString()));
            if (statuses != nullptr) statuses->push_back(answer["status"].asInt());
        }
        EXPECT_EQ(bodies.size(), paths.size());
        return bodies;
    }
    static std::vector<std::string> Nicks(const Json::Value& grid) {
        std::vector<std::string> nicks;
        for (const Json::Value& row : grid["rows"]) nicks.push_back(row["cell"][2].asString());
        return nicks;
    }
    // The filters parameter of a grid request, URL-encoded.
    static std::string Filter(const std::string& json) {
        std::string out;
        for (unsigned char c : json) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return "/viewers/data/search?_search=true&filters=" + out;
    }

    std::map<std::string, uint32> mIds;
};

TEST_F(AdminViewersTest, GridPagesSortsAndFilters) {
    const std::vector<Json::Value> a = GetAll({
        "/viewers/data/search",
        "/viewers/data/search?rows=10&page=1",
        "/viewers/data/search?page=3",
        "/viewers/data/search?sidx=nick&sord=desc&rows=3",
        "/viewers/data/search?sidx=NICK&sord=ASC&rows=2&page=2",
        Filter(R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"2"}]})"),
        Filter(R"({"groupOp":"AND","rules":[{"field":"nick","op":"bw","data":"viewer1"}]})") + "&rows=4&page=3",
        Filter(
            R"({"groupOp":"OR","rules":[{"field":"nick","op":"bw","data":"a"},{"field":"nick","op":"cn","data":"Jerry"}]})"),
    });
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0]["page"].asInt(), 1);
    EXPECT_EQ(a[0]["records"].asUInt(), 25u);
    EXPECT_EQ(a[0]["total"].type(), Json::realValue);
    EXPECT_EQ(a[0]["total"].asDouble(), 3.0);
    EXPECT_EQ(a[0]["rows"].size(), 10u);
    EXPECT_EQ(a[1]["page"].asInt(), 1);
    EXPECT_EQ(a[1]["rows"].size(), 10u);
    EXPECT_EQ(a[2]["page"].asInt(), 3);
    EXPECT_EQ(a[2]["rows"].size(), 5u);
    EXPECT_EQ(Nicks(a[3]), (std::vector<std::string>{"viewer21", "viewer20", "viewer19"}));
    EXPECT_EQ(Nicks(a[4]), (std::vector<std::string>{"axb", "viewer00"}));
    EXPECT_EQ(Nicks(a[5]), (std::vector<std::string>{"viewer02", "viewer12", "viewer20", "viewer21"}));
    EXPECT_EQ(a[5]["records"].asUInt(), 4u);
    EXPECT_EQ(a[5]["total"].asDouble(), 1.0);
    // 10 matches, pages of 4: the third page holds the last two.
    EXPECT_EQ(a[6]["records"].asUInt(), 10u);
    EXPECT_EQ(a[6]["total"].asDouble(), 3.0);
    EXPECT_EQ(Nicks(a[6]), (std::vector<std::string>{"viewer18", "viewer19"}));
    EXPECT_EQ(a[7]["records"].asUInt(), 3u);

    // A row: id, role letters, nick, icons, created; text cells are HTML-escaped.
    const Json::Value odd = a[7]["rows"][0];
    EXPECT_EQ(odd["id"].asUInt(), mIds[kOddNick]);
    ASSERT_EQ(odd["cell"].size(), 5u);
    EXPECT_EQ(odd["cell"][0].asUInt(), mIds[kOddNick]);
    EXPECT_EQ(odd["cell"][2].asString(), "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;");
    EXPECT_FALSE(odd["cell"][1].asString().empty());
    EXPECT_EQ(odd["cell"][3].asString(), "");
    EXPECT_EQ(odd["cell"][4].asString().size(), 19u);  // "YYYY-MM-DD hh:mm:ss"
}

TEST_F(AdminViewersTest, GridShowsTheIconsOfActiveConnectorsThatKnowTheViewer) {
    // Active fake connectors answer through the lookup; an inactive one is never asked.
    for (const char* id : {"qxtwitch", "qxdiscord"}) {
        tAutoRefCount<cIPlugin> plugin(new ZK_NEW(kMemMisc, "cZKTestPlugin") cZKTestPlugin(id));
        ASSERT_TRUE(mApp->AddPlugin(tAutoRefCount<cPluginInfo>(), plugin));
    }
    const uint32 both = mIds["viewer00"], twitchOnly = mIds["viewer01"];
    int youtubeAsked = 0;
    qxconnectors::RegisterViewerLookup(cZKString("qxtwitch"),
                                       [=](uint32 id) { return id == both || id == twitchOnly; });
    qxconnectors::RegisterViewerLookup(cZKString("qxdiscord"), [=](uint32 id) { return id == both; });
    qxconnectors::RegisterViewerLookup(cZKString("qxyoutube"), [&](uint32) { return ++youtubeAsked > 0; });
    const Json::Value grid = GetAll({"/viewers/data/search?sidx=nick&sord=asc&rows=10"})[0];
    std::map<std::string, std::string> icons;
    for (const Json::Value& row : grid["rows"]) icons[row["cell"][2].asString()] = row["cell"][3].asString();
    const std::string twitch = "<img src=\"/plugin/qxtwitch/icon-64.png\" width=\"24\" height=\"24\">";
    const std::string discord = "<img src=\"/plugin/qxdiscord/icon-64.png\" width=\"24\" height=\"24\">";
    EXPECT_EQ(icons["viewer00"], twitch + discord);
    EXPECT_EQ(icons["viewer01"], twitch);
    EXPECT_EQ(icons["viewer02"], "");
    EXPECT_EQ(youtubeAsked, 0);
    EXPECT_EQ(mApp->GetViewerServiceIcons(both), cZKString((twitch + discord).c_str()));
}

TEST_F(AdminViewersTest, TypeaheadAnswersAtMostTenSortedNicks) {
    const std::vector<Json::Value> a = GetAll({
        "/viewers/data/typeahead?query=iewer",
        "/viewers/data/typeahead",
        "/viewers/data/typeahead?query=VIEWER1",
        "/viewers/data/typeahead?query=_",
        "/viewers/data/typeahead?query=%25",
        "/viewers/data/typeahead?query=nobody",
    });
    ASSERT_EQ(a.size(), 6u);
    std::vector<std::string> first;
    for (const Json::Value& n : a[0]) first.push_back(n.asString());
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(first.front(), "viewer00");
    EXPECT_EQ(first.back(), "viewer09");
    EXPECT_EQ(a[1].size(), 10u);
    EXPECT_EQ(a[1][0].asString(), kOddNick);  // '<' sorts first
    EXPECT_EQ(a[2].size(), 10u);
    EXPECT_EQ(a[2][0].asString(), "viewer10");
    EXPECT_EQ(a[3], ParseJson(R"(["a_b"])"));
    EXPECT_EQ(a[4], ParseJson("[]"));
    EXPECT_EQ(a[5], ParseJson("[]"));
}

// The nick searches read a trigram index of the nicks for a text of three characters or more:
// their answers are those of a scan of every nick, whatever the text holds (case, letters
// beyond ASCII, which LIKE compares as they are, quotes, LIKE's own signs), and the index follows
// the table's inserts, renames and deletes.
TEST_F(AdminViewersTest, NickSearchesAnswerWhatAScanOfEveryNickFinds) {
    for (const char* nick : {"Zoë_Ärger", "zoë_ärger2", "ZOË_big", "He said \"hi\"", "100%_sure", "old_name"})
        mIds[nick] = AddViewer(nick, 1);
    // A crowd whose common text more nicks hold than the index narrows ("rowd": scanned), among
    // them runs of nicks that the completion meets early in nick order ("owd1").
    for (int i = 0; i < static_cast<int>(cQXViewer::kNarrowFloor) + 50; ++i)
        AddViewer(cZKString::Formatted("Crowd%03d", (i * 37) % 1000).GetString(), 1);
    // Two texts as common as the crowd that few nicks hold together ("abcd": read through the
    // index as a whole).
    for (int i = 0; i < static_cast<int>(cQXViewer::kNarrowFloor) + 10; ++i) {
        AddViewer(cZKString::Formatted("abc_%03d", i).GetString(), 1);
        AddViewer(cZKString::Formatted("%03d_bcd", i).GetString(), 1);
    }
    AddViewer("xAbcdx", 1);
    // Indexed as the program's ticks index them; the rows after are read by their ids.
    ASSERT_TRUE(cQXViewer::IndexNewNicks(1000));
    for (const char* nick : {"Crowd_late", "zoë_late", "viewer0_late", "abcd_late"}) AddViewer(nick, 1);
    ASSERT_TRUE(mDb->SimpleQuery(
        cZKString::Formatted("UPDATE qxviewer SET nick='renamed_one' WHERE qxviewerid=%u", mIds["old_name"]), true,
        nullptr));
    ASSERT_TRUE(cQXViewer::DeleteById(mIds["viewer05"]));
    // What a scan finds: the ids of the first ten nicks in nick order, and the number of all.
    const auto scan = [this](const std::string& text, std::string* count) {
        std::string quoted;
        for (char c : std::string(ZKDB::ContainsPattern(cZKString(text.c_str())).GetString()))
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        const std::string where = " FROM qxviewer WHERE nick LIKE '" + quoted + "' ESCAPE '\\'";
        cZKString ids, all;
        mDb->SimpleQuery(cZKString(("SELECT group_concat(qxviewerid, ' ') FROM (SELECT qxviewerid" + where +
                                    " ORDER BY nick LIMIT 10)")
                                       .c_str()),
                         true, &ids);
        mDb->SimpleQuery(cZKString(("SELECT count(1)" + where).c_str()), true, &all);
        *count = all.GetString();
        return std::string(ids.GetString());
    };
    // The fixture holds each way of reading: "abcd" through the index as a whole, "rowd" scanned.
    EXPECT_STREQ(cQXViewer::NickTrigramQuery(cZKString("abcd")).GetString(), "\"abcd\"");
    EXPECT_STREQ(cQXViewer::NickTrigramQuery(cZKString("rowd")).GetString(), "");
    const char* kTexts[] = {"iewer", "VIEWER1", "zoë",   "ZOË",  "oë_",  "Ärg",         "ärg",   "\"hi\"", "0%_",
                            "%_s",   "Jerry",   "a_b",   "zz",   "ë",    "renamed_one", "old_n", "viewer05", "iewer0",
                            "rowd",  "CROWD",   "owd1",  "wd00", "d99",   "abcd",        "ABCD",  "bcd_0"};
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        std::string count;
        const std::string expected = scan(text, &count);
        Json::Value rule;
        rule["groupOp"] = "AND";
        rule["rules"][0]["field"] = "nick";
        rule["rules"][0]["op"] = "cn";
        rule["rules"][0]["data"] = text;
        std::string query;
        for (unsigned char c : std::string(text)) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            query += hex;
        }
        const std::vector<Json::Value> a =
            GetAll({Filter(Json::FastWriter().write(rule)) + "&sidx=nick&sord=asc", "/viewers/data/typeahead?query=" + query});
        ASSERT_EQ(a.size(), 2u);
        std::string grid, typeahead;
        for (const Json::Value& row : a[0]["rows"]) grid += (grid.empty() ? "" : " ") + std::to_string(row["id"].asUInt());
        for (const Json::Value& nick : a[1]) {
            cQXViewer v;
            ASSERT_TRUE(v.SelectByNick(cZKString(nick.asString().c_str()))) << nick;
            typeahead += (typeahead.empty() ? "" : " ") + std::to_string(v.GetId());
        }
        EXPECT_EQ(grid, expected);
        EXPECT_EQ(a[0]["records"].asString(), count);
        EXPECT_EQ(typeahead, expected);
    }
}

// Sort columns, directions and filter fields that are not the table's own are refused with
// 400; values are bound, so SQL in them matches nothing and changes nothing.
TEST_F(AdminViewersTest, InjectionBatteryIsRefusedOrBound) {
    const std::vector<std::string> kRefused = {
        "/viewers/data/search?sidx=nick;DROP%20TABLE%20qxviewer",
        "/viewers/data/search?sidx=nick%20desc",
        "/viewers/data/search?sidx=(SELECT%201)",
        "/viewers/data/search?sidx=1",
        "/viewers/data/search?sidx=notes",
        "/viewers/data/search?sord=asc;DELETE%20FROM%20qxviewer",
        "/viewers/data/search?sord=desc,nick",
        Filter(R"({"groupOp":"AND","rules":[{"field":"nick) OR 1=1 --","op":"cn","data":"x"}]})"),
        Filter(R"({"groupOp":"AND","rules":[{"field":"notes","op":"cn","data":"x"}]})"),
        Filter(R"({"groupOp":"AND 1=1","rules":[{"field":"nick","op":"cn","data":"x"}]})"),
        Filter(R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn' OR '1","data":"x"}]})"),
        Filter(R"({"groupOp":"AND","rules":"nick"})"),
        Filter("not json"),
    };
    std::vector<int> statuses;
    const std::vector<Json::Value> refused = GetAll(kRefused, &statuses);
    for (size_t i = 0; i < kRefused.size(); ++i) {
        EXPECT_EQ(statuses[i], 400) << kRefused[i];
        EXPECT_EQ(refused[i]["title"].asString(), "Viewers") << kRefused[i];
    }
    statuses.clear();
    const std::vector<Json::Value> bound =
        GetAll({Filter(R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"' OR '1'='1"}]})"),
                Filter(R"({"groupOp":"AND","rules":[{"field":"nick","op":"bw","data":"%"}]})"),
                "/viewers/data/typeahead?query=%27%20OR%201%3D1%20--",
                "/viewers/data/typeahead?query=%22%29%3B%20DROP%20TABLE%20qxviewer%3B%20--",
                "/viewers/data/typeahead?query=%5C"},
               &statuses);
    for (int s : statuses) EXPECT_EQ(s, 200);
    EXPECT_EQ(bound[0]["records"].asUInt(), 0u);
    EXPECT_EQ(bound[1]["records"].asUInt(), 0u);
    EXPECT_EQ(bound[2], ParseJson("[]"));
    EXPECT_EQ(bound[3], ParseJson("[]"));
    EXPECT_EQ(bound[4], ParseJson("[]"));
    EXPECT_EQ(Count("qxviewer"), 25u);
}

TEST_F(AdminViewersTest, DetailsAndNotes) {
    const uint32 id = mIds["viewer05"];
    const std::string note2048(2048, 'n');
    const std::string note2049(2049, 'n');
    Json::Value list(Json::arrayValue);
    list.append(
        Request("POST", "/viewers/config/viewer", "{\"id\":" + std::to_string(id) + ",\"notes\":\"likes cats\"}"));
    list.append(Request("GET", "/viewers/data/viewer?id=" + std::to_string(id)));
    list.append(Request("POST", "/viewers/config/viewer",
                        "{\"id\":" + std::to_string(id) + ",\"notes\":\"" + note2049 + "\"}"));
    list.append(Request("POST", "/viewers/config/viewer", "{\"id\":99999,\"notes\":\"ghost\"}"));
    list.append(Request("POST", "/viewers/config/viewer", "[" + std::to_string(id) + "]"));
    list.append(Request("GET", "/viewers/data/viewer?id=0"));
    list.append(Request("GET", "/viewers/data/viewer?id=99999"));
    list.append(Request("GET", "/viewers/config/viewer"));
    list.append(Request("POST", "/viewers/data/search", "{}"));
    list.append(Request("POST", "/viewers/config/viewer",
                        "{\"id\":" + std::to_string(mIds["viewer06"]) + ",\"notes\":\"" + note2048 + "\"}"));
    const Json::Value a = Ask(list);
    ASSERT_EQ(a.size(), 10u);
    const Json::Value ok = ParseJson(R"({"title":"Update Viewer Note","result":"Successful"})");
    EXPECT_EQ(ParseJson(a[0]["body"].asString()), ok);
    EXPECT_EQ(a[0]["headers"]["cache-control"].asString(), "no-cache");
    const Json::Value details = ParseJson(a[1]["body"].asString());
    EXPECT_EQ(details["id"].asUInt(), id);
    EXPECT_EQ(details["nick"].asString(), "viewer05");
    EXPECT_EQ(details["notes"].asString(), "likes cats");
    for (const char* member : {"token", "roles", "created", "updated"}) EXPECT_TRUE(details.isMember(member)) << member;
    EXPECT_EQ(a[2]["status"].asInt(), 400);
    EXPECT_EQ(ParseJson(a[2]["body"].asString())["title"].asString(), "Update Viewer Note");
    EXPECT_EQ(ParseJson(a[3]["body"].asString()), ok);  // no such viewer: nothing stored
    EXPECT_EQ(a[4]["status"].asInt(), 400);
    EXPECT_EQ(ParseJson(a[5]["body"].asString()), ParseJson(R"({"id":-1})"));
    EXPECT_EQ(ParseJson(a[6]["body"].asString()), ParseJson(R"({"id":-1})"));
    // Methods the handler does not take reach the server's not-found answer.
    EXPECT_EQ(a[7]["status"].asInt(), 404);
    EXPECT_EQ(a[8]["status"].asInt(), 404);
    EXPECT_EQ(ParseJson(a[9]["body"].asString()), ok);

    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    ASSERT_TRUE(v.SelectNotes());
    EXPECT_EQ(std::string(v.mNotes.Get().GetString()), "likes cats");
    ASSERT_TRUE(v.SelectById(mIds["viewer06"]));
    ASSERT_TRUE(v.SelectNotes());
    EXPECT_EQ(v.mNotes.Get().Length(), 2048u);
    EXPECT_EQ(Count("qxviewer"), 25u);
}

// A note is UTF-8 text without a NUL, at most what the column holds; a refused note is answered
// 400 naming the field and leaves the stored note as it was. (The request list carries its bodies
// as JSON texts, so bytes that are no UTF-8 are left to the field rules' own table.)
TEST_F(AdminViewersTest, ARefusedNoteNamesTheFieldAndKeepsTheStoredNote) {
    const uint32 id = mIds["viewer07"];
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",\"notes\":";
    const struct {
        const char* mWhat;
        std::string mNotes;  // the member's JSON text
        const char* mMessage;
    } cases[] = {
        {"NUL", R"("a\u0000b")", "notes must not hold a NUL character"},
        {"too long", "\"" + std::string(2049, 'n') + "\"", "notes must be at most 2048 bytes long"},
        {"not a text", "5", "notes must be a text"},
    };
    Json::Value list(Json::arrayValue);
    list.append(Request("POST", "/viewers/config/viewer", prefix + R"("kept")" + "}"));
    for (const auto& c : cases) list.append(Request("POST", "/viewers/config/viewer", prefix + c.mNotes + "}"));
    list.append(Request("POST", "/viewers/config/viewer", R"({"id":"x","notes":"n"})"));
    const Json::Value a = Ask(list);
    ASSERT_EQ(a.size(), std::size(cases) + 2);
    EXPECT_EQ(ParseJson(a[0]["body"].asString())["result"].asString(), "Successful");
    const Json::ArrayIndex n = static_cast<Json::ArrayIndex>(std::size(cases));
    for (Json::ArrayIndex i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].mWhat);
        const Json::Value answer = ParseJson(a[i + 1]["body"].asString());
        EXPECT_EQ(a[i + 1]["status"].asInt(), 400);
        EXPECT_EQ(answer["result"].asString(), "Failed");
        EXPECT_EQ(answer["message"].asString(), cases[i].mMessage);
    }
    EXPECT_EQ(a[n + 1]["status"].asInt(), 400);
    EXPECT_EQ(ParseJson(a[n + 1]["body"].asString())["message"].asString(), "id must be a whole number");
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    ASSERT_TRUE(v.SelectNotes());
    EXPECT_EQ(std::string(v.mNotes.Get().GetString()), "kept");
}

TEST_F(AdminViewersTest, StatisticsOptionsAndBuckets) {
    // Joins (6) of one service at every tenth second and on the bucket edge 25, one part (7),
    // one join on another service.
    auto addStat = [](const char* service, uint32 type, uint64 ts, uint32 value) {
        cQXViewerStat s;
        s.mService.Set(service);
        s.mType.Set(type);
        s.mTs.Set(ts);
        s.mValue.Set(value);
        EXPECT_TRUE(s.Insert());
    };
    for (uint64 ts = 0; ts <= 100; ts += 10) addStat("twitch", 6, ts, 1);
    addStat("twitch", 6, 25, 100);
    addStat("twitch", 7, 30, 1000);
    addStat("youtube", 6, 30, 1000);

    const std::vector<Json::Value> a = GetAll({
        "/viewers/options/stats",
        "/viewers/data/stats?type=6&service=twitch&rangemin=0&rangemax=100&rangesteps=4",
        "/viewers/data/stats?type=6&service=twitch&rangemin=50&rangemax=50&rangesteps=4",
        "/viewers/data/stats?type=6&service=twitch&rangemin=90&rangemax=10&rangesteps=4",
        "/viewers/data/stats?type=6&service=twitch&rangemin=0&rangemax=3&rangesteps=4",
        "/viewers/data/stats?type=6&service=twitch&rangemin=0&rangemax=100",
        "/viewers/data/stats?type=6&service=twitch&rangemin=0&rangemax=100000&rangesteps=5000",
        "/viewers/data/stats?type=6&service=twitch%27%20OR%20%271%27%3D%271&rangemin=0&rangemax=100&rangesteps=2",
        "/viewers/data/stats",
    });
    ASSERT_EQ(a.size(), 9u);
    const Json::Value& options = a[0];
    ASSERT_EQ(options.size(), 13u);
    EXPECT_EQ(options[0], ParseJson(R"({"text":"Views","value":1})"));
    EXPECT_EQ(options[11], ParseJson(R"({"text":"$ Donations","value":14})"));
    EXPECT_EQ(options[12], ParseJson(R"({"text":"$ Donations","value":15})"));
    std::set<uint32> values;
    for (const Json::Value& o : options) values.insert(o["value"].asUInt());
    EXPECT_EQ(values.count(3), 0u);
    EXPECT_EQ(values.count(10), 0u);

    // Buckets 0-25, 25-50, 50-75, 75-100, bounds inclusive: the row at 25 counts in the first two,
    // the row at 50 in the second and third, the row at 100 in the last.
    EXPECT_EQ(a[1], ParseJson(R"({"items":[{"x":0,"y":103},{"x":25,"y":103},{"x":50,"y":3},{"x":75,"y":3}]})"));
    for (int i : {2, 3, 4, 8}) EXPECT_EQ(a[i], ParseJson(R"({"items":[]})")) << i;
    EXPECT_EQ(a[5], ParseJson(R"({"items":[{"x":0,"y":111}]})"));
    ASSERT_EQ(a[6]["items"].size(), 1000u);
    EXPECT_EQ(a[6]["items"][1]["x"].asUInt64(), 100u);
    EXPECT_EQ(a[6]["items"][0]["y"].asInt64(), 111);
    EXPECT_EQ(a[7], ParseJson(R"({"items":[{"x":0,"y":0},{"x":50,"y":0}]})"));
}

}  // namespace
