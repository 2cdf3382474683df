/*
 * Converts a Python sequence of four-item tuples into morva::Merge values in iteration order; any
 * conversion error propagates as a thrown PyErrorSet.
 */
#include "tavrel/src/binding/merges.h"

#include "tavrel/src/binding/convert.h"

namespace tavrel {

std::vector<morva::Merge> to_merge_list(PyObject* object) {
    check_sequence(object);
    std::vector<morva::Merge> merges;
    merges.reserve(reserve_hint(object));
    for_each_item(object, [&](PyObject* item) {
        PyObject* const* fields = tuple_items(item, 4);
        // Fields are converted in tuple order, so the first bad field is the one reported.
        const std::uint64_t cluster_a = to_u64(fields[0]);
        const std::uint64_t cluster_b = to_u64(fields[1]);
        const double distance = to_f64(fields[2]);
        merges.push_back({cluster_a, cluster_b, distance, to_u64(fields[3])});
    });
    return merges;
}

}  // namespace tavrel
