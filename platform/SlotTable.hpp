#pragma once
// A table of values reached by handle: a slot's index and the slot's generation.
// Erasing a value moves its slot's generation on, so a handle kept past its value's
// end (a completion that comes late, work posted for an object that has gone) finds
// nothing, even once the slot holds another value; a generation comes back to the
// same slot only after the counter wraps. Freed slots are reused last-freed first, so
// a table that has reached its size makes no allocation to insert.
//
// Values move when the table grows: keep what must not move behind a pointer.
// Thread-confined: the owner's thread alone touches a table (no lock, no atomics).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

template <class Generation = std::uint32_t>
struct BasicSlotHandle {
    std::uint32_t index = 0;
    Generation generation = 0;  // zero: no slot's, the empty handle
    explicit operator bool() const { return generation != 0; }
    friend bool operator==(const BasicSlotHandle&, const BasicSlotHandle&) = default;
};
using SlotHandle = BasicSlotHandle<>;

template <class T, class Generation = std::uint32_t>
class SlotTable {
public:
    using Handle = BasicSlotHandle<Generation>;

    template <class... Args>
    Handle emplace(Args&&... args) {
        std::uint32_t index;
        if (free_.empty()) {
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        } else {
            index = free_.back();
            free_.pop_back();
        }
        Slot& slot = slots_[index];
        slot.value.emplace(std::forward<Args>(args)...);
        return Handle{index, slot.generation};
    }
    Handle insert(T value) { return emplace(std::move(value)); }

    // The value `handle` names, or null once it has been erased (or never was).
    T* get(Handle handle) {
        if (handle.index >= slots_.size()) return nullptr;
        Slot& slot = slots_[handle.index];
        return slot.generation == handle.generation && slot.value ? &*slot.value : nullptr;
    }
    const T* get(Handle handle) const { return const_cast<SlotTable&>(*this).get(handle); }
    // For a table of pointers: the pointer `handle` names, or null.
    T find(Handle handle) const requires std::is_pointer_v<T> {
        const T* found = get(handle);
        return found ? *found : nullptr;
    }

    // Destroys the value `handle` names; false when there is none. The value goes
    // once its slot is free, so its destructor may use the table.
    bool erase(Handle handle) {
        T* value = get(handle);
        if (!value) return false;
        [[maybe_unused]] T gone = std::move(*value);
        Slot& slot = slots_[handle.index];
        slot.value.reset();
        if (++slot.generation == 0) slot.generation = 1;  // zero names no slot
        free_.push_back(handle.index);
        return true;
    }

    // Values held now.
    std::size_t size() const { return slots_.size() - free_.size(); }

    // Calls visit(value, handle) for each value, in slot order. The visit may insert
    // or erase: a value erased before its turn is not visited, one inserted into a
    // slot not yet reached is.
    template <class Visit>
    void forEach(Visit&& visit) {
        for (std::uint32_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (slot.value) visit(*slot.value, Handle{i, slot.generation});
        }
    }

private:
    struct Slot {
        std::optional<T> value;
        Generation generation = 1;
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace platform
