#pragma once
// Path helpers: existence tests and creation of missing folders. Paths use '/' as separator.
#include "zkstring.h"

namespace ZKPath {

// True when the path names a file or a folder.
bool Exists(const cZKString& path);

}  // namespace ZKPath

// Creates every missing folder along the path (backslashes count as slashes). New folders get
// `mode`: owner only unless asked otherwise, since they may come to hold secrets.
// 0 when every folder exists at the end, -1 when creating one failed.
int zkmkdir(const cZKString& path, uint32 mode = 0700);
