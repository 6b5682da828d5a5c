// The music plugin: start and stop, the per-tick gate, the status objects, the two setup pages
// with the change of one setting and the test load, and the player widget's feed.
#include "qxmusic.h"
#include "qxmusic_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/random.h>
#include <unistd.h>

#include "config_model.h"
#include "pluginconfig.h"
#include "qxaccount_iface.h"
#include "qxdatabase.h"
#include "qxdataquery.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "qxmusic_queries.h"
#include "qxoverlay_iface.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxsettings_change.h"
#include "qxviewer_columns.h"
#include "qxviewer_model.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqwebsocketd.h"
#include "zkapplication.h"
#include "zkconfigevent.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkprofileman.h"

namespace qxmusic {

// Runs a jukebox that sends songs to the audio service or to a player widget in a web page, and
// serves the HTTP routes that set it up and edit its songs and playlists. Init takes the services,
// creates the tables and loads the settings before it registers routes, the websocket feed and
// event handlers; Shutdown takes those registrations back. The setup handlers and the tick share
// mConfig: a post is checked in full, stored through qxweb::SaveChange and then applied to the
// audio output and the widget. Update gates playing on the start delay, a ready player and a
// connected client. A handler returning 0 has not answered the request.
const cAssetKey kKeyStartDelayMs(cAssetKey::kConstant, "musicStartDelayMs");
// The text of a key is the name a setting is stored under and, for the settings a page can change,
// also the field name compared through GetKeyName() in the handlers. Renaming one therefore loses
// the stored value and breaks the page that posts it.
const cAssetKey kKeyEnableOverlay(cAssetKey::kConstant, "enableOverlay");
const cAssetKey kKeyEnableWidget(cAssetKey::kConstant, "enableWidget_player");
const cAssetKey kKeyWidgetW(cAssetKey::kConstant, "widgetW");
const cAssetKey kKeyWidgetH(cAssetKey::kConstant, "widgetH");
const cAssetKey kKeyWidgetPosX(cAssetKey::kConstant, "widgetPosX");
const cAssetKey kKeyWidgetPosY(cAssetKey::kConstant, "widgetPosY");
const cAssetKey kKeyNoUIAutoPause(cAssetKey::kConstant, "enableNoUIAutoPause");
const cAssetKey kKeyShuffle(cAssetKey::kConstant, "enableShuffle");
const cAssetKey kKeyLooping(cAssetKey::kConstant, "enableLooping");
const cAssetKey kKeyCrossfade(cAssetKey::kConstant, "enableCrossfade");
const cAssetKey kKeyRequestRatio(cAssetKey::kConstant, "requestRatio");
// Shown by GetStatus as "songsplayed"; the count of requests beside it comes from
// "stats.requests".
const cAssetKey kKeyPlayedCount(cAssetKey::kConstant, "playedCount");
const cAssetKey kKeyTitleRequests(cAssetKey::kConstant, "enableTitleRequests");
const cAssetKey kKeyRequestPlaylist(cAssetKey::kConstant, "enableRequestPlaylist");
const cAssetKey kKeyLikeList(cAssetKey::kConstant, "enableLikeList");
const cAssetKey kKeyHateList(cAssetKey::kConstant, "enableHateList");
// Holds 0 for driver 0, kNoDriver for no music output, or else a driver id as the audio service
// lists it. ActivateDriver takes these three cases apart.
const cAssetKey kKeyAudioDevice(cAssetKey::kConstant, "audioDevice");
// A percentage from 0 to 100; it is divided by 100 wherever it goes to the audio service, so 50
// becomes 0.5, while the page's player is sent the percentage itself.
const cAssetKey kKeyVolume(cAssetKey::kConstant, "volume");
const cAssetKey kKeyCurrentPlaylist(cAssetKey::kConstant, "currentPlaylist");
const cAssetKey kKeyCurrentPlaylistSequence(cAssetKey::kConstant, "currentPlaylistSequence");
const cAssetKey kKeyStatsRequests(cAssetKey::kConstant, "stats.requests");
const cAssetKey kKeyCurrencyId(cAssetKey::kConstant, "currencyId");
const cAssetKey kKeyCurrencyCost(cAssetKey::kConstant, "currencyCost");
// Accepted only when InsideFolders places it inside a current music folder at the moment it is
// set.
const cAssetKey kKeyLastImportPath(cAssetKey::kConstant, "LastImportPath");
const cAssetKey kKeyImportPlaylist(cAssetKey::kConstant, "importplaylist");
const cAssetKey kKeyYtApiUrl(cAssetKey::kConstant, "ytApiUrl");

}  // namespace qxmusic

using namespace qxmusic;

// The protocol name is the text of the key, and its hash is what OnWSProtocolFlowControl compares
// to tell this plugin's connections from others. Registration, sending and counting clients all go
// through this one function, so they cannot drift apart.
cZKString qxmusic::Protocol() { return cZKString(kKey_ChirpadooWS.GetKeyName()); }

// A YouTube video id as the player takes it.
bool qxmusic::IsVideoId(const std::string& id) {
    // The length is fixed at 11, so an empty text fails here and the loop never has to deal with
    // one.
    if (id.size() != 11) return false;
    // Plain range comparisons keep the test independent of the locale. "M7lc1UVf-VE" passes:
    // eleven characters, with the '-' allowed by the last comparison; a space, quote or '&' would
    // fail, which matters because the page builds an address from the id.
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}


