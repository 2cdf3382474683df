// The binding layer's standard conversions of Python arguments into owned C++ values. Each throws
// PyErrorSet with the interpreter's or our own exception set. convert_arg() rewords a TypeError of a
// standard conversion as "argument '<name>': <message>"; the module's own converters of arrays do not
// go through it.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrel/src/binding/errors.h"

namespace tavrel {

// Rewords the current exception when its type is exactly TypeError; the old cause carries over.
void reword_type_error(const char* parameter);

template <class Convert>
auto convert_arg(const char* parameter, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PyErrorSet&) {
        reword_type_error(parameter);
        throw;
    }
}

// An unsigned 64-bit integer: ints (and bools) directly, other objects through __index__.
// Negative or too large values raise OverflowError; objects without __index__ raise TypeError.
std::uint64_t to_u64(PyObject* object);

// A float64: floats directly, other objects through __float__ (or __index__).
double to_f64(PyObject* object);

// The UTF-8 text of a str (or subclass); UnicodeEncodeError for lone surrogates.
std::string to_text(PyObject* object);

// "'<type>' object is not an instance of '<expected>'", or "'None' is not an instance of '<expected>'".
[[noreturn]] void raise_not_instance(PyObject* object, const char* expected);

// Refuses texts, then requires the sequence protocol (raise "... is not an instance of 'Sequence'").
void check_sequence(PyObject* object);

// Room to reserve for a sequence's items: its length when it has one (0 otherwise), but never so much
// that a lying __len__ could exhaust memory; the vector grows as items actually arrive. An exception
// raised by the length itself propagates (PyErrorSet).
std::size_t reserve_hint(PyObject* sequence);

// Calls visit(item) for each item of a sequence, in iteration order, after check_sequence().
template <class Visit>
void for_each_item(PyObject* sequence, Visit&& visit) {
    check_sequence(sequence);
    Ref iterator = check(PyObject_GetIter(sequence));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) visit(item.get());
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// The items of a tuple (or tuple subclass) of exactly `length` items; TypeError for a non-tuple,
// ValueError "expected tuple of length N, but got tuple of length M" otherwise.
PyObject* const* tuple_items(PyObject* object, std::size_t length);

// A sequence of floats; an ndarray is read item by item, with room for all its items taken once the
// first has converted (array_items.h).
std::vector<double> to_f64_list(PyObject* object);

}  // namespace tavrel
