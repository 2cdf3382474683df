/*
 * Runs a best-first beam search over one layer using two heaps kept in SearchScratch: candidates,
 * with the nearest node on top, and results, with the farthest node on top. The heaps are seeded
 * from the entries and then grown from the neighbours of each candidate popped. The search stops
 * when the nearest remaining candidate is farther than the worst result of a full beam. begin must
 * start every search, because the visited marks it renews are what keep a node from being admitted
 * twice.
 */
#include "halvern/src/hnsw/search.h"

#include <algorithm>

namespace halvern {

namespace {

// In the std heap functions, the element that ranks last sits at the front, so results.front() is
// the farthest node in the beam.
struct FartherFirst {
    bool operator()(const Neighbor& a, const Neighbor& b) const { return ranks_before(a.distance, b.distance); }
};
// The comparison is reversed here, so candidates.front() is the nearest node not yet expanded.
struct NearerFirst {
    bool operator()(const Neighbor& a, const Neighbor& b) const { return ranks_before(b.distance, a.distance); }
};

}  // namespace

void SearchScratch::begin(std::size_t n) {
    if (stamps_.size() < n) stamps_.resize(n, 0);
    // When the epoch wraps to 0, every stamp is zeroed and the epoch restarts at 1. Stamps added
    // by resize are also 0, so no stale stamp can match the current epoch.
    if (++epoch_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0);
        epoch_ = 1;
    }
}

void greedy_search_layer(std::span<const float> query, std::uint32_t entry, const Layer& layer,
                         const VectorStore& vectors, std::uint64_t ef, SearchScratch& scratch,
                         std::vector<Neighbor>& out) {
    greedy_search_layer(query, std::span<const std::uint32_t>(&entry, 1), layer, vectors, ef, scratch, out);
}

void greedy_search_layer(std::span<const float> query, std::span<const std::uint32_t> entries, const Layer& layer,
                         const VectorStore& vectors, std::uint64_t ef, SearchScratch& scratch,
                         std::vector<Neighbor>& out) {
    const std::uint64_t n = vectors.size();
    const std::uint64_t dimension = vectors.dimension();
    // A beam of n or more never fills up past n, so capping it changes no result.
    const std::uint64_t beam = std::min(std::max<std::uint64_t>(ef, 1), n);

    scratch.begin(n);
    std::vector<Neighbor>& candidates = scratch.candidates;
    std::vector<Neighbor>& results = scratch.results;
    candidates.clear();
    results.clear();

    // Admits `e` at distance `d` to both heaps when the beam has room or `d` beats its farthest.
    auto admit = [&](std::uint32_t e, float d) {
        // A full beam turns away any node that does not displace its current farthest result.
        if (results.size() >= beam && !displaces(d, results.front().distance)) return;
        layer.prefetch(e);  // an admitted node is likely to be expanded soon
        candidates.push_back({e, d});
        std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
        results.push_back({e, d});
        std::push_heap(results.begin(), results.end(), FartherFirst{});
        // Popping after the push keeps the beam at most `beam` entries and evicts whichever node
        // is now farthest.
        if (results.size() > beam) {
            std::pop_heap(results.begin(), results.end(), FartherFirst{});
            results.pop_back();
        }
    };

    // mark returns false for a repeated entry, so it is admitted only once.
    for (const std::uint32_t e : entries) {
        if (scratch.mark(e)) admit(e, distance(query, vectors.row(e)));
    }

    while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
        const Neighbor closest = candidates.back();
        candidates.pop_back();
        // The comparison is strict, so a candidate that ties the worst result is still expanded.
        if (closest.distance > results.front().distance && results.size() >= beam) break;

        const std::span<const std::uint32_t> neighbors = layer.neighbors(closest.id);
        for (std::size_t j = 0; j < neighbors.size(); ++j) {
            // Fetches the next neighbour's row and its stamp while the current neighbour is being
            // measured. Only ids below n are fetched.
            if (j + 1 < neighbors.size() && neighbors[j + 1] < n) {
                __builtin_prefetch(vectors.row_data(neighbors[j + 1]));
                __builtin_prefetch(scratch.stamp_address(neighbors[j + 1]));
            }
            const std::uint32_t e = neighbors[j];
            if (!scratch.mark(e)) continue;
            admit(e, distance(query, {vectors.row_data(e), dimension}));
        }
    }

    // results is in heap order, so the stable sort puts the pairs in ascending order of distance.
    out.assign(results.begin(), results.end());
    std::stable_sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) {
        return ranks_before(a.distance, b.distance);
    });
}

}  // namespace halvern
