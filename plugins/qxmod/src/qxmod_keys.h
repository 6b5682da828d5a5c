#pragma once
// The moderation plugin's configuration keys and its token parameters.
#include "assetkey.h"
#include "zkstring.h"

namespace qxmod {

inline constinit const cAssetKey kKeyPluginEnabled(cAssetKey::kConstant, "pluginEnabled");
inline constinit const cAssetKey kKeyEnableChat(cAssetKey::kConstant, "enableChat");
inline constinit const cAssetKey kKeyEnableAutoBan(cAssetKey::kConstant, "enableAutoBan");
inline constinit const cAssetKey kKeyModFilterEnabled(cAssetKey::kConstant, "modFilterEnabled");
inline constinit const cAssetKey kKeySlowEnabled(cAssetKey::kConstant, "slowEnabled");
inline constinit const cAssetKey kKeySlowRate(cAssetKey::kConstant, "slowRate");
inline constinit const cAssetKey kKeySubsOnlyEnable(cAssetKey::kConstant, "subsOnlyEnable");
inline constinit const cAssetKey kKeyR9kEnable(cAssetKey::kConstant, "r9kEnable");
inline constinit const cAssetKey kKeyEmoteOnly(cAssetKey::kConstant, "emoteOnly");
inline constinit const cAssetKey kKeyLoadedDefaultEWS(cAssetKey::kConstant, "loadedDefaultEWS");
inline constinit const cAssetKey kKeyLoadedEmotes(cAssetKey::kConstant, "loadedEmotes");
inline constinit const cAssetKey kKeyEmoteFilterFile(cAssetKey::kConstant, "emoteFilterFile");
inline constinit const cAssetKey kKeyEmotesData(cAssetKey::kConstant, "emotesData");
inline constinit const cAssetKey kKeyEwsWordList(cAssetKey::kConstant, "ewsWordList");
inline constinit const cAssetKey kKeyEwsEnableAlert(cAssetKey::kConstant, "ewsEnableAlert");
inline constinit const cAssetKey kKeyEwsDelayInterval(cAssetKey::kConstant, "ewsDelayInterval");
inline constinit const cAssetKey kKeyEwsDelayTS(cAssetKey::kConstant, "ewsDelayTS");
inline constinit const cAssetKey kKeyEwsAlertCmdId(cAssetKey::kConstant, "ewsAlertCmdId");
inline constinit const cAssetKey kKeyUrlLauncher(cAssetKey::kConstant, "qxmod_url_launcher");
inline constinit const cAssetKey kKeyCapsLimit(cAssetKey::kConstant, "capsFilterLimit");
inline constinit const cAssetKey kKeyCapsThreshold(cAssetKey::kConstant, "capsFilterThreshold");
inline constinit const cAssetKey kKeySpamLimit(cAssetKey::kConstant, "spamFilterLimit");
inline constinit const cAssetKey kKeySpamThreshold(cAssetKey::kConstant, "spamFilterThreshold");
inline constinit const cAssetKey kKeySymbolLimit(cAssetKey::kConstant, "symbolFilterLimit");
inline constinit const cAssetKey kKeySymbolThreshold(cAssetKey::kConstant, "symbolFilterThreshold");
inline constinit const cAssetKey kKeyEmoteLimit(cAssetKey::kConstant, "emoteFilterLimit");
inline constinit const cAssetKey kKeyColourLimit(cAssetKey::kConstant, "colourFilterLimit");
inline constinit const cAssetKey kKeyColourThreshold(cAssetKey::kConstant, "colourFilterThreshold");
inline constinit const cAssetKey kKeyVerboseLimit(cAssetKey::kConstant, "verboseFilterLimit");
inline constinit const cAssetKey kKeyId(cAssetKey::kConstant, "id");
inline constinit const cAssetKey kKeyFilter(cAssetKey::kConstant, "filter");
inline constinit const cAssetKey kKeyDuration(cAssetKey::kConstant, "duration");
inline constinit const cAssetKey kKeyAction(cAssetKey::kConstant, "action");
inline constinit const cAssetKey kKeyArgc(cAssetKey::kConstant, "argc");

// One filter's keys: the three role levels, the notice and the timeout (none for "ews").
struct cFilterKeys {
    const char* mSection;
    cAssetKey mViewer, mFollow, mSub, mMsg, mTimeout, mLimit, mThreshold;
};
enum eFilterIndex { kLink, kCaps, kSpam, kSymbol, kEmote, kColour, kVerbose, kEws, kFilterCount };
inline constinit const cFilterKeys kFilterKeys[kFilterCount] = {
    {"link", cAssetKey(cAssetKey::kConstant, "linkFilterViewer"), cAssetKey(cAssetKey::kConstant, "linkFilterFollow"), cAssetKey(cAssetKey::kConstant, "linkFilterSub"),
     cAssetKey(cAssetKey::kConstant, "linkFilterMsg"), cAssetKey(cAssetKey::kConstant, "linkFilterTimeout"), cAssetKey(cAssetKey::kConstant, "linkFilterLimit"), cAssetKey(cAssetKey::kConstant, "linkFilterThreshold")},
    {"caps", cAssetKey(cAssetKey::kConstant, "capsFilterViewer"), cAssetKey(cAssetKey::kConstant, "capsFilterFollow"), cAssetKey(cAssetKey::kConstant, "capsFilterSub"),
     cAssetKey(cAssetKey::kConstant, "capsFilterMsg"), cAssetKey(cAssetKey::kConstant, "capsFilterTimeout"), cAssetKey(cAssetKey::kConstant, "capsFilterLimit"), cAssetKey(cAssetKey::kConstant, "capsFilterThreshold")},
    {"spam", cAssetKey(cAssetKey::kConstant, "spamFilterViewer"), cAssetKey(cAssetKey::kConstant, "spamFilterFollow"), cAssetKey(cAssetKey::kConstant, "spamFilterSub"),
     cAssetKey(cAssetKey::kConstant, "spamFilterMsg"), cAssetKey(cAssetKey::kConstant, "spamFilterTimeout"), cAssetKey(cAssetKey::kConstant, "spamFilterLimit"), cAssetKey(cAssetKey::kConstant, "spamFilterThreshold")},
    {"symbol", cAssetKey(cAssetKey::kConstant, "symbolFilterViewer"), cAssetKey(cAssetKey::kConstant, "symbolFilterFollow"), cAssetKey(cAssetKey::kConstant, "symbolFilterSub"),
     cAssetKey(cAssetKey::kConstant, "symbolFilterMsg"), cAssetKey(cAssetKey::kConstant, "symbolFilterTimeout"), cAssetKey(cAssetKey::kConstant, "symbolFilterLimit"), cAssetKey(cAssetKey::kConstant, "symbolFilterThreshold")},
    {"emote", cAssetKey(cAssetKey::kConstant, "emoteFilterViewer"), cAssetKey(cAssetKey::kConstant, "emoteFilterFollow"), cAssetKey(cAssetKey::kConstant, "emoteFilterSub"),
     cAssetKey(cAssetKey::kConstant, "emoteFilterMsg"), cAssetKey(cAssetKey::kConstant, "emoteFilterTimeout"), cAssetKey(cAssetKey::kConstant, "emoteFilterLimit"), cAssetKey(cAssetKey::kConstant, "emoteFilterThreshold")},
    {"colour", cAssetKey(cAssetKey::kConstant, "colourFilterViewer"), cAssetKey(cAssetKey::kConstant, "colourFilterFollow"), cAssetKey(cAssetKey::kConstant, "colourFilterSub"),
     cAssetKey(cAssetKey::kConstant, "colourFilterMsg"), cAssetKey(cAssetKey::kConstant, "colourFilterTimeout"), cAssetKey(cAssetKey::kConstant, "colourFilterLimit"), cAssetKey(cAssetKey::kConstant, "colourFilterThreshold")},
    {"verbose", cAssetKey(cAssetKey::kConstant, "verboseFilterViewer"), cAssetKey(cAssetKey::kConstant, "verboseFilterFollow"), cAssetKey(cAssetKey::kConstant, "verboseFilterSub"),
     cAssetKey(cAssetKey::kConstant, "verboseFilterMsg"), cAssetKey(cAssetKey::kConstant, "verboseFilterTimeout"), cAssetKey(cAssetKey::kConstant, "verboseFilterLimit"), cAssetKey(cAssetKey::kConstant, "verboseFilterThreshold")},
    {"ews", cAssetKey(cAssetKey::kConstant, "ewsFilterViewer"), cAssetKey(cAssetKey::kConstant, "ewsFilterFollow"), cAssetKey(cAssetKey::kConstant, "ewsFilterSub"),
     cAssetKey(cAssetKey::kConstant, "ewsFilterMsg"), cAssetKey(cAssetKey::kConstant, "ewsFilterTimeout"), cAssetKey(cAssetKey::kConstant, "ewsFilterLimit"), cAssetKey(cAssetKey::kConstant, "ewsFilterThreshold")},
};

// A name the settings page may give as the emote file: a plain file name inside the plugin's
// folder (no folder part, no "..", no NUL).
bool IsPlainFileName(const cZKString& name);

}  // namespace qxmod
