// The aggregate refinement's kernels: every kernel level that the machine offers, reached by forcing
// the dispatch level, gives the bits of the portable kernels and of a plain reference written as the
// refinement's loops over whole rows, with the same underflow flag, across block widths that leave
// tails of every length, on values that span a wide range of magnitudes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "morva/src/reconciliation/aggregate_route.h"
#include "morva/src/reconciliation/double_double.h"
#include "morva/src/reconciliation/refinement_kernels.h"
#include "morva/src/reconciliation/sparse_cholesky.h"
#include "tests/cpp/levels.h"
#include "vekt/src/cpu_features.h"

namespace {

using morva::reconciliation::detail::AggregateLayout;
using morva::reconciliation::detail::AggregatePlan;
using morva::reconciliation::detail::CheckedSum;
using morva::reconciliation::detail::DoubleDouble;
using morva::reconciliation::detail::FullWeightBlocks;
using morva::reconciliation::detail::MeasureBlocks;
using morva::reconciliation::detail::MeasureSizes;
using morva::reconciliation::detail::RefinementKernels;
using morva::reconciliation::detail::ResidualBlocks;
using morva::reconciliation::detail::Structure;
using Matrix = Eigen::MatrixXd;
using Values = std::vector<double>;
using vekt::detail::Level;

// Unit rows for n bottoms, then aggregates over random subsets: ones, small integers of either
// sign, and entries spread over 2^-30..2^30.
Matrix random_summing_matrix(std::mt19937& rng, Eigen::Index n, Eigen::Index k) {
    // The first k rows are the aggregates and the identity block sits below them, so bottom j is
    // row k + j; with n = 6 and k = 3, bottom 2 is row 5.
    Matrix S = Matrix::Zero(n + k, n);
    std::uniform_int_distribution<int> kind(0, 5), exponent(-30, 30), integer(-3, 3);
    std::bernoulli_distribution covers(0.4);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    for (Eigen::Index a = 0; a < k; ++a) {
        for (Eigen::Index j = 0; j < n; ++j) {
            // Each bottom joins an aggregate with probability 0.4 independently, so an aggregate
            // may cover several bottoms, one, or none at all.
            if (!covers(rng)) continue;
            const int what = kind(rng);
            // Kinds 0 to 2 (half the covered cells) give 1.0, kind 3 an integer in -3..3 that may
            // itself be zero, and kinds 4 and 5 a value in [1, 2) scaled by 2^-30..2^30.
            S(a, j) = what < 3 ? 1.0 : what == 3 ? double(integer(rng)) : std::ldexp(unit(rng), exponent(rng));
        }
    }
    for (Eigen::Index j = 0; j < n; ++j) S(k + j, j) = 1.0;
    return S;
}

// Values of either sign spread over 2^-80..2^80, with zeros of both signs, subnormals and, in a few
// cells, values near the top of the range.
Values random_block(std::mt19937& rng, std::size_t count) {
    // Each special kind turns up one time in twenty: +0, -0, a subnormal, or a value near the top
    // of the range. The other sixteen draw from the wide spread.
    std::uniform_int_distribution<int> kind(0, 19), exponent(-80, 80);
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    Values v(count);
    for (double& x : v) {
        const int what = kind(rng);
        // A unit in [-2, 2) times 2^-1070 stays below 2^-1069, well under the smallest normal
        // 2^-1022; times 2^1020 it can reach nearly 2^1021, so a few such terms summed may
        // overflow.
        x = what == 0 ? 0.0 : what == 1 ? -0.0 : what == 2 ? std::ldexp(unit(rng), -1070)
          : what == 3 ? std::ldexp(unit(rng), 1020) : std::ldexp(unit(rng), exponent(rng));
    }
    return v;
}

// Every NaN reads as one: the compiler may swap the operands of an addition, which decides only the
// sign and payload of a NaN.
std::vector<std::uint64_t> bits(const Values& v) {
    std::vector<std::uint64_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // All NaNs map to one quiet-NaN pattern so they compare equal; every other value, the sign
        // of a zero included, keeps its exact bits.
        out[i] = std::isnan(v[i]) ? 0x7FF8000000000000ull : std::bit_cast<std::uint64_t>(v[i]);
    }
    return out;
}

