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

// x (n bottoms) and Z (k aggregates) in pairs, one forecast column at a time.
class Refinement {
public:
    Refinement(const AggregatePlan& plan, const Matrix& Y)
        : plan_(plan), st_(plan.structure()), y_(Y),
          x_hi_(Matrix::Zero(st_.n(), Y.cols())), x_lo_(x_hi_),
          z_hi_(Matrix::Zero(st_.k(), Y.cols())), z_lo_(z_hi_) {}

    StepSizes step() {
        Matrix magnitude;
        const Matrix r = steps_ == 0 ? y_ : residual(magnitude);
        const Correction made = correction(r);
        const Matrix& dx = made.dx;
        add_in_pairs(x_hi_, x_lo_, dx);
        add_in_pairs(z_hi_, z_lo_, made.dz);
        answer_current_ = false;
        // Before step 2 the rule only needs the sizes of the steps, against |S| |x| for the answer.
        StepSizes result = steps_ < 2 ? StepSizes{magnitudes(dx), magnitudes(x_hi_), std::vector<double>(std::size_t(y_.cols()), 0.0), {}}
                                      : sizes(dx);
        result.hidden.assign(std::size_t(y_.cols()), std::numeric_limits<double>::infinity());
        if (steps_ >= 2) {
            // dx = r - W Ut^T P dZ on the bottom rows rounds by a few eps of both terms, which can be
            // far more than dx where they cancel: the answer keeps that error whatever the steps' sizes.
            const std::vector<double> formed = magnitudes(correction_terms(r, made.dv));
            for (std::size_t c = 0; c < formed.size(); ++c) result.rounding[c] += kCorrectionRounding * formed[c];
            result.hidden = magnitudes(correction(hidden_error_vector(magnitude)).dx);
            for (double& h : result.hidden) h *= hidden_error_safety(y_.rows());
        }
        ++steps_;
        result.underflowed = underflow_raised();
        return result;
    }

    // S x, each aggregate summed in pairs; the one the last step's sizes were taken from when current.
    Matrix answer() {
        if (answer_current_) return std::move(answer_);
        return summed_answer();
    }

private:
    struct Correction {
        Matrix dx, dz;
        Matrix dv;  // W Ut^T P dz over every row
    };

