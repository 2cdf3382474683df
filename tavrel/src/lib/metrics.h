// The partition-score functions of the module: seven scores of (labels_true, labels_pred).
#pragma once

#include <Python.h>

namespace tavrel {

extern PyMethodDef nmi_def;
extern PyMethodDef ari_def;
extern PyMethodDef v_measure_def;
extern PyMethodDef purity_def;
extern PyMethodDef homogeneity_def;
extern PyMethodDef completeness_def;
extern PyMethodDef fowlkes_mallows_def;

}  // namespace tavrel
