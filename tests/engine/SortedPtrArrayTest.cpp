/*
 * Tests an array that keeps int32 keys in ascending order with one pointer attached to each key.
 * FindPosition is checked to return the first index whose key is not less than the one asked for,
 * while IndexOf and Get give -1 and nullptr for absent keys. Add inserts by key, InsertAt and
 * DeleteAt work by index, and Delete removes by key and throws on failure. Capacity is checked as
 * it grows and as SetItemCount shrinks it.
 */
#include "engine/SortedPtrArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "platform/Exception.h"

namespace qd {
namespace {

// Distinct addresses to stand for the records the array points at.
int gSlots[64];
// Valid for i from 0 to 63; callers with larger numbers reduce them modulo 64.
void* P(int i) { return &gSlots[i]; }

// Reads the keys in index order, so a whole array can be compared with one expected vector.
std::vector<int32_t> Keys(const TSortedPtrArray& a) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < a.ItemCount(); ++i) v.push_back(a.Key(i));
    return v;
}

// Returns the exception text, or a marker when Delete did not throw, so messages compare as
// strings.
std::string DeleteMessage(TSortedPtrArray& a, int32_t key) {
    try {
        a.Delete(key);
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(SortedPtrArrayFind, PositionOnKeys246) {
    TSortedPtrArray a;
    a.Add(2, P(2));
    a.Add(4, P(4));
    a.Add(6, P(6));
    // Pairs of key and expected position on keys 2, 4, 6: a present key gives its own index (4
    // gives 1), an absent one the index of the next larger key (5 gives 2), and any key above the
    // last gives the count (7 gives 3).
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {4, 1}, {5, 2}, {7, 3}, {1, 0}, {2, 0}, {6, 2}, {3, 1}, {INT32_MIN, 0}, {INT32_MAX, 3}};
    for (auto [key, position] : cases) EXPECT_EQ(a.FindPosition(key), position) << "key " << key;
}

TEST(SortedPtrArrayFind, EmptyArray) {
    TSortedPtrArray a;
    // On an empty array the position is 0 and both lookups fail.
    EXPECT_EQ(a.FindPosition(5), 0);
    EXPECT_EQ(a.IndexOf(5), -1);
    EXPECT_EQ(a.Get(5), nullptr);
}

TEST(SortedPtrArrayFind, IndexOfAndGetAgreeWithAMapOnEveryKeyInRange) {
    // Odd keys 1..41 present; every key from -2 to 44 is asked for.
    TSortedPtrArray a;
    std::map<int32_t, void*> model;
    // Keys are added out of order, so the sorting comes from Add's placement, not from the input.
    for (int32_t k : {21, 1, 41, 11, 31, 5, 15, 25, 35, 3, 7, 9, 13, 17, 19, 23, 27, 29, 33, 37,
                      39}) {
        a.Add(k, P(k));
        model[k] = P(k);
    }
    for (int32_t key = -2; key <= 44; ++key) {
        auto it = model.find(key);
        const int32_t index = a.IndexOf(key);
        if (it == model.end()) {
            EXPECT_EQ(index, -1) << key;
            EXPECT_EQ(a.Get(key), nullptr) << key;
            const int32_t p = a.FindPosition(key);
            // For an absent key, the returned position lies after every smaller key and before
            // every larger one.
            EXPECT_TRUE(p == a.ItemCount() || a.Key(p) > key) << key;
            EXPECT_TRUE(p == 0 || a.Key(p - 1) < key) << key;
        } else {
            ASSERT_GE(index, 0) << key;
            EXPECT_EQ(a.Key(index), key);
            EXPECT_EQ(a[index], it->second);
            EXPECT_EQ(a.Get(key), it->second);
        }
    }
}

TEST(SortedPtrArrayAdd, KeepsKeysAscendingWithPointersAttached) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> dist(0, 40);
    // Sixty draws from the 41 values 0 to 40 must repeat some keys.
    TSortedPtrArray a(0, 10, 1);
    std::vector<int32_t> added;
    for (int i = 0; i < 60; ++i) {
        const int32_t k = dist(rng);
        a.Add(k, P(k));
        added.push_back(k);
    }
    std::sort(added.begin(), added.end());
    EXPECT_EQ(Keys(a), added);
    // Each pointer still matches its key after all the shifting.
    for (int32_t i = 0; i < a.ItemCount(); ++i) EXPECT_EQ(a.Item(i), P(a.Key(i)));
}

