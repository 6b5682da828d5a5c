#include "zkplatform_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>

namespace ZKPlatform {

std::vector<std::string> FontFamilies() {
    std::vector<std::string> families;
    // A configuration of our own: a caller's later change of the font folders is seen.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return families;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    FcFontSet* fonts = (pattern != nullptr && objects != nullptr) ? FcFontList(config, pattern, objects) : nullptr;
    for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
        // A font may name several families (its own language's first); each counts.
        FcChar8* family = nullptr;
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
            if (family != nullptr && *family != 0) families.emplace_back(reinterpret_cast<const char*>(family));
    }
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    if (objects != nullptr) FcObjectSetDestroy(objects);
    if (pattern != nullptr) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

}  // namespace ZKPlatform
