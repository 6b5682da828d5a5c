// The Hue pages' forms posted field by field, as the shipped page defines them: the settings, a
// room, a scene and a bridge. A value taken shows exactly as posted; a refused one is a 400 naming
// the field, and nothing changes.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxsettings_test_support.h"
#include "hue_plugin_support.h"
#include "pluginconfig.h"

namespace {

using huetest::HuePluginTest;

const int32 kPost = cZKHttpRequest::kMethodPost;

class HueForms : public HuePluginTest {
protected:
    // The route's handler, as the web server would call it.
    uint32 Handle(const std::string& path, cHttpTransaction* t) {
        if (path.find("/plugin/qxhue/config/plugin") == 0) return mPlugin->OnHttpPlugin(t);
        if (path.find("group") != std::string::npos) return mPlugin->OnHttpGroups(t);
        if (path.find("scene") != std::string::npos) return mPlugin->OnHttpScenes(t);
        return mPlugin->OnHttpDevices(t);
    }
    void CheckBadBodies(const std::string& path, const qxtest::tViews& views) {
        qxtest::CheckBadBodies(
            [&](const std::string& body, bool form) {
                return qxtest::CallRouteAs([&](cHttpTransaction* t) { return Handle(path, t); }, path, body, form);
            },
            views);
    }
};

TEST_F(HueForms, TheSettingsFormTakesWhatItsFieldsAllowAndNothingElse) {
    Start();
    const std::string route = "/plugin/qxhue/config/plugin";
    const qxtest::tViews views = [&] {
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        EXPECT_TRUE(c->Load(cAssetKey::FromText("qxhue")));
        Json::Value stored(Json::objectValue);
        for (const char* key : {"bridge_ca_file", "discovery_url"}) stored[key] = c->GetString(cAssetKey::FromText(key)).GetString();
        for (const char* key : {"pluginEnabled", "enableWidget"}) stored[key] = c->GetBool(cAssetKey::FromText(key), false);
        return std::vector<Json::Value>{Get("/plugin/qxhue/data/plugin"), stored};
    };
    const auto post = [&](const std::string& body) { return Route(kPost, route, body); };
    for (const qxtest::cFormField& f : qxtest::SettingsFormFields(qxtest::ReadDefinition("qxhue"), route))
        // An empty discovery address is the default one the page shows: that one is posted instead.
        qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, f.mKey == "discovery_url" ? qxtest::eEmpty::kRefused : qxtest::eEmpty::kStored),
                            post, views);
    CheckBadBodies(route, views);
    // Posting what is stored already is taken as well.
    qxtest::ExpectAnswer(post("{}"), "", true, Json::Value(), views(), views);
    qxtest::ExpectAnswer(post(R"({"pluginEnabled":false})"), "", true, Json::Value(), views(), views);
    // A switch posted inside another member is no switch of the form.
    qxtest::ExpectAnswer(post(R"({"other":{"pluginEnabled":"yes","enableWidget":true}})"), "", true, Json::Value(), views(),
                         views);
    qxtest::CheckRefusedSave(post, R"({"enableWidget":true,"bridge_ca_file":"ca.pem"})", views,
                             [&] { Set("padding", std::string(40000, 'p')); }, [&] { Set("padding", ""); });

    const std::vector<Json::Value> before = views();
    ASSERT_TRUE(mPlugin->Shutdown());
    mPlugin = new ZK_NEW(kMemMisc, "cQXHue") cQXHue();
    Start();
    EXPECT_EQ(views(), before);
}

