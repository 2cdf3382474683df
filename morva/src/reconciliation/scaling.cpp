#include "morva/src/reconciliation/scaling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morva::reconciliation::detail {

int scale_exponent(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    return -std::ilogb(largest);
}

void scale_values(double* values, std::size_t count, int e) {
    if (e == 0) return;
    if (e >= std::numeric_limits<double>::min_exponent - 1 && e < std::numeric_limits<double>::max_exponent) {
        const double factor = std::ldexp(1.0, e);
        for (std::size_t i = 0; i < count; ++i) values[i] *= factor;
        return;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = std::ldexp(values[i], e);
}

double largest_magnitude(const double* values, std::size_t count) {
    double largest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double magnitude = std::fabs(values[i]);
        if (magnitude > largest && std::isfinite(magnitude)) largest = magnitude;
    }
    return largest;
}

bool all_entries_finite(const Eigen::Ref<const Matrix>& x) {
    bool all = true;
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        for (Eigen::Index i = 0; i < x.rows(); ++i) all &= std::isfinite(x(i, j));
    }
    return all;
}

bool scales_exactly(double v, int e) {
    if (v == 0.0 || !std::isfinite(v)) return true;
    const long exponent = long(std::ilogb(v)) + e;
    return exponent >= std::numeric_limits<double>::min_exponent - 1 &&
           exponent < std::numeric_limits<double>::max_exponent;
}

std::vector<int> symmetric_equilibration(const Matrix& k) {
    constexpr int kSweeps = 6;
    const Eigen::Index n = k.rows();
    std::vector<int> e(static_cast<std::size_t>(n), 0);
    std::vector<int> top(static_cast<std::size_t>(n));
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        // The exponent of the largest scaled entry of each row, from exponents alone so that no
        // scaled value is formed out of range.
        bool changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            int largest = std::numeric_limits<int>::min();
            for (Eigen::Index j = 0; j < n; ++j) {
                const double v = k(i, j);
                if (v == 0.0 || !std::isfinite(v)) continue;
                largest = std::max(largest, std::ilogb(v) + e[std::size_t(j)]);
            }
            top[std::size_t(i)] = largest;
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            if (top[std::size_t(i)] == std::numeric_limits<int>::min()) continue;
            const int step = -half_down(top[std::size_t(i)] + e[std::size_t(i)]);
            if (step != 0) changed = true;
            e[std::size_t(i)] = std::clamp(e[std::size_t(i)] + step, -2000, 2000);
        }
        if (!changed) break;
    }
    return e;
}

}  // namespace morva::reconciliation::detail
