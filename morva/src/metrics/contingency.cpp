#include "morva/src/metrics/contingency.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "morva/src/metrics/bounds.h"
#include "morva/src/metrics/buffer.h"

namespace morva::metrics {

namespace detail {

// The slots of a hash table of labels, kept with a thread's working memory.
struct HashSlots {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> codes;
};

// A thread's working memory for building tables; everything but `grid` is overwritten by each
// build, and `grid` is all zero between builds.
struct Scratch {
    ContingencyTable table;
    LabelCoding row_coding, col_coding;
    HashSlots slots;
    std::vector<std::uint32_t> grid;
    std::vector<std::uint32_t> grouped, column_counts, touched, cells_by_row;

    std::size_t bytes() const {
        const ContingencyTable& t = table;
        return capacity_bytes(t.row_totals) + capacity_bytes(t.col_totals) + capacity_bytes(t.row_start) +
               capacity_bytes(t.cell_col) + capacity_bytes(t.cell_count) + capacity_bytes(row_coding.codes) +
               capacity_bytes(col_coding.codes) + capacity_bytes(slots.keys) + capacity_bytes(slots.codes) +
               capacity_bytes(grid) + capacity_bytes(grouped) +
               capacity_bytes(column_counts) + capacity_bytes(touched) + capacity_bytes(cells_by_row);
    }
};

}  // namespace detail

namespace {

using detail::HashSlots;
using detail::LabelCoding;
using detail::Scratch;

constexpr std::uint32_t kNoCode = std::numeric_limits<std::uint32_t>::max();

// The number of distinct labels among up to 1024 items spread evenly over the labelling.
template <class T>
std::size_t distinct_in_sample(std::span<const T> labels) {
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
template <class T>
bool fits_offset_coding(std::span<const T> labels, std::uint64_t range) {
    if (range >= kNoCode || range / 2 > labels.size() + 512) return false;
    if (range < (std::uint64_t{1} << 16)) return true;
    const std::size_t sample = std::min<std::size_t>(labels.size(), 1024);
    const std::size_t distinct = distinct_in_sample(labels);
    return 2 * distinct > sample || range / 64 <= distinct;
}

// Open addressing with linear probing over a mixed label; codes follow the order of first occurrence.
// It starts at the size its kept slots already have (memory that is faulted in already), but never
// larger than n items can need, so that a small call does not clear a large table.
class HashedCodes {
public:
    HashedCodes(HashSlots& slots, std::size_t n) : keys_(slots.keys), codes_(slots.codes) {
        std::uint64_t capacity = 1024;
        while (capacity < 2 * n && 2 * capacity <= codes_.capacity()) capacity *= 2;
        resize(capacity);
    }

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
        std::vector<std::uint64_t> old_keys;
        std::vector<std::uint32_t> old_codes;
        old_keys.swap(keys_);
        old_codes.swap(codes_);
        resize(old_keys.size() * 2);
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_codes[i] == kNoCode) continue;
            std::uint64_t slot = mix(old_keys[i]) & mask_;
            while (codes_[slot] != kNoCode) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[i];
            codes_[slot] = old_codes[i];
        }
    }

    std::vector<std::uint64_t>& keys_;
    std::vector<std::uint32_t>& codes_;
    std::uint64_t mask_ = 0;
    std::uint64_t count_ = 0;
};

// The ways to read an item's code, so that the counting loops are compiled for each.
template <class T>
struct OffsetCodes {
    const T* labels;
    std::uint64_t lowest;
    std::uint32_t operator[](std::size_t i) const { return static_cast<std::uint32_t>(labels[i] - lowest); }
};

struct StoredCodes {
    const std::uint32_t* codes;
    std::uint32_t operator[](std::size_t i) const { return codes[i]; }
};

template <class Visit>
void with_codes(const LabelCoding& coding, Visit&& visit) {
    if (coding.by_offset && !coding.narrow_labels.empty()) {
        visit(OffsetCodes<std::uint32_t>{coding.narrow_labels.data(), coding.lowest});
    } else if (coding.by_offset) {
        visit(OffsetCodes<std::uint64_t>{coding.labels.data(), coding.lowest});
    } else {
        visit(StoredCodes{coding.codes.data()});
    }
}

