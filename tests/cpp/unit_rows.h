// Test data shared by the index and kNN graph tests: rows drawn from a fixed-seed Gaussian and
// scaled to unit length.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<std::vector<float>> random_unit_rows(std::size_t n, std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
    for (auto& row : rows) {
        float norm = 0;
        for (float& x : row) {
            x = normal(rng);
            norm += x * x;
        }
        for (float& x : row) x /= std::sqrt(norm);
    }
    return rows;
}
