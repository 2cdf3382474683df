#include "tavrel/src/binding/pyclass.h"

namespace tavrel {

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_share()) raise(PyExc_RuntimeError, "Already mutably borrowed");
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
}

void match_new_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject*> values;
    values.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (nkw > 0) {
        kwnames = check(PyTuple_New(nkw));
        Py_ssize_t position = 0;
        PyObject *key, *value;
        for (Py_ssize_t k = 0; PyDict_Next(kwargs, &position, &key, &value); ++k) {
            PyTuple_SET_ITEM(kwnames.get(), k, Ref::borrow(key).release());
            values.push_back(value);
        }
    }
    signature.match(values.data(), nargs, kwnames.get(), out);
}

PyObject* create_class_type(PyType_Spec& spec) {
    // Neither Py_TPFLAGS_BASETYPE nor a dict or weak-reference offset: no subclasses, no instance
    // attributes, no weak references.
    spec.flags &= ~static_cast<unsigned int>(Py_TPFLAGS_BASETYPE);
    return check(PyType_FromSpec(&spec)).release();
}

}  // namespace tavrel
