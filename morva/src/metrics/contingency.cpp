#include "morva/src/metrics/contingency.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "morva/src/metrics/buffer.h"

namespace morva::metrics {

namespace {

using detail::LabelCoding;

constexpr std::uint32_t kNoCode = std::numeric_limits<std::uint32_t>::max();

// The number of distinct labels among up to 1024 items spread evenly over the labelling.
std::size_t distinct_in_sample(std::span<const std::uint64_t> labels) {
    const std::size_t count = std::min<std::size_t>(labels.size(), 1024);
    std::vector<std::uint64_t> sample(count);
    for (std::size_t i = 0; i < count; ++i) sample[i] = labels[i * labels.size() / count];
    std::sort(sample.begin(), sample.end());
    return static_cast<std::size_t>(std::unique(sample.begin(), sample.end()) - sample.begin());
}

// Offset coding pays for every code of the label range, used or not; hashing pays a lookup per item but
// only for the labels that occur. Offset coding is taken while the range stays within about two codes
// per item and is either small or mostly used: when a sample repeats its labels, there are few distinct
// labels, and a range far beyond them would be mostly empty.
bool fits_offset_coding(std::span<const std::uint64_t> labels, std::uint64_t range) {
    if (range >= kNoCode || range / 2 > labels.size() + 512) return false;
    if (range < (std::uint64_t{1} << 16)) return true;
    const std::size_t sample = std::min<std::size_t>(labels.size(), 1024);
    const std::size_t distinct = distinct_in_sample(labels);
    return 2 * distinct > sample || range / 64 <= distinct;
}

// Open addressing with linear probing over a mixed label; codes follow the order of first occurrence.
class HashedCodes {
public:
    HashedCodes() { resize(1024); }

    std::uint32_t code_of(std::uint64_t label) {
        std::uint64_t slot = mix(label) & mask_;
        while (codes_[slot] != kNoCode) {
            if (keys_[slot] == label) return codes_[slot];
            slot = (slot + 1) & mask_;
        }
        if (count_ >= kNoCode - 1) throw std::length_error("more than 4294967294 distinct labels");
        const auto code = static_cast<std::uint32_t>(count_++);
        keys_[slot] = label;
        codes_[slot] = code;
        if (2 * count_ > keys_.size()) grow();
        return code;
    }

    std::uint64_t count() const { return count_; }

private:
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    void resize(std::uint64_t capacity) {
        keys_.assign(capacity, 0);
        codes_.assign(capacity, kNoCode);
        mask_ = capacity - 1;
    }

    void grow() {
        auto old_keys = std::move(keys_);
        auto old_codes = std::move(codes_);
        resize(old_keys.size() * 2);
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_codes[i] == kNoCode) continue;
            std::uint64_t slot = mix(old_keys[i]) & mask_;
            while (codes_[slot] != kNoCode) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[i];
            codes_[slot] = old_codes[i];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> codes_;
    std::uint64_t mask_ = 0;
    std::uint64_t count_ = 0;
};

// Smallest and largest label, in four independent lanes: a single min/max chain is bound by its latency.
std::pair<std::uint64_t, std::uint64_t> label_bounds(std::span<const std::uint64_t> labels) {
    constexpr std::size_t kLanes = 4;
    std::uint64_t lowest[kLanes], highest[kLanes];
    std::fill_n(lowest, kLanes, labels[0]);
    std::fill_n(highest, kLanes, labels[0]);
    std::size_t i = 0;
    for (; i + kLanes <= labels.size(); i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            lowest[lane] = std::min(lowest[lane], labels[i + lane]);
            highest[lane] = std::max(highest[lane], labels[i + lane]);
        }
    }
    for (; i < labels.size(); ++i) {
        lowest[0] = std::min(lowest[0], labels[i]);
        highest[0] = std::max(highest[0], labels[i]);
    }
    return {*std::min_element(lowest, lowest + kLanes), *std::max_element(highest, highest + kLanes)};
}

// The two ways to read an item's code, so that the counting loops are compiled for each.
struct OffsetCodes {
    const std::uint64_t* labels;
    std::uint64_t lowest;
    std::uint32_t operator[](std::size_t i) const { return static_cast<std::uint32_t>(labels[i] - lowest); }
};

struct StoredCodes {
    const std::uint32_t* codes;
    std::uint32_t operator[](std::size_t i) const { return codes[i]; }
};

template <class Visit>
void with_codes(const LabelCoding& coding, Visit&& visit) {
    if (coding.by_offset) {
        visit(OffsetCodes{coding.labels.data(), coding.lowest});
    } else {
        visit(StoredCodes{coding.codes.data()});
    }
}

// A grid is used while it stays mostly cache-resident and has at most a quarter as many cells as there
// are items, so that its scan costs little beside the counting pass.
constexpr std::uint64_t kMaxDenseCells = std::uint64_t{1} << 20;

bool fits_dense_counting(std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
    return rows * cols <= kMaxDenseCells && 4 * rows * cols <= std::max<std::uint64_t>(n, 256);
}

void add_cell(ContingencyTable& table, std::uint32_t col, std::uint64_t count) {
    table.cell_col.push_back(col);
    table.cell_count.push_back(count);
    table.col_totals[col] += count;
}

template <class Count, class RowCodes, class ColCodes>
void count_dense(RowCodes rows, ColCodes cols, ContingencyTable& table) {
    const std::uint64_t row_count = table.row_totals.size(), col_count = table.col_totals.size();
    std::vector<Count> grid(row_count * col_count, 0);
    table.cell_count.reserve(std::min(grid.size(), table.n));
    table.cell_col.reserve(std::min(grid.size(), table.n));
    for (std::size_t i = 0; i < table.n; ++i) ++grid[rows[i] * col_count + cols[i]];
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const Count* row = grid.data() + r * col_count;
        std::uint64_t total = 0;
        for (std::uint64_t c = 0; c < col_count; ++c) {
            if (row[c] == 0) continue;
            add_cell(table, static_cast<std::uint32_t>(c), row[c]);
            total += row[c];
        }
        table.row_totals[r] = total;
        table.row_start.push_back(table.cell_count.size());
    }
}

