/*
 * Puts rows that are equal value by value into groups. Each row is hashed and looked up in an
 * open-addressing table keyed by each group's first row; it joins the first group whose hash and
 * values match, or opens a new group. A counting sort then lays out the members, so that group g
 * holds members_[starts_[g]] up to members_[starts_[g+1]], in ascending row order. first_rows
 * reads the first member of each group.
 */
#include "morva/src/community/copy_groups.h"

#include <bit>
#include <limits>

namespace morva {

namespace {

// Marks an empty table slot. Group and row ids are stored as 32-bit values.
constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

struct RowHash {
    std::uint64_t value;
    bool holds_nan;
};

// Bits of a value with -0.0 read as +0.0, so that values that compare equal hash alike.
std::uint64_t equality_bits(float x) { return x == 0.0f ? 0 : std::bit_cast<std::uint32_t>(x); }

// Mixes two values per step, packed into one 64-bit word, followed by a tail step for an odd last
// value. x != x holds only for NaN, which is how holds_nan is set.
RowHash hash_row(std::span<const float> row) {
    std::uint64_t h = 0x243f6a8885a308d3u ^ row.size();
    bool holds_nan = false;
    std::size_t j = 0;
    for (; j + 1 < row.size(); j += 2) {
        holds_nan |= row[j] != row[j] || row[j + 1] != row[j + 1];
        h = (h ^ (equality_bits(row[j]) | equality_bits(row[j + 1]) << 32)) * 0x9e3779b97f4a7c15u;
        h ^= h >> 29;
    }
    if (j < row.size()) {
        holds_nan |= row[j] != row[j];
        h = (h ^ equality_bits(row[j])) * 0x9e3779b97f4a7c15u;
        h ^= h >> 29;
    }
    return {h ^ (h >> 32), holds_nan};
}

bool equal_rows(std::span<const float> a, std::span<const float> b) {
    for (std::size_t j = 0; j < a.size(); ++j) {
        if (!(a[j] == b[j])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint64_t> CopyGroups::first_rows() const {
    std::vector<std::uint64_t> out(count());
    // The first member of each group is its lowest row, which is the row that opened the group.
    for (std::size_t g = 0; g < out.size(); ++g) out[g] = members_[starts_[g]];
    return out;
}

CopyGroups group_copies(const halvern::VectorStore& rows) {
    const auto n = static_cast<std::size_t>(rows.size());
    CopyGroups groups;
    groups.group_of_.resize(n);
    // Open addressing over the groups' first rows, at most half full; a row holding NaN equals no row,
    // so it opens a group of its own without entering the table.
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    std::vector<std::uint32_t> table(capacity, kNoGroup);
    std::vector<std::uint64_t> group_hash;
    std::vector<std::uint32_t> first_row;
    std::vector<std::uint64_t> sizes;
    // A new group's id is the number of groups opened before it, and its size starts at 0 until
    // the increment below.
    auto open_group = [&](std::size_t row, std::uint64_t hash) {
        const auto group = static_cast<std::uint32_t>(first_row.size());
        first_row.push_back(static_cast<std::uint32_t>(row));
        group_hash.push_back(hash);
        sizes.push_back(0);
        return group;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const RowHash hash = hash_row(rows.row(i));
        std::uint32_t group = kNoGroup;
        if (hash.holds_nan) {
            group = open_group(i, hash.value);
        } else {
            for (std::size_t slot = hash.value & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
                const std::uint32_t held = table[slot];
                if (held == kNoGroup) {
                    group = open_group(i, hash.value);
                    table[slot] = group;
                    break;
                }
                // Comparing the stored hash first skips the value comparison for most groups that
                // do not match.
                if (group_hash[held] == hash.value && equal_rows(rows.row(first_row[held]), rows.row(i))) {
                    group = held;
                    break;
                }
            }
        }
        groups.group_of_[i] = group;
        ++sizes[group];
    }
    // Members by group, each group's rows ascending (a counting sort over the rows in order).
    groups.starts_.assign(sizes.size() + 1, 0);
    // A prefix sum: for example, sizes {2, 1, 3} give starts {0, 2, 3, 6}.
    for (std::size_t g = 0; g < sizes.size(); ++g) groups.starts_[g + 1] = groups.starts_[g] + sizes[g];
    groups.members_.resize(n);
    std::vector<std::uint64_t> next(groups.starts_.begin(), groups.starts_.end() - 1);
    // next holds each group's write cursor. Scanning i upward keeps every group's rows in
    // ascending order.
    for (std::size_t i = 0; i < n; ++i) groups.members_[next[groups.group_of_[i]]++] = static_cast<std::uint32_t>(i);
    return groups;
}

}  // namespace morva
