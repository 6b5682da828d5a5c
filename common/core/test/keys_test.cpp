// The framework's key and string constants: names, ids, uniqueness, constant initialisation,
// and that a program linked without the application layer holds the framework keys only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "zkconfigdummy.h"
#include "zkkeys.h"

namespace {

// Ties the address of a key constant to the text it must hold. The pointer lets later tests
// compare the constants by identity. The name is spelled out because it can differ from the
// identifier: kKey_CONTENT_LENGTH holds "CONTENT-LENGTH", with a hyphen that no identifier can
// have.
struct cKeyRow {
    const cAssetKey* key;
    const char* name;
};

// Written out by hand, not generated from the key list.
const cKeyRow kFramework[] = {
    {&kKey_AppName, "AppName"},
    {&kKey_AppVersion, "AppVersion"},
    {&kKey_AppVersionFriendly, "AppVersionFriendly"},
    {&kKey_AppBuildNumber, "AppBuildNumber"},
    {&kKey_AppInstance, "AppInstance"},
    {&kKey_AppInstanceId, "AppInstanceId"},
    {&kKey_AppMultipleInstancesRunning, "AppMultipleInstancesRunning"},
    {&kKey_AppUptime, "AppUptime"},
    {&kKey_AppUser, "AppUser"},
    {&kKey_AppUserPath, "AppUserPath"},
    {&kKey_AppCWD, "AppCWD"},
    {&kKey_AppLogs, "AppLogs"},
    {&kKey_ExeDrive, "ExeDrive"},
    {&kKey_ExeExt, "ExeExt"},
    {&kKey_ExeFile, "ExeFile"},
    {&kKey_ExeFilename, "ExeFilename"},
    {&kKey_ExeFullPath, "ExeFullPath"},
    {&kKey_ExePath, "ExePath"},
    {&kKey_InstallLocation, "InstallLocation"},
    {&kKey_RuntimeLocation, "RuntimeLocation"},
    {&kKey_USERNAME, "USERNAME"},
    {&kKey_SKUId, "SKUId"},
    {&kKey_versionMajor, "versionMajor"},
    {&kKey_versionMinor, "versionMinor"},
    {&kKey_versionPatch, "versionPatch"},
    {&kKey_versionBuild, "versionBuild"},
    {&kKey_language, "language"},
    {&kKey_languageReadDirection, "languageReadDirection"},
    {&kKey_vqXMLRSSItems, "vqXMLRSSItems"},
    {&kKey_cfg, "cfg"},
    {&kKey_c, "c"},
    {&kKey_d, "d"},
    {&kKey_s, "s"},
    {&kKey_help, "help"},
    {&kKey_srand, "srand"},
    {&kKey_showFPS, "showFPS"},
    {&kKey_enableEventHandlerThrottle, "enableEventHandlerThrottle"},
    {&kKey_PostTickFrameworkMessageOnEvent, "PostTickFrameworkMessageOnEvent"},
    {&kKey_log, "log"},
    {&kKey_logAll, "logAll"},
    {&kKey_logDB, "logDB"},
    {&kKey_logDevice, "logDevice"},
    {&kKey_logDisplay, "logDisplay"},
    {&kKey_logFE, "logFE"},
    {&kKey_logFileIO, "logFileIO"},
    {&kKey_logFlags, "logFlags"},
    {&kKey_logInit, "logInit"},
    {&kKey_logInput, "logInput"},
    {&kKey_logKeys, "logKeys"},
    {&kKey_logMain, "logMain"},
    {&kKey_logNet, "logNet"},
    {&kKey_logRenderer, "logRenderer"},
    {&kKey_logScript, "logScript"},
    {&kKey_logSim, "logSim"},
    {&kKey_logSmokeTest, "logSmokeTest"},
    {&kKey_logSound, "logSound"},
    {&kKey_logWin, "logWin"},
    {&kKey_log_enabled, "log_enabled"},
    {&kKey_loglevel, "loglevel"},
    {&kKey_enableUI, "enableUI"},
    {&kKey_MySqlEnableEmbedded, "MySqlEnableEmbedded"},
    {&kKey_MySqlHostName, "MySqlHostName"},
    {&kKey_MySqlHostPort, "MySqlHostPort"},
    {&kKey_MySqlPassword, "MySqlPassword"},
    {&kKey_MySqlUserId, "MySqlUserId"},
    {&kKey_isUpdating, "isUpdating"},
    {&kKey_isAppVersionUpToDate, "isAppVersionUpToDate"},
    {&kKey_versionApplyUpdate, "versionApplyUpdate"},
    {&kKey_AppVersionPending, "AppVersionPending"},
    {&kKey_crashes, "crashes"},
    {&kKey_firstrun, "firstrun"},
    {&kKey_launched, "launched"},
    {&kKey_HTTPD, "HTTPD"},
    {&kKey_HTTPLocal, "HTTPLocal"},
    {&kKey_HTTPPort, "HTTPPort"},
    {&kKey_HTTPSD, "HTTPSD"},
    {&kKey_HTTPSPort, "HTTPSPort"},
    {&kKey_HTTPDocs, "HTTPDocs"},
    {&kKey_PortBaseHTTP, "PortBaseHTTP"},
    {&kKey_PortBaseIRCClient, "PortBaseIRCClient"},
    {&kKey_httpd_enabled, "httpd_enabled"},
    {&kKey_htdocs, "htdocs"},
    {&kKey_mediaPath, "mediaPath"},
    {&kKey_mediaSubPath, "mediaSubPath"},
    {&kKey_sitename, "sitename"},
    {&kKey_timer, "timer"},
    {&kKey_page, "page"},
    {&kKey_rows, "rows"},
    {&kKey_sidx, "sidx"},
    {&kKey_sord, "sord"},
    {&kKey_NATEnabled, "NATEnabled"},
    {&kKey_NetLanGateway, "NetLanGateway"},
    {&kKey_NetLanIFIdx, "NetLanIFIdx"},
    {&kKey_NetLanIP, "NetLanIP"},
    {&kKey_NetLanIPAddr, "NetLanIPAddr"},
    {&kKey_NetWanIP, "NetWanIP"},
    {&kKey_NetWanIPAddr, "NetWanIPAddr"},
    {&kKey_LoginId, "LoginId"},
    {&kKey_boundary, "boundary"},
    {&kKey_AUTHORIZATION, "AUTHORIZATION"},
    {&kKey_CONNECTION, "CONNECTION"},
    {&kKey_CONTENT_LENGTH, "CONTENT-LENGTH"},
    {&kKey_CONTENT_TYPE, "CONTENT-TYPE"},
    {&kKey_ORIGIN, "ORIGIN"},
    {&kKey_REFERER, "REFERER"},
    {&kKey_RETRY_AFTER, "RETRY-AFTER"},
    {&kKey_SEC_WEBSOCKET_ACCEPT, "SEC-WEBSOCKET-ACCEPT"},
    {&kKey_SEC_WEBSOCKET_EXTENSIONS, "SEC-WEBSOCKET-EXTENSIONS"},
    {&kKey_SEC_WEBSOCKET_KEY, "SEC-WEBSOCKET-KEY"},
    {&kKey_SEC_WEBSOCKET_PROTOCOL, "SEC-WEBSOCKET-PROTOCOL"},
    {&kKey_SEC_WEBSOCKET_VERSION, "SEC-WEBSOCKET-VERSION"},
    {&kKey_TRANSFER_ENCODING, "TRANSFER-ENCODING"},
    {&kKey_UPGRADE, "UPGRADE"},
    {&kKey_X_REQUESTED_WITH, "X-REQUESTED-WITH"},
    {&kKey_Accept, "Accept"},
    {&kKey_Accept_Language, "Accept-Language"},
    {&kKey_Authorization, "Authorization"},
    {&kKey_Cache_Control, "Cache-Control"},
    {&kKey_cache_control, "cache-control"},
    {&kKey_Client_ID, "Client-ID"},
    {&kKey_Connection, "Connection"},
    {&kKey_Content_Length, "Content-Length"},
    {&kKey_Content_Type, "Content-Type"},
    {&kKey_Location, "Location"},
    {&kKey_Pragma, "Pragma"},
    {&kKey_Sec_Websocket_Accept, "Sec-Websocket-Accept"},
    {&kKey_Sec_Websocket_Key, "Sec-Websocket-Key"},
    {&kKey_Sec_Websocket_Protocol, "Sec-Websocket-Protocol"},
    {&kKey_Sec_Websocket_Version, "Sec-Websocket-Version"},
    {&kKey_Upgrade, "Upgrade"},
    {&kKey_User_Agent, "User-Agent"},
    {&kKey_WWW_Authenticate, "WWW-Authenticate"},
    {&kKey_DBFilePath, "DBFilePath"},
    {&kKey_AllowMonitorStandby, "AllowMonitorStandby"},
    {&kKey_AllowScreenSaver, "AllowScreenSaver"},
    {&kKey_enableMinimized, "enableMinimized"},
    {&kKey_enabledCentered, "enabledCentered"},
    {&kKey_enableResizeable, "enableResizeable"},
    {&kKey_screenWidth, "screenWidth"},
    {&kKey_screenHeight, "screenHeight"},
    {&kKey_screenBPP, "screenBPP"},
    {&kKey_screenFreq, "screenFreq"},
    {&kKey_useD3D, "useD3D"},
    {&kKey_useSecondaryDisplay, "useSecondaryDisplay"},
    {&kKey_vidrescount, "vidrescount"},
    {&kKey_clicksafe, "clicksafe"},
    {&kKey_DisplayDeviceId, "DisplayDeviceId"},
    {&kKey_DisplayDeviceIndex, "DisplayDeviceIndex"},
    {&kKey_DisplayDeviceName, "DisplayDeviceName"},
    {&kKey_CPUAppPercent, "CPUAppPercent"},
    {&kKey_CPULastCPU, "CPULastCPU"},
    {&kKey_CPULastSysCPU, "CPULastSysCPU"},
    {&kKey_CPULastUserCPU, "CPULastUserCPU"},
    {&kKey_CPUNumProcessors, "CPUNumProcessors"},
    {&kKey_AudioSystem, "AudioSystem"},
    {&kKey_AudioAdjustVolume, "AudioAdjustVolume"},
    {&kKey_AudioAdjustSfxVolume, "AudioAdjustSfxVolume"},
    {&kKey_AudioAdjustSfxPitch, "AudioAdjustSfxPitch"},
    {&kKey_AudioPosX, "AudioPosX"},
    {&kKey_AudioPosY, "AudioPosY"},
    {&kKey_AudioPosZ, "AudioPosZ"},
    {&kKey_enableAudio, "enableAudio"},
    {&kKey_SoundBankDBId, "SoundBankDBId"},
    {&kKey_SoundEventsDBId, "SoundEventsDBId"},
    {&kKey_SoundTrackDBId, "SoundTrackDBId"},
    {&kKey_WavBankDBId, "WavBankDBId"},
    {&kKey_WavGroupDBId, "WavGroupDBId"},
    {&kKey_Filename, "Filename"},
    {&kKey_Flags, "Flags"},
    {&kKey_volume, "volume"},
    {&kKey_album, "album"},
    {&kKey_artist, "artist"},
    {&kKey_year, "year"},
    {&kKey_pluginEnabled, "pluginEnabled"},
    {&kKey_enable, "enable"},
    {&kKey_disable, "disable"},
    {&kKey_status, "status"},
    {&kKey_id, "id"},
    {&kKey_title, "title"},
    {&kKey_duration, "duration"},
    {&kKey_query, "query"},
    {&kKey_action, "action"},
    {&kKey_param, "param"},
    {&kKey_field, "field"},
    {&kKey_value, "value"},
    {&kKey_argc, "argc"},
    {&kKey_arg0, "arg0"},
    {&kKey_arg1, "arg1"},
    {&kKey_arg2, "arg2"},
    {&kKey_arg3, "arg3"},
    {&kKey_arg4, "arg4"},
    {&kKey_arg5, "arg5"},
    {&kKey_arg6, "arg6"},
    {&kKey_arg7, "arg7"},
    {&kKey_plugin, "plugin"},
    {&kKey_qty, "qty"},
    {&kKey_access_token, "access_token"},
    {&kKey_refresh_token, "refresh_token"},
    {&kKey_app, "app"},
    {&kKey_dir, "dir"},
    {&kKey_instance, "instance"},
    {&kKey_pkg, "pkg"},
    {&kKey_backup, "backup"},
    {&kKey_src, "src"},
    {&kKey_dst, "dst"},
    {&kKey_dst_ver, "dst_ver"},
};

// Application-layer names: a program without the application layer must not hold them.
const char* const kApplicationSymbols[] = {
    "kKey_enableFirstInstall",
    "kKey_streamer",
    "kKey_streamer_nick",
    "kKey_httpd_hostport_",
    "kKey_name",
    "kKey_type",
    "kKey_service",
    "kKey_ChirpadooWS",
    "kKey_client_id",
    "kKey_Living_room",
    "kKey_Pool",
    "kKey_quiet",
    "kKey_enabled",
    "kKey_install_id",
    "kKey_url",
};

// Read by initialisers of this file, which the linker places before the key library: with
// constant-initialised keys they see the finished constants whatever the initialisation order.
const uint32 gAppNameIdAtStart = kKey_AppName.GetId();
// The text is copied during start-up, so the test that reads it later judges what the key held at
// that moment and not what it holds once main runs.
const std::string gContentTypeAtStart = kKey_Content_Type.GetKeyName();
const std::string gTcpAtStart = kString_TCP.GetString();

// Rebuilds the identifier of a key constant from its text, so that the constant can be looked up
// by name with dlsym. The plain identifier is enough because a variable at global scope is
// exported under its unmangled name.
std::string Symbol(const cAssetKey& key) {
    std::string s = "kKey_";
    // Characters that an identifier cannot hold become underscores, so "Content-Type" gives
    // "kKey_Content_Type". A key name with another such character, a dot for instance, needs a
    // further case here or its lookup fails.
    for (const char* p = key.GetKeyName(); *p; ++p) s += (*p == '-' || *p == ' ' || *p == '[' || *p == ']') ? '_' : *p;
    return s;
}

}  // namespace

