#pragma once
// Tells whether a setting's name marks a secret, so that logs and dumps print "(hidden)" in
// place of its value.

// True when the name contains, in any case, one of: token, password, pass, secret, key, auth,
// authorization, cookie. False for null.
bool ZKIsSecretKeyName(const char* name);

// The text printed in place of a secret value.
inline constexpr const char* kZKHiddenValue = "(hidden)";
