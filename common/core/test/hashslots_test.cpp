// The hash index without nodes: what it finds after any mix of inserts and removals (checked
// against a std::map), the texts in any case, and the slots given back as entries leave.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zkhashslots.h"

namespace {

constexpr auto kAny = [](const auto&) { return true; };

// Every hash lands in few homes: runs wrap around the end of the array and removals shift
// entries across it.
uint32_t Crowded(uint32_t key) { return key % 7; }

TEST(HashSlots, AgreesWithAMapThroughInsertsAndRemovals) {
    struct cCase {
        const char* mName;
        uint32_t (*mHash)(uint32_t);
    };
    const cCase cases[] = {
        {"the key as hash", [](uint32_t k) { return k; }},
        {"crowded hashes", &Crowded},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        tZKHashSlots<uint32_t> slots;
        std::map<uint32_t, bool> model;
        std::mt19937 random(7);
        for (int step = 0; step < 20000; ++step) {
            const uint32_t key = random() % 500;
            const auto same = [key](uint32_t v) { return v == key; };
            if (random() % 3 != 0) {
                const bool added = slots.Insert(c.mHash(key), same, key).second;
                EXPECT_EQ(added, model.emplace(key, true).second) << key;
            } else {
                EXPECT_EQ(slots.Erase(c.mHash(key), same), model.erase(key) == 1) << key;
            }
            ASSERT_EQ(slots.Size(), model.size());
            if (step % 97 == 0) {
                for (uint32_t k = 0; k < 500; ++k) {
                    const uint32_t* found = slots.Find(c.mHash(k), [k](uint32_t v) { return v == k; });
                    ASSERT_EQ(found != nullptr, model.count(k) == 1) << k;
                    if (found != nullptr) {
                        EXPECT_EQ(*found, k);
                    }
                }
            }
        }
        size_t seen = 0;
        slots.ForEach([&](uint32_t v) {
            EXPECT_EQ(model.count(v), 1u) << v;
            ++seen;
        });
        EXPECT_EQ(seen, model.size());
    }
}

TEST(HashSlots, AssignReplacesTheValueOfItsKey) {
    tZKHashSlots<std::string> slots;
    const auto hash = [](const char* t) { return tZKHashSlots<std::string>::HashNoCase(t, std::strlen(t)); };
    const auto sameNoCase = [](const char* t) {
        return [t](const std::string& v) {
            return tZKHashSlots<std::string>::EqualsNoCase(v.data(), v.size(), t, std::strlen(t));
        };
    };
    EXPECT_EQ(hash("Bob"), hash("bOB"));
    EXPECT_NE(hash("bob"), hash("bob_"));
    slots.Assign(hash("bob"), sameNoCase("bob"), "bob");
    slots.Assign(hash("ann"), sameNoCase("ann"), "ann");
    // The later one of a nick in any case is the one found.
    slots.Assign(hash("BOB"), sameNoCase("BOB"), "BOB");
    EXPECT_EQ(slots.Size(), 2u);
    const std::string* found = slots.Find(hash("Bob"), sameNoCase("Bob"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, "BOB");
    // Insert leaves what is there.
    const auto kept = slots.Insert(hash("ANN"), sameNoCase("ANN"), "ANN");
    EXPECT_FALSE(kept.second);
    EXPECT_EQ(*kept.first, "ann");
    EXPECT_EQ(slots.Find(hash("bo"), sameNoCase("bo")), nullptr);
    EXPECT_TRUE(slots.Erase(hash("bob"), sameNoCase("bob")));
    EXPECT_EQ(slots.Find(hash("bob"), sameNoCase("bob")), nullptr);
    EXPECT_FALSE(slots.Erase(hash("bob"), sameNoCase("bob")));
}

TEST(HashSlots, ARaidCostsItsSlotsAndGivesThemBackAsItLeaves) {
    tZKHashSlots<uint32_t> slots;
    constexpr uint32_t kViewers = 30000;
    for (uint32_t id = 1; id <= kViewers; ++id) ASSERT_TRUE(slots.Insert(id, kAny, id).second);
    // No node per entry: the slots alone, at least three in eight of them in use and at most
    // three in four.
    EXPECT_LE(slots.Capacity() * 3, kViewers * 8u);
    EXPECT_GE(slots.Capacity() * 3, kViewers * 4u);
    EXPECT_LE(slots.SlotBytes(), kViewers * 32u) << "a few dozen bytes a viewer";
    for (uint32_t id = 1; id <= kViewers; ++id) {
        ASSERT_TRUE(slots.Erase(id, kAny)) << id;
        // Shrinking on the way keeps every remaining entry findable.
        if (id % 4999 == 0) {
            for (uint32_t left = id + 1; left <= kViewers; left += 131) ASSERT_NE(slots.Find(left, kAny), nullptr) << left;
        }
    }
    EXPECT_TRUE(slots.Empty());
    EXPECT_LE(slots.Capacity(), 16u) << "the raid's slots went back as it left";
    slots.Clear();
    EXPECT_EQ(slots.SlotBytes(), 0u);
    EXPECT_EQ(slots.Find(1, kAny), nullptr);
    EXPECT_FALSE(slots.Erase(1, kAny));
}

}  // namespace
