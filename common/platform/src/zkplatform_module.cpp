/*
 * Loads shared libraries through the dynamic loader, looks up symbols in them and tells where code
 * and the running program live on disk. A handle from ModuleOpen feeds the symbol lookups until
 * ModuleClose. Failures come back as null, false or an empty string, in most calls with the reason
 * in an optional out parameter.
 */
#include "zkplatform_module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ZKPlatform {

namespace {

// dlerror hands out its message once and clears it, so the text is copied at once; the fallback
// covers a failure that left no message.
void TakeError(std::string* error, const char* fallback) {
    const char* e = dlerror();
    if (error != nullptr) *error = e != nullptr ? e : fallback;
}

}  // namespace

ZKModule ModuleOpen(const char* path, std::string* error) {
    if (path == nullptr || *path == 0) {
        if (error != nullptr) *error = "no library path";
        return nullptr;
    }
    dlerror();
    // RTLD_NOW makes unresolved functions fail here and not at their first call. RTLD_NODELETE
    // keeps the code mapped after ModuleClose, so addresses already taken from it stay mapped.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (h == nullptr) TakeError(error, "dlopen failed");
    return h;
}

bool ModuleClose(ZKModule module, std::string* error) {
    if (module == nullptr) {
        if (error != nullptr) *error = "no module";
        return false;
    }
    dlerror();
    if (dlclose(module) != 0) {
        TakeError(error, "dlclose failed");
        return false;
    }
    return true;
}

void* ModuleSymbol(ZKModule module, const char* name, std::string* error) {
    if (module == nullptr || name == nullptr) {
        if (error != nullptr) *error = "no module";
        return nullptr;
    }
    // A symbol may legitimately be null, so the error state is cleared first and read after.
    dlerror();
    void* p = dlsym(module, name);
    if (p == nullptr) TakeError(error, "symbol not found");
    return p;
}

void* ModuleOwnSymbol(ZKModule module, const char* name, std::string* error) {
    void* p = ModuleSymbol(module, name, error);
    if (p == nullptr) return nullptr;

    // dlsym on a library handle searches the library's dependencies too; only a definition
    // inside the library itself counts.
    struct link_map* own = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) {
        TakeError(error, "dlinfo failed");
        return nullptr;
    }
    Dl_info info;
    struct link_map* holder = nullptr;
    if (dladdr1(p, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder == nullptr) {
        if (error != nullptr) *error = std::string(name) + " lies in no loaded object";
        return nullptr;
    }
    // The loader keeps one link_map per loaded object, so comparing pointers tells whose
    // definition dlsym found. Asking a plugin for malloc, for example, normally finds libc's and
    // is refused.
    if (holder != own) {
        if (error != nullptr)
            *error = std::string(name) + " found in " + (info.dli_fname ? info.dli_fname : "another object") +
                     ", not in the library itself";
        return nullptr;
    }
    return p;
}

std::string ModuleFileOf(const void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
    return info.dli_fname;
}

bool RealPath(const char* path, std::string* out, int* err) {
    if (path == nullptr || *path == 0) {
        if (err != nullptr) *err = ENOENT;
        return false;
    }
    // With a null buffer realpath allocates the result, which must be freed here.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        if (err != nullptr) *err = errno;
        return false;
    }
    if (out != nullptr) *out = resolved;
    std::free(resolved);
    if (err != nullptr) *err = 0;
    return true;
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    // readlink writes no terminator, hence the byte held back. /opt/app/run gives /opt/app, and
    // /run gives /.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = 0;
    std::string s(path);
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : s.substr(0, slash);
}

}  // namespace ZKPlatform
