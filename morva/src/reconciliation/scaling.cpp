#include "morva/src/reconciliation/scaling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace morva::reconciliation::detail {

int scale_exponent(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    return -exponent_of(largest);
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

void scale_values(const double* in, double* out, std::size_t count, int e) {
    if (e < std::numeric_limits<double>::min_exponent - 1 || e >= std::numeric_limits<double>::max_exponent) {
        for (std::size_t i = 0; i < count; ++i) out[i] = std::ldexp(in[i], e);
        return;
    }
    const double factor = std::ldexp(1.0, e);
    for (std::size_t i = 0; i < count; ++i) out[i] = in[i] * factor;
}

ExponentRange exponent_range(const double* values, std::size_t count) {
    ExponentRange range;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (v == 0.0) continue;
        if (!std::isfinite(v)) {
            range.all_finite = false;
            continue;
        }
        const int e = exponent_of(v);
        range.smallest = std::min(range.smallest, e);
        range.largest = std::max(range.largest, e);
    }
    return range;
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
    // A value is not finite when all its exponent bits are set: adding one at the exponent's lowest
    // bit then carries into the sign bit. Integer operations only, so the loop vectorises.
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    constexpr std::uint64_t kExponentUnit = 0x0010000000000000ull;
    std::uint64_t carried = 0;
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        const double* column = x.col(j).data();
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, column + i, sizeof bits);
            carried |= (bits & kExponent) + kExponentUnit;
        }
    }
    return (carried >> 63) == 0;
}

std::vector<int> symmetric_equilibration(const Matrix& k, ExponentRange* range) {
    constexpr int kSweeps = 6;
    // The exponent of every entry, read once; zero and non-finite entries hold kNone, which stays far
    // below any real exponent whatever the row exponents (within +-2000) add to it.
    constexpr int kNone = std::numeric_limits<int>::min() / 2;
    const Eigen::Index n = k.rows();
    std::vector<int> exponent(static_cast<std::size_t>(n * n));
    ExponentRange seen;
    for (Eigen::Index j = 0; j < n; ++j) {
        const double* column = k.col(j).data();
        int* out = exponent.data() + j * n;
        for (Eigen::Index i = 0; i < n; ++i) {
            // From the bits: normal values first, which are nearly all of them.
            std::uint64_t bits;
            std::memcpy(&bits, column + i, sizeof bits);
            const unsigned biased = unsigned(bits >> 52) & 0x7ffu;
            int exponent;
            if (biased - 1u < 0x7feu) {
                exponent = int(biased) - 1023;
            } else if (biased == 0x7ffu || (bits << 1) == 0) {
                seen.all_finite = seen.all_finite && biased != 0x7ffu;  // not finite, or a zero
                out[i] = kNone;
                continue;
            } else {
                exponent = std::ilogb(column[i]);  // subnormal
            }
            out[i] = exponent;
            seen.smallest = std::min(seen.smallest, exponent);
            seen.largest = std::max(seen.largest, exponent);
        }
    }
    if (range) *range = seen;
    std::vector<int> e(static_cast<std::size_t>(n), 0);
    std::vector<int> top(static_cast<std::size_t>(n));
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        // The exponent of the largest scaled entry of each row, from exponents alone so that no
        // scaled value is formed out of range; taken down the columns, where the entries lie in order.
        std::fill(top.begin(), top.end(), kNone);
        for (Eigen::Index j = 0; j < n; ++j) {
            const int shift = e[std::size_t(j)];
            const int* __restrict column = exponent.data() + j * n;
            int* __restrict largest = top.data();
            for (Eigen::Index i = 0; i < n; ++i) largest[i] = std::max(largest[i], column[i] + shift);
        }
        bool changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (top[std::size_t(i)] < kNone / 2) continue;  // a row without entries
            const int step = -half_down(top[std::size_t(i)] + e[std::size_t(i)]);
            if (step != 0) changed = true;
            e[std::size_t(i)] = std::clamp(e[std::size_t(i)] + step, -2000, 2000);
        }
        if (!changed) break;
    }
    return e;
}

}  // namespace morva::reconciliation::detail
