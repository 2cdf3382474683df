#include "morva/src/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace morva::metrics {

namespace {

using u128 = unsigned __int128;

// Entropies, h + c of the V-measure and the ARI denominator below this count as zero: the score then
// takes its fixed value instead of dividing by (almost) nothing.
constexpr double kTiny = 1e-10;

void require_same_length(Labels labels_true, Labels labels_pred) {
    if (labels_true.size() != labels_pred.size()) {
        throw std::invalid_argument(length_mismatch_message(labels_true.size(), labels_pred.size()));
    }
}

u128 comb2(std::uint64_t m) { return m < 2 ? 0 : static_cast<u128>(m) * (m - 1) / 2; }

double to_double(u128 x) { return static_cast<double>(x); }

// Neumaier's compensated sum: the entropy sums run over up to one term per item, and their rounding
// must stay far below the scores' last digits. Each step adds the exact rounding error of sum + x to
// the carry. The comparison is a branch that a sum of terms far smaller than itself predicts well.
class CompensatedSum {
public:
    void add(double x) {
        const double t = sum_ + x;
        carry_ += std::abs(sum_) >= std::abs(x) ? (sum_ - t) + x : (x - t) + sum_;
        sum_ = t;
    }
    double value() const { return sum_ + carry_; }

private:
    double sum_ = 0.0;
    double carry_ = 0.0;
};

// ln(c) for counts, from a table for the small counts that dominate large tables. The table is filled
// once per process: its entries are the same std::log values, so it changes the speed only.
class LogOfCount {
public:
    double operator()(std::uint64_t c) const {
        return c < kTabled ? small_[c] : std::log(static_cast<double>(c));
    }

private:
    static constexpr std::size_t kTabled = 4097;

    static const std::array<double, kTabled>& tabled_logs() {
        static const std::array<double, kTabled> logs = [] {
            std::array<double, kTabled> values{};
            for (std::size_t c = 1; c < kTabled; ++c) values[c] = std::log(static_cast<double>(c));
            return values;
        }();
        return logs;
    }

    const std::array<double, kTabled>& small_ = tabled_logs();
};

// What a cell of c items adds to the entropy sums: its share c / n of the items and ln(c). Both come
// from a table for the small counts, filled by the same division and logarithm, so the values are
// those computed cell by cell; the table saves a division per cell.
class CellTerms {
public:
    CellTerms(std::uint64_t n, const LogOfCount& log_of) : count_(static_cast<double>(n)), log_of_(log_of) {
        for (std::size_t c = 0; c < kTabled; ++c) {
            share_[c] = static_cast<double>(c) / count_;
            log_[c] = log_of(c);
        }
    }

    double share(std::uint64_t c) const { return c < kTabled ? share_[c] : static_cast<double>(c) / count_; }
    double log(std::uint64_t c) const { return c < kTabled ? log_[c] : log_of_(c); }

private:
    static constexpr std::size_t kTabled = 32;

    double count_;
    const LogOfCount& log_of_;
    std::array<double, kTabled> share_, log_;
};

std::vector<double> logs_of(const std::vector<std::uint64_t>& totals, const LogOfCount& log_of) {
    std::vector<double> logs(totals.size(), 0.0);
    for (std::size_t i = 0; i < totals.size(); ++i) {
        if (totals[i] != 0) logs[i] = log_of(totals[i]);
    }
    return logs;
}

// -sum p ln p over the labels, p = total / n; a single label gives exactly 0.
double marginal_entropy(const std::vector<std::uint64_t>& totals, std::uint64_t n) {
    const auto count = static_cast<double>(n);
    CompensatedSum h;
    for (const std::uint64_t t : totals) {
        if (t == 0) continue;
        const double p = static_cast<double>(t) / count;
        h.add(std::log(p) * -p);
    }
    return h.value();
}

// H(rows given cols) = sum over cells of (c / n) ln(col total / c); a cell that fills its column adds
// exactly 0, so a prediction that renames the reference scores exactly 1. The cells are taken in the
// table's order.
double rows_given_cols(const ContingencyTable& table, const LogOfCount& log_of) {
    const std::vector<double> log_col = logs_of(table.col_totals, log_of);
    const CellTerms terms(table.n, log_of);
    const std::uint32_t* cols = table.cell_col.data();
    const std::uint64_t* counts = table.cell_count.data();
    CompensatedSum h;
    for (std::size_t i = 0; i < table.cell_count.size(); ++i) {
        const std::uint64_t c = counts[i];
        h.add(terms.share(c) * (log_col[cols[i]] - terms.log(c)));
    }
    return h.value();
}

double cols_given_rows(const ContingencyTable& table, const LogOfCount& log_of) {
    const std::vector<double> log_row = logs_of(table.row_totals, log_of);
    const CellTerms terms(table.n, log_of);
    CompensatedSum h;
    table.for_each_cell([&](std::uint32_t row, std::uint32_t, std::uint64_t c) {
        h.add(terms.share(c) * (log_row[row] - terms.log(c)));
    });
    return h.value();
}

// Two compensated sums side by side, one in each lane of a vector of two doubles. Each step adds the
// exact rounding error of sum + x to the carry, as CompensatedSum::add does; the lanes cannot share
// its branch, so the error is found by Knuth's two-sum, whose six operations give the same exact error
// of finite addends without a comparison. Each lane's value is then the value of a CompensatedSum that
// had taken the same addends, to the bit.
class PairedCompensatedSum {
public:
    using Pair = double __attribute__((vector_size(16)));

