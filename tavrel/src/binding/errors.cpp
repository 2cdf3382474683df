/*
 * Raises Python exceptions from C++ by setting them and throwing PyErrorSet, and creates the
 * PanicException type once per process. It also moves the pending exception out and back in as a
 * single object, on interpreters before and since 3.12.
 */
#include "tavrel/src/binding/errors.h"

#include <cstdio>
#include <thread>

#include "tavrel/src/binding/once.h"

namespace tavrel {

namespace {

// The text is for a nested call on the same thread that asks for the type while it is still being
// created.
ProcessCell<PyObject*> panic_type_cell{
    "tavrel's PanicException type is still being created: tavrel was called again on the same thread by "
    "code that ran during its creation",
    release_reference};

constexpr const char* kPanicWithoutMessage = "tavrel panicked without a message";

}  // namespace

void raise(PyObject* type, const std::string& message) {
    // The whole text, also past an embedded NUL (a caller's method text or keyword may hold one).
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    // If decoding fails, the decoder's error stays set and is the one thrown.
    if (text) PyErr_SetObject(type, text.get());
    throw PyErrorSet{};
}

void raise_library_error(const morva::Error& error) {
    // An oversized embedding row is the caller's value to change; every other library error is a
    // RuntimeError.
    raise(error.is<morva::OversizedRow>() ? PyExc_ValueError : PyExc_RuntimeError, error.message());
}

PyObject* panic_exception_type() {
    return panic_type_cell.get([] {
        return PyErr_NewExceptionWithDoc(
            "tavrel.PanicException",
            "Raised when tavrel meets a broken internal invariant. It derives from BaseException, "
            "so handlers for Exception do not catch it.",
            PyExc_BaseException, nullptr);
    });
}

void set_panic(const char* message) noexcept {
    const char* text = message != nullptr ? message : kPanicWithoutMessage;
    // The panic is written to stderr with the thread's hashed id before any exception is set.
    std::fprintf(stderr, "tavrel: thread %zu panicked: %s\n",
                 std::hash<std::thread::id>{}(std::this_thread::get_id()), text);
    // Any pending exception is dropped so that the panic replaces it.
    PyErr_Clear();
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // the type could not be made; its creation error stays set
    PyErr_SetString(type, text);
}

Ref fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {};
    // Normalisation makes value an instance that can carry the whole state; the traceback is
    // attached to it before the type and traceback references are dropped.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) noexcept {
    if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    // The type is rebuilt from the value and the traceback is read back from it; PyErr_Restore
    // steals all three references, which is why the type is increfed.
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace tavrel
