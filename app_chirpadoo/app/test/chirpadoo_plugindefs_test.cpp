// The plugin host on a real web server: the definition caches and sections with their routes, the
// plugin admin routes behind the server's login and cross-site checks, the listeners' move to a new
// port, external plugin libraries, the sweep of tokens and feeds a plugin forgot, the
// application's script tokens, and the loyalty plugin's account interface reached through the
// running host.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "chirpadoo_log_capture.h"
#include "../../../common/vqweb/test/httpd_test_support.h"
#include "chirpadoo_app.h"
#include "config_model.h"
#include "media_model.h"
#include "dbtest_support.h"
#include "qxaccount_iface.h"
#include "qxevents.h"
#include "qxplugin_registry.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkassert_capture.h"
#include "zkassetfactory.h"
#include "zklibrary.h"
#include "zktest_plugin.h"
#include "zktime_fake.h"
#include "zktest_paths.h"

namespace {

using namespace webtest;

// What the test plugins of this file do in Init.
struct cWebBehaviour {
    bool forget = false;  // registers a script token and a feed and leaves them
    bool tidy = false;    // registers a script token and a feed and removes them at Shutdown
};
std::map<std::string, cWebBehaviour>& WebBehaviours() {
    static std::map<std::string, cWebBehaviour> b;
    return b;
}

// Marks its own widget enabled, as a plugin with a widget does.
class cDefPlugin : public cZKTestPlugin {
public:
    explicit cDefPlugin(const char* id) : cZKTestPlugin(id, "builtin") {}
    bool Init(uint32 number) override {
        const cWebBehaviour b = WebBehaviours()[mId.GetString()];
        if (b.forget || b.tidy) {
            cIFramework* fw = VQ()->Framework();
            tAutoRefCount<cIVQScript> script;
            if (fw->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)))
                script->GetTokens()[cAssetKey::FromText(Name("_token"))] = cToken(cZKString("x"));
            tAutoRefCount<cIVQWebSocketD> ws;
            if (fw->GetService(kSID_WebSocketServer, kIID_cIVQWebSocketD, reinterpret_cast<void**>(&ws)))
                ws->RegisterFeed(cZKString(Name("_feed").c_str()), [](Json::Value&) {});
        }
        return cZKTestPlugin::Init(number);
    }
    bool Shutdown() override {
        if (WebBehaviours()[mId.GetString()].tidy) {
            cIFramework* fw = VQ()->Framework();
            tAutoRefCount<cIVQScript> script;
            if (fw->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)))
                script->GetTokens().erase(cAssetKey::FromText(Name("_token")));
            tAutoRefCount<cIVQWebSocketD> ws;
            if (fw->GetService(kSID_WebSocketServer, kIID_cIVQWebSocketD, reinterpret_cast<void**>(&ws)))
                ws->UnregisterFeed(cZKString(Name("_feed").c_str()));
        }
        return cZKTestPlugin::Shutdown();
    }
    int32 GetWidgetStatus(Json::Value& widgets) override {
        ++mWidgetCalls;
        for (Json::Value& w : widgets)
            if (w["name"].asString() == "w_" + std::string(mId.GetString())) w["enabled"] = true;
        return 0;
    }
    std::string Name(const char* suffix) const { return std::string(mId.GetString()) + suffix; }
    int mWidgetCalls = 0;
};

template <const char* kId>
cIPlugin* MakeDef() {
    return new ZK_NEW(kMemMisc, "cDefPlugin") cDefPlugin(kId);
}
constexpr char kDefA[] = "qxdefa", kDefB[] = "qxdefb", kDefC[] = "qxdefc", kDefD[] = "qxdefd", kDefE[] = "qxdefe",
               kForgetful[] = "qxforgetful", kTidy[] = "qxtidy";
const cQXPluginRegistration kDefRegs[] = {{kDefA, &MakeDef<kDefA>}, {kDefB, &MakeDef<kDefB>},
                                          {kDefC, &MakeDef<kDefC>}, {kDefD, &MakeDef<kDefD>},
                                          {kDefE, &MakeDef<kDefE>}, {kForgetful, &MakeDef<kForgetful>},
                                          {kTidy, &MakeDef<kTidy>}};

std::string Manifest(const char* name, const char* type, bool loaded) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"name\":\"%s\",\"title\":\"T %s\",\"type\":\"%s\",\"ver\":\"1.0\",\"support\":\"s\","
                  "\"author\":\"a\",\"released\":\"2026\",\"default_isloaded\":%s}",
                  name, name, type, loaded ? "true" : "false");
    return text;
}

bool PortFree(uint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Records the channel status and chat events the handler delivers.
class cEventRecorder : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnStatus(cIZKEvent* e) {
        if (auto* s = ZKEventAs<cChannelStatus>(e)) mStatus.push_back({s->mService.GetString(), s->mStatus, s->mValue.GetString()});
        return 0;
    }
    uint32 OnMsg(cIZKEvent* e) {
        if (auto* m = ZKEventAs<cChannelMsg>(e)) mMsgs.push_back(tAutoRefCount<cChannelMsg>(m));
        return 0;
    }
    struct cStatus {
        std::string mService;
        uint32 mStatus;
        std::string mValue;
    };
    std::vector<cStatus> mStatus;
    std::vector<tAutoRefCount<cChannelMsg>> mMsgs;
};

