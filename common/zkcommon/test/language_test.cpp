// The language table: lookups between its columns, locale codes, and the default language taken
// from the user's locale.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "assetkey.h"
#include "zkassert_capture.h"
#include "zklanguageman.h"
#include "zkplatform_locale.h"

namespace {

// The environment a test sees through the locale reader.
std::map<std::string, std::string> gEnv;
// Follows the getenv contract: null means unset, while a variable held as "" comes back as an
// empty string, a difference the order test below depends on. The pointer belongs to the map
// entry, so it is good only until gEnv changes.
const char* FakeGetEnv(const char* name) {
    auto it = gEnv.find(name);
    return it == gEnv.end() ? nullptr : it->second.c_str();
}

class LanguageLocale : public ::testing::Test {
protected:
    void SetUp() override {
        gEnv.clear();
        // The reader that was in place is kept for TearDown. Without putting it back, later tests,
        // among them the one on the real environment, would go on reading gEnv.
        mPrevious = ZKPlatform::SetLocaleEnvReader(&FakeGetEnv);
    }
    void TearDown() override { ZKPlatform::SetLocaleEnvReader(mPrevious); }
    ZKPlatform::tGetEnvFn mPrevious = nullptr;
};

}  // namespace

TEST(LanguageTable, RowsHoldTheirColumns) {
    const struct {
        uint32 index;
        const char* name;
        const char* code;
        uint32 lcid;
        bool selectable;
        uint32 recordKey;
    } rows[] = {
        {0, "english", "en_ca", 4105, true, 0x87456302},    {1, "french", "fr_ca", 3084, true, 0x7B12F0EE},
        {2, "chinese", "zh_cn", 1028, true, 0xDF772E77},    {4, "arabic", "ar", 1025, false, 0x6F66C1FA},
        {6, "portuguese", "pt_pt", 2070, true, 0x7E33F42B}, {17, "polish", "pl_pl", 1045, false, 0x92340127},
        {23, "swedish", "sv_se", 1053, false, 0xD1CA8F2F},  {24, "hebrew", "he_il", 1037, true, 0x7ED06FD5},
        {26, "finnish", "fi_fi", 1035, true, 0xC91598E7},
    };
    // Each row is checked in both directions: from the index to the columns, then from the LCID
    // and the name back to the same row.
    for (const auto& r : rows) {
        const cLanguageInfo* info = ZKLanguage::GetInfoByIndex(r.index);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->mName, r.name);
        EXPECT_STREQ(info->mLocaleCode, r.code);
        EXPECT_EQ(info->mLanguage, r.lcid) << r.name;
        EXPECT_EQ(info->mSelectable, r.selectable) << r.name;
        EXPECT_EQ(info->mRecordKey, r.recordKey) << r.name;
        EXPECT_EQ(ZKLanguage::GetIndex(r.lcid), r.index) << r.name;
        // This compares pointers, so the name lookup has to hand out the table's own row and not
        // an equal copy.
        EXPECT_EQ(ZKLanguage::FindByName(r.name), info);
    }
    // Index 26 is the last row. Past it this lookup gives null, unlike GetLanguageByIndex and
    // GetRecordKeyByIndex, which answer with the English values.
    EXPECT_EQ(ZKLanguage::GetInfoByIndex(27), nullptr);
    EXPECT_TRUE(ZKLanguage::IsFilled());
}

// The round trip also proves that LCIDs and record keys are unique: if two rows shared one, the
// lookup could return only one of them and the pass for the other row would fail.
TEST(LanguageTable, EveryLcidAndRecordKeyIsFoundAgain) {
    for (uint32 i = 0; i < ZKLanguage::kLanguageCount; ++i) {
        const uint32 lcid = ZKLanguage::GetLanguageByIndex(i);
        const uint32 key = ZKLanguage::GetRecordKeyByIndex(i);
        EXPECT_EQ(ZKLanguage::GetIndex(lcid), i);
        EXPECT_EQ(ZKLanguage::GetRecordKey(lcid), key);
        EXPECT_EQ(ZKLanguage::GetLanguageByRecordKey(key), lcid);
        // With true the code is taken from the table, so it must equal the row's own column.
        EXPECT_STREQ(ZKLanguage::GetLocaleCode(lcid, true), ZKLanguage::GetInfoByIndex(i)->mLocaleCode);
    }
}

