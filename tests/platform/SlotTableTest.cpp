/*
 * Checks platform::SlotTable, whose handles pair a slot index with a generation, so that a handle
 * stops working once its value is erased, even after the slot is reused. Each check is a plain
 * function, and one parameterised suite at the bottom runs them all by name. The cases cover stale
 * handles, generation wrap-around with an 8-bit counter, empty and out-of-range handles, erasing
 * twice, erasing during forEach, and the order in which freed slots are handed out again. ASSERT
 * inside a check returns only from that function.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SlotTable.hpp"

namespace slot_table_test {

using Table = platform::SlotTable<std::string>;
using Handle = Table::Handle;

void staleAfterEraseAndAfterReuse() {
    Table table;
    const Handle old = table.insert("a");
    ASSERT_TRUE(table.erase(old));
    EXPECT_EQ(table.get(old), nullptr);
    const Handle next = table.insert("b");
    // The slot is reused with a new generation, so the old handle fails both get and erase while
    // the new value stays reachable.
    EXPECT_EQ(next.index, old.index) << "the freed slot is reused";
    EXPECT_EQ(table.get(old), nullptr);
    EXPECT_FALSE(table.erase(old)) << "a stale handle erased the slot's new value";
    EXPECT_EQ(*table.get(next), "b");
}

void generationWrapsPastZero() {
    // A small counter: each non-zero value once before the first comes back.
    platform::SlotTable<int, std::uint8_t> table;
    const auto first = table.insert(0);
    table.erase(first);
    for (int i = 1; i < 255; ++i) {
        const auto handle = table.insert(i);
        // Every handle here lands in slot 0, so the generation alone tells them apart.
        ASSERT_TRUE(handle.generation != 0 && handle.generation != first.generation) << i;
        table.erase(handle);
    }
    // 255 inserts have now used each non-zero 8-bit generation once; the next wraps back past zero
    // to the first handle's generation, and the whole handle compares equal.
    EXPECT_EQ(table.insert(255), first);
}

void emptyHandleFindsNothing() {
    platform::SlotTable<int*> table;
    int value = 1;
    table.insert(&value);  // in slot 0, the empty handle's index
    // The empty handle names slot 0, which holds a live value, so only its generation can make
    // find and erase fail.
    EXPECT_EQ(table.find({}), nullptr);
    EXPECT_FALSE(table.erase({}));
}

// No slot at all, and one just past the last: nothing is read there.
void handlesOutsideTheTableFindNothing() {
    platform::SlotTable<int*> never;
    EXPECT_EQ(never.find({}), nullptr);
    EXPECT_FALSE(never.erase({}));
    platform::SlotTable<int*> one;
    int value = 1;
    const auto held = one.insert(&value);
    // Index 1 of a one-slot table with a real generation: only a bounds check can reject it.
    const platform::SlotHandle past{held.index + 1, held.generation};
    EXPECT_EQ(one.find(past), nullptr);
    EXPECT_FALSE(one.erase(past));
    EXPECT_EQ(one.find(held), &value);
}

void eraseTwiceFreesOnce() {
    Table table;
    const Handle handle = table.insert("a");
    table.erase(handle);
    EXPECT_FALSE(table.erase(handle));
    // Had the second erase freed slot 0 again, the next two inserts would both get it.
    EXPECT_NE(table.insert("b").index, table.insert("c").index) << "one slot handed out twice";
}

void iterationSkipsErasedAndErasesDuringIt() {
    // A visit may end values, its own and later ones (an idle sweep ends flows).
    Table table;
    std::vector<Handle> handles;
    for (const char* name : {"a", "b", "c", "d", "e"}) handles.push_back(table.insert(name));
    table.erase(handles[1]);
    std::string seen;
    table.forEach([&](std::string& value, Handle handle) {
        seen += value;
        // Only the visit of "c" erases: it removes itself and "d", which has not been visited yet.
        if (value != "c") return;
        table.erase(handle);
        table.erase(handles[3]);
    });
    // "b" was erased before the loop and "d" during it, so only a, c and e are visited, and a and
    // e remain.
    EXPECT_EQ(seen, "ace");
    EXPECT_EQ(table.size(), 2u);
}

void manyInsertsAndErasesReuseFreedSlots() {
    Table table;
    std::vector<Handle> first;
    for (int i = 0; i < 1000; ++i) first.push_back(table.insert(std::to_string(i)));
    for (std::size_t i = 0; i < first.size(); i += 2) table.erase(first[i]);
    // The freed slots come back last freed first, and only then a new one.
    for (std::size_t i = first.size(); i >= 2; i -= 2)
        EXPECT_EQ(table.insert("again").index, first[i - 2].index);
    // With all 500 freed slots refilled, the next insert appends at index 1000.
    EXPECT_EQ(table.insert("new").index, first.size());
    for (std::size_t i = 0; i < first.size(); i += 2) EXPECT_EQ(table.get(first[i]), nullptr);
    // 500 survivors, 500 reused slots and one new slot give 1001.
    EXPECT_EQ(table.size(), first.size() + 1);
}

struct SlotTableCase {
    const char* name;
    void (*run)();
};

class SlotTableTest : public ::testing::TestWithParam<SlotTableCase> {};

// Each row's function makes its own checks; this test only calls it.
TEST_P(SlotTableTest, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SlotTableTest,
    ::testing::Values(
        SlotTableCase{"StaleAfterEraseAndAfterReuse", staleAfterEraseAndAfterReuse},
        SlotTableCase{"GenerationWrapsPastZero", generationWrapsPastZero},
        SlotTableCase{"EmptyHandleFindsNothing", emptyHandleFindsNothing},
        SlotTableCase{"HandlesOutsideTheTableFindNothing", handlesOutsideTheTableFindNothing},
        SlotTableCase{"EraseTwiceFreesOnce", eraseTwiceFreesOnce},
        SlotTableCase{"IterationSkipsErasedAndErasesDuringIt", iterationSkipsErasedAndErasesDuringIt},
        SlotTableCase{"ManyInsertsAndErasesReuseFreedSlots", manyInsertsAndErasesReuseFreedSlots}),
    [](const ::testing::TestParamInfo<SlotTableCase>& info) { return std::string(info.param.name); });

}  // namespace slot_table_test
