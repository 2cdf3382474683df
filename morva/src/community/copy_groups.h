// Groups of exact copies among embedding rows. Rows are copies when their values compare equal one by
// one: +0.0 and -0.0 alike, and a row holding NaN is a copy of no row, itself included. The kNN graph
// indexes one row per group, so that no two rows of the index lie at distance 0 from each other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "halvern/src/hnsw/storage.h"

namespace morva {

class CopyGroups {
public:
    // Groups are numbered in the order of their first rows; a group's rows are listed ascending.
    std::size_t count() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    std::uint32_t group_of(std::size_t row) const { return group_of_[row]; }
    std::span<const std::uint32_t> members(std::size_t group) const {
        return std::span<const std::uint32_t>(members_).subspan(starts_[group], starts_[group + 1] - starts_[group]);
    }
    // The first row of every group, ascending.
    std::vector<std::uint64_t> first_rows() const;

private:
    friend CopyGroups group_copies(const halvern::VectorStore& rows);
    std::vector<std::uint32_t> group_of_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint32_t> members_;
};

// The copy groups of `rows`, which hold at most 2^32 - 1 rows: one pass hashes every row (with -0.0 read
// as +0.0), and rows of equal hash are compared value by value.
CopyGroups group_copies(const halvern::VectorStore& rows);

}  // namespace morva
