// The refinement of the aggregate route: the system [S, W Ut^T P] [x; Z] = y, whose residual is
// formed in pairs from S, W and y themselves, and whose corrections come from the factorised M.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "morva/src/reconciliation/acceptance.h"
#include "morva/src/reconciliation/aggregate_route.h"
#include "morva/src/reconciliation/double_double.h"

namespace morva::reconciliation::detail {

namespace {

// A block of forecast columns held by row: the values of one series for every column lie side by
// side, so each sparse product runs over a whole row at once and the loops across columns vectorise.
using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// x (n bottoms) and Z (k aggregates) in pairs, for a block of forecast columns; every column takes
// the same operations in the same order as it would alone.
class Refinement {
public:
    Refinement(const AggregatePlan& plan, const Matrix& Y)
        : plan_(plan), st_(plan.structure()), y_(Y), cols_(Y.cols()),
          x_hi_(Rows::Zero(st_.n(), Y.cols())), x_lo_(x_hi_),
          z_hi_(Rows::Zero(st_.k(), Y.cols())), z_lo_(z_hi_) {}

    StepSizes step() {
        Rows magnitude;
        const Rows r = steps_ == 0 ? y_ : residual(magnitude);
        const Correction made = correction(r);
        const Rows& dx = made.dx;
        add_in_pairs(x_hi_, x_lo_, dx);
        add_in_pairs(z_hi_, z_lo_, made.dz);
        answer_current_ = false;
        // Before step 2 the rule only needs the sizes of the steps, against |S| |x| for the answer.
        StepSizes result = steps_ < 2 ? StepSizes{magnitudes(dx), magnitudes(x_hi_), std::vector<double>(std::size_t(cols_), 0.0), {}}
                                      : sizes(dx);
        result.hidden.assign(std::size_t(cols_), std::numeric_limits<double>::infinity());
        if (steps_ >= 2) {
            // dx = r - W Ut^T P dZ on the bottom rows rounds by a few eps of both terms, which can be
            // far more than dx where they cancel: the answer keeps that error whatever the steps' sizes.
            const std::vector<double> formed = magnitudes(correction_terms(r, made.dv));
            for (std::size_t c = 0; c < formed.size(); ++c) result.rounding[c] += kCorrectionRounding * formed[c];
            const Rows hidden = Rows(hidden_error_vector(Matrix(magnitude)));
            result.hidden = magnitudes(correction(hidden).dx);
            for (double& h : result.hidden) h *= hidden_error_safety(y_.rows());
        }
        ++steps_;
        result.underflowed = underflow_raised();
        return result;
    }

    // S x, each aggregate summed in pairs; the one the last step's sizes were taken from when current.
    Matrix answer() const { return Matrix(answer_current_ ? answer_ : summed_answer()); }

private:
    struct Correction {
        Rows dx, dz;
        Rows dv;  // W Ut^T P dz over every row
    };

    Rows summed_answer() const {
        Rows out(y_.rows(), cols_);
        for (Eigen::Index j = 0; j < st_.n(); ++j) out.row(st_.bottom_row[std::size_t(j)]) = x_hi_.row(j) + x_lo_.row(j);
        std::vector<DoubleDouble> sums(static_cast<std::size_t>(cols_));
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            std::fill(sums.begin(), sums.end(), DoubleDouble{});
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                const double* hi = x_hi_.row(st_.column[q]).data();
                const double* lo = x_lo_.row(st_.column[q]).data();
                for (Eigen::Index c = 0; c < cols_; ++c) sums[std::size_t(c)].add_product(st_.value[q], {hi[c], lo[c]});
            }
            double* row = out.row(st_.aggregate_row[std::size_t(a)]).data();
            for (Eigen::Index c = 0; c < cols_; ++c) row[c] = sums[std::size_t(c)].value();
        }
        return out;
    }

