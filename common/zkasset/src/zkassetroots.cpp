/*
 * Decides whether an asset name may be used. A name passes when its path, with links resolved,
 * lies in one of the allowed roots: the working folder, its htdocs and htlocal folders, and two
 * folders taken from the configuration. Checks on the bare text run first; then the path is
 * resolved and compared with roots resolved the same way, so real paths meet real paths. Nothing
 * is kept between calls: the working folder and the configuration are read again for each check.
 */
#include <string>

#include "config.h"
#include "zkcom_api.h"
#include "zkdatasource.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkplatform_dirwalk.h"
#include "zkprocess.h"

namespace {

std::string WorkingFolder() {
    cZKString cwd;
    ZKPath::GetWorkingDir(cwd);
    return cwd.GetString() != nullptr ? std::string(cwd.GetString()) : std::string();
}

std::string ConfigText(const char* name) {
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr) return std::string();
    cIFramework* fw = com->Framework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    if (config == nullptr) return std::string();
    const cZKString& text = config->GetString(cAssetKey::FromText(name));
    return text.GetString() != nullptr ? std::string(text.GetString()) : std::string();
}

void AddRoot(std::vector<std::string>& roots, const std::string& path) {
    if (path.empty()) return;
    std::string real;
    // A folder that does not resolve, such as a missing htlocal, is left out and so allows
    // nothing.
    if (!ZKPlatform::RealPath(path, &real)) return;
    for (const std::string& r : roots)
        if (r == real) return;
    roots.push_back(real);
}

bool IsUnder(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    // The slash after the root is required: with root "/srv/app", "/srv/app/x" is under it and
    // "/srv/apples" is not.
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// The real path of `path`; for a path that does not exist yet, the real path of its nearest
// existing folder with the missing parts appended (they hold no ".." by then).
bool ResolveForCheck(const std::string& path, std::string* out) {
    if (ZKPlatform::RealPath(path, out)) return true;
    std::string head = path;
    std::string tail;
    while (!head.empty()) {
        const size_t slash = head.find_last_of('/');
        if (slash == std::string::npos) return false;
        // With just "/w" existing, "/w/new/a.txt" gives the tail "/a.txt", then "/new/a.txt", and
        // the result is the real path of "/w" plus that tail.
        tail = head.substr(slash) + tail;
        head = slash == 0 ? std::string("/") : head.substr(0, slash);
        std::string real;
        if (ZKPlatform::RealPath(head, &real)) {
            *out = (real == "/" ? std::string() : real) + tail;
            return true;
        }
        // Cutting "/" gives "/" again, so the loop would never end without this exit.
        if (head == "/") return false;
    }
    return false;
}

}  // namespace

namespace ZKAsset {

std::vector<std::string> GetAllowedRoots() {
    std::vector<std::string> roots;
    const std::string cwd = WorkingFolder();
    AddRoot(roots, cwd);
    if (!cwd.empty()) {
        AddRoot(roots, cwd + "/htdocs");
        AddRoot(roots, cwd + "/htlocal");
    }
    AddRoot(roots, ConfigText("AppUserPath"));
    AddRoot(roots, ConfigText("RuntimeLocation"));
    return roots;
}

bool IsAssetNameAllowed(std::string_view name) {
    if (name.empty()) {
        ZKLog(6, kLogFILE, "asset name refused: empty");
        return false;
    }
    // System calls end a path at the NUL, so the text checked and the path opened could differ.
    if (name.find('\0') != std::string_view::npos) {
        ZKLog(6, kLogFILE, "asset name refused: NUL inside the name");
        return false;
    }
    const std::string text(name);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        // Whole parts are compared: "a/../b" is refused while "a..b" passes. This must come before
        // resolving, which appends missing parts as they stand.
        if (text.compare(start, end - start, "..") == 0) {
            ZKLog(6, kLogFILE, "asset name refused: '..' in %s", text.c_str());
            return false;
        }
        start = end + 1;
    }
    const std::string cwd = WorkingFolder();
    const std::string full = text[0] == '/' ? text : cwd + "/" + text;
    std::string real;
    if (!ResolveForCheck(full, &real)) {
        ZKLog(6, kLogFILE, "asset name refused: cannot resolve %s", text.c_str());
        return false;
    }
    for (const std::string& root : GetAllowedRoots())
        if (IsUnder(real, root)) return true;
    ZKLog(6, kLogFILE, "asset name refused: %s lies outside the allowed folders", text.c_str());
    return false;
}

}  // namespace ZKAsset
