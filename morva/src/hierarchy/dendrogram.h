// The merge history of an agglomerative clustering and its flat cuts: at a distance threshold, or to
// a wanted number of clusters. Histories are stored unchecked; a cut that meets a history it cannot
// follow (an id that does not exist yet, merges that point in a circle) reports it instead of looping.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "morva/src/community/graph.h"

namespace morva {

// One merge step. Leaves are 0..n-1 and the merge at position t creates cluster n + t. `size` is the
// caller's count of items in the new cluster; it is carried along and never read.
struct Merge {
    std::uint64_t cluster_a;
    std::uint64_t cluster_b;
    double distance;
    std::uint64_t size;
};

// Why a cut could not follow the history, naming the first merge it could not apply.
struct BadHistory {
    enum class Kind {
        // The merge names an id at or beyond the clusters that exist when it is reached.
        IdOutOfRange,
        // Applying the merge would make parent links point in a circle.
        Cycle,
    };
    Kind kind;
    std::uint64_t position;   // the merge's position in the history
    std::uint64_t cluster_a;
    std::uint64_t cluster_b;
    std::uint64_t id;         // IdOutOfRange: the offending id; Cycle: the id the merge creates
    std::uint64_t id_bound;   // IdOutOfRange: ids must be below this

    std::string message() const;
};

template <class T>
using CutResult = std::expected<T, BadHistory>;

class Dendrogram {
public:
    // An empty history for n_items leaves. No room is reserved: the history may be far shorter than
    // n_items - 1, and a large n_items alone must not allocate.
    explicit Dendrogram(std::uint64_t n_items) : n_items_(n_items) {}
    Dendrogram(std::uint64_t n_items, std::vector<Merge> merges)
        : merges_(std::move(merges)), n_items_(n_items) {}

    void reserve_merges(std::size_t count) { merges_.reserve(count); }

    // Appends one merge, unchecked.
    void add_merge(std::uint64_t cluster_a, std::uint64_t cluster_b, double distance,
                   std::uint64_t size) {
        merges_.push_back({cluster_a, cluster_b, distance, size});
    }

    std::uint64_t n_items() const { return n_items_; }
    std::span<const Merge> merges() const { return merges_; }

    // The distance of every merge, in stored order.
    std::vector<double> distances() const;

    // Applies merges in stored order up to the first whose distance is greater than the threshold
    // (so equal and NaN distances are applied, and a NaN threshold applies all), then labels every
    // item by its cluster: unmerged items first in item order, then merged clusters in the order of
    // their last merges. Throws std::bad_alloc when the working arrays cannot be allocated.
    [[nodiscard]] CutResult<LabelVector> cut_at_distance(double threshold) const;

    // A cut meant to give k clusters: the identity labelling for k of 0 or above n_items, otherwise
    // cut_at_distance at the distance of merge n - k - 1 (ties at that distance are applied too),
    // at 0.0 for k == n_items, or at the largest finite double when there are at most n - k merges.
    [[nodiscard]] CutResult<LabelVector> cut_to_k(std::uint64_t k) const;

private:
    std::vector<Merge> merges_;
    std::uint64_t n_items_;
};

namespace detail {
// cut_at_distance with 64-bit parent links whatever the history's size, so tests can compare the
// wide path (taken only for billions of ids) with the narrow one.
[[nodiscard]] CutResult<LabelVector> cut_at_distance_wide(const Dendrogram& dendrogram,
                                                          double threshold);
}  // namespace detail

}  // namespace morva
