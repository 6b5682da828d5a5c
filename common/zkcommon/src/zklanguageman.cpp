/*
 * Translates between numeric language ids, record keys, language names and locale codes. Two
 * constant tables serve this: kLanguages holds the program's own languages with their keys, and
 * kPrimaries covers the codes of each primary language and its regions. The user's locale name
 * becomes an id in LanguageFromLocaleName, and GetDefaultLanguage narrows that id to a selectable
 * row of kLanguages. Lookups that must give a value fall back to the first row or to a fixed
 * language. The tables need no set-up, so the functions can be called in any order.
 */
#include "zklanguageman.h"

#include <atomic>
#include <cstring>
#include <string>

#include "assetkey.h"
#include "zkassert.h"
#include "zkplatform_locale.h"

namespace {

// The rows never change, so they are constant data: no thread ever sees a half-filled table.
const cLanguageInfo kLanguages[ZKLanguage::kLanguageCount] = {
    {0x87456302, 0xFAC10021, 4105, true, "english", "en_ca"},
    {0x7B12F0EE, 0x1AEBC806, 3084, true, "french", "fr_ca"},
    {0xDF772E77, 0x8E512AFD, 1028, true, "chinese", "zh_cn"},
    {0xC1338C8E, 0x7BD23FBA, 1034, true, "spanish", "es_es"},
    {0x6F66C1FA, 0xE322B57E, 1025, false, "arabic", "ar"},
    {0x68B35E64, 0x3F1702F2, 1081, true, "hindi", "hi_in"},
    {0x7E33F42B, 0xF0683C12, 2070, true, "portuguese", "pt_pt"},
    {0x8BD409CA, 0xE3329C7B, 1093, false, "bengali", "bn"},
    {0x812B8F9D, 0xE457FB32, 1049, true, "russian", "ru"},
    {0x38BFBA1F, 0xE3BC3F96, 1041, true, "japanese", "ja"},
    {0x7C83F772, 0x59C7527C, 1031, true, "german", "de_de"},
    {0x70775FC0, 0xAA702C44, 1057, false, "indonesian", "id_id"},
    {0xCB6BD309, 0x2B9BE5CD, 1066, true, "vietnamese", "vi_vn"},
    {0x868D6CF8, 0xD1E050A1, 1042, true, "korean", "ko_kr"},
    {0xC8C0B47A, 0x7A1CBE64, 1040, true, "italian", "it_it"},
    {0xE6D78A41, 0xE428D29C, 1094, true, "punjabi", "pa"},
    {0x1B098FE2, 0x07C25F56, 1055, true, "turkish", "tr_tr"},
    {0x92340127, 0x8891F302, 1045, false, "polish", "pl_pl"},
    {0x2640ED9A, 0xD9355100, 1058, false, "ukrainian", "uk_ua"},
    {0x6871AA50, 0xAFEA183E, 1043, true, "dutch", "nl_nl"},
    {0x68A60F26, 0x611E3B14, 1032, true, "greek", "el_gr"},
    {0x5008EF95, 0xDAC39A24, 1038, false, "hungarian", "hu_hu"},
    {0x68620FE5, 0xA32E3B9D, 1029, false, "czech", "cs_cz"},
    {0xD1CA8F2F, 0x4F50440B, 1053, false, "swedish", "sv_se"},
    {0x7ED06FD5, 0x0B2CF72C, 1037, true, "hebrew", "he_il"},
    {0x7539DB4F, 0x25E1A9BE, 1030, true, "danish", "da_dk"},
    {0xC91598E7, 0x665A51C8, 1035, true, "finnish", "fi_fi"},
};

// Records that Init has run, for IsFilled to report. No lookup waits for it, since the rows are
// constant.
std::atomic<bool> gFilled{false};

// Positions of the Arabic and Hebrew rows in kLanguages. Inserting or moving a row before them
// means changing these numbers too, or their tags would get another language's key.
constexpr uint32 kArabicIndex = 4;
constexpr uint32 kHebrewIndex = 24;

// HashString of "ar", "ar-ae", "ar-bh", "ar-dz", "ar-eg", "ar-iq", "ar-jo", "ar-kw", "ar-lb",
// "ar-ly", "ar-ma", "ar-om", "ar-qa", "ar-sy", "ar-tn", "ar-ye".
const uint32 kArabicTagHashes[] = {5863224,   253335691, 253335727, 253335811, 253335825, 253335967,
                                   253335998, 253336039, 253336051, 253336074, 253336083, 253336161,
                                   253336215, 253336305, 253336327, 253336483};
// HashString of "he-il".
constexpr uint32 kHebrewTagHash = 261170228;

const char kFallbackCode[] = "en_ca";

// Locale codes by primary language and sub-language (index = sub-language; index 0 unused).
const char* const kArabic[] = {nullptr, "ar",    "ar_iq", "ar_eg", "ar_ly", "ar_dz", "ar_ma", "ar_tn", "ar_om",
                               "ar_ye", "ar_sy", "ar_jo", "ar_lb", "ar_kw", "ar_ae", "ar_bh", "ar_qa"};
// Entries 1 and 2 are both zh_cn. The search by name stops at the first, so zh_cn becomes 4 + 1 *
// 1024 = 1028, the id of the Chinese row in kLanguages.
const char* const kChinese[] = {nullptr, "zh_cn", "zh_cn", "zh_hk", "zh_sg", "zh_mo"};
const char* const kGerman[] = {nullptr, "de_de", "de_ch", "de_at", "de_lu", "de_li"};
const char* const kEnglish[] = {nullptr, "en_us", "en_gb", "en_au", "en_ca", "en_nz", "en_ie",
                                "en_za", "en_jm", "en_cb", "en_bz", "en_tt", "en_zw", "en_ph"};
const char* const kSpanish[] = {nullptr, "es_es", "es_mx", "es_es", "es_gt", "es_cr", "es_pa",
                                "es_do", "es_ve", "es_co", "es_pe", "es_ar", "es_ec", "es_cl",
                                "es_uy", "es_py", "es_bo", "es_sv", "es_hn", "es_ni", "es_pr"};
const char* const kFrench[] = {nullptr, "fr_fr", "fr_be", "fr_ca", "fr_ch", "fr_lu", "fr_mc"};
const char* const kItalian[] = {nullptr, "it_it", "it_ch"};
const char* const kDutch[] = {nullptr, "nl_nl", "nl_be"};
const char* const kPortuguese[] = {nullptr, "pt_br", "pt_pt"};
const char* const kSwedish[] = {nullptr, "sv_se", "sv_fi"};

// Each row has either one code for the whole language (mAll) or a table by sub-language (mBySub).
// A row with neither would give the fallback code for every id.
struct cPrimary {
    uint32 mPrimary;
    const char* mIsoCode;  // the language part of a POSIX locale name
    const char* mAll;      // the code of every sub-language, or null
    const char* const* mBySub;
    size_t mSubCount;
};

// Fills the last two fields of a row. The count includes the unused entry 0, so it is one more
// than the highest sub-language.
#define ZK_SUBS(table) table, sizeof(table) / sizeof(table[0])
const cPrimary kPrimaries[] = {
    {1, "ar", nullptr, ZK_SUBS(kArabic)},   {4, "zh", nullptr, ZK_SUBS(kChinese)},
    {5, "cs", "cs_cz", nullptr, 0},         {6, "da", "da_dk", nullptr, 0},
    {7, "de", nullptr, ZK_SUBS(kGerman)},   {8, "el", "el_gr", nullptr, 0},
    {9, "en", nullptr, ZK_SUBS(kEnglish)},  {10, "es", nullptr, ZK_SUBS(kSpanish)},
    {11, "fi", "fi_fi", nullptr, 0},        {12, "fr", nullptr, ZK_SUBS(kFrench)},
    {13, "he", "he_il", nullptr, 0},        {14, "hu", "hu_hu", nullptr, 0},
    {16, "it", nullptr, ZK_SUBS(kItalian)}, {17, "ja", "ja", nullptr, 0},
    {18, "ko", "ko_kr", nullptr, 0},        {19, "nl", nullptr, ZK_SUBS(kDutch)},
    {21, "pl", "pl_pl", nullptr, 0},        {22, "pt", nullptr, ZK_SUBS(kPortuguese)},
    {25, "ru", "ru", nullptr, 0},           {29, "sv", nullptr, ZK_SUBS(kSwedish)},
    {31, "tr", "tr_tr", nullptr, 0},        {33, "id", "id_id", nullptr, 0},
    {34, "uk", "uk_ua", nullptr, 0},        {42, "vi", "vi_vn", nullptr, 0},
    {57, "hi", "hi_in", nullptr, 0},        {69, "bn", "bn", nullptr, 0},
    {70, "pa", "pa", nullptr, 0},
};
#undef ZK_SUBS

// Old names some systems still use for two of the languages.
const struct {
    const char* mIsoCode;
    uint32 mPrimary;
} kAliases[] = {{"iw", 13}, {"in", 33}};

// Primary language 9 with sub-language 1: 9 + 1024 = 1033. It is not a row of kLanguages, where
// English is 4105 (9 + 4 * 1024).
constexpr uint32 kEnglishUS = 0x0409;

const cPrimary* FindPrimary(uint32 primary) {
    for (const cPrimary& p : kPrimaries)
        if (p.mPrimary == primary) return &p;
    return nullptr;
}

// A sub-language of 0 or past the end of the table gives the fallback code, whatever the language:
// German with sub-language 9 yields en_ca.
const char* CodeFor(const cPrimary& p, uint32 sub) {
    if (p.mAll != nullptr) return p.mAll;
    if (sub < p.mSubCount && p.mBySub[sub] != nullptr) return p.mBySub[sub];
    return kFallbackCode;
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

namespace ZKLanguage {

void Init() { gFilled.store(true, std::memory_order_release); }

bool IsFilled() { return gFilled.load(std::memory_order_acquire); }

// Returns null past the end, unlike the other lookups by index, which answer with the first row.
const cLanguageInfo* GetInfoByIndex(uint32 index) {
    Init();
    return index < kLanguageCount ? &kLanguages[index] : nullptr;
}

// The comparison is exact, case included. A null or unknown name gives the English row, so the
// result is never null.
const cLanguageInfo* FindByName(const char* name) {
    Init();
    if (name != nullptr)
        for (const cLanguageInfo& row : kLanguages)
            if (std::strcmp(row.mName, name) == 0) return &row;
    return &kLanguages[0];
}

// 0 means either the first row or an id that is not in the table; callers cannot tell the two
// apart. 1033, for example, gives 0.
uint32 GetIndex(uint32 lcid) {
    Init();
    for (uint32 i = 0; i < kLanguageCount; ++i)
        if (kLanguages[i].mLanguage == lcid) return i;
    return 0;
}

uint32 GetLanguageByIndex(uint32 index) {
    Init();
    return kLanguages[index < kLanguageCount ? index : 0].mLanguage;
}

uint32 GetRecordKeyByIndex(uint32 index) {
    Init();
    return kLanguages[index < kLanguageCount ? index : 0].mRecordKey;
}

uint32 GetRecordKey(uint32 lcid) { return kLanguages[GetIndex(lcid)].mRecordKey; }

// An unknown key gives the first row's language, 4105. cZKFontMan::Init relies on this when it
// passes 0.
uint32 GetLanguageByRecordKey(uint32 key) {
    Init();
    for (const cLanguageInfo& row : kLanguages)
        if (row.mRecordKey == key) return row.mLanguage;
    return kLanguages[0].mLanguage;
}

// Tells apart just the listed Arabic tags and he-il, by their hashes. Any other tag, and null,
// gets the key of the English row.
uint32 GetRecordKeyForTag(const char* tag) {
    Init();
    if (tag == nullptr) return kLanguages[0].mRecordKey;
    const uint32 hash = HashString(tag, 0);
    for (uint32 h : kArabicTagHashes)
        if (h == hash) return kLanguages[kArabicIndex].mRecordKey;
    if (hash == kHebrewTagHash) return kLanguages[kHebrewIndex].mRecordKey;
    return kLanguages[0].mRecordKey;
}

// Turns a POSIX locale name into a language id. "de_AT.UTF-8" is cut to "de_AT" and split into
// "de" and "at"; "de" is primary 7, "de_at" is entry 3 of kGerman, and the result is 7 + 3 * 1024
// = 3079. A language that is not in kPrimaries gives 0.
uint32 LanguageFromLocaleName(const char* locale) {
    std::string name = locale ? locale : "";
    // The encoding and the modifier say nothing about the language.
    name = name.substr(0, name.find_first_of(".@"));
    // Has to follow the cut above, so that "C.UTF-8" is recognised as "C".
    if (name.empty() || name == "C" || name == "POSIX") return kEnglishUS;
    const size_t split = name.find_first_of("_-");
    const std::string language = Lower(name.substr(0, split));
    const std::string region = split == std::string::npos ? std::string() : Lower(name.substr(split + 1));

    // No row has primary 0, so an unmatched language makes FindPrimary return null below.
    uint32 primary = 0;
    for (const cPrimary& p : kPrimaries)
        if (language == p.mIsoCode) primary = p.mPrimary;
    for (const auto& a : kAliases)
        if (language == a.mIsoCode) primary = a.mPrimary;
    const cPrimary* p = FindPrimary(primary);
    if (p == nullptr) return 0;

    // Sub-language 1 stands when the language has a single code or the region is not listed:
    // "ja_JP" gives 17 + 1024 = 1041, and "de_XX" gives 1031.
    uint32 sub = 1;
    if (p->mAll == nullptr) {
        const std::string code = region.empty() ? language : language + "_" + region;
        for (uint32 s = 1; s < p->mSubCount; ++s) {
            if (p->mBySub[s] != nullptr && code == p->mBySub[s]) {
                sub = s;
                break;
            }
        }
    }
    // The primary language takes the low ten bits and the sub-language the bits above them.
    return primary | (sub << 10);
}

// The result need not be a row of kLanguages: a user with en_US gets 1033. GetDefaultLanguage does
// the narrowing.
uint32 GetUserUILanguage() {
    Init();
    const uint32 lcid = LanguageFromLocaleName(ZKPlatform::UserLocaleName().c_str());
    return FindPrimary(lcid & 0x3FF) != nullptr ? lcid : kFallbackLanguage;
}

// Compares primary languages only, so a region the program lacks still finds its language: 1033
// has primary 9 and matches the English row, 4105. A row that is not selectable, such as Polish,
// is passed over and leads to the fallback.
uint32 GetDefaultLanguage() {
    const uint32 primary = GetUserUILanguage() & 0x3FF;
    for (const cLanguageInfo& row : kLanguages)
        if ((row.mLanguage & 0x3FF) == primary && row.mSelectable) return row.mLanguage;
    return kFallbackLanguage;
}

// The two sources can differ for the same id. For 1033 the table has no row and gives the first
// one's en_ca, while the primary tables give en_us. 0xFFFFFFFF stands for the fallback language in
// both.
const char* GetLocaleCode(uint32 lcid, bool fromTable) {
    Init();
    if (lcid == 0xFFFFFFFFu) lcid = kFallbackLanguage;
    if (fromTable) return kLanguages[GetIndex(lcid)].mLocaleCode;
    const cPrimary* p = FindPrimary(lcid & 0x3FF);
    // Six bits of sub-language are taken; bits from 16 upwards are ignored.
    return p != nullptr ? CodeFor(*p, (lcid >> 10) & 0x3F) : kFallbackCode;
}

uint32 GetLegacyKeyByIndex(uint32 index) {
    ZK_ASSERT_FAIL("do not use this anymore");
    Init();
    return kLanguages[index < kLanguageCount ? index : 0].mLegacyKey;
}

uint32 GetLanguageByLegacyKey(uint32 key) {
    ZK_ASSERT_FAIL("do not use this anymore");
    Init();
    for (const cLanguageInfo& row : kLanguages)
        if (row.mLegacyKey == key) return row.mLanguage;
    return kLanguages[0].mLanguage;
}

}  // namespace ZKLanguage
