#include "tavrel/src/binding/pyclass.h"

namespace tavrel {

SharedBorrow::SharedBorrow(PyObject* self, BorrowFlag& flag) : self_(Ref::borrow(self)), flag_(flag) {
    if (!flag_.try_share()) raise(PyExc_RuntimeError, "Already mutably borrowed");
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* self, BorrowFlag& flag) : self_(Ref::borrow(self)), flag_(flag) {
    if (!flag_.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
}

void match_new_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, Ref* out) {
    // References first, before anything that allocates a Python object: an allocation may run the
    // collector, and a finalizer may change the dict.
    std::vector<Ref> held;
    std::vector<Ref> names;
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) held.push_back(Ref::borrow(PyTuple_GET_ITEM(args, i)));
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            names.push_back(Ref::borrow(key));
            held.push_back(Ref::borrow(value));
        }
    }
    Ref kwnames;
    if (!names.empty()) {
        kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        for (std::size_t k = 0; k < names.size(); ++k) {
            PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(k), names[k].release());
        }
    }
    std::vector<PyObject*> values(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) values[i] = held[i].get();
    PyObject* matched[Signature::kMaxParameters] = {};
    signature.match(values.data(), nargs, kwnames.get(), matched);
    for (std::size_t i = 0; i < signature.size(); ++i) out[i] = Ref::borrow(matched[i]);
}

PyObject* create_class_type(PyType_Spec& spec) {
    // Neither Py_TPFLAGS_BASETYPE nor a dict or weak-reference offset: no subclasses, no instance
    // attributes, no weak references.
    spec.flags &= ~static_cast<unsigned int>(Py_TPFLAGS_BASETYPE);
    return check(PyType_FromSpec(&spec)).release();
}

}  // namespace tavrel
