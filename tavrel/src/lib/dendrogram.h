// The Python class Dendrogram: a merge history held between calls, cut at a distance or to k clusters.
#pragma once

#include <Python.h>

namespace tavrel {

// The class's type object, created on first use and kept for the life of the process (new reference).
// Throws PyErrorSet when the interpreter cannot create it.
PyObject* dendrogram_type();

}  // namespace tavrel
