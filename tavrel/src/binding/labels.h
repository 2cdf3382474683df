// The label converter of the partition scores: int64, int32 and uint64 one-dimensional NumPy arrays are
// read in place (any stride), everything else item by item as a sequence of non-negative integers.
// Its errors are raised unchanged, never reworded with a parameter name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <utility>

#include "morva/src/community/graph.h"
#include "morva/src/metrics/labels.h"

namespace tavrel {

// The labels of `object`, written at the start of `buffer`, which grows when it is too short and is
// never shrunk: a caller that keeps it from one call to the next reuses its memory. A contiguous 64-bit
// array is copied in one pass that also finds the labels' bounds, which the result carries. Errors:
// ValueError "negative label {} not supported in metrics (filter noise labels first)" for the first
// negative value of an int64 or int32 array; for other objects the sequence conversion's errors: the
// refusal of texts and non-sequences (TypeError), an item without an integer index (TypeError), a
// negative or too large item (OverflowError).
morva::metrics::Labels extract_labels_into(PyObject* object, morva::LabelVector& buffer);

// True for the arrays read natively above (int64, int32 and uint64, one-dimensional): reading them runs
// no Python code.
bool reads_natively(PyObject* object);

// The labels of two arguments, the first converted first. When both are read natively, no Python code
// runs between reading them and the end of the caller's call (which holds the interpreter lock
// throughout), so nothing can change them: contiguous aligned int64, uint64 and int32 arrays are then
// read where they lie, without a copy (int32 ones as 32-bit labels), their bounds found in a pass of
// their own. Otherwise each is written
// into its buffer as by extract_labels_into: converting the second argument may run Python code (an
// item's __index__) that changes the first. Errors as above.
std::pair<morva::metrics::Labels, morva::metrics::Labels> extract_label_pair(PyObject* first, PyObject* second,
                                                                          morva::LabelVector& first_buffer,
                                                                          morva::LabelVector& second_buffer);

}  // namespace tavrel
