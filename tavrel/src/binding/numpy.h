// The NumPy array binding. NumPy is never touched at import: the first call that tests an argument for
// an array or returns one loads NumPy's C interface (numpy_api()); a failed load raises PanicException
// "Failed to access NumPy array API capsule: ..." and is retried by the next call.
//
// Files that use the NumPy C API include this header instead of numpy/arrayobject.h.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tavrel_ARRAY_API
#ifndef TAVREL_NUMPY_DEFINES_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/ref.h"

namespace tavrel {

// Loads NumPy's C interface on first use; throws Panic when NumPy cannot be loaded.
void ensure_numpy();

// The array when `object` is an ndarray (or subclass) with exactly `ndim` dimensions whose element
// type is equivalent to `type_number` (non-native byte order is not); otherwise null. Loads NumPy.
PyArrayObject* as_array_of(PyObject* object, int type_number, int ndim);

// Reads a value of type T at a byte offset from an array's data, whatever its alignment.
template <class T>
T read_unaligned(const char* data, npy_intp byte_offset) {
    T value;
    std::memcpy(&value, data + byte_offset, sizeof(T));
    return value;
}

// One-dimensional results handed to NumPy without copying: the array's base is a small container
// object that owns the vector's buffer and frees it when the array dies. Labels are read as int64.
PyObject* labels_to_array(std::vector<std::uint64_t>&& labels);
PyObject* f64_vector_to_array(std::vector<double>&& values);

// A new row-major float64 array of shape (rows, cols) owned by NumPy, all 0.0, and its data. The
// zeros come from the allocator (pages the caller never writes are never touched), so a sparse result
// costs what its nonzeros cost. Throws std::bad_alloc when the size cannot be represented.
Ref new_zeroed_f64_matrix(std::uint64_t rows, std::uint64_t cols, double*& data);

}  // namespace tavrel
