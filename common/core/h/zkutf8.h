#pragma once
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF. Text a
// peer or a user sends is checked with these before it is taken as text.
#include <cstddef>

namespace ZKUtf8 {

// The byte length (1-4) of the well-formed character the `n` bytes at `p` start with; 0 when none
// starts there (a stray or missing continuation byte, a cut character, a form the RFC forbids).
size_t CharLength(const unsigned char* p, size_t n);
// Whether the `n` bytes at `p` are well-formed UTF-8 throughout.
bool IsValid(const unsigned char* p, size_t n);

}  // namespace ZKUtf8
