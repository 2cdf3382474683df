// The contingency table of two labellings of the same items: how many items carry each pair
// (reference label, predicted label). Every partition score is derived from one such table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "morva/src/metrics/buffer.h"
#include "morva/src/metrics/labels.h"

namespace morva::metrics {

// Labels are replaced by codes 0..k-1 (row codes for the first labelling, column codes for the
// second); a code that no item carries has a total of 0 and no cells. Cells are stored row by row:
// the cells of row r are [row_start[r], row_start[r + 1]), each with its column code and a count of
// at least 1.
struct ContingencyTable {
    std::uint64_t n = 0;
    std::vector<std::uint64_t> row_totals;
    std::vector<std::uint64_t> col_totals;
    std::vector<std::uint64_t> row_start{0};
    std::vector<std::uint32_t> cell_col;
    std::vector<std::uint64_t> cell_count;

    std::uint64_t cell_total() const { return cell_count.size(); }

    // Calls visit(row, col, count) for every cell, row by row.
    template <class Visit>
    void for_each_cell(Visit&& visit) const {
        for (std::uint64_t r = 0; r + 1 < row_start.size(); ++r) {
            const auto row = static_cast<std::uint32_t>(r);
            for (std::uint64_t i = row_start[r]; i < row_start[r + 1]; ++i) visit(row, cell_col[i], cell_count[i]);
        }
    }
};

// The text of the caller error of two labellings of different lengths (std::invalid_argument).
std::string length_mismatch_message(std::uint64_t true_length, std::uint64_t pred_length);

// One pass over the items, O(n + cells): a dense grid of counts when the two code ranges are small,
// otherwise the items grouped by row and counted row by row. `a` and `b` must have the same length
// (std::invalid_argument otherwise).
ContingencyTable build_contingency_table(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

namespace detail {
struct Scratch;

// DenseInMeetingOrder builds the table of GroupedByRow, cell for cell in the same order, from a grid;
// it needs rows * cols of at most 2^18 and 2n, and n below 2^32, and counts by GroupedByRow otherwise.
enum class CountingMethod { Automatic, Dense, GroupedByRow, DenseInMeetingOrder };
}  // namespace detail

// The same table, built in this thread's own table and working memory, which are kept for the next
// build on the thread (up to kKeptScratchBytes in all) instead of being returned to the system and
// faulted in again: scoring many labellings in turn then touches no fresh memory. The table lives as
// long as this handle; a second handle while one is alive on the same thread builds in memory of its own.
class ReusedContingencyTable {
public:
    // `counting` other than Automatic is for tests and benchmarks that compare the methods.
    ReusedContingencyTable(Labels a, Labels b, detail::CountingMethod counting = detail::CountingMethod::Automatic);
    ~ReusedContingencyTable();
    ReusedContingencyTable(const ReusedContingencyTable&) = delete;
    ReusedContingencyTable& operator=(const ReusedContingencyTable&) = delete;

    const ContingencyTable& operator*() const { return *table_; }
    const ContingencyTable* operator->() const { return table_; }

private:
    void finish() noexcept;

    const ContingencyTable* table_ = nullptr;
    std::unique_ptr<detail::Scratch> own_;  // when the thread's scratch was in use
    void* kept_ = nullptr;                  // the thread's scratch, while this handle holds it
};

namespace detail {

// Codes of one labelling. Labels that fill a range of at most about 2n codes are coded by their offset
// from the smallest label, computed on the fly (some codes may then be unused); any other labels are
// coded through a hash table, in order of first occurrence, and the codes are stored.
// Labels held in 32 bits are in narrow_labels, others in labels.
struct LabelCoding {
    std::span<const std::uint64_t> labels;
    std::span<const std::uint32_t> narrow_labels;
    bool by_offset = true;
    std::uint64_t lowest = 0;
    std::vector<std::uint32_t> codes;
    std::uint64_t code_count = 0;

    std::uint32_t code(std::size_t i) const {
        if (!by_offset) return codes[i];
        return static_cast<std::uint32_t>((narrow_labels.empty() ? labels[i] : narrow_labels[i]) - lowest);
    }
};

enum class CodingMethod { Automatic, Offset, Hashed };
LabelCoding code_labels(Labels labels, CodingMethod method = CodingMethod::Automatic);

ContingencyTable build_contingency_table(Labels a, Labels b, CodingMethod coding, CountingMethod counting);

}  // namespace detail

}  // namespace morva::metrics
