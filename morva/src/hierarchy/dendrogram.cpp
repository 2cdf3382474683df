#include "morva/src/hierarchy/dendrogram.h"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>

namespace morva {

namespace {

// Number of merges a cut at `threshold` applies: all of them up to the first whose distance is
// greater. The plain ">" lets equal and NaN distances through and stops nowhere for a NaN threshold.
std::size_t applied_count(std::span<const Merge> merges, double threshold) {
    for (std::size_t t = 0; t < merges.size(); ++t) {
        if (merges[t].distance > threshold) return t;
    }
    return merges.size();
}

// Parent links over every cluster id a cut can meet. Roots are searched with path halving; the
// links a merge sets always point at the id it creates, so the roots (and the labels built from
// them) are those of following the links unshortened.
template <class Index>
class ParentLinks {
public:
    explicit ParentLinks(std::uint64_t length) : parent_(length) {
        std::iota(parent_.begin(), parent_.end(), Index{0});
    }

    Index root(Index x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    // Applies the merge at `position`, which creates `created`, or reports why it cannot.
    std::expected<void, BadHistory> apply(const Merge& merge, std::uint64_t position,
                                          std::uint64_t id_bound, Index created) {
        for (std::uint64_t id : {merge.cluster_a, merge.cluster_b}) {
            if (id >= id_bound) {
                return std::unexpected(BadHistory{BadHistory::Kind::IdOutOfRange, position,
                                                  merge.cluster_a, merge.cluster_b, id, id_bound});
            }
        }
        const auto a = static_cast<Index>(merge.cluster_a);
        const auto b = static_cast<Index>(merge.cluster_b);
        const Index ra = root(a);
        const Index rb = root(b);
        // Pointing ra and rb at `created` closes a circle exactly when `created` already hangs below
        // one of them, unless `created` is one of the four re-pointed entries and so becomes a root.
        // In a well-formed history `created` is still its own root, so this costs one comparison.
        if (created != a && created != b && created != ra && created != rb) {
            const Index rc = root(created);
            if (rc == ra || rc == rb) {
                return std::unexpected(BadHistory{BadHistory::Kind::Cycle, position,
                                                  merge.cluster_a, merge.cluster_b, created, 0});
            }
        }
        parent_[ra] = created;
        parent_[rb] = created;
        parent_[a] = created;
        parent_[b] = created;
        return {};
    }

    // Replaces each root in `roots` by its rank among the distinct roots, ascending. Uses the
    // parent entries as the rank table, so the links are spent afterwards.
    void rank_roots(std::span<std::uint64_t> roots) {
        constexpr Index kMarked = std::numeric_limits<Index>::max();
        for (auto r : roots) parent_[r] = kMarked;
        Index next = 0;
        for (auto& entry : parent_) {
            if (entry == kMarked) entry = next++;
        }
        for (auto& r : roots) r = parent_[r];
    }

private:
    std::vector<Index> parent_;
};

template <class Index>
CutResult<LabelVector> cut_with(std::span<const Merge> merges, std::uint64_t n, std::size_t applied,
                                std::uint64_t length) {
    ParentLinks<Index> links(length);
    for (std::size_t t = 0; t < applied; ++t) {
        // Ids below 2n exist from the start; later merges extend the range to the id before theirs.
        const std::uint64_t id_bound = std::max(2 * n, n + t);
        auto step = links.apply(merges[t], t, id_bound, static_cast<Index>(n + t));
        if (!step) return std::unexpected(step.error());
    }
    LabelVector labels(n);
    for (std::uint64_t i = 0; i < n; ++i) labels[i] = links.root(static_cast<Index>(i));
    links.rank_roots(labels);
    return labels;
}

// The links cover the 2n ids that exist from the start and the ids the applied merges create.
std::uint64_t links_length(std::uint64_t n, std::size_t applied) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (n > kMax / 2 || applied > kMax - n) throw std::bad_alloc();
    const std::uint64_t length = std::max(2 * n, n + applied);
    if (length > std::vector<std::uint64_t>().max_size()) throw std::bad_alloc();
    return length;
}

}  // namespace

std::string BadHistory::message() const {
    const std::string merge = "merge " + std::to_string(position) + " (" +
                              std::to_string(cluster_a) + ", " + std::to_string(cluster_b) + ")";
    if (kind == Kind::IdOutOfRange) {
        return merge + " names cluster " + std::to_string(id) +
               ", which does not exist at that point (ids must be below " +
               std::to_string(id_bound) + ")";
    }
    return merge + " closes a cycle: the cluster " + std::to_string(id) +
           " it creates already belongs to one of the clusters it joins";
}

std::vector<double> Dendrogram::distances() const {
    std::vector<double> out(merges_.size());
    std::transform(merges_.begin(), merges_.end(), out.begin(),
                   [](const Merge& m) { return m.distance; });
    return out;
}

CutResult<LabelVector> Dendrogram::cut_at_distance(double threshold) const {
    const std::size_t applied = applied_count(merges_, threshold);
    const std::uint64_t length = links_length(n_items_, applied);
    // 32-bit links halve the memory traffic; the all-ones value stays free as the rank mark.
    if (length < std::numeric_limits<std::uint32_t>::max()) {
        return cut_with<std::uint32_t>(merges_, n_items_, applied, length);
    }
    return cut_with<std::uint64_t>(merges_, n_items_, applied, length);
}

namespace detail {

CutResult<LabelVector> cut_at_distance_wide(const Dendrogram& dendrogram, double threshold) {
    const std::size_t applied = applied_count(dendrogram.merges(), threshold);
    const std::uint64_t length = links_length(dendrogram.n_items(), applied);
    return cut_with<std::uint64_t>(dendrogram.merges(), dendrogram.n_items(), applied, length);
}

}  // namespace detail

CutResult<LabelVector> Dendrogram::cut_to_k(std::uint64_t k) const {
    const std::uint64_t n = n_items_;
    const std::uint64_t m = merges_.size();
    if (k == 0 || k > n) {
        if (n > std::vector<std::uint64_t>().max_size()) throw std::bad_alloc();
        LabelVector labels(n);
        std::iota(labels.begin(), labels.end(), std::uint64_t{0});
        return labels;
    }
    double threshold;
    if (n - k >= m) {
        threshold = std::numeric_limits<double>::max();
    } else if (k == n) {
        threshold = 0.0;
    } else {
        threshold = merges_[n - k - 1].distance;
    }
    return cut_at_distance(threshold);
}

}  // namespace morva