namespace {

// The handlers recognise these paths by prefix, through StartsWith, so a path that begins with
// another one has to be tested before it. A changed path must stay in step with the pages that
// call it.
const char* const kRoutePluginData = "/plugin/qxmusic/data/plugin";
const char* const kRouteSetConfig = "/plugin/qxmusic/set/config";
const char* const kRoutePluginConfig = "/plugin/qxmusic/config/plugin";
const char* const kRouteRequestQData = "/plugin/qxmusic/data/requestq";
const char* const kRouteRequestQConfig = "/plugin/qxmusic/config/requestq";
const char* const kRouteTest = "/plugin/qxmusic/test";
const char* const kRouteOptionsPlaylists = "/plugin/qxmusic/options/playlists";
const char* const kRouteAddToPlaylistData = "/plugin/qxmusic/data/addtoplaylist";
const char* const kRoutePlaylistsData = "/plugin/qxmusic/data/playlists";
const char* const kRoutePlaylistData = "/plugin/qxmusic/data/playlist";
const char* const kRoutePlaylistDelete = "/plugin/qxmusic/delete/playlist";
const char* const kRouteSongsTypeahead = "/plugin/qxmusic/typeahead/songs";
const char* const kRouteSongsData = "/plugin/qxmusic/data/songs";
const char* const kRouteSongData = "/plugin/qxmusic/data/song";
const char* const kRouteSongDelete = "/plugin/qxmusic/delete/song";
const char* const kRouteSongRefresh = "/plugin/qxmusic/refresh/song";
const char* const kRoutePlaylistConfig = "/plugin/qxmusic/config/playlist";
const char* const kRouteAddToPlaylistConfig = "/plugin/qxmusic/config/addtoplaylist";
const char* const kRouteSongConfig = "/plugin/qxmusic/config/song";
// The playlist choice that stands for "create a new playlist".
constexpr uint32 kNewPlaylistChoice = 999999;
// The most titles the completion list offers.
constexpr int32 kTypeaheadTitles = 10;
// The request field the plugin page posts the request currency under.
const char* const kFieldQueueCurrency = "queueing[currencyId]";
// One name serves three uses: the field in the data answer, the member in the post and the subject
// of the refusal text.
const char* const kFieldMusicFolders = "audioMusicFolders";
// The longest list of song ids ("12,7,...") one post adds to a playlist.
constexpr int64 kMaxSongList = 65535;
// The most a volume may be, in percent.
constexpr uint32 kMaxVolume = 100;
// The setup fields' bounds: any 32-bit id or count, the player's width and height in pixels as
// the page bounds them, the folder list's length.
constexpr int64 kAll32 = 0xFFFFFFFFll;
// Small enough that the later cast of a width or height to int32 cannot overflow.
constexpr int64 kMaxWidgetPixels = 4096;
constexpr int64 kMaxFolderList = 4096;

// --- Reading request fields ----------------------------------------------------------------------

// The request body as a JSON object; false when it is not one.
bool BodyObject(cHttpTransaction* t, Json::Value& out) { return qxweb::ReadJsonObject(t, "qxmusic", out); }

// A whole number of 32 bits from a JSON member or a text: a number, a bool, or decimal digits
// with an optional '-' (a negative one wraps, as driver ids are listed signed). False for
// anything else.
bool ReadUint(const Json::Value& v, uint32* out) {
    // Bools are taken first, giving 1 or 0, so that a switch posted for a number still has a
    // defined value.
    if (v.isBool()) {
        *out = v.asBool() ? 1 : 0;
        return true;
    }
    // This covers the numbers from 0 to 4294967295. A number too large for it, or one with a
    // fraction, also fails the signed test below and is refused because it is no text either.
    if (v.isUInt()) {
        *out = v.asUInt();
        return true;
    }
    // Only negative numbers reach this test, since the others were taken above. The cast keeps the
    // bits: -1 becomes 4294967295.
    if (v.isInt()) {
        *out = static_cast<uint32>(v.asInt());
        return true;
    }
    if (!v.isString()) return false;
    const std::string text = v.asString();
    // Eleven characters hold the longest legal text, "-2147483648". The limit also keeps the
    // number well inside the range of strtoll.
    if (text.empty() || text.size() > 11) return false;
    // The index of the first digit: 1 after a minus sign, else 0. A lone "-" leaves no digits and
    // is refused by the next line.
    const size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return false;
    // Each character is checked before the conversion because strtoll would accept leading spaces
    // or a '+' and would stop quietly at the first stray letter, reading "12abc" as 12.
    for (size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // The accepted range joins the signed and the unsigned 32-bit ranges. "4294967295" and "-1"
    // both pass and give the same result, while "4294967296" is refused.
    if (errno != 0 || value < INT_MIN || value > static_cast<long long>(UINT_MAX)) return false;
    *out = static_cast<uint32>(value);
    return true;
}

// A switch: a bool, a number (non-zero is on) or the texts "true", "on", "1" / "false", "off", "0".
bool ReadBool(const Json::Value& v, bool* out) {
    if (v.isBool()) {
        *out = v.asBool();
        return true;
    }
    // Any number other than zero switches on, including a fraction such as 0.5, because the
    // comparison is made on the double.
    if (v.isNumeric()) {
        *out = v.asDouble() != 0.0;
        return true;
    }
    if (!v.isString()) return false;
    const std::string text = v.asString();
    // The texts are compared exactly, so "True" or "yes" is no switch value and ends in the false
    // at the bottom, with *out untouched.
    if (text == "true" || text == "on" || text == "1") {
        *out = true;
        return true;
    }
    if (text == "false" || text == "off" || text == "0") {
        *out = false;
        return true;
    }
    return false;
}

// A member that passed its whole-number rule (a JSON number or decimal text) as a number.
int64 Whole(const Json::Value& v) {
    // Call this only after qxweb::CheckFields has accepted the member: a text is converted without
    // any check here, and asInt64 throws on a value that is no number.
    return v.isString() ? static_cast<int64>(std::strtoll(v.asString().c_str(), nullptr, 10)) : v.asInt64();
}

// A field read as the setup pages' getters do: missing or unreadable gives the default.
bool FieldBool(const Json::Value& body, const char* name) {
    // The body is const, so looking up a missing name gives a null value instead of adding a
    // member. ReadBool refuses null, and the answer is then false.
    bool value = false;
    return ReadBool(body[name], &value) && value;
}

// The request parameter `name`: the body's member when the body is a JSON object holding it,
// else the query's.
bool Parameter(cHttpTransaction* t, const char* name, std::string* out) {
    // The body is parsed anew on each call, so a handler that reads two parameters parses it
    // twice.
    Json::Value body;
    // The widget asks by the query, with no body to read.
    if (t->mRequest.mBody.Length() > 0 && BodyObject(t, body) && body.isMember(name)) {
        // Numbers and bools are turned into text, so callers see one form: 50 arrives as "50" and
        // true as "true". A member that is null, a list or an object returns false without falling
        // back to the query.
        const Json::Value& v = body[name];
        if (v.isString())
            *out = v.asString();
        else if (v.isNumeric() || v.isBool())
            *out = v.asString();
        else
            return false;
        return true;
    }
    // A missing parameter leaves *out as it was; callers start with an empty string and may then
    // skip the return value.
    const char* value = t->mRequest.mQuery.GetSint8(cAssetKey::FromText(name));
    if (value == nullptr) return false;
    *out = value;
    return true;
}

// --- Music folders -------------------------------------------------------------------------------

std::string JoinFolders(const std::vector<std::string>& folders) {
    std::string text;
    // The separator goes in front of an entry when the text already holds something, so {"/a",
    // "/b"} gives "/a;/b" with no ';' at either end.
    for (const std::string& f : folders) text += (text.empty() ? "" : ";") + f;
    return text;
}

// True when every entry of the ';'-separated list is an absolute path of an existing folder.
bool FoldersExist(const std::string& list) {
    size_t start = 0;
    // The comparison is <= so that an empty list still makes one pass over an empty piece. The
    // loop ends because the last piece sets start to size + 1.
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string folder = list.substr(start, end - start);
        // With an error_code the directory test reports a missing or unreadable path as false
        // instead of throwing out of the HTTP handler.
        std::error_code ec;
        // Empty pieces are allowed: "/a;;/b" checks "/a" and "/b" and steps over the middle one,
        // and an empty list passes, which lets a post clear the setting. A relative path is
        // refused before the disk is asked, as its meaning would depend on the working directory.
        if (!folder.empty() && (folder[0] != '/' || !std::filesystem::is_directory(folder, ec))) return false;
        start = end + 1;
    }
    return true;
}

// Gives the program's own settings, which are separate from the plugin's mConfig. The result is
// null while there is no framework, so callers test it before use.
cIConfig* ProgramSettings() {
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

// Without program settings this gives an empty text, which the callers parse like any other list.
std::string MusicFoldersSetting() {
    cIConfig* settings = ProgramSettings();
    return settings != nullptr ? settings->GetString(cAssetKey::FromText(ZKSound::kMusicFoldersSetting)).GetString()
                               : std::string();
}

}  // namespace

// Parsed from the setting at each call and not cached, so a changed folder list counts from the
// next check on.
std::vector<std::string> qxmusic::MusicFolderRoots() { return ZKSound::MusicFolders(MusicFoldersSetting()); }

// True when path exists, has the wanted kind (a regular file when file is set, else a directory)
// and lies in one of the roots or is a root itself. Both sides are resolved on disk first, so the
// answer holds for the moment of the call.
bool qxmusic::InsideFolders(const std::string& path, const std::vector<std::string>& roots, bool file) {
    std::error_code ec;
    if (path.empty() || path[0] != '/') return false;
    // canonical follows links and removes "..", so "/music/../etc" is judged as "/etc" and a link
    // inside a music folder is judged by its target. It fails for a path that does not exist,
    // which ends in false.
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec || !(file ? std::filesystem::is_regular_file(real, ec) : std::filesystem::is_directory(real, ec))) return false;
    for (const std::string& folder : roots) {
        const std::filesystem::path root = std::filesystem::canonical(folder, ec);
        // A root that is missing or unreadable is passed over, and the other roots still count.
        if (ec) continue;
        auto r = root.begin(), p = real.begin();
        // The paths are compared part by part, not as text. With the root "/music", "/music/rock"
        // matches both root parts and is inside, while "/musicbox" differs at the second part,
        // although its text begins with the root's.
        for (; r != root.end() && p != real.end() && *r == *p; ++r, ++p) {
        }
        // Reaching the end of the root means that all its parts matched, whatever the path still
        // has left.
        if (r == root.end()) return true;
    }
    return false;
}

namespace {

// The common reply of the setup pages: the title of the action and a fixed result word. Callers
// may add members to the object it returns.
Json::Value Answer(const char* title, bool ok) {
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = ok ? "Successful" : "Failed";
    return answer;
}

// The reason that reading the body left in mBodyRefusal goes into the answer when there is one;
// the general text is used only when it is empty.
uint32 BadRequest(cHttpTransaction* t, const char* title, const char* handler) {
    ZKLog(3, kLogMAIN, "cQXMusic::%s() - the request is not a JSON object; nothing changed", handler);
    return qxweb::Refuse(t, title, t->mBodyRefusal.empty() ? std::string("the body must be a JSON object") : t->mBodyRefusal);
}

// The refusal of a setup post that breaks a field's rule.
uint32 Refused(cHttpTransaction* t, const char* title, const std::string& message) {
    ZKLog(4, kLogMAIN, "cQXMusic - %s: %s; nothing changed", title, message.c_str());
    return qxweb::Refuse(t, title, message);
}

}  // namespace

// --- Life cycle ------------------------------------------------------------------------------------

cQXMusic::cQXMusic() : mClock([]() { return GetFrameworkTime(kTimeMilliseconds); }) {
    uint64 seed = 0;
    // A shuffle that repeats at every start is no shuffle: the seed comes from the kernel.
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = mClock() ^ getpid();
    mRandom.seed(seed);
}

// Shutdown returns at once when the plugin is not active, so destroying an object that was already
// shut down does no work twice.
cQXMusic::~cQXMusic() { Shutdown(); }

