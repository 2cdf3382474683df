// The HNSW approximate-nearest-neighbour index over float32 vectors of one fixed length, each stored
// under a caller-chosen u32 doc id. Create it with with_params, fill it with add/add_slice (or hand it
// all rows at once with add_rows), build it once, then search it. An index belongs to one caller at a
// time (searches reuse its scratch storage).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "halvern/src/error.h"
#include "halvern/src/hnsw/construction.h"
#include "halvern/src/hnsw/links.h"
#include "halvern/src/hnsw/params.h"
#include "halvern/src/hnsw/search.h"
#include "halvern/src/hnsw/storage.h"

namespace halvern {

// One result of a search: the doc id of a stored vector and its distance to the query.
struct SearchHit {
    std::uint32_t doc_id;
    float distance;
};

class HNSWIndex {
public:
    // Internal ids are u32, and the index refuses a vector that would need an id past this count.
    static constexpr std::uint64_t kMaxVectors = 4'294'967'295u;

    static Result<HNSWIndex> with_params(std::uint64_t dimension, const HNSWParams& params);

    // Stores a copy of `values` under `doc_id` and draws its level. Refused once built, for a doc id
    // already present and for a length other than the dimension, in that order.
    Status add_slice(std::uint32_t doc_id, std::span<const float> values);
    // add_slice on `vector`, which is released whatever the outcome.
    Status add(std::uint32_t doc_id, std::vector<float> vector);
    // Takes over `rows` as the vectors of doc ids 0 to n - 1 without copying them, drawing their levels
    // in row order: the same index as n add_slice calls. Refused once built, for an index that already
    // holds vectors, for rows of another dimension and for more than kMaxVectors rows, in that order;
    // `rows` is released whatever the outcome.
    Status add_rows(VectorStore rows);
    // Room for `count` vectors in all, so adding them does not reallocate.
    void reserve(std::uint64_t count);

    // Builds the graph once; a second call changes nothing. Fails with EmptyIndex without vectors.
    Status build();

    // The (at most) k stored vectors nearest to `query`, ascending by distance, found with a layer-0
    // beam of max(ef, k).
    Result<std::vector<SearchHit>> search(std::span<const float> query, std::uint64_t k, std::uint64_t ef);
    // The same, writing into `hits` so that repeated searches reuse its storage.
    Status search_into(std::span<const float> query, std::uint64_t k, std::uint64_t ef, std::vector<SearchHit>& hits);
    // search_into with the stored vector `entry_doc_id` joining the node that the descent reaches as a
    // second entry of the layer-0 beam. Searching a stored row from its own node keeps the row among its
    // hits whenever it is its own nearest, and explores its neighbourhood from where it lies. Refused
    // like search_into, then for a doc id that the index does not hold.
    Status search_with_entry_into(std::span<const float> query, std::uint32_t entry_doc_id, std::uint64_t k,
                                  std::uint64_t ef, std::vector<SearchHit>& hits);

    const HNSWParams& params() const { return params_; }
    std::uint64_t dimension() const { return vectors_.dimension(); }
    std::uint64_t num_vectors() const { return doc_ids_.size(); }
    const VectorStore& vectors() const { return vectors_; }
    std::span<const std::uint32_t> doc_ids() const { return doc_ids_; }
    std::span<const std::uint8_t> levels() const { return levels_; }
    const LinkStore& links() const { return links_; }
    bool built() const { return built_; }
    // Meaningful once built.
    EntryPoint entry() const { return entry_; }

private:
    HNSWIndex(std::uint64_t dimension, const HNSWParams& params) : params_(params), vectors_(dimension) {}

    std::uint32_t descend(std::span<const float> query);
    // Internal id of a doc id, if the index holds it.
    std::optional<std::uint32_t> internal_id(std::uint32_t doc_id) const;
    Status check_query(std::span<const float> query) const;
    void collect_hits(std::uint64_t k, std::vector<SearchHit>& hits) const;

    HNSWParams params_;
    VectorStore vectors_;
    std::vector<std::uint32_t> doc_ids_;
    std::unordered_map<std::uint32_t, std::uint32_t> doc_index_;
    // Doc ids 0 to taken_rows_ - 1 came from add_rows and are held without entries in doc_index_.
    std::uint64_t taken_rows_ = 0;
    std::vector<std::uint8_t> levels_;
    LinkStore links_;
    bool built_ = false;
    EntryPoint entry_{0, 0};
    SearchScratch scratch_;
    std::vector<Neighbor> found_;
};

}  // namespace halvern
