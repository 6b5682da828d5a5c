/*
 * Builds the paths of a plugin's web files and the address of the overlay page from the
 * framework's settings. Empty text is the answer when a name is refused or a needed setting is
 * absent.
 */
#include "qxpluginweb.h"

#include <cstring>

#include "assetkey.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zkprocess.h"

namespace {

cIConfig* Settings() {
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

// Keeps a name within one folder level: "..", ".hidden" and "a/b" are refused, "poll.html" passes.
bool IsPlainName(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

}  // namespace

namespace QXPluginWeb {

cZKString PluginFolder(const char* pluginId) {
    if (!IsPlainName(pluginId)) return cZKString();
    cIConfig* settings = Settings();
    cZKString folder = settings != nullptr ? settings->GetString(kKey_HTTPLocal) : cZKString();
    // Without a configured folder, the plugin id "poll" gives "htlocal/plugin/poll/".
    if (folder.Length() == 0) folder = "htlocal";
    folder.Append("/plugin/");
    folder.Append(pluginId);
    folder.Append("/");
    return folder;
}

cZKString DefaultFile(const char* pluginId, const char* fileName) {
    if (!IsPlainName(fileName)) return cZKString();
    cZKString path = PluginFolder(pluginId);
    // Empty means the id was refused; going on would return the bare file name as a path.
    if (path.Length() == 0) return path;
    path.Append(fileName);
    return path;
}

cZKString OverlayAddress() {
    cIConfig* settings = Settings();
    if (settings == nullptr) return cZKString();
    const cZKString key = settings->GetString(cAssetKey::FromText(kOverlayKeySetting));
    // Without a key there is no address at all, rather than one with an empty key.
    if (key.Length() == 0) return cZKString();
    cZKString address = settings->GetString(cAssetKey::FromText("HTTPD"));
    address.Append("/overlay.html?key=");
    address.AppendString(key);
    return address;
}

}  // namespace QXPluginWeb
