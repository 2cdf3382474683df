#include "morva/src/metrics/contingency.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace morva::metrics {

namespace {

constexpr std::uint32_t kNoCode = std::numeric_limits<std::uint32_t>::max();

// Offset coding is used while the label range stays within this many codes per item (plus a fixed
// slack for short inputs), so the totals never take much more room than the codes themselves.
bool fits_offset_coding(std::uint64_t range, std::uint64_t n) {
    return range < kNoCode && range / 2 <= n + 512;
}

detail::LabelCoding code_by_offset(std::span<const std::uint64_t> labels, std::uint64_t lowest,
                                   std::uint64_t range) {
    detail::LabelCoding coding;
    coding.codes.resize(labels.size());
    coding.totals.assign(range + 1, 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto code = static_cast<std::uint32_t>(labels[i] - lowest);
        coding.codes[i] = code;
        ++coding.totals[code];
    }
    return coding;
}

// Open addressing with linear probing over a mixed label; codes follow the order of first occurrence.
class LabelCodes {
public:
    explicit LabelCodes(std::uint64_t expected_distinct) {
        std::uint64_t capacity = 1024;
        while (capacity < 2 * expected_distinct) capacity *= 2;
        resize(capacity);
    }

    std::uint32_t code_of(std::uint64_t label, std::vector<std::uint64_t>& totals) {
        std::uint64_t slot = mix(label) & mask_;
        while (codes_[slot] != kNoCode) {
            if (keys_[slot] == label) return codes_[slot];
            slot = (slot + 1) & mask_;
        }
        if (totals.size() >= kNoCode) throw std::length_error("more than 4294967294 distinct labels");
        const auto code = static_cast<std::uint32_t>(totals.size());
        keys_[slot] = label;
        codes_[slot] = code;
        totals.push_back(0);
        if (2 * totals.size() > keys_.size()) grow();
        return code;
    }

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
};

detail::LabelCoding code_by_hash(std::span<const std::uint64_t> labels) {
    detail::LabelCoding coding;
    coding.codes.resize(labels.size());
    LabelCodes table(std::min<std::uint64_t>(labels.size(), 1 << 16));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::uint32_t code = table.code_of(labels[i], coding.totals);
        coding.codes[i] = code;
        ++coding.totals[code];
    }
    return coding;
}

// The grid is used while it has no more cells than there are items (its scan then costs no more than
// the counting pass) and stays small enough to be mostly cache-resident.
constexpr std::uint64_t kMaxDenseCells = std::uint64_t{1} << 20;

bool fits_dense_counting(std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
    return rows * cols <= std::max<std::uint64_t>(n, 64) && rows * cols <= kMaxDenseCells;
}

void count_dense(const detail::LabelCoding& a, const detail::LabelCoding& b, ContingencyTable& table) {
    const std::uint64_t cols = b.totals.size();
    std::vector<std::uint64_t> grid(a.totals.size() * cols, 0);
    for (std::size_t i = 0; i < a.codes.size(); ++i) ++grid[a.codes[i] * cols + b.codes[i]];
    for (std::uint64_t r = 0; r < a.totals.size(); ++r) {
        const std::uint64_t* row = grid.data() + r * cols;
        for (std::uint64_t c = 0; c < cols; ++c) {
            if (row[c] == 0) continue;
            table.cell_col.push_back(static_cast<std::uint32_t>(c));
            table.cell_count.push_back(row[c]);
        }
        table.row_start.push_back(table.cell_count.size());
    }
}

// Groups the column codes of the items by row (a counting sort on the row code), then counts each row's
// columns in a scratch array that only the row's own columns touch.
void count_grouped_by_row(const detail::LabelCoding& a, const detail::LabelCoding& b, ContingencyTable& table) {
    const std::uint64_t rows = a.totals.size();
    std::vector<std::uint64_t> row_end(rows);
    std::uint64_t offset = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        row_end[r] = offset;
        offset += a.totals[r];
    }
    std::vector<std::uint32_t> grouped(a.codes.size());
    for (std::size_t i = 0; i < a.codes.size(); ++i) grouped[row_end[a.codes[i]]++] = b.codes[i];

    std::vector<std::uint64_t> scratch(b.totals.size(), 0);
    std::vector<std::uint32_t> touched;
    std::uint64_t begin = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t i = begin; i < row_end[r]; ++i) {
            const std::uint32_t col = grouped[i];
            if (scratch[col]++ == 0) touched.push_back(col);
        }
        for (const std::uint32_t col : touched) {
            table.cell_col.push_back(col);
            table.cell_count.push_back(scratch[col]);
            scratch[col] = 0;
        }
        touched.clear();
        table.row_start.push_back(table.cell_count.size());
        begin = row_end[r];
    }
}

}  // namespace

namespace detail {

LabelCoding code_labels(std::span<const std::uint64_t> labels, CodingMethod method) {
    if (labels.empty()) return {};
    const auto [lowest, highest] = std::minmax_element(labels.begin(), labels.end());
    const std::uint64_t range = *highest - *lowest;
    const bool offset = method == CodingMethod::Offset ||
                        (method == CodingMethod::Automatic && fits_offset_coding(range, labels.size()));
    if (offset && range < kNoCode) return code_by_offset(labels, *lowest, range);
    return code_by_hash(labels);
}

ContingencyTable build_contingency_table(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                                         CodingMethod coding, CountingMethod counting) {
    if (a.size() != b.size()) {
        throw std::invalid_argument(length_mismatch_message(a.size(), b.size()));
    }
    LabelCoding rows = code_labels(a, coding);
    LabelCoding cols = code_labels(b, coding);
    ContingencyTable table;
    table.n = a.size();
    const bool dense = counting == CountingMethod::Dense ||
                       (counting == CountingMethod::Automatic &&
                        fits_dense_counting(rows.totals.size(), cols.totals.size(), table.n));
    if (dense) {
        count_dense(rows, cols, table);
    } else {
        count_grouped_by_row(rows, cols, table);
    }
    table.row_totals = std::move(rows.totals);
    table.col_totals = std::move(cols.totals);
    return table;
}

}  // namespace detail

std::string length_mismatch_message(std::uint64_t true_length, std::uint64_t pred_length) {
    return "labels_true and labels_pred must have the same length (got " + std::to_string(true_length) + " and " +
           std::to_string(pred_length) + ")";
}

ContingencyTable build_contingency_table(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return detail::build_contingency_table(a, b, detail::CodingMethod::Automatic,
                                           detail::CountingMethod::Automatic);
}

}  // namespace morva::metrics
