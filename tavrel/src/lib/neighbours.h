// The neighbour-graph function of the module: knn_graph.
#pragma once

#include <Python.h>

namespace tavrel {

extern PyMethodDef knn_graph_def;

}  // namespace tavrel
