#include "zkutf8.h"

namespace ZKUtf8 {

size_t CharLength(const unsigned char* p, size_t n) {
    if (n == 0) return 0;
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t length = 0;
    // The second byte's range rules out the overlong forms, the surrogates and what lies past
    // U+10FFFF; the others are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

bool IsValid(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const size_t length = CharLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace ZKUtf8