// The old loops of the refinement, pushing each term into the rows it reaches.
struct Reference {
    // The structure and plan are held by reference, so both must outlive the Reference; cols is
    // the block width shared by every block.
    const Structure& st;
    const AggregatePlan& plan;
    Eigen::Index cols;

    Eigen::Index m() const { return st.n() + st.k(); }
    // Blocks are row-major with cols cells per row; with cols = 4, row 2 and column 1 is cell 9.
    std::size_t at(Eigen::Index row, Eigen::Index c) const { return std::size_t(row * cols + c); }

    // Forms u = U z in double-double, then feeds each cell's CheckedSum in a fixed order: y, then
    // -x at the bottom rows, then -value·x at the aggregate rows, and last -d(i)·u. The checked
    // sum's rounded value goes to r and its magnitude to magnitude.
    void residual(const ResidualBlocks& b) const {
        std::vector<DoubleDouble> u(std::size_t(m() * cols));
        std::vector<CheckedSum> s(u.size());
        auto push_u = [&](Eigen::Index row, double factor, Eigen::Index a) {
            // z is indexed by aggregate, so z[at(a, c)] is the row of aggregate a in a k-row
            // block.
            for (Eigen::Index c = 0; c < cols; ++c) u[at(row, c)].add_product(factor, DoubleDouble{b.z_hi[at(a, c)], b.z_lo[at(a, c)]});
        };
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            // The aggregate's own row takes +row_scale·z and each bottom it covers takes
            // -scaled·z; a bottom covered by several aggregates gathers their terms in order of a.
            push_u(st.aggregate_row[std::size_t(a)], st.row_scale[std::size_t(a)], a);
            for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
                push_u(st.bottom_row[std::size_t(st.column[q])], -st.scaled[q], a);
            }
        }
        for (Eigen::Index i = 0; i < m(); ++i) {
            for (Eigen::Index c = 0; c < cols; ++c) s[at(i, c)].add(b.y[at(i, c)]);
        }
        for (Eigen::Index j = 0; j < st.n(); ++j) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                s[at(st.bottom_row[std::size_t(j)], c)].add(DoubleDouble{-b.x_hi[at(j, c)], -b.x_lo[at(j, c)]});
            }
        }
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
                for (Eigen::Index c = 0; c < cols; ++c) {
                    const Eigen::Index j = st.column[q];
                    s[at(st.aggregate_row[std::size_t(a)], c)].add_product(-st.value[q], DoubleDouble{b.x_hi[at(j, c)], b.x_lo[at(j, c)]});
                }
            }
        }
        for (Eigen::Index i = 0; i < m(); ++i) {
            // The weight term comes after every S·x term, scaled by the plan's diagonal entry for
            // row i.
            for (Eigen::Index c = 0; c < cols; ++c) s[at(i, c)].add_product(-plan.d(i), u[at(i, c)]);
        }
        for (std::size_t t = 0; t < s.size(); ++t) {
            b.r[t] = s[t].sum.value();
            b.magnitude[t] = s[t].magnitude;
        }
    }

    // Applies the transpose of the U used in residual, in plain doubles, left to right: the
    // row-scaled aggregate entry first, then each covered bottom subtracted in storage order.
    void times_ut(const double* r, double* t) const {
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                double sum = st.row_scale[std::size_t(a)] * r[at(st.aggregate_row[std::size_t(a)], c)];
                for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
                    sum -= st.scaled[q] * r[at(st.bottom_row[std::size_t(st.column[q])], c)];
                }
                t[at(a, c)] = sum;
            }
        }
    }

    // Forms u = U dz in plain doubles, scales it row by row by the diagonal into dv, then gives
    // each bottom dx = r - dv read at its row.
    void bottom_correction(const double* r, const double* dz, double* dv, double* dx) const {
        Values u(std::size_t(m() * cols), 0.0);
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                // The aggregate row is assigned, not added to. Bottom rows start from the zero
                // fill and gather their subtractions across aggregates.
                u[at(st.aggregate_row[std::size_t(a)], c)] = st.row_scale[std::size_t(a)] * dz[at(a, c)];
                for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
                    u[at(st.bottom_row[std::size_t(st.column[q])], c)] -= st.scaled[q] * dz[at(a, c)];
                }
            }
        }
        for (Eigen::Index i = 0; i < m(); ++i) {
            for (Eigen::Index c = 0; c < cols; ++c) dv[at(i, c)] = u[at(i, c)] * plan.d(i);
        }
        for (Eigen::Index j = 0; j < st.n(); ++j) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                dx[at(j, c)] = r[at(st.bottom_row[std::size_t(j)], c)] - dv[at(st.bottom_row[std::size_t(j)], c)];
            }
        }
    }

    // Per column, the largest entry of |S| |x|; NaN in every column when x holds one.
    Values magnitudes(const Values& x) const {
        // std::max(top, NaN) keeps top because the comparison is false, so NaNs are tracked in a
        // separate flag.
        Values top(std::size_t(cols), 0.0);
        bool nan = false;
        for (Eigen::Index c = 0; c < cols; ++c) {
            for (Eigen::Index j = 0; j < st.n(); ++j) {
                top[std::size_t(c)] = std::max(top[std::size_t(c)], std::fabs(x[at(j, c)]));
                nan = nan || std::isnan(x[at(j, c)]);
            }
            for (Eigen::Index a = 0; a < st.k(); ++a) {
                double sum = 0.0;
                for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
                    // Each aggregate contributes the sum of its |value·x| terms; with values 2 and
                    // -3 over x = 1 and 4, the sum is 2 + 12 = 14, which then competes with the
                    // bottoms' largest |x|.
                    sum += std::fabs(st.value[q] * x[at(st.column[q], c)]);
                }
                top[std::size_t(c)] = std::max(top[std::size_t(c)], sum);
            }
        }
        if (nan) top.assign(top.size(), std::numeric_limits<double>::quiet_NaN());
        return top;
    }

    // change, size and formed are the magnitudes of dx, of x_hi, and of |r| + |dv| taken at the
    // bottom rows. The answer holds x_hi + x_lo at the bottom rows and the double-double S·x at
    // the aggregate rows. largest is each column's largest |answer|, or NaN when any answer in
    // that column is NaN.
    void measure(const MeasureBlocks& b, const MeasureSizes& out) const {
        const auto n = std::size_t(st.n() * cols);
        const Values change = magnitudes(Values(b.dx, b.dx + n)), size = magnitudes(Values(b.x_hi, b.x_hi + n));
        Values formed(n);
        for (Eigen::Index j = 0; j < st.n(); ++j) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                const std::size_t cell = at(st.bottom_row[std::size_t(j)], c);
                formed[at(j, c)] = std::fabs(b.r[cell]) + std::fabs(b.dv[cell]);
            }
        }
        const Values formed_top = magnitudes(formed);
        for (Eigen::Index j = 0; j < st.n(); ++j) {
            for (Eigen::Index c = 0; c < cols; ++c) b.answer[at(st.bottom_row[std::size_t(j)], c)] = b.x_hi[at(j, c)] + b.x_lo[at(j, c)];
        }
        for (Eigen::Index a = 0; a < st.k(); ++a) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                DoubleDouble sum;
                for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
                    sum.add_product(st.value[q], DoubleDouble{b.x_hi[at(st.column[q], c)], b.x_lo[at(st.column[q], c)]});
                }
                b.answer[at(st.aggregate_row[std::size_t(a)], c)] = sum.value();
            }
        }
        for (Eigen::Index c = 0; c < cols; ++c) {
            double largest = 0.0;
            bool nan = false;
            for (Eigen::Index i = 0; i < m(); ++i) {
                largest = std::max(largest, std::fabs(b.answer[at(i, c)]));
                nan = nan || std::isnan(b.answer[at(i, c)]);
            }
            // The four size outputs are indexed by column alone, one value per block column.
            out.change[c] = change[std::size_t(c)];
            out.size[c] = size[std::size_t(c)];
            out.formed[c] = formed_top[std::size_t(c)];
            out.largest[c] = nan ? std::numeric_limits<double>::quiet_NaN() : largest;
        }
    }
};

