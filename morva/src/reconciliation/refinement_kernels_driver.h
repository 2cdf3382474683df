// The refinement kernels written once over a type of lanes, included by each kernel set's translation
// unit so that each gets its own copy compiled with its own flags. Everything here has internal
// linkage and uses no library template, so no wider-instruction copy of shared code reaches the
// baseline. A lane type L supplies V (kWidth doubles), Mask, and load, store, broadcast, zero, add,
// sub, mul, div, neg, abs, fused_error(a, b, p) = a b - p rounded once, larger(top, v) = top < v ? v : top,
// unordered(v), either(m, m) and any(m). The columns past the last whole V take ScalarLanes.
#pragma once

#include <cstddef>

#include "morva/src/reconciliation/refinement_kernels.h"

namespace {

using morva::reconciliation::detail::AggregateLayout;
using morva::reconciliation::detail::FactorLayout;
using morva::reconciliation::detail::FullWeightBlocks;
using morva::reconciliation::detail::MeasureBlocks;
using morva::reconciliation::detail::MeasureSizes;
using morva::reconciliation::detail::ResidualBlocks;
using morva::reconciliation::detail::RefinementKernels;
using Index = std::ptrdiff_t;

struct ScalarLanes {
    using V = double;
    using Mask = bool;
    static constexpr Index kWidth = 1;
    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V broadcast(double x) { return x; }
    static V zero() { return 0.0; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V neg(V a) { return -a; }
    static V abs(V a) { return __builtin_fabs(a); }
    static V fused_error(V a, V b, V p) { return __builtin_fma(a, b, -p); }
    static V larger(V top, V v) { return top < v ? v : top; }
    static Mask unordered(V a) { return a != a; }
    static Mask either(Mask a, Mask b) { return a || b; }
    static bool any(Mask m) { return m; }
};

// Two vectors of L side by side: the loops then carry two independent chains of operations, which
// the processor overlaps, in place of one whose every step waits for the last.
template <class L>
struct Paired {
    struct V {
        typename L::V a, b;
    };
    struct Mask {
        typename L::Mask a, b;
    };
    static constexpr Index kWidth = 2 * L::kWidth;
    static V load(const double* p) { return {L::load(p), L::load(p + L::kWidth)}; }
    static void store(double* p, V v) {
        L::store(p, v.a);
        L::store(p + L::kWidth, v.b);
    }
    static V broadcast(double x) {
        const auto v = L::broadcast(x);
        return {v, v};
    }
    static V zero() { return {L::zero(), L::zero()}; }
    static V add(V x, V y) { return {L::add(x.a, y.a), L::add(x.b, y.b)}; }
    static V sub(V x, V y) { return {L::sub(x.a, y.a), L::sub(x.b, y.b)}; }
    static V mul(V x, V y) { return {L::mul(x.a, y.a), L::mul(x.b, y.b)}; }
    static V div(V x, V y) { return {L::div(x.a, y.a), L::div(x.b, y.b)}; }
    static V neg(V x) { return {L::neg(x.a), L::neg(x.b)}; }
    static V abs(V x) { return {L::abs(x.a), L::abs(x.b)}; }
    static V fused_error(V x, V y, V p) { return {L::fused_error(x.a, y.a, p.a), L::fused_error(x.b, y.b, p.b)}; }
    static V larger(V top, V v) { return {L::larger(top.a, v.a), L::larger(top.b, v.b)}; }
    static Mask unordered(V x) { return {L::unordered(x.a), L::unordered(x.b)}; }
    static Mask either(Mask x, Mask y) { return {L::either(x.a, y.a), L::either(x.b, y.b)}; }
    static bool any(Mask m) { return L::any(m.a) || L::any(m.b); }
};

template <class Body>
inline void over_columns_from(Index, Index, const Body&) {}

template <class L, class... Narrower, class Body>
inline void over_columns_from(Index c, Index cols, const Body& body) {
    for (; c + L::kWidth <= cols; c += L::kWidth) body(L{}, c);
    over_columns_from<Narrower...>(c, cols, body);
}

// Runs body(lanes, c) over the columns from c = 0: pairs of vectors of L, then a vector, then
// ScalarLanes for each column left.
template <class L, class Body>
inline void over_columns(Index cols, const Body& body) {
    over_columns_from<Paired<L>, L, ScalarLanes>(0, cols, body);
}

// hi + lo, the operations of DoubleDouble in double_double.h lane by lane.
template <class L>
struct Pair {
    typename L::V hi, lo;

