// Process-wide values created on first use (the panic type, the NumPy interface, the type objects).
//
// Setting a value up runs Python code (importing NumPy runs its modules; any allocation can run a
// finalizer), and that code may wait for other threads: for the import lock of a module that another
// thread is importing, say. So no lock of the module's own is held while a value is set up: a thread
// that finds the value missing sets it up itself, the first value finished is published and kept, and
// a thread that finishes later discards its own and takes the published one. Python's import locks
// order concurrent imports of the same module and detect their own deadlocks.
//
// A nested use on the same thread (code run by the set-up that calls the module again) cannot use the
// value it is part of making: it fails at once with the RuntimeError given to the cell.
#pragma once

#include <Python.h>

#include <atomic>

namespace tavrel {

namespace detail {

// The set-ups running on this thread, innermost first: one link per ProcessCell::get() in progress.
struct SetUpInProgress {
    const void* cell;
    SetUpInProgress* outer;
};
inline thread_local SetUpInProgress* set_ups_on_this_thread = nullptr;

}  // namespace detail

// T is a pointer type; null stands for "not set up".
template <class T>
class ProcessCell {
public:
    // `busy_message` is the RuntimeError of a nested use during the set-up on the same thread;
    // `discard` releases a value that lost the race to be published (null: nothing to release).
    explicit ProcessCell(const char* busy_message, void (*discard)(T) = nullptr)
        : busy_message_(busy_message), discard_(discard) {}

    // Returns the value, creating it with make() on first use. make() returns null with a Python
    // exception set on failure; a failure is not remembered, so the next call tries again. A call made
    // on a thread that is already running make() for this cell returns null with the RuntimeError of
    // busy_message set.
    template <class Make>
    T get(Make&& make) {
        if (T ready = value_.load(std::memory_order_acquire)) return ready;
        if (making_here()) {
            PyErr_SetString(PyExc_RuntimeError, busy_message_);
            return T{};
        }
        T made;
        {
            Marker marker(this);
            made = make();
        }
        if (!made) return T{};
        T published{};
        if (value_.compare_exchange_strong(published, made, std::memory_order_acq_rel)) return made;
        if (discard_ != nullptr) discard_(made);  // another thread finished first
        return published;
    }

    T peek() const { return value_.load(std::memory_order_acquire); }

    // Whether make() for this cell is running on the calling thread (so a failed get() was nested).
    bool making_here() const {
        for (auto* link = detail::set_ups_on_this_thread; link != nullptr; link = link->outer) {
            if (link->cell == this) return true;
        }
        return false;
    }

private:
    // Records a set-up of this cell on the calling thread until it ends, also when make() throws.
    struct Marker {
        explicit Marker(const void* cell) : link{cell, detail::set_ups_on_this_thread} {
            detail::set_ups_on_this_thread = &link;
        }
        ~Marker() { detail::set_ups_on_this_thread = link.outer; }
        Marker(const Marker&) = delete;
        Marker& operator=(const Marker&) = delete;
        detail::SetUpInProgress link;
    };

    std::atomic<T> value_{};
    const char* busy_message_;
    void (*discard_)(T);
};

// The discard function of cells that hold a new reference to a Python object.
inline void release_reference(PyObject* object) { Py_DECREF(object); }

}  // namespace tavrel
