#include "morva/src/reconciliation/aggregate_route.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "morva/src/reconciliation/acceptance.h"
#include "morva/src/reconciliation/dense_route.h"
#include "morva/src/reconciliation/scaling.h"

namespace morva::reconciliation::detail {

namespace {

constexpr int kLargestRowExponent = 1000;
// The binary orders of magnitude that the route's values may span, 2^-kFrame to 2^kFrame.
constexpr int kFrame = 400;
// Aggregate entries may span more: each row is rescaled on its own.
constexpr int kEntryFrame = 600;

// The exponent p_a that brings the largest term of M's diagonal entry a, w_a + sum_j c_aj^2 w_j
// (diagonal entries of W), to about 1, found from exponents alone.
std::vector<int> row_exponents(const Structure& st, const Weighting& W) {
    std::vector<int> exponent(std::size_t(st.k()));
    for (std::size_t a = 0; a < exponent.size(); ++a) {
        auto log_of = [](double v) { return v == 0.0 ? std::numeric_limits<int>::min() / 4 : exponent_of(v); };
        int largest = log_of(W.diagonal_entry(st.aggregate_row[a]));
        for (std::size_t q = st.start[a]; q < st.start[a + 1]; ++q) {
            largest = std::max(largest, 2 * log_of(st.value[q]) + log_of(W.diagonal_entry(st.bottom_row[std::size_t(st.column[q])])));
        }
        exponent[a] = largest < -4 * kLargestRowExponent ? 0 : std::clamp(-half_down(largest), -kLargestRowExponent, kLargestRowExponent);
    }
    return exponent;
}

// Sets P on the structure; false when some scaled entry would lose bits.
bool scale_rows(Structure& st, const std::vector<int>& exponent) {
    st.row_scale.resize(exponent.size());
    st.scaled.resize(st.value.size());
    bool exact = true;
    for (std::size_t a = 0; a < exponent.size(); ++a) {
        st.row_scale[a] = scaled_by(1.0, exponent[a]);
        for (std::size_t q = st.start[a]; q < st.start[a + 1]; ++q) {
            exact = exact && scales_exactly(st.value[q], exponent[a]);
            st.scaled[q] = scaled_by(st.value[q], exponent[a]);
        }
    }
    const std::size_t n = st.bottom_row.size();
    st.column_start.assign(n + 1, 0);
    for (Eigen::Index j : st.column) ++st.column_start[std::size_t(j) + 1];
    for (std::size_t j = 1; j <= n; ++j) st.column_start[j] += st.column_start[j - 1];
    st.column_row.resize(st.column.size());
    st.column_scaled.resize(st.column.size());
    std::vector<std::size_t> next(st.column_start.begin(), st.column_start.end() - 1);
    for (std::size_t a = 0; a < exponent.size(); ++a) {
        for (std::size_t q = st.start[a]; q < st.start[a + 1]; ++q) {
            const std::size_t at = next[std::size_t(st.column[q])]++;
            st.column_row[at] = Eigen::Index(a);
            st.column_scaled[at] = st.scaled[q];
        }
    }
    return exact;
}

// The aggregates ordered by how many bottom series they cover, ties by row: in a tree every node
// then comes after the nodes below it, and eliminating in this order creates no fill.
std::vector<Eigen::Index> elimination_order(const Structure& st) {
    std::vector<Eigen::Index> order(std::size_t(st.k()));
    for (std::size_t a = 0; a < order.size(); ++a) order[a] = Eigen::Index(a);
    auto count = [&](Eigen::Index a) { return st.start[std::size_t(a) + 1] - st.start[std::size_t(a)]; };
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index x, Eigen::Index y) { return count(x) < count(y); });
    return order;
}