TEST(LanguageTable, LookupsFallBackToEnglish) {
    EXPECT_STREQ(ZKLanguage::FindByName("french")->mName, "french");
    // Names match exactly, letter case included, so "French" is as unknown as "klingon".
    EXPECT_STREQ(ZKLanguage::FindByName("French")->mName, "english");
    EXPECT_STREQ(ZKLanguage::FindByName("klingon")->mName, "english");
    EXPECT_STREQ(ZKLanguage::FindByName(nullptr)->mName, "english");
    EXPECT_EQ(ZKLanguage::GetRecordKey(3084), 0x7B12F0EEu);
    EXPECT_EQ(ZKLanguage::GetLanguageByRecordKey(0x7B12F0EE), 3084u);
    // 2052 (0x0804) is also a Chinese LCID, but the chinese row holds 1028. The whole LCID has to
    // match, so the answer is the English key.
    EXPECT_EQ(ZKLanguage::GetRecordKey(2052), 0x87456302u);
    EXPECT_EQ(ZKLanguage::GetLanguageByRecordKey(0), 4105u);
    EXPECT_EQ(ZKLanguage::GetLanguageByIndex(27), 4105u);
    EXPECT_EQ(ZKLanguage::GetRecordKeyByIndex(1000), 0x87456302u);
    // US English is not in the table either, as the english row holds 4105 (0x1009). Index 0 here
    // is the fallback, which happens to be the english row.
    EXPECT_EQ(ZKLanguage::GetIndex(0x0409), 0u);
}

TEST(LanguageTable, TagsPickArabicHebrewOrEnglish) {
    const uint32 arabic = ZKLanguage::FindByName("arabic")->mRecordKey;
    const uint32 hebrew = ZKLanguage::FindByName("hebrew")->mRecordKey;
    const uint32 english = ZKLanguage::FindByName("english")->mRecordKey;
    const char* arabicTags[] = {"ar",    "ar-ae", "ar-bh", "ar-dz", "ar-eg", "ar-iq", "ar-jo", "ar-kw",
                                "ar-lb", "ar-ly", "ar-ma", "ar-om", "ar-qa", "ar-sy", "ar-tn", "ar-ye"};
    for (const char* tag : arabicTags) EXPECT_EQ(ZKLanguage::GetRecordKeyForTag(tag), arabic) << tag;
    EXPECT_EQ(ZKLanguage::GetRecordKeyForTag("he-il"), hebrew);
    // Near misses count as unknown: Hebrew without its region, an Arabic region outside the list,
    // and upper case.
    for (const char* tag : {"he", "ar-sa", "AR", "en-us", ""})
        EXPECT_EQ(ZKLanguage::GetRecordKeyForTag(tag), english) << tag;
    EXPECT_EQ(ZKLanguage::GetRecordKeyForTag(nullptr), english);
}