// Walks the handwritten table and checks each constant against text and hash computed separately.
// A typing slip in the key list shows up here because the two spellings do not come from one
// source.
TEST(FrameworkKeys, EveryKeyHoldsItsNameAndTheHashOfIt) {
    // The count is fixed by hand as well: a new framework key needs its own row above and a new
    // number here and in the next test. The assertion stops the test at once, as the rows are no
    // measure while the table is incomplete.
    ASSERT_EQ(sizeof kFramework / sizeof kFramework[0], 206u);
    for (const cKeyRow& row : kFramework) {
        EXPECT_STREQ(row.key->GetKeyName(), row.name);
        EXPECT_EQ(row.key->GetId(), HashString(row.name, 0)) << row.name;
        // Zero is the hash of the empty text, so a named key that had it could not be told by its
        // id from one without a name.
        EXPECT_NE(row.key->GetId(), 0u) << row.name;
        EXPECT_TRUE(row.key->IsValid()) << row.name;
        EXPECT_LE(std::strlen(row.name), 31u) << row.name;
        // A key can also be built from a format and its arguments, as in cAssetKey("%s", text). A
        // name holding a percent sign would change its meaning if it were handed over as that
        // format.
        EXPECT_EQ(std::strchr(row.name, '%'), nullptr) << row.name;
    }
}

