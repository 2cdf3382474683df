// Rescaling by powers of two. Multiplying by 2^e is exact while no value leaves the normal float64
// range, so a system rescaled this way is the same system: the reconciliation routes use it to keep
// weights, covariances, summing entries and forecasts of any magnitude within range.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Dense>

namespace morva::reconciliation::detail {

using Matrix = Eigen::MatrixXd;

// The exponent e for which 2^e brings `largest` into [1, 2); 0 for zero or a value that is not finite.
// For a subnormal `largest` e exceeds 1023, beyond any double factor, so scales travel as exponents.
[[nodiscard]] int scale_exponent(double largest);

// v := v 2^e, entry by entry; and out := in 2^e.
void scale_values(double* values, std::size_t count, int e);
void scale_values(const double* in, double* out, std::size_t count, int e);

// The largest magnitude among the finite values; 0 when there is none.
[[nodiscard]] double largest_magnitude(const double* values, std::size_t count);

// The range of exponents (ilogb) of the nonzero finite values, and whether every value is finite.
struct ExponentRange {
    int smallest = std::numeric_limits<int>::max();
    int largest = std::numeric_limits<int>::min();
    bool all_finite = true;

    bool empty() const { return largest < smallest; }
    // Whether every value is finite and every nonzero one times 2^shift has an exponent in
    // [-frame, frame].
    bool within(int shift, int frame) const {
        return all_finite && (empty() || (long(smallest) + shift >= -frame && long(largest) + shift <= frame));
    }
    // Whether scales_exactly(v, shift) holds for every value.
    bool scales_exactly(int shift) const {
        return empty() || (long(smallest) + shift >= -1022 && long(largest) + shift < 1024);
    }
};
[[nodiscard]] ExponentRange exponent_range(const double* values, std::size_t count);

// Whether every entry is finite.
[[nodiscard]] bool all_entries_finite(const Eigen::Ref<const Matrix>& x);

// std::ilogb(v), read from the bits of a normal v (the hot loops meet millions of them); any other
// value goes to std::ilogb.
[[nodiscard]] inline int exponent_of(double v) {
    const int biased = int((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff);
    if (biased != 0 && biased != 0x7ff) return biased - 1023;
    return std::ilogb(v);
}

// Whether 2^e v keeps every bit of v: it neither overflows nor falls below the normal range.
[[nodiscard]] inline bool scales_exactly(double v, int e) {
    if (v == 0.0 || !std::isfinite(v)) return true;
    const long exponent = long(exponent_of(v)) + e;
    return exponent >= -1022 && exponent < 1024;
}

// 2^e v, by one multiplication where 2^e is a normal double (exact when 2^e v is normal too).
[[nodiscard]] inline double scaled_by(double v, int e) {
    if (e < -1022 || e > 1023) return std::ldexp(v, e);
    return v * std::bit_cast<double>(std::uint64_t(e + 1023) << 52);
}

// floor(e / 2), also for negative e.
[[nodiscard]] constexpr int half_down(int e) { return e >= 0 ? e / 2 : -((1 - e) / 2); }

// Exponents e for which 2^(e_i + e_j) K_ij has its largest entry of every row and column near 1, for
// a symmetric K (a few sweeps of symmetric max-norm equilibration, rounded to powers of two). Rows
// without entries keep exponent 0. `range`, when given, receives exponent_range of K's entries.
[[nodiscard]] std::vector<int> symmetric_equilibration(const Matrix& k, ExponentRange* range = nullptr);

}  // namespace morva::reconciliation::detail
