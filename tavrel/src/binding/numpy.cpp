#define TAVREL_NUMPY_DEFINES_API
#include "tavrel/src/binding/numpy.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/once.h"

namespace tavrel {

namespace {

ProcessCell<void**> numpy_api_cell{
    "NumPy is still being loaded: tavrel was called again on the same thread by code that ran during "
    "its first NumPy import"};

// numpy.lib.NumpyVersion(numpy.__version__).major
long numpy_major_version(PyObject* numpy) {
    Ref version = check(PyObject_GetAttrString(numpy, "__version__"));
    Ref lib = check(PyImport_ImportModule("numpy.lib"));
    Ref parse = check(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    Ref parsed = check(PyObject_CallOneArg(parse.get(), version.get()));
    Ref major = check(PyObject_GetAttrString(parsed.get(), "major"));
    const long value = PyLong_AsLong(major.get());
    if (value == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return value;
}

// Code that runs during NumPy's own import (a finalizer the collector calls, an import hook) and
// calls the module meets a NumPy that is only partly there; importing any part of it then can crash
// the process. Thrown with the RuntimeError set.
struct NumpyImportUnfinished {};

constexpr const char* kImportUnfinished =
    "NumPy's import has not finished: tavrel was called by code that ran during it (a finalizer or an "
    "import hook, say); call it again once NumPy is imported";

// The entry `name` of sys.modules (borrowed; null when absent). Read from the dictionary itself:
// PyImport_GetModule() would wait on the module's import lock, taking it again on this thread.
PyObject* module_entry(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!PyDict_Check(modules)) return nullptr;
    PyObject* module = PyDict_GetItemString(modules, name);
    return module != Py_None ? module : nullptr;
}

// Whether `module` is still being executed by the import system: its spec's `_initializing` flag,
// which the import system sets around a module's execution and tests itself. Read from the module's
// dictionary, so that no module-level __getattr__ of a half-made module runs.
bool still_initialising(PyObject* module) {
    if (module == nullptr || !PyModule_Check(module)) return false;
    PyObject* spec = PyDict_GetItemString(PyModule_GetDict(module), "__spec__");  // borrowed
    if (spec == nullptr || spec == Py_None) return false;
    Ref flag = Ref::steal(PyObject_GetAttrString(spec, "_initializing"));
    if (!flag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        return false;
    }
    const int initialising = PyObject_IsTrue(flag.get());
    if (initialising < 0) throw PyErrorSet{};
    return initialising == 1;
}

// Whether the calling thread holds the import system's lock of module `name`, that is, runs its
// import. Each module being imported has a lock in importlib's `_module_locks` (a weak reference per
// name) whose `owner` is the importing thread's id. When that cannot be read, the answer is no: the
// import system is then asked, and a module it hands out half made is still refused.
bool import_runs_here(const char* name) {
    PyObject* bootstrap = module_entry("_frozen_importlib");
    if (bootstrap == nullptr) return false;
    Ref locks = Ref::steal(PyObject_GetAttrString(bootstrap, "_module_locks"));
    PyObject* reference = locks && PyDict_Check(locks.get()) ? PyDict_GetItemString(locks.get(), name) : nullptr;
    Ref lock = reference != nullptr && PyWeakref_Check(reference) ? Ref::steal(PyObject_CallNoArgs(reference)) : Ref();
    Ref owner = lock ? Ref::steal(PyObject_GetAttrString(lock.get(), "owner")) : Ref();
    const unsigned long long owner_id = owner && PyLong_Check(owner.get()) ? PyLong_AsUnsignedLongLong(owner.get()) : 0;
    PyErr_Clear();  // whatever could not be read, the import system decides
    return owner_id != 0 && owner_id == static_cast<unsigned long long>(PyThread_get_thread_ident());
}

[[noreturn]] void refuse_unfinished_import() {
    PyErr_SetString(PyExc_RuntimeError, kImportUnfinished);
    throw NumpyImportUnfinished{};
}

// Imports NumPy and takes the table of its C functions from the `_ARRAY_API` capsule.
void** load_numpy_api() {
    // A NumPy that this very thread is importing is refused before the import system is asked for
    // it (asking takes its lock again, which Python 3.11 cannot do from a finalizer); one that another
    // thread is importing is waited for by the import. Should the import system hand it out half
    // made all the same (two threads' imports waiting for each other), it is refused too.
    if (still_initialising(module_entry("numpy")) && import_runs_here("numpy")) refuse_unfinished_import();
    Ref numpy = check(PyImport_ImportModule("numpy"));
    if (still_initialising(numpy.get())) refuse_unfinished_import();
    const char* multiarray = numpy_major_version(numpy.get()) >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    Ref module = check(PyImport_ImportModule(multiarray));
    Ref capsule = check(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) raise(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
    auto** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (api == nullptr) throw PyErrorSet{};

    // The version checks that NumPy's own import performs, against the table just read.
    void** previous = PyArray_API;
    PyArray_API = api;
    const unsigned abi = PyArray_GetNDArrayCVersion();
    const int features = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    PyArray_API = previous;
    if (NPY_VERSION < abi) raise(PyExc_RuntimeError, "NumPy's ABI version is newer than this build supports");
    if (NPY_FEATURE_VERSION > features) raise(PyExc_RuntimeError, "NumPy's C-API version is too old");
    PyArray_RUNTIME_VERSION = features;
    return api;
}

[[noreturn]] void panic_numpy_unavailable() {
    std::string description = "unknown error";
    if (Ref error = fetch_exception()) {
        if (Ref text = Ref::steal(PyObject_Str(error.get()))) {
            Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(error.get())));
            const char* type_text = type_name ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
            const char* message = PyUnicode_AsUTF8(text.get());
            description = std::string(type_text ? type_text : "Error") + ": " + (message ? message : "");
        }
        PyErr_Clear();
    }
    throw Panic("Failed to access NumPy array API capsule: " + description);
}

// The base object of a zero-copy result array: it owns the buffer and frees it with the array.
struct ArrayBuffer {
    PyObject_HEAD
    void* owned;
    void (*destroy)(void*);
};

void array_buffer_dealloc(PyObject* self) {
    auto* buffer = reinterpret_cast<ArrayBuffer*>(self);
    if (buffer->destroy != nullptr) buffer->destroy(buffer->owned);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot array_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(array_buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the buffer of an array that tavrel returned.")},
    {0, nullptr},
};

PyType_Spec array_buffer_spec = {
    "tavrel.ArrayBuffer", sizeof(ArrayBuffer), 0, Py_TPFLAGS_DEFAULT, array_buffer_slots,
};

ProcessCell<PyObject*> array_buffer_type_cell{
    "tavrel's result container type is still being created: tavrel was called again on the same thread "
    "by code that ran during its creation",
    release_reference};

template <class T>
PyObject* vector_to_array(std::vector<T>&& values, int type_number) {
    ensure_numpy();
    PyObject* type = array_buffer_type_cell.get([] { return PyType_FromSpec(&array_buffer_spec); });
    if (type == nullptr && array_buffer_type_cell.making_here()) throw PyErrorSet{};  // a nested call
    auto* buffer = type != nullptr ? PyObject_New(ArrayBuffer, reinterpret_cast<PyTypeObject*>(type)) : nullptr;
    if (buffer == nullptr) {
        PyErr_Clear();
        throw Panic("Failed to create slice container");
    }
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    npy_intp length = static_cast<npy_intp>(owned->size());
    void* data = owned->data();
    buffer->owned = owned.release();
    buffer->destroy = [](void* p) { delete static_cast<std::vector<T>*>(p); };
    Ref holder = Ref::steal(reinterpret_cast<PyObject*>(buffer));

    PyObject* array = PyArray_New(&PyArray_Type, 1, &length, type_number, nullptr, data, 0,
                                  NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) {
        PyErr_Clear();
        throw Panic("Failed to create a NumPy array over a result buffer");
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), holder.release()) < 0) {
        Py_DECREF(array);
        PyErr_Clear();
        throw Panic("Failed to set the base object of a result array");
    }
    return array;
}

}  // namespace

