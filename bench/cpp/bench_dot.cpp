// Throughput of each dot path at the lengths the index sees, and its ratio to the scalar path.
// Goals: AVX2 at least 4x scalar at length 128; AVX-512 at least 1.5x AVX2 at length 1,024.
//
// Three settings: independent calls on rows that start on a cache line; chained calls, where each call
// waits for the previous result (as a search does before it picks the next row); and independent
// calls on rows 16 bytes off a cache line (what a plain float vector gives). Each figure is the median
// of several repetitions; pass Google Benchmark flags to change them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vekt/src/cpu_features.h"
#include "vekt/src/dense.h"

#if defined(__x86_64__)
#include "vekt/src/arch/x86_64/dot_avx2.h"
#include "vekt/src/arch/x86_64/dot_avx512.h"
#endif

namespace {

using DotFn = float (*)(std::span<const float>, std::span<const float>);

struct Path {
    std::string name;
    DotFn fn;
};

struct Setting {
    std::string name;
    bool chained;
    std::size_t offset_floats;
};

constexpr std::size_t kLengths[] = {16, 32, 64, 128, 256, 512, 1024, 1536};

const std::vector<Setting> kSettings = {
    {"independent", false, 0},
    {"chained", true, 0},
    {"independent_off16B", false, 4},
};

std::vector<Path> available_paths() {
    std::vector<Path> paths = {{"scalar", vekt::detail::dot_scalar}};
#if defined(__x86_64__)
    const std::uint32_t f = vekt::detail::detected_features();
    if ((f & vekt::detail::kAvx2) && (f & vekt::detail::kFma)) paths.push_back({"avx2", vekt::detail::dot_avx2});
    if (f & vekt::detail::kAvx512f) paths.push_back({"avx512", vekt::detail::dot_avx512});
#endif
    paths.push_back({"dot", vekt::dot});
    return paths;
}

// A float buffer that starts on a 64-byte cache line.
struct AlignedFloats {
    explicit AlignedFloats(std::size_t n)
        : data(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64))) {}
    ~AlignedFloats() { std::free(data); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
    float* data;
};

// Zero, computed from `x` in a way the compiler cannot see through, so the next call waits for x.
std::size_t zero_from(float x) {
    std::uint64_t v = std::bit_cast<std::uint32_t>(x);
#if defined(__x86_64__)
    __asm__("and $0, %0" : "+r"(v));
#else
    __asm__("" : "+r"(v));
    v &= 0;
#endif
    return static_cast<std::size_t>(v);
}

void run_dot(benchmark::State& state, DotFn fn, std::size_t n, Setting setting) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    AlignedFloats a_buf(n + 16), b_buf(n + 16);
    float* a = a_buf.data + setting.offset_floats;
    float* b = b_buf.data + setting.offset_floats;
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = dist(rng);
        b[i] = dist(rng);
    }
    if (setting.chained) {
        float r = 0.0f;
        for (auto _ : state) {
            const std::size_t shift = zero_from(r);
            r = fn(std::span<const float>(a + shift, n), std::span<const float>(b, n));
        }
        benchmark::DoNotOptimize(r);
    } else {
        for (auto _ : state) {
            float r = fn(std::span<const float>(a, n), std::span<const float>(b, n));
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

std::string key(const std::string& setting, const std::string& path, std::size_t n) {
    return setting + "/" + path + "/" + std::to_string(n);
}

// Prints the usual table and keeps each benchmark's median time per call for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration && !times_.contains(run.run_name.function_name))
                times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time per call, or 0 when the benchmark did not run.
    double time(const std::string& setting, const std::string& path, std::size_t n) const {
        auto it = times_.find(key(setting, path, n));
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

double ratio(double slow, double fast) { return slow > 0 && fast > 0 ? slow / fast : 0.0; }

void print_setting(const RatioReporter& r, const std::vector<Path>& paths, const Setting& s) {
    std::printf("\n%s: elements per ns, and time ratios (higher is faster)\n%8s", s.name.c_str(), "length");
    for (const Path& p : paths) std::printf(" %10s", p.name.c_str());
    for (const Path& p : paths)
        if (p.name != "scalar") std::printf(" %14s", (p.name + "/scalar").c_str());
    std::printf(" %12s\n", "avx512/avx2");
    for (std::size_t n : kLengths) {
        std::printf("%8zu", n);
        for (const Path& p : paths) {
            const double t = r.time(s.name, p.name, n);
            std::printf(" %10.2f", t > 0 ? static_cast<double>(n) / t : 0.0);
        }
        const double scalar = r.time(s.name, "scalar", n);
        for (const Path& p : paths)
            if (p.name != "scalar") std::printf(" %14.2f", ratio(scalar, r.time(s.name, p.name, n)));
        std::printf(" %12.2f\n", ratio(r.time(s.name, "avx2", n), r.time(s.name, "avx512", n)));
    }
}

void print_goals(const RatioReporter& r) {
    std::printf("\n");
    for (const Setting& s : kSettings) {
        const double avx2 = ratio(r.time(s.name, "scalar", 128), r.time(s.name, "avx2", 128));
        const double avx512 = ratio(r.time(s.name, "avx2", 1024), r.time(s.name, "avx512", 1024));
        if (avx2 > 0)
            std::printf("goal avx2 >= 4x scalar at 128 (%s): %.2fx %s\n", s.name.c_str(), avx2,
                        avx2 >= 4.0 ? "met" : "NOT met");
        else
            std::printf("goal avx2 >= 4x scalar at 128 (%s): not measured (no AVX2+FMA or filtered out)\n",
                        s.name.c_str());
        if (avx512 > 0)
            std::printf("goal avx512 >= 1.5x avx2 at 1024 (%s): %.2fx %s\n", s.name.c_str(), avx512,
                        avx512 >= 1.5 ? "met" : "NOT met");
        else
            std::printf("goal avx512 >= 1.5x avx2 at 1024 (%s): not measured (no AVX-512F or filtered out)\n",
                        s.name.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Path> paths = available_paths();
    for (const Setting& s : kSettings)
        for (const Path& p : paths)
            for (std::size_t n : kLengths)
                benchmark::RegisterBenchmark(key(s.name, p.name, n).c_str(), run_dot, p.fn, n, s)
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(true)
                    ->MinTime(0.05);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Setting& s : kSettings) print_setting(reporter, paths, s);
    print_goals(reporter);
    benchmark::Shutdown();
    return 0;
}