// Every output of one run of the kernels (or of the reference) on the same inputs, and whether each
// call raised the underflow flag.
struct Outputs {
    // sizes holds seven blocks of cols values: change, size, formed and largest from the full
    // measure, then change and size from the lighter pass, then change alone. underflow holds one
    // flag per kernel call.
    Values r, magnitude, t, dv, dx, hi, lo, answer, sizes;
    std::vector<bool> underflow;

    // The outputs whose bits differ from o's, by name; empty when none does.
    std::string differences(const Outputs& o) const {
        // Each output's name is prefixed by a space, so one difference in r and underflow reads "
        // r underflow".
        std::string out;
        auto compare = [&](const char* name, const Values& a, const Values& b) {
            if (bits(a) != bits(b)) out += std::string(" ") + name;
        };
        compare("r", r, o.r);
        compare("magnitude", magnitude, o.magnitude);
        compare("t", t, o.t);
        compare("dv", dv, o.dv);
        compare("dx", dx, o.dx);
        compare("hi", hi, o.hi);
        compare("lo", lo, o.lo);
        compare("answer", answer, o.answer);
        compare("sizes", sizes, o.sizes);
        if (underflow != o.underflow) out += " underflow";
        return out;
    }
};

struct Inputs {
    // y is (n+k)×cols, x_hi, x_lo and delta are n×cols, and z_hi, z_lo and dz are k×cols, all
    // row-major.
    Values y, x_hi, x_lo, z_hi, z_lo, delta, dz;
};

