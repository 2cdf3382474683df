// Process-wide values created on first use (the panic type, the NumPy interface, the type objects).
// Each is set up at most once; a thread that finds another one setting it up waits for it with the
// interpreter lock released, so the two cannot deadlock on the lock.
//
// Setting a value up can run Python code (importing NumPy runs its modules; any allocation can run a
// finalizer), and that code may call the module again on the same thread. Such a nested call cannot
// wait for the set-up it is part of: it fails at once with the RuntimeError given to the cell.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tavrel {

template <class T>
class ProcessCell {
public:
    // `busy_message` is the RuntimeError of a nested use during the set-up on the same thread.
    explicit ProcessCell(const char* busy_message) : busy_message_(busy_message) {}

    // Returns the value, creating it with make() on first use. make() returns T{} (null) with a Python
    // exception set on failure; a failure is not remembered, so the next call tries again. A call made
    // on the thread that is running make() returns T{} with the RuntimeError of busy_message set.
    template <class Make>
    T get(Make&& make) {
        if (T ready = value_.load(std::memory_order_acquire)) return ready;
        if (making_here()) {
            PyErr_SetString(PyExc_RuntimeError, busy_message_);
            return T{};
        }
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            Py_BEGIN_ALLOW_THREADS
            lock.lock();
            Py_END_ALLOW_THREADS
        }
        if (T ready = value_.load(std::memory_order_acquire)) return ready;
        MakerMark mark(maker_);
        T made = make();
        if (made) value_.store(made, std::memory_order_release);
        return made;
    }

    T peek() const { return value_.load(std::memory_order_acquire); }

    // Whether make() is running on the calling thread (so a failed get() was a nested use).
    bool making_here() const {
        // Only the thread holding the mutex stores its own id here, and it clears the id before it
        // lets go, so another thread can never read its own id by mistake.
        return maker_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    // Marks the calling thread as the maker until the set-up ends, also when make() throws.
    struct MakerMark {
        explicit MakerMark(std::atomic<std::thread::id>& maker) : maker_(maker) {
            maker_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~MakerMark() { maker_.store(std::thread::id{}, std::memory_order_relaxed); }
        std::atomic<std::thread::id>& maker_;
    };

    std::atomic<T> value_{};
    std::atomic<std::thread::id> maker_{};
    std::mutex mutex_;
    const char* busy_message_;
};

}  // namespace tavrel
