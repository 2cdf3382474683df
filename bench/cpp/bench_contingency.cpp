// The contingency table by each counting method, and the scores built on it, at the sizes where a
// score's fixed costs weigh most beside one pass over the items (10^4 to 10^6 items, uniform labels).
// Pass Google Benchmark flags (--benchmark_filter, --benchmark_repetitions) to choose and repeat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "morva/src/community/graph.h"
#include "morva/src/metrics.h"
#include "morva/src/metrics/contingency.h"

namespace {

using morva::LabelVector;
using namespace morva::metrics;

// Draws n labels uniformly from 0 to k - 1 with a seeded mt19937_64, so a seed gives the same
// labels on every run and all benchmarks compare on identical input.
LabelVector uniform_labels(std::uint64_t seed, std::size_t n, std::uint64_t k) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint64_t> pick(0, k - 1);
    LabelVector labels(n);
    for (auto& x : labels) x = pick(rng);
    return labels;
}

// Registers each of the three sizes with each of the four label counts, 12 argument pairs per
// benchmark, read back as state.range(0) for n and state.range(1) for k.
void size_arguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t n : {10'000, 100'000, 1'000'000}) {
        for (const std::int64_t k : {10, 100, 300, 1000}) b->Args({n, k});
    }
}

template <detail::CountingMethod method>
void BM_Table(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    // Seeds 1 and 2 give two independent labelings, so with k = 100 the pairs spread over up to
    // 10,000 cells; the labels are made before the timed loop.
    const LabelVector a = uniform_labels(1, n, k), b = uniform_labels(2, n, k);
    for (auto _ : state) {
        // Each iteration builds a new table; DoNotOptimize stops the compiler from dropping the
        // unused result.
        benchmark::DoNotOptimize(detail::build_contingency_table(a, b, detail::CodingMethod::Automatic, method));
    }
    // Items are label pairs, iterations times n, so the reported rate compares across sizes and
    // methods.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

template <double (*score)(Labels, Labels)>
void BM_Score(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    const LabelVector a = uniform_labels(1, n, k), b = uniform_labels(2, n, k);
    for (auto _ : state) benchmark::DoNotOptimize(score(a, b));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Builds in the thread's kept table, as the scores do.
template <detail::CountingMethod method>
void BM_ReusedTable(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    const LabelVector a = uniform_labels(1, n, k), b = uniform_labels(2, n, k);
    for (auto _ : state) {
        // The table lives for one iteration only, and reading cell_total keeps the build from
        // being removed.
        const ReusedContingencyTable table(a, b, method);
        benchmark::DoNotOptimize(table->cell_total());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The plain Automatic build is the baseline for the four kept-table runs below, three of which
// force one counting method.
BENCHMARK(BM_Table<detail::CountingMethod::Automatic>)->Apply(size_arguments);
BENCHMARK(BM_ReusedTable<detail::CountingMethod::GroupedByRow>)->Apply(size_arguments);
BENCHMARK(BM_ReusedTable<detail::CountingMethod::DenseInMeetingOrder>)->Apply(size_arguments);
BENCHMARK(BM_ReusedTable<detail::CountingMethod::Dense>)->Apply(size_arguments);
BENCHMARK(BM_ReusedTable<detail::CountingMethod::Automatic>)->Apply(size_arguments);
// Each score runs on the same seeded labels as the table benchmarks.
BENCHMARK(BM_Score<ari>)->Apply(size_arguments);
BENCHMARK(BM_Score<nmi>)->Apply(size_arguments);
BENCHMARK(BM_Score<v_measure>)->Apply(size_arguments);
BENCHMARK(BM_Score<homogeneity>)->Apply(size_arguments);
BENCHMARK(BM_Score<purity>)->Apply(size_arguments);

}  // namespace

BENCHMARK_MAIN();
