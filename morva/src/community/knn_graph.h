// The k-nearest-neighbour graph of embedding rows: row i becomes node i, linked to the rows that an HNSW
// index returns as its nearest, with similarity weights max(1 - distance, 0.001).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morva/src/community/graph.h"
#include "morva/src/error.h"

namespace morva {

// Embedding rows back to back in one float32 buffer, with each row's end; rows may differ in length
// here (the builder refuses that), so converters can fill it straight from their input.
class EmbeddingRows {
public:
    void reserve(std::size_t rows, std::size_t values) {
        ends_.reserve(rows);
        values_.reserve(values);
    }
    void append_row(std::span<const float> row) {
        values_.insert(values_.end(), row.begin(), row.end());
        end_row();
    }
    // Appends one value to the row being written; end_row() closes it.
    void push_value(float value) { values_.push_back(value); }
    void end_row() { ends_.push_back(values_.size()); }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::span<const float> row(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {values_.data() + begin, ends_[i] - begin};
    }

private:
    std::vector<float> values_;
    std::vector<std::size_t> ends_;
};

struct KnnGraphConfig {
    std::uint64_t k;                      // neighbours wanted per node
    std::uint64_t m = 16;                 // degree bound of the index's upper layers
    std::uint64_t ef_construction = 100;  // beam of the index build; half of it is the least search beam
};

// knn_graph_with_config with m 16 and ef_construction 100.
[[nodiscard]] Result<WeightedGraph> knn_graph_from_embeddings(const EmbeddingRows& rows, std::uint64_t k);

// EmptyInput without rows, DimensionMismatch for the first row whose length differs from row 0's, and
// any index error as Other with its text (a row length of 0 among them).
[[nodiscard]] Result<WeightedGraph> knn_graph_with_config(const EmbeddingRows& rows, const KnnGraphConfig& config);

}  // namespace morva