    // The correction that solves [S, W Ut^T P] [dx; dZ] = r: dZ = M^-1 P Ut r, since Ut S = 0, then
    // dx the bottom rows of r - W Ut^T P dZ.
    Correction correction(const Rows& r) const {
        Correction made;
        // A block held by row is its transpose held by column.
        const Rows t = times_ut(r);
        made.dz.resize(st_.k(), cols_);
        Eigen::Map<Matrix>(made.dz.data(), cols_, st_.k()) =
            plan_.solve_transposed(Eigen::Map<const Matrix>(t.data(), cols_, st_.k()));
        made.dv = times_w(times_ut_transposed(made.dz));
        made.dx.resize(st_.n(), cols_);
        for (Eigen::Index j = 0; j < st_.n(); ++j) {
            const Eigen::Index row = st_.bottom_row[std::size_t(j)];
            const double* rr = r.row(row).data();
            const double* vr = made.dv.row(row).data();
            double* out = made.dx.row(j).data();
            for (Eigen::Index c = 0; c < cols_; ++c) out[c] = rr[c] - vr[c];
        }
        return made;
    }

    // |r| + |W Ut^T P dz| on the bottom rows, from the dv the correction formed.
    Rows correction_terms(const Rows& r, const Rows& dv) const {
        Rows terms(st_.n(), cols_);
        for (Eigen::Index j = 0; j < st_.n(); ++j) {
            const Eigen::Index row = st_.bottom_row[std::size_t(j)];
            const double* rr = r.row(row).data();
            const double* vr = dv.row(row).data();
            double* out = terms.row(j).data();
            for (Eigen::Index c = 0; c < cols_; ++c) out[c] = std::fabs(rr[c]) + std::fabs(vr[c]);
        }
        return terms;
    }

    static void add_in_pairs(Rows& hi, Rows& lo, const Rows& delta) {
        double* h = hi.data();
        double* l = lo.data();
        const double* d = delta.data();
        for (Eigen::Index t = 0; t < hi.size(); ++t) {
            DoubleDouble v{h[t], l[t]};
            v.add(d[t]);
            v.normalise();
            h[t] = v.hi;
            l[t] = v.lo;
        }
    }