// A room and a scene, each made by its form's own "Add" (id -1), then edited one field at a time;
// an id names a stored row or is -1, and the switch form takes JSON true or false only.
TEST_F(HueForms, RoomAndSceneFormsTakeWhatTheirFieldsAllowAndNothingElse) {
    Start();
    const Json::Value def = qxtest::ReadDefinition("qxhue");
    const struct {
        const char* noun;
        const char* table;
        const char* config;
        const char* set;
        const char* add;
    } kinds[] = {
        {"group", "qxhue_group", "/plugin/qxhue/config/group", "/plugin/qxhue/set/group", "Add Group"},
        {"scene", "qxhue_scene", "/plugin/qxhue/config/scene", "/plugin/qxhue/set/scene", "Add Scene"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.noun);
        const qxtest::cRouteReply added = Route(kPost, k.config, R"({"id":-1,"name":"Made by the form"})");
        ASSERT_EQ(added.json["title"].asString() + ": " + added.json["result"].asString(), std::string(k.add) + ": Successful");
        const std::string id = Select(std::string("SELECT max(id) AS v FROM ") + k.table);
        const qxtest::tViews views = [&] {
            Json::Value table(Json::objectValue);
            table["name"] = Select(std::string("SELECT ifnull(name,'') AS v FROM ") + k.table + " WHERE id=" + id);
            table["rows"] = Select(std::string("SELECT count(*) AS v FROM ") + k.table);
            return std::vector<Json::Value>{Get(std::string("/plugin/qxhue/data/") + k.noun, {{"id", id}}), table};
        };
        const auto post = [&](const std::string& body) { return Route(kPost, k.config, body); };
        for (const qxtest::cFormField& f : qxtest::SettingsFormFields(def, k.config))
            qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, qxtest::eEmpty::kStored), post, views, "\"id\":" + id + ",");

        // The id: -1 or a stored row's; nothing else, and never left out.
        std::vector<qxtest::cSettingsProbe> ids;
        for (const char* bad : {"0", "-5", "-2", "1e20", "1.5", "\"abc\"", "\"\"", "null", "true", "[1]", "4294967296", "999999"})
            ids.push_back({bad, bad, false, {}});
        qxtest::CheckProbes("id", ids, post, views, "\"name\":\"never stored\",");
        qxtest::ExpectAnswer(post(R"({"name":"never stored"})"), "id", false, Json::Value(), views(), views);
        // The id as a text is the same id; a post without the name keeps it.
        qxtest::ExpectAnswer(post("{\"id\":\"" + id + "\",\"name\":\"by text\"}"), "name", true, "by text", views(), views);
        qxtest::ExpectAnswer(post("{\"id\":" + id + "}"), "", true, Json::Value(), views(), views);
        CheckBadBodies(k.config, views);

        // The switch form: JSON true or false in the body, "true" or "false" in the widget's query.
        const auto set = [&](const std::string& body) { return Route(kPost, k.set, body, {{"field", "onoff"}}); };
        std::vector<qxtest::cSettingsProbe> refused;
        for (const qxtest::cSettingsProbe& p : qxtest::FlagProbes())
            if (!p.mTaken) refused.push_back(p);
        for (const qxtest::cFormField& f : qxtest::SettingsFormFields(def, k.set)) {
            EXPECT_EQ(f.mKind, "switch");
            qxtest::CheckProbes(f.mKey, refused, set, views, "\"id\":" + id + ",");
        }
        for (const char* value : {"yes", "1", "TRUE"}) {
            const std::vector<Json::Value> before = views();
            qxtest::ExpectAnswer(Route(kPost, k.set, "", {{"id", id}, {"field", "onoff"}, {"value", value}}), "value", false,
                                 Json::Value(), before, views);
        }
        for (const char* body : {"{\"id\":ID,\"value\":true}", "{\"id\":ID,\"value\":false}"}) {
            std::string text = body;
            text.replace(text.find("ID"), 2, id);
            const qxtest::cRouteReply r = set(text);
            EXPECT_EQ(r.status, 200) << text;
            EXPECT_NE(r.json["result"].asString(), "Failed") << r.body;
        }
    }
}

