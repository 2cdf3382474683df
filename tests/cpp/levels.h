// What the suites run once per dispatch level of the vector kernels share: their instances' names,
// and a guard that gives dispatch every detected feature back when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vekt/src/cpu_features.h"

inline std::string level_name(const ::testing::TestParamInfo<vekt::detail::Level>& info) {
    switch (info.param) {
        case vekt::detail::Level::Scalar: return "Scalar";
        case vekt::detail::Level::Avx2: return "Avx2";
        case vekt::detail::Level::Avx512: return "Avx512";
    }
    return "Unknown";
}

struct LevelGuard {
    ~LevelGuard() { vekt::detail::reset_level(); }
};