// Runs the calls in the order the refinement chains them. r from residual feeds times_ut and
// bottom_correction, and dx from bottom_correction feeds every measure. hi and lo start as copies
// of x_hi and x_lo, are moved by add_in_pairs, and are measured afterwards.
template <class Kernels>
Outputs run(const Kernels& kernels, const AggregateLayout& s, const Inputs& in) {
    const auto m = std::size_t(s.n + s.k), cols = std::size_t(s.cols);
    // The fields are filled in member order; t is k×cols, dx n×cols and sizes seven blocks of
    // cols.
    Outputs o{Values(m * cols), Values(m * cols), Values(std::size_t(s.k) * cols), Values(m * cols),
              Values(std::size_t(s.n) * cols), in.x_hi, in.x_lo, Values(m * cols), Values(7 * cols), {}};
    // The underflow flag is cleared before and read after each call alone, so a flag raised by one
    // call never leaks into the next call's entry.
    auto flagged = [&](auto&& call) {
        std::feclearexcept(FE_UNDERFLOW);
        call();
        o.underflow.push_back(std::fetestexcept(FE_UNDERFLOW) != 0);
    };
    flagged([&] { kernels.residual(s, {in.y.data(), in.x_hi.data(), in.x_lo.data(), in.z_hi.data(), in.z_lo.data(), o.r.data(), o.magnitude.data()}); });
    flagged([&] { kernels.times_ut(s, o.r.data(), o.t.data()); });
    flagged([&] { kernels.bottom_correction(s, o.r.data(), in.dz.data(), o.dv.data(), o.dx.data()); });
    // The count is hi.size(), n·cols, which matches the length of delta.
    flagged([&] { kernels.add_in_pairs(o.hi.data(), o.lo.data(), in.delta.data(), o.hi.size()); });
    double* sizes = o.sizes.data();
    flagged([&] {
        // The four outputs start at offsets 0, cols, 2·cols and 3·cols within sizes.
        kernels.measure(s, {o.dx.data(), o.hi.data(), o.lo.data(), o.r.data(), o.dv.data(), o.answer.data()},
                        {sizes, sizes + cols, sizes + 2 * cols, sizes + 3 * cols});
    });
    // The lighter passes: the change and the size, and the change alone.
    flagged([&] { kernels.measure(s, {o.dx.data(), o.hi.data()}, {sizes + 4 * cols, sizes + 5 * cols}); });
    // A null size pointer asks for the change alone, written to the seventh block.
    flagged([&] { kernels.measure(s, {o.dx.data()}, {sizes + 6 * cols, nullptr}); });
    return o;
}