// An LCID keeps the primary language in its low 10 bits and the sublanguage above them. 0x0C0C is
// primary 0x0C with sublanguage 3, giving "fr_ca"; 0x1C0C has sublanguage 7, which is not known,
// giving "en_ca". Czech ignores the sublanguage, so 0x7C05 still gives "cs_cz". With fromTable the
// whole LCID must be in a row: 0x0409 gives "en_us" without it but "en_ca" with it.
TEST(LanguageTable, LocaleCodesByPrimaryAndSubLanguage) {
    const struct {
        uint32 lcid;
        bool fromTable;
        const char* code;
    } cases[] = {
        {0x0C0C, false, "fr_ca"},    {0x1C0C, false, "en_ca"}, {0x0816, true, "pt_pt"},  {0xFFFFFFFF, false, "en_ca"},
        {0xFFFFFFFF, true, "en_ca"}, {0x0409, false, "en_us"}, {0x0409, true, "en_ca"},  {0x0C07, false, "de_at"},
        {0x0405, false, "cs_cz"},    {0x7C05, false, "cs_cz"}, {0x0401, false, "ar"},    {0x4001, false, "ar_qa"},
        {0x4401, false, "en_ca"},    {0x0404, false, "zh_cn"}, {0x0804, false, "zh_cn"}, {0x1404, false, "zh_mo"},
        {0x500A, false, "es_pr"},    {0x540A, false, "en_ca"}, {0x0416, false, "pt_br"}, {0x081D, false, "sv_fi"},
        {0x0411, false, "ja"},       {0x0419, false, "ru"},    {0x0446, false, "pa"},    {0x0445, false, "bn"},
        {0x0413, false, "nl_nl"},    {0x0813, false, "nl_be"}, {0x0810, false, "it_ch"}, {0x0424, false, "en_ca"},
        {0, false, "en_ca"},         {0x0815, true, "en_ca"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ZKLanguage::GetLocaleCode(c.lcid, c.fromTable), c.code)
            << std::hex << c.lcid << " " << c.fromTable;
}

TEST(LanguageTable, WithdrawnLookupsAssertAndStillAnswer) {
    // The capture has to exist before the lookups run, so that their assertions are recorded as
    // reports; four calls make four reports.
    cZKAssertCapture capture;
    EXPECT_EQ(ZKLanguage::GetLegacyKeyByIndex(1), 0x1AEBC806u);
    // An index past the table and an unknown key still get fixed answers; 4105 is the LCID of the
    // english row.
    EXPECT_EQ(ZKLanguage::GetLegacyKeyByIndex(27), 0xFAC10021u);
    EXPECT_EQ(ZKLanguage::GetLanguageByLegacyKey(0x665A51C8), 1035u);
    EXPECT_EQ(ZKLanguage::GetLanguageByLegacyKey(1), 4105u);
    ASSERT_EQ(capture.Count(), 4u);
    for (const auto& r : capture.Reports()) {
        EXPECT_EQ(r.mExpression, "false");
        EXPECT_EQ(r.mMessage, "do not use this anymore");
    }
}

// The encoding and modifier are cut off, '-' works like '_', and case does not matter. An unknown
// region falls back to the language's first form ("fr_XX" gives 0x040C), while an unknown language
// gives 0, which the caller must handle. "C", "POSIX", empty and null all mean US English.
TEST(LanguageTable, LocaleNamesBecomeLcids) {
    const struct {
        const char* locale;
        uint32 lcid;
    } cases[] = {
        {"de_AT.UTF-8", 0x0C07}, {"de_DE", 0x0407},   {"de", 0x0407},    {"fr_CA.utf8@x", 0x0C0C},
        {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809},   {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
        {"sv_SE.UTF-8", 0x041D}, {"ar_EG", 0x0C01},   {"ar", 0x0401},    {"cs_CZ", 0x0405},
        {"he_IL", 0x040D},       {"iw_IL", 0x040D},   {"zh-HK", 0x0C04}, {"C", 0x0409},
        {"POSIX", 0x0409},       {"C.UTF-8", 0x0409}, {"", 0x0409},      {"nb_NO.UTF-8", 0},
        {"fr_XX", 0x040C},       {"EN_us", 0x0409},
    };
    for (const auto& c : cases) EXPECT_EQ(ZKLanguage::LanguageFromLocaleName(c.locale), c.lcid) << c.locale;
    EXPECT_EQ(ZKLanguage::LanguageFromLocaleName(nullptr), 0x0409u);
}

// Two steps are checked: the locale's LCID, then the selectable row of the same primary language.
// "de_CH" is 0x0807 and ends at 1031; "fr_FR" ends at the table's Canadian French, 3084. Swedish,
// Arabic and Polish have rows that are not selectable, so they end at 4105. For "nb_NO" the
// parser's 0 has already become 4105 in the first step.
TEST_F(LanguageLocale, LangGivesTheDefaultLanguage) {
    const struct {
        const char* lang;
        uint32 ui;
        uint32 defaultLanguage;
    } cases[] = {
        {"de_DE.UTF-8", 0x0407, 1031}, {"de_CH.UTF-8", 0x0807, 1031}, {"fr_FR.UTF-8", 0x040C, 3084},
        {"fr_BE", 0x080C, 3084},       {"sv_SE.UTF-8", 0x041D, 4105}, {"ar_EG.UTF-8", 0x0C01, 4105},
        {"pl_PL.UTF-8", 0x0415, 4105}, {"ja_JP.UTF-8", 0x0411, 1041}, {"pt_BR.UTF-8", 0x0416, 2070},
        {"en_US.UTF-8", 0x0409, 4105}, {"nb_NO.UTF-8", 4105, 4105},   {"C", 0x0409, 4105},
    };
    for (const auto& c : cases) {
        gEnv = {{"LANG", c.lang}};
        EXPECT_EQ(ZKLanguage::GetUserUILanguage(), c.ui) << c.lang;
        EXPECT_EQ(ZKLanguage::GetDefaultLanguage(), c.defaultLanguage) << c.lang;
    }
}

TEST_F(LanguageLocale, LcAllThenLcMessagesThenLang) {
    gEnv = {{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", "it_IT.UTF-8"}};
    EXPECT_EQ(ZKLanguage::GetDefaultLanguage(), 1040u);
    // Italian goes away and German takes over, so the empty LC_ALL is passed over and does not end
    // the search.
    gEnv["LC_ALL"] = "";
    EXPECT_EQ(ZKLanguage::GetDefaultLanguage(), 1031u) << "an empty variable counts as unset";
    gEnv.erase("LC_MESSAGES");
    EXPECT_EQ(ZKLanguage::GetDefaultLanguage(), 3084u);
    gEnv.clear();
    EXPECT_EQ(ZKPlatform::UserLocaleName(), "");
    EXPECT_EQ(ZKLanguage::GetUserUILanguage(), 0x0409u) << "no locale at all is the C locale";
    EXPECT_EQ(ZKLanguage::GetDefaultLanguage(), 4105u);
}

TEST(LanguageLocaleProcess, TheRealEnvironmentIsRead) {
    // The process's own LANG, through the real getenv.
    const char* saved[3];
    const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string keep[3];
    for (int i = 0; i < 3; ++i) {
        // The text is copied at once because later setenv and unsetenv calls may invalidate
        // getenv's pointer. After that, saved[i] only tells whether the variable was set.
        saved[i] = getenv(names[i]);
        if (saved[i]) keep[i] = saved[i];
        unsetenv(names[i]);
    }
    // Finnish is a selectable row, so its 1035 cannot be mistaken for the fallback 4105.
    setenv("LANG", "fi_FI.UTF-8", 1);
    EXPECT_EQ(ZKPlatform::UserLocaleName(), "fi_FI.UTF-8");
    EXPECT_EQ(ZKLanguage::GetDefaultLanguage(), 1035u);
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            setenv(names[i], keep[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

// If HashString changed its results, the tag lookup would stop matching and quietly answer
// English; these fixed values show the cause directly.
TEST(LanguageTable, TagHashesAreThoseOfTheTags) {
    // The table compares precomputed hashes; they must be the hashes of the tags they stand for.
    EXPECT_EQ(HashString("ar", 0), 5863224u);
    EXPECT_EQ(HashString("ar-eg", 0), 253335825u);
    EXPECT_EQ(HashString("ar-ye", 0), 253336483u);
    EXPECT_EQ(HashString("he-il", 0), 261170228u);
}
