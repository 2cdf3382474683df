#include "tavrel/src/binding/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <utility>

#include "tavrel/src/binding/array_items.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/numpy.h"

namespace tavrel {

namespace {

using morva::Matrix;
namespace rec = morva::reconciliation;

// Fills `matrix` with read(i, j) tile by tile, so that both strided reads and the column-major writes
// stay within cache.
template <class Read>
void copy_in_tiles(Matrix& matrix, Read&& read) {
    constexpr Eigen::Index tile = 32;
    const Eigen::Index rows = matrix.rows();
    const Eigen::Index cols = matrix.cols();
    for (Eigen::Index i0 = 0; i0 < rows; i0 += tile) {
        const Eigen::Index i1 = std::min(rows, i0 + tile);
        for (Eigen::Index j0 = 0; j0 < cols; j0 += tile) {
            const Eigen::Index j1 = std::min(cols, j0 + tile);
            for (Eigen::Index j = j0; j < j1; ++j) {
                double* out = &matrix(0, j);
                for (Eigen::Index i = i0; i < i1; ++i) out[i] = read(i, j);
            }
        }
    }
}

// Element (i, j) is the double at byte offset i * stride0 + j * stride1: any layout, negative or zero
// strides and misaligned data included. `transposed` stores it at (j, i) instead.
Matrix copy_array_2d(PyArrayObject* array, bool transposed) {
    const npy_intp rows = PyArray_DIM(array, 0);
    const npy_intp cols = PyArray_DIM(array, 1);
    npy_intp row_stride = PyArray_STRIDE(array, 0);
    npy_intp col_stride = PyArray_STRIDE(array, 1);
    const char* data = PyArray_BYTES(array);
    // Copying the transpose is copying with the axes swapped.
    const npy_intp out_rows = transposed ? cols : rows;
    const npy_intp out_cols = transposed ? rows : cols;
    if (transposed) std::swap(row_stride, col_stride);
    Matrix matrix(out_rows, out_cols);
    if (matrix.size() == 0) return matrix;  // no first coefficient to address
    constexpr auto size = npy_intp(sizeof(double));
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
    if (row_stride == size && col_stride % size == 0 && aligned) {
        // Each output column is contiguous in the input (a C-ordered array read transposed, or a
        // Fortran-ordered one read as it is): whole columns are copied.
        for (npy_intp j = 0; j < out_cols; ++j) {
            std::memcpy(&matrix(0, j), data + j * col_stride, std::size_t(out_rows) * sizeof(double));
        }
        return matrix;
    }
    if (col_stride == size && row_stride % size == 0 && aligned) {
        // Output rows contiguous in the input (a C-ordered array): read them as doubles.
        const auto* values = reinterpret_cast<const double*>(data);
        const npy_intp step = row_stride / size;
        copy_in_tiles(matrix, [&](npy_intp i, npy_intp j) { return values[i * step + j]; });
    } else {
        copy_in_tiles(matrix, [&](npy_intp i, npy_intp j) {
            return read_unaligned<double>(data, i * row_stride + j * col_stride);
        });
    }
    return matrix;
}

Matrix copy_array_1d(PyArrayObject* array) {
    const npy_intp n = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* data = PyArray_BYTES(array);
    Matrix vector(n, 1);
    for (npy_intp i = 0; i < n; ++i) vector(i, 0) = read_unaligned<double>(data, i * stride);
    return vector;
}

double f64_of(PyObject* item) { return to_f64(item); }

// An array that misses the native path, read value by value as any sequence of rows is, straight
// into the matrix; as for any sequence, no rows give 0 x 0.
Matrix read_array_2d(PyObject* array, const ItemGrid& grid, bool transposed) {
    const auto rows = Eigen::Index(grid.rows);
    const auto cols = Eigen::Index(grid.cols);
    if (rows == 0) return Matrix(0, 0);
    if (cols == 0) return transposed ? Matrix(0, rows) : Matrix(rows, 0);
    Matrix matrix;
    read_array_items<2>(
        array, grid, f64_of, [&] { transposed ? matrix.resize(cols, rows) : matrix.resize(rows, cols); },
        [&](std::size_t i, std::size_t j, double value) {
            (transposed ? matrix(Eigen::Index(j), Eigen::Index(i)) : matrix(Eigen::Index(i), Eigen::Index(j))) = value;
        });
    return matrix;
}

// One level of the sequence conversion: texts refused, the sequence test, then each item as a float.
std::vector<double> to_values(PyObject* object) {
    check_sequence(object);
    std::vector<double> values;
    values.reserve(reserve_hint(object));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_f64(item)); });
    return values;
}