// Compares addresses and not names, in both directions: a key missing from the handwritten rows
// and a key missing from ZKFrameworkKeys() each make the two sets differ.
TEST(FrameworkKeys, TheTableIsExactlyTheListedKeys) {
    std::set<const cAssetKey*> listed;
    for (const cKeyRow& row : kFramework) listed.insert(row.key);
    // A set swallows repeated pointers, so 206 here means that no key stands in two rows. A
    // doubled row in place of a forgotten key would still satisfy the plain row count of the first
    // test.
    EXPECT_EQ(listed.size(), 206u);
    const auto table = ZKFrameworkKeys();
    // Sizes the table before it becomes a set, since an entry listed twice would disappear in the
    // conversion and the comparison below would not notice it.
    EXPECT_EQ(table.size(), 206u);
    std::set<const cAssetKey*> inTable(table.begin(), table.end());
    EXPECT_EQ(inTable, listed);
}

// Insertion into a set answers false for a value already present, so the failure names the later
// of two clashing keys.
TEST(FrameworkKeys, NamesAndIdsAreUnique) {
    std::set<std::string> names;
    std::set<uint32> ids;
    for (const cAssetKey* key : ZKFrameworkKeys()) {
        // The set holds std::string and not const char*, so that names are compared by their
        // characters. Two separate buffers with the same text would count as different pointers.
        EXPECT_TRUE(names.insert(key->GetKeyName()).second) << key->GetKeyName();
        // Different names do not imply different ids, as the id is a 32-bit hash that two texts
        // may share. A new key whose hash meets an existing one fails here even though its name is
        // new.
        EXPECT_TRUE(ids.insert(key->GetId()).second) << key->GetKeyName();
    }
}