bool cQXMusic::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> database = qxdb::FindDatabase();
    mAudio = ZKServiceRef<cIZKAudio>(kSID_Audio);
    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    // All four services are needed before anything is created or registered. If one is missing,
    // the references already taken are dropped and false is returned, so nothing has to be undone.
    if (mWebSocketD.Get() == nullptr || database.Get() == nullptr || mAudio.Get() == nullptr ||
        mEvents.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXMusic::Init - a required service (websocket, database, audio, events) is missing; "
                          "not started");
        mWebSocketD = nullptr;
        mAudio = nullptr;
        mEvents = nullptr;
        return false;
    }
    const cAssetKey id = cAssetKey::FromText(kPluginId);

    // The tables come first because the sample playlist below and CuePlaylist near the end both
    // rely on them.
    cQXMusic_Playlist::CreateTable(database);
    cQXMusic_Song::CreateTable(database);
    cQXMusic_PlaylistSong::CreateTable(database);
    qxviewercolumns::Declare("qxmusic_song", "qxviewerid_addedby");
    // The callback keeps this object's address, so Shutdown has to call UnwatchRows. A call with
    // into equal to 0 is agreed to without touching anything; otherwise the result of MergeViewer
    // is handed back.
    cQXViewer::WatchRows(this, [this](uint32 id, uint32 into) { return into == 0 || MergeViewer(id, into); });

    tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
    // mConfig and the local name share one object, so the defaults set below are in force at once,
    // even when they are not saved.
    mConfig = settings.Get();
    // Load failing is taken as a first run. A default added here reaches only such runs; for
    // settings stored earlier, the fallback given to each Get call decides.
    if (settings.Get() != nullptr && !settings->Load(id)) {
        // The plugin starts switched off, so Update does no playing until the setup page enables
        // it.
        settings->SetBool(kKey_pluginEnabled, false);
        settings->SetBool(kKeyEnableOverlay, false);
        settings->SetBool(kKeyEnableWidget, true);
        settings->SetUint32(kKeyWidgetW, 320);
        settings->SetUint32(kKeyWidgetH, 200);
        settings->SetBool(kKeyNoUIAutoPause, true);
        settings->SetBool(kKeyShuffle, false);
        settings->SetBool(kKeyLooping, false);
        settings->SetBool(kKeyCrossfade, false);
        settings->SetUint32(kKeyRequestRatio, 1);
        settings->SetUint32(kKeyPlayedCount, 0);
        settings->SetBool(kKeyTitleRequests, false);
        settings->SetBool(kKeyRequestPlaylist, true);
        settings->SetBool(kKeyLikeList, true);
        settings->SetBool(kKeyHateList, true);
        settings->SetUint32(kKeyAudioDevice, 0);
        settings->SetUint32(kKeyVolume, 100);
        // The settings are stored only with the sample playlist, so that a failed first run is
        // tried again at the next start.
        if (SeedPlaylist())
            settings->Save();
        else
            ZKLog(3, kLogDB, "cQXMusic::Init - the sample playlist could not be stored; the first run is repeated "
                            "at the next start");
    }

    const uint32 device = mConfig->GetUint32(kKeyAudioDevice, 0);
    // With "no output" chosen, neither the driver nor the volume of the music system is touched.
    if (device != kNoDriver) {
        ActivateDriver(device);
        mAudio->SetVolume(kMusicSystem, static_cast<float>(mConfig->GetUint32(kKeyVolume, 0)) / 100.0f);
    }

    // The page's controls; a control without a handler is only noted.
    mPlayerHandlers.clear();
    AddHandler("widgetPosition", &cQXMusic::OnWidgetPosition);
    AddHandler("widgetSize", &cQXMusic::OnWidgetSize);
    AddHandler("status", &cQXMusic::OnPlayerStatus);
    AddHandler("error", &cQXMusic::OnPlayerError);
    AddHandler("playpause", &cQXMusic::OnPlayerPlayPause);
    AddHandler("playing", &cQXMusic::OnPlayerPlaying);
    AddHandler("stopped", &cQXMusic::OnPlayerStopped);
    AddHandler("next", &cQXMusic::OnPlayerNext);
    AddHandler("prev", &cQXMusic::OnPlayerPrev);
    AddHandler("volume", &cQXMusic::OnPlayerVolume);
    AddHandler("like", &cQXMusic::OnPlayerLike);
    AddHandler("hate", &cQXMusic::OnPlayerHate);

    // The web server is optional, unlike the services checked above: without one the plugin still
    // starts, just without its pages.
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        struct cRoute {
            const char* mRoute;
            uint32 (cQXMusic::*mHandler)(cHttpTransaction*);
            const char* mName;
            int32 mMethod;
        };
        // The method in a row limits the request kinds its route takes, which is how the local
        // import path can appear once for GET and once for POST. Several rows share a handler that
        // tells them apart by the URL again, so a new route needs a row here and a branch in its
        // handler.
        const cRoute routes[] = {
            {kRoutePluginData, &cQXMusic::OnHttpGetPlugin, "cQXMusic::OnHttpGetPlugin", cZKHttpRequest::kMethodGet},
            {kRouteSetConfig, &cQXMusic::OnHttpGetPlugin, "cQXMusic::OnHttpGetPlugin", cZKHttpRequest::kMethodPost},
            {kRoutePluginConfig, &cQXMusic::OnHttpPostPlugin, "cQXMusic::OnHttpPostPlugin", cZKHttpRequest::kMethodPost},
            {kRouteRequestQData, &cQXMusic::OnHttpGetRequestQ, "cQXMusic::OnHttpGetRequestQ",
             cZKHttpRequest::kMethodGet},
            {kRouteRequestQConfig, &cQXMusic::OnHttpPostRequestQ, "cQXMusic::OnHttpPostRequestQ",
             cZKHttpRequest::kMethodPost},
            {kRouteTest, &cQXMusic::OnHttpTest, "cQXMusic::OnHttpTest", cZKHttpRequest::kMethodPost},
            // Longer paths before their prefixes: "data/playlists" is the grid, "data/playlist" one.
            {kRouteOptionsPlaylists, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRouteAddToPlaylistData, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRoutePlaylistsData, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRoutePlaylistData, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRoutePlaylistDelete, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodPost},
            {kRouteSongsTypeahead, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRouteSongsData, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRouteSongData, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRouteSongRefresh, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodPost},
            {kRouteSongDelete, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodPost},
            {kRouteImportData, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRouteImportLocal, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRouteImportLocal, &cQXMusic::OnHttpPost, "cQXMusic::OnHttpPost", cZKHttpRequest::kMethodPost},
            {kRouteImportResults, &cQXMusic::OnHttpGet, "cQXMusic::OnHttpGet", cZKHttpRequest::kMethodGet},
            {kRoutePlaylistConfig, &cQXMusic::OnHttpPost, "cQXMusic::OnHttpPost", cZKHttpRequest::kMethodPost},
            {kRouteAddToPlaylistConfig, &cQXMusic::OnHttpPost, "cQXMusic::OnHttpPost", cZKHttpRequest::kMethodPost},
            {kRouteSongConfig, &cQXMusic::OnHttpPost, "cQXMusic::OnHttpPost", cZKHttpRequest::kMethodPost},
        };
        for (const cRoute& r : routes)
            web->AddUrlHandler(cZKString(r.mRoute), NewCallback<cQXMusic, cHttpTransaction>(
                                                        this, r.mHandler, qxweb::Only(r.mMethod), r.mName));
    }

    // Connection events come through this handler, and the messages of the page come through the
    // feed registered next. Both hold this object, so Shutdown must remove both.
    mWebSocketD->AddProtocolHandler(Protocol(), NewCallback<cQXMusic, cZKEvent_OnConnection>(
                                                    this, &cQXMusic::OnWSProtocolFlowControl, {},
                                                    "cQXMusic::OnWSProtocolFlowControl"));
    cQXMusic* self = this;
    mWebSocketD->RegisterFeed(cZKString(kPlayerWidget), [self](Json::Value& message) { self->OnWSMsg(message); });

    // Without program settings the delay keeps the value it already has.
    if (cIConfig* program = ProgramSettings())
        mStartDelayMs = program->GetUint64(kKeyStartDelayMs, kStartDelayMs);
    // Cleared so that the first Update after this start takes the time from which the delay
    // counts.
    mStarted = false;
    mActive = true;
    CuePlaylist(kCueRestore);
    // The handler object is kept in mOnDataQuery because Shutdown needs that same object to take
    // it off the event service.
    qxplugin::AnswerDataQueries(mEvents.Get(), this, &cQXMusic::OnDataQuery, kPluginId, "cQXMusic::OnDataQuery",
                                mOnDataQuery);
    RegisterTokens();
    return true;
}

bool cQXMusic::MergeViewer(uint32 from, uint32 to) {
    // The database goes first: if the rows cannot be moved, false is returned while the queues in
    // memory still name the old viewer, so the two stay in agreement.
    if (!qxviewercolumns::Move(qxdb::FindDatabase().Get(), "qxmusic_song", "qxviewerid_addedby", from, to))
        return false;
    // Requests waiting to be processed and those in look-up carry the viewer id in mViewerId; the
    // play queue keeps it as the second part of a pair. A request missed here would go on naming a
    // viewer row that has been merged away.
    for (std::deque<qxmusic::cSongRequest>* requests : {&mPendingRequests, &mLookups})
        for (qxmusic::cSongRequest& request : *requests)
            if (request.mViewerId == from) request.mViewerId = to;
    for (tRequest& request : mRequestQueue)
        if (request.second == from) request.second = to;
    return true;
}

bool cQXMusic::Shutdown() {
    // Makes a second call harmless and covers an object whose Init never got far enough to set
    // mActive.
    if (!mActive) return true;
    mActive = false;
    StopImports();
    // A local song stops with the plugin; its reports would call into an object that is gone.
    RemoveTokens();
    // The event service must still be held at this point, so mEvents is released only at the end
    // of the function.
    if (mOnDataQuery.Get() != nullptr && mEvents.Get() != nullptr)
        mEvents->RemoveHandler(cDataQuery::kIID, mOnDataQuery.Get());
    mOnDataQuery = nullptr;
    cQXViewer::UnwatchRows(this);
    mPendingRequests.clear();
    mLookups.clear();
    // The sound is stopped while mAudio is still set; the reference is dropped at the end.
    StopLocalSound();
    // Zero makes the pending geometry save due now, so a widget moved shortly before the stop
    // keeps its place.
    mNextGeometrySaveMs = 0;
    SaveGeometry();
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer))
        web->RemoveUrlHandlers(static_cast<cIPlugin*>(this));
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(cZKString(kPlayerWidget));
        mWebSocketD->RemoveProtocolHandlers(static_cast<cIPlugin*>(this));
    }
    mWebSocketD = nullptr;
    mEvents = nullptr;
    mAudio = nullptr;
    return true;
}

bool cQXMusic::SeedPlaylist() {
    // Selecting by name makes the seeding repeatable: when the playlist is already there, it
    // counts as done and the settings may be saved.
    cQXMusic_Playlist playlist;
    // A configuration row that was lost must not make a second sample playlist.
    if (playlist.SelectByName(cZKString(kSeedPlaylist))) return true;
    qxdb::cTransaction transaction("qxmusic_seed");
    if (!transaction.IsOpen()) return false;
    playlist.mName.Set(kSeedPlaylist);
    playlist.mIsEnabled.Set(true);
    cQXMusic_Song song;
    song.mTitle.Set("Chirpadoo Jukebox Test");
    song.mArtist.Set("Chirpadoo");
    song.mYear.Set("2026");
    song.mGenre.Set("Test");
    song.mYTIsValid.Set(true);
    song.mYTUrl.Set("M7lc1UVf-VE");
    // Both rows have to be saved before the link between them, because the link is built from the
    // ids those saves give. An early return here leaves without a Commit.
    if (!playlist.Save() || !song.Save()) return false;
    cQXMusic_PlaylistSong entry;
    entry.mPlaylistId.Set(playlist.mId.Get());
    entry.mSongId.Set(song.mId.Get());
    entry.mSequence.Set(0);
    // True only when the link was inserted and the whole transaction was committed; Init saves the
    // default settings on that answer alone.
    return entry.Insert() && transaction.Commit();
}

// --- Ticks and status ------------------------------------------------------------------------------

int32 cQXMusic::Update(uint32, float) {
    ZK_PROFILE(cQXMusic_Update);
    const uint64 now = mClock();
    // The delay runs from the first tick, not from Init. With a first tick at 1000 and a delay of
    // 5000, mStartTime is 6000; the tick at 6000 still waits and one at 6001 may play.
    if (!mStarted) {
        mStarted = true;
        mStartTime = now + mStartDelayMs;
    }
    // Runs before the enabled test, so a moved or resized widget is stored even while the plugin
    // is switched off.
    SaveGeometry();
    if (!IsEnabled()) return 0;
    // A request is answered (and paid) when it is made; only playing waits for a ready player.
    ProcessPendingRequests();
    // All three conditions hold back only NextSong: the delay must be over, the page's player must
    // have reported ready, and at least one client must be connected.
    if (now <= mStartTime || !mPlayerReady || ClientCount() == 0) return 0;
    NextSong();
    return 0;
}

