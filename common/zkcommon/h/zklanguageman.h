#pragma once
// The fixed table of the languages the framework knows: each with its Windows language id
// (LCID: primary language in the low 10 bits, sub-language in the next 6), name, locale code and
// the key of its record in the font database. Lookups never fail: whatever is not found gives
// row 0 ("english").
#include "zktypes.h"

class cLanguageInfo {
public:
    uint32 mRecordKey;    // key of the language's record in the font database
    uint32 mLegacyKey;    // an older key, read only by the withdrawn lookups
    uint32 mLanguage;     // the LCID
    bool mSelectable;     // may be chosen as the default language
    char mName[16];       // lower-case English name
    char mLocaleCode[7];  // "ll_rr" or "ll"
};

namespace ZKLanguage {

constexpr uint32 kLanguageCount = 27;
// The LCID of row 0, the fallback of every lookup.
constexpr uint32 kFallbackLanguage = 4105;

// Marks the table filled (the rows are constant; every lookup calls it).
void Init();
bool IsFilled();
// The row at an index; null above the last row.
const cLanguageInfo* GetInfoByIndex(uint32 index);

// The first row whose name equals `name` (case-sensitive); row 0 when none.
const cLanguageInfo* FindByName(const char* name);
// Index of the first row with exactly that LCID; 0 when none.
uint32 GetIndex(uint32 lcid);
// The row's LCID / record key; an index above the last row gives row 0's.
uint32 GetLanguageByIndex(uint32 index);
uint32 GetRecordKeyByIndex(uint32 index);
// Record key of the row with exactly that LCID; row 0's when none.
uint32 GetRecordKey(uint32 lcid);
// LCID of the first row with that record key; row 0's when none.
uint32 GetLanguageByRecordKey(uint32 key);
// Arabic's record key for an Arabic language tag ("ar", "ar-eg", ...), Hebrew's for "he-il",
// English's for anything else.
uint32 GetRecordKeyForTag(const char* tag);
// The user's interface language as an LCID when its primary language is in the table, else
// 4105. On Linux the interface language comes from LC_ALL, LC_MESSAGES or LANG.
uint32 GetUserUILanguage();
// The LCID of the first selectable row with the user's primary language; 4105 when none.
uint32 GetDefaultLanguage();
// The locale code of an LCID: from the table (row 0's for an LCID not in it), or by primary and
// sub-language. 0xFFFFFFFF stands for 4105. Constant texts.
const char* GetLocaleCode(uint32 lcid, bool fromTable);
// The LCID of a POSIX locale name ("de_AT.UTF-8", "fr", "C"): the primary language from the
// language part, the sub-language whose locale code matches the region (1 when none does).
// 0 for a language the framework does not know; "C" and "POSIX" are US English.
uint32 LanguageFromLocaleName(const char* locale);

// Withdrawn: both raise the assertion "do not use this anymore" before answering.
uint32 GetLegacyKeyByIndex(uint32 index);
uint32 GetLanguageByLegacyKey(uint32 key);

}  // namespace ZKLanguage