class HostWebTest : public cHttpdFixture, protected cLogCapture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        SetText("DBFilePath", mRoot + "/test.db");
        mDb->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        WebBehaviours().clear();
        StartLogCapture();
        mAppConfig = cPluginConfig::Create();
        mStored = cPluginConfig::Create();
        mStored->Load(cAssetKey("qxplugins"));
        mApp = new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App();
        mApp->UseAppConfig(mAppConfig.Get());
        mApp->UsePluginConfig(mStored.Get());
        mRec = new ZK_NEW(kMemMisc, "cEventRecorder") cEventRecorder();
        mOnStatus = NewCallback<cEventRecorder, cIZKEvent>(mRec.Get(), &cEventRecorder::OnStatus, {}, "rec.status");
        mOnMsg = NewCallback<cEventRecorder, cIZKEvent>(mRec.Get(), &cEventRecorder::OnMsg, {}, "rec.msg");
        mHandler->AddHandler(kEID_ChannelStatus, cIZKEvent::kPriorityDefault, mOnStatus);
        mHandler->AddHandler(kEID_ChannelMsg, cIZKEvent::kPriorityDefault, mOnMsg);
    }
    void TearDown() override {
        if (mApp.Get() != nullptr) mApp->ShutdownApplication();
        mApp = nullptr;
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(kEID_ChannelStatus, mOnStatus);
            mHandler->RemoveHandler(kEID_ChannelMsg, mOnMsg);
        }
        if (mAssetsStarted) {
            mAssets->Shutdown();
            EXPECT_EQ(chdir(mOldCwd.c_str()), 0);
        }
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        mDb->Close();
        mDb.Reset();
        cZKLibrary::SetDefaultPluginFolder(nullptr);
        cHttpdFixture::TearDown();
    }
    void Write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = std::filesystem::path(mRoot) / relative;
        std::filesystem::create_directories(path.parent_path());
        WriteFile(path.string(), text);
    }
    // The application's routes of this file, as the route table registers them.
    void AddRoutes() {
        const struct {
            const char* mPath;
            uint32 (cChirpadoo_App::*mHandler)(cHttpTransaction*);
        } routes[] = {
            {"/plugin/definition", &cChirpadoo_App::OnPluginDef},
            {"/plugin/clearcache", &cChirpadoo_App::OnHttpPluginClearCache},
            {"/sections", &cChirpadoo_App::OnUrlSections},
            {"/plugin/overlay", &cChirpadoo_App::OnPluginOverlay},
            {"/plugins/data", &cChirpadoo_App::OnHttpGetPlugins},
            {"/plugin/data", &cChirpadoo_App::OnHttpGetPlugin},
            {"/plugin/config", &cChirpadoo_App::OnHTTPConfigPlugin},
        };
        for (const auto& r : routes)
            mHttpd->AddUrlHandler(cZKString(r.mPath),
                                  NewCallback<cChirpadoo_App, cHttpTransaction>(mApp.Get(), r.mHandler, {}, r.mPath));
    }
    // Reads the manifests, stores the first-start states and registers, as the start does.
    void Start(const std::vector<std::pair<std::string, std::string>>& manifests) {
        for (const auto& m : manifests) mApp->AddManifest(m.first.c_str(), m.second);
        mApp->ApplyStoredPluginStates(true);
        mApp->RegisterPlugins();
    }
    static Json::Value Body(const Json::Value& answer) {
        Json::Value v;
        std::istringstream text(answer["body"].asString());
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, text, &v, &errors);
        return v;
    }
    Json::Value GetJson(uint16 port, const std::string& path) { return Body(Get(port, path)); }
    Json::Value PostJson(uint16 port, const std::string& path, const std::string& body, const std::string& origin) {
        Json::Value headers(Json::objectValue);
        headers["Content-Type"] = "application/json";
        if (!origin.empty()) headers["Origin"] = origin;
        Json::Value list(Json::arrayValue);
        list.append(Request("POST", path, body, headers));
        return Requests(port, list)[0];
    }
    std::string Expand(const std::string& text, uint32 viewerId = 0) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        if (viewerId != 0) {
            vars->SetUint32(cAssetKey("viewerid"), viewerId);
            vars->SetString(cAssetKey("service"), "qxtwitch");
            vars->SetString(cAssetKey("viewername"), "ann");
        }
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), vars.Get());
        return out.GetString();
    }
    void StartAssets() {
        ASSERT_TRUE(RegisterAssetFactory());
        mOldCwd = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(mRoot.c_str()), 0);
        mAssetsStarted = true;
        ASSERT_TRUE(mAssets->Init());
        mAssets->ScanAssets(true);
    }
    std::vector<std::string> Names(const std::vector<Json::Value>& list) {
        std::vector<std::string> names;
        for (const Json::Value& v : list) names.push_back(v.isObject() && v["name"].isString() ? v["name"].asString() : "");
        return names;
    }

    tAutoRefCount<cVQScript> mScript;
    dbtest::cConnectionRef mDb;
    tAutoRefCount<cPluginConfig> mAppConfig;
    tAutoRefCount<cPluginConfig> mStored;
    tAutoRefCount<cChirpadoo_App> mApp;
    tAutoRefCount<cEventRecorder> mRec;
    tAutoRefCount<CallbackBase> mOnStatus, mOnMsg;
    std::string mOldCwd;
    bool mAssetsStarted = false;
};

