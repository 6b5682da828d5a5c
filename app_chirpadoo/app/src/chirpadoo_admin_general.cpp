// The general admin pages: option lists, version and news, theme, telemetry, and the pages that
// shut down, restart or update the program once their answer has been written.
#include <json/json.h>

#include <cinttypes>
#include <regex>
#include <string>

#include "chirpadoo_app.h"
#include "qxuserlevels.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkaudioservice.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpacket.h"
#include "chirpadoo_fw.h"

namespace {

constexpr uint32 kContentPlain = 8;
constexpr const char* kDefaultMakerSite = "https://www.vornquil.com";
// ThemeOptions loads the assets recorded under this file name, so a theme folder without a
// manifest of this name adds no entry to the list.
constexpr const char* kThemeManifest = "qxtheme_manifest.json";
// Used twice: as the first entry of every theme list and as the fallback when the stored id fails
// IsThemeId. It must itself pass that pattern, because the fallback is served without another
// check.
constexpr const char* kDefaultThemeId = "qxdefault";
// The answer is written, then the connection closes and the application hears the code.
constexpr uint32 kCloseAndNotify = cIZKPacket::kWriteDisconnect | cIZKPacket::kWriteNotify;


// The maker's web site (a setting, so that another host can stand in).
cZKString MakerSite() {
    // An empty setting counts as not set. Callers append paths that begin with a slash, so the
    // value is expected without one at its end.
    const cZKString& site = FwConfig()->GetString(cAssetKey("MakerWebSite"));
    return site.Length() != 0 ? site : cZKString(kDefaultMakerSite);
}

// Read at each call rather than kept, so a port changed on the web server page shows in the next
// redirect. An absent setting gives "0".
cZKString HttpPortText() { return cZKString::Formatted("%u", FwConfig()->GetUint16(kKey_HTTPPort, 0)); }

// Both members are Json::Value so that one helper serves text ids (themes), numbers (drivers,
// levels) and the null entry of an unreadable manifest.
Json::Value Option(const Json::Value& text, const Json::Value& value) {
    Json::Value o(Json::objectValue);
    o["text"] = text;
    o["value"] = value;
    return o;
}

bool IsThemeId(const cZKString& id) {
    static const std::regex kPattern("[a-z0-9_]{1,32}");
    // regex_match needs the whole text to fit, so "dark_2" passes while an empty id, "Dark",
    // "../x" and a 33-character id all fail. The pattern is static and is built once, at the first
    // call.
    return std::regex_match(id.GetString(), kPattern);
}

}  // namespace

// The default theme goes in before anything can fail, so the list is never empty. `read` tells a
// caller whether the asset manager was reached: OnHttpPostGeneral accepts any theme name when it
// is false, and otherwise only one found here or already stored.
Json::Value cChirpadoo_App::ThemeOptions(bool* read) {
    Json::Value list(Json::arrayValue);
    list.append(Option("Default", kDefaultThemeId));
    if (read != nullptr) *read = false;
    tAutoRefCount<cIZKAssetManager> assets;
    if (!VQ()->Framework()->GetService(kSID_AssetManager, kIID_cIZKAssetManager, reinterpret_cast<void**>(&assets)) ||
        assets.Get() == nullptr)
        return list;
    if (read != nullptr) *read = true;
    // Theme folders added since the start are found too.
    assets->ScanAssets(true);
    // The callback catches everything itself, so one bad manifest costs only its own entry and the
    // themes after it are still listed.
    assets->LoadLoggedFiles(cZKString(kThemeManifest), [&list](const cIAssetKey*, cIZKRecord* record) {
        try {
            if (record == nullptr) return;
            // The text is built from pointer and size, so the record's bytes need no terminating
            // zero.
            const std::string text(reinterpret_cast<const char*>(record->GetData()), record->GetSize());
            Json::Value manifest;
            // Text that is not JSON gives a null entry; JSON that is no object is skipped.
            ParseJsonText(text.data(), text.size(), manifest);
            // Json::LogicError is a Json::Exception, so the first handler below logs it and the
            // append is skipped. That handler has to stay ahead of the std::exception one, which
            // would also match it.
            if (!manifest.isNull() && !manifest.isObject()) throw Json::LogicError("the manifest is no object");
            // A manifest object without "name" or "id" gives a null in that place. The theme check
            // in OnHttpPostGeneral compares only string values, so such an entry can be listed but
            // not chosen by id.
            list.append(Option(manifest.isObject() ? manifest["name"] : Json::Value(),
                               manifest.isObject() ? manifest["id"] : Json::Value()));
        } catch (const Json::Exception& e) {
            ZKLog(6, kLogNETW, "OnAdminGet(RegisterTheme) - Json::Exception() %s", e.what());
        } catch (const std::string& t) {
            ZKLog(6, kLogNETW, "OnAdminGet(RegisterTheme) - %s", t.c_str());
        } catch (const std::exception& e) {
            ZKDebugLog("OnAdminGet(RegisterTheme) %s", e.what());
        } catch (...) {
            ZKDebugLog("OnAdminGet(RegisterTheme) unknown");
        }
    });
    return list;
}

