// The web UI's definitions and sections: the caches built from the "definition.json" files of the
// local web folder and the "section.json" assets, the routes that serve them, the overlay route,
// and the web server's move to a new port.
#include <json/json.h>

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "chirpadoo_app.h"
#include "qxpluginweb.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprofileman.h"
#include "zkrecord.h"
#include "zktime.h"
#include "chirpadoo_fw.h"

namespace {


constexpr const char* kSectionAsset = "section.json";

// Definition and section files are the install's own, but are parsed with the same depth cap as
// anything read from outside. Their comments are read past, not kept: a kept comment would be
// written back into the JSON the routes answer, which no JSON reader takes.
bool ParseJson(const std::string& text, Json::Value& out, std::string* errors) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, errors);
}

cZKString LocalWebFolder() {
    cIConfig* fw = Fw()->GetConfig();
    return fw != nullptr ? fw->GetString(kKey_HTTPLocal) : cZKString();
}

// A definition's "name" for sorting: "" when it has no text name.
const char* DefinitionName(const Json::Value& def) {
    const Json::Value& name = def["name"];
    return name.isString() ? name.asCString() : "";
}

// Plugin definitions: those without "order" first, then by "order", then by name without regard
// to case with a byte-wise tie-break. A strict weak order (the prefix tie of the original design
// is not one).
bool DefinitionBefore(const Json::Value& a, const Json::Value& b) {
    const bool ha = a.isObject() && !a["order"].isNull();
    const bool hb = b.isObject() && !b["order"].isNull();
    if (ha != hb) return !ha;
    if (ha) {
        const Json::Int64 oa = a["order"].isNumeric() ? static_cast<Json::Int64>(a["order"].asDouble()) : 0;
        const Json::Int64 ob = b["order"].isNumeric() ? static_cast<Json::Int64>(b["order"].asDouble()) : 0;
        if (oa != ob) return oa < ob;
    }
    const char* na = a.isObject() ? DefinitionName(a) : "";
    const char* nb = b.isObject() ? DefinitionName(b) : "";
    const int folded = strcasecmp(na, nb);
    if (folded != 0) return folded < 0;
    return std::strcmp(na, nb) < 0;
}

// Every widget of the "content" entries of a definition object, in order. Members are looked up
// without adding them: an entry without "widgets" is passed on as it was read.
template <class Fn>
void ForEachContentWidgets(Json::Value& def, Fn fn) {
    if (!def.isObject() || !def.isMember("content") || !def["content"].isArray()) return;
    for (Json::Value& content : def["content"]) {
        if (!content.isObject() || !content.isMember("widgets") || content["widgets"].isNull()) continue;
        fn(content["widgets"]);
    }
}

bool AsFlag(const Json::Value& v) {
    if (v.isBool()) return v.asBool();
    if (v.isNumeric()) return v.asDouble() != 0;
    return false;
}

}  // namespace

bool cChirpadoo_App::LoadPluginDefinition(Json::Value& out, const cZKString& path) {
    std::ifstream file(path.GetString(), std::ios::binary);
    if (!file.is_open()) return false;
    try {
        std::stringstream text;
        text << file.rdbuf();
        file.close();
        std::string errors;
        if (!ParseJson(text.str(), out, &errors))
            ZKLog(3, kLogMAIN, "LoadPluginDefinition: %s does not parse: %s", path.GetString(), errors.c_str());
    } catch (const std::exception&) {
        ZKDebugLog("LoadPluginDefinition: Failed to load: %s", path.GetString());
        ZK_ASSERT_MSG(false, "false");
    }
    return true;
}

