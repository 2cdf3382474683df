// The hierarchy functions of the module: forecast reconciliation and the two summing-matrix builders.
#pragma once

#include <Python.h>

namespace tavrel {

extern PyMethodDef reconcile_def;
extern PyMethodDef simple_star_matrix_def;
extern PyMethodDef summing_matrix_from_tree_def;

}  // namespace tavrel