// `scratch.grid` with at least `cells` entries, all zero. When something throws while the grid is
// being counted in, it is freed, so no later build can find counts left in it.
class ZeroGrid {
public:
    ZeroGrid(Scratch& scratch, std::uint64_t cells) : grid_(scratch.grid) {
        if (grid_.size() < cells) {
            release(grid_);
            reserve_large(grid_, cells);
            grid_.resize(cells, 0);
        }
    }
    ~ZeroGrid() {
        if (!left_zero_) release(grid_);
    }
    ZeroGrid(const ZeroGrid&) = delete;
    ZeroGrid& operator=(const ZeroGrid&) = delete;

    std::uint32_t* data() { return grid_.data(); }
    void left_zero() { left_zero_ = true; }

private:
    std::vector<std::uint32_t>& grid_;
    bool left_zero_ = false;
};

// A grid is used while it stays mostly cache-resident and has at most a quarter as many cells as there
// are items, so that its scan costs little beside the counting pass.
constexpr std::uint64_t kMaxDenseCells = std::uint64_t{1} << 20;

bool fits_dense_counting(std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
    return rows * cols <= kMaxDenseCells && 4 * rows * cols <= std::max<std::uint64_t>(n, 256);
}

// Tables too large for the dense scan are still counted in a grid while it stays in the second-level
// cache and has at most two cells per item: only the cells the items meet are then read back, in the
// order of the grouped count. A sparser grid costs a cache miss per item that the grouped count avoids.
constexpr std::uint64_t kMaxMeetingOrderCells = std::uint64_t{1} << 18;
static_assert(kMaxMeetingOrderCells <= std::uint64_t{1} << 21, "RowOfCell is exact below 2^21 cells");

bool fits_meeting_order_counting(std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
    return rows * cols <= std::min(kMaxMeetingOrderCells, 2 * n);
}

void add_cell(ContingencyTable& table, std::uint32_t col, std::uint64_t count) {
    table.cell_col.push_back(col);
    table.cell_count.push_back(count);
    table.col_totals[col] += count;
}

// Emits the cells of a counted grid row by row, in column order, clearing each as it goes.
template <class Count>
void emit_grid_cells(Count* grid, ContingencyTable& table) {
    const std::uint64_t row_count = table.row_totals.size(), col_count = table.col_totals.size();
    for (std::uint64_t r = 0; r < row_count; ++r) {
        Count* row = grid + r * col_count;
        std::uint64_t total = 0;
        for (std::uint64_t c = 0; c < col_count; ++c) {
            if (row[c] == 0) continue;
            add_cell(table, static_cast<std::uint32_t>(c), row[c]);
            total += row[c];
            row[c] = 0;
        }
        table.row_totals[r] = total;
        table.row_start.push_back(table.cell_count.size());
    }
}

template <class Count, class RowCodes, class ColCodes>
void count_dense(RowCodes rows, ColCodes cols, ContingencyTable& table, Scratch& scratch) {
    const std::uint64_t col_count = table.col_totals.size();
    const std::uint64_t cells = table.row_totals.size() * col_count;
    table.cell_count.reserve(std::min(cells, table.n));
    table.cell_col.reserve(std::min(cells, table.n));
    if constexpr (std::is_same_v<Count, std::uint32_t>) {
        ZeroGrid grid(scratch, cells);
        std::uint32_t* counts = grid.data();
        for (std::size_t i = 0; i < table.n; ++i) ++counts[rows[i] * col_count + cols[i]];
        emit_grid_cells(counts, table);
        grid.left_zero();
    } else {
        std::vector<Count> grid(cells, 0);
        for (std::size_t i = 0; i < table.n; ++i) ++grid[rows[i] * col_count + cols[i]];
        emit_grid_cells(grid.data(), table);
    }
}

// The row of a grid cell r * cols + c, by a multiplication in place of a division: with
// m = ceil(2^42 / cols), cell * m / 2^42 exceeds cell / cols by less than cell / 2^42, below 2^-21 for
// cells below 2^21, and cell / cols has a fraction of at most 1 - 1 / cols, so for cols up to 2^21 the
// floor is the row.
class RowOfCell {
public:
    explicit RowOfCell(std::uint64_t cols) : multiplier_(((std::uint64_t{1} << 42) + cols - 1) / cols) {}
    std::uint32_t operator()(std::uint32_t cell) const {
        return static_cast<std::uint32_t>((cell * multiplier_) >> 42);
    }

private:
    std::uint64_t multiplier_;
};

