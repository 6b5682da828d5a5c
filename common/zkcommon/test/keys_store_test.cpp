// The framework's key constants in a real settings store.
#include <gtest/gtest.h>
#include <strings.h>

#include <utility>
#include <vector>

#include "config.h"
#include "zkkeys.h"

TEST(KeysInAStore, CaseDistinctKeysHoldSeparateValues) {
    // The pairs of names that differ only in letter case ("Cache-Control" and "cache-control", the
    // received and the sent forms of header names).
    std::vector<std::pair<const cAssetKey*, const cAssetKey*>> pairs;
    const auto keys = ZKFrameworkKeys();
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j)
            if (strcasecmp(keys[i]->GetKeyName(), keys[j]->GetKeyName()) == 0) pairs.emplace_back(keys[i], keys[j]);
    EXPECT_EQ(pairs.size(), 10u);

    tAutoRefCount<cIConfig> store(cConfig::Create());
    for (const auto& [a, b] : pairs) {
        store->SetString(*a, "first");
        EXPECT_TRUE(store->IsSwitchPresent(*a)) << a->GetKeyName();
        EXPECT_FALSE(store->IsSwitchPresent(*b)) << b->GetKeyName();
        store->SetString(*b, "second");
        EXPECT_EQ(store->GetString(*a), "first") << a->GetKeyName();
        EXPECT_EQ(store->GetString(*b), "second") << b->GetKeyName();
    }
    // A received field is stored under the upper-case name: the sent form finds nothing.
    tAutoRefCount<cIConfig> received(cConfig::Create());
    received->SetUint32(kKey_CONTENT_LENGTH, 12);
    EXPECT_EQ(received->GetUint32(kKey_CONTENT_LENGTH, 0), 12u);
    EXPECT_FALSE(received->IsSwitchPresent(kKey_Content_Length));
}

TEST(KeysInAStore, EveryFrameworkKeyHasItsOwnEntry) {
    tAutoRefCount<cIConfig> store(cConfig::Create());
    uint32 n = 0;
    for (const cAssetKey* key : ZKFrameworkKeys()) store->SetUint32(*key, ++n);
    n = 0;
    for (const cAssetKey* key : ZKFrameworkKeys()) EXPECT_EQ(store->GetUint32(*key, 0), ++n) << key->GetKeyName();
}

TEST(KeysInAStore, AMissingStringIsTheSharedEmptyString) {
    tAutoRefCount<cIConfig> store(cConfig::Create());
    EXPECT_EQ(&store->GetString(kKey_AppName), &kString_Empty);
    EXPECT_EQ(&store->GetString(kKey_AppName, kKey_id), &kString_Empty);
    store->SetString(kKey_AppName, "chirpadoo");
    EXPECT_NE(&store->GetString(kKey_AppName), &kString_Empty);
    EXPECT_EQ(kString_Empty.Length(), 0u);
}
