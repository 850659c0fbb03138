/*
 * Exercises TIntegerArray, a growable array of int32 values. It covers how capacity grows by a
 * doubling delta capped at a maximum, and how it shrinks only once the unused tail passes a shrink
 * delta. It also covers inserting, deleting and moving elements, sorting in both directions, and a
 * cursor the array stores but never adjusts. Contents and Of convert between the array and
 * std::vector, so each test compares whole contents with one EXPECT_EQ.
 */
#include "engine/IntegerArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace qd {
namespace {

// Reads only elements 0 to ItemCount()-1 through operator[], so storage beyond the count (see the
// last sort test) never shows up in a comparison.
std::vector<int32_t> Contents(const TIntegerArray& a) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < a.ItemCount(); ++i) v.push_back(a[i]);
    return v;
}

// Builds the array by repeated Add, so its capacity follows the normal growth steps rather than
// being sized once to the final count.
TIntegerArray Of(const std::vector<int32_t>& values) {
    TIntegerArray a;
    for (int32_t v : values) a.Add(v);
    return a;
}

// Capacities seen after each growth while adding `adds` elements.
std::vector<int32_t> CapacitySteps(int32_t maxDelta, int32_t delta, int adds) {
    TIntegerArray a(0, maxDelta, delta);
    std::vector<int32_t> steps;
    for (int i = 0; i < adds; ++i) {
        const int32_t before = a.Capacity();
        a.Add(i);
        // A step is recorded only when Add actually reallocated, so the result lists each new
        // capacity once.
        if (a.Capacity() != before) steps.push_back(a.Capacity());
    }
    return steps;
}

TEST(IntegerArrayGrowth, DeltaDoublesUpToTheMaximum) {
    // Delta 10 doubles to 20 but is capped at the maximum 10, so capacity rises by 10 each time:
    // 10, 20, 30.
    EXPECT_EQ(CapacitySteps(10, 10, 21), (std::vector<int32_t>{10, 20, 30}));
    // The first growth uses the doubled delta 20; the next doubling to 40 is capped at 25, giving
    // 45 and then 70.
    EXPECT_EQ(CapacitySteps(25, 10, 46), (std::vector<int32_t>{20, 45, 70}));
    // From delta 1 the step doubles to 2, 4, 8, giving capacities 2, 6, 14; the cap of 10 is not
    // reached yet.
    EXPECT_EQ(CapacitySteps(10, 1, 13), (std::vector<int32_t>{2, 6, 14}));
}

TEST(IntegerArrayGrowth, CreateWithInitialCountGivesZeros) {
    TIntegerArray a(5, 10, 1);
    EXPECT_EQ(a.ItemCount(), 5);
    EXPECT_EQ(a.Capacity(), 5);  // max(0 + 2, 5)
    EXPECT_EQ(Contents(a), (std::vector<int32_t>(5, 0)));
    // The cursor starts at zero whatever the initial count.
    EXPECT_EQ(a.Cursor(), 0);
}

TEST(IntegerArrayGrowth, JumpBeyondDeltaTakesTheRequestedCount) {
    TIntegerArray a(0, 10, 10);
    // 37 is more than capacity plus delta, so the array grows to exactly 37 instead of stepping by
    // the delta.
    a.SetItemCount(37);
    EXPECT_EQ(a.Capacity(), 37);
    a.Add(1);
    // The next Add grows by the capped delta: 37 + 10.
    EXPECT_EQ(a.Capacity(), 47);
}

TEST(IntegerArrayGrowth, SetItemCountZeroReleasesStorage) {
    TIntegerArray a(0, 10, 10);
    for (int i = 0; i < 25; ++i) a.Add(i);
    // 25 Adds with delta 10 pass through capacities 10, 20, 30.
    ASSERT_EQ(a.Capacity(), 30);
    a.SetItemCount(0);
    EXPECT_EQ(a.ItemCount(), 0);
    EXPECT_EQ(a.Capacity(), 0);
    a.Add(7);
    // Once storage is freed, growth starts over from zero, and the first Add reserves the capped
    // delta, 10.
    EXPECT_EQ(a.Capacity(), 10);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{7}));
}

