#pragma once
// TIntegerArray: a growable array of signed 32-bit integers (page-number
// lists, dirty flags, directory index columns).
//
// The storage grows by a delta that doubles on every growth up to a maximum,
// so long runs of Add reallocate rarely. It shrinks only through an explicit
// SetItemCount to a smaller count, and only when the unused tail exceeds the
// shrink delta. Indexes are not checked: callers pass 0 .. ItemCount() - 1.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qd {

class TIntegerArray {
public:
    // initialCount elements, all 0; both deltas start at delta, capped by maxDelta.
    explicit TIntegerArray(int32_t initialCount = 0, int32_t maxDelta = 10, int32_t delta = 10);

    // n = 0 releases the storage. Growing beyond the capacity allocates by the
    // grow delta (at least n); shrinking below the count releases the tail only
    // when it is larger than the shrink delta. Elements that come into use
    // read 0.
    void SetItemCount(int32_t n);
    int32_t ItemCount() const { return FItemCount; }
    int32_t Capacity() const { return FCapacity; }

    void Add(int32_t value);
    // An index at or beyond the count appends.
    void Insert(int32_t index, int32_t value);
    void Delete(int32_t index);
    // Moves element `from` so that it lands before the element that stood at
    // `to` (to is an insertion position counted while the element is in place);
    // neighbours are exchanged.
    void Move(int32_t from, int32_t to);
    // Quicksort of all elements; descending when ascending is false.
    void Sort(bool ascending);

    int32_t& operator[](int32_t index) { return FItems[static_cast<size_t>(index)]; }
    int32_t operator[](int32_t index) const { return FItems[static_cast<size_t>(index)]; }
    int32_t* Data() { return FItems.data(); }
    const int32_t* Data() const { return FItems.data(); }

    // Free slot for the owner (the directory table keeps the position of the
    // last returned search result here); the array never reads it.
    int32_t Cursor() const { return FCursor; }
    void SetCursor(int32_t value) { FCursor = value; }

private:
    void Grow(int32_t n);
    void QuickSort(int32_t left, int32_t right, bool ascending);

    std::vector<int32_t> FItems;  // its size is the capacity
    int32_t FItemCount = 0;
    int32_t FCursor = 0;
    int32_t FGrowDelta;
    int32_t FShrinkDelta;
    int32_t FMaxDelta;
    int32_t FCapacity = 0;
};

}  // namespace qd
