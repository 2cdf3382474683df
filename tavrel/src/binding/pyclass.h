// The conventions shared by the module's classes: a type object made once from a type specification
// named "builtins.<Class>" (so __module__ is "builtins"), no subclassing, no instance dictionary, no
// weak references; instances that own one library record and a borrow flag; the self cast and the
// shared/exclusive borrows that every member takes.
//
// Use (one class per file, all in an anonymous namespace apart from the registration hook):
//
//     PyClass<morva::Dendrogram> dendrogram_class{"Dendrogram"};
//
//     PyObject* cut_to_k(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                        PyObject* kwnames) noexcept {
//         return guarded([&] {
//             Arguments<1> arguments(cut_to_k_signature, args, nargs, kwnames);  // "Dendrogram.cut_to_k()"
//             auto& object = dendrogram_class.cast(self);   // TypeError for a foreign self
//             SharedBorrow borrow(self, object.borrow);     // ExclusiveBorrow for a mutating member
//             const auto k = convert_arg("k", [&] { return to_u64(arguments[0]); });
//             return labels_to_array(labels_or_raise(object.record.cut_to_k(k)));
//         });  // the borrow is released on every way out
//     }
//
//     PyObject* new_dendrogram(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
//         return guarded([&] {
//             NewArguments<2> arguments(new_signature, args, kwargs);    // "Dendrogram.__new__()"
//             // arguments[i] stays alive until the call returns, whatever the conversions do
//             ...convert, build the record...
//             return dendrogram_class.create(type, std::move(record));
//         });
//     }
//
//     PyType_Slot slots[] = {{Py_tp_doc, ...}, {Py_tp_new, ...}, {Py_tp_methods, ...}, {0, nullptr}};
//     PyObject* type = dendrogram_class.type(slots);  // at registration; later calls find it ready
//
// The class adds its own deallocator (the record is dropped before the memory is freed); the slot
// list must not name Py_tp_dealloc. Length slots run their body through guarded_length(). Read-only
// attributes are PyGetSetDef entries without a setter.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/once.h"
#include "tavrel/src/binding/ref.h"

namespace tavrel {

// 0 when the record is free, k while k shared borrows are held, all-ones while the exclusive borrow
// is held. Every operation is atomic.
class BorrowFlag {
public:
    static constexpr std::uint64_t kExclusive = std::numeric_limits<std::uint64_t>::max();

