// The link pattern, the lists and the message filters.
#include <random>
#include <string>
#include <vector>

#include "qxmod_test_support.h"
#include "zkpattern.h"

using namespace qxmodtest;

namespace {

class ModFilters : public ModTest {
protected:
    void SetUp() override {
        ModTest::SetUp();
        ASSERT_TRUE(StartPlugin());
    }
};

struct LinkCase {
    const char* text;
    const char* found;  // null: no link
};

}  // namespace

TEST_F(ModFilters, LinkPatternFindsWhatThePatternSays) {
    const LinkCase cases[] = {
        {"visit example.com today", "example.com"},
        {"see 192.168.1.1/path/x ok", "192.168.1.1/path/x"},
        {"256.1.1.1 is not an address", nullptr},
        {"mail bob@example.org now", "example.org"},
        {"https://Foo.Bar/x?y=1 after", "https://Foo.Bar/x?y=1"},
        {"ftp://files here", "ftp://files"},
        {"EXAMPLE.COM", nullptr},
        {"example.c0m", nullptr},
        {"foo.bar.baz", nullptr},
        {"example.community", nullptr},
        {"example.co", "example.co"},
        {"mysite.co.uk/page#top!", "mysite.co.uk/page#top!"},
        {"www.xn--80akhbyknj4f", "www.xn--80akhbyknj4f"},
        {"a plain sentence. no link", nullptr},
        {"", nullptr},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(mMod->CheckLink(cZKString(c.text), true), c.found != nullptr);
        if (c.found) {
            EXPECT_EQ(std::string(mMod->GetLastUrl().GetString()), c.found);
        }
    }
    // Not remembered when not asked to.
    EXPECT_TRUE(mMod->CheckLink(cZKString("other.net"), false));
    EXPECT_STREQ(mMod->GetLastUrl().GetString(), "www.xn--80akhbyknj4f");
}

TEST_F(ModFilters, AHundredKilobyteLineIsJudgedWholeWithoutACrash) {
    std::string line;
    while (line.size() < 100 * 1024) line += "a.";
    EXPECT_FALSE(mMod->CheckLink(cZKString(line.c_str()), true));
    // A link anywhere in the line is seen, at its end as at its start.
    EXPECT_TRUE(mMod->CheckLink(cZKString((line + " example.com").c_str()), true));
    EXPECT_TRUE(mMod->CheckLink(cZKString(("example.com " + line).c_str()), true));
}

// The one-pass link scanner against the link pattern run by PCRE2: the same first match, for
// a table of lines built to make a backtracking matcher slow and for many short lines drawn
// from the bytes the pattern cares about.
TEST(LinkScanner, FindsThePatternsFirstMatch) {
    cZKPattern pattern(qxmod::BuildLinkPatternText(), "test");
    ASSERT_TRUE(pattern.IsValid());
    auto reference = [&](const std::string& text) {
        std::vector<cZKPattern::tSpan> groups;
        if (!pattern.Search(text, groups)) return std::string("-");
        return text.substr(groups[0].mBegin, groups[0].mEnd - groups[0].mBegin);
    };
    auto scanned = [](const std::string& text) {
        size_t begin = 0, end = 0;
        if (!qxmod::FindLink(text, begin, end)) return std::string("-");
        return text.substr(begin, end - begin);
    };
    auto repeat = [](const std::string& unit, size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += unit;
        return out;
    };
    struct LongCase {
        std::string text;
        const char* found;  // "-": none
    };
    const std::string tail = " and see example.com/x";
    const LongCase longCases[] = {
        {repeat("a.", 600), "-"},
        {repeat("a-", 600), "-"},
        {repeat("a", 1200), "-"},
        {repeat("1.", 600), "1.1.1.1"},
        {repeat("co.", 400), nullptr},  // every label is a top-level name
        {repeat("a-", 600) + ".com", nullptr},
        {repeat("a.", 600) + tail, "example.com/x"},
        {repeat("a-", 600) + tail, "example.com/x"},
        {repeat("ab", 600) + "://", "-"},
        {repeat("a.b-", 300) + "://x" + repeat("y", 500), nullptr},
        {"1.2.3.4" + repeat("5", 600), "-"},
        {repeat("1.2.", 300) + "3.4 " + tail, nullptr},
    };
    for (const LongCase& c : longCases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const std::string expected = reference(c.text);
        EXPECT_EQ(scanned(c.text), expected);
        if (c.found != nullptr) {
            EXPECT_EQ(expected, c.found);
        }
    }
    // Short lines from the bytes that matter: labels, dots, schemes, numbers, paths, separators.
    const std::string alphabet = "aceoimnux.-/:;?#_@<> \t15209A\x80";
    const char* words[] = {"com", "co", "coop", "uk", "xn--zckzah", "http", "://", "255", "256", "01", ".", "a.b"};
    std::mt19937 random(83);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const size_t length = random() % 24;
        while (text.size() < length) {
            if (random() % 3 == 0) {
                text += words[random() % (sizeof words / sizeof words[0])];
            } else {
                text += alphabet[random() % alphabet.size()];
            }
        }
        ASSERT_EQ(scanned(text), reference(text)) << "[" << text << "]";
    }
}

