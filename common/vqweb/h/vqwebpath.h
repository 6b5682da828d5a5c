#pragma once
// Resolving web paths on disk: what the web server and the plugins that keep its files share.
#include <string>

namespace ZKWeb {

// The resolved path (symbolic links followed); empty when it does not exist.
std::string RealPath(const std::string& path);
// True when `path` is `folder` or lies below it (both resolved).
bool IsUnder(const std::string& path, const std::string& folder);

}  // namespace ZKWeb
