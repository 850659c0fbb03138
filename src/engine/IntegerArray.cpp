#include "engine/IntegerArray.h"

#include <algorithm>
#include <utility>

namespace qd {

namespace {

// Three-way comparison of the sort: sign(x - y), reversed for descending order.
inline int Compare(int32_t x, int32_t y, bool ascending) {
    const int c = (x > y) - (x < y);
    return ascending ? c : -c;
}

}  // namespace

TIntegerArray::TIntegerArray(int32_t initialCount, int32_t maxDelta, int32_t delta)
    : FGrowDelta(delta), FShrinkDelta(delta), FMaxDelta(maxDelta) {
    SetItemCount(initialCount);
}

void TIntegerArray::Grow(int32_t n) {
    FGrowDelta = static_cast<int32_t>(std::min<int64_t>(2 * int64_t(FGrowDelta), FMaxDelta));
    const int32_t capacity =
        static_cast<int32_t>(std::max<int64_t>(int64_t(FCapacity) + FGrowDelta, n));
    FItems.resize(static_cast<size_t>(capacity), 0);
    FCapacity = capacity;
}

void TIntegerArray::SetItemCount(int32_t n) {
    if (n <= 0) {
        std::vector<int32_t>().swap(FItems);
        FCapacity = 0;
        FItemCount = 0;
        return;
    }
    if (n > FCapacity) {
        Grow(n);
    } else if (n < FItemCount && FShrinkDelta < FCapacity - n) {
        FShrinkDelta =
            static_cast<int32_t>(std::min<int64_t>(2 * int64_t(FShrinkDelta), FMaxDelta));
        FItems.resize(static_cast<size_t>(n));
        FItems.shrink_to_fit();
        FCapacity = n;
    }
    // Slots kept from an earlier, larger count must not leak old values.
    if (n > FItemCount) std::fill(FItems.begin() + FItemCount, FItems.begin() + n, 0);
    FItemCount = n;
}

void TIntegerArray::Add(int32_t value) {
    SetItemCount(FItemCount + 1);
    FItems[static_cast<size_t>(FItemCount - 1)] = value;
}

void TIntegerArray::Insert(int32_t index, int32_t value) {
    SetItemCount(FItemCount + 1);
    if (index < FItemCount - 1) {
        std::copy_backward(FItems.begin() + index, FItems.begin() + (FItemCount - 1),
                           FItems.begin() + FItemCount);
        FItems[static_cast<size_t>(index)] = value;
    } else {
        FItems[static_cast<size_t>(FItemCount - 1)] = value;
    }
}

void TIntegerArray::Delete(int32_t index) {
    std::copy(FItems.begin() + index + 1, FItems.begin() + FItemCount, FItems.begin() + index);
    --FItemCount;
}

void TIntegerArray::Move(int32_t from, int32_t to) {
    if (to == from) return;
    auto at = [this](int32_t i) { return FItems.begin() + i; };
    if (to == from + 1 || to == from - 1) {
        std::swap(FItems[static_cast<size_t>(from)], FItems[static_cast<size_t>(to)]);
    } else if (to < from) {
        // [to .. from - 1] move up by one; the element lands at `to`.
        std::rotate(at(to), at(from), at(from + 1));
    } else {
        // [from + 1 .. to - 1] move down by one; the element lands at `to - 1`.
        std::rotate(at(from), at(from + 1), at(to));
    }
}

void TIntegerArray::Sort(bool ascending) {
    if (FItemCount < 2) return;
    QuickSort(0, FItemCount - 1, ascending);
}

void TIntegerArray::QuickSort(int32_t left, int32_t right, bool ascending) {
    // Hoare partition around the middle element. The smaller part is sorted
    // by recursion and the larger one by the loop, which keeps the stack depth
    // logarithmic whatever the input.
    while (left < right) {
        const int32_t pivot = FItems[static_cast<size_t>(left + (right - left) / 2)];
        int32_t i = left;
        int32_t j = right;
        do {
            while (Compare(FItems[static_cast<size_t>(i)], pivot, ascending) < 0 && i < right) ++i;
            while (Compare(FItems[static_cast<size_t>(j)], pivot, ascending) > 0 && j > 0) --j;
            if (i <= j) {
                std::swap(FItems[static_cast<size_t>(i)], FItems[static_cast<size_t>(j)]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j - left < right - i) {
            if (left < j) QuickSort(left, j, ascending);
            left = i;
        } else {
            if (i < right) QuickSort(i, right, ascending);
            right = j;
        }
    }
}

}  // namespace qd