// Names that differ only in case are separate keys, so code looking up a header has to use the
// constant in the spelling under which the value was stored.
TEST(FrameworkKeys, CaseDistinctNamesAreDistinctKeys) {
    const struct {
        const cAssetKey& a;
        const cAssetKey& b;
    } pairs[] = {
        {kKey_Cache_Control, kKey_cache_control},
        {kKey_AUTHORIZATION, kKey_Authorization},
        {kKey_CONNECTION, kKey_Connection},
        {kKey_CONTENT_LENGTH, kKey_Content_Length},
        {kKey_CONTENT_TYPE, kKey_Content_Type},
        {kKey_SEC_WEBSOCKET_ACCEPT, kKey_Sec_Websocket_Accept},
        {kKey_SEC_WEBSOCKET_KEY, kKey_Sec_Websocket_Key},
        {kKey_SEC_WEBSOCKET_PROTOCOL, kKey_Sec_Websocket_Protocol},
        {kKey_SEC_WEBSOCKET_VERSION, kKey_Sec_Websocket_Version},
        {kKey_UPGRADE, kKey_Upgrade},
    };
    for (const auto& p : pairs) {
        EXPECT_NE(p.a.GetId(), p.b.GetId()) << p.a.GetKeyName();
        EXPECT_FALSE(p.a.IsEqual(p.b)) << p.a.GetKeyName();
        // Shows that a row really holds two spellings of one name. A row pairing unrelated keys by
        // mistake would pass the two checks above without testing anything about case.
        EXPECT_EQ(strcasecmp(p.a.GetKeyName(), p.b.GetKeyName()), 0) << p.a.GetKeyName();
    }
}

