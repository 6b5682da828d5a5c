#include "zkplatform_locale.h"

#include <atomic>
#include <cstdlib>

namespace ZKPlatform {

namespace {
const char* SystemGetEnv(const char* name) { return std::getenv(name); }
std::atomic<tGetEnvFn> gReader{&SystemGetEnv};
}  // namespace

std::string UserLocaleName() {
    const tGetEnvFn reader = gReader.load();
    // LC_ALL overrides every category; LC_MESSAGES names the language of messages; LANG is the
    // default. An empty value counts as unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = reader(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return std::string();
}

tGetEnvFn SetLocaleEnvReader(tGetEnvFn reader) { return gReader.exchange(reader ? reader : &SystemGetEnv); }

}  // namespace ZKPlatform
