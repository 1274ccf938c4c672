#pragma once
// Anonymous memory for receive buffers that a large datagram may fill now and then: its
// pages become resident only once written, and the pages written beyond what a buffer
// usually holds go back to the system once read (the next write finds zeroed pages), so
// that a burst of large datagrams does not stay resident for good. Move-only; unmapped
// when its owner goes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class MappedPages {
public:
    MappedPages() = default;
    // `bytes` mapped, unreserved; empty (errno set) when they cannot be.
    static MappedPages map(std::size_t bytes) {
        void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        MappedPages pages;
        if (area != MAP_FAILED) pages.area_ = Area(static_cast<std::uint8_t*>(area), Unmap{bytes});
        return pages;
    }
    static std::size_t pageSize() {
        static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return page;
    }
    static std::size_t roundUp(std::size_t bytes) {
        return (bytes + pageSize() - 1) / pageSize() * pageSize();
    }

    explicit operator bool() const { return area_ != nullptr; }
    std::uint8_t* data() const { return area_.get(); }
    std::size_t size() const { return area_.get_deleter().bytes; }

    // Gives back the pages of the buffer at `buffer` (on a page, `size` bytes) from `from`
    // bytes into it up to `to`: those wholly in the range, and the one `to` falls in, or
    // each fill would leave its last page behind. The bytes given back.
    static std::size_t giveBack(std::uint8_t* buffer, std::size_t size, std::size_t from, std::size_t to) {
        const std::size_t first = roundUp(from);
        const std::size_t last = std::min(roundUp(to), size);
        if (last <= first || ::madvise(buffer + first, last - first, MADV_DONTNEED) != 0) return 0;
        return last - first;
    }

private:
    struct Unmap {
        std::size_t bytes = 0;
        void operator()(std::uint8_t* mapped) const { ::munmap(mapped, bytes); }
    };
    using Area = std::unique_ptr<std::uint8_t, Unmap>;
    Area area_{nullptr, Unmap{}};
};

}  // namespace platform
