/*
 * Exposes a merge history to Python as the class Dendrogram, whose objects each hold one
 * morva::Dendrogram built from a converted merge list and an item count. The two cut methods
 * convert their single argument and ask the record for a label vector. A failed cut becomes a
 * ValueError through labels_or_raise, and a successful one is returned as an array. The remaining
 * entry points read distances, counts, the length or the repr. Every entry point except
 * construction holds a SharedBorrow on the object while it reads the record.
 */
#include "tavrel/src/lib/dendrogram.h"

#include <string>
#include <utility>

#include "morva/src/hierarchy/dendrogram.h"
#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/merges.h"
#include "tavrel/src/binding/numpy.h"
#include "tavrel/src/binding/pyclass.h"

namespace tavrel {

namespace {

// Each object it creates carries the Dendrogram in `record` and a `borrow` field that the borrow
// guards use.
PyClass<morva::Dendrogram> dendrogram_class{"Dendrogram"};

// A history the cut cannot follow (an id that does not exist yet, a circle) is the caller's input,
// so it is a ValueError naming the merge.
morva::LabelVector labels_or_raise(morva::CutResult<morva::LabelVector>&& result) {
    // The message comes straight from the library's cut error.
    if (!result) raise_value_error(result.error().message());
    // Moves the labels out of the result instead of copying them.
    return std::move(*result);
}

// Both parameters are required.
const Signature new_signature{"Dendrogram.__new__()", {"merges", "n_items"}, 2};
const Signature cut_to_k_signature{"Dendrogram.cut_to_k()", {"k"}, 1};
const Signature cut_at_distance_signature{"Dendrogram.cut_at_distance()", {"threshold"}, 1};

PyObject* new_dendrogram(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        NewArguments<2> arguments(new_signature, args, kwargs);
        // merges is converted before n_items, so a bad merge list is reported even when n_items is
        // also bad.
        auto merges = convert_arg("merges", [&] { return to_merge_list(arguments[0]); });
        const auto n_items = convert_arg("n_items", [&] { return to_u64(arguments[1]); });
        // The converted merges are moved into the record.
        return dendrogram_class.create(type, morva::Dendrogram(n_items, std::move(merges)));
    });
}

PyObject* cut_to_k(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<1> arguments(cut_to_k_signature, args, nargs, kwnames);
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        // k is converted while the shared borrow is held; its conversion error names "k".
        const auto k = convert_arg("k", [&] { return to_u64(arguments[0]); });
        return labels_to_array(labels_or_raise(object.record.cut_to_k(k)));
    });
}

PyObject* cut_at_distance(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<1> arguments(cut_at_distance_signature, args, nargs, kwnames);
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        const double threshold = convert_arg("threshold", [&] { return to_f64(arguments[0]); });
        // Converts the labels with labels_to_array, as cut_to_k does, so both cut methods return
        // the same kind of array.
        return labels_to_array(labels_or_raise(object.record.cut_at_distance(threshold)));
    });
}

// Registered as METH_NOARGS, so the second argument is unused.
PyObject* distances(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        return f64_vector_to_array(object.record.distances());
    });
}

// Read-only getter; the closure argument is unused.
PyObject* get_n_items(PyObject* self, void*) noexcept {
    return guarded([&] {
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        // The count is unsigned 64-bit, so it goes through PyLong_FromUnsignedLongLong and never
        // becomes negative.
        return check(PyLong_FromUnsignedLongLong(object.record.n_items())).release();
    });
}

PyObject* get_n_merges(PyObject* self, void*) noexcept {
    return guarded([&] {
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        // Counts the stored merges; this is the same value that len() returns.
        return check(PyLong_FromSize_t(object.record.merges().size())).release();
    });
}

// guarded_length does for this Py_ssize_t result what guarded does for the object results
// elsewhere.
Py_ssize_t length(PyObject* self) noexcept {
    return guarded_length([&] {
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        return static_cast<Py_ssize_t>(object.record.merges().size());
    });
}

// For example, 4 items and 3 merges give "Dendrogram(n_items=4, n_merges=3)".
PyObject* repr(PyObject* self) noexcept {
    return guarded([&] {
        auto& object = dendrogram_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        const std::string text = "Dendrogram(n_items=" + std::to_string(object.record.n_items()) +
                                 ", n_merges=" + std::to_string(object.record.merges().size()) + ")";
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
            .release();
    });
}


// The null entry at the end terminates the table.
PyMethodDef methods[] = {
    {"cut_at_distance", as_cfunction(cut_at_distance), METH_FASTCALL | METH_KEYWORDS,
     "cut_at_distance($self, threshold)\n--\n\n"
     "Cut the dendrogram at a distance threshold.\n"
     "\n"
     "All merges with distance > threshold are severed, producing\n"
     "separate clusters.\n"
     "\n"
     "Args:\n"
     "    threshold: Distance threshold for cutting.\n"
     "\n"
     "Returns:\n"
     "    numpy.ndarray: Cluster label for each item, dtype int64."},
    {"cut_to_k", as_cfunction(cut_to_k), METH_FASTCALL | METH_KEYWORDS,
     "cut_to_k($self, k)\n--\n\n"
     "Cut the dendrogram to produce exactly k clusters.\n"
     "\n"
     "Args:\n"
     "    k: Desired number of clusters.\n"
     "\n"
     "Returns:\n"
     "    numpy.ndarray: Cluster label for each item, dtype int64."},
    {"distances", as_cfunction(distances), METH_NOARGS,
     "distances($self)\n--\n\n"
     "Merge distances in order.\n"
     "\n"
     "Returns:\n"
     "    numpy.ndarray: Distance at each merge step, dtype float64."},
    {nullptr, nullptr, 0, nullptr},
};

// Both setters are null, so in CPython assigning either attribute raises AttributeError.
PyGetSetDef attributes[] = {
    {"n_items", get_n_items, nullptr, "Number of original (leaf) items.", nullptr},
    {"n_merges", get_n_merges, nullptr, "Number of merge operations recorded.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const class_doc =
    "Dendrogram(merges, n_items)\n--\n\n"
    "Dendrogram from hierarchical clustering merge history.\n"
    "\n"
    "Represents nested cluster structure from agglomerative clustering.\n"
    "Supports cutting at a distance threshold or to a target number of clusters.\n"
    "\n"
    "Args:\n"
    "    merges: List of (cluster_a, cluster_b, distance, size) merge operations.\n"
    "        Merges should be in ascending distance order.\n"
    "    n_items: Number of original (leaf) items.";

// Py_mp_length is what makes len() work on a Dendrogram.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_new, reinterpret_cast<void*>(new_dendrogram)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, attributes},
    {0, nullptr},
};

}  // namespace

// Combines the slots above with the class wrapper to produce the type object.
PyObject* dendrogram_type() { return dendrogram_class.type(slots); }

}  // namespace tavrel