// The reference through the same interface as a kernel set.
struct ReferenceKernels {
    const Reference& ref;
    void residual(const AggregateLayout&, const ResidualBlocks& b) const { ref.residual(b); }
    void times_ut(const AggregateLayout&, const double* r, double* t) const { ref.times_ut(r, t); }
    void bottom_correction(const AggregateLayout&, const double* r, const double* dz, double* dv, double* dx) const {
        ref.bottom_correction(r, dz, dv, dx);
    }
    // Adds delta to the pair as a double-double and renormalises, so each kernel set's hi and lo
    // must match this bit for bit, not just their sum.
    void add_in_pairs(double* hi, double* lo, const double* delta, std::size_t count) const {
        for (std::size_t t = 0; t < count; ++t) {
            DoubleDouble v{hi[t], lo[t]};
            v.add(delta[t]);
            v.normalise();
            hi[t] = v.hi;
            lo[t] = v.lo;
        }
    }
    void measure(const AggregateLayout&, const MeasureBlocks& b, const MeasureSizes& out) const {
        // The pass is chosen by which pointers are null: an answer means the full measure, no x_hi
        // means the change alone, otherwise the change and the size.
        if (b.answer != nullptr) return ref.measure(b, out);
        const auto n = std::size_t(ref.st.n() * ref.cols);
        const Values change = ref.magnitudes(Values(b.dx, b.dx + n));
        std::copy(change.begin(), change.end(), out.change);
        if (b.x_hi == nullptr) return;
        const Values size = ref.magnitudes(Values(b.x_hi, b.x_hi + n));
        std::copy(size.begin(), size.end(), out.size);
    }
};

// The layout holds only raw pointers into st's vectors and the plan's diagonal, so it is valid
// only while both live and stay unresized.
AggregateLayout layout_of(const Structure& st, const AggregatePlan& plan, Eigen::Index cols) {
    return {st.n(), st.k(), cols, st.bottom_row.data(), st.aggregate_row.data(), st.start.data(), st.column.data(),
            st.value.data(), st.scaled.data(), st.row_scale.data(), st.column_start.data(), st.column_row.data(),
            st.column_scaled.data(), plan.diagonal().data()};
}

class RefinementKernelLevel : public ::testing::TestWithParam<Level> {};

