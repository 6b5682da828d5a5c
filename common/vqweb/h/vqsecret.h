#pragma once
// Comparing a secret a caller presents (a password, a key, a token) with the stored one.
#include <string>

#include "zkstring.h"

namespace ZKNet {
// True when `given` equals `expected`, compared in a time that tells nothing about either.
bool SameSecret(const std::string& given, const cZKString& expected);
}  // namespace ZKNet
