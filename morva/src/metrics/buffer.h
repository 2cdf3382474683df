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

// Reserves room for n items; a buffer of several megabytes is marked for transparent huge pages
// before it is first touched. The hint may be refused; nothing depends on it but speed.
template <class T>
void reserve_large(std::vector<T>& buffer, std::size_t n) {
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

}  // namespace morva::metrics
