#include "tavrel/src/binding/pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrel {

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kRegion = std::uintptr_t{2} << 20;
constexpr std::size_t kPagesPerRegion = kRegion / kPage;
// On the machines measured, a huge-page fault (zeroing 2 MiB) costs about as much as 200 faults of
// 4 KiB pages; half a region keeps the choice on the safe side, and keeps the resident memory of a
// region that gets a huge page at most twice what small pages would have made resident.
constexpr std::size_t kHugeFrom = kPagesPerRegion / 2;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
void advise(std::uintptr_t begin, std::uintptr_t end, int advice) {
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}
#endif

}  // namespace

PagePlan::PagePlan(const void* data, std::size_t bytes)
    : first_region_(reinterpret_cast<std::uintptr_t>(data) & ~(kRegion - 1)),
      start_(reinterpret_cast<std::uintptr_t>(data)),
      bytes_(bytes) {
    const std::size_t pages = (start_ + bytes - first_region_ + kPage - 1) / kPage;
    written_page_.assign((pages + 63) / 64, 0);
    pages_in_region_.assign((pages + kPagesPerRegion - 1) / kPagesPerRegion, 0);
}

void PagePlan::will_write(std::size_t byte_offset) {
    const std::size_t page = (start_ + byte_offset - first_region_) / kPage;
    std::uint64_t& word = written_page_[page / 64];
    const std::uint64_t bit = std::uint64_t{1} << (page % 64);
    if (word & bit) return;
    word |= bit;
    ++pages_in_region_[page / kPagesPerRegion];
}

void PagePlan::apply() const {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The whole buffer was marked for small pages when it was made; runs of consecutive dense regions
    // are switched to huge pages, one call per run. A region that the buffer does not cover whole
    // cannot take a huge page.
    const std::uintptr_t end = start_ + bytes_;
    std::uintptr_t run_begin = 0, run_end = 0;
    for (std::size_t r = 0; r < pages_in_region_.size(); ++r) {
        const std::uintptr_t begin = first_region_ + r * kRegion;
        const bool huge = begin >= start_ && begin + kRegion <= end && pages_in_region_[r] >= kHugeFrom;
        if (!huge) continue;
        if (begin != run_end) {
            advise(run_begin, run_end, MADV_HUGEPAGE);
            run_begin = begin;
        }
        run_end = begin + kRegion;
    }
    advise(run_begin, run_end, MADV_HUGEPAGE);
#endif
}

}  // namespace tavrel