// Counts every item into its cell of `counts` and lists the cells in `met` in the order in which the
// items first meet them; returns the number of cells listed. `met` has room for one more than that.
template <class RowCodes, class ColCodes>
std::size_t list_cells_in_meeting_order(RowCodes rows, ColCodes cols, std::uint64_t col_count, std::uint64_t n,
                                        std::uint32_t* __restrict counts, std::uint32_t* __restrict met) {
    std::size_t met_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto cell = static_cast<std::uint32_t>(rows[i] * col_count + cols[i]);
        met[met_count] = cell;
        met_count += counts[cell]++ == 0;
    }
    return met_count;
}

// Row and column totals and each row's number of cells, read off a counted grid in one pass down its
// rows: for a grid that the items fill well, cheaper than adding each cell to its totals.
void totals_from_grid(const std::uint32_t* __restrict counts, ContingencyTable& table) {
    const std::uint64_t row_count = table.row_totals.size(), col_count = table.col_totals.size();
    std::uint64_t* __restrict col_totals = table.col_totals.data();
    std::uint64_t* __restrict cells_of_row = table.row_start.data() + 1;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const std::uint32_t* __restrict row = counts + r * col_count;
        std::uint64_t total = 0, cells = 0;
        for (std::uint64_t c = 0; c < col_count; ++c) {
            total += row[c];
            cells += row[c] != 0;
            col_totals[c] += row[c];
        }
        table.row_totals[r] = total;
        cells_of_row[r] = cells;
    }
}

// The table's cells from the counted grid and the cells listed in meeting order, grouped by row in
// their listed order; the grid is left zero.
void group_met_cells_by_row(std::span<const std::uint32_t> met, std::uint32_t* __restrict counts,
                            ContingencyTable& table, Scratch& scratch) {
    const std::uint64_t row_count = table.row_totals.size(), col_count = table.col_totals.size();
    const std::uint64_t cells = row_count * col_count;
    // Streaming through the whole grid pays while the items meet at least one cell in eight.
    const bool well_filled = cells <= 8 * met.size();
    const RowOfCell row_of(col_count);
    std::vector<std::uint64_t>& row_start = table.row_start;
    row_start.assign(row_count + 1, 0);
    if (well_filled) {
        totals_from_grid(counts, table);
    } else {
        for (const std::uint32_t cell : met) ++row_start[row_of(cell) + 1];
    }
    size_for(scratch.touched, row_count);
    std::uint32_t* __restrict next = scratch.touched.data();
    for (std::uint64_t r = 0; r < row_count; ++r) {
        next[r] = static_cast<std::uint32_t>(row_start[r]);
        row_start[r + 1] += row_start[r];
    }
    // The cells are moved into row order as 4-byte indices, which stay in the first-level cache, and
    // only then read out in order into the table's columns and counts: scattering those 12 bytes a
    // cell directly took twice as long.
    size_for(scratch.cells_by_row, met.size());
    std::uint32_t* __restrict cells_by_row = scratch.cells_by_row.data();
    for (const std::uint32_t cell : met) cells_by_row[next[row_of(cell)]++] = cell;
    table.cell_col.resize(met.size());
    table.cell_count.resize(met.size());
    std::uint32_t* __restrict cell_col = table.cell_col.data();
    std::uint64_t* __restrict cell_count = table.cell_count.data();
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const auto row_begin = static_cast<std::uint32_t>(r * col_count);
        const std::uint64_t begin = row_start[r], end = row_start[r + 1];
        for (std::uint64_t at = begin; at < end; ++at) {
            const std::uint32_t cell = cells_by_row[at];
            cell_col[at] = cell - row_begin;
            cell_count[at] = counts[cell];
        }
    }
    if (well_filled) {
        std::fill_n(counts, cells, 0u);
        return;
    }
    std::uint64_t* __restrict row_totals = table.row_totals.data();
    std::uint64_t* __restrict col_totals = table.col_totals.data();
    for (const std::uint32_t cell : met) {
        const std::uint32_t row = row_of(cell), count = counts[cell];
        row_totals[row] += count;
        col_totals[cell - row * col_count] += count;
        counts[cell] = 0;
    }
}