TEST(FrameworkKeys, OneLetterNamesAreKeysLikeAnyOther) {
    EXPECT_STREQ(kKey_c.GetKeyName(), "c");
    // One step of the hash written out: 5381 * 33 is 177573, and adding 'c' (99) gives 177672. The
    // number is computed without HashString, so a change of the start value or the factor is
    // caught even if both hash functions change together.
    EXPECT_EQ(kKey_c.GetId(), 5381u * 33u + 'c');
    EXPECT_EQ(kKey_d.GetId(), HashString("d", 0));
    EXPECT_EQ(kKey_s.GetId(), HashString("s", 0));
}

// Code that makes up key names at run time must reach the entries stored under the constants. Both
// ways of building a key are tried, through a format and from plain text, for the whole table.
TEST(FrameworkKeys, AConstantEqualsAKeyBuiltAtRunTimeFromTheSameText) {
    for (const cAssetKey* key : ZKFrameworkKeys()) {
        const cAssetKey formatted("%s", key->GetKeyName());
        EXPECT_TRUE(key->IsEqual(formatted)) << key->GetKeyName();
        EXPECT_TRUE(key->IsEqual(cAssetKey::FromText(key->GetKeyName()))) << key->GetKeyName();
    }
}

TEST(FrameworkKeys, StaticInitialisersOfOtherObjectsSeeTheFinishedConstants) {
    // The three globals were filled before main. Had the keys been built by ordinary run-time
    // initialisers, these readers could have run first and seen only zeroed storage, giving an id
    // of 0 and an empty text.
    EXPECT_EQ(gAppNameIdAtStart, HashString("AppName", 0));
    EXPECT_EQ(gContentTypeAtStart, "Content-Type");
    EXPECT_EQ(gTcpAtStart, "TCP");
}

// Constants get their id from ZKHashConst while run-time keys are compared with HashString, so the
// two functions must agree byte for byte. If one changes, the other has to change with it, or
// constants and run-time keys stop matching.
TEST(FrameworkKeys, TheCompileTimeHashIsHashString) {
    // The empty text is a case of its own: it hashes to 0 and not to the start value 5381.
    static_assert(ZKHashConst("") == 0);
    static_assert(ZKHashConst("a") == 5381u * 33u + 'a');
    // constinit refuses to compile unless the key is built during constant initialisation.
    static constinit const cAssetKey atCompileTime(cAssetKey::kConstant, "Content-Type");
    // The constant built by the compiler is measured against the run-time function and then
    // against the library's own key of the same text.
    EXPECT_EQ(atCompileTime.GetId(), HashString("Content-Type", 0));
    EXPECT_TRUE(atCompileTime.IsEqual(kKey_Content_Type));
    // Bytes above 0x7F count as negative, as HashString takes them.
    const char* texts[] = {"AppName", "Front door", "\xC3\xA9t\xC3\xA9", "\x80", "x\xFFy"};
    // The byte 0x80 is where the sign matters: taken as -128 it gives 177573 - 128 = 177445, while
    // taken as 128 it would give 177701.
    for (const char* t : texts) EXPECT_EQ(ZKHashConst(t), HashString(t, 0)) << t;
    // The temporary string is gone after this statement, so the checks below can read the name
    // only because the key keeps a copy of its own.
    const cAssetKey longName(cAssetKey::kConstant, std::string(300, 'k').c_str());
    EXPECT_EQ(std::strlen(longName.GetKeyName()), 255u);
    // The hash covers the 255 characters that were kept and not the 300 given, so a shortened key
    // equals one built from the short text.
    EXPECT_EQ(longName.GetId(), HashString(std::string(255, 'k').c_str(), 0));
}