TEST(IntegerArrayGrowth, ShrinksOnlyWhenTheUnusedTailExceedsTheShrinkDelta) {
    TIntegerArray a(0, 40, 5);
    a.SetItemCount(30);
    ASSERT_EQ(a.Capacity(), 30);

    a.SetItemCount(26);  // tail 4 <= shrink delta 5: storage stays
    EXPECT_EQ(a.Capacity(), 30);
    EXPECT_EQ(a.ItemCount(), 26);

    a.SetItemCount(20);  // tail 10 > 5: shrink to 20, shrink delta becomes 10
    EXPECT_EQ(a.Capacity(), 20);

    a.SetItemCount(12);  // tail 8 <= 10: stays
    EXPECT_EQ(a.Capacity(), 20);
    a.SetItemCount(9);   // tail 11 > 10: shrink
    EXPECT_EQ(a.Capacity(), 9);
    EXPECT_EQ(a.ItemCount(), 9);
}

TEST(IntegerArrayGrowth, DeleteNeverShrinksStorage) {
    TIntegerArray a(0, 10, 1);
    for (int i = 0; i < 14; ++i) a.Add(i);
    const int32_t capacity = a.Capacity();
    while (a.ItemCount() > 0) a.Delete(0);
    EXPECT_EQ(a.Capacity(), capacity);
}

TEST(IntegerArrayGrowth, ElementsComingBackIntoUseReadZero) {
    TIntegerArray a(0, 10, 10);
    for (int i = 1; i <= 6; ++i) a.Add(i);
    a.SetItemCount(3);  // storage stays
    ASSERT_EQ(a.Capacity(), 10);
    a.SetItemCount(6);
    // Raising the count again zeroes the slots that come back into use, instead of exposing the 4,
    // 5, 6 still in storage.
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{1, 2, 3, 0, 0, 0}));
}

TEST(IntegerArrayEdit, InsertAtFrontMiddleAndEnd) {
    TIntegerArray a = Of({10, 20, 30});
    a.Insert(0, 5);
    // Positions refer to the array after the previous insert, so 15 lands between 10 and 20.
    a.Insert(2, 15);
    a.Insert(5, 40);    // index = old count appends
    a.Insert(100, 50);  // beyond the count appends as well
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{5, 10, 15, 20, 30, 40, 50}));
}

TEST(IntegerArrayEdit, InsertIntoEmptyArray) {
    TIntegerArray a;
    a.Insert(0, 3);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{3}));
}

TEST(IntegerArrayEdit, DeleteFirstMiddleLast) {
    TIntegerArray a = Of({1, 2, 3, 4, 5});
    a.Delete(0);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{2, 3, 4, 5}));
    a.Delete(1);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{2, 4, 5}));
    a.Delete(2);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{2, 4}));
}

struct MoveCase {
    int32_t from;
    int32_t to;
    std::vector<int32_t> expected;
};

// Lets gtest print a failing parameter as Move(from, to) instead of raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << "Move(" << c.from << ", " << c.to << ")"; }

class IntegerArrayMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(IntegerArrayMove, OnFourElements) {
    TIntegerArray a = Of({10, 20, 30, 40});
    a.Move(GetParam().from, GetParam().to);
    EXPECT_EQ(Contents(a), GetParam().expected);
}

// A forward move places the element before the one that was at `to`: Move(0, 3) takes out 10 and
// reinserts it at index 2, ahead of 40. A backward move places it at `to` itself, as Move(3, 0)
// shows. Move(1, 2) and Move(2, 1) therefore give the same result, and from == to changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerArrayMove,
    ::testing::Values(MoveCase{0, 3, {20, 30, 10, 40}}, MoveCase{3, 0, {40, 10, 20, 30}},
                      MoveCase{1, 2, {10, 30, 20, 40}}, MoveCase{2, 1, {10, 30, 20, 40}},
                      MoveCase{2, 2, {10, 20, 30, 40}}, MoveCase{0, 2, {20, 10, 30, 40}},
                      MoveCase{3, 1, {10, 40, 20, 30}}, MoveCase{1, 3, {10, 30, 20, 40}}));