// Routes are prefix tests tried from top to bottom and the first match answers. A new path that
// begins with an existing one, such as "/admin/theme" plus more letters, must be tested before it
// or the shorter route takes it. A null transaction or a path that matches nothing returns 0 with
// the response untouched.
uint32 cChirpadoo_App::OnHttpGet(cHttpTransaction* transaction) {
    if (transaction == nullptr) return 0;
    const cZKString& path = transaction->mRequest.mUrl;
    cIConfig* fw = FwConfig();
    // May be null. The two readers below then give empty text and false, so the routes need no
    // check of their own.
    cIConfig* app = mAppConfig.Get();
    auto appText = [app](const char* key) -> std::string {
        return app != nullptr ? app->GetString(cAssetKey("%s", key)).GetString() : std::string();
    };
    auto appFlag = [app](const char* key) { return app != nullptr && app->GetBool(cAssetKey("%s", key), false); };
    // Minutes to seconds, widened to 64 bits by the factor: 1440 minutes go out as 86400.
    const uint64 intervalSeconds = GetUpdateIntervalMinutes() * 60ull;

    if (path.StartsWith(cZKString("/version"))) {
        Json::Value v(Json::objectValue);
        Json::Value current(Json::objectValue);
        current["link"] = cZKString::Formatted("%s/chirpadoo/changelists/chirpadoo-%u-%u-%u-%u", MakerSite().GetString(),
                                               fw->GetUint32(cAssetKey("versionMajor"), 0),
                                               fw->GetUint32(cAssetKey("versionMinor"), 0),
                                               fw->GetUint32(cAssetKey("versionPatch"), 0),
                                               fw->GetUint32(cAssetKey("versionBuild"), 0))
                              .GetString();
        current["title"] = fw->GetString(cAssetKey("AppVersionFriendly")).GetString();
        v["current"] = current;
        // Both flags are needed: an update is offered only once its package has been downloaded.
        // Without settings both read false, and the second one keeps the offer out.
        if (!appFlag("isAppVersionUpToDate") && appFlag("appUpdateDownloaded")) {
            Json::Value update(Json::objectValue);
            update["link"] = cZKString::Formatted("%s%s", fw->GetString(cAssetKey("HTTPD")).GetString(), "/update").GetString();
            update["title"] = appText("AppVersionPending");
            v["update"] = update;
        }
        v["updateInterval"] = Json::UInt64(intervalSeconds);
        return transaction->SetJson(v);
    }
    if (path.StartsWith(cZKString("/news"))) {
        Json::Value v(Json::objectValue);
        v["title"] = appText("newsTitle");
        v["link"] = appText("newsLink");
        v["excerpt"] = appText("newsExcerpt");
        v["updateInterval"] = Json::UInt64(intervalSeconds);
        return transaction->SetJson(v);
    }
    if (path.StartsWith(cZKString("/audio/options/outputdrivers"))) {
        Json::Value list(Json::arrayValue);
        // Added before the service is asked for, so the page can still offer "None" when there is
        // no audio.
        list.append(Option("None", -1));
        tAutoRefCount<cIZKAudio> audio;
        if (VQ()->Framework()->GetService(kSID_Audio, kIID_cIZKAudio, reinterpret_cast<void**>(&audio)) &&
            audio.Get() != nullptr) {
            for (const cDriverInfo& driver : audio->GetOutputDrivers()) {
                // The streamer picks by what a device does; "null" alone reads like a fault.
                const std::string name = driver.mName.GetKeyName();
                // The id goes out signed, like the -1 of "None": 0xFFFFFFFE would be listed as -2.
                list.append(Option(name == "null" ? "No sound (null)" : name, static_cast<int32>(driver.mName.GetId())));
            }
        }
        return transaction->SetJson(list);
    }
    if (path.StartsWith(cZKString("/admin/theme"))) {
        // The id goes into the page's style sheet paths: only a plain id is served.
        cZKString id(appText("themeWebUI").c_str());
        // An unset theme reads as empty text, fails the pattern too, and so gets the default theme
        // and the log line.
        if (!IsThemeId(id)) {
            ZKLog(5, kLogMAIN, "the stored web UI theme is no theme id; the default theme is served");
            id = kDefaultThemeId;
        }
        return transaction->SetContent(kContentPlain, id);
    }
    if (path.StartsWith(cZKString("/profile"))) {
        if (cIApplication* application = VQ()->Framework()->GetApplication()) application->ReportProfile();
        return transaction->SetHtml(cZKString("<p>profile dump"));
    }
    if (path.StartsWith(cZKString("/admin/telemetry"))) {
        Json::Value report(Json::objectValue);
        Telemetry(report);
        return transaction->SetJson(report);
    }
    if (path.StartsWith(cZKString("/admin/sendtelemetry"))) {
        SendTelemetryReport();
        Json::Value v(Json::objectValue);
        v["title"] = "Upload Telemetry Report";
        v["result"] = "Successful";
        return transaction->SetJson(v);
    }
    // The flag is not asked for: without the asset manager the page still gets the default entry.
    if (path.StartsWith(cZKString("/admin/options/themes"))) return transaction->SetJson(ThemeOptions(nullptr));
    if (path.StartsWith(cZKString("/viewer/options/viewertypes"))) {
        static const uint32 kLevels[] = {kRoleViewer, kRoleFollower, kRoleSubscriber, kRoleModerator,
                                         kRoleHost,   kRoleStreamer, kUserLevelAll};
        Json::Value list(Json::arrayValue);
        for (uint32 level : kLevels) list.append(Option(GetUserLevelName(level), level));
        return transaction->SetJson(list);
    }
    if (path.StartsWith(cZKString("/admin/options/sysloglevels"))) {
        static const char* const kNames[] = {"0 - system is unusable",
                                             "1 - action must be taken immediately",
                                             "2 - critical conditions",
                                             "3 - error conditions",
                                             "4 - warning conditions",
                                             "5 - normal but significant condition",
                                             "6 - informational",
                                             "7 - debug-level messages"};
        Json::Value list(Json::arrayValue);
        // The index is the stored value, so the names must stay in this order. The range matches
        // the 0 to 7 that the log page accepts, and ApplyLogSettings turns a level into a mask of
        // itself and all lower ones: 3 gives 0x0F, levels 0 to 3.
        for (int i = 0; i < 8; ++i) list.append(Option(kNames[i], i));
        return transaction->SetJson(list);
    }
    return 0;
}

