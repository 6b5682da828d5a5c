// The admin web pages' own settings: admin, general, log, web server and first install. Each
// page is a GET that answers the settings as JSON and a POST that stores a JSON object.
#include <json/json.h>

#include <cctype>

#include "chirpadoo_app.h"
#include "config.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqscript.h"
#include "vqhttptransaction.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkplatform_socket.h"
#include "zkprocess.h"
#include "zktime.h"
#include "zkkeyname.h"
#include "chirpadoo_fw.h"

namespace {

using zkkeyname::Key;

constexpr uint32 kTlsPortOffset = cChirpadoo_App::kTlsPortOffset;
constexpr uint32 kLowestPort = 1024;
constexpr uint32 kHighestPort = 65535;

// The log page's channel flags in the order they are stored and applied, with their mask bits.
struct cLogChannel {
    const char* mKey;
    uint32 mBits;
};
constexpr cLogChannel kLogChannels[] = {
    {"logInit", 0x2},     {"logMain", 0x1},     {"logInput", 0x1C},     {"logNet", 0x20},        {"logSim", 0x40},
    {"logWin", 0x180},    {"logFileIO", 0x400}, {"logFE", 0x800},       {"logRenderer", 0x1000}, {"logDevice", 0x2000},
    {"logSound", 0x4000}, {"logDB", 0x8000},    {"logScript", 0x10000},
};

constexpr const char* kGeneralFlags[] = {"enableFirstInstall", "launchWebUI",      "enableAutoUpdate",
                                         "enableTelemetry",    "enableHallOfFame", "enableWidget_viewers"};

}  // namespace

uint32 cChirpadoo_App::AnswerAdminStatus(cHttpTransaction* transaction, int32 status, const char* title,
                                         const char* result) {
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = result;
    transaction->SetJson(answer);
    transaction->mResponse.SetStatusCode(status);
    return 1;
}

// Fills `form` from the request body. A body that is not a JSON object, or a member outside its
// rule, is answered with 400 here and nothing is stored.
bool cChirpadoo_App::ReadAdminForm(cHttpTransaction* transaction, cConfig& form, const char* title,
                                   const char* handler, cIConfig* current,
                                   std::initializer_list<qxweb::cFieldRule> rules) {
    Json::Value body;
    std::string message = "the body must be a JSON object";
    const bool read = qxweb::ReadJsonObject(transaction, handler, body) && qxweb::CheckFields(body, rules, message);
    if (!read) {
        ZKLog(3, kLogMAIN, "cChirpadoo_App::%s() - %s; nothing changed", handler, message.c_str());
        qxweb::Refuse(transaction, title, message);
        return false;
    }
    qxweb::FillForm(form, current, body);
    return true;
}

bool cChirpadoo_App::SaveAppSettings(const char* page) {
    if (mAppConfig.Get() == nullptr) return false;
    if (mConfigNoSave) {
        ZKLog(3, kLogMAIN, "%s settings: the stored settings could not be read at start; not saved this run", page);
        return false;
    }
    if (mAppConfig->Save()) return true;
    ZKLog(3, kLogMAIN, "%s settings: saving the settings failed", page);
    return false;
}

bool cChirpadoo_App::SaveAppChange(const char* page, const std::function<void()>& apply) {
    if (mAppConfig.Get() == nullptr) return false;
    if (mConfigNoSave) {
        apply();
        return SaveAppSettings(page);
    }
    if (qxweb::SaveChange(*mAppConfig.Get(), apply)) return true;
    ZKLog(4, kLogMAIN, "%s settings: the store refused the save; nothing changed", page);
    return false;
}