int32 cQXMusic::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    // The counts start at 0 and stay there when no database is found, so the status always has the
    // same members.
    int32 playlists = 0, songs = 0;
    if (tAutoRefCount<cIDBConnection> database = qxdb::FindDatabase()) {
        qxmusic_sql::Count<cDBQuerySelectCount_Playlist>(database, nullptr, &playlists);
        qxmusic_sql::Count<cDBQuerySelectCount_MusicSong>(database, nullptr, &songs);
    }
    out["playlists"] = playlists;
    out["songs"] = songs;
    out["songsrequested"] = mConfig.Get() != nullptr ? mConfig->GetUint32(kKeyStatsRequests, 0) : 0u;
    out["songsplayed"] = mConfig.Get() != nullptr ? mConfig->GetUint32(kKeyPlayedCount, 0) : 0u;
    return 0;
}

int32 cQXMusic::GetWidgetStatus(Json::Value& widgets) {
    // The objects in the list belong to the caller and are filled in place. Entries of other
    // widgets, or without a text name, are left as they are.
    if (widgets.isArray() && mConfig.Get() != nullptr) {
        for (Json::Value& widget : widgets) {
            if (!widget.isObject() || !widget["name"].isString() || widget["name"].asString() != kPlayerWidget)
                continue;
            widget["enabled"] = mConfig->GetBool(kKeyEnableWidget, false);
            Json::Value settings(Json::objectValue);
            settings["width"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidgetW, false);
            settings["height"] = qxweb::StoredWidgetGeometry(mConfig.Get(), kKeyWidgetH, false);
            widget["settings"] = settings;
            // A copy of the finished description is kept, with the enabled state and size that the
            // dashboard was given.
            mWidgetDef = widget;
        }
    }
    // The page reports ready again after the dashboard rebuilt its widgets.
    mPlayerReady = false;
    return 0;
}

// Gives 0 when the websocket server is gone. Callers use that as their null test: once the count
// is above 0, mWebSocketD can be used.
uint32 cQXMusic::ClientCount() { return mWebSocketD.Get() != nullptr ? mWebSocketD->GetClientCount(Protocol()) : 0; }

bool cQXMusic::IsWidgetOn() { return mConfig.Get() != nullptr && mConfig->GetBool(kKeyEnableWidget, false); }

// --- Audio output ----------------------------------------------------------------------------------

bool cQXMusic::ActivateDriver(uint32 device) {
    // Having nothing to switch counts as success, so a caller can store the choice of "none" in
    // the same way as a real driver.
    if (mAudio.Get() == nullptr || device == kNoDriver) return true;
    // A driver id that no driver has leaves the music output as it was.
    if (device == 0 ? mAudio->SetOutputDriver(kMusicSystem, 0) : mAudio->SetOutputDriverById(kMusicSystem, device))
        return true;
    ZKLog(5, kLogAUDI, "cQXMusic - no output driver has the id %u; the music output stays as it was", device);
    return false;
}

void cQXMusic::ApplyVolume() {
    // With no music output chosen, neither the audio service nor the page is sent a volume.
    if (mConfig.Get() == nullptr || mConfig->GetUint32(kKeyAudioDevice, 0) == kNoDriver) return;
    // Read from mConfig, so a new volume has to be stored before this is called; both setup
    // handlers keep that order.
    const uint32 volume = mConfig->GetUint32(kKeyVolume, 0);
    if (mAudio.Get() != nullptr) mAudio->SetVolume(kMusicSystem, static_cast<float>(volume) / 100.0f);
    // The page's player gets the percentage, and its "set" message marks the value as one to take
    // over. When the player is not ready, SendPlayerControl sends nothing.
    SendPlayerControl(cZKString("volume"), volume, cZKString("set"));
}

// --- The player widget -----------------------------------------------------------------------------

bool cQXMusic::SendPlayerControl(const cZKString& control, uint32 value, const cZKString& message) {
    // The gate for every control sent to the page; false tells the caller that nothing was sent.
    // OnHttpTest uses it to answer "not ready" and does not count such a control as loaded.
    if (ClientCount() == 0 || !IsWidgetOn() || !mPlayerReady) return false;
    Json::Value out(Json::objectValue);
    out["service"] = kPluginId;
    out["feed"] = kPlayerWidget;
    out["widget"] = kPlayerWidget;
    out["control"] = control.GetString();
    out["value"] = value;
    out["message"] = message.GetString();
    mWebSocketD->SendJson(Protocol(), out);
    return true;
}

uint32 cQXMusic::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // The hash of the protocol arrives in mRetryCount for these events. Connections of other
    // protocols are ignored, so they can neither send the widget nor clear the ready state.
    if (event == nullptr || static_cast<uint32>(event->mRetryCount) != Protocol().GetHash()) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        SendPlayerWidget();
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect) {
        // The player counts as gone once a client disconnects, and Update plays nothing new until
        // the page reports ready again.
        mPlayerReady = false;
    }
    return 0;
}

void cQXMusic::OnWSMsg(Json::Value& message) {
    try {
        // The object test has to come first: looking up a member by name in a list or a plain
        // value is itself an error in the JSON library.
        if (!message.isObject() || !message["control"].isString())
            throw Json::LogicError("a message without a control text");
        const std::string control = message["control"].asString();
        std::string name = control;
        // Only ASCII letters are lowered, as in AddHandler, so "PlayPause" and "playpause" find
        // the same entry under any locale.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        auto handler = mPlayerHandlers.find(name);
        if (handler == mPlayerHandlers.end()) {
            ZKDebugLog("unknown control: %s", control.c_str());
            return;
        }
        // Handlers may read members without checking their types: a wrong type throws a
        // Json::Exception, which is caught below and cannot reach the websocket server.
        handler->second(message);
    } catch (const Json::Exception& e) {
        // The page's message is dropped; what the handler changed before stays.
        ZKLog(6, kLogNETW, "cQXMusic::OnWSMsg() - Json::Exception() %s", e.what());
    }
}

void cQXMusic::AddHandler(const char* control, bool (cQXMusic::*handler)(const Json::Value&)) {
    std::string name = control;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // Binds the member function to this object under its lowered name, so "widgetPosition" is
    // stored as "widgetposition". Adding a name twice replaces the first handler.
    mPlayerHandlers[name] = [this, handler](const Json::Value& message) { return (this->*handler)(message); };
}

// --- Setup pages -----------------------------------------------------------------------------------