    static Pair zero() { return {L::zero(), L::zero()}; }
    void add(typename L::V a) {
        const auto sum = L::add(hi, a);
        const auto back = L::sub(sum, hi);
        lo = L::add(lo, L::add(L::sub(hi, L::sub(sum, back)), L::sub(a, back)));
        hi = sum;
    }
    void add_product(typename L::V a, typename L::V b) {
        const auto p = L::mul(a, b);
        const auto p_error = L::fused_error(a, b, p);
        add(p);
        lo = L::add(lo, p_error);
    }
    void add_product(typename L::V a, const Pair& b) {
        add_product(a, b.hi);
        lo = L::add(lo, L::mul(a, b.lo));
    }
    void add(const Pair& b) {
        add(b.hi);
        lo = L::add(lo, b.lo);
    }
    void normalise() {
        const auto sum = L::add(hi, lo);
        lo = L::sub(lo, L::sub(sum, hi));
        hi = sum;
    }
    typename L::V value() const { return L::add(hi, lo); }
};

// A sum in pairs with the sum of its terms' magnitudes, as CheckedSum in double_double.h.
template <class L>
struct Checked {
    Pair<L> sum = Pair<L>::zero();
    typename L::V magnitude = L::zero();

    void add(typename L::V a) {
        sum.add(a);
        magnitude = L::add(magnitude, L::abs(a));
    }
    void add(const Pair<L>& a) {
        sum.add(a);
        magnitude = L::add(magnitude, L::abs(a.hi));
    }
    void add_product(typename L::V a, const Pair<L>& b) {
        sum.add_product(a, b);
        magnitude = L::add(magnitude, L::abs(L::mul(a, b.hi)));
    }
};

template <class L>
Pair<L> pair_at(const double* hi, const double* lo, Index at) {
    return {L::load(hi + at), L::load(lo + at)};
}

// Row by row, each cell's terms in the order of the pushes they stand for: y, then -x on a bottom row
// or the aggregate's -c_aj x_j, then -d_i u_i, where u = (P Ut)^T Z in pairs sums the aggregates
// covering a bottom series in ascending order.
template <class L>
void residual(const AggregateLayout& s, const ResidualBlocks& b) {
    const Index cols = s.cols;
    for (Index j = 0; j < s.n; ++j) {
        const Index row = s.bottom_row[j];
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto u = Pair<M>::zero();
            for (std::size_t e = s.column_start[j]; e < s.column_start[j + 1]; ++e) {
                u.add_product(M::broadcast(-s.column_scaled[e]), pair_at<M>(b.z_hi, b.z_lo, s.column_row[e] * cols + c));
            }
            const Index at = row * cols + c;
            Checked<M> v;
            v.add(M::load(b.y + at));
            v.add(Pair<M>{M::neg(M::load(b.x_hi + j * cols + c)), M::neg(M::load(b.x_lo + j * cols + c))});
            v.add_product(M::broadcast(-s.d[row]), u);
            M::store(b.r + at, v.sum.value());
            M::store(b.magnitude + at, v.magnitude);
        });
    }
    for (Index a = 0; a < s.k; ++a) {
        const Index row = s.aggregate_row[a];
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto u = Pair<M>::zero();
            u.add_product(M::broadcast(s.row_scale[a]), pair_at<M>(b.z_hi, b.z_lo, a * cols + c));
            const Index at = row * cols + c;
            Checked<M> v;
            v.add(M::load(b.y + at));
            for (std::size_t q = s.start[a]; q < s.start[a + 1]; ++q) {
                v.add_product(M::broadcast(-s.value[q]), pair_at<M>(b.x_hi, b.x_lo, s.column[q] * cols + c));
            }
            v.add_product(M::broadcast(-s.d[row]), u);
            M::store(b.r + at, v.sum.value());
            M::store(b.magnitude + at, v.magnitude);
        });
    }
}

