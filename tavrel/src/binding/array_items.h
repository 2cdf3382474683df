// Arrays that miss a converter's native path (another element type, a byte order other than the
// machine's, more dimensions) are read like any sequence, through NumPy's own item access, value by
// value. For an ndarray whose item access is NumPy's own, what that reading yields follows from the
// shape: how many rows and values there are, and so how much room the result takes. A converter can
// then give a result that holds no values at once (a billion empty rows are not walked one by one),
// and take room for the whole result as soon as the first value has converted, as the native paths
// do before they copy (a result that cannot be held is refused then, not after the values that fit
// have been converted).
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"

namespace tavrel {

// The first two extents of what a sequence conversion `depth` levels deep (1: values; 2: rows of
// values) reads from an array; `cols` is 1 at depth 1.
struct ItemGrid {
    std::size_t rows;
    std::size_t cols;
};

// The grid of `object` when it is an ndarray (or a subclass that keeps NumPy's item access, length,
// iteration and view finalisation, so that reading it runs no Python code of its own) with at least
// `depth` dimensions; nothing otherwise. Loads NumPy only for an object whose type derives from the
// array type, so a converter that runs before any array test may ask too.
std::optional<ItemGrid> array_item_grid(PyObject* object, int depth);

namespace detail {
[[noreturn]] void raise_array_changed_shape();
}  // namespace detail

// Reads the array of `grid` (from array_item_grid()) as the sequence conversion would, in row-major
// order: value = convert(item) for each item; reserve() right after the first value has converted
// (it may throw std::bad_alloc); then store(i, j, value). With no values at all, nothing is called.
// An array that changes its shape while it is read (code run by converting an object item can do
// that) fails with RuntimeError before a value could land outside the grid.
template <int depth, class Convert, class Reserve, class Store>
void read_array_items(PyObject* array, const ItemGrid& grid, Convert&& convert, Reserve&& reserve,
                      Store&& store) {
    static_assert(depth == 1 || depth == 2);
    if (grid.rows == 0 || grid.cols == 0) return;
    bool reserved = false;
    auto take = [&](std::size_t i, std::size_t j, PyObject* item) {
        auto value = convert(item);
        if (!reserved) {
            reserve();
            reserved = true;
        }
        store(i, j, value);
    };
    std::size_t i = 0;
    for_each_item(array, [&](PyObject* item) {
        if (i == grid.rows) detail::raise_array_changed_shape();
        if constexpr (depth == 1) {
            take(i, 0, item);
        } else {
            std::size_t j = 0;
            for_each_item(item, [&](PyObject* value) {
                if (j == grid.cols) detail::raise_array_changed_shape();
                take(i, j++, value);
            });
            if (j != grid.cols) detail::raise_array_changed_shape();
        }
        ++i;
    });
    if (i != grid.rows) detail::raise_array_changed_shape();
}

}  // namespace tavrel
