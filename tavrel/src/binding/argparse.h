// The one argument matcher of the module: positional arguments and keyword names of a fast call are
// matched against a static table of parameter names. Every parameter is positional-or-keyword.
//
//     static const Signature louvain_signature{"louvain()", {"edges", "n_nodes", "resolution"}, 2};
//     Arguments<3> arguments(louvain_signature, args, nargs, kwnames);
//     PyObject* edges = arguments[0];  // held by `arguments` for the whole call; null when omitted
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>

#include "tavrel/src/binding/ref.h"

namespace tavrel {

class Signature {
public:
    static constexpr std::size_t kMaxParameters = 8;

    // `display_name` is how messages name the callable: "louvain()" or "Dendrogram.cut_to_k()".
    // The first `required` parameters must be given.
    Signature(const char* display_name, std::initializer_list<const char*> names, std::size_t required);

    const char* display_name() const { return display_name_; }
    std::size_t size() const { return count_; }
    std::size_t required() const { return required_; }
    const char* name(std::size_t i) const { return names_[i]; }

    // Fills out[0..size()) with the matched values, borrowed from `args` (null for an omitted
    // argument), or sets the matching TypeError and throws PyErrorSet. Nothing on the success path
    // allocates after the first value has been read, so no Python code (a finalizer run by the
    // collector) can run between reading the values and the caller taking its references.
    void match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

private:
    // Interns the parameter names on first use.
    void intern_names() const;
    // The position of the parameter called `keyword`: by identity with the interned names first,
    // then by value; size() when there is none.
    std::size_t find(PyObject* keyword) const;

    const char* display_name_;
    std::array<const char*, kMaxParameters> names_{};
    std::size_t count_;
    std::size_t required_;
    // Created on first use and kept for good. Published by compare-and-swap: interning allocates, an
    // allocation can run a finalizer that calls the module again, and the name that nested call
    // published first must stay.
    mutable std::array<std::atomic<PyObject*>, kMaxParameters> interned_{};
};

// The matched arguments of one call, each held by a reference of its own until the call returns:
// the array they came from may belong to a container that Python code run by a conversion can
// change (a functools.partial's stored arguments, for one), and an argument must not die with it.
template <std::size_t N>
class Arguments {
public:
    Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        std::array<PyObject*, N> matched{};
        signature.match(args, nargs, kwnames, matched.data());
        for (std::size_t i = 0; i < N; ++i) values_[i] = Ref::borrow(matched[i]);
    }
    // Null when the argument was omitted.
    PyObject* operator[](std::size_t i) const { return values_[i].get(); }

private:
    std::array<Ref, N> values_{};
};

// The method-table form of an entry point: fast-call functions and other slot signatures are stored
// in a PyMethodDef as a PyCFunction, with the calling convention given by its flags.
template <class Function>
PyCFunction as_cfunction(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tavrel
