// The outside sources of a configuration (command line, environment, key=value file, name/value
// lists, JSON arrays) and its registry profiles. These are stand-ins until the readers and the
// registry helpers exist: each one writes a debug line and changes nothing.
#include "config.h"

#include "zkassert.h"

void cConfig::RegisterProfile(const cIAssetKey& registryPath) {
    (void)registryPath;
    ZKDebugLog("cConfig::RegisterProfile() not available yet");
}

void cConfig::AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                         const cZKString& defaultText) {
    (void)key, (void)registryPath, (void)valueName, (void)defaultText;
    ZKDebugLog("cConfig::AddProfile() not available yet");
}

void cConfig::AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                         uint32 defaultValue) {
    (void)key, (void)registryPath, (void)valueName, (void)defaultValue;
    ZKDebugLog("cConfig::AddProfile() not available yet");
}

void cConfig::LoadProfiles() { ZKDebugLog("cConfig::LoadProfiles() not available yet"); }

void cConfig::ReadEnvironment(const char* name) {
    (void)name;
    ZKDebugLog("cConfig::ReadEnvironment() not available yet");
}

void cConfig::LoadFile(const cIAssetKey& key) {
    (void)key;
    ZKDebugLog("cConfig::LoadFile() not available yet");
}

void cConfig::ToJSONArray(Json::Value& out, const cZKString& member, const std::vector<cZKString>& names) {
    (void)out, (void)member, (void)names;
    ZKDebugLog("cConfig::ToJSONArray() not available yet");
}

bool cConfig::ParseList(cZKString text, const cZKString& pairSeparator, const cZKString& itemSeparator) {
    (void)text, (void)pairSeparator, (void)itemSeparator;
    ZKDebugLog("cConfig::ParseList() not available yet");
    return false;
}

void cConfig::SetCommandLine(char* commandLine, uint32 flags) {
    (void)commandLine, (void)flags;
    ZKDebugLog("cConfig::SetCommandLine() not available yet");
}

void cConfig::SetCommandLine(int argc, char** argv, uint32 flags) {
    (void)argc, (void)argv, (void)flags;
    ZKDebugLog("cConfig::SetCommandLine() not available yet");
}