TEST_P(RefinementKernelLevel, GivesTheBitsOfThePortableKernelsAndOfTheReference) {
    LevelGuard restore;
    // force_level reports false when the machine cannot run the level, and the test is then
    // skipped rather than failed.
    if (!vekt::detail::force_level(GetParam())) GTEST_SKIP() << "level not available on this machine";
    // A fixed seed makes every shape, weight and block the same on each run.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> weight_exponent(-20, 20);
    // Shapes run from one bottom under one aggregate up to 23 bottoms under 9 aggregates.
    for (const auto& [n, k] : std::vector<std::pair<Eigen::Index, Eigen::Index>>{{1, 1}, {6, 3}, {23, 9}}) {
        const Matrix S = random_summing_matrix(rng, n, k);
        std::vector<double> weights(std::size_t(n + k));
        // rng() % 1000 gives 0..999, so each weight lies in [1, 1.999] scaled by 2^-20..2^20.
        for (double& w : weights) w = std::ldexp(1.0 + double(rng() % 1000) / 1000.0, weight_exponent(rng));
        auto structure = morva::reconciliation::detail::find_structure(S);
        ASSERT_TRUE(structure);
        const std::vector<double>* diagonal = &weights;
        auto prepared = AggregatePlan::prepare(std::move(*structure), {diagonal, nullptr}, true);
        ASSERT_TRUE(prepared && *prepared) << n << " " << k;
        const AggregatePlan& plan = **prepared;
        const Structure& st = plan.structure();
        // Widths below, at and past 4 and 8 doubles, the vector widths of AVX2 and AVX-512, leave
        // tails of every length; 13, for one, is 8 + 5 and 3·4 + 1.
        for (Eigen::Index cols : {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 24}) {
            const AggregateLayout s = layout_of(st, plan, cols);
            const auto m = std::size_t(n + k), c = std::size_t(cols);
            Inputs in{random_block(rng, m * c), random_block(rng, std::size_t(n) * c), random_block(rng, std::size_t(n) * c),
                      random_block(rng, std::size_t(k) * c), random_block(rng, std::size_t(k) * c),
                      random_block(rng, std::size_t(n) * c), random_block(rng, std::size_t(k) * c)};
            // The low words are shifted down 60 binary places, so they are mostly far below their
            // high words, as a double-double's low part is.
            for (std::size_t t = 0; t < in.x_lo.size(); ++t) in.x_lo[t] = std::ldexp(in.x_lo[t], -60);
            for (std::size_t t = 0; t < in.z_lo.size(); ++t) in.z_lo[t] = std::ldexp(in.z_lo[t], -60);
            // A NaN in some blocks, to show which sizes it reaches.
            if (cols % 4 == 1) in.x_hi[in.x_hi.size() / 2] = std::numeric_limits<double>::quiet_NaN();
            const Reference reference{st, plan, cols};
            // All three runs read the same inputs, and each kernel set is checked against the
            // reference rather than against the other.
            const Outputs expected = run(ReferenceKernels{reference}, s, in);
            const Outputs portable = run(morva::reconciliation::detail::scalar_refinement_kernels(), s, in);
            // The dispatched set is the one chosen for the level forced above.
            const Outputs dispatched = run(morva::reconciliation::detail::refinement_kernels(), s, in);
            EXPECT_EQ(portable.differences(expected), "") << n << " series, " << cols << " columns";
            EXPECT_EQ(dispatched.differences(expected), "") << n << " series, " << cols << " columns";
        }
    }
}

// The factor solve for many right-hand sides at once, held transposed, against one solve each.
TEST_P(RefinementKernelLevel, SolvesEveryRightHandSideAsASingleSolveDoes) {
    LevelGuard restore;
    if (!vekt::detail::force_level(GetParam())) GTEST_SKIP() << "level not available on this machine";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> off(-1.0, 1.0);
    std::bernoulli_distribution linked(0.3);
    constexpr std::size_t kOrder = 13;
    // Diagonally dominant with random links: positive definite, with fill in its factor.
    morva::detail::SparseSymmetric m;
    m.start.push_back(0);
    for (std::size_t k = 0; k < kOrder; ++k) {
        for (std::size_t i = 0; i < k; ++i) {
            // The entry just above the diagonal is always kept, so the links form a chain. Other
            // pairs join with probability 0.3.
            if (i + 1 != k && !linked(rng)) continue;
            m.row.push_back(i);
            m.value.push_back(off(rng));
        }
        m.row.push_back(k);
        // The diagonal lies in (12, 14), while at most twelve off-diagonal entries below 1 in
        // magnitude share a row, so each row is diagonally dominant.
        m.value.push_back(double(kOrder) + off(rng));
        m.start.push_back(m.row.size());
    }
    morva::detail::SparseCholesky cholesky;
    ASSERT_TRUE(cholesky.compute(m, kOrder * kOrder));
    for (Eigen::Index cols : {1, 3, 4, 5, 8, 11, 16, 17}) {
        const Values x = random_block(rng, kOrder * std::size_t(cols));
        Matrix xt = Eigen::Map<const Matrix>(x.data(), cols, Eigen::Index(kOrder));
        cholesky.solve_transposed_in_place(xt);
        for (Eigen::Index c = 0; c < cols; ++c) {
            Values single(kOrder);
            for (std::size_t i = 0; i < kOrder; ++i) single[i] = x[i * std::size_t(cols) + std::size_t(c)];
            cholesky.solve_in_place(single.data());
            Values solved(kOrder);
            for (std::size_t i = 0; i < kOrder; ++i) solved[i] = xt(c, Eigen::Index(i));
            // Solving many right-hand sides at once must round as the single solve does, not
            // merely agree to within tolerance.
            EXPECT_EQ(bits(solved), bits(single)) << cols << " columns, column " << c;
        }
    }
}