// A bridge's form renames it; bridges are added by discovery, never by the form.
TEST_F(HueForms, TheBridgeFormRenamesAStoredBridgeOnly) {
    Start();
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token,name) VALUES('bridge','b1','https://127.0.0.2','','Hub')"));
    const std::string id = Select("SELECT max(id) AS v FROM qxhue_device");
    const std::string route = "/plugin/qxhue/config/bridge";
    const qxtest::tViews views = [&] {
        Json::Value table(Json::objectValue);
        table["name"] = Select("SELECT ifnull(name,'') AS v FROM qxhue_device WHERE id=" + id);
        table["rows"] = Select("SELECT count(*) AS v FROM qxhue_device");
        return std::vector<Json::Value>{Get("/plugin/qxhue/data/device", {{"id", id}}), table};
    };
    const auto post = [&](const std::string& body) { return Route(kPost, route, body); };
    for (const qxtest::cFormField& f : qxtest::SettingsFormFields(qxtest::ReadDefinition("qxhue"), route))
        qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, qxtest::eEmpty::kStored), post, views, "\"id\":" + id + ",");
    std::vector<qxtest::cSettingsProbe> ids;
    for (const char* bad : {"-1", "0", "-5", "1.5", "\"abc\"", "null", "999999"}) ids.push_back({bad, bad, false, {}});
    qxtest::CheckProbes("id", ids, post, views, "\"name\":\"never stored\",");
    EXPECT_EQ(post(R"({"id":-1,"name":"x"})").json["title"].asString(), "Add Bridge");
    CheckBadBodies(route, views);
}

// A room, a scene or a bridge whose row the store refuses (a trigger aborts each write of its
// table): 503 saying it was not stored, the row as it was; once the store takes writes, saved.
TEST_F(HueForms, ARowTheStoreRefusesIsAnsweredNotStoredAndKeptAsItWas) {
    Start();
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token,name) VALUES('bridge','b1','https://127.0.0.2','','Hub')"));
    ASSERT_EQ(Route(kPost, "/plugin/qxhue/config/group", R"({"id":-1,"name":"Hall"})").json["result"].asString(), "Successful");
    ASSERT_EQ(Route(kPost, "/plugin/qxhue/config/scene", R"({"id":-1,"name":"Movie"})").json["result"].asString(), "Successful");
    const struct {
        const char* table;
        const char* route;
        const char* body;  // ID: the table's last row
    } rows[] = {
        {"qxhue_group", "/plugin/qxhue/config/group", R"({"id":ID,"name":"Hallway"})"},
        {"qxhue_group", "/plugin/qxhue/config/group", R"({"id":-1,"name":"Attic"})"},
        {"qxhue_scene", "/plugin/qxhue/config/scene", R"({"id":ID,"name":"Movie night"})"},
        {"qxhue_scene", "/plugin/qxhue/config/scene", R"({"id":-1,"name":"Reading"})"},
        {"qxhue_device", "/plugin/qxhue/config/bridge", R"({"id":ID,"name":"Hall bridge"})"},
    };
    for (const auto& r : rows) {
        const std::string table = r.table;
        std::string body = r.body;
        if (body.find("ID") != std::string::npos) body.replace(body.find("ID"), 2, Select("SELECT max(id) AS v FROM " + table));
        const qxtest::tViews views = [&] {
            Json::Value rows(Json::arrayValue);
            rows.append(Select("SELECT group_concat(id || ':' || ifnull(name,''), ',') AS v FROM " + table));
            return std::vector<Json::Value>{rows};
        };
        qxtest::CheckRefusedSave([&](const std::string& b) { return Route(kPost, r.route, b); }, body, views,
                                 [&] {
                                     for (const char* op : {"INSERT", "UPDATE"})
                                         ASSERT_TRUE(Exec(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op + " ON " +
                                                          table + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
                                 },
                                 [&] {
                                     for (const char* op : {"INSERT", "UPDATE"})
                                         ASSERT_TRUE(Exec(std::string("DROP TRIGGER refuse_") + op));
                                 });
    }
}

}  // namespace