    // P Ut r: row a is p_a r(aggregate a) - sum_j p_a c_aj r(bottom j).
    Rows times_ut(const Rows& r) const {
        Rows t(st_.k(), cols_);
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            double* out = t.row(a).data();
            const double scale = st_.row_scale[std::size_t(a)];
            const double* aggregate = r.row(st_.aggregate_row[std::size_t(a)]).data();
            for (Eigen::Index c = 0; c < cols_; ++c) out[c] = scale * aggregate[c];
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                const double entry = st_.scaled[q];
                const double* bottom = r.row(st_.bottom_row[std::size_t(st_.column[q])]).data();
                for (Eigen::Index c = 0; c < cols_; ++c) out[c] -= entry * bottom[c];
            }
        }
        return t;
    }

    // (P Ut)^T z, one row a series.
    Rows times_ut_transposed(const Rows& z) const {
        Rows u = Rows::Zero(y_.rows(), cols_);
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            const double* za = z.row(a).data();
            const double scale = st_.row_scale[std::size_t(a)];
            double* aggregate = u.row(st_.aggregate_row[std::size_t(a)]).data();
            for (Eigen::Index c = 0; c < cols_; ++c) aggregate[c] = scale * za[c];
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                const double entry = st_.scaled[q];
                double* bottom = u.row(st_.bottom_row[std::size_t(st_.column[q])]).data();
                for (Eigen::Index c = 0; c < cols_; ++c) bottom[c] -= entry * za[c];
            }
        }
        return u;
    }

    Rows times_w(const Rows& u) const {
        // The full product keeps the one the columns would take alone.
        if (plan_.full()) return Rows(plan_.w() * Matrix(u));
        Rows v(u.rows(), cols_);
        for (Eigen::Index i = 0; i < u.rows(); ++i) {
            const double weight = plan_.d(i);
            const double* in = u.row(i).data();
            double* out = v.row(i).data();
            for (Eigen::Index c = 0; c < cols_; ++c) out[c] = in[c] * weight;
        }
        return v;
    }

    // y - S x - W (P Ut)^T Z, every sum in pairs, with the magnitudes of its terms. The pairs are
    // held as separate rows of highs, lows and magnitudes, entry (i, c) at i cols + c.
    Rows residual(Rows& magnitude) const {
        const Eigen::Index m = y_.rows();
        const auto cells = std::size_t(m * cols_);
        std::vector<double> u_hi(cells, 0.0), u_lo(cells, 0.0);
        auto add_to_u = [&](Eigen::Index row, double factor, const double* z_hi, const double* z_lo) {
            double* __restrict hi = u_hi.data() + row * cols_;
            double* __restrict lo = u_lo.data() + row * cols_;
            for (Eigen::Index c = 0; c < cols_; ++c) {
                DoubleDouble v{hi[c], lo[c]};
                v.add_product(factor, DoubleDouble{z_hi[c], z_lo[c]});
                hi[c] = v.hi;
                lo[c] = v.lo;
            }
        };
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            const double* z_hi = z_hi_.row(a).data();
            const double* z_lo = z_lo_.row(a).data();
            add_to_u(st_.aggregate_row[std::size_t(a)], st_.row_scale[std::size_t(a)], z_hi, z_lo);
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                add_to_u(st_.bottom_row[std::size_t(st_.column[q])], -st_.scaled[q], z_hi, z_lo);
            }
        }
        std::vector<double> s_hi(cells, 0.0), s_lo(cells, 0.0), s_mag(cells, 0.0);
        auto sum_at = [&](Eigen::Index row, auto&& add) {
            double* __restrict hi = s_hi.data() + row * cols_;
            double* __restrict lo = s_lo.data() + row * cols_;
            double* __restrict mag = s_mag.data() + row * cols_;
            for (Eigen::Index c = 0; c < cols_; ++c) {
                CheckedSum v{{hi[c], lo[c]}, mag[c]};
                add(v, c);
                hi[c] = v.sum.hi;
                lo[c] = v.sum.lo;
                mag[c] = v.magnitude;
            }
        };
        for (Eigen::Index i = 0; i < m; ++i) {
            const double* y = y_.row(i).data();
            sum_at(i, [&](CheckedSum& v, Eigen::Index c) { v.add(y[c]); });
        }
        for (Eigen::Index j = 0; j < st_.n(); ++j) {
            const double* hi = x_hi_.row(j).data();
            const double* lo = x_lo_.row(j).data();
            sum_at(st_.bottom_row[std::size_t(j)], [&](CheckedSum& v, Eigen::Index c) { v.add(DoubleDouble{-hi[c], -lo[c]}); });
        }
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                const double* hi = x_hi_.row(st_.column[q]).data();
                const double* lo = x_lo_.row(st_.column[q]).data();
                const double factor = -st_.value[q];
                sum_at(st_.aggregate_row[std::size_t(a)], [&](CheckedSum& v, Eigen::Index c) { v.add_product(factor, DoubleDouble{hi[c], lo[c]}); });
            }
        }
        if (plan_.full()) {
            const Matrix& w = plan_.w();
            // Column by column here, down W's columns: each sum still takes l in order.
            for (Eigen::Index l = 0; l < m; ++l) {
                const double* wl = w.col(l).data();
                for (Eigen::Index c = 0; c < cols_; ++c) {
                    const auto at = std::size_t(l * cols_ + c);
                    const DoubleDouble ul{-u_hi[at], -u_lo[at]};
                    if (ul.hi == 0.0 && ul.lo == 0.0) continue;
                    for (Eigen::Index i = 0; i < m; ++i) {
                        const auto cell = std::size_t(i * cols_ + c);
                        CheckedSum v{{s_hi[cell], s_lo[cell]}, s_mag[cell]};
                        v.add_product(wl[i], ul);
                        s_hi[cell] = v.sum.hi;
                        s_lo[cell] = v.sum.lo;
                        s_mag[cell] = v.magnitude;
                    }
                }
            }
        } else {
            for (Eigen::Index i = 0; i < m; ++i) {
                const double* hi = u_hi.data() + i * cols_;
                const double* lo = u_lo.data() + i * cols_;
                const double factor = -plan_.d(i);
                sum_at(i, [&](CheckedSum& v, Eigen::Index c) { v.add_product(factor, DoubleDouble{hi[c], lo[c]}); });
            }
        }
        Rows r(m, cols_);
        magnitude.resize(m, cols_);
        for (std::size_t t = 0; t < cells; ++t) {
            r.data()[t] = DoubleDouble{s_hi[t], s_lo[t]}.value();
            magnitude.data()[t] = s_mag[t];
        }
        return r;
    }

    // Per column, the largest entry of |S| |x|.
    std::vector<double> magnitudes(const Rows& x) const {
        std::vector<double> top(std::size_t(cols_), 0.0);
        std::vector<double> sum(static_cast<std::size_t>(cols_), 0.0);
        for (Eigen::Index j = 0; j < st_.n(); ++j) {
            const double* row = x.row(j).data();
            for (Eigen::Index c = 0; c < cols_; ++c) top[std::size_t(c)] = std::max(top[std::size_t(c)], std::fabs(row[c]));
        }
        // A single column sums each aggregate in a register; wider blocks sum across their columns.
        if (cols_ == 1) {
            const double* column = x.data();
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                double total = 0.0;
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    total += std::fabs(st_.value[q] * column[st_.column[q]]);
                }
                top[0] = std::max(top[0], total);
            }
            if (x.hasNaN()) top[0] = std::numeric_limits<double>::quiet_NaN();
            return top;
        }
        for (Eigen::Index a = 0; a < st_.k(); ++a) {
            std::fill(sum.begin(), sum.end(), 0.0);
            for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                const double* row = x.row(st_.column[q]).data();
                const double value = st_.value[q];
                double* __restrict into = sum.data();
                for (Eigen::Index c = 0; c < cols_; ++c) into[c] += std::fabs(value * row[c]);
            }
            for (Eigen::Index c = 0; c < cols_; ++c) top[std::size_t(c)] = std::max(top[std::size_t(c)], sum[std::size_t(c)]);
        }
        if (x.hasNaN()) std::fill(top.begin(), top.end(), std::numeric_limits<double>::quiet_NaN());
        return top;
    }

    StepSizes sizes(const Rows& dx) {
        StepSizes sizes{magnitudes(dx), {}, magnitudes(x_hi_)};
        answer_ = summed_answer();
        answer_current_ = true;
        for (Eigen::Index c = 0; c < cols_; ++c) {
            const auto column = answer_.col(c);
            const double largest = column.cwiseAbs().maxCoeff();
            sizes.answer.push_back(column.hasNaN() ? std::numeric_limits<double>::quiet_NaN() : largest);
            sizes.rounding[std::size_t(c)] = kPairRounding * sizes.rounding[std::size_t(c)] + kFinalRounding * largest;
        }
        return sizes;
    }

    const AggregatePlan& plan_;
    const Structure& st_;
    const Rows y_;
    const Eigen::Index cols_;
    Rows x_hi_, x_lo_, z_hi_, z_lo_;
    Rows answer_;
    bool answer_current_ = false;
    int steps_ = 0;
};

}  // namespace