template <class M>
Checked<M> checked_at(const double* hi, const double* lo, const double* magnitude, Index at) {
    return {pair_at<M>(hi, lo, at), M::load(magnitude + at)};
}

template <class M>
void store_checked(const Checked<M>& v, double* hi, double* lo, double* magnitude, Index at) {
    M::store(hi + at, v.sum.hi);
    M::store(lo + at, v.sum.lo);
    M::store(magnitude + at, v.magnitude);
}

// u = (P Ut)^T Z in pairs, each row's terms in the order of the aggregates, ascending.
template <class L>
void full_weight_terms(const AggregateLayout& s, const ResidualBlocks& b, double* u_hi, double* u_lo) {
    const Index cols = s.cols;
    for (Index t = 0; t < (s.n + s.k) * cols; ++t) u_hi[t] = u_lo[t] = 0.0;
    auto add_to_u = [&](Index row, double factor, Index a) {
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto u = pair_at<M>(u_hi, u_lo, row * cols + c);
            u.add_product(M::broadcast(factor), pair_at<M>(b.z_hi, b.z_lo, a * cols + c));
            M::store(u_hi + row * cols + c, u.hi);
            M::store(u_lo + row * cols + c, u.lo);
        });
    };
    for (Index a = 0; a < s.k; ++a) {
        add_to_u(s.aggregate_row[a], s.row_scale[a], a);
        for (std::size_t q = s.start[a]; q < s.start[a + 1]; ++q) add_to_u(s.bottom_row[s.column[q]], -s.scaled[q], a);
    }
}

// y - S x in pairs with its magnitudes: y, then -x on the bottom rows, then the aggregates' -c_aj x_j.
template <class L>
void full_weight_sums(const AggregateLayout& s, const ResidualBlocks& b, double* hi, double* lo, double* magnitude) {
    const Index cols = s.cols;
    for (Index i = 0; i < s.n + s.k; ++i) {
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            Checked<M> v;
            v.add(M::load(b.y + i * cols + c));
            store_checked(v, hi, lo, magnitude, i * cols + c);
        });
    }
    for (Index j = 0; j < s.n; ++j) {
        const Index at = s.bottom_row[j] * cols;
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto v = checked_at<M>(hi, lo, magnitude, at + c);
            v.add(Pair<M>{M::neg(M::load(b.x_hi + j * cols + c)), M::neg(M::load(b.x_lo + j * cols + c))});
            store_checked(v, hi, lo, magnitude, at + c);
        });
    }
    for (Index a = 0; a < s.k; ++a) {
        const Index at = s.aggregate_row[a] * cols;
        for (std::size_t q = s.start[a]; q < s.start[a + 1]; ++q) {
            over_columns<L>(cols, [&](auto lanes, Index c) {
                using M = decltype(lanes);
                auto v = checked_at<M>(hi, lo, magnitude, at + c);
                v.add_product(M::broadcast(-s.value[q]), pair_at<M>(b.x_hi, b.x_lo, s.column[q] * cols + c));
                store_checked(v, hi, lo, magnitude, at + c);
            });
        }
    }
}

