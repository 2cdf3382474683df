#include "tavrel/src/binding/array_items.h"

#include <cstring>

#include "tavrel/src/binding/numpy.h"

namespace tavrel {

namespace {

// Whether NumPy's array type is among the bases of `type`, judged by name, before NumPy is loaded.
bool derives_from_array_type(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        const auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (std::strcmp(base->tp_name, "numpy.ndarray") == 0) return true;
    }
    return false;
}

// Whether reading an instance of `type` item by item runs NumPy's code alone: the array type itself,
// or a subclass that defines none of item access, length and iteration, and does not finalise its
// views (the rows that item access makes), in code of its own.
bool keeps_numpy_item_access(PyTypeObject* type) {
    auto* array_type = reinterpret_cast<PyObject*>(&PyArray_Type);
    if (type == &PyArray_Type) return true;
    // A metatype of its own could run code on the attribute lookup itself.
    if (Py_TYPE(type)->tp_getattro != PyType_Type.tp_getattro) return false;
    for (const char* name : {"__getitem__", "__len__", "__iter__", "__array_finalize__"}) {
        Ref own = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
        Ref numpy_own = Ref::steal(PyObject_GetAttrString(array_type, name));
        if (!own || own.get() != numpy_own.get()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace

namespace detail {

void raise_array_changed_shape() {
    raise(PyExc_RuntimeError, "the array changed its shape while it was being read");
}

}  // namespace detail

std::optional<ItemGrid> array_item_grid(PyObject* object, int depth) {
    if (!derives_from_array_type(Py_TYPE(object))) return std::nullopt;
    ensure_numpy();
    if (!PyArray_Check(object) || !keeps_numpy_item_access(Py_TYPE(object))) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) < depth) return std::nullopt;
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = depth == 2 ? static_cast<std::size_t>(PyArray_DIM(array, 1)) : std::size_t{1};
    return ItemGrid{rows, cols};
}

}  // namespace tavrel
