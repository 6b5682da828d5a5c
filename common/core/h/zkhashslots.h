#pragma once
// A hash index without a node per entry: one array of slots, each a 32-bit hash beside its value,
// searched by linear probing. The caller hashes and tells whether a value is the one sought, so
// one kind of table serves ids and texts alike. A removal shifts the slots after it back (no
// tombstones), and the array halves once it is an eighth full, so what a raid grew goes back as
// its viewers leave. The slots come from the system heap (see cZKHeapSTLAllocator). Pointers
// into the table hold only until the next insert or removal.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "zkheapalloc.h"

template <class V>
class tZKHashSlots {
public:
    size_t Size() const { return mSize; }
    bool Empty() const { return mSize == 0; }
    size_t Capacity() const { return mCapacity; }
    // Bytes the slots take (for the tests and the memory figures).
    size_t SlotBytes() const { return mCapacity * sizeof(cSlot); }
    void Clear() {
        tSlots().swap(mSlots);
        mCapacity = 0;
        mSize = 0;
        mShift = 64;
    }

    // The value with that hash that `same` accepts; null when there is none.
    template <class Same>
    V* Find(uint32_t hash, Same&& same) {
        if (mSize == 0) return nullptr;
        for (size_t i = Home(hash);; i = Next(i)) {
            cSlot& s = mSlots[i];
            if (!s.mFull) return nullptr;
            if (s.mHash == hash && same(static_cast<const V&>(s.mValue))) return &s.mValue;
        }
    }
    template <class Same>
    const V* Find(uint32_t hash, Same&& same) const {
        return const_cast<tZKHashSlots*>(this)->Find(hash, std::forward<Same>(same));
    }

    // Adds `value` unless `same` accepts one of that hash already: the stored value and whether
    // it was added. False in the second only when nothing could be added (out of memory).
    template <class Same>
    std::pair<V*, bool> Insert(uint32_t hash, Same&& same, V value) {
        if (V* found = Find(hash, same)) return {found, false};
        if ((mSize + 1) * 4 > mCapacity * 3 && !Rehash(mCapacity == 0 ? kMinCapacity : mCapacity * 2))
            return {nullptr, false};
        return {Place(hash, std::move(value)), true};
    }

    // Adds `value`, or replaces the one of that hash that `same` accepts.
    template <class Same>
    V* Assign(uint32_t hash, Same&& same, V value) {
        if (V* found = Find(hash, same)) {
            *found = std::move(value);
            return found;
        }
        return Insert(hash, same, std::move(value)).first;
    }

    // Removes the value of that hash that `same` accepts; false when there is none.
    template <class Same>
    bool Erase(uint32_t hash, Same&& same) {
        if (mSize == 0) return false;
        size_t i = Home(hash);
        for (;; i = Next(i)) {
            if (!mSlots[i].mFull) return false;
            if (mSlots[i].mHash == hash && same(static_cast<const V&>(mSlots[i].mValue))) break;
        }
        // Each later slot of the run moves into the hole unless its home lies after the hole
        // (cyclically, up to the slot itself).
        for (size_t j = Next(i); mSlots[j].mFull; j = Next(j)) {
            const size_t home = Home(mSlots[j].mHash);
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            mSlots[i] = std::move(mSlots[j]);
            i = j;
        }
        mSlots[i] = cSlot();
        --mSize;
        if (mCapacity > kMinCapacity && mSize * 8 < mCapacity) Rehash(mCapacity / 2);
        return true;
    }

    // Every value, in slot order.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        for (size_t i = 0; i < mCapacity; ++i)
            if (mSlots[i].mFull) fn(static_cast<const V&>(mSlots[i].mValue));
    }

    // A 32-bit hash of an ASCII text with its letters lower-cased (the same for "Bob" and "bob").
    static uint32_t HashNoCase(const char* text, size_t length) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < length; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        }
        return h;
    }

    // Whether two texts are the same with their ASCII letters lower-cased (what HashNoCase hashes).
    static bool EqualsNoCase(const char* a, size_t aLength, const char* b, size_t bLength) {
        if (aLength != bLength) return false;
        for (size_t i = 0; i < aLength; ++i) {
            char x = a[i];
            char y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }

private:
    struct cSlot {
        uint32_t mHash = 0;
        bool mFull = false;
        V mValue{};
    };
    static constexpr size_t kMinCapacity = 16;

    size_t Home(uint32_t hash) const {
        return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> mShift);
    }
    size_t Next(size_t i) const { return (i + 1) & (mCapacity - 1); }

    V* Place(uint32_t hash, V value) {
        size_t i = Home(hash);
        while (mSlots[i].mFull) i = Next(i);
        mSlots[i].mHash = hash;
        mSlots[i].mFull = true;
        mSlots[i].mValue = std::move(value);
        ++mSize;
        return &mSlots[i].mValue;
    }

    bool Rehash(size_t capacity) {
        tSlots slots;
        try {
            slots.resize(capacity);
        } catch (const std::bad_alloc&) {
            return false;
        }
        slots.swap(mSlots);
        const size_t oldCapacity = mCapacity;
        mCapacity = capacity;
        mSize = 0;
        mShift = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --mShift;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (slots[i].mFull) Place(slots[i].mHash, std::move(slots[i].mValue));
        return true;
    }

    using tSlots = std::vector<cSlot, cZKHeapSTLAllocator<cSlot>>;
    tSlots mSlots;
    size_t mCapacity = 0;
    size_t mSize = 0;
    unsigned mShift = 64;
};