// The refinement's former loops for the residual with a full W (held by column), cell by cell.
void full_weight_reference(const Structure& st, const Matrix& w, Eigen::Index cols, const ResidualBlocks& b) {
    // Forms u = U z as separate hi and lo arrays, then sums y, -x at the bottom rows and -value·x
    // at the aggregate rows. Last comes -W·u, added column of W by column of W, so each cell
    // receives w(i, l)·u_l in increasing l.
    const Eigen::Index m = st.n() + st.k();
    const auto cells = std::size_t(m * cols);
    std::vector<double> u_hi(cells, 0.0), u_lo(cells, 0.0);
    auto add_to_u = [&](Eigen::Index row, double factor, const double* z_hi, const double* z_lo) {
        for (Eigen::Index c = 0; c < cols; ++c) {
            DoubleDouble v{u_hi[std::size_t(row * cols + c)], u_lo[std::size_t(row * cols + c)]};
            v.add_product(factor, DoubleDouble{z_hi[c], z_lo[c]});
            u_hi[std::size_t(row * cols + c)] = v.hi;
            u_lo[std::size_t(row * cols + c)] = v.lo;
        }
    };
    for (Eigen::Index a = 0; a < st.k(); ++a) {
        const double* z_hi = b.z_hi + a * cols;
        const double* z_lo = b.z_lo + a * cols;
        add_to_u(st.aggregate_row[std::size_t(a)], st.row_scale[std::size_t(a)], z_hi, z_lo);
        for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
            add_to_u(st.bottom_row[std::size_t(st.column[q])], -st.scaled[q], z_hi, z_lo);
        }
    }
    std::vector<CheckedSum> s(cells);
    for (std::size_t t = 0; t < cells; ++t) s[t].add(b.y[t]);
    for (Eigen::Index j = 0; j < st.n(); ++j) {
        for (Eigen::Index c = 0; c < cols; ++c) {
            s[std::size_t(st.bottom_row[std::size_t(j)] * cols + c)].add(DoubleDouble{-b.x_hi[j * cols + c], -b.x_lo[j * cols + c]});
        }
    }
    for (Eigen::Index a = 0; a < st.k(); ++a) {
        for (std::size_t q = st.start[std::size_t(a)]; q < st.start[std::size_t(a) + 1]; ++q) {
            const Eigen::Index j = st.column[q];
            for (Eigen::Index c = 0; c < cols; ++c) {
                s[std::size_t(st.aggregate_row[std::size_t(a)] * cols + c)].add_product(
                    -st.value[q], DoubleDouble{b.x_hi[j * cols + c], b.x_lo[j * cols + c]});
            }
        }
    }
    for (Eigen::Index l = 0; l < m; ++l) {
        for (Eigen::Index c = 0; c < cols; ++c) {
            const auto at = std::size_t(l * cols + c);
            const DoubleDouble ul{-u_hi[at], -u_lo[at]};
            // Both zeros compare equal to 0.0, so a u_l that is +0 or -0 in both parts adds
            // nothing; this is what keeps an infinite w(i, l) from producing infinity times zero.
            if (ul.hi == 0.0 && ul.lo == 0.0) continue;
            for (Eigen::Index i = 0; i < m; ++i) s[std::size_t(i * cols + c)].add_product(w(i, l), ul);
        }
    }
    for (std::size_t t = 0; t < cells; ++t) {
        b.r[t] = s[t].sum.value();
        b.magnitude[t] = s[t].magnitude;
    }
}

