// The community-detection functions of the module.
#pragma once

#include <Python.h>

namespace tavrel {

extern PyMethodDef louvain_def;

}  // namespace tavrel