// Groups the items' column codes by row (a counting sort on the row code), then counts each row's
// columns in a scratch array that only the row's own columns touch. A row has no more cells than items,
// so the cells' columns overwrite the grouped codes in place, and row_start[r + 1] serves first as the
// write cursor of row r's items before it receives the end of the row's cells.
template <class Count, class RowCodes, class ColCodes>
void count_grouped_by_row(RowCodes rows, ColCodes cols, ContingencyTable& table) {
    const std::uint64_t row_count = table.row_totals.size();
    for (std::size_t i = 0; i < table.n; ++i) ++table.row_totals[rows[i]];
    std::vector<std::uint64_t>& cursor = table.row_start;
    cursor.resize(row_count + 1);
    std::uint64_t offset = 0;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        cursor[r + 1] = offset;
        offset += table.row_totals[r];
    }
    std::vector<std::uint32_t> grouped;
    reserve_large(grouped, table.n);
    grouped.resize(table.n);
    for (std::size_t i = 0; i < table.n; ++i) grouped[cursor[rows[i] + std::uint64_t{1}]++] = cols[i];

    std::vector<Count> scratch(table.col_totals.size(), 0);
    std::vector<std::uint32_t> touched;
    reserve_large(table.cell_count, table.n);
    std::uint64_t begin = 0, cells = 0;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const std::uint64_t end = cursor[r + 1];
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint32_t col = grouped[i];
            if (scratch[col]++ == 0) touched.push_back(col);
        }
        for (const std::uint32_t col : touched) {
            grouped[cells++] = col;
            table.cell_count.push_back(scratch[col]);
            table.col_totals[col] += scratch[col];
            scratch[col] = 0;
        }
        touched.clear();
        table.row_start[r + 1] = cells;
        begin = end;
    }
    grouped.resize(cells);
    table.cell_col = std::move(grouped);
}

}  // namespace

std::string length_mismatch_message(std::uint64_t true_length, std::uint64_t pred_length) {
    return "labels_true and labels_pred must have the same length (got " + std::to_string(true_length) + " and " +
           std::to_string(pred_length) + ")";
}

namespace detail {

LabelCoding code_labels(std::span<const std::uint64_t> labels, CodingMethod method) {
    LabelCoding coding;
    coding.labels = labels;
    if (labels.empty()) return coding;
    const auto [lowest, highest] = label_bounds(labels);
    const std::uint64_t range = highest - lowest;
    const bool offset = range < kNoCode && (method == CodingMethod::Offset ||
                                            (method == CodingMethod::Automatic && fits_offset_coding(labels, range)));
    if (offset) {
        coding.lowest = lowest;
        coding.code_count = range + 1;
        return coding;
    }
    coding.by_offset = false;
    reserve_large(coding.codes, labels.size());
    coding.codes.resize(labels.size());
    HashedCodes table;
    for (std::size_t i = 0; i < labels.size(); ++i) coding.codes[i] = table.code_of(labels[i]);
    coding.code_count = table.count();
    return coding;
}

ContingencyTable build_contingency_table(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                         CodingMethod coding, CountingMethod counting) {
    if (a.size() != b.size()) throw std::invalid_argument(length_mismatch_message(a.size(), b.size()));
    const LabelCoding row_coding = code_labels(a, coding);
    const LabelCoding col_coding = code_labels(b, coding);
    ContingencyTable table;
    table.n = a.size();
    table.row_totals.assign(row_coding.code_count, 0);
    table.row_start.reserve(row_coding.code_count + 1);
    table.col_totals.assign(col_coding.code_count, 0);
    const bool dense = counting == CountingMethod::Dense ||
                       (counting == CountingMethod::Automatic &&
                        fits_dense_counting(row_coding.code_count, col_coding.code_count, table.n));
    const bool narrow = table.n <= std::numeric_limits<std::uint32_t>::max();
    with_codes(row_coding, [&](auto rows) {
        with_codes(col_coding, [&](auto cols) {
            if (!dense && narrow) {
                count_grouped_by_row<std::uint32_t>(rows, cols, table);
            } else if (!dense) {
                count_grouped_by_row<std::uint64_t>(rows, cols, table);
            } else if (narrow) {
                count_dense<std::uint32_t>(rows, cols, table);
            } else {
                count_dense<std::uint64_t>(rows, cols, table);
            }
        });
    });
    return table;
}

}  // namespace detail

ContingencyTable build_contingency_table(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return detail::build_contingency_table(a, b, detail::CodingMethod::Automatic,
                                           detail::CountingMethod::Automatic);
}

}  // namespace morva::metrics