bool cChirpadoo_App::SaveStreamerChange(const char* page, const cZKString& nick, const std::function<void()>& apply) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return false;
    if (mConfigNoSave) return SaveAppChange(page, [&] {
        apply();
        UpdateStreamerViewer(nick);
    });
    // What shows the nick besides the settings, put back with them.
    cIConfig* fw = FwConfig();
    const cZKString shownNick = fw->GetString(Key("streamer_nick"));
    const uint32 shownId = fw->GetUint32(Key("streamer_viewerid"), 0);
    const cZKString tokenNick = c->GetString(Key("streamer_nick"));
    qxweb::cSettingsChange held(*c);
    bool stored = false;
    {
        // The record and the settings row in one step: a settings save refused after the record
        // was written takes the record back too.
        qxdb::cTransaction step("qxstreamer");
        apply();
        stored = step.IsOpen() && UpdateStreamerViewer(nick) && SaveAppSettings(page) && step.Commit();
    }
    // Inside a chat read's batch the step is committed only with the batch.
    if (stored && qxdb::CommittedNow()) return true;
    ZKLog(4, kLogMAIN, "%s settings: the store refused the save; nothing changed", page);
    held.PutBack();
    if (fw->GetString(Key("streamer_nick")) != shownNick) fw->SetString(Key("streamer_nick"), shownNick);
    if (fw->GetUint32(Key("streamer_viewerid"), 0) != shownId) fw->SetUint32(Key("streamer_viewerid"), shownId);
    if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script); script.Get() != nullptr)
        script->GetTokens()[cAssetKey::FromText("streamer")] = cToken(tokenNick);
    return false;
}

uint32 cChirpadoo_App::AnswerSaved(cHttpTransaction* transaction, const char* title, bool saved) {
    if (saved) return AnswerAdminStatus(transaction, 200, title, "Successful");
    if (mConfigNoSave) return AnswerAdminStatus(transaction, 200, title, "Changed until the program stops; not saved");
    return qxweb::NotStored(transaction, title);
}

// --- Admin page -------------------------------------------------------------------------------

