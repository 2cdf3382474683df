// The module's converters for the reconciliation callables: float64 matrices and vectors from NumPy
// arrays (read in place, any strides) or from sequences of numbers, the reconciliation method from its
// text, and the hand-over of a two-dimensional result. Their errors are raised unchanged, never
// reworded with a parameter name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morva/src/reconciliation/reconcile.h"

namespace tavrel {

// A float64 two-dimensional array, or a sequence of equally long rows of numbers.
// TypeError for a text (argument or row) or a non-sequence; ValueError
// "row {} has length {}, expected {}" for ragged rows; item conversion errors pass unchanged.
morva::Matrix extract_mat2d(PyObject* object);

// The transpose of what extract_mat2d() gives, built directly (same conversion and errors); a
// C-ordered array is copied column by column without a transposition.
morva::Matrix extract_mat2d_transposed(PyObject* object);

// A float64 one-dimensional array, or a sequence of numbers, as an n x 1 matrix.
morva::Matrix extract_vec1d(PyObject* object);

// "ols", "wls" (needs exactly m finite non-zero weights) or "mint" (needs an m x m covariance);
// the payload a method does not use is dropped unchecked. ValueError otherwise.
morva::reconciliation::ReconciliationMethod parse_method(const std::string& method, std::uint64_t m,
                                                         std::optional<std::vector<double>> weights,
                                                         std::optional<morva::Matrix> covariance);

}  // namespace tavrel
