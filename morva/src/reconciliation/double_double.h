// Sums and products carried to about twice float64's precision as a pair hi + lo, for residuals of
// iterative refinement: a residual is far smaller than the terms it is formed from, and plain float64
// would leave only their rounding.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace morva::reconciliation::detail {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    // hi + lo += a, the rounding of the sum recovered exactly (two-sum).
    void add(double a) {
        const double sum = hi + a;
        const double back = sum - hi;
        lo += (hi - (sum - back)) + (a - back);
        hi = sum;
    }
    // hi + lo += a b, the product's rounding error recovered exactly by an FMA.
    void add_product(double a, double b) {
        const double p = a * b;
        const double p_error = std::fma(a, b, -p);
        add(p);
        lo += p_error;
    }
    // hi + lo += a (b.hi + b.lo).
    void add_product(double a, const DoubleDouble& b) {
        add_product(a, b.hi);
        lo += a * b.lo;
    }
    void add(const DoubleDouble& b) {
        add(b.hi);
        lo += b.lo;
    }
    // Folds lo into hi as far as it goes, so that lo stays below half a unit of hi.
    void normalise() {
        const double sum = hi + lo;
        lo = lo - (sum - hi);
        hi = sum;
    }
    double value() const { return hi + lo; }
};

// A sum in pairs together with the sum of its terms' magnitudes: what a residual was formed from.
struct CheckedSum {
    DoubleDouble sum;
    double magnitude = 0.0;

    void add(double a) {
        sum.add(a);
        magnitude += std::fabs(a);
    }
    void add(const DoubleDouble& a) {
        sum.add(a);
        magnitude += std::fabs(a.hi);
    }
    void add_product(double a, const DoubleDouble& b) {
        sum.add_product(a, b);
        magnitude += std::fabs(a * b.hi);
    }
};

}  // namespace morva::reconciliation::detail