Result<Matrix> AggregatePlan::apply(const Matrix& Y, bool finite_input) const {
    // Forecast columns are refined a few at a time: the steps work row by row on matrices held by
    // column, which stay in cache at this width, and a slow column holds back only its neighbours.
    constexpr Eigen::Index kColumns = 16;
    Matrix out(Y.rows(), Y.cols());
    for (Eigen::Index first = 0; first < Y.cols(); first += kColumns) {
        const Eigen::Index count = std::min(kColumns, Y.cols() - first);
        const Matrix block = Y.middleCols(first, count);
        auto answer = apply_block(block, finite_input);
        if (!answer) return answer;
        out.middleCols(first, count) = *answer;
    }
    return out;
}

Result<Matrix> AggregatePlan::apply_block(const Matrix& Y, bool finite_input) const {
    clear_underflow();
    Refinement refinement(*this, Y);
    if (!finite_input) {
        (void)refinement.step();
        return refinement.answer();
    }
    std::vector<double> forecast(std::size_t(Y.cols()));
    for (Eigen::Index c = 0; c < Y.cols(); ++c) forecast[std::size_t(c)] = Y.col(c).cwiseAbs().maxCoeff();
    const Verdict verdict = refine_until_bounded(std::move(forecast), [&] { return refinement.step(); });
    if (verdict != Verdict::Accept) return fail(refusal(verdict));
    return refinement.answer();
}

}  // namespace morva::reconciliation::detail
