#include "zksecret.h"

#include <cstring>
#include <string_view>

#include <cstddef>

namespace {

char SecretLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsNoCase(const char* text, const char* word) {
    for (const char* start = text; *start != '\0'; ++start) {
        size_t i = 0;
        while (word[i] != '\0' && SecretLower(start[i]) == word[i]) ++i;
        if (word[i] == '\0') return true;
    }
    return false;
}

}  // namespace

bool ZKIsSecretKeyName(const char* name) {
    if (name == nullptr) return false;
    // "password" and "authorization" are covered by "pass" and "auth"; they stay listed so the
    // list reads as the rule states it. "username" is a secret where an API hands out its key
    // under that name (the Hue bridge's pairing answer).
    static const char* const kWords[] = {"token", "password", "pass",   "secret",   "key",
                                         "auth",  "authorization", "cookie", "username", "pwd"};
    for (const char* word : kWords)
        if (ContainsNoCase(name, word)) return true;
    return false;
}

std::string ZKRedactParserMessage(const std::string& errors) {
    std::string out;
    out.reserve(errors.size());
    size_t i = 0;
    while (i < errors.size()) {
        const size_t open = errors.find('\'', i);
        if (open == std::string::npos) break;
        const size_t close = errors.find('\'', open + 1);
        if (close == std::string::npos) break;
        out.append(errors, i, open - i);
        const std::string_view inner(errors.data() + open + 1, close - open - 1);
        const bool structural = inner.size() == 1 && std::strchr("{}[],:", inner[0]) != nullptr;
        out += '\'';
        out += structural ? std::string(inner) : std::string("...");
        out += '\'';
        i = close + 1;
    }
    out.append(errors, i, std::string::npos);
    return out;
}
