#pragma once
// Where plugins find the files they ship and the address the streamer's overlays load from. Both
// read the framework settings of the running program.
#include "zkstring.h"

namespace QXPluginWeb {

// The setting that holds the install's overlay key (32 hexadecimal digits). The application
// keeps it with its stored settings and puts it here at start; it is never shown by "/config"
// nor logged.
constexpr const char* kOverlayKeySetting = "overlayKey";

// The folder beside a plugin's manifest, "<HTTPLocal>/plugin/<id>/" ("htlocal" when HTTPLocal
// is not set), where the plugin's shipped default files lie. Empty when the id is not a plain
// name.
cZKString PluginFolder(const char* pluginId);
// One shipped default file of the plugin: PluginFolder + fileName. Empty when the id or the file
// name is not a plain name (no path separator, no leading dot).
cZKString DefaultFile(const char* pluginId, const char* fileName);

// The overlay page with the install's key: HTTPD + "/overlay.html?key=" + the key. Empty while
// there is no key. Only admin routes may show it.
cZKString OverlayAddress();

}  // namespace QXPluginWeb