uint32 cQXMusic::OnHttpGetPlugin(cHttpTransaction* t) {
    if (mConfig.Get() == nullptr) return 0;
    const cZKString& url = t->mRequest.mUrl;
    if (url.StartsWith(cZKString(kRoutePluginData))) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = mConfig->GetBool(kKey_pluginEnabled, false);
        // The driver in use; while system 1 has none, the stored choice (so that saving the page
        // does not turn the music output off).
        uint32 device = mAudio.Get() != nullptr ? mAudio->GetOutputDriverId(kMusicSystem) : kNoDriver;
        if (device == kNoDriver) device = mConfig->GetUint32(kKeyAudioDevice, 0);
        // "None" chosen means no output, whatever driver the audio service keeps the system on: it
        // is shown as the list offers it (-1), not as that driver.
        if (mConfig->GetUint32(kKeyAudioDevice, 0) == kNoDriver)
            answer["audioDevice"] = -1;
        else
            answer["audioDevice"] = device;
        answer["volume"] = mConfig->GetUint32(kKeyVolume, 0);
        answer["enableNoUIAutoPause"] = mConfig->GetBool(kKeyNoUIAutoPause, false);
        answer["enableWidget_player"] = mConfig->GetBool(kKeyEnableWidget, false);
        answer["widgetW"] = mConfig->GetSint32(kKeyWidgetW, 0);
        answer["widgetH"] = mConfig->GetSint32(kKeyWidgetH, 0);
        // The setting is parsed and joined again, so the page shows the list as
        // ZKSound::MusicFolders reads it and not the raw text.
        answer[kFieldMusicFolders] = JoinFolders(ZKSound::MusicFolders(MusicFoldersSetting()));
        // The import page starts at the folder scanned last.
        answer[kKeyLastImportPath.GetKeyName()] = mConfig->GetString(kKeyLastImportPath).GetString();
        // The page loads the player's script from here; an empty setting means the usual address.
        const cZKString& api = mConfig->GetString(kKeyYtApiUrl);
        answer["ytApiUrl"] = api.Length() > 0 ? api.GetString() : kDefaultYtApiUrl;
        cIFramework* fw = ZKProcessFramework();
        cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
        cIQXOverlay* overlay = nullptr;
        // The overlay members are in the answer only when the application has an overlay plugin;
        // the page can tell from their absence that there is none.
        if (app != nullptr && app->QueryPluginInterface(cIQXOverlay::kIID, reinterpret_cast<void**>(&overlay)) &&
            overlay != nullptr) {
            tAutoRefCount<cIQXOverlay> held;
            *held.GetAddress() = overlay;
            answer["enableOverlay"] = mConfig->GetBool(kKeyEnableOverlay, false);
            uint32 alert = 0;
            const bool found = held->FindOrCreateAlert(alert, cZKString(kNowPlayingAlert), cZKString(kPluginId),
                                                       cZKString("main"), true);
            // -1 stands for an alert that could neither be found nor created, so it is not
            // mistaken for a real id.
            answer["overlayId"] = found ? Json::Value(alert) : Json::Value(-1);
        }
        return static_cast<uint32>(t->SetJson(answer));
    }
    if (!url.StartsWith(cZKString(kRouteSetConfig))) return 0;

    std::string field, value;
    Parameter(t, "field", &field);
    // Remembered separately because an absent value and an empty one would otherwise look the same
    // in value.
    const bool given = Parameter(t, "value", &value);
    // The title repeats the field name; a long one is cut.
    const std::string title = "Update " + field.substr(0, 64);
    // Wrapping the text as a JSON value lets ReadUint and ReadBool apply the same rules to it as
    // to a body member.
    const Json::Value text(value);
    bool flag = false;
    uint32 number = 0;
    uint8 change = cIConfig::kChangeUnchanged;
    // Made from the posted name before it is known to be valid; it is used only in the two
    // branches where the name was found in a table.
    const cAssetKey key = cAssetKey::FromText(field.c_str());
    // The switches and numbers that need no check beyond their type. Adding a key to one of these
    // tables is enough for this route to accept it; volume, the driver and the import folder have
    // branches of their own because their values have further rules.
    static const cAssetKey* const kSwitches[] = {
        &kKey_pluginEnabled, &kKeyNoUIAutoPause, &kKeyEnableWidget, &kKeyEnableOverlay, &kKeyLikeList,
        &kKeyHateList,       &kKeyRequestPlaylist, &kKeyTitleRequests, &kKeyShuffle,   &kKeyLooping,
        &kKeyCrossfade};
    static const cAssetKey* const kNumbers[] = {&kKeyWidgetW,     &kKeyWidgetH,       &kKeyCurrencyId,
                                                &kKeyCurrencyCost, &kKeyRequestRatio, &kKeyImportPlaylist};
    auto among = [&field](const cAssetKey* const* keys, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (field == keys[i]->GetKeyName()) return true;
        return false;
    };
    // What the field takes; a refusal names the field (or says that no such field is changed here)
    // and changes nothing.
    std::string message;
    // Each branch below fills either message or apply. The stored functions refer to the locals of
    // this call and must be run before it returns.
    std::function<void()> apply;
    if (field.empty()) {
        message = "field must name a setting";
    } else if (field == kKeyVolume.GetKeyName()) {
        // A negative text cannot slip under the limit: "-5" is read as 4294967291, which is above
        // 100 and refused, just as "101" is.
        if (!given || !ReadUint(text, &number) || number > kMaxVolume)
            message = field + " must be between 0 and " + std::to_string(kMaxVolume);
        else
            apply = [&] { mConfig->SetUint32(kKeyVolume, number); };
    } else if (field == kKeyAudioDevice.GetKeyName()) {
        // The output is switched as part of the check, since only the audio service knows whether
        // the id exists. The stored id is not switched to again, so posting the same driver leaves
        // the output alone.
        if (!given || !ReadUint(text, &number))
            message = field + " must be a whole number";
        else if (number != mConfig->GetUint32(kKeyAudioDevice, 0) && !ActivateDriver(number))
            message = field + " must be one of the listed output drivers";
        else
            apply = [&] { mConfig->SetUint32(kKeyAudioDevice, number); };
    } else if (field == kKeyLastImportPath.GetKeyName()) {
        // The import scans only inside the music folders the audio service plays from.
        if (!given || !InsideFolders(value, MusicFolderRoots()))
            message = field + " must be a folder inside the music folders";
        else
            apply = [&] { mConfig->SetString(kKeyLastImportPath, value.c_str()); };
    } else if (among(kSwitches, sizeof kSwitches / sizeof kSwitches[0])) {
        // The change value shows after the save whether the switch really moved; without it, a
        // repeated "true" would send the widget again.
        if (!given || !ReadBool(text, &flag))
            message = field + " must be true or false";
        else
            apply = [&] { mConfig->SetBool(key, flag, &change); };
    } else if (among(kNumbers, sizeof kNumbers / sizeof kNumbers[0])) {
        if (!given || !ReadUint(text, &number))
            message = field + " must be a whole number";
        else
            apply = [&] { mConfig->SetUint32(key, number); };
    } else {
        message = field.substr(0, 64) + " is not a setting this route changes";
    }
    // All refusals leave through here, before anything is written to the settings.
    if (!message.empty()) {
        ZKLog(5, kLogMAIN, "cQXMusic::OnHttpGetPlugin() - set/config refused: %s; nothing changed", message.c_str());
        return qxweb::Refuse(t, title.c_str(), message);
    }
    if (!qxweb::SaveChange(*mConfig, apply)) {
        ZKLog(4, kLogMAIN, "cQXMusic::OnHttpGetPlugin() - the settings could not be saved; nothing changed");
        return qxweb::NotStored(t, title.c_str());
    }
    // The new volume is applied after the save because ApplyVolume reads it from the settings.
    if (field == kKeyVolume.GetKeyName()) ApplyVolume();
    // Either switch brings the widget to the page or takes it away, in the direction of the value
    // just stored.
    if ((field == kKeyEnableWidget.GetKeyName() || field == kKey_pluginEnabled.GetKeyName()) &&
        change != cIConfig::kChangeUnchanged)
        flag ? SendPlayerWidget() : RemovePlayerWidget();
    return qxweb::Answer(t, Answer(title.c_str(), true));
}

uint32 cQXMusic::OnHttpPostPlugin(cHttpTransaction* t) {
    if (mConfig.Get() == nullptr || !t->mRequest.mUrl.StartsWith(cZKString(kRoutePluginConfig))) return 0;
    const char* title = "Update Music Plugin Setup";
    Json::Value body;
    if (!BodyObject(t, body)) return BadRequest(t, title, "OnHttpPostPlugin");

    // The page's fields and what each takes; a refused post changes nothing at all, and what a
    // post leaves out keeps its value. A driver id comes signed, as the driver list gives it, or
    // unsigned, as the data route shows it.
    std::string message;
    // The driver's range runs from the lowest signed number to the highest unsigned one, so -1 and
    // 4294967295 are both accepted and become the same 32-bit id further down.
    if (!qxweb::CheckFields(body,
                            {qxweb::FlagField("pluginEnabled"), qxweb::IntField("audioDevice", INT32_MIN, kAll32),
                             qxweb::IntField("volume", 0, kMaxVolume), qxweb::FlagField("enableNoUIAutoPause"),
                             qxweb::FlagField("enableWidget_player"), qxweb::IntField("widgetW", 0, kMaxWidgetPixels),
                             qxweb::IntField("widgetH", 0, kMaxWidgetPixels), qxweb::FlagField("enableOverlay"),
                             qxweb::IntField(kFieldQueueCurrency, 0, kAll32),
                             qxweb::TextField(kFieldMusicFolders, kMaxFolderList)},
                            message))
        return Refused(t, title, message);
    // Whether the folder list was posted is kept apart from its text, because an empty list is a
    // valid post that clears the folders and a missing one leaves them alone.
    const bool foldersGiven = body.isMember(kFieldMusicFolders);
    const std::string folders = foldersGiven ? body[kFieldMusicFolders].asString() : std::string();
    if (foldersGiven && !FoldersExist(folders))
        return Refused(t, title, std::string(kFieldMusicFolders) +
                                     " must be absolute paths of existing folders, separated by ;");
    // The driver last: a driver the audio service does not know is refused before anything is
    // stored, and a known one is switched to before it is stored.
    const uint32 storedDevice = mConfig->GetUint32(kKeyAudioDevice, 0);
    // A missing driver field counts as the stored driver, so the comparison below finds no change
    // and nothing is switched.
    const uint32 device = body.isMember("audioDevice") ? static_cast<uint32>(Whole(body["audioDevice"])) : storedDevice;
    if (device != storedDevice && !ActivateDriver(device))
        return Refused(t, title, "audioDevice must be one of the listed output drivers");

    // These stay "unchanged" when their field is left out, which keeps the widget calls at the end
    // from running for it.
    uint8 enabledChange = cIConfig::kChangeUnchanged, widgetChange = cIConfig::kChangeUnchanged;
    // A refused save puts the settings back: the running plugin keeps to what is stored.
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        // Writes the stored value back when no driver was posted. The other settings are written
        // only if the body holds them.
        mConfig->SetUint32(kKeyAudioDevice, device);
        if (body.isMember("volume")) mConfig->SetUint32(kKeyVolume, static_cast<uint32>(Whole(body["volume"])));
        if (body.isMember("pluginEnabled")) mConfig->SetBool(kKey_pluginEnabled, FieldBool(body, "pluginEnabled"), &enabledChange);
        if (body.isMember("enableNoUIAutoPause")) mConfig->SetBool(kKeyNoUIAutoPause, FieldBool(body, "enableNoUIAutoPause"));
        if (body.isMember("enableWidget_player"))
            mConfig->SetBool(kKeyEnableWidget, FieldBool(body, "enableWidget_player"), &widgetChange);
        // The range check above keeps both sizes between 0 and 4096, so the casts lose nothing.
        if (body.isMember("widgetH")) mConfig->SetSint32(kKeyWidgetH, static_cast<int32>(Whole(body["widgetH"])));
        if (body.isMember("widgetW")) mConfig->SetSint32(kKeyWidgetW, static_cast<int32>(Whole(body["widgetW"])));
        if (body.isMember("enableOverlay")) mConfig->SetBool(kKeyEnableOverlay, FieldBool(body, "enableOverlay"));
        // The request page keeps the currency; this page changes it only when it sends one.
        if (body.isMember(kFieldQueueCurrency))
            mConfig->SetUint32(kKeyCurrencyId, static_cast<uint32>(Whole(body[kFieldQueueCurrency])));
    });
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXMusic::OnHttpPostPlugin() - the settings could not be saved; nothing changed");
        // The driver switched to for the post goes back to the stored one.
        if (device != storedDevice) ActivateDriver(storedDevice);
        return qxweb::NotStored(t, title);
    }
    // Runs even when no volume was posted, so an output that was just switched also gets the
    // stored volume.
    ApplyVolume();
    // The parsed lists are compared, so a text that is written differently but names the same
    // folders in the same order causes neither a write nor an event.
    if (foldersGiven && ZKSound::MusicFolders(folders) != ZKSound::MusicFolders(MusicFoldersSetting())) {
        // The program's setting: the application keeps it with its settings, the audio service
        // plays from the new folders at once.
        if (cIConfig* program = ProgramSettings()) {
            program->SetString(cAssetKey::FromText(ZKSound::kMusicFoldersSetting), folders.c_str());
            tAutoRefCount<cZKEvent_OnConfig> event(new ZK_NEW(kMemEvents, "cZKEvent_OnConfig") cZKEvent_OnConfig());
            // The event names the changed setting, so a listener can tell which one to read again;
            // it is sent after the new value is in place.
            event->mKey = cAssetKey::FromText(ZKSound::kMusicFoldersSetting);
            mEvents->SendEvent(event.Get());
        }
    }
    // Removal comes before sending, so when one post turns one switch off and the other on, the
    // sending has the last word.
    if (widgetChange == cIConfig::kChangeOff || enabledChange == cIConfig::kChangeOff) RemovePlayerWidget();
    if (widgetChange == cIConfig::kChangeOn || enabledChange == cIConfig::kChangeOn) SendPlayerWidget();
    return static_cast<uint32>(t->SetJson(Answer(title, true)));
}