// The program is linked like the updater: with the framework and without the application
// layer. Its exported symbols (the test programs export theirs) are what the link pulled in.
TEST(FrameworkKeys, AFrameworkOnlyProgramHoldsTheFrameworkKeysOnly) {
    for (const cAssetKey* key : ZKFrameworkKeys()) {
        const std::string symbol = Symbol(*key);
        // Comparing with the address in the table asks for more than a symbol of that name: it
        // must be the very object that ZKFrameworkKeys() lists.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, symbol.c_str()), static_cast<const void*>(key)) << symbol;
    }
    // A null answer would also come from a program that exports nothing. The loop above, which has
    // to find its symbols by the same lookup, rules that out.
    for (const char* symbol : kApplicationSymbols) EXPECT_EQ(dlsym(RTLD_DEFAULT, symbol), nullptr) << symbol;
}

// Checks text, length and hash of the shared string constants against plain literals. The empty
// constant stands in the same table, so it has to answer like the others although it has no
// buffer.
TEST(FrameworkStrings, TextsAndTheUnsetEmptyString) {
    const struct {
        const cZKString& string;
        const char* text;
    } rows[] = {
        {kString_Empty, ""}, {kString_TCP, "TCP"}, {kString_UDP, "UDP"}, {kString_asc, "asc"}, {kString_desc, "desc"}};
    for (const auto& r : rows) {
        EXPECT_STREQ(r.string.GetString(), r.text);
        EXPECT_EQ(r.string.Length(), std::strlen(r.text)) << r.text;
        EXPECT_EQ(r.string.PeekHash(), HashString(r.text, 0)) << r.text;
    }
    // Unset and null are different things to a caller: GetString() on this constant still gave ""
    // in the loop above, so it can be read without a null check.
    EXPECT_TRUE(kString_Empty.IsUnset()) << "no text buffer";
    EXPECT_EQ(kString_Empty.Length(), 0u);
}

TEST(FrameworkStrings, CopiesOwnTheirTextAndCompareEqual) {
    cZKString copy(kString_desc);
    EXPECT_TRUE(copy == kString_desc);
    // Both sides are const char*, so this compares addresses. Equal addresses would mean a shared
    // buffer, and the Append below would then write into the constant.
    EXPECT_NE(copy.GetString(), kString_desc.GetString());
    copy.Append("ending");
    EXPECT_STREQ(kString_desc.GetString(), "desc");
    cZKString assigned;
    assigned = kString_asc;
    EXPECT_EQ(assigned.GetHash(), HashString("asc", 0));
    // std::move on a const object yields a const rvalue, which a moving constructor taking a
    // non-const reference cannot bind, so the copying one is chosen.
    cZKString moved(std::move(kString_UDP));
    EXPECT_STREQ(kString_UDP.GetString(), "UDP") << "a const constant is copied, never moved from";
    EXPECT_EQ(moved, "UDP");
    EXPECT_EQ(cZKString(kString_Empty).Length(), 0u);
}

TEST(FrameworkStrings, ThePlaceholderConfigurationAnswersTheSharedEmptyString) {
    cConfigDummy dummy;
    // The getter returns a reference, so it needs an object that outlives the call. Comparing the
    // addresses shows that it is the shared constant and not merely some empty string.
    EXPECT_EQ(&dummy.GetString(kKey_AppName), &kString_Empty);
    EXPECT_EQ(&dummy.GetString(kKey_AppName, kKey_id), &kString_Empty);
}
