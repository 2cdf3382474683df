// The k-nearest-neighbour graph of embedding rows: row i becomes node i, linked to the rows that an HNSW
// index returns as its nearest, with similarity weights max(1 - distance, 0.001). Exact copies of a row
// are found exactly: the index holds one row per group of copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvern/src/hnsw/storage.h"
#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace morva {

// Embedding rows, converted straight into the storage that the index takes over, so that each row is
// copied once. Rows may differ in length here (the builder refuses that), so converters can fill it
// straight from their input: rows of row 0's length are stored, and of the others only the first
// length that differs is kept, for the builder's error.
class EmbeddingRows {
public:
    EmbeddingRows() = default;
    // `rows` rows of `dimension` values each, to be written in place through row_values().
    EmbeddingRows(std::size_t rows, std::size_t dimension);

    void append_row(std::span<const float> row);
    // Appends one value to the row being written; end_row() closes it.
    void push_value(float value) { pending_.push_back(value); }
    void end_row();

    std::size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    // Length of row 0; meaningful once there is a row.
    std::size_t dimension() const { return store_.dimension(); }
    // Length of the first row that differs from row 0's, if any.
    const std::optional<std::size_t>& odd_length() const { return odd_length_; }

    // Writable values of row i, for rows made by the (rows, dimension) constructor.
    std::span<float> row_values(std::size_t i) { return store_.writable_row(i); }
    // Row i, for rows of row 0's length (all of them when there is no odd length).
    std::span<const float> row(std::size_t i) const { return store_.row(i); }

    // The stored rows, one buffer that an index can take over; leaves no rows behind.
    halvern::VectorStore take_store();

private:
    halvern::VectorStore store_{0};
    std::vector<float> pending_;
    std::size_t rows_ = 0;
    std::optional<std::size_t> odd_length_;
};

struct KnnGraphConfig {
    std::uint64_t k;                      // neighbours wanted per node
    std::uint64_t m = 16;                 // degree bound of the index's upper layers
    std::uint64_t ef_construction = 100;  // beam of the index build; half of it is the least search beam
};

// knn_graph_with_config with m 16 and ef_construction 100.
[[nodiscard]] Result<WeightedGraph> knn_graph_from_embeddings(EmbeddingRows rows, std::uint64_t k);

// EmptyInput without rows, DimensionMismatch for the first row whose length differs from row 0's,
// OversizedRow for the first row, holding no NaN, whose squared norm exceeds 2^126 (its float32 dot
// products could overflow; rows of any smaller norm never do), and any index error as Other with its
// text (a row length of 0 among them). The first row of each group of exact copies moves
// into the index, which also serves it as the group's query; the search starts at the row's own node
// as well as at the node the descent reaches. A row's edges follow its search hits, each hit standing
// for every row of its group, and its own group (itself first, then its copies in row order) is placed
// among them at its own distance, ahead of other rows at that distance.
[[nodiscard]] Result<WeightedGraph> knn_graph_with_config(EmbeddingRows rows, const KnnGraphConfig& config);

}  // namespace morva
