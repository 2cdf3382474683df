// How failures travel through the binding layer. Inside a call, a failure is a C++ exception:
// PyErrorSet when a Python exception is already set, Panic for a broken invariant. Every entry point
// runs its body through guarded(), the one place that turns them (and std::bad_alloc, and anything
// unforeseen) into the Python exception the caller sees.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "morva/src/error.h"
#include "tavrel/src/binding/ref.h"
#include "tavrel/src/binding/thread_state.h"

namespace tavrel {

// A Python exception is set; unwinding carries it to the entry point.
struct PyErrorSet {};

// A violated internal precondition: becomes PanicException after a report on standard error.
class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets a Python exception of `type` with `message` and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

// A library error becomes RuntimeError carrying its text form (ValueError for an oversized embedding
// row).
[[noreturn]] void raise_library_error(const morva::Error& error);

// The value of a library result, or its error raised as raise_library_error raises it.
template <class T>
T value_or_raise(morva::Result<T>&& result) {
    if (!result) raise_library_error(result.error());
    return std::move(*result);
}

// Throws PyErrorSet when a C-API call reported failure by returning null.
inline Ref check(PyObject* new_reference) {
    if (new_reference == nullptr) throw PyErrorSet{};
    return Ref::steal(new_reference);
}
inline void check_status(int status) {
    if (status < 0) throw PyErrorSet{};
}

// The process-wide PanicException type, a direct subclass of BaseException (borrowed reference).
PyObject* panic_exception_type();

// Writes the panic report to standard error and sets PanicException(message).
void set_panic(const char* message) noexcept;

// Runs an entry point's body, on a thread prepared first (thread_state.h), and maps every C++ failure
// to a Python exception. Returns the body's new reference, or null with an exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    prepare_thread();
    try {
        return body();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_panic(e.what());
    } catch (...) {
        set_panic(nullptr);
    }
    return nullptr;
}

// The same for the status-returning slots (module exec, type init): 0 on success, -1 on failure.
template <class Body>
int guarded_status(Body&& body) noexcept {
    PyObject* done = guarded([&]() -> PyObject* {
        body();
        Py_RETURN_NONE;
    });
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

// The current exception, taken out of the interpreter's error state (null when none is set).
Ref fetch_exception() noexcept;
// Makes `exception` the current exception again.
void restore_exception(Ref exception) noexcept;

}  // namespace tavrel