TEST_F(HostWebTest, DefinitionsFollowTheActivePluginsAndAreServed) {
    auto json = [](const char* text) {
        Json::Value v;
        cChirpadoo_App::ParseJsonText(text, std::strlen(text), v);
        return v;
    };
    const std::string local = "htdocs/";
    Write(local + "plugin/qxdefa/definition.json",
          R"({"name":"Zeta","order":2,"content":[{"widgets":[{"name":"w_qxdefa","enabled":false}]}]})");
    Write(local + "plugin/qxdefb/definition.json",
          R"({"name":"alpha","content":[{"widgets":[{"name":"w_qxdefb"}]},{"title":"no widgets"}]})");
    Write(local + "plugin/qxdefc/definition.json", R"({"name":"Beta","order":2})");
    Write(local + "plugin/qxdefe/definition.json", R"({"name":"first","order":1})");
    // qxdefd has no definition file.
    Write(local + "admin/definition.json",
          R"({"plugins":[{"content":[{"widgets":[{"name":"qxapp_status","enabled":false},{"name":"other","enabled":false}]}]}]})");
    Write(local + "viewers/definition.json", R"({"plugins":[{"content":[{"widgets":[{"name":"qxviewers","enabled":true}]}]}]})");
    Start({{"./htlocal/plugin/a/qxplugin_manifest.json", Manifest(kDefA, "builtin", true)},
           {"./htlocal/plugin/b/qxplugin_manifest.json", Manifest(kDefB, "builtin", true)},
           {"./htlocal/plugin/c/qxplugin_manifest.json", Manifest(kDefC, "builtin", true)},
           {"./htlocal/plugin/d/qxplugin_manifest.json", Manifest(kDefD, "builtin", true)},
           {"./htlocal/plugin/e/qxplugin_manifest.json", Manifest(kDefE, "builtin", true)}});
    ASSERT_EQ(mApp->GetPluginCount(), 5u);
    mApp->LoadPluginDefs();
    // Without "order" first; then by order; equal orders by name without regard to case.
    EXPECT_EQ(Names(mApp->GetPluginDefs()), (std::vector<std::string>{"alpha", "first", "Beta", "Zeta"}));
    EXPECT_EQ(Names(mApp->GetWidgetDefs()),
              (std::vector<std::string>{"w_qxdefa", "w_qxdefb", "qxapp_status", "other", "qxviewers"}));
    EXPECT_TRUE(mApp->GetWidgetDefs()[0]["enabled"].asBool()) << "the plugin adjusted its widget";
    EXPECT_TRUE(mApp->GetWidgetDefs()[2]["enabled"].asBool()) << "the status widget is always on";
    EXPECT_FALSE(mApp->GetWidgetDefs()[3]["enabled"].asBool());
    EXPECT_FALSE(mApp->GetViewersWidget()["enabled"].asBool()) << "the setting is off";

    AddRoutes();
    const uint16 port = StartPlain();
    Json::Value v = GetJson(port, "/plugin/definition");
    ASSERT_EQ(v["plugins"].size(), 4u);
    EXPECT_EQ(v["plugins"][0]["name"].asString(), "alpha");
    EXPECT_FALSE(v.isMember("widgets"));
    v = GetJson(port, "/plugin/definition?widgetsonly=true");
    EXPECT_EQ(v["widgets"].size(), 5u);
    EXPECT_FALSE(v.isMember("plugins"));
    // For the dashboard's order: the widgets of plugins that are on (the connections set up)
    // first, then the application's own, then those of plugins that are off.
    const auto widgetNames = [&] {
        std::vector<Json::Value> list;
        const Json::Value answer = GetJson(port, "/plugin/definition?widgetsonly=true");
        for (const Json::Value& w : answer["widgets"]) list.push_back(w);
        return Names(list);
    };
    EXPECT_EQ(widgetNames(), (std::vector<std::string>{"qxapp_status", "other", "qxviewers", "w_qxdefa", "w_qxdefb"}));
    cIPlugin* b = nullptr;
    ASSERT_TRUE(mApp->GetPlugin(cZKString(kDefB), &b));
    static_cast<cZKPlugin*>(b)->GetConfig()->SetBool(kKey_pluginEnabled, true);
    b->Release();
    EXPECT_EQ(widgetNames(), (std::vector<std::string>{"w_qxdefb", "qxapp_status", "other", "qxviewers", "w_qxdefa"}));

    // The viewers widget follows the setting at the next rebuild.
    mAppConfig->SetBool(cAssetKey("enableWidget_viewers"), true);
    v = GetJson(port, "/plugin/clearcache");
    EXPECT_EQ(v["title"].asString(), "Plugin Definition Cache");
    EXPECT_EQ(v["result"].asString(), "Reloaded");
    EXPECT_TRUE(mApp->GetViewersWidget()["enabled"].asBool());

    // A deactivation through the plugin setup takes the plugin's definition and widgets away.
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    Json::Value answer = PostJson(port, "/plugin/config", R"({"name":"qxdefa","isloaded":false})", own);
    EXPECT_EQ(answer["status"].asInt(), 200);
    EXPECT_EQ(Body(answer)["result"].asString(), "qxdefa deactivated");
    EXPECT_EQ(Names(mApp->GetPluginDefs()), (std::vector<std::string>{"alpha", "first", "Beta"}));
    EXPECT_EQ(mApp->GetWidgetDefs().size(), 4u);

    // The overlay route answers the overlay page's address with the install's key.
    SetText("HTTPD", "http://localhost:" + std::to_string(port));
    SetText("overlayKey", "0123456789abcdef0123456789abcdef");
    v = GetJson(port, "/plugin/overlay");
    EXPECT_EQ(v, json(("{\"overlay\":\"http://localhost:" + std::to_string(port) +
                       "/overlay.html?key=0123456789abcdef0123456789abcdef\"}").c_str()));
}

TEST_F(HostWebTest, ABrokenDefinitionStillCountsAndAMissingOneIsSkipped) {
    Write("htdocs/plugin/qxdefa/definition.json", "{ \"name\": \"broken\", ");
    Start({{"./a/qxplugin_manifest.json", Manifest(kDefA, "builtin", true)},
           {"./b/qxplugin_manifest.json", Manifest(kDefB, "builtin", true)}});
    mApp->LoadPluginDefs();
    EXPECT_EQ(mApp->GetPluginDefs().size(), 1u) << "read, though it does not parse";
    EXPECT_TRUE(mApp->GetWidgetDefs().empty());
    Json::Value out;
    EXPECT_FALSE(cChirpadoo_App::LoadPluginDefinition(out, cZKString((mRoot + "/nothing.json").c_str())));
}