uint32 cChirpadoo_App::OnHttpGetAdmin(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    Json::Value answer(Json::objectValue);
    answer["streamer_nick"] = c->GetString(Key("streamer_nick")).GetString();
    answer["enableGreeting"] = c->GetBool(Key("enableGreeting"), false);
    answer["greeting"] = c->GetString(Key("greeting")).GetString();
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::OnHttpPostAdmin(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    cConfig form;
    if (!ReadAdminForm(transaction, form, "Admin Setup", "OnHttpPostAdmin", c,
                       {qxweb::TextField("streamer_nick", 64), qxweb::FlagField("enableGreeting"),
                        qxweb::TextField("greeting", 500)}))
        return 1;
    // The streamer's record and the name it keeps in the settings go with the page's save.
    const bool saved = SaveStreamerChange("admin", form.GetString(Key("streamer_nick")), [&] {
        // Copied as text: the store reads "true", "on", "false" or a number back as the flag.
        c->SetString(Key("enableGreeting"), form.GetString(Key("enableGreeting")));
        c->SetString(Key("greeting"), form.GetString(Key("greeting")));
    });
    // A saved page answers null; one that could not be saved says so, as the other pages do.
    if (!saved) return AnswerSaved(transaction, "Admin Setup", saved);
    return static_cast<uint32>(transaction->SetJson(Json::Value(Json::nullValue)));
}

// --- General page -----------------------------------------------------------------------------

uint32 cChirpadoo_App::OnHttpGetGeneral(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    Json::Value answer(Json::objectValue);
    for (const char* flag : kGeneralFlags) answer[flag] = c->GetBool(Key(flag), false);
    answer["themeWebUI"] = c->GetString(Key("themeWebUI")).GetString();
    // The interval the checks keep, as the page takes it: an older install's 0 reads as the day
    // it counts as.
    answer["AutoUpdateInterval"] = static_cast<Json::UInt64>(GetUpdateIntervalMinutes());
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::OnHttpPostGeneral(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    cConfig form;
    if (!ReadAdminForm(transaction, form, "Admin Setup", "OnHttpPostGeneral", c,
                       {qxweb::FlagField("enableFirstInstall"), qxweb::FlagField("launchWebUI"),
                        qxweb::TextField("themeWebUI", 64), qxweb::FlagField("enableAutoUpdate"),
                        // Minutes, as the page shows them.
                        qxweb::IntField("AutoUpdateInterval", kShortestUpdateIntervalMinutes,
                                        kLongestUpdateIntervalMinutes),
                        qxweb::FlagField("enableTelemetry"),
                        qxweb::FlagField("enableHallOfFame"), qxweb::FlagField("enableWidget_viewers")}))
        return 1;
    // A theme is one the page offers, or the one stored; any while the theme folders cannot be read.
    const std::string theme = form.GetString(Key("themeWebUI")).GetString();
    if (theme != c->GetString(Key("themeWebUI")).GetString()) {
        bool read = false;
        const Json::Value themes = ThemeOptions(&read);
        bool offered = !read;
        for (const Json::Value& option : themes) offered |= option["value"].isString() && option["value"].asString() == theme;
        if (!offered) {
            ZKLog(3, kLogMAIN, "cChirpadoo_App::OnHttpPostGeneral - themeWebUI names no theme; nothing changed");
            qxweb::Refuse(transaction, "Admin Setup", "themeWebUI must be a theme the list offers");
            return 1;
        }
    }
    uint8 widget = cIConfig::kChangeUnchanged;
    const bool saved = SaveAppChange("general", [&] {
        c->SetBool(Key("enableFirstInstall"), form.GetBool(Key("enableFirstInstall"), false));
        c->SetBool(Key("launchWebUI"), form.GetBool(Key("launchWebUI"), false));
        c->SetString(Key("themeWebUI"), form.GetString(Key("themeWebUI")));
        c->SetBool(Key("enableAutoUpdate"), form.GetBool(Key("enableAutoUpdate"), false));
        c->SetUint64(Key("AutoUpdateInterval"), form.GetUint64(Key("AutoUpdateInterval"), 0));
        c->SetBool(Key("enableTelemetry"), form.GetBool(Key("enableTelemetry"), false));
        c->SetBool(Key("enableHallOfFame"), form.GetBool(Key("enableHallOfFame"), false));
        c->SetBool(Key("enableWidget_viewers"), form.GetBool(Key("enableWidget_viewers"), false), &widget);
    });
    // What follows from the settings moves only with a change that holds.
    if (saved || mConfigNoSave) {
        FwConfig()->SetBool(Key("enableFirstInstall"), c->GetBool(Key("enableFirstInstall"), false));
        if (c->GetBool(Key("enableAutoUpdate"), false))
            mNextUpdateCheck = GetFrameworkTime() + ZKRandom::Range(30000, 180000);
        if (widget == cIConfig::kChangeOff) RemoveViewersWidget();
        if (widget == cIConfig::kChangeOn) SendViewersWidget();
    }
    return AnswerSaved(transaction, "Admin Setup", saved);
}

// --- Log page ---------------------------------------------------------------------------------

uint32 cChirpadoo_App::OnHttpGetSyslog(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    transaction->mResponse.SetContentType(kVQContentJson);
    Json::Value answer(Json::objectValue);
    answer["log_enabled"] = c->GetBool(Key("log_enabled"), false);
    answer["loglevel"] = c->GetUint32(Key("loglevel"), 0);
    for (const cLogChannel& channel : kLogChannels) answer[channel.mKey] = c->GetBool(Key(channel.mKey), false);
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::ApplyLogSettings() {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    uint32 mask = 0;
    for (const cLogChannel& channel : kLogChannels) {
        if (!c->IsSwitchPresent(Key(channel.mKey))) continue;
        if (c->GetBool(Key(channel.mKey), false))
            mask |= channel.mBits;
        else
            mask &= ~channel.mBits;
    }
    FwConfig()->SetUint32(Key("log"), mask);
    const uint32 level = c->GetUint32(Key("loglevel"), 0);
    const uint32 levelMask = static_cast<uint32>((1ull << ((level + 1) % 32)) - 1);
    cIZKLogger* logger = VQ()->Framework()->GetLogger();
    if (logger != nullptr) {
        logger->SetChannelMask(mask);
        logger->SetLevelMask(levelMask);
    }
    return mask;
}

uint32 cChirpadoo_App::OnHttpPostSyslog(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    cConfig form;
    if (!ReadAdminForm(transaction, form, "Admin Setup", "OnHttpPostSyslog", c,
                       {qxweb::FlagField("log_enabled"), qxweb::IntField("loglevel", 0, 7), qxweb::FlagField("logMain"),
                        qxweb::FlagField("logInit"), qxweb::FlagField("logInput"), qxweb::FlagField("logNet"),
                        qxweb::FlagField("logSim"), qxweb::FlagField("logWin"), qxweb::FlagField("logFileIO"),
                        qxweb::FlagField("logFE"), qxweb::FlagField("logRenderer"), qxweb::FlagField("logDevice"),
                        qxweb::FlagField("logSound"), qxweb::FlagField("logDB"), qxweb::FlagField("logScript")}))
        return 1;
    const bool saved = SaveAppChange("log", [&] {
        c->SetBool(Key("log_enabled"), form.GetBool(Key("log_enabled"), false));
        c->SetUint32(Key("loglevel"), form.GetUint32(Key("loglevel"), 0));
        for (const cLogChannel& channel : kLogChannels)
            c->SetBool(Key(channel.mKey), form.GetBool(Key(channel.mKey), false));
    });
    if (saved || mConfigNoSave) ApplyLogSettings();
    return AnswerSaved(transaction, "Admin Setup", saved);
}

// --- Web server page --------------------------------------------------------------------------

uint32 cChirpadoo_App::OnHttpGetHttpd(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    Json::Value answer(Json::objectValue);
    // The stored flag is never written; the server that answers this request is on.
    answer["enabled"] = true;
    answer["httpd_hostname"] = c->GetString(Key("httpd_hostname")).GetString();
    answer["httpd[hostport]"] = c->GetUint16(Key("httpd[hostport]"), 0);
    return static_cast<uint32>(transaction->SetJson(answer));
}

bool cChirpadoo_App::IsPortFree(uint16 port) {
    if (port == 0) return false;
    const ZKHandle s = ZKPlatform::SocketCreateTcp(false);
    if (s == kInvalidHandle) return false;
    // The listeners set the same option, so a port that only lingers in TIME_WAIT counts as free,
    // and any address: a listener on any one address makes the port busy.
    const bool free = ZKPlatform::SocketSetReuseAddress(s) &&
                      ZKPlatform::SocketBind(s, 0, static_cast<uint16>((port >> 8) | (port << 8)));
    ZKPlatform::SocketClose(s);
    return free;
}

bool cChirpadoo_App::IsUsableWebPort(uint64 port) { return port >= kLowestPort && port + kTlsPortOffset <= kHighestPort; }

uint32 cChirpadoo_App::OnHttpPostHttpd(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    cConfig form;
    if (!ReadAdminForm(transaction, form, "Httpd Setup", "OnHttpPostHttpd")) return 1;
    // Read wide, so that 70000 is refused instead of wrapping to a 16-bit port.
    const uint64 wanted = form.GetUint64(Key("httpd[hostport]"), 0);
    const uint16 current = c->GetUint16(Key("httpd[hostport]"), 0);
    if (wanted == current) return AnswerAdminStatus(transaction, 200, "Httpd Setup", "No Changes");
    if (!IsUsableWebPort(wanted)) {
        ZKLog(3, kLogMAIN, "web server port %llu refused: outside %u..%u", static_cast<unsigned long long>(wanted),
              kLowestPort, kHighestPort - kTlsPortOffset);
        cZKString result;
        result.Format("Port refused: choose a port from %u to %u", kLowestPort, kHighestPort - kTlsPortOffset);
        return AnswerAdminStatus(transaction, 400, "Httpd Setup", result.GetString());
    }
    const uint16 port = static_cast<uint16>(wanted);
    const uint16 sslPort = static_cast<uint16>(wanted + kTlsPortOffset);
    if (!IsPortFree(port) || !IsPortFree(sslPort)) {
        ZKLog(3, kLogMAIN, "web server port %u refused: it or %u is in use", port, sslPort);
        cZKString result;
        result.Format("Port refused: %u or %u is in use", port, sslPort);
        return AnswerAdminStatus(transaction, 400, "Httpd Setup", result.GetString());
    }

    // A port the store refused is not moved to: the next start would open the old one.
    const bool saved = SaveAppChange("web server", [&] {
        c->SetUint16(Key("httpd[hostport]"), port);
        c->SetUint16(Key("httpd_ssl_hostport"), sslPort);
        c->SetBool(Key(kKeyPortStored), true);
    });
    if (!saved && !mConfigNoSave) return AnswerSaved(transaction, "Httpd Setup", saved);
    MarkPagePortChanged();
    const cZKString& host = c->GetString(Key("httpd_hostname"));
    cIConfig* fw = FwConfig();
    fw->SetString(Key("HTTPD"), cZKString::Formatted("http://%s:%u", host.GetString(), port));
    fw->SetString(Key("HTTPSD"), cZKString::Formatted("https://%s:%u", host.GetString(), sslPort));
    fw->SetUint16(kKey_HTTPPort, port);
    fw->SetUint16(Key("HTTPSPort"), sslPort);

    // Close after sending and report the write: the listeners move only once this page is out.
    transaction->mResponse.SetFirstTag(3);
    transaction->mResponse.SetSecondTag(kNotifyPortChanged);
    transaction->mResponse.SetContentType(kVQContentHtml);
    const cZKString home = fw->GetString(Key("HTTPD")).XmlEscape(false);
    cZKString& page = transaction->mResponseBody;
    page.Clear();
    page.Append("<html>");
    page.Append("<head><title>Changing ports</title></head>");
    page.Append("<body>");
    page.AppendFormat("<a href=\"%s\">HOME</a><br>", home.GetString());
    page.Append("<h1>Chirpadoo is changing the local web port</h1>");
    page.AppendFormat("<a href=\"%s\">Click here to reconnect</a>", home.GetString());
    page.Append("</body></html>");
    return 1;
}

// --- First install page -----------------------------------------------------------------------

uint32 cChirpadoo_App::OnHttpGetInstall(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    transaction->mResponse.SetContentType(kVQContentJson);
    Json::Value answer(Json::objectValue);
    answer["streamer_nick"] = FwConfig()->GetString(Key("streamer_nick")).GetString();
    answer["enableAutoUpdate"] = c->GetBool(Key("enableAutoUpdate"), false);
    answer["enableTelemetry"] = c->GetBool(Key("enableTelemetry"), false);
    answer["enableHallOfFame"] = c->GetBool(Key("enableHallOfFame"), false);
    // The page says why it is shown again, and that nothing given here outlives this run.
    if (mConfigNoSave)
        answer["settings_unreadable"] =
            "The stored settings could not be read, so Chirpadoo started as on a first install. Changes made now "
            "last until the program stops; they are not saved. The log file names the setting that could not be "
            "read.";
    // Written here rather than sent: this page's answer carries no cache-control header.
    transaction->mResponseBody.AssignJson(answer);
    return 1;
}

uint32 cChirpadoo_App::OnHttpPostInstall(cHttpTransaction* transaction) {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr) return 0;
    cConfig form;
    // The rules of the same fields on the admin and general pages.
    if (!ReadAdminForm(transaction, form, "Install", "OnHttpPostInstall", c,
                       {qxweb::TextField("streamer_nick", 64), qxweb::FlagField("enableAutoUpdate"),
                        qxweb::FlagField("enableTelemetry"), qxweb::FlagField("enableHallOfFame")}))
        return 1;
    const bool saved = SaveStreamerChange("install", form.GetString(Key("streamer_nick")), [&] {
        c->SetBool(Key("enableAutoUpdate"), form.GetBool(Key("enableAutoUpdate"), false));
        c->SetBool(Key("enableTelemetry"), form.GetBool(Key("enableTelemetry"), false));
        c->SetBool(Key("enableHallOfFame"), form.GetBool(Key("enableHallOfFame"), false));
        c->SetBool(Key("enableFirstInstall"), false);
    });
    // Not stored: the first-install page shows again, with what the settings hold.
    if (!saved && !mConfigNoSave) return AnswerSaved(transaction, "Install", saved);
    FwConfig()->SetBool(Key("enableFirstInstall"), c->GetBool(Key("enableFirstInstall"), false));
    return static_cast<uint32>(transaction->SetRedirect(FwConfig()->GetString(Key("HTTPD"))));
}
