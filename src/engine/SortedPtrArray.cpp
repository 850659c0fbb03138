/*
 * Keys and pointers sit in two parallel vectors whose length is the capacity, and only the first
 * FItemCount slots are in use. SetItemCount is the one place that grows, shrinks or frees that
 * storage, and InsertAt calls it before shifting entries up. DeleteAt only shifts entries down and
 * lowers the count, so deleting never gives memory back. FindPosition is the binary search that
 * IndexOf, Get and Add build on.
 */
#include "engine/SortedPtrArray.h"

#include <algorithm>
#include <string>

#include "platform/Exception.h"

namespace qd {

// The grow and shrink steps both start at delta and each doubles, up to maxDelta, every time it is
// used.
TSortedPtrArray::TSortedPtrArray(int32_t initialCount, int32_t maxDelta, int32_t delta)
    : FGrowDelta(delta), FShrinkDelta(delta), FMaxDelta(maxDelta) {
    SetItemCount(initialCount);
}

void TSortedPtrArray::Resize(int32_t capacity) {
    FKeys.resize(static_cast<size_t>(capacity), 0);
    FItems.resize(static_cast<size_t>(capacity), nullptr);
    FCapacity = capacity;
}

void TSortedPtrArray::SetItemCount(int32_t n) {
    // A count of zero or less frees both vectors outright, capacity included.
    if (n <= 0) {
        std::vector<int32_t>().swap(FKeys);
        std::vector<void*>().swap(FItems);
        FCapacity = 0;
        FItemCount = 0;
        return;
    }
    // Example with delta 10 and maxDelta 100: growing from empty one item at a time gives capacity
    // 20, then 60, 140 and 240. A request larger than the step is met at once, so capacity 0 with
    // n 500 gives 500.
    if (n > FCapacity) {
        FGrowDelta = static_cast<int32_t>(std::min<int64_t>(2 * int64_t(FGrowDelta), FMaxDelta));
        Resize(static_cast<int32_t>(std::max<int64_t>(int64_t(FCapacity) + FGrowDelta, n)));
    } else if (n < FItemCount && FShrinkDelta < FCapacity - n) {
        FShrinkDelta =
            static_cast<int32_t>(std::min<int64_t>(2 * int64_t(FShrinkDelta), FMaxDelta));
        Resize(n);
        FKeys.shrink_to_fit();
        FItems.shrink_to_fit();
    }
    // Slots kept from an earlier, larger count must not leak old values.
    if (n > FItemCount) {
        std::fill(FKeys.begin() + FItemCount, FKeys.begin() + n, 0);
        std::fill(FItems.begin() + FItemCount, FItems.begin() + n, nullptr);
    }
    FItemCount = n;
}

int32_t TSortedPtrArray::FindPosition(int32_t key) const {
    // Binary search for the first key not below `key`: an equal key when there
    // is one, otherwise the insertion point.
    int32_t lo = 0;
    int32_t hi = FItemCount;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (FKeys[static_cast<size_t>(mid)] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int32_t TSortedPtrArray::IndexOf(int32_t key) const {
    const int32_t p = FindPosition(key);
    if (p >= 0 && p < FItemCount && FKeys[static_cast<size_t>(p)] == key) return p;
    return -1;
}

void* TSortedPtrArray::Get(int32_t key) const {
    const int32_t p = IndexOf(key);
    return p < 0 ? nullptr : FItems[static_cast<size_t>(p)];
}

void TSortedPtrArray::InsertAt(int32_t index, int32_t key, void* item) {
    SetItemCount(FItemCount + 1);
    const int32_t last = FItemCount - 1;
    // Entries from index up to the old end move one slot right into the slot SetItemCount has just
    // cleared.
    if (index < last) {
        std::copy_backward(FKeys.begin() + index, FKeys.begin() + last, FKeys.begin() + FItemCount);
        std::copy_backward(FItems.begin() + index, FItems.begin() + last,
                           FItems.begin() + FItemCount);
    } else {
        index = last;
    }
    FKeys[static_cast<size_t>(index)] = key;
    FItems[static_cast<size_t>(index)] = item;
}

void TSortedPtrArray::Add(int32_t key, void* item) {
    int32_t position;
    if (FItemCount == 0)
        position = 0;
    else if (FItemCount == 1)
        position = key >= FKeys[0] ? 1 : 0;
    else
        position = FindPosition(key);
    InsertAt(position, key, item);
}

void TSortedPtrArray::DeleteAt(int32_t index) {
    // The vacated last slot keeps its old values until a later growth through SetItemCount clears
    // it.
    std::copy(FKeys.begin() + index + 1, FKeys.begin() + FItemCount, FKeys.begin() + index);
    std::copy(FItems.begin() + index + 1, FItems.begin() + FItemCount, FItems.begin() + index);
    --FItemCount;
}

void TSortedPtrArray::Delete(int32_t key) {
    if (FItemCount == 0) throw Exception("TSortedPtrArray.Delete - no elements in array!");
    // A single element is removed without a search, but only under its own key.
    const int32_t index = FItemCount == 1 ? (FKeys[0] == key ? 0 : -1) : IndexOf(key);
    if (index < 0)
        throw Exception("TSortedPtrArray.Delete - element not found, key = " +
                        std::to_string(key) + ", itemCount = " + std::to_string(FItemCount) + "!");
    DeleteAt(index);
}

}  // namespace qd