TEST_F(HostWebTest, CommentsInDefinitionsAndSectionsAreNotServedAndEntriesPassAsRead) {
    Write("htdocs/plugin/qxdefa/definition.json",
          "// the plugin's pages\n{\"name\":\"A\", /* shown first */ \"content\":[{\"title\":\"no widgets\"},"
          "{\"widgets\":[{\"name\":\"w\"}]} // one widget\n]}");
    Write("htdocs/plugin/qxdefb/definition.json", R"({"name":"B","order":1})");
    Write("htdocs/sections/a/section.json", "{\"value\":\"dashboard\", // the first page\n\"name\":\"Dashboard\"}");
    Start({{"./a/qxplugin_manifest.json", Manifest(kDefA, "builtin", true)},
           {"./b/qxplugin_manifest.json", Manifest(kDefB, "builtin", true)}});
    StartAssets();
    mApp->LoadPluginDefs();
    mApp->LoadSections();
    AddRoutes();
    const uint16 port = StartPlain();
    // What a strict JSON reader (a browser's JSON.parse) takes.
    auto strict = [&](const std::string& path) {
        const std::string text = Get(port, path)["body"].asString();
        Json::CharReaderBuilder builder;
        builder["allowComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << path << ": " << text;
        EXPECT_EQ(text.find("//"), std::string::npos) << text;
        EXPECT_EQ(text.find("/*"), std::string::npos) << text;
        return v;
    };
    auto json = [](const char* text) {
        Json::Value v;
        cChirpadoo_App::ParseJsonText(text, std::strlen(text), v);
        return v;
    };
    const Json::Value defs = strict("/plugin/definition");
    ASSERT_EQ(defs["plugins"].size(), 2u) << defs;
    EXPECT_EQ(defs["plugins"][0], json(R"({"name":"A","content":[{"title":"no widgets"},{"widgets":[{"name":"w"}]}]})"))
        << "nothing added to the entries";
    EXPECT_EQ(defs["plugins"][1], json(R"({"name":"B","order":1})"));
    const Json::Value sections = strict("/sections");
    ASSERT_EQ(sections["sections"].size(), 1u) << sections;
    EXPECT_EQ(sections["sections"][0], json(R"({"value":"dashboard","name":"Dashboard"})"));
}

TEST_F(HostWebTest, UploadRoutesRemoveMediaRowsWithTheirFilesOnlyBelowTheMediaFolder) {
    ASSERT_TRUE(cMedia::CreateTable(mDb.Get()));
    Write("htdocs/media/qxsfx/horn.mp3", "sound");
    Write("outside.mp3", "keep");
    ASSERT_TRUE(mHttpd->SetUploadFolder(cZKString("/media/qxsfx"), cZKString("qxsfx")));
    auto row = [](const char* path) {
        tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
        media->mFilename.Set(cZKString(path));
        media->mMimeType.Set(cZKString("audio/mpeg"));
        EXPECT_TRUE(media->Save());
        return static_cast<uint32>(media->mId.Get());
    };
    Write("htdocs/media/qxpoll/poll.png", "image");
    const uint32 inside = row("/media/qxsfx/horn.mp3");
    const uint32 outside = row("/media/qxsfx/../../../outside.mp3");
    const uint32 foreign = row("/media/qxpoll/poll.png");
    // As the start registers it.
    mApp->RegisterMediaRemoval(mHttpd.Get());
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    list.append(Request("DELETE", "/media/qxsfx?id=" + std::to_string(inside)));
    list.append(Request("DELETE", "/media/qxsfx?id=" + std::to_string(outside)));
    list.append(Request("DELETE", "/media/qxsfx?id=" + std::to_string(foreign)));
    const Json::Value a = Requests(port, list);
    EXPECT_EQ(a[0]["status"].asInt(), 200) << a[0];
    EXPECT_FALSE(std::filesystem::exists(mRoot + "/htdocs/media/qxsfx/horn.mp3"));
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    EXPECT_FALSE(media->SelectById(inside));
    EXPECT_EQ(a[1]["status"].asInt(), 403) << a[1];
    EXPECT_TRUE(media->SelectById(outside)) << "a row whose file lies elsewhere stays";
    EXPECT_EQ(ReadFile(mRoot + "/outside.mp3"), "keep");
    // Another plugin's media are not the route's to remove.
    EXPECT_EQ(a[2]["status"].asInt(), 404) << a[2];
    EXPECT_TRUE(media->SelectById(foreign));
    EXPECT_EQ(ReadFile(mRoot + "/htdocs/media/qxpoll/poll.png"), "image");
}

TEST_F(HostWebTest, SectionsAreReadOnceAndServedByInstallStateAndSwitch) {
    Write("htdocs/sections/a/section.json", R"({"value":"install","name":"Install","enableFirstInstall":true})");
    Write("htdocs/sections/b/section.json", R"({"value":"dashboard","name":"Dashboard"})");
    Write("htdocs/sections/c/section.json", R"({"value":"music","name":"Music","enableFirstInstall":false,"x":[1]})");
    Write("htdocs/sections/d/section.json", R"({"value":null,"name":"Broken"})");
    Write("htdocs/sections/e/section.json", "[1,2]");
    Write("htdocs/sections/f/section.json", "{oops");
    Write("htdocs/sections/g/section.json", R"({"value":{"x":1},"name":"Object"})");
    StartAssets();
    mApp->LoadSections();
    std::vector<std::string> names = Names(mApp->GetSections());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Dashboard", "Install", "Music"}));
    EXPECT_TRUE(Logged("cVQHttpd::OnUrlSections() - config.value isNull"));
    EXPECT_TRUE(Logged("cVQHttpd::OnUrlSections() - invalid section data: config.type != Json::objectValue"));
    EXPECT_TRUE(Logged("cVQHttpd::OnUrlSections() - failed to parse config"));
    EXPECT_TRUE(Logged("cVQHttpd::OnUrlSections() - Json::Exception() "));

    AddRoutes();
    const uint16 port = StartPlain();
    auto served = [&]() {
        Json::Value v = GetJson(port, "/sections");
        EXPECT_TRUE(std::regex_match(v["head"]["generated"].asString(),
                                     std::regex("^[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}$")))
            << v["head"]["generated"].asString();
        std::vector<std::string> list;
        for (const Json::Value& s : v["sections"]) list.push_back(s["name"].asString());
        std::sort(list.begin(), list.end());
        return list;
    };
    EXPECT_EQ(served(), (std::vector<std::string>{"Dashboard", "Music"}));
    EXPECT_TRUE(Logged("OnUrlSections(Music) add"));
    mAppConfig->SetBool(cAssetKey("music_sectiondisabled"), true);
    ClearLog();
    EXPECT_EQ(served(), (std::vector<std::string>{"Dashboard"}));
    EXPECT_FALSE(Logged("OnUrlSections(Music) add")) << "a hidden section is not logged";
    mAppConfig->SetBool(cAssetKey("enableFirstInstall"), true);
    EXPECT_EQ(served(), (std::vector<std::string>{"Install"}));
}

TEST_F(HostWebTest, PluginAdminRoutesOnTheRealServer) {
    Start({{"./a/qxplugin_manifest.json", Manifest(kDefA, "builtin", true)},
           {"./b/qxplugin_manifest.json", Manifest(kDefB, "builtin", false)}});
    AddRoutes();
    const uint16 port = StartPlain();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    Json::Value v = GetJson(port, "/plugins/data");
    EXPECT_EQ(v["records"].asUInt(), 2u);
    ASSERT_EQ(v["rows"].size(), 2u);
    EXPECT_EQ(v["rows"][0]["id"].asString(), kDefA) << "loaded first";
    // "On" is the plugin's own switch, not its being loaded; each row links to where it is switched.
    EXPECT_EQ(v["rows"][0]["cell"][0].asString(), "&#x2718;") << "loaded, its own switch off";
    EXPECT_EQ(v["rows"][0]["cell"][2].asString(), "<a href=\"#/plugins/qxdefa/plugin\">Switch it on or off</a>");
    EXPECT_EQ(v["rows"][1]["cell"][0].asString(), "&#x2718;");
    EXPECT_EQ(v["rows"][1]["cell"][2].asString(), "<a href=\"#/plugins/plugins/plugin?id=qxdefb\">Load it first</a>");
    cIPlugin* a = nullptr;
    ASSERT_TRUE(mApp->GetPlugin(cZKString(kDefA), &a));
    static_cast<cZKPlugin*>(a)->GetConfig()->SetBool(kKey_pluginEnabled, true);
    a->Release();
    EXPECT_EQ(GetJson(port, "/plugins/data")["rows"][0]["cell"][0].asString(), "&#x2714;");
    v = GetJson(port, "/plugin/data?id=qxdefb");
    EXPECT_EQ(v["displayname"].asString(), "T qxdefb");
    EXPECT_FALSE(v["isloaded"].asBool());

    // The setup switch changes state: a foreign page may not post to it, and a GET does nothing.
    Json::Value answer = PostJson(port, "/plugin/config", R"({"name":"qxdefb","isloaded":true})", "http://evil.example");
    EXPECT_EQ(answer["status"].asInt(), 403);
    EXPECT_FALSE(mApp->GetPlugin(cZKString(kDefB), nullptr));
    answer = Get(port, "/plugin/config?name=qxdefb&isloaded=true");
    EXPECT_NE(answer["status"].asInt(), 200);
    EXPECT_FALSE(mApp->GetPlugin(cZKString(kDefB), nullptr));
    answer = PostJson(port, "/plugin/config", R"({"name":"qxdefb","isloaded":true})", own);
    EXPECT_EQ(answer["status"].asInt(), 200);
    EXPECT_EQ(Body(answer)["result"].asString(), "qxdefb activated");
    EXPECT_TRUE(mApp->GetPlugin(cZKString(kDefB), nullptr));
}

TEST_F(HostWebTest, BothListenersMoveToTheNewPortAfterThePortChangeNotice) {
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(mRoot));
    std::filesystem::create_directories(mRoot + "/ssl");
    std::filesystem::copy_file(certs.mCert, mRoot + "/ssl/rerud.pem");
    std::filesystem::copy_file(certs.mKey, mRoot + "/ssl/rerud.key");
    WriteFile(mRoot + "/htdocs/hello.txt", "hello");
    auto curl = [&](const std::string& url) {
        const std::string out = mRoot + "/curl" + std::to_string(++mRuns) + ".out";
        const int status = Run("curl -s --max-time 20 --cacert '" + certs.mCA + "' -o '" + out + "' '" + url + "'");
        return std::make_pair(status, ReadFile(out));
    };
    const uint16 oldPlain = StartPlain();
    uint16 oldTls = 0;
    for (int attempt = 0; attempt < 5 && oldTls == 0; ++attempt) {
        const uint16 p = FreePort();
        if (mHttpd->Start(p, 2)) oldTls = p;
    }
    ASSERT_NE(oldTls, 0);
    uint16 port = 0;
    for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
        const uint16 p = static_cast<uint16>(20000 + (getpid() * 7 + attempt * 131) % 30000);
        if (p != oldPlain && p != oldTls && PortFree(p) && PortFree(static_cast<uint16>(p + 400))) port = p;
    }
    ASSERT_NE(port, 0);
    mAppConfig->SetUint16(cAssetKey("httpd[hostport]"), port);
    tAutoRefCount<cZKEvent_OnWriteNotify> notice(new ZK_NEW(kMemEvents, "cZKEvent_OnWriteNotify") cZKEvent_OnWriteNotify());
    notice->mNotifyCode = cChirpadoo_App::kNotifyPortChanged;
    mApp->OnWriteNotify(notice.Get());
    EXPECT_EQ(mHttpd->GetPort(1), port);
    EXPECT_EQ(mHttpd->GetPort(2), static_cast<uint16>(port + 400));
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/hello.txt").second, "hello");
    EXPECT_EQ(curl("https://localhost:" + std::to_string(port + 400) + "/hello.txt").second, "hello");
    EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(oldPlain) + "/hello.txt").first, 0);
    EXPECT_NE(curl("https://localhost:" + std::to_string(oldTls) + "/hello.txt").first, 0);
}