uint32 cQXMusic::OnHttpGetRequestQ(cHttpTransaction* t) {
    if (mConfig.Get() == nullptr || !t->mRequest.mUrl.StartsWith(cZKString(kRouteRequestQData))) return 0;
    Json::Value answer(Json::objectValue);
    answer["currencyId"] = mConfig->GetUint32(kKeyCurrencyId, 0);
    answer["currencyCost"] = mConfig->GetUint32(kKeyCurrencyCost, 0);
    answer["enableLikeList"] = mConfig->GetBool(kKeyLikeList, false);
    answer["enableHateList"] = mConfig->GetBool(kKeyHateList, false);
    answer["enableRequestPlaylist"] = mConfig->GetBool(kKeyRequestPlaylist, false);
    answer["enableTitleRequests"] = mConfig->GetBool(kKeyTitleRequests, false);
    answer["enableShuffle"] = mConfig->GetBool(kKeyShuffle, false);
    answer["enableLooping"] = mConfig->GetBool(kKeyLooping, false);
    answer["enableCrossfade"] = mConfig->GetBool(kKeyCrossfade, false);
    // The fallback here is 0, while a first run stores 1; the 0 is seen only when the setting has
    // no stored value.
    answer["requestRatio"] = mConfig->GetUint32(kKeyRequestRatio, 0);
    return static_cast<uint32>(t->SetJson(answer));
}

uint32 cQXMusic::OnHttpPostRequestQ(cHttpTransaction* t) {
    if (mConfig.Get() == nullptr || !t->mRequest.mUrl.StartsWith(cZKString(kRouteRequestQConfig))) return 0;
    const char* title = "Update Request Queue Setup";
    Json::Value body;
    // A form post or a body nested deeper than a page's is no change the page made.
    if (!qxweb::ReadJsonObject(t, "cQXMusic::OnHttpPostRequestQ()", body))
        return qxweb::Answer(t, qxweb::Refusal(t, title, t->mBodyRefusal));
    // The page's fields and what each takes; what a post leaves out keeps its value.
    static const cAssetKey* const kNumbers[] = {&kKeyCurrencyId, &kKeyCurrencyCost, &kKeyRequestRatio};
    static const cAssetKey* const kSwitches[] = {&kKeyLikeList, &kKeyHateList, &kKeyRequestPlaylist, &kKeyTitleRequests,
                                                 &kKeyShuffle,  &kKeyLooping,  &kKeyCrossfade};
    std::string message;
    if (!qxweb::CheckFields(body,
                            {qxweb::IntField("currencyId", 0, kAll32), qxweb::IntField("currencyCost", 0, kAll32),
                             qxweb::IntField("requestRatio", 0, kAll32), qxweb::FlagField("enableLikeList"),
                             qxweb::FlagField("enableHateList"), qxweb::FlagField("enableRequestPlaylist"),
                             qxweb::FlagField("enableTitleRequests"), qxweb::FlagField("enableShuffle"),
                             qxweb::FlagField("enableLooping"), qxweb::FlagField("enableCrossfade")},
                            message))
        return Refused(t, title, message);
    // A request is free (0) or paid in a currency of the loyalty plugin, which does the charging.
    if (body.isMember("currencyId")) {
        // A posted 0 is accepted without asking for the loyalty plugin, so requests can be made
        // free when that plugin is absent. Any other id needs the plugin and a name that is not
        // empty, because an unknown currency is recognised by its empty name.
        const int64 currency = Whole(body["currencyId"]);
        tAutoRefCount<cIQXAccount> account = currency != 0 ? FindQXAccount() : tAutoRefCount<cIQXAccount>();
        if (currency != 0 &&
            (account.Get() == nullptr || account->GetCurrencyName(static_cast<uint32>(currency)).Length() == 0))
            return Refused(t, title, "currencyId must name a currency, or be 0 for free");
    }
    // A refused save puts the settings back: the running plugin keeps to what is stored.
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        // Only members of the body are written. Whole and FieldBool can read them directly because
        // CheckFields accepted their types above.
        for (const cAssetKey* key : kNumbers)
            if (body.isMember(key->GetKeyName()))
                mConfig->SetUint32(*key, static_cast<uint32>(Whole(body[key->GetKeyName()])));
        for (const cAssetKey* key : kSwitches)
            if (body.isMember(key->GetKeyName())) mConfig->SetBool(*key, FieldBool(body, key->GetKeyName()));
    });
    if (!saved) {
        ZKLog(3, kLogMAIN, "cQXMusic::OnHttpPostRequestQ() - the settings could not be saved; nothing changed");
        return qxweb::NotStored(t, title);
    }
    return static_cast<uint32>(t->SetJson(Answer(title, true)));
}

uint32 cQXMusic::OnHttpTest(cHttpTransaction* t) {
    if (!t->mRequest.mUrl.StartsWith(cZKString(kRouteTest))) return 0;
    std::string video;
    // A missing id leaves the text empty, which IsVideoId refuses like any malformed one.
    Parameter(t, "v", &video);
    const char* body = nullptr;
    // Only a video id goes to the page: it becomes part of a player address there.
    if (!IsVideoId(video))
        body = "{\"result\":\"failure\"}";
    else if (mPlayerReady && SendPlayerControl(cZKString("load"), kYouTubePlayerId, cZKString(video.c_str())))
        body = "{\"result\":\"success\"}";
    else
        body = "{\"result\":\"success\", \"message\":\"not ready\"}";
    // Three outcomes: a bad id fails, a load that was sent succeeds, and a valid id that could not
    // be sent succeeds with the message "not ready". The page has to read the message to tell the
    // last two apart.
    return static_cast<uint32>(t->SetContent(kVQContentJson, cZKString(body)));
}

// The plugin's row in the table of built-in plugins.
namespace {
cIPlugin* CreatecQXMusic() { return new ZK_NEW(kMemMisc, "cQXMusic") cQXMusic(); }
// Constructed while the program's static objects are set up, which puts the id and the creating
// function into the registry without a call from elsewhere.
const cQXPluginRegistration kRegistration(kPluginId, &CreatecQXMusic);
}  // namespace

// --- The library pages ---------------------------------------------------------------------------

namespace {

// Names and titles come from viewers and services: every text cell is shown as text.
std::string Html(const char* text) { return qxweb::EscapeText(text, true); }

// The song ids of a comma-separated list, in order; a piece that is not a number reads 0.
std::vector<uint32> SongIds(const std::string& list) {
    std::vector<uint32> ids;
    size_t start = 0;
    // "12,,7" gives 12, 0 and 7, while a trailing comma as in "12,7," adds nothing, because start
    // then equals the size. An empty text gives an empty list.
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        ids.push_back(qxweb::DecimalOrZero(cZKString(list.substr(start, comma - start).c_str())));
        start = comma + 1;
    }
    return ids;
}

// The marks are HTML entities and must not pass through Html, which would show their source text.
// The callers escape the name beside them separately.
const char* PlaylistMark(bool enabled) { return enabled ? "&#x2714;" : "&#x2718;"; }

// The album art as a picture only for a web address; anything else (a script address, a bare
// word) would run or break the page.
std::string AlbumArtCell(const char* url) {
    const std::string u = url;
    auto starts = [&u](const char* scheme) {
        const size_t n = strlen(scheme);
        if (u.size() <= n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(u[i])) != scheme[i]) return false;
        return true;
    };
    if (!starts("http://") && !starts("https://")) return " ";
    // The address is still escaped, since it is placed inside a quoted attribute, where a bare
    // quote would end it.
    return "<img src=\"" + Html(url) + "\">";
}

void SongCells(cQXMusic_Song& song, Json::Value& cells) {
    // The cells carry no names, so their order is the column order of the songs grid; moving one
    // here moves its data under another heading.
    cells.append(Html(song.mTitle.c_str()));
    cells.append(Html(song.mArtist.c_str()));
    cells.append(AlbumArtCell(song.mAlbumArt.c_str()));
    cells.append(Html(song.mAlbum.c_str()));
    cells.append(Html(song.mGenre.c_str()));
    cells.append(Html(song.mYear.c_str()));
    cells.append(Html(song.mYTUrl.c_str()));
    cells.append(qxmusic_sql::TimeText(song.mLastPlayedTs));
}

uint32 DeleteReply(cHttpTransaction* t, bool ok) {
    Json::Value reply(Json::objectValue);
    reply["result"] = ok ? "success" : "failure";
    return qxweb::Answer(t, reply);
}

}  // namespace