uint32 cChirpadoo_App::OnHTTPShutdown(cHttpTransaction* transaction) {
    // The tags carry the whole request to stop: nothing ends here, and the application hears
    // kNotifyShutdown once the redirect is written. Unlike OnHttpGet, this handler and those below
    // use the transaction without a null check.
    transaction->mResponse.SetFirstTag(kCloseAndNotify);
    transaction->mResponse.SetSecondTag(kNotifyShutdown);
    transaction->mResponse.SetContentType(kVQContentHtml);
    return transaction->SetRedirect(
        cZKString::Formatted("%s/chirpadoo/shutdown?port=%s", MakerSite().GetString(), HttpPortText().GetString()));
}

uint32 cChirpadoo_App::OnHTTPUpdate(cHttpTransaction* transaction) {
    // Without an updater that can start, nothing would install or start again: said at once.
    if (!UpdaterUsable()) return AnswerAdminStatus(transaction, 503, "Application Update", "Failed: the updater cannot be started");
    // The check (or the install of a pending package, which ends the run) waits until the
    // browser has its redirect.
    transaction->mResponse.SetFirstTag(kCloseAndNotify);
    // Set only past the updater check, so the 503 answer above carries no code and starts nothing.
    transaction->mResponse.SetSecondTag(kNotifyVersionCheck);
    transaction->mResponse.SetContentType(kVQContentHtml);
    return transaction->SetRedirect(
        cZKString::Formatted("%s/chirpadoo/update/?port=%s", MakerSite().GetString(), HttpPortText().GetString()));
}