// M = diag(p_a^2 d_a) + (P C) diag(d over bottoms) (P C)^T with aggregate order[t] in position t,
// as the upper triangle by columns.
morva::detail::SparseSymmetric aggregate_system(const Structure& st, const std::vector<double>& d,
                                                const std::vector<Eigen::Index>& order) {
    const auto k = std::size_t(st.k());
    std::vector<std::size_t> position(k);
    for (std::size_t t = 0; t < k; ++t) position[std::size_t(order[t])] = t;
    // For every bottom series, the positions of the aggregates covering it (ascending) and P C's entry.
    std::vector<std::pair<std::size_t, double>> cover(st.column_row.size());
    for (std::size_t q = 0; q < cover.size(); ++q) cover[q] = {position[std::size_t(st.column_row[q])], st.column_scaled[q]};
    for (std::size_t j = 0; j + 1 < st.column_start.size(); ++j) {
        std::sort(cover.begin() + std::ptrdiff_t(st.column_start[j]), cover.begin() + std::ptrdiff_t(st.column_start[j + 1]));
    }
    morva::detail::SparseSymmetric m;
    m.start.reserve(k + 1);
    m.start.push_back(0);
    m.row.reserve(2 * k + cover.size());
    m.value.reserve(2 * k + cover.size());
    std::vector<double> x(k, 0.0);
    std::vector<char> seen(k, 0);
    std::vector<std::size_t> touched;
    touched.reserve(k);
    auto add = [&](std::size_t at, double value) {
        if (!seen[at]) {
            seen[at] = 1;
            touched.push_back(at);
        }
        x[at] += value;
    };
    for (std::size_t t = 0; t < k; ++t) {
        const auto a = std::size_t(order[t]);
        const double p = st.row_scale[a];
        add(t, (p * d[std::size_t(st.aggregate_row[a])]) * p);
        for (std::size_t q = st.start[a]; q < st.start[a + 1]; ++q) {
            const auto j = std::size_t(st.column[q]);
            const double weighted = st.scaled[q] * d[std::size_t(st.bottom_row[j])];
            for (std::size_t c = st.column_start[j]; c < st.column_start[j + 1] && cover[c].first <= t; ++c) {
                add(cover[c].first, cover[c].second * weighted);
            }
        }
        for (std::size_t at : touched) {
            m.row.push_back(at);
            m.value.push_back(x[at]);
            x[at] = 0.0;
            seen[at] = 0;
        }
        touched.clear();
        m.start.push_back(m.row.size());
    }
    return m;
}

Matrix densify(const morva::detail::SparseSymmetric& m, const std::vector<Eigen::Index>& order) {
    const auto k = Eigen::Index(order.size());
    Matrix dense = Matrix::Zero(k, k);
    for (std::size_t t = 0; t < m.size(); ++t) {
        for (std::size_t q = m.start[t]; q < m.start[t + 1]; ++q) {
            dense(order[m.row[q]], order[t]) = m.value[q];
            dense(order[t], order[m.row[q]]) = m.value[q];
        }
    }
    return dense;
}