    Matrix summed_answer() const {
        const Eigen::Index m = y_.rows();
        Matrix out(m, y_.cols());
        for (Eigen::Index c = 0; c < y_.cols(); ++c) {
            for (Eigen::Index j = 0; j < st_.n(); ++j) out(st_.bottom_row[std::size_t(j)], c) = x_hi_(j, c) + x_lo_(j, c);
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                DoubleDouble sum;
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    sum.add_product(st_.value[q], {x_hi_(st_.column[q], c), x_lo_(st_.column[q], c)});
                }
                out(st_.aggregate_row[std::size_t(a)], c) = sum.value();
            }
        }
        return out;
    }

    // The correction that solves [S, W Ut^T P] [dx; dZ] = r: dZ = M^-1 P Ut r, since Ut S = 0, then
    // dx the bottom rows of r - W Ut^T P dZ. The matrices are held by column, so every product runs
    // down one forecast column at a time.
    Correction correction(const Matrix& r) const {
        Correction made;
        made.dz = plan_.solve(times_ut(r));
        made.dv = times_w(times_ut_transposed(made.dz));
        made.dx.resize(st_.n(), r.cols());
        for (Eigen::Index c = 0; c < r.cols(); ++c) {
            const double* rc = r.col(c).data();
            const double* vc = made.dv.col(c).data();
            double* out = made.dx.col(c).data();
            for (Eigen::Index j = 0; j < st_.n(); ++j) {
                const Eigen::Index row = st_.bottom_row[std::size_t(j)];
                out[j] = rc[row] - vc[row];
            }
        }
        return made;
    }

    // |r| + |W Ut^T P dz| on the bottom rows, from the dv the correction formed.
    Matrix correction_terms(const Matrix& r, const Matrix& dv) const {
        Matrix terms(st_.n(), r.cols());
        for (Eigen::Index c = 0; c < r.cols(); ++c) {
            const double* rc = r.col(c).data();
            const double* vc = dv.col(c).data();
            double* out = terms.col(c).data();
            for (Eigen::Index j = 0; j < st_.n(); ++j) {
                const Eigen::Index row = st_.bottom_row[std::size_t(j)];
                out[j] = std::fabs(rc[row]) + std::fabs(vc[row]);
            }
        }
        return terms;
    }

    static void add_in_pairs(Matrix& hi, Matrix& lo, const Matrix& delta) {
        for (Eigen::Index c = 0; c < hi.cols(); ++c) {
            for (Eigen::Index i = 0; i < hi.rows(); ++i) {
                DoubleDouble v{hi(i, c), lo(i, c)};
                v.add(delta(i, c));
                v.normalise();
                hi(i, c) = v.hi;
                lo(i, c) = v.lo;
            }
        }
    }

    // P Ut r: row a is p_a r(aggregate a) - sum_j p_a c_aj r(bottom j).
    Matrix times_ut(const Matrix& r) const {
        Matrix t(st_.k(), r.cols());
        for (Eigen::Index c = 0; c < r.cols(); ++c) {
            const double* rc = r.col(c).data();
            double* out = t.col(c).data();
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                double sum = st_.row_scale[std::size_t(a)] * rc[st_.aggregate_row[std::size_t(a)]];
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    sum -= st_.scaled[q] * rc[st_.bottom_row[std::size_t(st_.column[q])]];
                }
                out[a] = sum;
            }
        }
        return t;
    }

    // (P Ut)^T z, one row a series.
    Matrix times_ut_transposed(const Matrix& z) const {
        Matrix u = Matrix::Zero(y_.rows(), z.cols());
        for (Eigen::Index c = 0; c < z.cols(); ++c) {
            const double* zc = z.col(c).data();
            double* out = u.col(c).data();
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                out[st_.aggregate_row[std::size_t(a)]] = st_.row_scale[std::size_t(a)] * zc[a];
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    out[st_.bottom_row[std::size_t(st_.column[q])]] -= st_.scaled[q] * zc[a];
                }
            }
        }
        return u;
    }

    Matrix times_w(const Matrix& u) const {
        if (plan_.full()) return plan_.w() * u;
        Matrix v(u.rows(), u.cols());
        for (Eigen::Index c = 0; c < u.cols(); ++c) {
            for (Eigen::Index i = 0; i < u.rows(); ++i) v(i, c) = u(i, c) * plan_.d(i);
        }
        return v;
    }

    // y - S x - W (P Ut)^T Z, every sum in pairs.
    Matrix residual(Matrix& magnitude) const {
        const Eigen::Index m = y_.rows();
        Matrix r(m, y_.cols());
        magnitude.resize(m, y_.cols());
        std::vector<DoubleDouble> u(static_cast<std::size_t>(m));
        std::vector<CheckedSum> sums(static_cast<std::size_t>(m));
        for (Eigen::Index c = 0; c < y_.cols(); ++c) {
            std::fill(u.begin(), u.end(), DoubleDouble{});
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                const DoubleDouble z{z_hi_(a, c), z_lo_(a, c)};
                u[std::size_t(st_.aggregate_row[std::size_t(a)])].add_product(st_.row_scale[std::size_t(a)], z);
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    u[std::size_t(st_.bottom_row[std::size_t(st_.column[q])])].add_product(-st_.scaled[q], z);
                }
            }
            for (Eigen::Index i = 0; i < m; ++i) {
                sums[std::size_t(i)] = CheckedSum{};
                sums[std::size_t(i)].add(y_(i, c));
            }
            for (Eigen::Index j = 0; j < st_.n(); ++j) {
                sums[std::size_t(st_.bottom_row[std::size_t(j)])].add({-x_hi_(j, c), -x_lo_(j, c)});
            }
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                CheckedSum& sum = sums[std::size_t(st_.aggregate_row[std::size_t(a)])];
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    sum.add_product(-st_.value[q], {x_hi_(st_.column[q], c), x_lo_(st_.column[q], c)});
                }
            }
            if (plan_.full()) {
                const Matrix& w = plan_.w();
                for (Eigen::Index l = 0; l < m; ++l) {
                    const DoubleDouble ul{-u[std::size_t(l)].hi, -u[std::size_t(l)].lo};
                    if (ul.hi == 0.0 && ul.lo == 0.0) continue;
                    for (Eigen::Index i = 0; i < m; ++i) sums[std::size_t(i)].add_product(w(i, l), ul);
                }
            } else {
                for (Eigen::Index i = 0; i < m; ++i) {
                    sums[std::size_t(i)].add_product(-plan_.d(i), u[std::size_t(i)]);
                }
            }
            for (Eigen::Index i = 0; i < m; ++i) {
                r(i, c) = sums[std::size_t(i)].sum.value();
                magnitude(i, c) = sums[std::size_t(i)].magnitude;
            }
        }
        return r;
    }

    // Per column, the largest entry of |S| |x|.
    std::vector<double> magnitudes(const Matrix& x) const {
        std::vector<double> largest(std::size_t(x.cols()), 0.0);
        const bool not_a_number = x.hasNaN();
        for (Eigen::Index c = 0; c < x.cols(); ++c) {
            double top = 0.0;
            for (Eigen::Index j = 0; j < st_.n(); ++j) top = std::max(top, std::fabs(x(j, c)));
            for (Eigen::Index a = 0; a < st_.k(); ++a) {
                double sum = 0.0;
                for (std::size_t q = st_.start[std::size_t(a)]; q < st_.start[std::size_t(a) + 1]; ++q) {
                    sum += std::fabs(st_.value[q] * x(st_.column[q], c));
                }
                top = std::max(top, sum);
            }
            largest[std::size_t(c)] = not_a_number ? std::numeric_limits<double>::quiet_NaN() : top;
        }
        return largest;
    }

    StepSizes sizes(const Matrix& dx) {
        StepSizes sizes{magnitudes(dx), {}, magnitudes(x_hi_)};
        answer_ = summed_answer();
        answer_current_ = true;
        const Matrix& y = answer_;
        for (Eigen::Index c = 0; c < y.cols(); ++c) {
            const double largest = y.col(c).cwiseAbs().maxCoeff();
            sizes.answer.push_back(y.col(c).hasNaN() ? std::numeric_limits<double>::quiet_NaN() : largest);
            sizes.rounding[std::size_t(c)] = kPairRounding * sizes.rounding[std::size_t(c)] + kFinalRounding * largest;
        }
        return sizes;
    }

    const AggregatePlan& plan_;
    const Structure& st_;
    const Matrix& y_;
    Matrix x_hi_, x_lo_, z_hi_, z_lo_;
    Matrix answer_;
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
