#include "zksecret.h"

#include <cstddef>

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsNoCase(const char* text, const char* word) {
    for (const char* start = text; *start != '\0'; ++start) {
        size_t i = 0;
        while (word[i] != '\0' && Lower(start[i]) == word[i]) ++i;
        if (word[i] == '\0') return true;
    }
    return false;
}

}  // namespace

bool ZKIsSecretKeyName(const char* name) {
    if (name == nullptr) return false;
    // "password" and "authorization" are covered by "pass" and "auth"; they stay listed so the
    // list reads as the rule states it.
    static const char* const kWords[] = {"token", "password", "pass", "secret", "key", "auth", "authorization", "cookie"};
    for (const char* word : kWords)
        if (ContainsNoCase(name, word)) return true;
    return false;
}
