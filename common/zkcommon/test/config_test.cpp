// The configuration store: value model, setters and their change reports, multi-value mode,
// copying between stores, text and JSON input, output.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "pluginconfig.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkfile.h"
#include "zkmempool.h"
#include "zkprofileman.h"
#include "zkrecord.h"
#include "zksecret.h"
#include "zktest_support.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// Every entry as "name=text", in store order.
std::vector<std::string> Entries(cConfig& config) {
    // Wrapping the lambda in tConstVisitor picks the read-only ForEach, so listing a store does
    // not move its change stamp.
    std::vector<std::string> out;
    config.ForEach(cIConfig::tConstVisitor([&out](const cIAssetKey& key, const cConfigData& e) {
        out.push_back(std::string(key.GetKeyName()) + "=" + e.GetText().GetString());
    }));
    return out;
}

// A store held through its reference count, as callers hold one.
struct cHeldConfig {
    cHeldConfig() : ref(cConfig::Create()) {}
    // The downcast holds because the constructor fills ref from cConfig::Create(). Once ref has
    // been released, neither operator may be used.
    cConfig* operator->() const { return static_cast<cConfig*>(ref.Get()); }
    cConfig& operator*() const { return *static_cast<cConfig*>(ref.Get()); }
    tAutoRefCount<cIConfig> ref;
};