// Adds -w_il u_l to every cell (i, c) of the sums held by column (at c m + i), l ascending, skipping
// the l whose u_l is zero. The cells of a column are independent: a vector of them stays in
// registers while l runs, and the few left over take l outermost, so that they overlap.
template <class L>
void full_weight_products(const double* w, Index m, Index cols, const double* u_hi, const double* u_lo, double* hi,
                          double* lo, double* magnitude) {
    using P = Paired<L>;
    auto skipped = [&](Index l, Index c) { return u_hi[l * cols + c] == 0.0 && u_lo[l * cols + c] == 0.0; };
    auto term = [&](Index l, Index c) {
        return Pair<P>{P::broadcast(-u_hi[l * cols + c]), P::broadcast(-u_lo[l * cols + c])};
    };
    for (Index c = 0; c < cols; ++c) {
        Index i = 0;
        for (; i + P::kWidth <= m; i += P::kWidth) {
            auto v = checked_at<P>(hi, lo, magnitude, c * m + i);
            for (Index l = 0; l < m; ++l) {
                if (!skipped(l, c)) v.add_product(P::load(w + l * m + i), term(l, c));
            }
            store_checked(v, hi, lo, magnitude, c * m + i);
        }
        if (i == m) continue;
        for (Index l = 0; l < m; ++l) {
            if (skipped(l, c)) continue;
            over_columns_from<L, ScalarLanes>(i, m, [&](auto lanes, Index rest) {
                using M = decltype(lanes);
                auto v = checked_at<M>(hi, lo, magnitude, c * m + rest);
                v.add_product(M::load(w + l * m + rest),
                              Pair<M>{M::broadcast(-u_hi[l * cols + c]), M::broadcast(-u_lo[l * cols + c])});
                store_checked(v, hi, lo, magnitude, c * m + rest);
            });
        }
    }
}

// A block of m rows held by row into the same block held by column.
inline void transpose_block(const double* from, double* to, Index m, Index cols) {
    for (Index i = 0; i < m; ++i) {
        for (Index c = 0; c < cols; ++c) to[c * m + i] = from[i * cols + c];
    }
}

// The residual y - S x - W (P Ut)^T Z for a full W, each cell's terms in the order: y, -x on a bottom
// row or the aggregate's -c_aj x_j, then -w_il u_l, l ascending.
template <class L>
void full_weight_residual(const AggregateLayout& s, const FullWeightBlocks& f) {
    const Index m = s.n + s.k, cols = s.cols, cells = m * cols;
    double* u_hi = f.scratch;
    double* u_lo = u_hi + cells;
    double* hi = u_lo + cells;
    double* lo = hi + cells;
    double* magnitude = lo + cells;
    full_weight_terms<L>(s, f.residual, u_hi, u_lo);
    full_weight_sums<L>(s, f.residual, hi, lo, magnitude);
    // A single column is held by row and by column alike.
    if (cols > 1) {
        double* by_column = magnitude + cells;
        transpose_block(hi, by_column, m, cols);
        transpose_block(lo, by_column + cells, m, cols);
        transpose_block(magnitude, by_column + 2 * cells, m, cols);
        hi = by_column;
        lo = by_column + cells;
        magnitude = by_column + 2 * cells;
    }
    full_weight_products<L>(f.w, m, cols, u_hi, u_lo, hi, lo, magnitude);
    for (Index i = 0; i < m; ++i) {
        for (Index c = 0; c < cols; ++c) {
            f.residual.r[i * cols + c] = hi[c * m + i] + lo[c * m + i];
            f.residual.magnitude[i * cols + c] = magnitude[c * m + i];
        }
    }
}

template <class L>
void times_ut(const AggregateLayout& s, const double* r, double* t) {
    const Index cols = s.cols;
    for (Index a = 0; a < s.k; ++a) {
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto sum = M::mul(M::broadcast(s.row_scale[a]), M::load(r + s.aggregate_row[a] * cols + c));
            for (std::size_t q = s.start[a]; q < s.start[a + 1]; ++q) {
                const auto bottom = M::load(r + s.bottom_row[s.column[q]] * cols + c);
                sum = M::sub(sum, M::mul(M::broadcast(s.scaled[q]), bottom));
            }
            M::store(t + a * cols + c, sum);
        });
    }
}

