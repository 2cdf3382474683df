/*
 * Implements the standard argument conversions: integers, floats, text, tuple items and float
 * lists, each throwing PyErrorSet with a Python exception set. raise_not_instance() and
 * check_sequence() build the type errors, and reword_type_error() rewrites an exact TypeError so
 * that it names the parameter. to_f64_list() takes the ndarray path of array_items.h when
 * array_item_grid() recognises the object. Otherwise it iterates, with room reserved from
 * reserve_hint().
 */
#include "tavrel/src/binding/convert.h"

#include "tavrel/src/binding/array_items.h"

namespace tavrel {

namespace {

// At most this many items are reserved up front from a reported length.
constexpr std::size_t kMaxReservedItems = std::size_t{1} << 20;

constexpr const char* kTextRefusal = "a str cannot be converted into a sequence of items";

std::string qualified_type_name(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
            return std::string(data, static_cast<std::size_t>(size));
        }
    }
    // Reached when the qualified name or its UTF-8 form could not be had; the error is cleared
    // because the type error being built takes its place.
    PyErr_Clear();
    return "<failed to extract type name>";
}

std::uint64_t long_to_u64(PyObject* integer) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    // -1 is also the all-ones maximum, a valid value, so only a set error marks failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return value;
}

}  // namespace

void reword_type_error(const char* parameter) {
    // Only a pending TypeError is reworded; any other exception, or none, is left alone.
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
    Ref original = fetch_exception();
    if (Py_TYPE(original.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(std::move(original));  // a TypeError subclass passes unchanged
        return;
    }
    Ref text = Ref::steal(PyObject_Str(original.get()));
    if (!text) return;  // the failure to read the message is the exception now
    // For example, a message "x" for parameter "edges" becomes "argument 'edges': x".
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
    if (!message) return;
    Ref reworded = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!reworded) return;
    // PyException_GetCause returns a new reference and PyException_SetCause steals one, so the
    // cause moves over with its count balanced.
    if (PyObject* cause = PyException_GetCause(original.get())) PyException_SetCause(reworded.get(), cause);
    restore_exception(std::move(reworded));
}

std::uint64_t to_u64(PyObject* object) {
    // Ints and int subclasses, bool among them, skip __index__.
    if (PyLong_Check(object)) return long_to_u64(object);
    Ref index = check(PyNumber_Index(object));
    return long_to_u64(index.get());
}

double to_f64(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    // Float subclasses and other objects go through PyFloat_AsDouble, where -1.0 is a valid
    // result, so only a set error means failure.
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return value;
}

std::string to_text(PyObject* object) {
    // Str subclasses pass too; anything else is a TypeError.
    if (!PyUnicode_Check(object)) raise_not_instance(object, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw PyErrorSet{};
    return std::string(data, static_cast<std::size_t>(size));
}

void raise_not_instance(PyObject* object, const char* expected) {
    // None gets its own wording, without the word "object".
    if (object == Py_None) raise_type_error(std::string("'None' is not an instance of '") + expected + "'");
    raise_type_error("'" + qualified_type_name(object) + "' object is not an instance of '" + expected + "'");
}

void check_sequence(PyObject* object) {
    // A str is itself a sequence of one-character strs, so it is refused before the protocol test.
    if (PyUnicode_Check(object)) raise_type_error(kTextRefusal);
    if (!PySequence_Check(object)) raise_not_instance(object, "Sequence");
}

std::size_t reserve_hint(PyObject* sequence) {
    // An object without a length reserves nothing; any exception of a length that is there (an
    // interrupt, a MemoryError, a __len__ that fails) is the caller's and propagates.
    PyTypeObject* type = Py_TYPE(sequence);
    // The length slots are read directly, so an object without any length reserves nothing and
    // does not raise from PyObject_Size.
    const bool has_length = (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr) ||
                            (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_length != nullptr);
    if (!has_length) return 0;
    const Py_ssize_t length = PyObject_Size(sequence);
    if (length < 0) throw PyErrorSet{};
    // A __len__ that reports a billion items reserves only 2^20 (1,048,576) up front.
    return std::min(static_cast<std::size_t>(length), kMaxReservedItems);
}

PyObject* const* tuple_items(PyObject* object, std::size_t length) {
    if (!PyTuple_Check(object)) raise_not_instance(object, "tuple");
    const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(object));
    if (size != length) {
        raise_value_error("expected tuple of length " + std::to_string(length) + ", but got tuple of length " +
                          std::to_string(size));
    }
    // Points into the tuple's own item array: no references are taken, so the items live only as
    // long as the tuple does.
    return reinterpret_cast<PyTupleObject*>(object)->ob_item;
}

std::vector<double> to_f64_list(PyObject* object) {
    check_sequence(object);
    std::vector<double> values;
    // On the ndarray path the vector is resized once, after the first value converts, to exactly
    // the grid's rows, so values[i] stays in range.
    if (const auto grid = array_item_grid(object, 1)) {
        read_array_items<1>(
            object, *grid, [](PyObject* item) { return to_f64(item); }, [&] { values.resize(grid->rows); },
            [&](std::size_t i, std::size_t, double value) { values[i] = value; });
        return values;
    }
    // Other sequences grow by push_back beyond the capped hint as items arrive.
    values.reserve(reserve_hint(object));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_f64(item)); });
    return values;
}

}  // namespace tavrel
