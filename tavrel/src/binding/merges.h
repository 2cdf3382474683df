// The standard conversion of a merge history: a sequence of (cluster_a, cluster_b, distance, size)
// tuples, each becoming one morva::Merge in list order. Shared by the callables that take `merges`.
#pragma once

#include <Python.h>

#include <vector>

#include "morva/src/hierarchy/dendrogram.h"

namespace tavrel {

// TypeError for a text, a non-sequence or a non-tuple item (reworded by convert_arg); ValueError
// "expected tuple of length 4, ..." for a tuple of another length; OverflowError for a negative id.
std::vector<morva::Merge> to_merge_list(PyObject* object);

}  // namespace tavrel
