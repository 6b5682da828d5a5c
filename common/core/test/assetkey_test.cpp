/*
 * Checks the hash behind asset keys and then the keys themselves: how they are built, named,
 * compared and copied. A key pairs a text with a numeric id, and most tests check that the id
 * stays the hash of the text actually kept. Keys made from an id alone carry a placeholder name.
 * Tests that expect a complaint about a bad label install an assertion capture first, so that the
 * report can be counted.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "assetkey.h"
#include "zkassert_capture.h"

// The values follow h = h * 33 + c, starting at 5381: "a" gives 177573 + 97 = 177670. Empty and
// null texts give 0, not the start value. A length of 0 means up to the NUL.
TEST(HashString, KnownValues) {
    const char abnc[4] = {'a', 'b', 0, 'c'};
    // Pins down that bytes count as signed: 0xE9 is -23, and 177573 - 23 = 177550. An unsigned
    // reading would change the id of names with non-ASCII bytes.
    const char e9[1] = {static_cast<char>(0xE9)};
    struct {
        const char* text;
        size_t length;
        uint32 hash;
    } cases[] = {
        {"", 0, 0},
        {nullptr, 0, 0},
        {"a", 0, 177670},
        {"abc", 0, 193485963},
        {"abc", 3, 193485963},
        {e9, 1, 177550},
        {abnc, 0, HashString("ab", 0)},
        {"x", 0, 177693},
    };
    for (const auto& c : cases) EXPECT_EQ(HashString(c.text, c.length), c.hash) << (c.text ? c.text : "(null)");
    EXPECT_NE(HashString(abnc, 4), HashString(abnc, 0)) << "a given length hashes past the NUL";
    // The NUL adds 0 but still multiplies by 33, so it changes the hash.
    EXPECT_EQ(HashString(abnc, 4), ((HashString("ab", 0) * 33u) + 0u) * 33u + 'c');
}

TEST(AssetKey, ConstructionStates) {
    cAssetKey def;
    EXPECT_STREQ(def.GetKeyName(), "invalid");
    EXPECT_FALSE(def.IsValid());

    cAssetKey empty("%s", "");
    EXPECT_FALSE(empty.IsValid());

    cAssetKey x("x");
    EXPECT_TRUE(x.IsValid());
    EXPECT_EQ(x.GetId(), 177693u);

    cAssetKey n(42u);
    EXPECT_STREQ(n.GetKeyName(), "noname");
    EXPECT_EQ(n.GetId(), 42u);
    EXPECT_TRUE(n.IsValid());
    cAssetKey copy(n);
    EXPECT_EQ(copy.GetId(), 42u);

    cAssetKey formatted("key%d", 7);
    EXPECT_STREQ(formatted.GetKeyName(), "key7");
}

TEST(AssetKey, FromTextNeverFormats) {
    // Formatting this text would make %s fetch an argument that was not passed.
    cAssetKey k = cAssetKey::FromText("100%s sure");
    EXPECT_STREQ(k.GetKeyName(), "100%s sure");
    EXPECT_EQ(k.GetId(), HashString("100%s sure", 0));
    // The view ends before "def" with no NUL there, so its length has to be respected.
    cAssetKey v = cAssetKey::FromText(std::string_view("abcdef", 3));
    EXPECT_STREQ(v.GetKeyName(), "abc");
    std::string longText(400, 'q');
    EXPECT_EQ(strlen(cAssetKey::FromText(std::string_view(longText)).GetKeyName()), 255u);
}

TEST(AssetKey, SetKeyNameLengths) {
    cZKAssertCapture capture;
    std::string label(300, 'k');
    struct {
        uint32 length;
        // A name keeps at most 255 characters. A stated length of 256 is cut without a report,
        // while 300 is cut and reported.
        size_t kept;
        size_t asserts;
    } cases[] = {{300, 255, 1}, {256, 255, 0}, {5, 5, 0}};
    for (const auto& c : cases) {
        capture.Clear();
        cAssetKey key;
        key.SetKeyName(label.c_str(), c.length);
        EXPECT_EQ(strlen(key.GetKeyName()), c.kept) << c.length;
        EXPECT_EQ(capture.Count(), c.asserts) << c.length;
        // The id comes from the shortened name, so it matches a key built from that name directly.
        EXPECT_EQ(key.GetId(), HashString(std::string(c.kept, 'k').c_str(), 0));
    }
    EXPECT_TRUE(capture.Count() == 0);
}

TEST(AssetKey, NullLabelAssertsAndLeavesTheKey) {
    cZKAssertCapture capture;
    cAssetKey key("keep");
    key.SetKeyName(nullptr, 10);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "pLabel != nullptr");
    EXPECT_EQ(capture.Reports()[0].mMessage, "cAssetKey::SetKeyName passed a null Label");
    EXPECT_STREQ(key.GetKeyName(), "keep");
    EXPECT_EQ(key.GetId(), HashString("keep", 0));
}

TEST(AssetKey, OverlongFormattedNameKeeps255) {
    std::string big(9000, 'z');
    cAssetKey key("%s", big.c_str());
    EXPECT_EQ(strlen(key.GetKeyName()), 255u);
}

TEST(AssetKey, EqualityAndMapOrderUseTheId) {
    cAssetKey a(42u);
    cAssetKey b("other");
    b.SetId(42);
    b.SetKeyName("renamed", 256);
    cAssetKey c(42u);
    cAssetKey::FromText("x");
    // Same id, different names: unequal by IsEqual, one key in a map.
    cAssetKey d = cAssetKey::FromText("something");
    // Same id as d but the name "noname": == tells them apart, while the map orders by id and sees
    // one key, so the second store replaces the first.
    cAssetKey e(d.GetId());
    EXPECT_FALSE(d == e);
    EXPECT_TRUE(d != e);
    EXPECT_TRUE(a == c);
    std::map<cAssetKey, int> m;
    m[d] = 1;
    m[e] = 2;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m[d], 2);
    // Ids compare unsigned; read as signed, 0xFFFFFFFF would be -1 and sort before 1.
    EXPECT_TRUE(cAssetKey(1u) < cAssetKey(0xFFFFFFFFu));
}

TEST(AssetKey, SetCopiesIdAndNullInvalidates) {
    cAssetKey src(99u);
    cAssetKey dst("name");
    dst.Set(&src);
    EXPECT_EQ(dst.GetId(), 99u);
    EXPECT_STREQ(dst.GetKeyName(), "noname");
    dst.Set(nullptr);
    EXPECT_FALSE(dst.IsValid());
    EXPECT_STREQ(dst.GetKeyName(), "invalid");
    cAssetKey self("self");
    // Setting a key from itself must leave its name intact.
    self.Set(&self);
    EXPECT_STREQ(self.GetKeyName(), "self");
}

TEST(AssetKey, HeapKeyIsReferenceCounted) {
    cAssetKey* heap = new cAssetKey();
    tAutoRefCount<cIAssetKey> p(heap);
    p->SetKeyName("heap", 256);
    EXPECT_EQ(p->GetId(), HashString("heap", 0));
    // Built from the interface, not from the concrete class, and still equal to its source.
    cAssetKey viaInterface(*p.Get());
    EXPECT_TRUE(viaInterface == *p.Get());
}