TEST(IntegerArraySort, SmallCasesBothDirections) {
    TIntegerArray a = Of({3, 1, 2});
    a.Sort(false);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{3, 2, 1}));
    a.Sort(true);
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{1, 2, 3}));

    TIntegerArray one = Of({9});
    one.Sort(true);
    EXPECT_EQ(Contents(one), (std::vector<int32_t>{9}));
    TIntegerArray none;
    none.Sort(false);
    EXPECT_EQ(none.ItemCount(), 0);
}

TEST(IntegerArraySort, ExtremeValuesCompareWithoutOverflow) {
    // Both extremes appear twice; ordering them by subtracting values would overflow for INT32_MAX
    // against INT32_MIN.
    TIntegerArray a = Of({INT32_MAX, INT32_MIN, 0, -1, INT32_MAX, 1, INT32_MIN});
    a.Sort(true);
    EXPECT_EQ(Contents(a),
              (std::vector<int32_t>{INT32_MIN, INT32_MIN, -1, 0, 1, INT32_MAX, INT32_MAX}));
    a.Sort(false);
    EXPECT_EQ(Contents(a),
              (std::vector<int32_t>{INT32_MAX, INT32_MAX, 1, 0, -1, INT32_MIN, INT32_MIN}));
}

TEST(IntegerArraySort, MatchesStdSortOnRandomAndPatternedInput) {
    // A fixed seed gives the same inputs on every run, so a failure reproduces.
    std::mt19937 rng(1234);
    std::vector<std::vector<int32_t>> inputs;
    for (int n : {2, 3, 7, 64, 1000, 5000}) {
        std::vector<int32_t> random(n), few(n), sorted(n), reversed(n), organ(n);
        std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX), small(0, 3);
        for (int i = 0; i < n; ++i) {
            random[i] = any(rng);
            few[i] = small(rng);
            sorted[i] = i;
            reversed[i] = n - i;
            // Organ-pipe input rises to n/2 and falls back. Together with the sorted, reversed,
            // few-distinct and all-equal inputs, it checks the sort beyond random data.
            organ[i] = i < n / 2 ? i : n - i;
        }
        inputs.insert(inputs.end(), {random, few, sorted, reversed, organ,
                                     std::vector<int32_t>(n, 42)});
    }
    for (const auto& input : inputs) {
        for (bool ascending : {true, false}) {
            TIntegerArray a = Of(input);
            a.Sort(ascending);
            std::vector<int32_t> expected = input;
            if (ascending)
                std::sort(expected.begin(), expected.end());
            else
                std::sort(expected.begin(), expected.end(), std::greater<int32_t>());
            // ASSERT stops at the first mismatch, and the message names the size and direction of
            // that input.
            ASSERT_EQ(Contents(a), expected) << "n = " << input.size() << " asc = " << ascending;
        }
    }
}

TEST(IntegerArraySort, LeavesElementsBeyondTheCountAlone) {
    TIntegerArray a(0, 10, 10);
    for (int32_t v : {5, 4, 3, 2, 1}) a.Add(v);
    a.SetItemCount(3);  // capacity stays 10; slots 3 and 4 still hold 2, 1
    a.Sort(true);
    // Only the first three slots are sorted; the stale 2 and 1 in slots 3 and 4 must not be drawn
    // into the range.
    EXPECT_EQ(Contents(a), (std::vector<int32_t>{3, 4, 5}));
}

TEST(IntegerArrayCursor, IsKeptForTheOwner) {
    TIntegerArray a = Of({1, 2});
    a.SetCursor(1);
    a.Add(3);
    a.Delete(0);
    // Add and Delete(0) leave the cursor alone, even though deleting index 0 shifts the element it
    // pointed at.
    EXPECT_EQ(a.Cursor(), 1);
}

}  // namespace
}  // namespace qd
