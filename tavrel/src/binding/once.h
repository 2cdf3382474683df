// Process-wide values created on first use (the panic type, the NumPy interface, type objects,
// interned names). Each is set up at most once; a thread that finds another one setting it up waits
// for it with the interpreter lock released, so the two cannot deadlock on the lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace tavrel {

template <class T>
class ProcessCell {
public:
    // Returns the value, creating it with make() on first use. make() returns T{} (null) with a Python
    // exception set on failure; a failure is not remembered, so the next call tries again.
    template <class Make>
    T get(Make&& make) {
        if (T ready = value_.load(std::memory_order_acquire)) return ready;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            Py_BEGIN_ALLOW_THREADS
            lock.lock();
            Py_END_ALLOW_THREADS
        }
        if (T ready = value_.load(std::memory_order_acquire)) return ready;
        T made = make();
        if (made) value_.store(made, std::memory_order_release);
        return made;
    }

    T peek() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<T> value_{};
    std::mutex mutex_;
};

}  // namespace tavrel
