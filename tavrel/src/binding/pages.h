// The page size that each part of a large, sparsely written result buffer gets. A fresh zero-filled
// buffer costs nothing until it is written; then each first write into a 4 KiB page costs a page
// fault, and each first write into a 2 MiB huge page costs zeroing all of it. Which one is cheaper
// depends on how much of the 2 MiB the writes will touch, which the caller knows in advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel {

class PagePlan {
public:
    // A buffer of `bytes` bytes at `data`, not yet written, whose pages the caller is about to write.
    PagePlan(const void* data, std::size_t bytes);

    // The caller will write the byte at this offset from the start of the buffer.
    void will_write(std::size_t byte_offset);

    // Asks for huge pages on every whole 2 MiB region of the buffer of which at least half the 4 KiB
    // pages will be written; the rest keeps the small pages that new_zeroed_f64_matrix() asked for.
    // Only a hint: a refusal, or a system without transparent huge pages, changes the speed, not the
    // result.
    void apply() const;

private:
    std::uintptr_t first_region_ = 0;          // address of the 2 MiB region holding the buffer's first byte
    std::uintptr_t start_ = 0;                 // the buffer's address
    std::size_t bytes_ = 0;
    std::vector<std::uint64_t> written_page_;  // one bit per 4 KiB page, from first_region_
    std::vector<std::uint32_t> pages_in_region_;
};

}  // namespace tavrel
