#pragma once
// Emptied containers kept per thread for their capacity: a query's datagram and
// the lists that carry a batch are taken here and given back once sent, so that
// the next query fills the same memory instead of asking the heap. Each thread
// keeps at most MaxKept of a kind, and none larger than MaxCapacity elements: by
// default a byte buffer no larger than a classic DNS datagram (512 bytes, the room a
// query's buffer is made with) and a list of no more than 64 entries (a batch's, with
// room to spare). What a burst, a large reply or a hostile datagram made larger is
// freed as usual, not pinned in every thread's spares for good; and once a burst is
// over (BlockPool::releaseFree) the thread's spares go too. A container given back
// on another thread than the one that took it joins that thread's spares.
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/BlockPool.hpp"

namespace platform {

inline constexpr std::size_t kKeptBufferBytes = 512;
inline constexpr std::size_t kKeptListEntries = 64;

template <typename Container>
inline constexpr std::size_t kKeptCapacity = sizeof(typename Container::value_type) == 1 ? kKeptBufferBytes
                                                                                         : kKeptListEntries;

template <typename Container, std::size_t MaxKept = 256, std::size_t MaxCapacity = kKeptCapacity<Container>>
class Recycled {
public:
    static constexpr std::size_t kMaxCapacity = MaxCapacity;

    // An empty container, with the capacity of one given back earlier when there is one.
    static Container take() {
        auto* spares = threadSpares();
        if (!spares || spares->empty()) return Container();
        Container container = std::move(spares->back());
        spares->pop_back();
        return container;
    }
    // Keeps `container`'s memory for a later take(), or frees it now; either way
    // `container` is left empty.
    static void give(Container&& container) {
        Container given = std::move(container);
        container = Container();
        if (given.capacity() == 0 || given.capacity() > MaxCapacity) return;
        auto* spares = threadSpares();
        if (!spares || spares->size() >= MaxKept) return;
        given.clear();
        spares->push_back(std::move(given));
    }
    // Spares this thread keeps (tests).
    static std::size_t kept() {
        auto* spares = threadSpares();
        return spares ? spares->size() : 0;
    }

private:
    struct Spares {
        Spares() {
            list.reserve(MaxKept);
            alive = true;
        }
        ~Spares() { alive = false; }
        std::vector<Container> list;
        // False once the thread's own objects are being destroyed: a container given
        // back by another's destructor then is simply freed.
        static inline thread_local bool alive = false;
    };
    static std::vector<Container>* threadSpares() {
        if (!Spares::alive && sparesMade()) return nullptr;
        thread_local Spares spares;
        if (!sparesMade()) {
            sparesMade() = true;
            // A burst's end (BlockPool::releaseFree) frees what the thread keeps.
            BlockPool::onRelease(&releaseSpares, nullptr);
        }
        return Spares::alive ? &spares.list : nullptr;
    }
    static void releaseSpares(void*) noexcept {
        if (auto* spares = threadSpares()) spares->clear();
    }
    static bool& sparesMade() {
        thread_local bool made = false;
        return made;
    }
};

// Gives back each datagram of `datagrams`, then the list itself. The list is taken as an rvalue
// only: an lvalue is refused by give() rather than emptied behind its owner's back.
template <typename DatagramList>
void recycleAll(DatagramList&& datagrams) {
    using Datagram = typename std::decay_t<DatagramList>::value_type;
    for (auto& datagram : datagrams) Recycled<Datagram>::give(std::move(datagram));
    Recycled<std::decay_t<DatagramList>>::give(std::forward<DatagramList>(datagrams));
}

}  // namespace platform