#ifdef CHIRPADOO_FIXTURE_EXTERN_PLUGIN
TEST_F(HostWebTest, ExternalPluginsLoadFromThePluginsFolderOnlyAndUnloadAtDeactivation) {
    const std::string install = mRoot + "/install/plugins";
    std::filesystem::create_directories(install + "/qxextfixture");
    std::filesystem::copy_file(zktest::BuildPath(CHIRPADOO_FIXTURE_EXTERN_PLUGIN), install + "/qxextfixture/qxextfixture.so");
    std::filesystem::create_directories(install + "/qxbroken");
    WriteFile(install + "/qxbroken/qxbroken.so", "this is no shared object");
    std::filesystem::create_directories(install + "/qxevil");
    std::filesystem::copy_file(zktest::BuildPath(CHIRPADOO_FIXTURE_EXTERN_PLUGIN), install + "/qxevil/qxevil.so");
    cZKLibrary::SetDefaultPluginFolder(install.c_str());
    {
        cZKAssertCapture capture;  // the library loader reports what it cannot load
        Start({{"./plugins/qxextfixture/qxplugin_manifest.json", Manifest("qxextfixture", "extern", true)},
               {"./plugins/qxbroken/qxplugin_manifest.json", Manifest("qxbroken", "extern", true)},
               {"./plugins/qxmissing/qxplugin_manifest.json", Manifest("qxmissing", "extern", true)},
               // A manifest in a web folder never names code to load.
               {"./htdocs/plugins/qxevil/qxplugin_manifest.json", Manifest("qxevil", "extern", true)},
               {"./plugins/qxdefa/qxplugin_manifest.json", Manifest(kDefA, "builtin", true)}});
    }
    EXPECT_TRUE(mApp->GetPlugin(cZKString(kDefA), nullptr)) << "start-up went on";
    cIPlugin* raw = nullptr;
    ASSERT_TRUE(mApp->GetPlugin(cZKString("qxextfixture"), &raw));
    tAutoRefCount<cIPlugin> plugin(raw);
    raw->Release();
    EXPECT_STREQ(plugin->GetName().GetString(), "qxextfixture/qxextfixture.so");
    EXPECT_STREQ(plugin->GetLabel().GetString(), "T qxextfixture");
    EXPECT_EQ(mConfig->GetUint32(cAssetKey("qxextfixture.inits"), 0), 1u);
    for (const char* name : {"qxbroken", "qxmissing", "qxevil"}) {
        EXPECT_FALSE(mApp->GetPlugin(cZKString(name), nullptr)) << name;
        EXPECT_TRUE(Logged(std::string("plugin ") + name + " failed to start: ActivatePlugin::Failed to add library"))
            << name;
        EXPECT_TRUE(mStored->GetBool(cAssetKey("%s.isloaded", name), false)) << "left for the next start: " << name;
    }
    EXPECT_TRUE(Logged("plugin qxevil: its manifest is in ./htdocs/plugins/qxevil, not in plugins/qxevil"));

    AddRoutes();
    const uint16 port = StartPlain();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    Json::Value v = GetJson(port, "/plugins/data?sidx=name&sord=asc");
    bool listed = false;
    for (const Json::Value& row : v["rows"])
        if (row["id"].asString() == "qxextfixture") {
            listed = true;
            EXPECT_EQ(row["cell"][3].asString(), "extern");
            EXPECT_EQ(row["cell"].size(), 5u) << row;
        }
    EXPECT_TRUE(listed);

    // Switched off: shut down and its library let go, so it can be loaded again.
    Json::Value answer = PostJson(port, "/plugin/config", R"({"name":"qxextfixture","isloaded":false,"autoupdate":true})", own);
    EXPECT_EQ(Body(answer)["result"].asString(), "qxextfixture deactivated");
    EXPECT_EQ(mConfig->GetUint32(cAssetKey("qxextfixture.shutdowns"), 0), 1u);
    EXPECT_TRUE(mStored->GetBool(cAssetKey("qxextfixture.autoupdate"), false));
    plugin = nullptr;
    answer = PostJson(port, "/plugin/config", R"({"name":"qxextfixture","isloaded":true})", own);
    EXPECT_EQ(Body(answer)["result"].asString(), "qxextfixture activated");
    EXPECT_EQ(mConfig->GetUint32(cAssetKey("qxextfixture.inits"), 0), 2u);

    // An Init that throws: reported, nothing active, the library not kept.
    PostJson(port, "/plugin/config", R"({"name":"qxextfixture","isloaded":false})", own);
    mConfig->SetString(cAssetKey("qxextfixture.init"), "throw");
    answer = PostJson(port, "/plugin/config", R"({"name":"qxextfixture","isloaded":true})", own);
    EXPECT_EQ(Body(answer)["result"].asString(), "qxextfixture activation failed");
    EXPECT_FALSE(mApp->GetPlugin(cZKString("qxextfixture"), nullptr));
    EXPECT_FALSE(mStored->GetBool(cAssetKey("qxextfixture.isloaded"), true));
    mConfig->SetString(cAssetKey("qxextfixture.init"), "");
    answer = PostJson(port, "/plugin/config", R"({"name":"qxextfixture","isloaded":true})", own);
    EXPECT_EQ(Body(answer)["result"].asString(), "qxextfixture activated");
}
#endif

