/*
 * Path helpers over the POSIX stat and mkdir calls: an existence test, and the creation of a
 * folder together with the parents it lacks. zkmkdir splits the path at its slashes, grows a
 * prefix piece by piece and makes each prefix that isn't there yet.
 */
#include "zkpath.h"

#include <errno.h>
#include <sys/stat.h>

#include "zkassert.h"

namespace ZKPath {

bool Exists(const cZKString& path) {
    struct stat st;
    return ::stat(path.GetString(), &st) == 0;
}

}  // namespace ZKPath

namespace {

bool IsFolder(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int zkmkdir(const cZKString& path, uint32 mode) {
    const cZKString normal = path.ReplaceChar('\\', '/');
    const char* text = normal.GetString();
    const size_t length = normal.Length();
    cZKString prefix("");
    size_t at = 0;
    while (at < length) {
        size_t slash = at;
        while (slash < length && text[slash] != '/') ++slash;
        // For "a/b" the tested prefixes are "a/" and then "a/b/". An absolute path starts with an
        // empty piece, so its first prefix is "/".
        prefix.AppendBytes(text + at, slash - at);
        at = slash < length ? slash + 1 : length;

        // A drive name ("C:") is no folder to create.
        if (prefix.Length() >= 2 && prefix.EndsWithChar(':')) {
            prefix.AppendChar('/');
            continue;
        }
        prefix.AppendChar('/');
        if (ZKPath::Exists(prefix)) continue;
        if (::mkdir(prefix.GetString(), static_cast<mode_t>(mode)) == 0) continue;
        const int err = errno;
        if (err == EEXIST) {
            ZKDebugLog("zkmkdir (%s) exists", prefix.GetString());
            // Made meanwhile by someone else: what counts is that the folder is there.
            if (IsFolder(prefix.GetString())) continue;
        } else {
            ZKDebugLog("zkmkdir (%s) err: %d", prefix.GetString(), err);
        }
        // Folders made before the failing one stay in place.
        return -1;
    }
    return 0;
}
