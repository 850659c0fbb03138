#pragma once
// TSortedPtrArray: (integer key, pointer) pairs kept in ascending key order
// (open file handles by handle number, page lists by first page number).
//
// Keys and pointers live in two parallel arrays that grow and shrink together
// exactly like a TIntegerArray. The array does not own what the pointers point
// to. Equal keys are allowed; a new key equal to existing ones is placed next
// to them. Indexes are not checked: callers pass 0 .. ItemCount() - 1.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qd {

class TSortedPtrArray {
public:
    explicit TSortedPtrArray(int32_t initialCount = 0, int32_t maxDelta = 10, int32_t delta = 10);

    void SetItemCount(int32_t n);
    int32_t ItemCount() const { return FItemCount; }
    int32_t Capacity() const { return FCapacity; }

    // Index of an element carrying key; otherwise the index of the first
    // element with a greater key, or ItemCount() when every key is smaller.
    int32_t FindPosition(int32_t key) const;
    // Index of an element carrying key, or -1.
    int32_t IndexOf(int32_t key) const;
    // Pointer of an element carrying key, or nullptr.
    void* Get(int32_t key) const;

    // Inserts at a caller-chosen index (the caller keeps the order); an index
    // at or beyond the count appends.
    void InsertAt(int32_t index, int32_t key, void* item);
    // Inserts at the place that keeps the keys ascending.
    void Add(int32_t key, void* item);
    void DeleteAt(int32_t index);
    // Removes an element carrying key; raises when there is none.
    void Delete(int32_t key);

    // 0, 1, 2, ... over the life of the object (handle numbers).
    int32_t NextKey() { return ++FLastKey; }

    int32_t Key(int32_t index) const { return FKeys[static_cast<size_t>(index)]; }
    void* Item(int32_t index) const { return FItems[static_cast<size_t>(index)]; }
    void*& operator[](int32_t index) { return FItems[static_cast<size_t>(index)]; }
    void* operator[](int32_t index) const { return FItems[static_cast<size_t>(index)]; }

private:
    void Resize(int32_t capacity);

    int32_t FLastKey = -1;
    int32_t FGrowDelta;
    int32_t FShrinkDelta;
    int32_t FMaxDelta;
    int32_t FCapacity = 0;
    std::vector<int32_t> FKeys;  // ascending; size = capacity
    std::vector<void*> FItems;   // parallel to FKeys
    int32_t FItemCount = 0;
};

}  // namespace qd