TEST_F(HostWebTest, TheSweepRemovesScriptTokensAndFeedsAPluginLeftAndNamesIt) {
    tAutoRefCount<cVQWebSocketD> sockets = AddWebSocketServer();
    ASSERT_NE(sockets.Get(), nullptr);
    WebBehaviours()[kForgetful].forget = true;
    WebBehaviours()[kTidy].tidy = true;
    Start({{"./a/qxplugin_manifest.json", Manifest(kForgetful, "builtin", true)},
           {"./b/qxplugin_manifest.json", Manifest(kTidy, "builtin", true)}});
    auto hasToken = [&](const char* name) { return mScript->GetTokens().count(cAssetKey::FromText(name)) != 0; };
    auto hasFeed = [&](const char* name) {
        bool found = false;
        sockets->ForEachFeed([&](const cZKString& f) { found |= f == cZKString(name); });
        return found;
    };
    ASSERT_TRUE(hasToken("qxforgetful_token"));
    ASSERT_TRUE(hasFeed("qxforgetful_feed"));
    // A token of the same name that another owner registered later is not the plugin's.
    mScript->GetTokens()[cAssetKey::FromText("qxtidy_token")].mOwner = nullptr;
    for (const char* id : {kForgetful, kTidy}) {
        cIPlugin* raw = nullptr;
        ASSERT_TRUE(mApp->GetPlugin(cZKString(id), &raw));
        tAutoRefCount<cIPlugin> plugin(raw);
        raw->Release();
        EXPECT_TRUE(mApp->DeactivatePlugin(plugin.Get()));
    }
    EXPECT_FALSE(hasToken("qxforgetful_token"));
    EXPECT_FALSE(hasFeed("qxforgetful_feed"));
    EXPECT_TRUE(Logged("plugin qxforgetful left registered after Shutdown: 0 event handler(s), 0 route(s), "
                       "1 script token(s), 1 feed(s)"));
    EXPECT_FALSE(Logged("plugin qxtidy left")) << "a plugin that cleans up is not named";
    sockets->Shutdown();
}

