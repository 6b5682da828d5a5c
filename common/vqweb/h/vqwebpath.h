#pragma once
// Resolving web paths on disk: what the web server and the plugins that keep its files share.
#include <string>

namespace ZKWeb {

// The resolved path (symbolic links followed); empty when it does not exist.
std::string RealPath(const std::string& path);
// True when `path` is `folder` or lies below it (both resolved).
bool IsUnder(const std::string& path, const std::string& folder);
// True when the web path lies below "<mediaWebPath>/<folder>/" by its text: a file of the upload
// folder `folder`, which only its own plugin's page keeps and removes.
bool IsFolderMedia(const std::string& webPath, const std::string& mediaWebPath, const std::string& folder);

}  // namespace ZKWeb
