// The blocking shared by every lower_update kernel, included by each kernel's translation unit so
// that each gets its own copy compiled with its own flags. Everything here has internal linkage and
// uses no library template, so no wider-instruction copy of shared code can reach the baseline.
// A kernel type supplies kRows x kCols tiles: tile(depth, packed_a, packed_b, out) writes
// out[r + kRows * s] = sum over l of packed_a[l * kRows + r] * packed_b[l * kCols + s].
#pragma once

#include <cstddef>

#include "vekt/src/lower_update.h"

namespace {

inline std::size_t smaller(std::size_t x, std::size_t y) { return x < y ? x : y; }
inline std::size_t larger(std::size_t x, std::size_t y) { return x < y ? y : x; }

// Copies rows [first, first + width) of the n x depth matrix into depth groups of `width` values,
// padding with zeros past row n so that every tile is full.
inline void pack_rows(vekt::ConstColumns m, std::size_t n, std::size_t first, std::size_t width,
                      std::size_t depth, double* out) {
    const std::size_t rows = first < n ? smaller(width, n - first) : 0;
    for (std::size_t l = 0; l < depth; ++l) {
        const double* column = m.data + l * m.stride + first;
        double* group = out + l * width;
        std::size_t r = 0;
        for (; r < rows; ++r) group[r] = column[r];
        for (; r < width; ++r) group[r] = 0.0;
    }
}

// `workspace` holds at least vekt::detail::lower_update_workspace(n, depth) doubles.
template <class Kernel>
void lower_update_blocked(std::size_t n, std::size_t depth, vekt::ConstColumns a, vekt::ConstColumns b,
                          vekt::Columns c, double* workspace) {
    constexpr std::size_t mr = Kernel::kRows;
    constexpr std::size_t nr = Kernel::kCols;
    if (n == 0 || depth == 0) return;
    // A's tiles of a block of rows stay in the second-level cache while every column tile meets them.
    constexpr std::size_t block_rows = 32 * mr;
    const std::size_t a_tiles = (n + mr - 1) / mr;
    const std::size_t b_tiles = (n + nr - 1) / nr;
    double* packed_a = workspace;
    double* packed_b = workspace + a_tiles * mr * depth;
    for (std::size_t t = 0; t < a_tiles; ++t) pack_rows(a, n, t * mr, mr, depth, packed_a + t * mr * depth);
    for (std::size_t t = 0; t < b_tiles; ++t) pack_rows(b, n, t * nr, nr, depth, packed_b + t * nr * depth);

    alignas(64) double tile[mr * nr];
    for (std::size_t i0 = 0; i0 < n; i0 += block_rows) {
        const std::size_t i_end = smaller(n, i0 + block_rows);
        // Column tiles that reach into this block's rows: those starting before i_end.
        for (std::size_t j = 0; j < i_end; j += nr) {
            const double* pb = packed_b + (j / nr) * nr * depth;
            for (std::size_t i = larger(i0, j / mr * mr); i < i_end; i += mr) {
                Kernel::tile(depth, packed_a + (i / mr) * mr * depth, pb, tile);
                const bool full = i + mr <= n && j + nr <= n && i >= j + nr - 1;
                for (std::size_t s = 0; s < nr && j + s < n; ++s) {
                    const std::size_t col = j + s;
                    double* out = c.data + col * c.stride;
                    if (full) {
                        for (std::size_t r = 0; r < mr; ++r) out[i + r] = out[i + r] - tile[r + mr * s];
                    } else {
                        for (std::size_t r = 0; r < mr && i + r < n; ++r) {
                            if (i + r >= col) out[i + r] = out[i + r] - tile[r + mr * s];
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
