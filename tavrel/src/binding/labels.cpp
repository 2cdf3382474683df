#include "tavrel/src/binding/labels.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "morva/src/metrics/bounds.h"
#include "morva/src/metrics/buffer.h"
#include "tavrel/src/binding/array_items.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/numpy.h"

namespace tavrel {

namespace {

[[noreturn]] void raise_negative_label(std::int64_t value) {
    raise_value_error("negative label " + std::to_string(value) +
                      " not supported in metrics (filter noise labels first)");
}

// Copies n values of type T into labels[0, n), `fixed_step` bytes apart when it is not 0, else `step` apart.
template <class T, npy_intp fixed_step>
void copy_with_stride(const char* data, npy_intp step, std::size_t n, std::uint64_t* labels) {
    const npy_intp byte_step = fixed_step != 0 ? fixed_step : step;
    for (std::size_t i = 0; i < n; ++i) {
        const T value = read_unaligned<T>(data, static_cast<npy_intp>(i) * byte_step);
        if constexpr (std::is_signed_v<T>) {
            if (value < 0) raise_negative_label(value);
        }
        labels[i] = static_cast<std::uint64_t>(value);
    }
}

// The bounds of 64-bit labels of type T, after refusing the first negative one: an int64 below zero
// is a uint64 of 2^63 or more, so only labels whose largest value is that large are read again.
template <class T>
morva::metrics::Labels::Bounds checked_bounds(morva::metrics::Labels::Bounds bounds,
                                              std::span<const std::uint64_t> labels) {
    if constexpr (std::is_signed_v<T>) {
        if (bounds.second >> 63) {
            for (const std::uint64_t label : labels) {
                if (label >> 63) raise_negative_label(static_cast<std::int64_t>(label));
            }
        }
    }
    return bounds;
}

// Contiguous aligned 64-bit data is copied in one pass that also finds the smallest and the largest
// value, which the scores need next.
template <class T>
morva::metrics::Labels::Bounds copy_block(const T* data, std::size_t n, std::uint64_t* labels) {
    const auto bounds = morva::metrics::copy_with_bounds({reinterpret_cast<const std::uint64_t*>(data), n}, labels);
    return checked_bounds<T>(bounds, {labels, n});
}

// The bounds of contiguous aligned 64-bit labels read where they lie, with the same check for negative
// values as copy_block.
template <class T>
morva::metrics::Labels::Bounds bounds_in_place(const T* data, std::size_t n) {
    const std::span<const std::uint64_t> labels(reinterpret_cast<const std::uint64_t*>(data), n);
    return checked_bounds<T>(morva::metrics::label_bounds(labels), labels);
}

// The bounds of contiguous aligned int32 labels read where they lie; the first negative one in index
// order is refused as copy_with_stride refuses it.
morva::metrics::Labels::Bounds int32_bounds_in_place(const std::int32_t* data, std::size_t n) {
    std::int32_t lowest = data[0], highest = data[0];
    for (std::size_t i = 1; i < n; ++i) {
        lowest = std::min(lowest, data[i]);
        highest = std::max(highest, data[i]);
    }
    if (lowest < 0) {
        for (std::size_t i = 0; i < n; ++i) {
            if (data[i] < 0) raise_negative_label(data[i]);
        }
    }
    return {static_cast<std::uint64_t>(lowest), static_cast<std::uint64_t>(highest)};
}

// A non-empty contiguous aligned int64, uint64 or int32 array as labels where they lie (int32 ones as
// 32-bit labels); nothing for any other.
template <class T>
std::optional<morva::metrics::Labels> view_array(PyArrayObject* array) {
    const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const char* data = PyArray_BYTES(array);
    const bool contiguous = n < 2 || PyArray_STRIDE(array, 0) == static_cast<npy_intp>(sizeof(T));
    if (n == 0 || !contiguous || reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) return std::nullopt;
    const auto* values = reinterpret_cast<const T*>(data);
    if constexpr (std::is_same_v<T, std::int32_t>) {
        // A signed and an unsigned integer type of one size may name the same memory.
        return morva::metrics::Labels(std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(values), n),
                                      int32_bounds_in_place(values, n));
    } else {
        return morva::metrics::Labels(
            std::span<const std::uint64_t>(reinterpret_cast<const std::uint64_t*>(values), n),
            bounds_in_place(values, n));
    }
}

// Element i is the T at byte offset i * stride from the data; negative, zero and unaligned strides are
// followed as they are. Signed values are checked in index order, so the first negative one is named.
template <class T>
morva::metrics::Labels copy_array(PyArrayObject* array, morva::LabelVector& buffer) {
    const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* data = PyArray_BYTES(array);
    const bool contiguous = n < 2 || stride == static_cast<npy_intp>(sizeof(T));
    morva::metrics::size_for(buffer, n);
    std::uint64_t* labels = buffer.data();
    if constexpr (sizeof(T) == sizeof(std::uint64_t)) {
        if (n > 0 && contiguous && reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
            const auto bounds = copy_block(reinterpret_cast<const T*>(data), n, labels);
            return {std::span<const std::uint64_t>(labels, n), bounds};
        }
    }
    if (contiguous) {
        copy_with_stride<T, sizeof(T)>(data, stride, n, labels);  // a constant step
    } else {
        copy_with_stride<T, 0>(data, stride, n, labels);
    }
    return std::span<const std::uint64_t>(labels, n);
}

// Any other array, item by item as any sequence is, straight into the start of `buffer`, which grows
// as copy_array's does.
std::span<const std::uint64_t> read_array_labels(PyObject* array, const ItemGrid& grid, morva::LabelVector& buffer) {
    read_array_items<1>(
        array, grid, [](PyObject* item) { return to_u64(item); },
        [&] { morva::metrics::size_for(buffer, grid.rows); },
        [&](std::size_t i, std::size_t, std::uint64_t label) { buffer[i] = label; });
    return std::span<const std::uint64_t>(buffer.data(), grid.rows);
}

}  // namespace