uint32 cChirpadoo_App::OnHTTPRestart(cHttpTransaction* transaction) {
    // The bot keeps running: the answer says the restart failed instead of promising one.
    if (!UpdaterUsable())
        return AnswerAdminStatus(transaction, 503, "Application Restarting", "Failed: the updater cannot be started");
    transaction->mResponse.SetContentType(kVQContentHtml);
    transaction->mResponse.SetFirstTag(kCloseAndNotify);
    transaction->mResponse.SetSecondTag(kNotifyRestart);
    // This page is built here instead of redirecting to the maker's site, and its Home link is
    // relative, so it leads back to the address the browser used.
    for (const char* piece : {"<html>", "<head><title>", " - Application Restarting</title></head>", "<body>",
                              "<a href=\"/\">Home</a><br>", "<h3>Application Restarting</h3>", "</body></html>"})
        transaction->mResponseBody.Append(piece);
    return 1;
}

uint32 cChirpadoo_App::OnHTTPTest(cHttpTransaction* transaction) { return transaction->SetHtml(cZKString("nothing here")); }

uint32 cChirpadoo_App::OnHTTPSitemap(cHttpTransaction* transaction) {
    tAutoRefCount<cIVQHttpd> httpd;
    // Without the web server service the request still counts as answered, with an empty body.
    if (!VQ()->Framework()->GetService(kSID_WebServer, kIID_cIVQHttpd, reinterpret_cast<void**>(&httpd)) ||
        httpd.Get() == nullptr)
        return 1;
    transaction->mResponse.SetContentType(kVQContentHtml);
    cZKString& body = transaction->mResponseBody;
    for (const char* piece : {"<html>", "<head><title>Sitemap - registered URLS</title></head>", "<body>", "<ul>"})
        body.Append(piece);
    const cZKString home = FwConfig()->GetString(cAssetKey("HTTPD"));
    // The callback writes into the body by reference, between the opening and closing pieces, so
    // the entries must all be appended before the closing tags below. Each link is the HTTPD base
    // followed by the registered path, and the path alone is the visible text.
    httpd->ForEachUrl([&body, &home](const cZKString& url) {
        body.Append("<li><a href=\"");
        body.AppendString(home);
        body.AppendString(url);
        body.Append("\">");
        body.AppendString(url);
        body.Append("</a></li>");
    });
    for (const char* piece : {"</ul>", "</body>", "</html>"}) body.Append(piece);
    return 1;
}