// Makes a uniquely named folder and deletes it with its contents at the end of the scope. When the
// folder can't be made, mPath stays empty and the destructor deletes nothing, so a test must check
// Path() before it builds names with File().
class cConfigTempFolder {
public:
    cConfigTempFolder() {
        // A writable array and not a literal, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/config_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) mPath = made;
    }
    ~cConfigTempFolder() {
        // The overload with an error code reports failures there instead of throwing, which a
        // destructor must not do.
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    std::string File(const char* name) const { return mPath + "/" + name; }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// Replaces an existing file. The result is true only if opening, writing and closing all
// succeeded.
bool WriteFile(const std::string& path, const void* data, size_t size) {
    cZKFile file(cZKString(path.c_str()));
    if (!file.Open(cIZKFile::kAccessWrite, cIZKFile::kCreateAlways, 0)) return false;
    const bool ok = size == 0 || file.WriteExact(data, size);
    // Close stands first in the condition so that the file is closed after a failed write too.
    return file.Close() && ok;
}

// The whole file in a record, as the settings-file reader hands it over.
bool ReadFileIntoRecord(const std::string& path, cZKRecord& record) {
    cZKFile file(cZKString(path.c_str()));
    if (!file.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead)) return false;
    uint64 size = 0;
    bool ok = file.GetSize(&size);
    // The record needs room for the whole file before the read goes to its write pointer. An empty
    // file skips this step and still counts as success.
    if (ok && size > 0) ok = record.GrowToHoldTotal(size) && file.ReadExact(record.GetWritePointer(), size);
    file.Close();
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The value model: one value, read through every getter.

namespace {

// One row of the table: a single write to a fresh store, then what the getters must return for
// that key.
struct cValueCase {
    const char* name;
    std::function<void(cConfig&, const cAssetKey&)> set;
    // SetUint32 writes its text as a signed number, so 4294967295 gives "-1", while SetUint64
    // writes unsigned text, so 2^64-1 gives all twenty digits.
    const char* text;
    // For texts this is the hash of the text as stored, so "on" has the hash of "true" and an
    // empty text has 0. For whole numbers it is the low 32 bits: 7 gives 7 and a signed -7 gives
    // 4294967289.
    uint32 hash;
    uint32 u32;
    // The same 32 bits as u32 read as signed: 4294967295 gives -1. The lowest value is written as
    // -2147483647 - 1 because 2147483648 does not fit an int literal.
    int32 s32;
    uint64 u64;
    // The low 16 bits of u32: 70000 gives 70000 - 65536 = 4464, and 2147483648 gives 0.
    uint16 u16;
    // A text is read as a decimal number, so "-5" gives -5. A stored whole number goes through its
    // unsigned 32-bit form, so SetSint32 of -7 gives 4294967289. The value 4294967295 has no exact
    // float and rounds to 4294967296.
    float f;
    // The text "0.5" is false because its whole-number view is 0, but SetFloat of 0.5 is true.
    // SetUint64 of 2^32 is true as well, although its low 32 bits are 0.
    bool b;
};

}  // namespace

// Texts and numbers above 32 bits narrow differently, which is why both kinds are in the table.
// The text "4294967296" reads as 4294967295 through GetUint32, the largest value that fits. The
// same number stored with SetUint64 loses its upper half and reads as 0, and 2^32+70000 reads as
// 70000.
TEST(ConfigValueModel, EveryGetterReadsTheViewTheSetterWrote) {
    // Builds a setter for a text row. It captures the bare pointer, which is fine for string
    // literals because they live as long as the program.
    auto text = [](const char* t) { return [t](cConfig& c, const cAssetKey& k) { c.SetString(k, t); }; };
    // The switch words are matched by exact case: "on" is stored as "true", while "On" and "off"
    // stay ordinary texts that read as 0 and false. Hexadecimal text is understood too, so "0x1F"
    // reads as 31.
    const std::vector<cValueCase> cases = {
        {"text 12", text("12"), "12", HashString("12", 0), 12, 12, 12, 12, 12.0f, true},
        {"text 0x1F", text("0x1F"), "0x1F", HashString("0x1F", 0), 31, 31, 31, 31, 31.0f, true},
        {"text abc", text("abc"), "abc", HashString("abc", 0), 0, 0, 0, 0, 0.0f, false},
        {"text on", text("on"), "true", HashString("true", 0), 1, 1, 1, 1, 1.0f, true},
        {"text true", text("true"), "true", HashString("true", 0), 1, 1, 1, 1, 1.0f, true},
        {"text false", text("false"), "false", HashString("false", 0), 0, 0, 0, 0, 0.0f, false},
        {"text off is no flag", text("off"), "off", HashString("off", 0), 0, 0, 0, 0, 0.0f, false},
        {"text On is no flag", text("On"), "On", HashString("On", 0), 0, 0, 0, 0, 0.0f, false},
        {"text -5", text("-5"), "-5", HashString("-5", 0), 4294967291u, -5, 4294967291u, 65531, -5.0f, true},
        {"text 4294967296 keeps 64 bits", text("4294967296"), "4294967296", HashString("4294967296", 0), 4294967295u,
         -1, 4294967296ull, 65535, 4294967296.0f, true},
        {"text 0.5", text("0.5"), "0.5", HashString("0.5", 0), 0, 0, 0, 0, 0.5f, false},
        {"empty text", text(""), "", 0, 0, 0, 0, 0, 0.0f, false},
        {"number 4294967295", [](cConfig& c, const cAssetKey& k) { c.SetUint32(k, 4294967295u); }, "-1", 4294967295u,
         4294967295u, -1, 4294967295ull, 65535, 4294967296.0f, true},
        {"number 7", [](cConfig& c, const cAssetKey& k) { c.SetUint32(k, 7); }, "7", 7, 7, 7, 7, 7, 7.0f, true},
        {"number 0", [](cConfig& c, const cAssetKey& k) { c.SetUint32(k, 0); }, "0", 0, 0, 0, 0, 0, 0.0f, false},
        {"number 2^31 reads signed", [](cConfig& c, const cAssetKey& k) { c.SetUint32(k, 2147483648u); }, "-2147483648",
         2147483648u, 2147483648u, -2147483647 - 1, 2147483648ull, 0, 2147483648.0f, true},
        {"number 0 of 64 bits", [](cConfig& c, const cAssetKey& k) { c.SetUint64(k, 0); }, "0", 0, 0, 0, 0, 0, 0.0f, false},
        {"number 2^64-1", [](cConfig& c, const cAssetKey& k) { c.SetUint64(k, 18446744073709551615ull); },
         "18446744073709551615", 4294967295u, 4294967295u, -1, 18446744073709551615ull, 65535, 4294967296.0f, true},
        {"number 2^32", [](cConfig& c, const cAssetKey& k) { c.SetUint64(k, 4294967296ull); }, "4294967296", 0, 0, 0,
         4294967296ull, 0, 0.0f, true},
        {"number 2^32+70000", [](cConfig& c, const cAssetKey& k) { c.SetUint64(k, 4295037296ull); }, "4295037296", 70000,
         70000, 70000, 4295037296ull, 4464, 70000.0f, true},
        {"number 0.5", [](cConfig& c, const cAssetKey& k) { c.SetFloat(k, 0.5f); }, "0.500000", 0, 0, 0, 0, 0, 0.5f, true},
        {"number -7 signed", [](cConfig& c, const cAssetKey& k) { c.SetSint32(k, -7); }, "-7", 4294967289u, 4294967289u,
         -7, 4294967289ull, 65529, 4294967289.0f, true},
        {"number 70000 as 16 bits", [](cConfig& c, const cAssetKey& k) { c.SetUint16(k, 4464); }, "4464", 4464, 4464,
         4464, 4464, 4464, 4464.0f, true},
        {"bool true", [](cConfig& c, const cAssetKey& k) { c.SetBool(k, true); }, "true", HashString("true", 0), 1, 1, 1, 1,
         1.0f, true},
        {"bool false", [](cConfig& c, const cAssetKey& k) { c.SetBool(k, false); }, "false", HashString("false", 0), 0, 0,
         0, 0, 0.0f, false},
    };
    for (const cValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so that no view left by the row before can satisfy a check.
        cConfig config;
        const cAssetKey k = Key("value");
        c.set(config, k);
        EXPECT_STREQ(config.GetString(k).GetString(), c.text);
        EXPECT_STREQ(config.GetSint8(k), c.text);
        EXPECT_EQ(config.GetHash(k), c.hash);
        // No row expects 99, so a getter that fell back to its default would be noticed. The call
        // without a default must agree with it.
        EXPECT_EQ(config.GetUint32(k, 99), c.u32);
        EXPECT_EQ(config.GetUint32(k), c.u32);
        EXPECT_EQ(config.GetSint32(k), c.s32);
        EXPECT_EQ(config.GetUint64(k), c.u64);
        EXPECT_EQ(config.GetUint16(k), c.u16);
        EXPECT_FLOAT_EQ(config.GetFloat(k), c.f);
        // The default is the opposite of the expected flag, so the answer can come only from the
        // entry.
        EXPECT_EQ(config.GetBool(k, !c.b), c.b);
        EXPECT_EQ(config.GetBool(k), c.b);
        EXPECT_TRUE(config.IsSwitchPresent(k));
        // Still one entry after all the reads: getters don't add any.
        EXPECT_EQ(config.GetCount(), 1u);
    }
}

TEST(ConfigValueModel, NaNReadsAsTrue) {
    cConfig config;
    config.SetFloat(Key("f"), std::nanf(""));
    // NaN is unequal to zero, so the flag is true even though the whole-number view checked next
    // is 0. A flag taken from the whole number would read false here.
    EXPECT_TRUE(config.GetBool(Key("f"), false));
    EXPECT_EQ(config.GetUint32(Key("f")), 0u);
}

TEST(ConfigValueModel, EachSetRewritesEveryViewOfTheEntry) {
    cConfig config;
    const cAssetKey k = Key("k");
    config.SetUint32(k, 9);
    config.SetString(k, "kInvalid");
    EXPECT_STREQ(config.GetString(k).GetString(), "kInvalid");
    // The entry exists, so the default 5 is not used: the old number 9 is gone and the text reads
    // as 0.
    EXPECT_EQ(config.GetUint32(k, 5), 0u);
    // This text has the hash 0, unlike an ordinary text such as "abc", which gives HashString of
    // itself.
    EXPECT_EQ(config.GetHash(k), 0u);
    EXPECT_FALSE(config.GetBool(k, true));

    // An empty text is no longer the number the entry held before.
    config.SetUint32(k, 9);
    config.SetString(k, "");
    EXPECT_EQ(config.GetUint32(k), 0u);
    EXPECT_FALSE(config.GetBool(k));
    EXPECT_EQ(config.GetUint64(k), 0u);

    // After 2.5 and then true, the float view must be 1.0. A flag setter that left the float alone
    // would still show 2.5.
    config.SetFloat(k, 2.5f);
    config.SetBool(k, true);
    EXPECT_FLOAT_EQ(config.GetFloat(k), 1.0f);
    config.SetUint64(k, 3);
    EXPECT_STREQ(config.GetString(k).GetString(), "3");
    EXPECT_EQ(config.GetCount(), 1u);
}

TEST(ConfigValueModel, MissingKeysGiveDefaultsAndCreateNothing) {
    cConfig config;
    const cAssetKey k = Key("missing");
    EXPECT_EQ(config.GetUint32(k, 5), 5u);
    EXPECT_EQ(config.GetUint32(k), 0u);
    EXPECT_EQ(config.GetSint32(k), 0);
    EXPECT_EQ(config.GetSint32(k, -3), -3);
    EXPECT_EQ(config.GetUint64(k), 0u);
    EXPECT_EQ(config.GetUint64(k, 1ull << 40), 1ull << 40);
    EXPECT_EQ(config.GetUint16(k), 0u);
    EXPECT_EQ(config.GetUint16(k, 8), 8u);
    EXPECT_EQ(config.GetFloat(k), 0.0f);
    EXPECT_EQ(config.GetFloat(k, 1.5f), 1.5f);
    EXPECT_TRUE(config.GetBool(k, true));
    EXPECT_FALSE(config.GetBool(k));
    EXPECT_EQ(config.GetHash(k), 0u);
    EXPECT_EQ(config.GetHash(k, 4), 4u);
    EXPECT_EQ(config.GetSint8(k), nullptr);
    EXPECT_STREQ(config.GetString(k).GetString(), "");
    // Two different missing keys return a reference to one shared empty string, so its address
    // says nothing about the key.
    EXPECT_EQ(&config.GetString(k), &config.GetString(Key("other")));
    EXPECT_STREQ(config.GetString(k, Key("child")).GetString(), "");
    EXPECT_FALSE(config.IsSwitchPresent(k));
    EXPECT_FALSE(config.Remove(k));
    // With no such entry the call returns false and must not run the visitor; ADD_FAILURE marks
    // the test failed if it does.
    EXPECT_FALSE(config.ForEachChild(k, [](const cIAssetKey&, cConfigData&) { ADD_FAILURE(); }));
    // None of the lookups above, the one with a parent and a child key included, has made an entry
    // on the way.
    EXPECT_EQ(config.GetCount(), 0u);
}

TEST(ConfigValueModel, TwoNamesWithOneIdAreOneEntry) {
    const cAssetKey a = Key("aA");
    const cAssetKey b = Key("b ");
    // The rest of the test means something only if both names really share an id, so a changed
    // name hash stops it here.
    ASSERT_EQ(a.GetId(), b.GetId());
    cConfig config;
    config.SetString(a, "first");
    config.SetString(b, "second");
    EXPECT_EQ(config.GetCount(), 1u);
    EXPECT_STREQ(config.GetString(a).GetString(), "second");
    // The entry keeps the name it was made with.
    EXPECT_EQ(Entries(config), std::vector<std::string>{"aA=second"});
    // A key made from the bare id has no name to compare and still finds the entry, because lookup
    // goes by id.
    EXPECT_STREQ(config.GetString(cAssetKey(a.GetId())).GetString(), "second");
}

TEST(ConfigValueModel, GetStringFollowsTheEntryAndSelfAssignmentIsSafe) {
    cConfig config;
    const cAssetKey k = Key("k");
    config.SetString(k, "one");
    // The reference stays bound to the entry's own string: in unique-keys mode a later set
    // rewrites that string in place, so the reference shows "two" afterwards. The raw character
    // pointer is checked before the next set only.
    const cZKString& ref = config.GetString(k);
    const char* text = config.GetSint8(k);
    EXPECT_STREQ(text, "one");
    config.SetString(k, "two");
    EXPECT_STREQ(ref.GetString(), "two");
    // Here the argument is the entry's own string, and in the next call its own characters. The
    // setter must not drop the old text before it has taken the new one.
    EXPECT_TRUE(config.SetString(k, config.GetString(k)));
    EXPECT_TRUE(config.SetString(k, config.GetSint8(k)));
    EXPECT_STREQ(config.GetString(k).GetString(), "two");
}

TEST(ConfigValueModel, AutoCounterCountsFromZeroAndWraps) {
    cConfig config;
    const cAssetKey k = Key("LoginId");
    // The first call on a missing key creates the entry with 0 and returns 0. Later calls add one
    // and return the new number, so the entry holds the last number handed out, "2" after three
    // calls.
    EXPECT_EQ(config.GetAutoUint32(k), 0u);
    EXPECT_EQ(config.GetAutoUint32(k), 1u);
    EXPECT_EQ(config.GetAutoUint32(k), 2u);
    EXPECT_STREQ(config.GetString(k).GetString(), "2");
    // The largest 32-bit value, so the next step wraps to 0 instead of failing.
    config.SetUint32(k, 4294967295u);
    EXPECT_EQ(config.GetAutoUint32(k), 0u);
    EXPECT_EQ(config.GetCount(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Change reports

TEST(ConfigChange, SetUint32ReportsOneWhenTheNumberChanges) {
    cConfig config;
    const cAssetKey k = Key("n");
    // Preset to a number that is no report value, to show that the setter really writes it. The
    // same is done in the tests below.
    uint8 change = 99;
    EXPECT_TRUE(config.SetUint32(k, 0, &change));
    // A new entry set to 0 reports 2, unchanged, because 0 is also what the missing key read as.
    // The entry is created all the same, as the count shows. A new entry set to 4, further down,
    // reports 1.
    EXPECT_EQ(change, 2);
    EXPECT_EQ(config.GetCount(), 1u);
    EXPECT_TRUE(config.SetUint32(k, 3, &change));
    EXPECT_EQ(change, 1);
    EXPECT_TRUE(config.SetUint32(k, 3, &change));
    EXPECT_EQ(change, 2);
    EXPECT_TRUE(config.SetUint32(Key("fresh"), 4, &change));
    EXPECT_EQ(change, 1);
    // The report is optional; a null pointer still stores the value.
    EXPECT_TRUE(config.SetUint32(k, 5, nullptr));
    EXPECT_EQ(config.GetUint32(k), 5u);
}

TEST(ConfigChange, SetBoolReportsOnOffAndUnchanged) {
    // Played in order on one store, so a row's report depends on the rows before it: 0 is switched
    // off, 1 switched on, 2 unchanged. The first row makes the entry and reports 0, not 2, so
    // unlike SetUint32 a new flag set to false counts as a change.
    struct {
        bool value;
        uint8 change;
    } steps[] = {{false, 0}, {true, 1}, {false, 0}, {false, 2}, {true, 1}, {true, 2}};
    cConfig config;
    const cAssetKey k = Key("flag");
    for (const auto& s : steps) {
        uint8 change = 99;
        // SetBool returns the value it was given, not whether it succeeded: false here does not
        // mean failure.
        EXPECT_EQ(config.SetBool(k, s.value, &change), s.value);
        EXPECT_EQ(change, s.change) << "set " << s.value;
        EXPECT_EQ(config.GetBool(k, !s.value), s.value);
    }
    uint8 change = 99;
    EXPECT_TRUE(config.SetBool(Key("newTrue"), true, &change));
    EXPECT_EQ(change, 1);
    // A flag that arrived as a number switches like any other.
    config.SetUint32(Key("num"), 5);
    // The stored 5 reads as true, so setting false is a real change and reports 0.
    config.SetBool(Key("num"), false, &change);
    EXPECT_EQ(change, 0);
}

TEST(ConfigChange, SetStringComparesTheTexts) {
    cConfig config;
    const cAssetKey k = Key("s");
    uint8 change = 99;
    // A new entry has no text yet, which differs from an empty one, so the first empty text
    // reports 1 and the second 2.
    EXPECT_TRUE(config.SetString(k, "", &change));
    EXPECT_EQ(change, 1);
    EXPECT_TRUE(config.SetString(k, "", &change));
    EXPECT_EQ(change, 2);
    EXPECT_TRUE(config.SetString(k, cZKString("Abc"), &change));
    EXPECT_EQ(change, 1);
    EXPECT_TRUE(config.SetString(k, "Abc", &change));
    EXPECT_EQ(change, 2);
    // The comparison is case-sensitive: "Abc" to "abc" is a change.
    EXPECT_TRUE(config.SetString(k, "abc", &change));
    EXPECT_EQ(change, 1);

    change = 99;
    // The cast picks the overload for character pointers. A null text is refused before anything
    // is touched: the report keeps its 99, the old text stays, and a missing key gets no entry.
    EXPECT_FALSE(config.SetString(k, static_cast<const char*>(nullptr), &change));
    EXPECT_EQ(change, 99);
    EXPECT_STREQ(config.GetString(k).GetString(), "abc");
    EXPECT_FALSE(config.SetString(Key("none"), static_cast<const char*>(nullptr), &change));
    EXPECT_FALSE(config.IsSwitchPresent(Key("none")));

    // The word is turned into "true" as it is stored, so GetString does not give back what was
    // passed in.
    EXPECT_TRUE(config.SetString(Key("flag"), "on", &change));
    EXPECT_EQ(change, 1);
    EXPECT_STREQ(config.GetString(Key("flag")).GetString(), "true");
    EXPECT_TRUE(config.GetBool(Key("flag"), false));
}

TEST(ConfigChange, UnsetTextOfAParentEntryCountsAsChanged) {
    cConfig config;
    const cAssetKey k = Key("parent");
    // Creates the parent just to hold a child, so its own text remains unset. That is why an empty
    // text for it counts as a change.
    config.SetString(k, Key("child"), cZKString("v"));
    uint8 change = 99;
    config.SetString(k, "", &change);
    EXPECT_EQ(change, 1);
}

// ---------------------------------------------------------------------------------------------
// Multi-value mode and child stores

TEST(ConfigMultiValue, TextsAddEntriesAndNumbersRewriteTheFirst) {
    cConfig config;
    config.SetUniqueKeys(false);
    EXPECT_FALSE(config.IsUniqueKeys());
    const cAssetKey k = Key("k");
    // In this mode setting a text adds an entry even when the key exists, and the getters answer
    // from the first entry of the key.
    config.SetString(k, "a");
    config.SetString(k, "b");
    EXPECT_EQ(config.GetCount(), 2u);
    EXPECT_STREQ(config.GetString(k).GetString(), "a");
    // SetUint32 and SetFloat don't add: they rewrite the first entry of the key, so "a" becomes 7,
    // then 1.5, and "b" stays second.
    config.SetUint32(k, 7);
    EXPECT_EQ(config.GetCount(), 2u);
    EXPECT_EQ(Entries(config), (std::vector<std::string>{"k=7", "k=b"}));
    config.SetFloat(k, 1.5f);
    EXPECT_EQ(config.GetCount(), 2u);
    // These three setters add an entry like texts do, which takes the count from two to five.
    config.SetBool(k, true);
    config.SetUint64(k, 8);
    config.SetUint16(k, 9);
    EXPECT_EQ(config.GetCount(), 5u);
    EXPECT_EQ(Entries(config), (std::vector<std::string>{"k=1.500000", "k=b", "k=true", "k=8", "k=9"}));
    // Removes just the first entry of the key; the other four stay in order.
    EXPECT_TRUE(config.Remove(k));
    EXPECT_EQ(Entries(config), (std::vector<std::string>{"k=b", "k=true", "k=8", "k=9"}));
    // Back in unique mode the entries stay as they are.
    config.SetUniqueKeys(true);
    // The set rewrites the first of the four entries that share the key and leaves the three
    // others alone.
    config.SetString(k, "c");
    EXPECT_EQ(config.GetCount(), 4u);
    EXPECT_STREQ(config.GetString(k).GetString(), "c");
}

TEST(ConfigMultiValue, ForEachVisitsByAscendingIdThenInsertionOrder) {
    cConfig config;
    config.SetUniqueKeys(false);
    const char* names[] = {"zeta", "alpha", "mid", "alpha", "beta"};
    // The text is the position in the list, so the two entries named alpha hold "1" and "3" and
    // their order can be checked afterwards.
    for (int i = 0; i < 5; ++i) config.SetString(Key(names[i]), std::to_string(i).c_str());
    std::vector<std::pair<uint32, std::string>> seen;
    config.ForEach([&seen](const cIAssetKey& key, cConfigData& e) {
        seen.emplace_back(key.GetId(), e.GetText().GetString());
    });
    ASSERT_EQ(seen.size(), 5u);
    // Equal ids are allowed because alpha occurs twice. The order is that of the ids, which need
    // not be alphabetical.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
    std::vector<std::string> alpha;
    for (const auto& s : seen)
        if (s.first == Key("alpha").GetId()) alpha.push_back(s.second);
    EXPECT_EQ(alpha, (std::vector<std::string>{"1", "3"}));
}

TEST(ConfigMultiValue, ChildStoresHoldSubNamesAndRepeatedValues) {
    cConfig config;
    const cAssetKey list = Key("list");
    // A new parent gets a multi-value child store: repeated sub-names are kept.
    EXPECT_TRUE(config.SetString(list, Key(" "), cZKString("x")));
    EXPECT_TRUE(config.SetString(list, Key(" "), cZKString("y")));
    EXPECT_TRUE(config.SetString(list, Key("named"), cZKString("z")));
    EXPECT_EQ(config.GetCount(), 1u);
    // With a sub-name stored twice, the lookup by parent and child returns the first value.
    EXPECT_STREQ(config.GetString(list, Key(" ")).GetString(), "x");
    EXPECT_STREQ(config.GetString(list, Key("named")).GetString(), "z");
    std::vector<std::string> values;
    EXPECT_TRUE(config.ForEachChild(list, [&values](const cIAssetKey&, cConfigData& e) {
        values.push_back(e.GetText().GetString());
    }));
    EXPECT_EQ(values.size(), 3u);
    // The child store is visited by ascending id as well, so the expected start depends on which
    // sub-name has the smaller id: x and y come first if it is the blank one, otherwise z and then
    // x.
    EXPECT_EQ(values[0] + values[1], (Key(" ").GetId() < Key("named").GetId()) ? "xy" : "zx");

    // An entry made by a plain set has a unique-keys child store.
    config.SetString(Key("plain"), "p");
    // The second set of the same sub-name replaces the first here, where the list entry above
    // would have kept both. The parent's own text "p" is untouched by its children.
    config.SetString(Key("plain"), Key("c"), cZKString("1"));
    config.SetString(Key("plain"), Key("c"), cZKString("2"));
    EXPECT_STREQ(config.GetString(Key("plain"), Key("c")).GetString(), "2");
    EXPECT_STREQ(config.GetString(Key("plain")).GetString(), "p");
}

TEST(ConfigMultiValue, EntriesVisitedStayAliveWhenTheVisitorDropsTheStore) {
    cHeldConfig held;
    held->SetString(Key("k"), "v");
    tAutoRefCount<cConfigData> kept;
    // The smart pointer takes its own reference to the entry during the visit. The store goes away
    // after the loop, and that reference alone keeps the entry and its text alive.
    held->ForEach([&kept](const cIAssetKey&, cConfigData& e) { kept = &e; });
    held.ref.Release();
    ASSERT_NE(kept.Get(), nullptr);
    EXPECT_STREQ(kept->GetText().GetString(), "v");
}

// ---------------------------------------------------------------------------------------------
// Append and Merge

TEST(ConfigCopy, AppendKeepsOwnValuesAndMergeOverwritesThem) {
    cConfig theirs;
    theirs.SetString(Key("k"), "theirs");
    theirs.SetUint32(Key("n"), 5);
    theirs.SetString(Key("p"), Key("child"), cZKString("c"));

    cConfig appended;
    appended.SetString(Key("k"), "mine");
    // Append adds the keys that are missing and leaves an existing one alone: k stays "mine", n
    // and p are new, which makes three entries.
    appended.Append(theirs);
    EXPECT_STREQ(appended.GetString(Key("k")).GetString(), "mine");
    EXPECT_EQ(appended.GetUint32(Key("n"), 0), 5u);
    EXPECT_EQ(appended.GetCount(), 3u);
    // Copies carry the value, not the child store.
    EXPECT_STREQ(appended.GetString(Key("p"), Key("child")).GetString(), "");

    cConfig merged;
    merged.SetString(Key("k"), "mine");
    merged.SetString(Key("own"), "stays");
    // Merge overwrites k, keeps own, and brings in n and p: four entries in all.
    merged.Merge(&theirs);
    EXPECT_STREQ(merged.GetString(Key("k")).GetString(), "theirs");
    EXPECT_EQ(merged.GetUint32(Key("n"), 0), 5u);
    EXPECT_STREQ(merged.GetString(Key("own")).GetString(), "stays");
    EXPECT_EQ(merged.GetCount(), 4u);

    // The source is unchanged and the copies are independent of it.
    theirs.SetString(Key("n"), "6");
    EXPECT_EQ(merged.GetUint32(Key("n")), 5u);
    EXPECT_EQ(appended.GetUint32(Key("n")), 5u);
    // The casts pick the pointer overloads. A null store is accepted and changes nothing.
    merged.Append(static_cast<cIConfig*>(nullptr));
    merged.Merge(static_cast<cIConfig*>(nullptr));
    EXPECT_EQ(merged.GetCount(), 4u);
}

TEST(ConfigCopy, MultiValueStoresTakeEveryCopy) {
    cConfig theirs;
    theirs.SetString(Key("k"), "b");
    cConfig mine;
    mine.SetUniqueKeys(false);
    mine.SetString(Key("k"), "a");
    // In multi-value mode both calls add the copy after the existing entry of the key. Even Merge
    // overwrites nothing here.
    mine.Append(theirs);
    EXPECT_EQ(Entries(mine), (std::vector<std::string>{"k=a", "k=b"}));
    mine.Merge(theirs);
    EXPECT_EQ(Entries(mine), (std::vector<std::string>{"k=a", "k=b", "k=b"}));
    // Appending a store to itself copies each entry once.
    mine.Append(mine);
    EXPECT_EQ(mine.GetCount(), 6u);
    // Merging a store with itself, in contrast, leaves it as it was.
    mine.Merge(mine);
    EXPECT_EQ(mine.GetCount(), 6u);
}

TEST(ConfigCopy, RemoveAndClear) {
    cConfig config;
    config.SetString(Key("a"), "1");
    config.SetString(Key("b"), "2");
    EXPECT_TRUE(config.Remove(Key("a")));
    EXPECT_FALSE(config.IsSwitchPresent(Key("a")));
    EXPECT_EQ(config.GetCount(), 1u);
    config.SetUniqueKeys(false);
    // Clear removes the entries but not the mode: the store still accepts repeated keys.
    config.Clear();
    EXPECT_EQ(config.GetCount(), 0u);
    EXPECT_FALSE(config.IsUniqueKeys());
}

// ---------------------------------------------------------------------------------------------
// Text serialisation

TEST(ConfigText, WriteAndReadRoundTripThroughAFile) {
    cConfigTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    cConfig config;
    // The value has equals signs of its own, so the round trip works only if the reader splits at
    // the first one of the line.
    config.SetString(Key("url"), "https://x.test/?a=1&b=2");
    config.SetString(Key("empty"), "");
    config.SetUint32(Key("port"), 8080);
    // Needs more than 32 bits. The file holds it as decimal text, and GetUint64 must get the full
    // number back from that.
    config.SetUint64(Key("big"), 1ull << 40);
    config.SetBool(Key("enabled"), true);
    config.SetString(Key("utf8"), "caf\xC3\xA9 \xE2\x82\xAC");

    tAutoRefCount<cZKRecord> record(new cZKRecord());
    EXPECT_TRUE(config.Write(*record->GetOStream()));
    const std::string path = folder.File("settings.cfg");
    ASSERT_TRUE(WriteFile(path, record->GetData(), record->GetSize()));

    tAutoRefCount<cZKRecord> loaded(new cZKRecord());
    ASSERT_TRUE(ReadFileIntoRecord(path, *loaded));
    cConfig back;
    back.Read(*loaded->GetIStream());
    // Compares names, texts and order in one go; the checks below add the typed views, which the
    // reading store derives from text alone.
    EXPECT_EQ(Entries(back), Entries(config));
    EXPECT_EQ(back.GetUint64(Key("big")), 1ull << 40);
    EXPECT_EQ(back.GetUint32(Key("port"), 0), 8080u);
    EXPECT_TRUE(back.GetBool(Key("enabled"), false));
    EXPECT_STREQ(back.GetString(Key("url")).GetString(), "https://x.test/?a=1&b=2");
}

TEST(ConfigText, ReadSplitsAtTheFirstEqualsAndReadsALastLineWithoutLineEnd) {
    // What becomes of each line: "a = 1" loses the blanks around name and value and its carriage
    // return. "//b=2", the line without an equals sign and the empty line are skipped. "d=x=y"
    // gives d the value "x=y". "  // c=3" is indented, so it is an entry named "// c". "=nameless"
    // is kept too, and the last line counts without a line end.
    const std::string text = "a = 1\r\n//b=2\nno equals here\nd=x=y\n\n  // c=3\n=nameless\ne=5";
    tAutoRefCount<cZKRecord> record(new cZKRecord());
    record->GetOStream()->Write(text.data(), text.size());
    cConfig config;
    // The result is false although entries were stored, so it can't be taken to mean that nothing
    // was loaded.
    EXPECT_FALSE(config.Read(*record->GetIStream()));
    EXPECT_STREQ(config.GetString(Key("a")).GetString(), "1");
    EXPECT_STREQ(config.GetString(Key("d")).GetString(), "x=y");
    EXPECT_EQ(config.GetUint32(Key("e"), 0), 5u);
    EXPECT_FALSE(config.IsSwitchPresent(Key("b")));
    EXPECT_FALSE(config.IsSwitchPresent(Key("no equals here")));
    // A comment counts only at the very start of the line.
    EXPECT_STREQ(config.GetString(Key("// c")).GetString(), "3");
    // a, d, "// c", the line without a name, and e.
    EXPECT_EQ(Entries(config).size(), 5u);
}

TEST(ConfigText, ReadOfAnEmptyStreamStoresNothing) {
    tAutoRefCount<cZKRecord> record(new cZKRecord());
    cConfig config;
    config.Read(*record->GetIStream());
    EXPECT_EQ(config.GetCount(), 0u);
}

TEST(ConfigText, EntriesThatWouldBreakTheLineFormatAreLeftOut) {
    cConfig config;
    config.SetString(Key("ok"), "fine");
    // Written as it is, this value would come back as two lines, the second being a new entry
    // named injected. The name "a=b" below would come back as name a with value "b=x".
    config.SetString(Key("multi"), "line1\ninjected=1");
    config.SetString(Key("a=b"), "x");
    tAutoRefCount<cZKRecord> record(new cZKRecord());
    // Leaving such entries out is no error: Write still returns true.
    EXPECT_TRUE(config.Write(*record->GetOStream()));
    cConfig back;
    back.Read(*record->GetIStream());
    EXPECT_EQ(Entries(back), std::vector<std::string>{"ok=fine"});
}

TEST(ConfigText, LongValuesAreWrittenWhole) {
    cConfig config;
    // Longer than a usual fixed line buffer, so a cut in either Write or Read would show in the
    // length.
    const std::string value(5000, 'v');
    config.SetString(Key("long"), value.c_str());
    tAutoRefCount<cZKRecord> record(new cZKRecord());
    config.Write(*record->GetOStream());
    cConfig back;
    back.Read(*record->GetIStream());
    EXPECT_EQ(back.GetString(Key("long")).Length(), value.size());
}

TEST(ConfigText, CompressedFormsFailWithTheirLines) {
    cConfig config;
    tAutoRefCount<cZKRecord> record(new cZKRecord());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.WriteCompressed(*record->GetOStream()));
    EXPECT_FALSE(config.ReadCompressed(*record->GetIStream()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TODO : cConfig::WriteCompressed() stream writing not implemented"), std::string::npos);
    EXPECT_NE(err.find("TODO : cConfig::ReadCompressed() stream loading not implemented"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Dump and FormatEntries

TEST(ConfigOutput, DumpWritesOneLinePerEntryAndHidesSecrets) {
    cConfig config;
    config.SetString(Key("name"), "bot");
    config.SetString(Key("oauth_Token"), "s3cr3t-value");
    config.SetString(Key("Password"), "hunter2");
    testing::internal::CaptureStderr();
    config.Dump("qx main");
    const std::string err = testing::internal::GetCapturedStderr();
    char line[128];
    // The expected line has the caller's label, the key's id as eight hex digits, the name
    // right-aligned to 16 characters and the text in brackets.
    std::snprintf(line, sizeof line, "qx main - %08x [            name] [bot]", Key("name").GetId());
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The name of the key decides whether the text is hidden. The entry is still listed, so a
    // reader can see that it is set.
    std::snprintf(line, sizeof line, "qx main - %08x [     oauth_Token] [(hidden)]", Key("oauth_Token").GetId());
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
}

TEST(ConfigOutput, SecretKeyNames) {
    // Matching ignores case and finds words inside the name, so "adminPass" is secret and so is
    // the harmless "passage". A plain "user" is not, but a name containing "username" is, and
    // "tok" is too short to match.
    struct {
        const char* name;
        bool secret;
    } cases[] = {{"access_token", true}, {"PASSWORD", true},      {"adminPass", true},    {"client_secret", true},
                 {"streamKey", true},    {"Authorization", true}, {"oauth", true},        {"Cookie", true},
                 {"AuthCode", true},     {"channel", false},      {"enableAudio", false}, {"", false},
                 {"greeting", false},    {"passage", true},       {"tok", false},
                 {"hub_username", true}, {"UserName", true},      {"user", false},
                 {"api_user_pwd", true}};
    for (const auto& c : cases) EXPECT_EQ(ZKIsSecretKeyName(c.name), c.secret) << c.name;
    EXPECT_FALSE(ZKIsSecretKeyName(nullptr));
}

TEST(ConfigOutput, FormatEntriesFillsTwoStringsPerEntry) {
    cConfig config;
    config.SetString(Key("Host"), "x.test");
    config.SetUint32(Key("Port"), 80);
    // Starts non-empty to show that FormatEntries appends to the string and does not replace it.
    cZKString out("[");
    // The first %s takes the name and the second the text; the doubled percent sign comes out as
    // one.
    config.FormatEntries(out, "%s: %s 100%%\n");
    std::string expected = "[";
    for (const std::string& e : Entries(config)) {
        const size_t at = e.find('=');
        expected += e.substr(0, at) + ": " + e.substr(at + 1) + " 100%\n";
    }
    EXPECT_STREQ(out.GetString(), expected.c_str());

    // Collects the assert raised by the bad format below so that its text can be checked. %d is
    // refused before any formatting, as a string passed for it would be undefined behaviour, and
    // the output stays empty.
    cZKAssertCapture capture;
    cZKString bad;
    config.FormatEntries(bad, "%s=%d");
    EXPECT_EQ(bad.Length(), 0u);
    EXPECT_TRUE(capture.Saw("cConfig::FormatEntries() takes a format of two %s"));
}

// ---------------------------------------------------------------------------------------------
// JSON

TEST(ConfigJson, MembersBecomeTextEntries) {
    // The tree is flattened into one store. The object o gets the text "1" as an entry of its own,
    // and its members c, d and e are stored beside it under their bare names. A member with the
    // same name at another level would therefore share the entry.
    const std::string body =
        R"({"a":"a%20b+c","n":5,"neg":-1,"big":5000000000,"half":0.5,"t":true,"z":null,)"
        R"("o":{"c":true,"d":{"e":"deep"}},"l":[1,2]})";
    cConfig config;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(config.LoadRawJSON(body.data(), body.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(config.GetString(Key("a")).GetString(), "a%20b+c");  // as written, never form-decoded
    EXPECT_EQ(config.GetUint32(Key("n"), 0), 5u);
    // Stored as the text "-1", which reads as 4294967295 unsigned and -1 signed, just like a text
    // set by hand.
    EXPECT_EQ(config.GetUint32(Key("neg"), 0), 4294967295u);
    EXPECT_EQ(config.GetSint32(Key("neg")), -1);
    EXPECT_EQ(config.GetUint64(Key("big")), 5000000000ull);
    // The text from JSON is "0.5", whereas SetFloat of the same number would store "0.500000".
    EXPECT_STREQ(config.GetString(Key("half")).GetString(), "0.5");
    EXPECT_FLOAT_EQ(config.GetFloat(Key("half")), 0.5f);
    EXPECT_TRUE(config.GetBool(Key("t"), false));
    // A JSON null makes an entry with an empty text, so the key is present while its value is
    // empty.
    EXPECT_TRUE(config.IsSwitchPresent(Key("z")));
    EXPECT_STREQ(config.GetString(Key("z")).GetString(), "");
    EXPECT_STREQ(config.GetString(Key("o")).GetString(), "1");
    EXPECT_STREQ(config.GetString(Key("c")).GetString(), "true");
    EXPECT_STREQ(config.GetString(Key("d")).GetString(), "1");
    EXPECT_STREQ(config.GetString(Key("e")).GetString(), "deep");
    // An array has no text form, so its key is stored empty and its elements are dropped.
    EXPECT_TRUE(config.IsSwitchPresent(Key("l")));
    EXPECT_STREQ(config.GetString(Key("l")).GetString(), "");
    // Counts the logged exceptions. One is expected, from the array: JsonCpp turns numbers, flags
    // and null into text but throws for an array. Loading goes on after it.
    size_t lines = 0;
    for (size_t at = err.find("WinMain() - Json::Exception caught: "); at != std::string::npos;
         at = err.find("WinMain() - Json::Exception caught: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

TEST(ConfigJson, ANonObjectStoresNothing) {
    cConfig config;
    // Valid JSON that is not an object counts as success, so true does not mean that anything was
    // stored.
    EXPECT_TRUE(config.LoadRawJSON("5", 1));
    EXPECT_TRUE(config.LoadRawJSON("[1,2]", 5));
    EXPECT_TRUE(config.ReadJson("\"text\"", 6));
    EXPECT_EQ(config.GetCount(), 0u);
    Json::Value v(Json::arrayValue);
    EXPECT_TRUE(config.LoadJSON(v, nullptr));
    EXPECT_EQ(config.GetCount(), 0u);
}

TEST(ConfigJson, BadTextFailsWithoutStoringOrLoggingTheText) {
    // The texts contain a made-up password, so that any message quoting the input would reveal it.
    // The case of 200 nested arrays is well-formed JSON and fails for its depth alone.
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut", R"({"password":"hunter2")"},
        {"bad number", R"({"token":-hunter2x})"},
        {"too deep", std::string(200, '[') + std::string(200, ']')},
        {"not json", "password=hunter2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cConfig config;
        // An entry from before the call, to show that a failed parse neither adds to the store nor
        // clears it.
        config.SetString(Key("kept"), "1");
        cZKAssertCapture capture;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(config.LoadRawJSON(c.text.data(), c.text.size()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(capture.Saw("cConfig::LoadRawJSON() parse failed"));
        EXPECT_NE(err.find("cConfig::LoadRawJSON() parse failed"), std::string::npos);
        // The log tells the size of the input in place of its content, for the empty case "data: 0
        // bytes".
        EXPECT_NE(err.find("data: " + std::to_string(c.text.size()) + " bytes"), std::string::npos) << err;
        EXPECT_NE(err.find("ERRORS:\n"), std::string::npos);
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
        EXPECT_EQ(Entries(config), std::vector<std::string>{"kept=1"});

        testing::internal::CaptureStderr();
        // The same failure reaches the caller in another way: LoadRawJSON returns false, ReadJson
        // throws. Neither may leak the text or touch the store.
        EXPECT_THROW(config.ReadJson(c.text.data(), c.text.size()), cConfigParseError);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
        EXPECT_EQ(Entries(config), std::vector<std::string>{"kept=1"});
    }
    cConfig config;
    cZKAssertCapture capture;
    testing::internal::CaptureStderr();
    // A null pointer fails like bad text, whatever length comes with it.
    EXPECT_FALSE(config.LoadRawJSON(nullptr, 10));
    testing::internal::GetCapturedStderr();
    try {
        config.ReadJson("{", 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        // The exception carries a fixed message without any of the input, so callers can log it.
        EXPECT_STREQ(e.what(), "cConfig::LoadRawJSON() parse failed");
    }
}

TEST(ConfigJson, ReadJsonLoadsLikeLoadRawJson) {
    cConfig config;
    // The comment inside the object is accepted, which strict JSON would not allow.
    const std::string body = R"({"pluginEnabled":true,"id":-1 /* new */})";
    EXPECT_TRUE(config.ReadJson(body.data(), body.size()));
    EXPECT_TRUE(config.GetBool(Key("pluginEnabled")));
    EXPECT_EQ(config.GetUint32(Key("id"), 0), 4294967295u);
}

// ---------------------------------------------------------------------------------------------
// Objects, allocation and the plugin configuration

TEST(ConfigObject, CreateAnswersItsInterfaces) {
    cHeldConfig held;
    ASSERT_NE(held.ref.Get(), nullptr);
    void* out = nullptr;
    EXPECT_TRUE(held.ref->QueryInterface(kIID_cIObject, &out));
    // A successful query hands out a reference of its own, which has to be given back. The count
    // of 1 checked at the end shows that these releases balance. The cast must name the interface
    // that was asked for, since a void pointer can't be adjusted to another base.
    static_cast<cIObject*>(out)->Release();
    EXPECT_TRUE(held.ref->QueryInterface(kIID_cIConfig, &out));
    EXPECT_EQ(out, static_cast<cIConfig*>(&*held));
    static_cast<cIConfig*>(out)->Release();
    EXPECT_TRUE(held.ref->QueryInterface(kIID_cIZKSerializable, &out));
    static_cast<cIZKSerializable*>(out)->Release();
    EXPECT_FALSE(held.ref->QueryInterface(kIID_cIAssetKey, &out));
    // A refused interface clears the pointer, which still held the address from the query before.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(held->GetClassId(), 122u);
    EXPECT_EQ(held->GetRefCount(), 1);
    EXPECT_FALSE(held->Load(Key("x")));
    EXPECT_FALSE(held->Save());
}

TEST(ConfigObject, PluginConfigHasNoDatabaseYet) {
    tAutoRefCount<cIConfig> config(cPluginConfig::Create());
    ASSERT_NE(config.Get(), nullptr);
    cPluginConfig* plugin = static_cast<cPluginConfig*>(config.Get());
    EXPECT_EQ(plugin->GetRowId(), 0u);
    EXPECT_EQ(plugin->GetClassId(), 122u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config->Load(Key("qxchance")));
    EXPECT_FALSE(config->Save());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no database service"), std::string::npos);
    // The name given to Load is kept even though the load failed.
    EXPECT_STREQ(plugin->GetName().GetKeyName(), "qxchance");
    // Everything else is the store's.
    config->SetBool(Key("pluginEnabled"), true);
    EXPECT_TRUE(config->GetBool(Key("pluginEnabled"), false));
}

namespace {

class ConfigPools : public ::testing::Test {
protected:
    // Sets up the framework and then two pools, so that objects made in the test are pool blocks
    // that carry a label.
    void SetUp() override {
#ifdef ZK_NO_POOLS
        GTEST_SKIP() << "allocation labels exist only with the memory pools";
#endif
        VQ(cIZKCOM::kCreate);
        // Zeroed first, so that the fields not set below have a defined value.
        ZKMem::cPoolDef defs[2] = {};
        std::snprintf(defs[0].name, sizeof defs[0].name, "main");
        std::snprintf(defs[0].label, sizeof defs[0].label, "main pool");
        defs[0].sizeMB = 8;
        defs[0].alignment = 8;
        std::snprintf(defs[1].name, sizeof defs[1].name, "system");
        std::snprintf(defs[1].label, sizeof defs[1].label, "system pool");
        defs[1].sizeMB = 2;
        defs[1].alignment = 8;
        ZKMem::Init(2, defs);
    }
    void TearDown() override {
#ifndef ZK_NO_POOLS
        // Runs after the test body, when its stores are already gone; objects in the pools must
        // not outlive them. Without pools the test is skipped in SetUp, but TearDown is still
        // called, hence the condition around these lines.
        ZKMem::Shutdown();
        ZKTestDropSingleton();
#endif
    }

    // The allocation label of each entry, in store order.
    static std::vector<std::string> Labels(cConfig& config) {
        std::vector<std::string> out;
        // GetLabel works from the entry's address, so it sees the name given when that entry was
        // allocated.
        config.ForEach([&out](const cIAssetKey&, cConfigData& e) { out.push_back(cZKMemPool::GetLabel(&e)); });
        return out;
    }
};

}  // namespace

TEST_F(ConfigPools, EntriesCarryTheirAllocationNames) {
    {
        tAutoRefCount<cIConfig> held(cConfig::Create());
        cConfig& config = *static_cast<cConfig*>(held.Get());
        EXPECT_STREQ(cZKMemPool::GetLabel(&config), "cConfig");
        config.SetString(Key("empty"), "");
        EXPECT_EQ(Labels(config), std::vector<std::string>{"Cfg_EmptyStr"});
        // The label belongs to the allocation, so the store is emptied between the checks. A set
        // on an existing entry would rewrite its value and leave the old label.
        config.Clear();
        config.SetString(Key("text"), "a text that is longer than an allocation label");
        // The label is "Cfg_" and the start of the text, cut to 31 characters in all: 4 for the
        // prefix and 27 of the text.
        EXPECT_EQ(Labels(config), std::vector<std::string>{"Cfg_a text that is longer than "});
        config.Clear();
        config.SetString(Key("access_token"), "abcdef");
        // The label would otherwise carry the start of the token into memory listings.
        EXPECT_EQ(Labels(config), std::vector<std::string>{"Cfg_(hidden)"});
        config.Clear();
        config.SetUint32(Key("u"), 1);
        EXPECT_EQ(Labels(config), std::vector<std::string>{"CfgUint32"});
        config.Clear();
        config.SetUint64(Key("u"), 1);
        EXPECT_EQ(Labels(config), std::vector<std::string>{"CfgUint64"});
        config.Clear();
        config.SetUint16(Key("u"), 1);
        EXPECT_EQ(Labels(config), std::vector<std::string>{"CfgUint16"});
        config.Clear();
        config.SetFloat(Key("u"), 1.0f);
        // A float entry has the same label as one made by SetUint32; the two setters also share a
        // profile sample, as the profile test shows.
        EXPECT_EQ(Labels(config), std::vector<std::string>{"CfgUint32"});
        config.Clear();
        config.SetBool(Key("u"), true);
        EXPECT_EQ(Labels(config), std::vector<std::string>{"CfgBool"});
        config.Clear();
        config.GetAutoUint32(Key("u"));
        EXPECT_EQ(Labels(config), std::vector<std::string>{"AutoCfgUint32"});
        config.Clear();
        config.SetString(Key("parent"), Key("childName"), cZKString("v"));
        // The entry made for a parent is named after the child key, not after its own key or the
        // value.
        EXPECT_EQ(Labels(config), std::vector<std::string>{"Cfg_childName"});
        cConfig other;
        other.Append(config);
        // A copied entry is named after the operation, so the label of its source is not carried
        // over.
        EXPECT_EQ(Labels(other), std::vector<std::string>{"CfgAppend"});
    }
    tAutoRefCount<cIConfig> plugin(cPluginConfig::Create());
    EXPECT_STREQ(cZKMemPool::GetLabel(plugin.Get()), "cPluginConfig");
}

TEST(ConfigProfile, OperationsAreTimedUnderTheirSampleNames) {
    // The samples hang on the framework's profile root, so the framework has to exist before the
    // store is used.
    VQ(cIZKCOM::kCreate);
    {
        cConfig config;
        config.SetUint32(Key("n"), 1);
        config.SetFloat(Key("f"), 1.0f);
        config.GetUint32(Key("n"), 0);
        config.GetFloat(Key("f"));
        config.GetUint16(Key("f"));
        config.IsSwitchPresent(Key("n"));
    }
    // Adds up the calls of the samples with this name directly under the root. A name may occur on
    // more than one sample, hence the sum.
    auto calls = [](const char* name) {
        int32 n = 0;
        for (cZKProfileSample* s = VQ(cIZKCOM::kGet)->GetProfileRoot()->mFirstSample; s; s = s->GetNext())
            if (std::strcmp(s->GetName(), name) == 0) n += s->GetCalls();
        return n;
    };
    // Two calls because SetFloat is timed under this name as well.
    EXPECT_EQ(calls("cConfig_SetUint32"), 2);
    EXPECT_EQ(calls("cConfig_GetUint32"), 1);
    // GetFloat counts here together with GetUint16, while GetUint32 has its own sample with one
    // call.
    EXPECT_EQ(calls("cConfig_GetUint16"), 2);
    // The sample is spelled this way in the store, so the lookup has to use the same spelling.
    EXPECT_EQ(calls("cConfig_IsSwichPresent"), 1);
    // A lower bound, since the number of lookups inside one operation is not part of the contract.
    EXPECT_GE(calls("cConfig_FindConfigData"), 4);
    ZKTestDropSingleton();
}

TEST(ConfigStamp, EveryChangeMovesTheStampAndReadsLeaveIt) {
    // Puts the text in a record to read from. The returned smart pointer lives until the end of
    // the full expression, long enough for the Read call that uses its stream.
    const auto text = [](const char* t) {
        tAutoRefCount<cZKRecord> record(new cZKRecord());
        record->GetOStream()->Write(t, std::strlen(t));
        return record;
    };
    cHeldConfig other;
    other->SetString(Key("o"), "1");
    // Applied in this order to one store, so later rows find the entries made by earlier ones.
    // Writing the same value again moves the stamp, and so does a visit that could write, even if
    // its visitor does nothing, as with ForEachChild.
    const std::vector<std::pair<const char*, std::function<void(cConfig&)>>> changes = {
        {"SetBool", [](cConfig& c) { c.SetBool(Key("b"), true); }},
        {"SetBool unchanged", [](cConfig& c) { c.SetBool(Key("b"), true); }},
        {"SetString", [](cConfig& c) { c.SetString(Key("s"), "x"); }},
        {"SetString child", [](cConfig& c) { c.SetString(Key("s"), Key("child"), cZKString("y")); }},
        {"SetUint32", [](cConfig& c) { c.SetUint32(Key("u"), 3); }},
        {"SetSint32", [](cConfig& c) { c.SetSint32(Key("u"), -3); }},
        {"SetHash", [](cConfig& c) { c.SetHash(Key("u"), 4); }},
        {"SetUint64", [](cConfig& c) { c.SetUint64(Key("u"), 5); }},
        {"SetUint16", [](cConfig& c) { c.SetUint16(Key("u"), 6); }},
        {"SetFloat", [](cConfig& c) { c.SetFloat(Key("f"), 0.5f); }},
        {"GetAutoUint32", [](cConfig& c) { c.GetAutoUint32(Key("n")); }},
        {"LoadRawJSON", [](cConfig& c) { c.LoadRawJSON("{\"b\":false}", 11); }},
        {"ReadJson", [](cConfig& c) { c.ReadJson("{\"b\":true}", 10); }},
        {"LoadJSON", [](cConfig& c) { Json::Value v(Json::objectValue); v["b"] = false; c.LoadJSON(v, nullptr); }},
        {"Read", [&](cConfig& c) { c.Read(*text("b=true\n")->GetIStream()); }},
        {"ParseList", [](cConfig& c) { c.ParseList(cZKString("b=0;s=1"), cZKString("="), cZKString(";")); }},
        {"Merge", [&](cConfig& c) { c.Merge(*other); }},
        {"Append", [&](cConfig& c) { c.Append(*other); }},
        {"ForEach writer", [](cConfig& c) { c.ForEach(cIConfig::tVisitor([](const cIAssetKey&, cConfigData& e) { e.SetBool(true); })); }},
        {"ForEachChild", [](cConfig& c) { c.ForEachChild(Key("s"), cIConfig::tVisitor([](const cIAssetKey&, cConfigData&) {})); }},
        {"Remove", [](cConfig& c) { c.Remove(Key("b")); }},
        {"Clear", [](cConfig& c) { c.Clear(); }},
    };
    cHeldConfig config;
    // Starts with the stamps of both stores. They must differ from each other, so a stamp also
    // tells which store it came from, and zero is not used as one.
    std::set<uint64> seen = {config->GetChangeStamp(), other->GetChangeStamp()};
    EXPECT_EQ(seen.size(), 2u) << "two stores never share a stamp";
    EXPECT_EQ(seen.count(0), 0u);
    for (const auto& [name, change] : changes) {
        change(*config);
        const uint64 stamp = config->GetChangeStamp();
        // The insert fails for a stamp seen before, so a change must give a value new to this
        // store, not merely one that differs from the last.
        EXPECT_TRUE(seen.insert(stamp).second) << name;
        // Reads, visits that cannot write and output leave the stamp.
        config->GetBool(Key("b"), false);
        config->GetString(Key("s"));
        config->IsSwitchPresent(Key("u"));
        config->ForEach(cIConfig::tConstVisitor([](const cIAssetKey&, const cConfigData&) {}));
        cZKString out;
        config->FormatEntries(out, "%s=%s;");
        EXPECT_EQ(config->GetChangeStamp(), stamp) << name;
    }
}

// A cached switch follows every change of its entry through the store's stamp; one that reads
// whether the entry holds a text does so for a text of any value, and two stores never mix.
TEST(ConfigStamp, CachedSwitchesFollowTheirEntries) {
    cHeldConfig config, other;
    // The first switch reads its entry as a flag. The second asks whether the entry has a text at
    // all, so a token of "0" counts as true and an empty one as false.
    const cZKCachedSwitch on(Key("on")), token(Key("token"), cZKCachedSwitch::kReadNotEmpty);
    struct sStep {
        const char* name;
        std::function<void(cConfig&)> change;
        bool on, token;
    };
    // The steps build on each other: the two columns are the readings expected after all steps so
    // far, not the effect of one step alone.
    const std::vector<sStep> steps = {
        {"nothing set", [](cConfig&) {}, false, false},
        {"switch on", [](cConfig& c) { c.SetBool(Key("on"), true); }, true, false},
        {"a token", [](cConfig& c) { c.SetString(Key("token"), "abc"); }, true, true},
        {"a token that reads as false", [](cConfig& c) { c.SetString(Key("token"), "0"); }, true, true},
        {"the token emptied", [](cConfig& c) { c.SetString(Key("token"), ""); }, true, false},
        {"switch off", [](cConfig& c) { c.SetBool(Key("on"), false); }, false, false},
        {"both back through JSON", [](cConfig& c) { c.ReadJson("{\"on\":true,\"token\":\"t\"}", 23); }, true, true},
        {"the token removed", [](cConfig& c) { c.Remove(Key("token")); }, true, false},
        {"cleared", [](cConfig& c) { c.Clear(); }, false, false},
    };
    // Both switches stay true in this second store through all the steps.
    other->SetBool(Key("on"), true);
    other->SetString(Key("token"), "x");
    for (const sStep& step : steps) {
        step.change(*config);
        // Read twice: the second read is the cached one.
        for (int read = 0; read < 2; ++read) {
            EXPECT_EQ(on.Get(config.ref.Get()), step.on) << step.name;
            EXPECT_EQ(token.Get(config.ref.Get()), step.token) << step.name;
        }
        // The same switch objects are read with the two stores in turn. An answer cached for one
        // must not be given for the other, which would show in the steps where the first store
        // reads false.
        EXPECT_TRUE(on.Get(other.ref.Get())) << step.name;
        EXPECT_TRUE(token.Get(other.ref.Get())) << step.name;
    }
    // Without a store the answer is false, even though the last cached reading was true.
    EXPECT_FALSE(on.Get(nullptr));
    EXPECT_FALSE(token.Get(nullptr));
}