morva::metrics::Labels extract_labels_into(PyObject* object, morva::LabelVector& buffer) {
    if (PyArrayObject* array = as_array_of(object, NPY_INT64, 1)) return copy_array<std::int64_t>(array, buffer);
    if (PyArrayObject* array = as_array_of(object, NPY_INT32, 1)) return copy_array<std::int32_t>(array, buffer);
    if (PyArrayObject* array = as_array_of(object, NPY_UINT64, 1)) return copy_array<std::uint64_t>(array, buffer);
    if (const auto grid = array_item_grid(object, 1)) return read_array_labels(object, *grid, buffer);

    check_sequence(object);
    // The length is known only at the end: items overwrite the buffer's first values, then extend it.
    morva::metrics::reserve_large(buffer, reserve_hint(object));
    std::size_t n = 0;
    for_each_item(object, [&](PyObject* item) {
        const std::uint64_t label = to_u64(item);
        if (n == buffer.size()) {
            buffer.push_back(label);
        } else {
            buffer[n] = label;
        }
        ++n;
    });
    return std::span<const std::uint64_t>(buffer.data(), n);
}

bool reads_natively(PyObject* object) {
    return as_array_of(object, NPY_INT64, 1) != nullptr || as_array_of(object, NPY_INT32, 1) != nullptr ||
           as_array_of(object, NPY_UINT64, 1) != nullptr;
}

std::pair<morva::metrics::Labels, morva::metrics::Labels> extract_label_pair(PyObject* first, PyObject* second,
                                                                          morva::LabelVector& first_buffer,
                                                                          morva::LabelVector& second_buffer) {
    if (!reads_natively(first) || !reads_natively(second)) {
        const auto first_labels = extract_labels_into(first, first_buffer);
        return {first_labels, extract_labels_into(second, second_buffer)};
    }
    auto read = [](PyObject* object, morva::LabelVector& buffer) {
        std::optional<morva::metrics::Labels> labels;
        if (PyArrayObject* array = as_array_of(object, NPY_INT64, 1)) {
            labels = view_array<std::int64_t>(array);
        } else if (PyArrayObject* array = as_array_of(object, NPY_UINT64, 1)) {
            labels = view_array<std::uint64_t>(array);
        } else if (PyArrayObject* array = as_array_of(object, NPY_INT32, 1)) {
            labels = view_array<std::int32_t>(array);
        }
        return labels ? *labels : extract_labels_into(object, buffer);
    };
    const auto first_labels = read(first, first_buffer);
    return {first_labels, read(second, second_buffer)};
}

}  // namespace tavrel
