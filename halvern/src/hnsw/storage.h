// The index's vector storage: every vector back to back in one float32 buffer, row i at i * dimension.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvern {

class VectorStore {
public:
    explicit VectorStore(std::uint64_t dimension) : dimension_(dimension) {}

    std::uint64_t dimension() const { return dimension_; }
    std::uint64_t size() const { return values_.size() / dimension_; }
    std::span<const float> row(std::uint32_t id) const {
        return {values_.data() + std::size_t{id} * dimension_, dimension_};
    }
    const float* row_data(std::uint32_t id) const { return values_.data() + std::size_t{id} * dimension_; }

    void reserve_rows(std::uint64_t rows) { values_.reserve(rows * dimension_); }
    void append(std::span<const float> values) { values_.insert(values_.end(), values.begin(), values.end()); }

private:
    std::uint64_t dimension_;
    std::vector<float> values_;
};

}  // namespace halvern