TEST_F(HostWebTest, TheApplicationScriptTokens) {
    cZKFakeClock clock(1700000000);  // 2023-11-14 22:13:20 UTC
    mConfig->SetUint64(cAssetKey("AppUptime"), 1700000000 - (3 * 3600 + 7 * 60 + 42));
    mAppConfig->SetString(cAssetKey("streamer_nick"), "Streamy");
    Start({{"./a/qxplugin_manifest.json", Manifest(kDefA, "builtin", true)}});
    mApp->RegisterScriptCommands();
    ASSERT_EQ(mApp->GetScriptTokenKeys().size(), 11u);
    cQXViewer viewer;
    viewer.mNick.Set("ann");
    ASSERT_TRUE(viewer.GenerateToken());
    ASSERT_TRUE(viewer.Save());
    const uint32 ann = viewer.GetId();
    const std::string big(2100, 'x');
    const struct {
        const char* mWhat;
        std::string mText;
        uint32 mViewer;
        std::string mExpect;
    } cases[] = {
        {"constants", "$(streamer)|$(crlf)|$(streamer_schedule)", 0, "Streamy|\n|TBD"},
        {"date", "$(qx_date)", 0, "2023-11-14"},
        {"date and time", "$(qx_datetime)", 0, "2023-11-14 22:13:20"},
        {"time without a viewer", "$(qx_time)", 0, "22:13:20(UTC)"},
        {"time without a zone", "$(qx_time)", ann, "22:13:20(UTC)"},
        {"uptime", "$(qx_apptime)", 0, "bot uptime: 0 days, 3:07:42"},
        {"zone set", "$(qx_viewer_meta,add,tz,-5)", ann, ""},
        {"zone -5", "$(qx_time)", ann, "17:13:20(UTC-5)"},
        {"zone not a number", "$(qx_viewer_meta,update,tz,abc)$(qx_time)", ann, "22:13:20(UTC+0)"},
        {"zone clamped", "$(qx_viewer_meta,update,tz,2147483647)$(qx_time)", ann, "12:13:20(UTC+14)"},
        {"zone clamped below", "$(qx_viewer_meta,update,tz,-2147483648)$(qx_time)", ann, "10:13:20(UTC-12)"},
        {"view one", "$(qx_viewer_meta,add,a,1)$(qx_viewer_meta,view,a)", ann, "[a:1]"},
        {"view missing", "$(qx_viewer_meta,view,zz)", ann, ""},
        {"no arguments", "$(qx_viewer_meta)", ann, ""},
        {"no viewer", "$(qx_viewer_meta,view,*)", 0, ""},
        {"other word", "$(qx_viewer_meta,drop,a)", ann, "Huh?"},
        {"delete missing", "$(qx_viewer_meta,delete,nosuch)", ann, "Not Removed (not found): nosuch"},
        {"too long", "$(qx_viewer_meta,add,big," + big + ")", ann, "Not Saved (too long): big"},
        {"delete", "$(qx_viewer_meta,delete,a)$(qx_viewer_meta,view,a)", ann, "Removed: a"},
        {"plugin control words", "$(qx_plugin_ctrl)", 0, "Qx Plugin Control Commands: enable,disable"},
        {"status", "$(qx_plugin_ctrl,qxdefa,STATUS)", 0, "qxdefa is disabled"},
        {"enable", "$(qx_plugin_ctrl,qxdefa,enable)", 0, ""},
        {"status after", "$(qx_plugin_ctrl,qxdefa,status)", 0, "qxdefa is enabled"},
        {"id is exact", "$(qx_plugin_ctrl,QXDEFA,status)", 0, ""},
        {"title", "$(stream_control,update,title,New title)", 0, ""},
        {"not update", "$(stream_control,set,title,x)", 0, ""},
        {"other field", "$(stream_control,update,mood,x)", 0, ""},
        {"token without viewer", "$(qx_token)", 0, ""},
        {"token", "$(qx_token)", ann, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mWhat);
        EXPECT_EQ(Expand(tc.mText, tc.mViewer), tc.mExpect);
    }
    // The view of everything leaves out objects; the stored object is kept whole.
    ASSERT_TRUE(viewer.SelectById(ann));
    viewer.mXtraData.Set(R"({"a":"1","b":{"c":1},"tz":"2"})");
    ASSERT_TRUE(viewer.UpdateData());
    EXPECT_EQ(Expand("$(qx_viewer_meta,view,*)", ann), "[a:1] [tz:2] ");
    EXPECT_EQ(Expand("$(qx_viewer_meta,delete,nosuch)", ann), "Not Removed (not found): nosuch");
    ASSERT_TRUE(viewer.SelectById(ann) && viewer.SelectData());
    EXPECT_STREQ(viewer.mXtraData.Get().GetString(), R"({"a":"1","b":{"c":1},"tz":"2"})");

    // One status-6 event and one whisper were posted.
    Pump([] { return false; }, 0);
    ASSERT_EQ(mRec->mStatus.size(), 1u);
    EXPECT_EQ(mRec->mStatus[0].mService, "qx");
    EXPECT_EQ(mRec->mStatus[0].mStatus, static_cast<uint32>(kChannelStatusSetTitle));
    EXPECT_EQ(mRec->mStatus[0].mValue, "New title");
    ASSERT_EQ(mRec->mMsgs.size(), 1u);
    const cChannelMsg& m = *mRec->mMsgs[0].Get();
    EXPECT_STREQ(m.mService.GetString(), "qx");
    EXPECT_STREQ(m.mTargetService.GetString(), "qxtwitch");
    EXPECT_STREQ(m.mTarget.GetString(), "ann");
    EXPECT_EQ(m.mTargetViewerId, ann);
    EXPECT_EQ(m.mWhisper, 1u);
    EXPECT_EQ(m.mFlags, 11u);
    EXPECT_EQ(std::string(m.mText.GetString()),
              std::string("Your token: ") + viewer.mToken.Get().GetString() +
                  ". Send a message to the bot from another chat/stream service to link the account.");

    const cToken& ctrl = mScript->GetTokens()[cAssetKey::FromText("qx_plugin_ctrl")];
    EXPECT_STREQ(ctrl.mHelp.mUsage.GetString(), "\"$(qx_plugin_ctrl,{internal plugin name},{action},{parameter}\"");
    EXPECT_STREQ(ctrl.mHelp.mDesc.GetString(), "enable/disable a named plugin");

    mApp->ShutdownApplication();
    for (const char* name : {"streamer", "crlf", "streamer_schedule", "qx_date", "qx_datetime", "qx_time", "qx_apptime",
                             "qx_plugin_ctrl", "qx_token", "qx_viewer_meta", "stream_control"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(name)), 0u) << name;
    EXPECT_TRUE(mApp->GetScriptTokenKeys().empty());
}