std::string repr_of(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw PyErrorSet{};
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// A zero or non-finite weight has no usable reciprocal: the result would be silently non-finite.
void check_weights(const std::vector<double>& weights) {
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] == 0.0 || !std::isfinite(weights[i])) {
            raise_value_error("weight " + std::to_string(i) + " is " + repr_of(weights[i]) +
                              ", expected a finite non-zero value");
        }
    }
}

}  // namespace

namespace {

Matrix extract_mat2d(PyObject* object, bool transposed) {
    if (PyArrayObject* array = as_array_of(object, NPY_FLOAT64, 2)) return copy_array_2d(array, transposed);
    if (const auto grid = array_item_grid(object, 2)) return read_array_2d(object, *grid, transposed);

    check_sequence(object);
    std::vector<std::vector<double>> rows;
    rows.reserve(reserve_hint(object));
    for_each_item(object, [&](PyObject* row) { rows.push_back(to_values(row)); });
    if (rows.empty()) return Matrix(0, 0);

    const std::size_t cols = rows[0].size();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() != cols) {
            raise_value_error("row " + std::to_string(i) + " has length " + std::to_string(rows[i].size()) +
                              ", expected " + std::to_string(cols));
        }
    }
    Matrix matrix(Eigen::Index(transposed ? cols : rows.size()), Eigen::Index(transposed ? rows.size() : cols));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            (transposed ? matrix(Eigen::Index(j), Eigen::Index(i)) : matrix(Eigen::Index(i), Eigen::Index(j))) =
                rows[i][j];
        }
    }
    return matrix;
}

}  // namespace

Matrix extract_mat2d(PyObject* object) { return extract_mat2d(object, false); }

Matrix extract_mat2d_transposed(PyObject* object) { return extract_mat2d(object, true); }

Matrix extract_vec1d(PyObject* object) {
    if (PyArrayObject* array = as_array_of(object, NPY_FLOAT64, 1)) return copy_array_1d(array);
    if (const auto grid = array_item_grid(object, 1)) {
        Matrix vector(0, 1);
        read_array_items<1>(
            object, *grid, f64_of, [&] { vector.resize(Eigen::Index(grid->rows), 1); },
            [&](std::size_t i, std::size_t, double value) { vector(Eigen::Index(i), 0) = value; });
        return vector;
    }

    const std::vector<double> values = to_values(object);
    Matrix vector(Eigen::Index(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) vector(Eigen::Index(i), 0) = values[i];
    return vector;
}

rec::ReconciliationMethod parse_method(const std::string& method, std::uint64_t m,
                                       std::optional<std::vector<double>> weights,
                                       std::optional<Matrix> covariance) {
    if (method == "ols") return rec::Ols{};
    if (method == "wls") {
        if (!weights) raise_value_error("weights required for wls");
        if (weights->size() != m) {
            raise_value_error("weights length " + std::to_string(weights->size()) + " != m " + std::to_string(m));
        }
        check_weights(*weights);
        return rec::Wls{std::move(*weights)};
    }
    if (method == "mint") {
        if (!covariance) raise_value_error("covariance required for mint");
        const auto rows = std::uint64_t(covariance->rows());
        const auto cols = std::uint64_t(covariance->cols());
        if (rows != m || cols != m) {
            raise_value_error("covariance shape " + std::to_string(rows) + "x" + std::to_string(cols) +
                              " != " + std::to_string(m) + "x" + std::to_string(m));
        }
        return rec::MinT{std::move(*covariance)};
    }
    raise_value_error("unknown method '" + method + "', expected 'ols', 'wls', or 'mint'");
}

}  // namespace tavrel