bool is_symmetric(const Matrix& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = j + 1; i < a.rows(); ++i) {
            if (!(a(i, j) == a(j, i))) return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Whether the four values from `values` on are all zero: no bit is set but maybe the signs.
bool all_zero(const double* values) {
    std::uint64_t bits[4];
    std::memcpy(bits, values, sizeof bits);
    return ((bits[0] | bits[1] | bits[2] | bits[3]) << 1) == 0;
}

struct Nonzero {
    Eigen::Index row;
    Eigen::Index column;
    double value;
};

// The most nonzeros a summing matrix with a unit row for each of its n columns can hold: those rows,
// and m - n aggregate rows that may be full.
std::uint64_t most_structured_nonzeros(Eigen::Index m, Eigen::Index n) {
    if (m < n) return 0;
    const auto aggregates = std::uint64_t(m - n);
    const auto columns = std::uint64_t(n);
    if (columns != 0 && aggregates > (std::numeric_limits<std::uint64_t>::max() - columns) / columns) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return columns + aggregates * columns;
}

// The structure from the nonzeros of a finite S in column order: the unit rows, claimed in row order,
// and the other rows' entries by row, columns ascending (a stable counting sort by row).
std::optional<Structure> structure_of(Eigen::Index m, Eigen::Index n, const std::vector<Nonzero>& nonzeros) {
    std::vector<std::size_t> count(static_cast<std::size_t>(m), 0);
    std::vector<Eigen::Index> only(static_cast<std::size_t>(m), -1);
    std::vector<double> only_value(static_cast<std::size_t>(m), 0.0);
    for (const Nonzero& e : nonzeros) {
        ++count[std::size_t(e.row)];
        only[std::size_t(e.row)] = e.column;
        only_value[std::size_t(e.row)] = e.value;
    }
    Structure st;
    st.bottom_row.assign(std::size_t(n), -1);
    // position[i]: where row i's entries start among the aggregates' entries; none for a unit row.
    constexpr auto kUnit = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> position(static_cast<std::size_t>(m), kUnit);
    Eigen::Index claimed = 0;
    st.start.push_back(0);
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto row = std::size_t(i);
        if (count[row] == 1 && only_value[row] == 1.0 && st.bottom_row[std::size_t(only[row])] < 0) {
            st.bottom_row[std::size_t(only[row])] = i;
            ++claimed;
            continue;
        }
        position[row] = st.start.back();
        st.aggregate_row.push_back(i);
        st.start.push_back(st.start.back() + count[row]);
    }
    if (claimed != n) return std::nullopt;
    st.column.resize(st.start.back());
    st.value.resize(st.start.back());
    for (const Nonzero& e : nonzeros) {
        std::size_t& at = position[std::size_t(e.row)];
        if (at == kUnit) continue;
        st.column[at] = e.column;
        st.value[at] = e.value;
        ++at;
    }
    return st;
}

}  // namespace

SummingScan scan_summing_matrix(const Matrix& S) {
    const Eigen::Index m = S.rows();
    const Eigen::Index n = S.cols();
    // One pass down the columns collects the nonzeros (a summing matrix is mostly zeros, which the
    // branch predicts) and meets any entry that is not finite. Past the most nonzeros a structured S
    // can hold, the rest of the pass only looks for those.
    const std::uint64_t most = most_structured_nonzeros(m, n);
    std::vector<Nonzero> nonzeros;
    // Room for a tree's or a star's nonzeros at once (a few per column), which only growing copies;
    // beyond a million the list grows as it must.
    const std::uint64_t room = std::uint64_t(m + n) + std::uint64_t(m) * std::uint64_t(n) / 16;
    nonzeros.reserve(std::size_t(std::min({most, room, std::uint64_t{1} << 20})));
    SummingScan scan;
    bool collecting = true;
    for (Eigen::Index j = 0; j < n; ++j) {
        const double* column = S.col(j).data();
        if (!collecting) {
            if (!all_entries_finite(S.col(j))) {
                scan.finite = false;
                return scan;
            }
            continue;
        }
        // Four entries at a time, passed over at once where their bits show them all zero.
        for (Eigen::Index first = 0; first < m; first += 4) {
            const Eigen::Index end = std::min(m, first + 4);
            if (end - first == 4 && all_zero(column + first)) continue;
            for (Eigen::Index i = first; i < end; ++i) {
                if (column[i] == 0.0) continue;
                if (!std::isfinite(column[i])) {
                    scan.finite = false;
                    return scan;
                }
                nonzeros.push_back({i, j, column[i]});
            }
        }
        if (nonzeros.size() > most) collecting = false;
    }
    if (collecting) scan.structure = structure_of(m, n, nonzeros);
    return scan;
}

