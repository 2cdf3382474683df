// The community-detection functions of the module.
#pragma once

#include <Python.h>

namespace tavrel {

extern PyMethodDef leiden_def;
extern PyMethodDef louvain_def;
extern PyMethodDef label_propagation_def;

}  // namespace tavrel