    void add(Pair x) {
        const Pair t = sum_ + x;
        const Pair x_part = t - sum_;
        carry_ += (sum_ - (t - x_part)) + (x - x_part);
        sum_ = t;
    }
    std::pair<double, double> value() const {
        const Pair v = sum_ + carry_;
        return {v[0], v[1]};
    }

private:
    Pair sum_ = {0.0, 0.0};
    Pair carry_ = {0.0, 0.0};
};

// Both conditional entropies in one pass over the cells: two sums, each taking the terms of
// rows_given_cols() and cols_given_rows() in their order and computed by the same operations, so that
// the values are theirs.
std::pair<double, double> both_conditional_entropies(const ContingencyTable& table, const LogOfCount& log_of) {
    using Pair = PairedCompensatedSum::Pair;
    const std::vector<double> log_row = logs_of(table.row_totals, log_of);
    const std::vector<double> log_col = logs_of(table.col_totals, log_of);
    const CellTerms terms(table.n, log_of);
    PairedCompensatedSum sums;
    table.for_each_cell([&](std::uint32_t row, std::uint32_t col, std::uint64_t c) {
        const double share = terms.share(c), log_c = terms.log(c);
        const Pair logs = {log_col[col], log_row[row]};
        sums.add((logs - log_c) * share);
    });
    return sums.value();
}

// sum over cells of p_xy ln(p_xy / (p_x p_y)), with the logarithm taken as
// (ln c - ln row total) + (ln n - ln col total), which is exactly 0 when either labelling is a single label.
// ln n - ln col total is taken once per column: the same value for every cell of the column.
double mutual_information(const ContingencyTable& table, const LogOfCount& log_of) {
    const std::vector<double> log_row = logs_of(table.row_totals, log_of);
    std::vector<double> log_n_over_col = logs_of(table.col_totals, log_of);
    const double log_n = std::log(static_cast<double>(table.n));
    for (double& log_col : log_n_over_col) log_col = log_n - log_col;
    const CellTerms terms(table.n, log_of);
    CompensatedSum mi;
    table.for_each_cell([&](std::uint32_t row, std::uint32_t col, std::uint64_t c) {
        mi.add(terms.share(c) * ((terms.log(c) - log_row[row]) + log_n_over_col[col]));
    });
    return mi.value();
}

// The scores below are bounded by [0, 1]; rounding may not leave them there.
double clamp_unit(double x) { return std::clamp(x, 0.0, 1.0); }

// How many labels of each labelling occur, and how many cells the table has. They decide the cases
// whose scores are exact: rounding in the entropy sums must not turn them into 0.9999999999999998.
struct TableShape {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t cells = 0;
};

TableShape shape_of(const ContingencyTable& table) {
    TableShape shape;
    for (const std::uint64_t t : table.row_totals) shape.rows += t != 0;
    for (const std::uint64_t t : table.col_totals) shape.cols += t != 0;
    shape.cells = table.cell_total();
    return shape;
}

// Homogeneity is exactly 1 when the reference has a single class or every predicted cluster lies
// within one reference class (each occurring column has one cell), and exactly 0 when the reference
// has several classes and the prediction one cluster; otherwise it needs H(rows given cols).
std::optional<double> exact_homogeneity(double h_rows, const TableShape& shape) {
    if (h_rows < kTiny) return 1.0;
    if (shape.cells == shape.cols) return 1.0;
    if (shape.cols == 1) return 0.0;
    return std::nullopt;
}

std::optional<double> exact_completeness(double h_cols, const TableShape& shape) {
    if (h_cols < kTiny) return 1.0;
    if (shape.cells == shape.rows) return 1.0;
    if (shape.rows == 1) return 0.0;
    return std::nullopt;
}

double one_minus_share(double conditional, double h) { return clamp_unit(1.0 - conditional / h); }

double homogeneity_of(const ContingencyTable& table, const TableShape& shape, const LogOfCount& log_of) {
    const double h = marginal_entropy(table.row_totals, table.n);
    if (const auto exact = exact_homogeneity(h, shape)) return *exact;
    return one_minus_share(rows_given_cols(table, log_of), h);
}

double completeness_of(const ContingencyTable& table, const TableShape& shape, const LogOfCount& log_of) {
    const double h = marginal_entropy(table.col_totals, table.n);
    if (const auto exact = exact_completeness(h, shape)) return *exact;
    return one_minus_share(cols_given_rows(table, log_of), h);
}

// Both, with the two conditional entropies taken in one pass when both are needed.
std::pair<double, double> homogeneity_and_completeness(const ContingencyTable& table, const TableShape& shape,
                                                       const LogOfCount& log_of) {
    const double h_rows = marginal_entropy(table.row_totals, table.n);
    const double h_cols = marginal_entropy(table.col_totals, table.n);
    const auto exact_h = exact_homogeneity(h_rows, shape), exact_c = exact_completeness(h_cols, shape);
    if (exact_h || exact_c) {
        return {exact_h ? *exact_h : one_minus_share(rows_given_cols(table, log_of), h_rows),
                exact_c ? *exact_c : one_minus_share(cols_given_rows(table, log_of), h_cols)};
    }
    const auto [rows_given_cols, cols_given_rows] = both_conditional_entropies(table, log_of);
    return {one_minus_share(rows_given_cols, h_rows), one_minus_share(cols_given_rows, h_cols)};
}

}  // namespace