// Counts into the grid while listing each cell as the first item meets it, then groups the listed cells
// by row in their listed order (a counting sort): each row's cells come in the order in which the row's
// items first meet them, which is the order of count_grouped_by_row below, found in one pass over the
// items in place of three. For a grid of at most kMaxMeetingOrderCells cells and n below 2^32.
template <class RowCodes, class ColCodes>
void count_dense_in_meeting_order(RowCodes rows, ColCodes cols, ContingencyTable& table, Scratch& scratch) {
    const std::uint64_t n = table.n, row_count = table.row_totals.size(), col_count = table.col_totals.size();
    const std::uint64_t cells = row_count * col_count;
    ZeroGrid grid(scratch, cells);
    // Every item writes its cell at the end of the list and keeps it there only when it meets it first:
    // no branch to mispredict.
    size_for(scratch.grouped, std::min(n, cells) + 1);
    const std::size_t met_count = list_cells_in_meeting_order(rows, cols, col_count, n, grid.data(),
                                                              scratch.grouped.data());
    group_met_cells_by_row(std::span<const std::uint32_t>(scratch.grouped.data(), met_count), grid.data(), table,
                           scratch);
    grid.left_zero();
}

// Groups the items' column codes by row (a counting sort on the row code), then counts each row's
// columns in a scratch array that only the row's own columns touch; a row's cells follow the order in
// which its items first meet each column. row_start[r + 1] serves first as the write cursor of row r's
// items before it receives the end of the row's cells.
template <class Count, class RowCodes, class ColCodes>
void count_grouped_by_row(RowCodes rows, ColCodes cols, ContingencyTable& table, Scratch& scratch) {
    const std::uint64_t n = table.n, row_count = table.row_totals.size(), col_count = table.col_totals.size();
    std::uint64_t* row_totals = table.row_totals.data();
    for (std::size_t i = 0; i < n; ++i) ++row_totals[rows[i]];
    std::vector<std::uint64_t>& cursor = table.row_start;
    cursor.resize(row_count + 1);
    std::uint64_t offset = 0;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        cursor[r + 1] = offset;
        offset += row_totals[r];
    }
    size_for(scratch.grouped, n);
    std::uint32_t* grouped = scratch.grouped.data();
    std::uint64_t* next_of_row = cursor.data() + 1;
    for (std::size_t i = 0; i < n; ++i) grouped[next_of_row[rows[i]]++] = cols[i];

    std::vector<Count> counts_64;
    Count* counts = nullptr;
    if constexpr (std::is_same_v<Count, std::uint32_t>) {
        scratch.column_counts.assign(col_count, 0);
        counts = scratch.column_counts.data();
    } else {
        counts_64.assign(col_count, 0);
        counts = counts_64.data();
    }
    // A row meets at most col_count columns. Every item writes its column at the end of the row's list
    // and keeps it there only when it is the first of its column: no branch to mispredict.
    size_for(scratch.touched, col_count + 1);
    std::uint32_t* touched = scratch.touched.data();
    // Reserved, not sized: sizing would write zeros over the cells of the last call beyond this one's.
    const std::uint64_t most_cells = std::min(n, row_count * col_count);
    reserve_large(table.cell_col, most_cells);
    reserve_large(table.cell_count, most_cells);
    std::uint64_t* col_totals = table.col_totals.data();
    std::uint64_t begin = 0;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const std::uint64_t end = cursor[r + 1];
        std::size_t met = 0;
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint32_t col = grouped[i];
            touched[met] = col;
            met += counts[col]++ == 0;
        }
        for (std::size_t k = 0; k < met; ++k) {
            const std::uint32_t col = touched[k];
            table.cell_col.push_back(col);
            table.cell_count.push_back(counts[col]);
            col_totals[col] += counts[col];
            counts[col] = 0;
        }
        cursor[r + 1] = table.cell_count.size();
        begin = end;
    }
}

template <class T>
void code_labels_of(std::span<const T> labels, Labels::Bounds bounds, detail::CodingMethod method, LabelCoding& coding,
                    HashSlots& slots) {
    const auto [lowest, highest] = bounds;
    const std::uint64_t range = highest - lowest;
    const bool offset =
        range < kNoCode && (method == detail::CodingMethod::Offset ||
                            (method == detail::CodingMethod::Automatic && fits_offset_coding(labels, range)));
    if (offset) {
        coding.lowest = lowest;
        coding.code_count = range + 1;
        return;
    }
    coding.by_offset = false;
    size_for(coding.codes, labels.size());
    HashedCodes table(slots, labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) coding.codes[i] = table.code_of(labels[i]);
    coding.code_count = table.count();
}

void code_labels_into(Labels given, detail::CodingMethod method, LabelCoding& coding, HashSlots& slots) {
    coding.labels = given.values();
    coding.narrow_labels = given.narrow_values();
    coding.by_offset = true;
    coding.lowest = 0;
    coding.code_count = 0;
    if (given.empty()) return;
    if (given.narrow()) {
        code_labels_of(given.narrow_values(), *given.bounds(), method, coding, slots);
    } else {
        const std::span<const std::uint64_t> labels = given.values();
        code_labels_of(labels, given.bounds() ? *given.bounds() : label_bounds(labels), method, coding, slots);
    }
}