// dv = W u with u = (P Ut)^T dz: an aggregate row's u is p_a dz_a, a bottom row's is 0 less the
// covering aggregates' p_a c_aj dz_a in ascending order.
template <class L>
void bottom_correction(const AggregateLayout& s, const double* r, const double* dz, double* dv, double* dx) {
    const Index cols = s.cols;
    for (Index a = 0; a < s.k; ++a) {
        const Index row = s.aggregate_row[a];
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            const auto u = M::mul(M::broadcast(s.row_scale[a]), M::load(dz + a * cols + c));
            M::store(dv + row * cols + c, M::mul(u, M::broadcast(s.d[row])));
        });
    }
    for (Index j = 0; j < s.n; ++j) {
        const Index row = s.bottom_row[j];
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto u = M::zero();
            for (std::size_t e = s.column_start[j]; e < s.column_start[j + 1]; ++e) {
                u = M::sub(u, M::mul(M::broadcast(s.column_scaled[e]), M::load(dz + s.column_row[e] * cols + c)));
            }
            const auto v = M::mul(u, M::broadcast(s.d[row]));
            M::store(dv + row * cols + c, v);
            M::store(dx + j * cols + c, M::sub(M::load(r + row * cols + c), v));
        });
    }
}

template <class L>
void add_in_pairs(double* hi, double* lo, const double* delta, std::size_t count) {
    over_columns<L>(Index(count), [&](auto lanes, Index t) {
        using M = decltype(lanes);
        auto v = pair_at<M>(hi, lo, t);
        v.add(M::load(delta + t));
        v.normalise();
        M::store(hi + t, v.hi);
        M::store(lo + t, v.lo);
    });
}

// Whether a block of sizes saw a NaN anywhere, across the vectors of columns.
struct SeenNaN {
    bool change = false, size = false, formed = false;
};

// One pass over the structure for the columns [c, c + width) of every size a step needs. A maximum
// over values that hold no NaN does not depend on the order in which it is taken, so the bottom and
// the aggregate terms are taken together.
// The block of sizes is chosen at compile time: the change alone, the change and the size, or all.
template <class M, bool kSize, bool kAll>
void measure_columns(const AggregateLayout& s, const MeasureBlocks& b, const MeasureSizes& out, Index c, SeenNaN& seen) {
    using V = typename M::V;
    const Index cols = s.cols;
    constexpr bool size = kSize;
    constexpr bool formed = kAll;
    constexpr bool answer = kAll;
    V top_change = M::zero(), top_size = M::zero(), top_formed = M::zero(), largest = M::zero();
    auto nan_change = M::unordered(M::zero()), nan_size = nan_change, nan_formed = nan_change, nan_answer = nan_change;
    auto formed_at = [&](Index j) {
        const Index at = s.bottom_row[j] * cols + c;
        return M::add(M::abs(M::load(b.r + at)), M::abs(M::load(b.dv + at)));
    };
    auto keep_answer = [&](Index row, V value) {
        M::store(b.answer + row * cols + c, value);
        largest = M::larger(largest, M::abs(value));
        nan_answer = M::either(nan_answer, M::unordered(value));
    };
    for (Index j = 0; j < s.n; ++j) {
        const Index at = j * cols + c;
        const V dx = M::load(b.dx + at);
        top_change = M::larger(top_change, M::abs(dx));
        nan_change = M::either(nan_change, M::unordered(dx));
        if (!size) continue;
        const V x = M::load(b.x_hi + at);
        top_size = M::larger(top_size, M::abs(x));
        nan_size = M::either(nan_size, M::unordered(x));
        if (formed) {
            const V f = formed_at(j);
            top_formed = M::larger(top_formed, f);
            nan_formed = M::either(nan_formed, M::unordered(f));
        }
        if (answer) keep_answer(s.bottom_row[j], M::add(x, M::load(b.x_lo + at)));
    }
    for (Index a = 0; a < s.k; ++a) {
        V sum_change = M::zero(), sum_size = M::zero(), sum_formed = M::zero();
        auto sum = Pair<M>::zero();
        for (std::size_t q = s.start[a]; q < s.start[a + 1]; ++q) {
            const V entry = M::broadcast(s.value[q]);
            const Index at = s.column[q] * cols + c;
            sum_change = M::add(sum_change, M::abs(M::mul(entry, M::load(b.dx + at))));
            if (!size) continue;
            const V x = M::load(b.x_hi + at);
            sum_size = M::add(sum_size, M::abs(M::mul(entry, x)));
            if (formed) sum_formed = M::add(sum_formed, M::abs(M::mul(entry, formed_at(s.column[q]))));
            if (answer) sum.add_product(entry, Pair<M>{x, M::load(b.x_lo + at)});
        }
        top_change = M::larger(top_change, sum_change);
        if (size) top_size = M::larger(top_size, sum_size);
        if (formed) top_formed = M::larger(top_formed, sum_formed);
        if (answer) keep_answer(s.aggregate_row[a], sum.value());
    }
    M::store(out.change + c, top_change);
    if (size) M::store(out.size + c, top_size);
    if (formed) M::store(out.formed + c, top_formed);
    seen.change = seen.change || M::any(nan_change);
    seen.size = seen.size || M::any(nan_size);
    seen.formed = seen.formed || M::any(nan_formed);
    if (answer) {
        M::store(out.largest + c, largest);
        // A column holding a NaN has no largest magnitude.
        if (M::any(nan_answer)) {
            for (Index lane = 0; lane < M::kWidth; ++lane) {
                const double* column = b.answer + c + lane;
                bool holds = false;
                for (Index i = 0; i < s.n + s.k; ++i) holds = holds || column[i * cols] != column[i * cols];
                if (holds) out.largest[c + lane] = __builtin_nan("");
            }
        }
    }
}