std::optional<Result<AggregatePlan>> AggregatePlan::prepare(Structure structure, const Weighting& W, bool finite_input) {
    AggregatePlan plan;
    plan.full_ = W.is_full();
    const Eigen::Index m = Eigen::Index(structure.bottom_row.size() + structure.aggregate_row.size());
    // W may be multiplied by one power of two, which brings its largest entry into [1, 2): the
    // projection does not change. One pass over W finds the exponents that decide it.
    if (!plan.full_) {
        plan.d_.resize(std::size_t(m));
        for (Eigen::Index i = 0; i < m; ++i) plan.d_[std::size_t(i)] = W.diagonal_entry(i);
    }
    const double* values = plan.full_ ? W.full->data() : plan.d_.data();
    const std::size_t count = plan.full_ ? std::size_t(W.full->size()) : plan.d_.size();
    const ExponentRange range = plan.full_ && W.full_range ? *W.full_range : exponent_range(values, count);
    const int shared = range.empty() ? 0 : -range.largest;
    // The route holds W, P C and its corrections in one frame of float64 numbers: weights or entries
    // that span more than that frame take the augmented system, whose equilibration keeps them.
    if (finite_input && !range.within(shared, kFrame)) return std::nullopt;
    const int applied = range.scales_exactly(shared) ? shared : 0;
    if (plan.full_) {
        plan.w_.resize(W.full->rows(), W.full->cols());
        scale_values(values, plan.w_.data(), count, applied);
    } else {
        scale_values(plan.d_.data(), count, applied);
    }
    const Weighting scaled{plan.full_ ? nullptr : &plan.d_, plan.full_ ? &plan.w_ : nullptr, nullptr};
    const std::vector<int> exponent = row_exponents(structure, scaled);
    const bool rows_within = std::all_of(exponent.begin(), exponent.end(), [](int e) { return std::abs(e) <= kEntryFrame; }) &&
                             exponent_range(structure.value.data(), structure.value.size()).within(0, kEntryFrame);
    if (!scale_rows(structure, exponent) && finite_input) return std::nullopt;
    if (finite_input && !rows_within) return std::nullopt;
    plan.st_ = std::move(structure);
    if (plan.st_.k() == 0) return Result<AggregatePlan>(std::move(plan));
    if (plan.full_) {
        plan.factorise_full(is_symmetric(plan.w_));
    } else {
        plan.factorise_diagonal();
    }
    // M is formed with rounding, so a zero pivot of it proves no rank deficiency; such a system, and
    // one whose pivots show it beyond working precision here, is left to the augmented system while
    // that is small enough to factorise whole. Beyond, the augmented system would go through the
    // normal equations, whose condition is worse still: refused at once.
    if (finite_input && (plan.nullity_ > 0 || beyond_working_precision(plan.pivot_ratio_, plan.st_.k()))) {
        if (m + plan.st_.n() <= kLargestAugmented) return std::nullopt;
        return Result<AggregatePlan>(fail(beyond_working_precision()));
    }
    return Result<AggregatePlan>(std::move(plan));
}

// Through the sparse factorisation when its fill stays small and M is positive definite, otherwise
// densely.
void AggregatePlan::factorise_diagonal() {
    const Eigen::Index k = st_.k();
    double pair_work = 0.0;
    for (std::size_t j = 0; j + 1 < st_.column_start.size(); ++j) {
        const double covering = double(st_.column_start[j + 1] - st_.column_start[j]);
        pair_work += covering * covering;
    }
    Matrix M;
    if (pair_work < 0.5 * double(k) * double(k) * double(st_.n())) {
        order_ = elimination_order(st_);
        const morva::detail::SparseSymmetric system = aggregate_system(st_, d_, order_);
        if (cholesky_.compute(system, std::size_t(k) * std::size_t(k) / 8)) {
            sparse_ = true;
            pivot_ratio_ = cholesky_.smallest_pivot_ratio();
            return;
        }
        // With positive weights M is positive definite: a pivot that rounding made zero or negative
        // shows it beyond working precision, which the dense factorisation would only confirm.
        const bool positive = std::all_of(d_.begin(), d_.end(), [](double w) { return w > 0.0; });
        if (cholesky_.failed_on_pivot() && positive && k + st_.n() > kLargestAugmented) {
            pivot_ratio_ = 0.0;
            return;
        }
        M = densify(system, order_);
    } else {
        Matrix c = Matrix::Zero(k, st_.n());
        for (Eigen::Index a = 0; a < k; ++a) {
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) c(a, st_.column[q]) = st_.scaled[q];
        }
        Matrix cd = c;
        for (Eigen::Index j = 0; j < st_.n(); ++j) cd.col(j) *= d_[std::size_t(st_.bottom_row[std::size_t(j)])];
        M = cd * c.transpose();
        for (Eigen::Index a = 0; a < k; ++a) {
            const double p = st_.row_scale[std::size_t(a)];
            M(a, a) += (p * d_[std::size_t(st_.aggregate_row[std::size_t(a)])]) * p;
        }
        for (Eigen::Index j = 0; j < k; ++j) {
            for (Eigen::Index i = j + 1; i < k; ++i) M(j, i) = M(i, j);
        }
    }
    dense_.compute(M, true);
    nullity_ = dense_.nullity();
    pivot_ratio_ = dense_.pivot_ratio();
}