// The residual with a full W at every kernel level against the former loops, over every number of
// series from 2 to 24 and every block width from 1 to 24, so that vectors, pairs of vectors and
// tails of each length meet; W and the blocks hold zeros of both signs, subnormals and values near
// the top of the range, W one infinity, and the first aggregate of Z is zero in every other column,
// so that some terms u_l are skipped.
TEST_P(RefinementKernelLevel, FullWeightResidualGivesTheBitsOfTheFormerLoops) {
    LevelGuard restore;
    if (!vekt::detail::force_level(GetParam())) GTEST_SKIP() << "level not available on this machine";
    std::mt19937 rng(20261217);
    for (Eigen::Index m = 2; m <= 24; ++m) {
        // About a third of the series are aggregates, at least one; m = 2 gives one bottom and one
        // aggregate, and m = 24 gives 16 and 8.
        const Eigen::Index k = std::max<Eigen::Index>(1, m / 3), n = m - k;
        const Matrix S = random_summing_matrix(rng, n, k);
        auto structure = morva::reconciliation::detail::find_structure(S);
        ASSERT_TRUE(structure);
        // Unit weights are needed only to prepare the plan; the full-weight residual takes W
        // instead.
        const std::vector<double> weights(std::size_t(m), 1.0);
        auto prepared = AggregatePlan::prepare(std::move(*structure), {&weights, nullptr}, true);
        ASSERT_TRUE(prepared && *prepared) << n << " " << k;
        const Structure& st = (**prepared).structure();
        const Values w_values = random_block(rng, std::size_t(m * m));
        // W is read column-major from the random block, so it holds zeros of both signs,
        // subnormals and near-overflow entries.
        Matrix w = Eigen::Map<const Matrix>(w_values.data(), m, m);
        // Terms that are skipped must stay skipped: an infinite weight for the first aggregate,
        // whose u is zero in every other block column, would make those cells NaN.
        w(0, st.aggregate_row[0]) = std::numeric_limits<double>::infinity();
        for (Eigen::Index cols = 1; cols <= 24; ++cols) {
            AggregateLayout s = layout_of(st, **prepared, cols);
            // Clearing the diagonal pointer leaves W as the only weight the full-weight kernel is
            // given.
            s.d = nullptr;
            const auto cells = std::size_t(m * cols), c = std::size_t(cols);
            Values y = random_block(rng, cells), x_hi = random_block(rng, std::size_t(n) * c),
                   x_lo = random_block(rng, std::size_t(n) * c), z_hi = random_block(rng, std::size_t(k) * c),
                   z_lo = random_block(rng, std::size_t(k) * c);
            for (double& v : x_lo) v = std::ldexp(v, -60);
            for (double& v : z_lo) v = std::ldexp(v, -60);
            // The first cols cells are the first aggregate's row of Z, so columns 0, 2, 4 and so
            // on are zero in both words there.
            for (std::size_t t = 0; t < c; t += 2) z_hi[t] = z_lo[t] = 0.0;
            auto run_with = [&](auto&& residual) {
                Outputs o;
                o.r.resize(cells);
                o.magnitude.resize(cells);
                std::feclearexcept(FE_UNDERFLOW);
                residual(ResidualBlocks{y.data(), x_hi.data(), x_lo.data(), z_hi.data(), z_lo.data(), o.r.data(), o.magnitude.data()});
                o.underflow.push_back(std::fetestexcept(FE_UNDERFLOW) != 0);
                return o;
            };
            const Outputs expected = run_with([&](const ResidualBlocks& b) { full_weight_reference(st, w, cols, b); });
            // The portable and the dispatched sets are each checked against the former loops at
            // every width.
            for (const RefinementKernels* kernels : {&morva::reconciliation::detail::scalar_refinement_kernels(),
                                                     &morva::reconciliation::detail::refinement_kernels()}) {
                // Each kernel set gets a fresh scratch sized for this m and width, so no state
                // carries over between them.
                Values scratch(morva::reconciliation::detail::full_weight_scratch_size(m, cols));
                const Outputs got = run_with([&](const ResidualBlocks& b) {
                    kernels->full_weight_residual(s, FullWeightBlocks{b, w.data(), scratch.data()});
                });
                EXPECT_EQ(got.differences(expected), "") << m << " series, " << cols << " columns";
            }
        }
    }
}

// Each test runs once per level, and level_name gives each instance its name; levels the machine
// lacks are skipped inside the tests.
INSTANTIATE_TEST_SUITE_P(Reconciliation, RefinementKernelLevel, ::testing::Values(Level::Scalar, Level::Avx2, Level::Avx512),
                         level_name);

}  // namespace
