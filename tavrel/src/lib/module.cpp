// The extension module tavrel: its definition for multi-phase initialisation and the exec step that
// registers, in order, the version string, the functions and the classes. Each name goes into
// __all__ before the attribute is set.
#include <Python.h>

// Every function assumes the interpreter lock is held; a free-threaded interpreter would run them unguarded.
#ifdef Py_GIL_DISABLED
#error "tavrel cannot be built for the free-threaded build of CPython: its code relies on the interpreter lock."
#endif

#include <string>

#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/lib/community.h"
#include "tavrel/src/lib/conformal.h"
#include "tavrel/src/lib/dendrogram.h"
#include "tavrel/src/lib/hierarchy.h"
#include "tavrel/src/lib/metrics.h"
#include "tavrel/src/lib/neighbours.h"

namespace tavrel {

namespace {

// One registration: a module function, or a class whose type object make_type() returns (new reference).
struct Registration {
    PyMethodDef* function;
    const char* class_name;
    PyObject* (*make_type)();
};

// The registration order is part of the module's interface: __all__ lists the names in this order.
const Registration kRegistrations[] = {
    {&reconcile_def, nullptr, nullptr},
    {&simple_star_matrix_def, nullptr, nullptr},
    {&summing_matrix_from_tree_def, nullptr, nullptr},
    {nullptr, "Dendrogram", &dendrogram_type},
    {nullptr, "HierarchicalConformal", &hierarchical_conformal_type},
    {&leiden_def, nullptr, nullptr},
    {&louvain_def, nullptr, nullptr},
    {&label_propagation_def, nullptr, nullptr},
    {&knn_graph_def, nullptr, nullptr},
    {&nmi_def, nullptr, nullptr},
    {&ari_def, nullptr, nullptr},
    {&v_measure_def, nullptr, nullptr},
    {&purity_def, nullptr, nullptr},
    {&homogeneity_def, nullptr, nullptr},
    {&completeness_def, nullptr, nullptr},
    {&fowlkes_mallows_def, nullptr, nullptr},
};

constexpr const char* kVersion = "0.1.1";

// Appends `name` to the module's __all__ (created when absent), then sets the attribute.
void add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) raise_not_instance(all.get(), "list");
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        throw Panic("could not append __name__ to __all__");
    }
    check_status(PyObject_SetAttr(module, name, value));
}

void add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    Ref function = check(PyCFunction_NewEx(def, module, module_name));
    Ref name = check(PyObject_GetAttrString(function.get(), "__name__"));
    add(module, name.get(), function.get());
}

void register_all(PyObject* module) {
    Ref version_name = check(PyUnicode_FromString("__version__"));
    Ref version = check(PyUnicode_FromString(kVersion));
    add(module, version_name.get(), version.get());

    Ref module_name = check(PyObject_GetAttrString(module, "__name__"));
    for (const Registration& entry : kRegistrations) {
        if (entry.function != nullptr) {
            add_function(module, module_name.get(), entry.function);
        } else {
            Ref type = check(entry.make_type());
            Ref name = check(PyUnicode_FromString(entry.class_name));
            add(module, name.get(), type.get());
        }
    }
}

int exec_module(PyObject* module) noexcept {
    return guarded_status([&] { register_all(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tavrel",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tavrel

PyMODINIT_FUNC PyInit_tavrel() { return PyModuleDef_Init(&tavrel::module_def); }