void ensure_numpy() {
    if (numpy_api_cell.peek() != nullptr) return;
    bool unfinished = false;
    void** api = numpy_api_cell.get([&]() -> void** {
        try {
            return load_numpy_api();
        } catch (const NumpyImportUnfinished&) {
            unfinished = true;
            return nullptr;
        } catch (const PyErrorSet&) {
            return nullptr;
        }
    });
    if (api == nullptr) {
        // A nested call during the load on this thread fails with the cell's RuntimeError; the
        // outer call goes on loading. A NumPy whose import has not finished is refused the same way.
        if (unfinished || numpy_api_cell.making_here()) throw PyErrorSet{};
        // An interrupt or an exit requested while NumPy was being imported is the caller's request
        // to stop, and running out of memory is no fault of NumPy's: neither is a NumPy that cannot
        // be loaded.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
            PyErr_ExceptionMatches(PyExc_MemoryError)) {
            throw PyErrorSet{};
        }
        panic_numpy_unavailable();
    }
    PyArray_API = api;
}

PyArrayObject* as_array_of(PyObject* object, int type_number, int ndim) {
    ensure_numpy();
    if (!PyArray_Check(object)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return nullptr;
    Ref wanted = check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number)));
    const bool equivalent =
        PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(wanted.get()));
    return equivalent ? array : nullptr;
}

PyObject* labels_to_array(std::vector<std::uint64_t>&& labels) {
    return vector_to_array(std::move(labels), NPY_INT64);
}

PyObject* f64_vector_to_array(std::vector<double>&& values) {
    return vector_to_array(std::move(values), NPY_FLOAT64);
}

Ref new_zeroed_f64_matrix(std::uint64_t rows, std::uint64_t cols, double*& data) {
    // NumPy refuses arrays of more than NPY_MAX_INTP bytes with a ValueError; such a size is an
    // allocation that cannot succeed.
    constexpr auto max_entries = std::uint64_t(NPY_MAX_INTP) / sizeof(double);
    if (rows > max_entries || cols > max_entries || (cols != 0 && rows > max_entries / cols)) {
        throw std::bad_alloc();
    }
    ensure_numpy();
    npy_intp dims[2] = {npy_intp(rows), npy_intp(cols)};
    Ref array = check(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
#if defined(__linux__)
    // NumPy asks for huge pages on large arrays, so the first write into each 2 MiB region would
    // zero all of it; these results are mostly zeros that are never written, and small pages keep
    // the cost to the pages that hold a nonzero. Only a hint: a refusal changes nothing.
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + rows * cols * sizeof(double)) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
#endif
    return array;
}

}  // namespace tavrel