    bool try_share() noexcept {
        std::uint64_t seen = state_.load(std::memory_order_relaxed);
        do {
            if (seen == kExclusive) return false;
        } while (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return true;
    }
    void release_share() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        std::uint64_t expected = 0;
        return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

    std::uint64_t value() const noexcept { return state_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> state_{0};
};

// A shared borrow for a reading member; RuntimeError "Already mutably borrowed" while the exclusive
// borrow is held. It keeps the instance alive while it is held: the caller's reference to `self` may
// sit in a container that Python code run by a conversion can change.
class SharedBorrow {
public:
    SharedBorrow(PyObject* self, BorrowFlag& flag);
    ~SharedBorrow() { flag_.release_share(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    Ref self_;  // dropped only after the destructor has released the flag
    BorrowFlag& flag_;
};

// The exclusive borrow for a mutating member; RuntimeError "Already borrowed" while any borrow is held.
// It keeps the instance alive as SharedBorrow does.
class ExclusiveBorrow {
public:
    ExclusiveBorrow(PyObject* self, BorrowFlag& flag);
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    Ref self_;
    BorrowFlag& flag_;
};

// Matches the (args tuple, kwargs dict) of a __new__ call with the shared argument matcher, keywords
// in the order given. Each value is held by a reference of its own for the whole call: the kwargs
// dict may be the caller's own, the only owner of a value, and Python code run by a conversion can
// clear it.
template <std::size_t N>
class NewArguments {
public:
    NewArguments(const Signature& signature, PyObject* args, PyObject* kwargs);
    // Null when the argument was omitted.
    PyObject* operator[](std::size_t i) const { return values_[i].get(); }

private:
    std::array<Ref, N> values_{};
};

// Takes references to every positional and keyword value, lays them out with the keyword-name tuple
// for the fast-call matcher, and fills out[0..signature.size()) with references to the matched ones.
void match_new_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, Ref* out);

template <std::size_t N>
NewArguments<N>::NewArguments(const Signature& signature, PyObject* args, PyObject* kwargs) {
    match_new_arguments(signature, args, kwargs, values_.data());
}

// Creates a heap type from `spec`; Py_TPFLAGS_BASETYPE is never set, so it cannot be subclassed.
// Throws PyErrorSet when the interpreter refuses.
PyObject* create_class_type(PyType_Spec& spec);

// A mapping-length slot's body: its value, or -1 with the Python exception set.
template <class Body>
Py_ssize_t guarded_length(Body&& body) noexcept {
    Py_ssize_t length = -1;
    PyObject* done = guarded([&]() -> PyObject* {
        length = body();
        Py_RETURN_NONE;
    });
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return length;
}

// One Python class around a library record. Define one instance per class at namespace scope.
template <class Record>
class PyClass {
public:
    // The instance layout: the object header, the record, the borrow flag.
    struct Object {
        PyObject_HEAD
        Record record;
        BorrowFlag borrow;
    };

    // `name` is the plain class name; the type's full name is "builtins." + name.
    explicit PyClass(const char* name)
        : name_(name),
          full_name_(std::string("builtins.") + name),
          busy_message_(std::string("the type object of ") + name +
                        " is still being created: tavrel was called again on the same thread by code "
                        "that ran during its creation"),
          cell_(busy_message_.c_str(), release_reference) {}

    const char* name() const { return name_; }

    // The type object, created from `slots` (ended by {0, nullptr}) on first use and kept for the
    // life of the process. Returns a new reference; throws PyErrorSet on failure.
    PyObject* type(const PyType_Slot* slots) {
        PyObject* ready = cell_.get([&]() -> PyObject* {
            std::vector<PyType_Slot> all(slots, slots + count_slots(slots));
            all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&PyClass::dealloc)});
            all.push_back({0, nullptr});
            PyType_Spec spec{full_name_.c_str(), static_cast<int>(sizeof(Object)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, all.data()};
            try {
                return create_class_type(spec);
            } catch (const PyErrorSet&) {
                return nullptr;
            }
        });
        if (ready == nullptr) throw PyErrorSet{};
        return Ref::borrow(ready).release();
    }

    // The self cast: TypeError "'<type>' object is not an instance of '<Class>'" for anything else.
    Object& cast(PyObject* self) const {
        PyObject* ready = cell_.peek();
        if (self == nullptr || ready == nullptr ||
            !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(ready))) {
            raise_not_instance(self != nullptr ? self : Py_None, name_);
        }
        return *reinterpret_cast<Object*>(self);
    }

    // A new instance of `type` that owns `record`, its borrow flag free. If allocation fails, the
    // record is dropped and the allocation's error raised.
    PyObject* create(PyTypeObject* type, Record&& record) {
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) throw PyErrorSet{};
        auto* object = reinterpret_cast<Object*>(self);
        new (&object->record) Record(std::move(record));
        new (&object->borrow) BorrowFlag();
        return self;
    }

private:
    static std::size_t count_slots(const PyType_Slot* slots) {
        std::size_t count = 0;
        while (slots[count].slot != 0) ++count;
        return count;
    }

    // Drops the record (and its buffers) before the object's memory is released.
    static void dealloc(PyObject* self) noexcept {
        PyTypeObject* type = Py_TYPE(self);
        auto* object = reinterpret_cast<Object*>(self);
        object->record.~Record();
        object->borrow.~BorrowFlag();
        type->tp_free(self);
        Py_DECREF(type);  // instances of heap types hold a reference to their type
    }

    const char* name_;
    std::string full_name_;
    std::string busy_message_;
    mutable ProcessCell<PyObject*> cell_;
};

}  // namespace tavrel
