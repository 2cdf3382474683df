// The Python class HierarchicalConformal: a split-conformal predictor held between calls, calibrated
// on held-out forecasts and then asked for reconciled prediction intervals.
#pragma once

#include <Python.h>

namespace tavrel {

// The class's type object, created on first use and kept for the life of the process (new reference).
// Throws PyErrorSet when the interpreter cannot create it.
PyObject* hierarchical_conformal_type();

}  // namespace tavrel