void build_into(Labels a, Labels b, detail::CodingMethod coding, detail::CountingMethod counting,
                Scratch& scratch) {
    using detail::CountingMethod;
    if (a.size() != b.size()) throw std::invalid_argument(length_mismatch_message(a.size(), b.size()));
    code_labels_into(a, coding, scratch.row_coding, scratch.slots);
    code_labels_into(b, coding, scratch.col_coding, scratch.slots);
    ContingencyTable& table = scratch.table;
    const std::uint64_t rows = scratch.row_coding.code_count, cols = scratch.col_coding.code_count;
    table.n = a.size();
    table.row_totals.assign(rows, 0);
    table.col_totals.assign(cols, 0);
    table.row_start.clear();
    table.row_start.reserve(rows + 1);
    table.row_start.push_back(0);
    table.cell_col.clear();
    table.cell_count.clear();
    const bool dense = counting == CountingMethod::Dense ||
                       (counting == CountingMethod::Automatic && fits_dense_counting(rows, cols, table.n));
    const bool narrow = table.n <= std::numeric_limits<std::uint32_t>::max();
    const bool meeting_order =
        narrow && fits_meeting_order_counting(rows, cols, table.n) &&
        (counting == CountingMethod::DenseInMeetingOrder || (counting == CountingMethod::Automatic && !dense));
    with_codes(scratch.row_coding, [&](auto row_codes) {
        with_codes(scratch.col_coding, [&](auto col_codes) {
            if (meeting_order) {
                count_dense_in_meeting_order(row_codes, col_codes, table, scratch);
            } else if (dense && narrow) {
                count_dense<std::uint32_t>(row_codes, col_codes, table, scratch);
            } else if (dense) {
                count_dense<std::uint64_t>(row_codes, col_codes, table, scratch);
            } else if (narrow) {
                count_grouped_by_row<std::uint32_t>(row_codes, col_codes, table, scratch);
            } else {
                count_grouped_by_row<std::uint64_t>(row_codes, col_codes, table, scratch);
            }
        });
    });
}

// This thread's scratch; a build that finds it in use (which no score does) builds in its own.
struct ThreadScratch {
    Scratch scratch;
    bool in_use = false;
};

ThreadScratch& thread_scratch() {
    thread_local ThreadScratch kept;
    return kept;
}

}  // namespace

std::string length_mismatch_message(std::uint64_t true_length, std::uint64_t pred_length) {
    return "labels_true and labels_pred must have the same length (got " + std::to_string(true_length) + " and " +
           std::to_string(pred_length) + ")";
}

namespace detail {

LabelCoding code_labels(Labels labels, CodingMethod method) {
    LabelCoding coding;
    HashSlots slots;
    code_labels_into(labels, method, coding, slots);
    return coding;
}

ContingencyTable build_contingency_table(Labels a, Labels b, CodingMethod coding, CountingMethod counting) {
    Scratch scratch;
    build_into(a, b, coding, counting, scratch);
    return std::move(scratch.table);
}

}  // namespace detail

ContingencyTable build_contingency_table(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return detail::build_contingency_table(a, b, detail::CodingMethod::Automatic,
                                           detail::CountingMethod::Automatic);
}

ReusedContingencyTable::ReusedContingencyTable(Labels a, Labels b, detail::CountingMethod counting) {
    ThreadScratch& kept = thread_scratch();
    Scratch* scratch = &kept.scratch;
    if (kept.in_use) {
        own_ = std::make_unique<Scratch>();
        scratch = own_.get();
    } else {
        kept.in_use = true;
        kept_ = &kept;
    }
    try {
        build_into(a, b, detail::CodingMethod::Automatic, counting, *scratch);
    } catch (...) {
        finish();
        throw;
    }
    table_ = &scratch->table;
}

ReusedContingencyTable::~ReusedContingencyTable() { finish(); }

void ReusedContingencyTable::finish() noexcept {
    if (kept_ == nullptr) return;
    auto* kept = static_cast<ThreadScratch*>(kept_);
    if (kept->scratch.bytes() > kKeptScratchBytes) kept->scratch = Scratch{};
    kept->in_use = false;
    kept_ = nullptr;
}

}  // namespace morva::metrics
