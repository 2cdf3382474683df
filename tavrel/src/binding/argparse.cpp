/*
 * Matches a fast call's positional arguments and keyword names against a fixed table of parameter
 * names, raising Python's usual TypeError wording when they do not fit. match() checks the
 * positional count, copies the positional values and then resolves each keyword through find().
 * find() tries identity with the names intern_names() published before comparing by value. Missing
 * required parameters are reported last, all in one message.
 */
#include "tavrel/src/binding/argparse.h"

#include <string>

#include "tavrel/src/binding/errors.h"

namespace tavrel {

// Names are copied in the given order, so a name's position in the list is its parameter index.
Signature::Signature(const char* display_name, std::initializer_list<const char*> names, std::size_t required)
    : display_name_(display_name), count_(names.size()), required_(required) {
    std::size_t i = 0;
    for (const char* name : names) names_[i++] = name;
}

void Signature::intern_names() const {
    for (std::size_t i = 0; i < count_; ++i) {
        // A slot that is already published is skipped, so a name that interned once is never
        // interned again.
        if (interned_[i].load(std::memory_order_acquire) != nullptr) continue;
        Ref name = Ref::steal(PyUnicode_InternFromString(names_[i]));
        if (!name) {
            PyErr_Clear();  // a name that could not be interned is compared by value
            continue;
        }
        PyObject* none = nullptr;
        // The first thread's name stays; a later one drops its own reference.
        if (interned_[i].compare_exchange_strong(none, name.get(), std::memory_order_acq_rel)) name.release();
    }
}

std::size_t Signature::find(PyObject* keyword) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (interned_[i].load(std::memory_order_acquire) == keyword) return i;
    }
    // Comparing by value catches keyword strings that are not the interned object, and names whose
    // interning failed; a keyword that is not a str never matches.
    for (std::size_t i = 0; i < count_; ++i) {
        if (PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, names_[i]) == 0) return i;
    }
    return count_;
}

namespace {

std::string quoted_list(const std::string* names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Two names take only a space ("'a' and 'b'"); three or more take commas ("'a', 'b', and
        // 'c'").
        if (i > 0) text += count > 2 ? ", " : " ";
        if (i > 0 && i + 1 == count) text += "and ";
        text += "'" + names[i] + "'";
    }
    return text;
}

// Used only to build error text: a keyword that cannot be encoded shows as "?" and does not
// replace the TypeError being built.
std::string text_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void Signature::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const std::string name = display_name_;
    const auto given = static_cast<std::size_t>(nargs);
    // For example, with count_ = 3, required_ = 2 and 4 given, the message reads "takes from 2 to
    // 3 positional arguments but 4 were given".
    if (given > count_) {
        const std::string verb = given == 1 ? "was" : "were";
        if (required_ == count_) {
            raise_type_error(name + " takes " + std::to_string(count_) + " positional arguments but " +
                             std::to_string(given) + " " + verb + " given");
        }
        raise_type_error(name + " takes from " + std::to_string(required_) + " to " + std::to_string(count_) +
                         " positional arguments but " + std::to_string(given) + " " + verb + " given");
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // Interning runs only when there are keywords, so a purely positional call never allocates
    // here.
    if (keywords > 0) intern_names();
    // Null marks a parameter that has not been given yet; the duplicate and missing checks below
    // rely on it.
    for (std::size_t i = 0; i < count_; ++i) out[i] = i < given ? args[i] : nullptr;

    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t i = find(keyword);
        if (i == count_) {
            raise_type_error(name + " got an unexpected keyword argument '" + text_of(keyword) + "'");
        }
        // The slot is already filled, either positionally or by an earlier keyword.
        if (out[i] != nullptr) {
            raise_type_error(name + " got multiple values for argument '" + names_[i] + "'");
        }
        // Keyword values follow the positional ones in args, in kwnames order.
        out[i] = args[nargs + k];
    }

    // Only the failure path builds these strings; all missing names are gathered so the message
    // lists each one.
    std::string missing[kMaxParameters];
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < required_; ++i) {
        if (out[i] == nullptr) missing[missing_count++] = names_[i];
    }
    if (missing_count > 0) {
        raise_type_error(name + " missing " + std::to_string(missing_count) + " required positional " +
                         (missing_count == 1 ? "argument" : "arguments") + ": " +
                         quoted_list(missing, missing_count));
    }
}

}  // namespace tavrel