namespace detail {

namespace {

// Pairs among each count, summed. Every count is at most n, and the pairs of a cell, a row or a column
// are pairs of the n items, so each sum is at most comb2(n): with n up to 2^32 it fits 64 bits.
template <class Sum>
Sum sum_of_pairs(const std::vector<std::uint64_t>& counts) {
    Sum sum = 0;
    for (const std::uint64_t c : counts) sum += static_cast<Sum>(c) * (c - (c != 0)) / 2;
    return sum;
}

template <class Sum>
PairCounts pair_counts_in(const ContingencyTable& table) {
    return {sum_of_pairs<Sum>(table.cell_count), sum_of_pairs<Sum>(table.row_totals),
            sum_of_pairs<Sum>(table.col_totals)};
}

}  // namespace

PairCounts pair_counts(const ContingencyTable& table) {
    if (table.n <= std::uint64_t{1} << 32) return pair_counts_in<std::uint64_t>(table);
    return pair_counts_in<u128>(table);
}

}  // namespace detail

std::pair<double, double> conditional_entropies(Labels a, Labels b) {
    require_same_length(a, b);
    if (a.empty()) throw std::invalid_argument("conditional_entropies needs at least one item");
    const ReusedContingencyTable reused(a, b);
    const ContingencyTable& table = *reused;
    const LogOfCount log_of;
    return {marginal_entropy(table.row_totals, table.n), rows_given_cols(table, log_of)};
}

double homogeneity(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.empty()) return 0.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    return homogeneity_of(table, shape_of(table), LogOfCount());
}

double completeness(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.empty()) return 0.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    return completeness_of(table, shape_of(table), LogOfCount());
}

double v_measure(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.empty()) return 0.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    const LogOfCount log_of;
    const TableShape shape = shape_of(table);
    const auto [h, c] = homogeneity_and_completeness(table, shape, log_of);
    if (h + c < kTiny) return 0.0;
    return clamp_unit(((h + h) * c) / (h + c));
}

double ari(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.empty()) return 0.0;
    // One item: both labellings are the same single cluster; the chance correction would be 0 / 0.
    if (labels_true.size() == 1) return 1.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    const detail::PairCounts pairs = detail::pair_counts(table);
    const double row_pairs = to_double(pairs.in_rows);
    const double col_pairs = to_double(pairs.in_cols);
    const double expected = row_pairs * col_pairs / to_double(comb2(table.n));
    const double den = (row_pairs + col_pairs) * 0.5 - expected;
    if (std::abs(den) < kTiny) return 1.0;
    return (to_double(pairs.in_cells) - expected) / den;
}

double nmi(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.empty()) return 0.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    const double h_true = marginal_entropy(table.row_totals, table.n);
    const double h_pred = marginal_entropy(table.col_totals, table.n);
    if (!(h_true + h_pred > 0.0)) return 1.0;
    const TableShape shape = shape_of(table);
    // The same partition under other names; a single label on one side only shares no information.
    if (shape.cells == shape.rows && shape.cells == shape.cols) return 1.0;
    if (shape.rows == 1 || shape.cols == 1) return 0.0;
    const double mi = mutual_information(table, LogOfCount());
    return clamp_unit((mi + mi) / (h_true + h_pred));
}

double purity(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.empty()) return 0.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    std::uint64_t best_sum = 0;
    for (std::size_t r = 0; r + 1 < table.row_start.size(); ++r) {
        std::uint64_t best = 0;
        for (std::uint64_t i = table.row_start[r]; i < table.row_start[r + 1]; ++i) {
            best = std::max(best, table.cell_count[i]);
        }
        best_sum += best;
    }
    return static_cast<double>(best_sum) / static_cast<double>(table.n);
}

double fowlkes_mallows(Labels labels_true, Labels labels_pred) {
    require_same_length(labels_true, labels_pred);
    if (labels_true.size() < 2) return 0.0;
    const ReusedContingencyTable reused(labels_true, labels_pred);
    const ContingencyTable& table = *reused;
    // Pairs in one cell agree in both labellings (TP); a row's other pairs agree only in the reference
    // (FN), a column's only in the prediction (FP).
    const detail::PairCounts pairs = detail::pair_counts(table);
    const double tp = to_double(pairs.in_cells);
    const double recall = pairs.in_rows > 0 ? tp / to_double(pairs.in_rows) : 0.0;
    const double precision = pairs.in_cols > 0 ? tp / to_double(pairs.in_cols) : 0.0;
    return std::sqrt(recall * precision);
}

}  // namespace morva::metrics