void cChirpadoo_App::LoadPluginDefs() {
    ZK_PROFILE(cChirpadoo_App_LoadPluginDefs);
    mWidgetDefs.clear();
    mWidgetOwners.clear();
    mPluginDefs.clear();
    const std::string local = LocalWebFolder().GetString();

    ForEachPlugin([&](cIPlugin* plugin) {
        cZKString path;
        path.Format("%s/%s/definition.json", (local + "/plugin").c_str(), plugin->GetId().GetString());
        Json::Value def;
        if (!LoadPluginDefinition(def, path)) return true;
        ForEachContentWidgets(def, [&](Json::Value& widgets) {
            try {
                plugin->GetWidgetStatus(widgets);
            } catch (const std::exception& e) {
                ZKLog(2, kLogMAIN, "%s: GetWidgetStatus failed: %s", plugin->GetId().GetString(), e.what());
            }
            if (widgets.isArray())
                for (const Json::Value& widget : widgets) {
                    mWidgetDefs.push_back(widget);
                    mWidgetOwners.push_back(plugin->GetId().GetString());
                }
        });
        mPluginDefs.push_back(def);
        return true;
    });

    const bool viewersWidget = mAppConfig.Get() != nullptr && mAppConfig->GetBool(cAssetKey("enableWidget_viewers"), false);
    struct {
        const char* mFile;
        bool mViewers;
    } const kShared[] = {{"/admin/definition.json", false}, {"/viewers/definition.json", true}};
    for (const auto& shared : kShared) {
        Json::Value def;
        if (!LoadPluginDefinition(def, cZKString((local + shared.mFile).c_str())) || !def.isObject() ||
            !def["plugins"].isArray())
            continue;
        for (Json::Value& plugin : def["plugins"]) {
            ForEachContentWidgets(plugin, [&](Json::Value& widgets) {
                if (!widgets.isArray()) return;
                for (Json::Value& widget : widgets) {
                    const bool named = widget.isObject() && widget["name"].isString();
                    if (!shared.mViewers && named && widget["name"].asString() == "qxapp_status" &&
                        !(widget["enabled"].isBool() && widget["enabled"].asBool()))
                        widget["enabled"] = true;
                    if (shared.mViewers && named && widget["name"].asString() == "qxviewers") {
                        widget["enabled"] = viewersWidget;
                        mViewersWidget = widget;
                    }
                    mWidgetDefs.push_back(widget);
                    mWidgetOwners.push_back(std::string());
                }
            });
        }
    }
    std::stable_sort(mPluginDefs.begin(), mPluginDefs.end(), DefinitionBefore);
}

