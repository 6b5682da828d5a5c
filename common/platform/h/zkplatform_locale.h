#pragma once
// The user's interface locale: what stands in for the Windows user interface language.
#include <string>

namespace ZKPlatform {

// Reads one environment variable; null when unset.
typedef const char* (*tGetEnvFn)(const char* name);

// The first non-empty of LC_ALL, LC_MESSAGES and LANG, as POSIX orders them ("de_AT.UTF-8");
// empty when none is set.
std::string UserLocaleName();
// Puts a reader in place of getenv (null restores getenv); returns the one it replaced.
tGetEnvFn SetLocaleEnvReader(tGetEnvFn reader);

}  // namespace ZKPlatform