TEST(SortedPtrArrayAdd, EqualKeysGoNextToEachOther) {
    TSortedPtrArray a;
    a.Add(5, P(0));
    a.Add(5, P(1));  // one element: equal key goes after it
    EXPECT_EQ(a[0], P(0));
    EXPECT_EQ(a[1], P(1));
    a.Add(1, P(2));
    a.Add(9, P(3));
    // A third 5 joins the two already present; the checks that follow cover the keys and the two
    // end pointers.
    a.Add(5, P(4));
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{1, 5, 5, 5, 9}));
    EXPECT_EQ(a[0], P(2));
    EXPECT_EQ(a[4], P(3));
}

TEST(SortedPtrArrayAdd, SingleElementPlacement) {
    TSortedPtrArray low;
    low.Add(5, P(0));
    low.Add(3, P(1));
    EXPECT_EQ(Keys(low), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(low[0], P(1));
}

TEST(SortedPtrArrayEdit, InsertAtAndDeleteAtMoveBothColumns) {
    TSortedPtrArray a;
    a.InsertAt(0, 10, P(10));
    a.InsertAt(0, 5, P(5));
    // Index 5 is beyond the count of 2, and the element lands at the end.
    a.InsertAt(5, 20, P(20));  // beyond the count appends
    a.InsertAt(2, 15, P(15));
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{5, 10, 15, 20}));
    for (int32_t i = 0; i < a.ItemCount(); ++i) EXPECT_EQ(a[i], P(a.Key(i)));
    // DeleteAt(1) removes key 10 together with its pointer.
    a.DeleteAt(1);
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{5, 15, 20}));
    for (int32_t i = 0; i < a.ItemCount(); ++i) EXPECT_EQ(a[i], P(a.Key(i)));
}

TEST(SortedPtrArrayDelete, RemovesTheElementCarryingTheKey) {
    TSortedPtrArray a;
    for (int32_t k : {1, 2, 3, 4}) a.Add(k, P(k));
    a.Delete(3);
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(a.Get(4), P(4));
    a.Delete(1);
    a.Delete(4);
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{2}));
    a.Delete(2);
    EXPECT_EQ(a.ItemCount(), 0);
}

TEST(SortedPtrArrayDelete, Failures) {
    TSortedPtrArray empty;
    EXPECT_EQ(DeleteMessage(empty, 1), "TSortedPtrArray.Delete - no elements in array!");

    TSortedPtrArray two;
    two.Add(1, P(1));
    two.Add(2, P(2));
    EXPECT_EQ(DeleteMessage(two, 99),
              "TSortedPtrArray.Delete - element not found, key = 99, itemCount = 2!");
    EXPECT_EQ(DeleteMessage(two, -5),
              "TSortedPtrArray.Delete - element not found, key = -5, itemCount = 2!");
    // The failed deletes left both elements in place.
    EXPECT_EQ(two.ItemCount(), 2);

    // The single element is not removed under a key it does not carry.
    TSortedPtrArray one;
    one.Add(7, P(7));
    EXPECT_EQ(DeleteMessage(one, 8),
              "TSortedPtrArray.Delete - element not found, key = 8, itemCount = 1!");
    EXPECT_EQ(Keys(one), (std::vector<int32_t>{7}));
    one.Delete(7);
    EXPECT_EQ(one.ItemCount(), 0);
}

TEST(SortedPtrArrayStorage, GrowsAndShrinksBothColumnsTogether) {
    TSortedPtrArray a(0, 25, 10);
    std::vector<int32_t> steps;
    for (int32_t k = 0; k < 46; ++k) {
        const int32_t before = a.Capacity();
        a.Add(k, P(k % 64));
        // Records each new capacity: 20, then 45, then 70, so after the first growth each step
        // adds 25.
        if (a.Capacity() != before) steps.push_back(a.Capacity());
    }
    EXPECT_EQ(steps, (std::vector<int32_t>{20, 45, 70}));
    a.SetItemCount(10);  // tail 60 > 10: shrinks
    EXPECT_EQ(a.Capacity(), 10);
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(a[i], P(i));
    // With no items all capacity is released, and lookups still answer position 0.
    a.SetItemCount(0);
    EXPECT_EQ(a.Capacity(), 0);
    EXPECT_EQ(a.FindPosition(3), 0);
}

TEST(SortedPtrArrayKeys, NextKeyCountsFromZero) {
    TSortedPtrArray a;
    // NextKey advances on every call, whatever keys are added or deleted.
    EXPECT_EQ(a.NextKey(), 0);
    EXPECT_EQ(a.NextKey(), 1);
    a.Add(1, P(1));
    a.Delete(1);
    EXPECT_EQ(a.NextKey(), 2);
}

}  // namespace
}  // namespace qd
