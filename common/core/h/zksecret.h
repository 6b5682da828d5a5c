#pragma once
// Tells whether a setting's name marks a secret, so that logs and dumps print "(hidden)" in
// place of its value.

// True when the name contains, in any case, one of: token, password, pass, secret, key, auth,
// authorization, cookie, username. False for null.
bool ZKIsSecretKeyName(const char* name);

#include <string>

// A JSON parser's error text with every quoted span blanked to '...' (the parser quotes tokens of
// the text, which may hold secrets); single structural characters stay.
std::string ZKRedactParserMessage(const std::string& errors);

// The text printed in place of a secret value.
inline constexpr const char* kZKHiddenValue = "(hidden)";