// M = P Ut W Ut^T P through G = W (P Ut)^T, a few columns of G at a time: row a of M's block of
// columns is a column of its transpose, made from the columns of G's block transposed, where the
// rows of G lie in order. Every entry takes the same operations in the same order as the sum down a
// whole column of G, and the blocks stay small, so that a call touches no fresh memory for them.
void AggregatePlan::factorise_full(bool symmetric) {
    constexpr Eigen::Index kBlock = 16;
    const Eigen::Index k = st_.k();
    const Eigen::Index m = w_.rows();
    auto term = [&](std::size_t q) { return st_.bottom_row[std::size_t(st_.column[q])]; };
    Matrix M(k, k);  // M^T until the end
    Matrix G(m, std::min(kBlock, k));
    Matrix Gt(G.cols(), m);
    for (Eigen::Index first = 0; first < k; first += kBlock) {
        const Eigen::Index width = std::min(kBlock, k - first);
        for (Eigen::Index b = 0; b < width; ++b) {
            const auto a = std::size_t(first + b);
            auto g = G.col(b);
            g = st_.row_scale[a] * w_.col(st_.aggregate_row[a]);
            for (std::size_t q = st_.start[a]; q < st_.start[a + 1]; ++q) g -= st_.scaled[q] * w_.col(term(q));
        }
        Gt.topRows(width) = G.leftCols(width).transpose();
        for (Eigen::Index a = 0; a < k; ++a) {
            auto row = M.col(a).segment(first, width);
            row = st_.row_scale[std::size_t(a)] * Gt.col(st_.aggregate_row[std::size_t(a)]).head(width);
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                row -= st_.scaled[q] * Gt.col(term(q)).head(width);
            }
        }
    }
    M.transposeInPlace();
    if (symmetric) {
        for (Eigen::Index j = 0; j < k; ++j) {
            for (Eigen::Index i = j + 1; i < k; ++i) M(j, i) = M(i, j);
        }
    }
    dense_.compute(M, symmetric);
    nullity_ = dense_.nullity();
    pivot_ratio_ = dense_.pivot_ratio();
}

Matrix AggregatePlan::solve(const Matrix& T) const {
    if (!sparse_) return dense_.solve(T);
    Matrix out(T.rows(), T.cols());
    std::vector<double> x(std::size_t(T.rows()));
    for (Eigen::Index c = 0; c < T.cols(); ++c) {
        for (std::size_t t = 0; t < x.size(); ++t) x[t] = T(order_[t], c);
        cholesky_.solve_in_place(x.data());
        for (std::size_t t = 0; t < x.size(); ++t) out(order_[t], c) = x[t];
    }
    return out;
}

Matrix AggregatePlan::solve_transposed(const Matrix& Tt) const {
    // A single column goes through the plain solve, whose scalar loops beat expressions of one entry.
    if (!sparse_ || Tt.rows() == 1) return solve(Tt.transpose()).transpose();
    Matrix xt(Tt.rows(), Tt.cols());
    for (std::size_t t = 0; t < order_.size(); ++t) xt.col(Eigen::Index(t)) = Tt.col(order_[t]);
    cholesky_.solve_transposed_in_place(xt);
    Matrix out(Tt.rows(), Tt.cols());
    for (std::size_t t = 0; t < order_.size(); ++t) out.col(order_[t]) = xt.col(Eigen::Index(t));
    return out;
}

}  // namespace morva::reconciliation::detail
