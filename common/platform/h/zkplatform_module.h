#pragma once
// Shared objects: opening plugin libraries, finding their entry points, resolving paths.
#include <string>

#include "zkplatform_types.h"

namespace ZKPlatform {

// Opens a shared object by path with dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE): its code
// stays mapped after the last close, since objects it made may outlive the handle. A name
// without a slash would be looked up through the library search path; callers pass full paths.
// Null on failure, with dlerror's text in *error (when error is given).
ZKModule ModuleOpen(const char* path, std::string* error);
// Closes a handle from ModuleOpen; false with the error text on failure.
bool ModuleClose(ZKModule module, std::string* error);
// What dlsym finds through the handle: the module's own symbol or one of its dependencies'.
void* ModuleSymbol(ZKModule module, const char* name, std::string* error);
// The symbol only when dladdr shows it lies inside the module itself; null otherwise (the
// error text then says where the symbol was found, or why nothing was).
void* ModuleOwnSymbol(ZKModule module, const char* name, std::string* error);
// The path of the loaded object that holds `address`; empty when none does.
std::string ModuleFileOf(const void* address);
// The canonical absolute path (symlinks, "." and ".." resolved); the file must exist.
// False with the errno value in *err (when err is given).
bool RealPath(const char* path, std::string* out, int* err);
// The folder holding the running program, without a trailing slash; empty when unknown.
std::string ProgramFolder();

}  // namespace ZKPlatform