uint32 cQXMusic::OnHttpGet(cHttpTransaction* t) {
    const cZKString& url = t->mRequest.mUrl;
    // Matches by prefix, so the order of the tests below matters: the grid at "data/playlists" has
    // to come before the single "data/playlist", and likewise for songs.
    auto is = [&url](const char* route) { return url.StartsWith(cZKString(route)); };
    if (is(kRouteOptionsPlaylists)) {
        Json::Value list(Json::arrayValue);
        Json::Value none(Json::objectValue);
        // Two fixed choices lead the list: 0 for no playlist and kNewPlaylistChoice for a new one.
        // The add-to-playlist post tells a stored id from these two numbers.
        none["text"] = "None";
        none["value"] = 0;
        list.append(none);
        Json::Value create(Json::objectValue);
        create["text"] = "+ Create New Playlist";
        create["value"] = kNewPlaylistChoice;
        list.append(create);
        // This one object serves as the row buffer: its fields hold the current row each time the
        // callback runs, so a callback must copy out what it needs.
        cQXMusic_Playlist playlist;
        playlist.SelectAll(cDBPredicate(cZKString("name"), cZKString("asc"), 0, 0), qxdb::EveryRow([&] {
                               Json::Value option(Json::objectValue);
                               option["text"] = std::string(PlaylistMark(playlist.mIsEnabled.Get())) + " - " +
                                                Html(playlist.mName.c_str());
                               option["value"] = playlist.mId.Get();
                               list.append(option);
                           }));
        return qxweb::Answer(t, list);
    }
    if (is(kRouteAddToPlaylistData)) {
        std::string ids;
        Parameter(t, "ids", &ids);
        Json::Value reply(Json::objectValue), titles(Json::arrayValue);
        for (uint32 id : SongIds(ids)) {
            cQXMusic_Song song;
            // An id without a stored song is left out of the titles, while the reply repeats the
            // posted id text unchanged. The two lists can therefore differ in length.
            if (song.SelectById(id)) titles.append(song.mTitle.c_str());
        }
        reply["playlist"] = 0;
        reply["titles"] = titles;
        reply["songs"] = ids;
        return qxweb::Answer(t, reply);
    }
    if (is(kRoutePlaylistsData)) {
        return qxweb::Grid(t, {"id", "isenabled", "name", "lastplayedts"}, [](cDBPredicate& predicate, Json::Value& rows) {
            cQXMusic_Playlist playlist;
            playlist.SelectAll(predicate, qxdb::EveryRow([&] {
                                   rows.append(qxweb::GridRow(playlist.mId.Get(), [&](Json::Value& cells) {
                                       cells.append(PlaylistMark(playlist.mIsEnabled.Get()));
                                       cells.append(Html(playlist.mName.c_str()));
                                       // Counted for each playlist shown, so a page of the grid
                                       // costs one further count per row.
                                       cells.append(cQXMusic_PlaylistSong::CountByPlaylist(playlist.mId.Get()));
                                       cells.append(qxmusic_sql::TimeText(playlist.mLastPlayedTs));
                                   }));
                               }));
            // The count can be negative, and without the limit -1 would turn into 4294967295 rows
            // for the grid.
            return static_cast<uint32>(std::max(0, playlist.mCount));
        });
    }
    if (is(kRoutePlaylistData)) {
        Json::Value reply(Json::objectValue);
        cQXMusic_Playlist playlist;
        // An unknown id gives an empty object and not an error, so the page has to test for the
        // members.
        if (playlist.SelectById(qxweb::QueryId(t))) {
            reply["isenabled"] = playlist.mIsEnabled.Get();
            reply["id"] = playlist.mId.Get();
            reply["name"] = playlist.mName.c_str();
            Json::Value songs(Json::arrayValue);
            cQXMusic_PlaylistSong entry;
            entry.SelectAllByPlaylist(playlist.mId.Get(), qxdb::EveryRow([&] {
                                          cQXMusic_Song song;
                                          Json::Value item(Json::objectValue);
                                          // An entry whose song is gone appears with an empty
                                          // title. When the form posts the list back,
                                          // FindSongByTitle refuses the empty text and the entry
                                          // is not stored again.
                                          item["_key"] = song.SelectById(entry.mSongId.Get()) ? song.mTitle.c_str() : "";
                                          songs.append(item);
                                      }));
            reply["songs"] = songs;
        }
        return qxweb::Answer(t, reply);
    }
    if (is(kRoutePlaylistDelete)) return DeleteReply(t, cQXMusic_Playlist::Delete(qxweb::RequestId(t)));
    if (is(kRouteSongsTypeahead)) {
        std::string query;
        Parameter(t, "query", &query);
        Json::Value titles(Json::arrayValue);
        cQXMusic_Song song;
        song.SelectAllLikeTitle(cDBPredicate(cZKString("title"), cZKString("asc"), 0, kTypeaheadTitles),
                                ZKDB::ContainsPattern(cZKString(query.c_str()), cQXMusic_Song::kTitleBytes),
                                qxdb::EveryRow([&] { titles.append(song.mTitle.c_str()); }));
        return qxweb::Answer(t, titles);
    }
    if (is(kRouteSongsData)) {
        return qxweb::Grid(t, {"id", "title", "artist", "album", "genre", "year", "yturl", "lastplayedts"},
                           [](cDBPredicate& predicate, Json::Value& rows) {
                               cQXMusic_Song song;
                               song.SelectAll(predicate, qxdb::EveryRow([&] {
                                                  rows.append(qxweb::GridRow(song.mId.Get(), [&](Json::Value& cells) {
                                                      SongCells(song, cells);
                                                  }));
                                              }));
                               return static_cast<uint32>(std::max(0, song.mCount));
                           });
    }
    if (is(kRouteSongData)) {
        Json::Value reply(Json::objectValue);
        cQXMusic_Song song;
        if (song.SelectById(qxweb::QueryId(t))) song.ToJson(reply);
        return qxweb::Answer(t, reply);
    }
    if (is(kRouteSongDelete)) return DeleteReply(t, cQXMusic_Song::Delete(qxweb::RequestId(t)));
    // The import routes are handled elsewhere; a result of 0 means that the URL was none of
    // theirs, and the tests go on.
    if (const uint32 answered = OnImportGet(t)) return answered;
    if (is(kRouteSongRefresh)) {
        cQXMusic_Song song;
        if (song.SelectById(qxweb::RequestId(t))) {
            // Only the look-up's own answer changes the stored song.
            song.mGnId.Set("");
            RefreshMetadata(song);
        }
        Json::Value reply(Json::objectValue);
        reply["result"] = "refreshing";
        return qxweb::Answer(t, reply);
    }
    return 0;
}

namespace {

// The song a title of a playlist form names: the one with exactly that title (ignoring ASCII
// case) before the first one containing it, so "Love" never picks "Glove" while "Love" exists.
bool FindSongByTitle(const std::string& title, cQXMusic_Song& song) {
    // An empty title would turn into a pattern that fits every song, so it is refused first.
    if (title.empty()) return false;
    const std::string contains = ZKDB::ContainsPattern(cZKString(title.c_str()), cQXMusic_Song::kTitleBytes).GetString();
    // Removing the first and last characters takes the two wildcards off and leaves the title with
    // its special characters still escaped: "%Love%" becomes "Love". Used as a pattern, it fits
    // only that whole title. The size test keeps the subtraction from wrapping around.
    const std::string exact = contains.size() >= 2 ? contains.substr(1, contains.size() - 2) : contains;
    bool found = false;
    // Ordered by id and limited to one row, so the lowest id wins when several songs share a
    // title. Returning false ends the reading; song then holds that row.
    song.SelectAllLikeTitle(cDBPredicate(cZKString("id"), cZKString("asc"), 0, 1), cZKString(exact.c_str()),
                            [&found] {
                                found = true;
                                return false;
                            });
    // The looser search runs only when no exact title was found, and its result decides whether
    // song is filled.
    return found || song.SelectByTitle(cZKString(title.c_str()));
}

// The most titles one playlist form holds.
constexpr Json::ArrayIndex kMaxPlaylistSongs = 10000;
// The longest title a playlist form names: a song's title as its column holds it.
constexpr int64 kMaxTitle = cQXMusic_Song::kTitleBytes - 1;
// A playlist whose rows could not be stored: the store's answer, not a refusal of what was posted.
uint32 PlaylistNotStored(cHttpTransaction* t, const char* title) {
    ZKLog(3, kLogMAIN, "cQXMusic - %s: the playlist could not be saved; nothing changed", title);
    return qxweb::NotStored(t, title);
}

// The playlist form: "id" -1 (or none) adds a playlist, any other must name a stored one; what
// the form leaves out ("name", "isenabled", "songs") keeps its stored value.
uint32 SavePlaylistForm(cHttpTransaction* t) {
    Json::Value body;
    if (!qxweb::ReadJsonObject(t, "cQXMusic::OnHttpPost(config/playlist)", body))
        return qxweb::Refuse(t, "Update Playlist", t->mBodyRefusal);
    std::string refused;
    // The id is checked alone and first, because it decides the title of every later refusal and
    // which stored playlist is loaded before the other fields are looked at.
    if (!qxweb::CheckFields(body, {qxweb::IntField("id", -1, kAll32)}, refused)) return Refused(t, "Update Playlist", refused);
    // The cast to const matters: on a body that can change, looking up a missing "id" would add it
    // as null, and the isMember test below would then take it as given.
    const Json::Value& idValue = static_cast<const Json::Value&>(body)["id"];
    const int64 id = !body.isMember("id") ? -1
                     : idValue.isString()  ? std::strtoll(idValue.asCString(), nullptr, 10)
                                           : idValue.asInt64();
    // Only -1 or a missing id adds here; 4294967295 passes the range check but is looked up like
    // any stored id.
    const bool adding = id == -1;
    const char* const title = adding ? "Add Playlist" : "Update Playlist";
    cQXMusic_Playlist playlist;
    if (!adding && !playlist.SelectById(static_cast<uint32>(id)))
        return Refused(t, title, "id must be -1 or the id of a stored playlist");
    if (!qxweb::CheckFields(body, {qxweb::TextField("name", cQXMusic_Playlist::kNameBytes), qxweb::FlagField("isenabled")},
                            refused))
        return Refused(t, title, refused);
    if (adding && !body.isMember("name")) return Refused(t, title, "name must be given for a new playlist");
    // The titles in play order: texts, or {"_key": title} as the data route shows them.
    const bool songsGiven = body.isMember("songs");
    std::vector<std::string> titles;
    if (songsGiven) {
        const Json::Value& songs = body["songs"];
        if (!songs.isArray()) return Refused(t, title, "songs must be a list of titles");
        if (songs.size() > kMaxPlaylistSongs)
            return Refused(t, title, "songs must hold at most " + std::to_string(kMaxPlaylistSongs) + " titles");
        for (const Json::Value& item : songs) {
            Json::Value one(Json::objectValue);
            // An object without "_key" gives null here, which the next line refuses along with
            // numbers and nested lists.
            one["songs"] = item.isObject() ? item["_key"] : item;
            if (!one["songs"].isString()) return Refused(t, title, "songs must be a list of titles");
            // The title is wrapped in a small object so that CheckFields can apply its text rule
            // to one list item and name "songs" in the refusal.
            if (!qxweb::CheckFields(one, {qxweb::TextField("songs", kMaxTitle)}, refused)) return Refused(t, title, refused);
            titles.push_back(one["songs"].asString());
        }
    }
    // Names are chosen without regard to case: a second "JUKEBOX" beside "jukebox" could never be.
    if (body.isMember("name")) {
        cQXMusic_Playlist same;
        // When updating, a match with the playlist's own id is no clash, so a form may post the
        // name unchanged or change just its case.
        if (same.SelectByName(cZKString(body["name"].asCString())) && (adding || same.mId.Get() != playlist.mId.Get()))
            return Refused(t, title, "name is taken: a playlist \"" + std::string(same.mName.c_str()) + "\" exists");
    }
    // Opened after all the checks on the posted data, so a refusal never leaves with a transaction
    // begun. From here on only a failure of the store can stop the change.
    qxdb::cTransaction step("qxmusic_playlist");
    if (adding) {
        // A null id makes Save add a row and fill in the new id. The new playlist is disabled
        // unless the form says otherwise two lines further down.
        playlist.mId.SetNull();
        playlist.mIsEnabled.Set(false);
    }
    if (body.isMember("name")) playlist.mName.Set(body["name"].asCString());
    if (body.isMember("isenabled")) playlist.mIsEnabled.Set(body["isenabled"].asBool());
    bool ok = step.IsOpen() && playlist.Save();
    if (ok && songsGiven) {
        // The list is replaced as a whole: the old entries go, and the posted ones are inserted in
        // their order. The transaction keeps the old list if an insert fails halfway.
        ok = cQXMusic_PlaylistSong::DeleteAll(playlist.mId.Get());
        uint32 sequence = 0;
        for (size_t i = 0; ok && i < titles.size(); ++i) {
            cQXMusic_Song song;
            // A title that names no song is skipped and uses up no number: of A, X and B with X
            // unknown, A gets 0 and B gets 1, so the order has no gaps.
            if (!FindSongByTitle(titles[i], song)) continue;
            cQXMusic_PlaylistSong entry;
            entry.mPlaylistId.Set(playlist.mId.Get());
            entry.mSongId.Set(song.mId.Get());
            entry.mSequence.Set(sequence++);
            ok = entry.Insert();
        }
    }
    // The commit is reached only if every step worked; otherwise it is skipped, and the answer
    // says that nothing was stored.
    ok = ok && step.Commit();
    if (!ok) {
        return PlaylistNotStored(t, title);
    }
    return qxweb::Answer(t, qxweb::Result(title, true));
}

}  // namespace