struct RatioCase {
    const char* text;
    uint32 limit, threshold;
    bool hit;
};

TEST_F(ModFilters, CapsTable) {
    const RatioCase cases[] = {
        {"HELLO", 50, 4, true},   {"HELLO", 50, 5, false}, {"ABc", 66, 2, false},  // 2 of 3 is 66
        {"ABc", 65, 2, true},     {"A + B", 99, 1, true},  {" + + ", 0, 0, false},
        {"hello", 0, 0, false},   {"\xc3\x84X", 33, 2, false},  // multi-byte: each byte counts
        // A zero limit or threshold (the first-run values) is no filter: one capital is no spam.
        {"Hello", 0, 0, false},   {"HELLO", 50, 0, false}, {"HELLO", 0, 4, false},
    };
    for (const RatioCase& c : cases) {
        SCOPED_TRACE(c.text);
        SetU("capsFilterLimit", c.limit);
        SetU("capsFilterThreshold", c.threshold);
        EXPECT_EQ(mMod->CheckCaps(cZKString(c.text)), c.hit);
    }
}

TEST_F(ModFilters, SymbolsTable) {
    const RatioCase cases[] = {
        {"hello world", 8, 0, true},    // 1 of 11: 9
        {"hello world", 9, 0, false},   {"!!!", 99, 2, true},   {"!!!", 99, 3, false},
        {"abc_123", 0, 0, false},       {"\xc3\xa9t\xc3\xa9", 79, 0, true},  // 4 of 5 bytes: 80
        // A zero limit (the first-run value) is no filter: a blank is no symbol spam.
        {"hello world", 0, 0, false},   {"!!!", 0, 2, false},
    };
    for (const RatioCase& c : cases) {
        SCOPED_TRACE(c.text);
        SetU("symbolFilterLimit", c.limit);
        SetU("symbolFilterThreshold", c.threshold);
        EXPECT_EQ(mMod->CheckSymbols(cZKString(c.text)), c.hit);
    }
}

