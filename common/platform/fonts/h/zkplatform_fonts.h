#pragma once
// The font families installed on this machine, as fontconfig sees them (its configuration,
// FONTCONFIG_FILE included, is read again at each call).
#include <string>
#include <vector>

namespace ZKPlatform {

// Every family name once, sorted; empty when fontconfig cannot be set up or knows no font.
std::vector<std::string> FontFamilies();

}  // namespace ZKPlatform
