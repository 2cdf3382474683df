// Room for large working buffers. A pass over tens of megabytes of fresh memory otherwise spends a
// good part of its time in the page faults of first touch, one per 4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace morva::metrics {

// Working memory that one thread keeps from one score to the next, at most this much in each of its
// two stores (the module's label copies and the library's table scratch): the buffers of about four
// million labels. Memory freed after every call would be returned to the system
// and faulted in again, one page fault per 4 KiB page, on the next call; past this size the faults
// cost little beside the work on the items, and keeping more would hold memory the caller never sees.
constexpr std::size_t kKeptScratchBytes = std::size_t{64} << 20;

template <class T>
std::size_t capacity_bytes(const std::vector<T>& buffer) {
    return buffer.capacity() * sizeof(T);
}

// Frees a buffer's memory (clear() keeps it).
template <class T>
void release(std::vector<T>& buffer) {
    std::vector<T>().swap(buffer);
}

// Reserves room for n items; a buffer of several megabytes is marked for transparent huge pages
// before it is first touched. The hint may be refused; nothing depends on it but speed.
template <class T>
void reserve_large(std::vector<T>& buffer, std::size_t n) {
    if (buffer.capacity() >= n) return;  // kept memory, touched already
    buffer.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const std::size_t bytes = buffer.capacity() * sizeof(T);
    if (bytes < 4 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Makes `buffer` hold at least n items, for a caller that uses only the first n. It never shrinks:
// growing again would write zeros over memory that the next call overwrites anyway.
template <class T>
void size_for(std::vector<T>& buffer, std::size_t n) {
    if (buffer.size() >= n) return;
    reserve_large(buffer, n);
    buffer.resize(n);
}

}  // namespace morva::metrics