TEST_F(ModFilters, EmotesAndWordListTables) {
    mMod->GetConfig()->SetString(cAssetKey::FromText("emotesData"), "[\"Kappa\",\"LUL\"]");
    mMod->GetConfig()->SetString(cAssetKey::FromText("ewsWordList"), "[\"bad\",\"\"]");
    mMod->GetConfig()->SetBool(cAssetKey::FromText("loadedDefaultEWS"), true);
    mMod->LoadEmotes();
    mMod->FirstInitEWSWordList();
    struct Case {
        const char* text;
        uint32 limit;
        bool emote;
        bool ews;
    } cases[] = {
        {"Kappa Kappa!", 1, true, false}, {"Kappa Kappa!", 2, false, false}, {"kappa kappa", 0, false, false},
        {"KappaPride", 0, false, false},  {"LUL", 0, true, false},          {"so Badly done", 5, false, true},
        {"a bad_word", 5, false, true},   {"ba", 5, false, false},          {"BAD", 5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetU("emoteFilterLimit", c.limit);
        EXPECT_EQ(mMod->CheckEmotes(cZKString(c.text)), c.emote);
        EXPECT_EQ(mMod->CheckEWS(cZKString(c.text)), c.ews);
    }
    SetU("verboseFilterLimit", 5);
    EXPECT_FALSE(mMod->CheckVerbose(cZKString("12345")));
    EXPECT_TRUE(mMod->CheckVerbose(cZKString("123456")));
}

TEST_F(ModFilters, SpamCountsRepeatsOnlyAfterItsWindow) {
    SetU("spamFilterLimit", 1);
    mMod->GetConfig()->SetUint64(cAssetKey::FromText("spamFilterThreshold"), 10000);
    const uint32 nick = 11, hi = 21, ho = 22;
    // Three times within the window: never counted.
    EXPECT_FALSE(mMod->CheckSpam(nick, hi));
    mNowMs += 1000;
    EXPECT_FALSE(mMod->CheckSpam(nick, hi));
    mNowMs += 1000;
    EXPECT_FALSE(mMod->CheckSpam(nick, hi));
    // 0 s, 11 s, 12 s: counts 1, then 2 and trips.
    const uint32 other = 12;
    const uint64 start = mNowMs;
    EXPECT_FALSE(mMod->CheckSpam(other, hi));
    mNowMs = start + 11000;
    EXPECT_FALSE(mMod->CheckSpam(other, hi));
    mNowMs = start + 12000;
    EXPECT_TRUE(mMod->CheckSpam(other, hi));
    // A different text resets the record.
    EXPECT_FALSE(mMod->CheckSpam(other, ho));
    mNowMs += 11000;
    EXPECT_FALSE(mMod->CheckSpam(other, ho));
}

TEST_F(ModFilters, ColourCountsChangesOnlyInsideItsWindow) {
    SetU("colourFilterLimit", 1);
    mMod->GetConfig()->SetUint64(cAssetKey::FromText("colourFilterThreshold"), 10000);
    EXPECT_FALSE(mMod->CheckColour(1, 0xA));
    EXPECT_FALSE(mMod->CheckColour(1, 0xB));  // 1
    EXPECT_TRUE(mMod->CheckColour(1, 0xC));   // 2
    // A, B, A, B never passes 1.
    EXPECT_FALSE(mMod->CheckColour(2, 0xA));
    EXPECT_FALSE(mMod->CheckColour(2, 0xB));
    EXPECT_FALSE(mMod->CheckColour(2, 0xA));
    EXPECT_FALSE(mMod->CheckColour(2, 0xB));
    // After the window nothing counts.
    EXPECT_FALSE(mMod->CheckColour(3, 0xA));
    mNowMs += 10000;
    EXPECT_FALSE(mMod->CheckColour(3, 0xB));
    EXPECT_FALSE(mMod->CheckColour(3, 0xC));
}

TEST_F(ModFilters, FilterIdsAndNames) {
    EXPECT_EQ(cQXMod::GetFilterId(cZKString("LINK")), 1);
    EXPECT_EQ(cQXMod::GetFilterId(cZKString("Symbols")), 4);
    EXPECT_EQ(cQXMod::GetFilterId(cZKString("colour")), 0);
    EXPECT_EQ(cQXMod::GetFilterId(cZKString("")), 0);
    const char* names[] = {"", "Link", "CAPS", "Spam", "Symbols", "Emotes", "", "Verbose", ""};
    for (int id = 0; id <= 8; ++id) {
        cZKString out("");
        cQXMod::AppendFilterName(id, out);
        EXPECT_STREQ(out.GetString(), names[id]) << id;
    }
}