template <class L>
void measure(const AggregateLayout& s, const MeasureBlocks& b, const MeasureSizes& out) {
    SeenNaN seen;
    const bool all = b.answer != nullptr;
    over_columns<L>(s.cols, [&](auto lanes, Index c) {
        using M = decltype(lanes);
        if (all) {
            measure_columns<M, true, true>(s, b, out, c, seen);
        } else if (b.x_hi != nullptr) {
            measure_columns<M, true, false>(s, b, out, c, seen);
        } else {
            measure_columns<M, false, false>(s, b, out, c, seen);
        }
    });
    auto fill_nan = [&](double* sizes) {
        for (Index c = 0; c < s.cols; ++c) sizes[c] = __builtin_nan("");
    };
    if (seen.change) fill_nan(out.change);
    if (seen.size && b.x_hi != nullptr) fill_nan(out.size);
    if (seen.formed && b.answer != nullptr) fill_nan(out.formed);
}

// Forward through L, through D, back through L^T: the operations of SparseCholesky::solve_in_place.
// Its forward pass pushes x_j's terms into the rows below j, j ascending; here each row gathers
// them, in the same order, in a register.
template <class L>
void solve_factor(const FactorLayout& f, double* x, Index cols) {
    for (Index i = 0; i < f.n; ++i) {
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto xi = M::load(x + i * cols + c);
            for (std::size_t e = f.row_start[i]; e < f.row_start[i + 1]; ++e) {
                xi = M::sub(xi, M::mul(M::broadcast(f.row_value[e]), M::load(x + Index(f.row_column[e]) * cols + c)));
            }
            M::store(x + i * cols + c, xi);
        });
    }
    for (Index i = 0; i < f.n; ++i) {
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            M::store(x + i * cols + c, M::div(M::load(x + i * cols + c), M::broadcast(f.diagonal[i])));
        });
    }
    for (Index i = f.n; i-- > 0;) {
        over_columns<L>(cols, [&](auto lanes, Index c) {
            using M = decltype(lanes);
            auto xi = M::load(x + i * cols + c);
            for (std::size_t q = f.start[i]; q < f.start[i + 1]; ++q) {
                xi = M::sub(xi, M::mul(M::broadcast(f.value[q]), M::load(x + Index(f.row[q]) * cols + c)));
            }
            M::store(x + i * cols + c, xi);
        });
    }
}

template <class L>
constexpr RefinementKernels kernels_of() {
    return {residual<L>, full_weight_residual<L>, times_ut<L>, bottom_correction<L>, add_in_pairs<L>, measure<L>, solve_factor<L>};
}

}  // namespace
