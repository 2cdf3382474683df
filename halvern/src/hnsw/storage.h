// The index's vector storage: every vector in one float32 buffer, row i at i * stride. The buffer starts
// on a cache line and the stride is padded so that every row starts on one too, which keeps the dot
// kernels' loads from splitting across lines. Padding values are zero and never read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace halvern {

namespace detail {

inline constexpr std::size_t kRowAlignment = 64;

// Searches read rows all over a large buffer, so with small pages nearly every row costs a TLB miss.
// A buffer of kLargeBuffer bytes or more starts on a huge-page boundary and asks for huge pages (a hint
// the system may ignore; it changes no value).
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kLargeBuffer = 2 * kHugePage;

constexpr std::size_t alignment(std::size_t bytes) { return bytes >= kLargeBuffer ? kHugePage : kRowAlignment; }

inline void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Allocates on kRowAlignment boundaries (huge-page ones for large buffers) and leaves new elements
// uninitialised, so that a row can be opened and written without being zeroed first.
template <class T>
struct RowAllocator {
    using value_type = T;

    RowAllocator() = default;
    template <class U>
    RowAllocator(const RowAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        void* p = ::operator new(bytes, std::align_val_t{alignment(bytes)});
        if (bytes >= kLargeBuffer) advise_huge_pages(p, bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) { ::operator delete(p, std::align_val_t{alignment(n * sizeof(T))}); }

    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const RowAllocator<U>&) const {
        return true;
    }
};

// Floats from one row start to the next: up to 16 values, the next power of two (a row never crosses a
// cache line, and small rows do not take a whole line each); past 16, a whole number of cache lines.
constexpr std::uint64_t row_stride(std::uint64_t dimension) {
    constexpr std::uint64_t line = kRowAlignment / sizeof(float);
    if (dimension > line) return (dimension + line - 1) / line * line;
    std::uint64_t stride = dimension == 0 ? 0 : 1;
    while (stride < dimension) stride *= 2;
    return stride;
}

}  // namespace detail

class VectorStore {
public:
    explicit VectorStore(std::uint64_t dimension) : dimension_(dimension), stride_(detail::row_stride(dimension)) {}

    std::uint64_t dimension() const { return dimension_; }
    std::uint64_t stride() const { return stride_; }
    std::uint64_t size() const { return rows_; }
    std::span<const float> row(std::size_t id) const { return {row_data(id), dimension_}; }
    const float* row_data(std::size_t id) const { return values_.data() + id * stride_; }
    std::span<float> writable_row(std::size_t id) { return {values_.data() + id * stride_, dimension_}; }

    void reserve_rows(std::uint64_t rows) { values_.reserve(checked_size(rows)); }

    // Appends a copy of `values`, which holds dimension() values.
    void append(std::span<const float> values) {
        std::span<float> row = append_row();
        std::copy_n(values.data(), std::min<std::size_t>(values.size(), row.size()), row.data());
    }

    // Appends a row whose dimension() values the caller writes through the returned span; until then
    // they are indeterminate.
    std::span<float> append_row() {
        append_rows(1);
        return writable_row(static_cast<std::size_t>(rows_ - 1));
    }

    // Appends `count` rows to be written through writable_row(); until then their values are
    // indeterminate.
    void append_rows(std::uint64_t count) {
        if (count > std::numeric_limits<std::uint64_t>::max() - rows_) throw std::bad_alloc();
        const std::size_t begin = values_.size();
        values_.resize(checked_size(rows_ + count));
        if (stride_ != dimension_) {
            for (std::size_t at = begin; at < values_.size(); at += stride_) {
                std::fill_n(values_.data() + at + dimension_, stride_ - dimension_, 0.0f);
            }
        }
        rows_ += count;
    }

    // Keeps the rows `kept` (ascending) as rows 0, 1, ... in that order and drops all others, in place.
    void keep_rows(std::span<const std::uint64_t> kept) {
        for (std::size_t j = 0; j < kept.size(); ++j) {
            if (kept[j] != j) std::copy_n(row_data(kept[j]), stride_, values_.data() + j * stride_);
        }
        values_.resize(static_cast<std::size_t>(kept.size() * stride_));
        rows_ = kept.size();
    }

private:
    // Floats for `rows` rows; bad_alloc where that count does not fit in memory at all.
    std::size_t checked_size(std::uint64_t rows) const {
        if (stride_ != 0 && rows > values_.max_size() / stride_) throw std::bad_alloc();
        return static_cast<std::size_t>(rows * stride_);
    }

    std::uint64_t dimension_;
    std::uint64_t stride_;
    std::uint64_t rows_ = 0;
    std::vector<float, detail::RowAllocator<float>> values_;
};

}  // namespace halvern