TEST_F(HostWebTest, TheLoyaltyAccountsThroughTheRunningHost) {
    const std::string manifest = ReadFile(zktest::SourcePath("htlocal/plugin/qxloyalty/qxplugin_manifest.json"));
    ASSERT_FALSE(manifest.empty());
    Start({{"./htlocal/plugin/qxloyalty/qxplugin_manifest.json", manifest}});
    ASSERT_TRUE(mApp->GetPlugin(cZKString("qxloyalty"), nullptr)) << "the shipped manifest starts the plugin";

    cIQXAccount* account = nullptr;
    ASSERT_TRUE(mApp->QueryPluginInterface(kIID_cIQXAccount, reinterpret_cast<void**>(&account)));
    ASSERT_NE(account, nullptr);
    tAutoRefCount<cIQXAccount> hold(account);
    account->Release();
    cQXViewer viewer;
    viewer.mNick.Set("bob");
    ASSERT_TRUE(viewer.Save());
    const uint32 points = 1;
    EXPECT_STREQ(account->GetCurrencyName(points).GetString(), "Points");
    EXPECT_TRUE(account->Deposit(viewer.GetId(), points, 10));
    EXPECT_FALSE(account->Withdraw(viewer.GetId(), points, 11));
    EXPECT_TRUE(account->Withdraw(viewer.GetId(), points, 10));
    EXPECT_FALSE(mApp->QueryPluginInterface(0x7fff0000u, reinterpret_cast<void**>(&account)));

    // Its routes on the real server: the delete refuses a foreign page and a GET.
    const uint16 port = StartPlain();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    Json::Value v = GetJson(port, "/plugin/qxloyalty/data/currencies");
    EXPECT_EQ(v["records"].asUInt(), 1u);
    Json::Value answer = PostJson(port, "/plugin/qxloyalty/delete/currency?id=1", "{}", "http://evil.example");
    EXPECT_EQ(answer["status"].asInt(), 403);
    answer = Get(port, "/plugin/qxloyalty/delete/currency?id=1");
    EXPECT_NE(answer["status"].asInt(), 200);
    EXPECT_EQ(GetJson(port, "/plugin/qxloyalty/data/currencies")["records"].asUInt(), 1u);

    // Switching it on posts the request for the viewer list (status 3).
    answer = PostJson(port, "/plugin/qxloyalty/config/plugin", R"({"pluginEnabled":true})", "http://evil.example");
    EXPECT_EQ(answer["status"].asInt(), 403);
    Pump([] { return false; }, 0);
    EXPECT_TRUE(mRec->mStatus.empty());
    answer = PostJson(port, "/plugin/qxloyalty/config/plugin", R"({"pluginEnabled":true})", own);
    EXPECT_EQ(answer["status"].asInt(), 200);
    EXPECT_EQ(Body(answer)["title"].asString(), "Update Loyalty Plugin Setup");
    Pump([this] { return !mRec->mStatus.empty(); }, 20000);
    ASSERT_EQ(mRec->mStatus.size(), 1u);
    EXPECT_EQ(mRec->mStatus[0].mService, "qx");
    EXPECT_EQ(mRec->mStatus[0].mStatus, 3u);

    answer = PostJson(port, "/plugin/qxloyalty/delete/currency?id=1", "{}", own);
    EXPECT_EQ(answer["status"].asInt(), 200);
    EXPECT_EQ(GetJson(port, "/plugin/qxloyalty/data/currencies")["records"].asUInt(), 0u);

    // A built-in plugin removes what it registered: the host has nothing to sweep.
    cIPlugin* raw = nullptr;
    ASSERT_TRUE(mApp->GetPlugin(cZKString("qxloyalty"), &raw));
    tAutoRefCount<cIPlugin> plugin(raw);
    raw->Release();
    hold = nullptr;
    EXPECT_TRUE(mApp->DeactivatePlugin(plugin.Get()));
    EXPECT_FALSE(Logged("left registered after Shutdown"));
    EXPECT_EQ(Get(port, "/plugin/qxloyalty/data/currencies")["status"].asInt(), 404);
}

}  // namespace