uint32 cQXMusic::OnHttpPost(cHttpTransaction* t) {
    const cZKString& url = t->mRequest.mUrl;
    auto is = [&url](const char* route) { return url.StartsWith(cZKString(route)); };
    if (is(kRoutePlaylistConfig)) return SavePlaylistForm(t);
    if (is(kRouteAddToPlaylistConfig)) {
        const char* const title = "Add Songs to Playlist";
        Json::Value body;
        if (!qxweb::ReadJsonObject(t, "cQXMusic::OnHttpPost(config/addtoplaylist)", body))
            return qxweb::Refuse(t, title, t->mBodyRefusal);
        // The playlist chosen (an id, or the choice of a new one) and the songs as a list of ids.
        std::string refused;
        if (!qxweb::CheckFields(body, {qxweb::IntField("playlist", 0, 0xFFFFFFFFll), qxweb::TextField("songs", kMaxSongList)},
                                refused))
            return Refused(t, title, refused);
        // Starts as a failure and gets its real result text only after the commit.
        Json::Value reply = qxweb::Result(title, false);
        std::string choice, songs;
        // Read through Parameter because the choice may be posted as a number or as text; both
        // arrive as text and are converted in one way.
        Parameter(t, "playlist", &choice);
        Parameter(t, "songs", &songs);
        qxdb::cTransaction step("qxmusic_addtoplaylist");
        cQXMusic_Playlist playlist;
        const uint32 chosen = qxweb::DecimalOrZero(cZKString(choice.c_str()));
        if (chosen == kNewPlaylistChoice) {
            const time_t now = static_cast<time_t>(UtcNow());
            struct tm utc {};
            gmtime_r(&now, &utc);
            char name[64];
            // The name comes from the UTC time to the second, in the form "Imported 2026-01-31
            // 18:05:09". It is well within the 64 bytes, and an imported list stays disabled until
            // someone enables it.
            strftime(name, sizeof(name), "Imported %Y-%m-%d %H:%M:%S", &utc);
            playlist.mName.Set(name);
            playlist.mIsEnabled.Set(false);
            if (!step.IsOpen() || !playlist.Save()) return PlaylistNotStored(t, title);
        } else if (chosen == 0 || !playlist.SelectById(chosen)) {
            return Refused(t, title, "playlist must be the id of a stored playlist, or 999999 for a new one");
        }
        uint32 added = 0;
        for (uint32 songId : SongIds(songs)) {
            cQXMusic_Song song;
            cQXMusic_PlaylistSong entry;
            // Pieces that read 0, unknown songs and songs already in the playlist are passed over
            // without failing the post. Entries inserted earlier in this loop count as well:
            // "12,7,12" adds two songs, because the last 12 is already there.
            if (songId == 0 || !song.SelectById(songId) || entry.SelectByIds(playlist.mId.Get(), songId)) continue;
            entry.mPlaylistId.Set(playlist.mId.Get());
            entry.mSongId.Set(songId);
            entry.mSequence.Set(9999 + added);
            // Counting only stored entries keeps the sequence numbers consecutive and makes the
            // number in the answer true.
            if (entry.Insert()) ++added;
        }
        if (!step.Commit()) return PlaylistNotStored(t, title);
        reply["result"] = cZKString::Formatted("Successful. Added %u songs.", added).GetString();
        return qxweb::Answer(t, reply);
    }
    if (is(kRouteSongConfig)) {
        Json::Value body;
        if (!qxweb::ReadJsonObject(t, "Update Song", body)) return qxweb::Refuse(t, "Update Song", t->mBodyRefusal);
        // The id as a number or a decimal text; -1 (or its 32-bit form) adds.
        const Json::Value& idValue = body["id"];
        const long long idNumber = idValue.isIntegral() ? idValue.asLargestInt()
                                   : idValue.isString() && !idValue.asString().empty() &&
                                           idValue.asString().find_first_not_of("-0123456789") == std::string::npos &&
                                           idValue.asString().size() < 12
                                       ? std::stoll(idValue.asString())
                                       : 0;
        // Both values are the same 32 bits, once read as signed and once as unsigned, so a page
        // may send either to add a song.
        const bool adding = idNumber == -1 || idNumber == 0xFFFFFFFFll;
        const char* const title = adding ? "Add Song" : "Update Song";
        // A text field posted as null is missing: the page posts its read-only fields (the
        // metadata id) as null for a new song. A missing field of a stored song keeps its value.
        for (const char* key : {"gnid", "artist", "title", "album", "albumart", "genre", "year", "yturl", "localpath"})
            if (body.isMember(key) && body[key].isNull()) body.removeMember(key);
        // A text one byte short of its column at most: a longer one is refused rather than stored cut.
        std::string message;
        // The video id is limited here to 11 characters at most; its exact form is checked on the
        // combined values further down.
        if (!qxweb::CheckFields(body,
                                {qxweb::IntField("id", -1, 0xFFFFFFFFll), qxweb::TextField("gnid", cQXMusic_Song::kGnIdBytes - 1),
                                 qxweb::TextField("artist", cQXMusic_Song::kArtistBytes - 1),
                                 qxweb::TextField("title", cQXMusic_Song::kTitleBytes - 1),
                                 qxweb::TextField("album", cQXMusic_Song::kAlbumBytes - 1),
                                 qxweb::TextField("albumart", cQXMusic_Song::kAlbumArtBytes - 1),
                                 qxweb::TextField("genre", cQXMusic_Song::kGenreBytes - 1),
                                 qxweb::TextField("year", cQXMusic_Song::kYearBytes - 1), qxweb::TextField("yturl", 11),
                                 qxweb::FlagField("ytisvalid"), qxweb::TextField("localpath", static_cast<int64>(kMaxLocalPath))},
                                message))
            return qxweb::Refuse(t, title, message);
        cQXMusic_Song song;
        // A number outside the 32-bit id range becomes 0 rather than being cut to its low bits,
        // where it could name a different song.
        const uint32 id = idNumber > 0 && idNumber < 0xFFFFFFFFll ? static_cast<uint32>(idNumber) : 0;
        if (!adding && !song.SelectById(id)) return qxweb::Refuse(t, title, "id names no song; -1 adds one");
        // What the post leaves out keeps its stored value.
        Json::Value stored(Json::objectValue);
        // For a new song this object stays empty, so a field the post leaves out is null below and
        // is not set in the form at all.
        if (!adding) song.ToJson(stored);
        tAutoRefCount<cIConfig> form(cConfig::Create());
        for (const char* key : {"gnid", "artist", "title", "album", "albumart", "genre", "year", "yturl", "ytisvalid", "localpath"}) {
            // The posted value wins over the stored one. The checks that follow work on this
            // combined form, so they cover stored values too, even those the post did not mention.
            const Json::Value& v = body.isMember(key) ? body[key] : stored[key];
            if (v.isBool())
                form->SetBool(cAssetKey::FromText(key), v.asBool());
            else if (v.isString())
                form->SetString(cAssetKey::FromText(key), v.asCString());
        }
        // A video id is empty or 11 characters of the id alphabet.
        const std::string video = form->GetString(cAssetKey::FromText("yturl")).GetString();
        if (!(video.empty() || (video.size() == 11 && std::all_of(video.begin(), video.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                                }))))
            return qxweb::Refuse(t, title, "yturl must be empty or the 11 characters of a video id");
        // A local file must be one the audio service may play: a regular file in a music folder or
        // the media folder, with a name a sound can hold.
        const std::string local = form->GetString(cAssetKey::FromText("localpath")).GetString();
        // Resolved against the playable folders at the time of the save. An update that leaves the
        // path out still has its stored file checked, and is refused if that file has since been
        // removed.
        if (!(local.empty() || (local.size() <= kMaxLocalPath && InsideFolders(local, ZKSound::PlayableFolders(), true))))
            return qxweb::Refuse(t, title, "localpath must be a playable file in a music folder or the media folder");
        // A null id makes Save add a row; for an update the id loaded above stays and that row is
        // changed.
        if (adding) song.mId.SetNull();
        song.FromConfig(*form);
        // A failed save is reported in the result of the usual reply, unlike the playlist routes,
        // which answer through NotStored.
        return qxweb::Answer(t, qxweb::Result(title, song.Save()));
    }
    // What is left belongs to the import posts, whose result is passed on as it is.
    return OnImportPost(t);
}