void cChirpadoo_App::ReloadPluginDefs() {
    tAutoRefCount<cHttpTransaction> discarded(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
    OnHttpPluginClearCache(discarded.Get());
}

void cChirpadoo_App::LoadSections() {
    ZK_PROFILE(cChirpadoo_App_LoadSections);
    tAutoRefCount<cIZKAssetManager> assets;
    if (!Fw()->GetService(kSID_AssetManager, kIID_cIZKAssetManager, reinterpret_cast<void**>(&assets)) ||
        assets.Get() == nullptr)
        return;
    assets->LoadLoggedFiles(cZKString(kSectionAsset), [this](const cIAssetKey* key, cIZKRecord* record) {
        if (key == nullptr || record == nullptr) {
            ZK_ASSERT_MSG(false, "false");
            return;
        }
        try {
            const char* data = reinterpret_cast<const char*>(record->GetData());
            const std::string text = data != nullptr ? std::string(data, record->GetSize()) : std::string();
            Json::Value section;
            std::string errors;
            if (!ParseJson(text, section, &errors)) throw std::runtime_error("failed to parse config");
            if (!section.isObject()) throw std::runtime_error("invalid section data: config.type != Json::objectValue");
            if (section["value"].isNull()) throw std::runtime_error("config.value isNull");
            section["value"].asString();  // a value that is no text is the JSON library's error
            mSections.push_back(section);
        } catch (const Json::Exception& e) {
            ZKLog(6, kLogNETW, "cVQHttpd::OnUrlSections() - Json::Exception() %s", e.what());
        } catch (const std::exception& e) {
            ZKLog(6, kLogNETW, "cVQHttpd::OnUrlSections() - %s", e.what());
        }
    });
}

uint32 cChirpadoo_App::OnPluginDef(cHttpTransaction* transaction) {
    ZK_PROFILE(cChirpadoo_App_OnPluginDef);
    const bool widgetsOnly = transaction->mRequest.mQuery.GetBool(cAssetKey("widgetsonly"), false);
    Json::Value answer(Json::objectValue);
    Json::Value list(Json::arrayValue);
    if (widgetsOnly) {
        // Asked for at each dashboard: a connection set up since the last one moves ahead.
        std::vector<int> rank(mWidgetDefs.size(), 1);
        for (size_t i = 0; i < mWidgetDefs.size() && i < mWidgetOwners.size(); ++i) {
            if (mWidgetOwners[i].empty()) continue;
            tAutoRefCount<cPluginInfo> info = GetPluginInfo(cZKString(mWidgetOwners[i].c_str()));
            rank[i] = info.Get() != nullptr && PluginSwitchedOn(*info.Get()) ? 0 : 2;
        }
        for (int r = 0; r <= 2; ++r)
            for (size_t i = 0; i < mWidgetDefs.size(); ++i)
                if (rank[i] == r) list.append(mWidgetDefs[i]);
    } else {
        for (const Json::Value& v : mPluginDefs) list.append(v);
    }
    answer[widgetsOnly ? "widgets" : "plugins"] = list;
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::OnHttpPluginClearCache(cHttpTransaction* transaction) {
    LoadPluginDefs();
    Json::Value answer(Json::objectValue);
    answer["title"] = "Plugin Definition Cache";
    answer["result"] = "Reloaded";
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::OnUrlSections(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    const bool firstInstall = c != nullptr && c->GetBool(cAssetKey("enableFirstInstall"), false);
    Json::Value sections(Json::arrayValue);
    for (const Json::Value& s : mSections) {
        const bool sectionFirst = AsFlag(s["enableFirstInstall"]);
        const bool disabled =
            c != nullptr && c->GetBool(cAssetKey("%s_sectiondisabled", s["value"].asString().c_str()), false);
        if (disabled || sectionFirst != firstInstall) continue;
        ZKLog(6, kLogNETW, "OnUrlSections(%s) add", s["name"].isString() ? s["name"].asCString() : "");
        sections.append(s);
    }
    const int64 nowNs = ZKTime::WallNowNs();
    const time_t seconds = static_cast<time_t>(nowNs / 1000000000ll);
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    char generated[64];
    std::snprintf(generated, sizeof generated, "%04d.%02d.%02d-%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>((nowNs / 1000000ll) % 1000));
    Json::Value answer(Json::objectValue);
    answer["head"]["generated"] = generated;
    answer["sections"] = sections;
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::OnPluginOverlay(cHttpTransaction* transaction) {
    if (transaction == nullptr) return 1;
    Json::Value answer(Json::objectValue);
    answer["overlay"] = QXPluginWeb::OverlayAddress().GetString();
    return static_cast<uint32>(transaction->SetJson(answer));
}

void cChirpadoo_App::RestartHttpdOnPortChange() {
    if (mPortChangeOverride) {
        mPortChangeOverride();
        return;
    }
    tAutoRefCount<cIVQHttpd> httpd;
    if (!Fw()->GetService(kSID_WebServer, kIID_cIVQHttpd, reinterpret_cast<void**>(&httpd)) || httpd.Get() == nullptr)
        return;
    // Both listeners move: plain HTTP to the new port, TLS to that port + 400, each only when it
    // was listening before (the server says which; through the bare interface only the first).
    bool plain = false, tls = false;
    if (auto* server = dynamic_cast<cVQHttpd*>(httpd.Get())) {
        plain = server->GetPort(1) != 0;
        tls = server->GetPort(2) != 0;
    } else {
        const int32 protocol = httpd->GetProtocol();
        plain = protocol == 1;
        tls = protocol == 2;
    }
    httpd->Stop();
    // Gives the closed listeners' sockets a moment before the new ones bind.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cIConfig* c = mAppConfig.Get();
    const uint16 port = c != nullptr ? c->GetUint16(cAssetKey("httpd[hostport]")) : 0;
    if (port == 0) {
        ZKLog(2, kLogMAIN, "web server port change: no port is set; the server stays stopped");
        return;
    }
    if (plain) httpd->Start(port, 1);
    if (tls) httpd->Start(static_cast<uint16>(port + 400), 2);
}
