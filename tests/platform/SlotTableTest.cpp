#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/SlotTable.hpp"

namespace slot_table_test {

using Table = platform::SlotTable<std::string>;
using Handle = Table::Handle;

void staleAfterErase() {
    Table table;
    const Handle handle = table.insert("a");
    ASSERT_TRUE(table.erase(handle));
    EXPECT_EQ(table.get(handle), nullptr);
    EXPECT_EQ(table.size(), 0u);
}

void staleAfterItsIndexIsReused() {
    Table table;
    const Handle old = table.insert("a");
    table.erase(old);
    const Handle next = table.insert("b");
    EXPECT_EQ(next.index, old.index) << "the freed slot is reused";
    EXPECT_NE(next.generation, old.generation);
    EXPECT_EQ(table.get(old), nullptr);
    ASSERT_NE(table.get(next), nullptr);
    EXPECT_EQ(*table.get(next), "b");
    EXPECT_FALSE(table.erase(old)) << "a stale handle erases nothing";
    EXPECT_NE(table.get(next), nullptr);
}

void generationWrapsPastZero() {
    // A small counter: each of its non-zero values once before the first comes back.
    platform::SlotTable<int, std::uint8_t> table;
    const auto first = table.insert(0);
    table.erase(first);
    for (int i = 1; i < 255; ++i) {
        const auto handle = table.insert(i);
        EXPECT_NE(handle.generation, 0) << "zero is the empty handle's";
        EXPECT_NE(handle.generation, first.generation) << "reused before the wrap, at " << i;
        table.erase(handle);
    }
    const auto wrapped = table.insert(255);
    EXPECT_EQ(wrapped.index, first.index);
    EXPECT_EQ(wrapped.generation, first.generation) << "the generation comes back only after 255 erases";
}

void emptyHandleFindsNothing() {
    platform::SlotTable<int*> table;
    int value = 1;
    table.insert(&value);  // index 0, the empty handle's index
    const platform::SlotTable<int*>::Handle empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(table.get(empty), nullptr);
    EXPECT_EQ(table.find(empty), nullptr);
    EXPECT_FALSE(table.erase(empty));
    EXPECT_EQ(table.size(), 1u);
}

void eraseTwiceFreesOnce() {
    Table table;
    const Handle handle = table.insert("a");
    EXPECT_TRUE(table.erase(handle));
    EXPECT_FALSE(table.erase(handle));
    const Handle b = table.insert("b");
    const Handle c = table.insert("c");
    EXPECT_NE(b.index, c.index) << "one slot handed out twice";
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(*table.get(b), "b");
}

void iterationAfterErasesInSlotOrder() {
    Table table;
    std::vector<Handle> handles;
    for (const char* name : {"a", "b", "c", "d", "e"}) handles.push_back(table.insert(name));
    table.erase(handles[1]);
    table.erase(handles[3]);
    std::string seen;
    table.forEach([&](std::string& value, Handle handle) {
        seen += value;
        EXPECT_EQ(table.get(handle), &value);
    });
    EXPECT_EQ(seen, "ace");
}

void eraseDuringIteration() {
    // A visit that ends its own value and a later one (a sweep that ends flows).
    Table table;
    std::vector<Handle> handles;
    for (const char* name : {"a", "b", "c", "d"}) handles.push_back(table.insert(name));
    std::string seen;
    table.forEach([&](std::string& value, Handle handle) {
        seen += value;
        if (value == "b") {
            table.erase(handle);
            table.erase(handles[2]);
        }
    });
    EXPECT_EQ(seen, "abd");
    EXPECT_EQ(table.size(), 2u);
}

void destroyedOnceItsSlotIsFree() {
    // A value whose end looks itself up in its table, as a flow's end may.
    struct Probe {
        platform::SlotTable<Probe>* table = nullptr;
        platform::SlotTable<Probe>::Handle self;
        bool* foundItself = nullptr;
        Probe() = default;
        Probe(Probe&& other) noexcept
            : table(other.table), self(other.self), foundItself(std::exchange(other.foundItself, nullptr)) {}
        ~Probe() {
            if (foundItself) *foundItself = table->get(self) != nullptr;
        }
    };
    platform::SlotTable<Probe> table;
    bool foundItself = true;
    const auto handle = table.emplace();
    auto& probe = *table.get(handle);
    probe.table = &table;
    probe.self = handle;
    probe.foundItself = &foundItself;
    table.erase(handle);
    EXPECT_FALSE(foundItself);
}

void manyInsertsAndErasesReuseFreedSlots() {
    Table table;
    std::map<std::uint32_t, std::pair<Handle, std::string>> live;  // by index
    std::vector<Handle> stale;
    std::uint32_t seed = 7;
    std::size_t peak = 0;
    for (int step = 0; step < 5000; ++step) {
        seed = seed * 1103515245u + 12345u;
        if (live.empty() || (seed >> 16) % 3 != 0) {
            const std::string value = std::to_string(step);
            const Handle handle = table.insert(value);
            ASSERT_EQ(live.count(handle.index), 0u) << "a live slot handed out again";
            live[handle.index] = {handle, value};
        } else {
            auto it = std::next(live.begin(), static_cast<long>((seed >> 8) % live.size()));
            ASSERT_TRUE(table.erase(it->second.first));
            stale.push_back(it->second.first);
            live.erase(it);
        }
        peak = std::max(peak, live.size());
        // New slots only once every slot is taken: no index beyond the most ever live.
        if (!live.empty()) {
            ASSERT_LT(live.rbegin()->first, peak) << "a freed slot was passed over";
        }
    }
    EXPECT_EQ(table.size(), live.size());
    for (const auto& [index, entry] : live) EXPECT_EQ(*table.get(entry.first), entry.second);
    for (const Handle& handle : stale) EXPECT_EQ(table.get(handle), nullptr);
}

struct SlotTableCase {
    const char* name;
    void (*run)();
};

class SlotTableTest : public ::testing::TestWithParam<SlotTableCase> {};

TEST_P(SlotTableTest, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SlotTableTest,
    ::testing::Values(SlotTableCase{"StaleAfterErase", staleAfterErase},
                      SlotTableCase{"StaleAfterItsIndexIsReused", staleAfterItsIndexIsReused},
                      SlotTableCase{"GenerationWrapsPastZero", generationWrapsPastZero},
                      SlotTableCase{"EmptyHandleFindsNothing", emptyHandleFindsNothing},
                      SlotTableCase{"EraseTwiceFreesOnce", eraseTwiceFreesOnce},
                      SlotTableCase{"IterationAfterErasesInSlotOrder", iterationAfterErasesInSlotOrder},
                      SlotTableCase{"EraseDuringIteration", eraseDuringIteration},
                      SlotTableCase{"DestroyedOnceItsSlotIsFree", destroyedOnceItsSlotIsFree},
                      SlotTableCase{"ManyInsertsAndErasesReuseFreedSlots",
                                    manyInsertsAndErasesReuseFreedSlots}),
    [](const ::testing::TestParamInfo<SlotTableCase>& info) { return std::string(info.param.name); });

}  // namespace slot_table_test
