// The contingency table and the partition scores against plain reference versions: a sorted map of
// label pairs, entropies summed label by label and Fowlkes-Mallows counted over every pair of items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "morva/src/community/graph.h"
#include "morva/src/metrics.h"
#include "morva/src/metrics/bounds.h"

namespace {

using morva::LabelVector;
using namespace morva::metrics;

using Cells = std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>;

Cells reference_cells(const LabelVector& a, const LabelVector& b) {
    Cells cells;
    for (std::size_t i = 0; i < a.size(); ++i) ++cells[{a[i], b[i]}];
    return cells;
}

std::map<std::uint64_t, std::uint64_t> reference_counts(const LabelVector& v) {
    std::map<std::uint64_t, std::uint64_t> counts;
    for (const auto x : v) ++counts[x];
    return counts;
}

double reference_entropy(const LabelVector& v) {
    double h = 0.0;
    for (const auto& [label, c] : reference_counts(v)) {
        const double p = double(c) / double(v.size());
        h -= p * std::log(p);
    }
    return h;
}

// H(a given b) = sum over labels y of b of (n_y / n) times the entropy of a among the items labelled y.
double reference_conditional_entropy(const LabelVector& a, const LabelVector& b) {
    const auto counts_b = reference_counts(b);
    double h = 0.0;
    for (const auto& [xy, c] : reference_cells(a, b)) {
        const double r = double(c) / double(counts_b.at(xy.second));
        h -= double(counts_b.at(xy.second)) / double(a.size()) * r * std::log(r);
    }
    return h;
}

struct ReferencePairs {
    std::uint64_t tp = 0, fn = 0, fp = 0;
};

ReferencePairs reference_pairs(const LabelVector& a, const LabelVector& b) {
    ReferencePairs p;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = i + 1; j < a.size(); ++j) {
            const bool same_a = a[i] == a[j], same_b = b[i] == b[j];
            p.tp += same_a && same_b;
            p.fn += same_a && !same_b;
            p.fp += !same_a && same_b;
        }
    }
    return p;
}

double reference_ari(const LabelVector& a, const LabelVector& b) {
    auto comb2 = [](std::uint64_t m) { return double(m) * double(m - 1) / 2; };
    double index = 0, rows = 0, cols = 0;
    for (const auto& [xy, c] : reference_cells(a, b)) index += comb2(c);
    for (const auto& [x, c] : reference_counts(a)) rows += comb2(c);
    for (const auto& [y, c] : reference_counts(b)) cols += comb2(c);
    const double expected = rows * cols / comb2(a.size());
    const double den = (rows + cols) / 2 - expected;
    return std::abs(den) < 1e-10 ? 1.0 : (index - expected) / den;
}

LabelVector random_labels(std::mt19937_64& rng, std::size_t n, std::uint64_t k, std::uint64_t spread) {
    std::uniform_int_distribution<std::uint64_t> pick(0, k - 1);
    LabelVector v(n);
    for (auto& x : v) x = pick(rng) * spread;
    return v;
}

Cells cells_of(const ContingencyTable& table, const LabelVector& a, const LabelVector& b) {
    // Codes back to labels through the items: the item's codes must name its own cell.
    const auto rows = detail::code_labels(a);
    const auto cols = detail::code_labels(b);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>> label_of_code;
    for (std::size_t i = 0; i < a.size(); ++i) label_of_code[{rows.code(i), cols.code(i)}] = {a[i], b[i]};
    Cells cells;
    table.for_each_cell([&](std::uint32_t r, std::uint32_t c, std::uint64_t count) {
        EXPECT_GE(count, 1u);
        cells[label_of_code.at({r, c})] += count;
    });
    return cells;
}

// Label spreads that select each coding: compact ids, sparse ids within the offset range, and ids far
// apart or near the top of the range that only the hash table codes.
const std::vector<std::uint64_t> kSpreads = {1, 3, 1'000'003, 0x0100'0000'0000'0001ULL};

TEST(ContingencyTable, EveryCodingAndCountingGivesTheReferenceCells) {
    std::mt19937_64 rng(7);
    for (const std::uint64_t spread : kSpreads) {
        // The last shape has enough distinct labels to make the hash table grow.
        for (const auto& [n, ka, kb] : {std::tuple{1, 1, 1}, {50, 3, 7}, {400, 40, 25}, {300, 300, 2}, {4000, 3000, 5}}) {
            const LabelVector a = random_labels(rng, n, ka, spread);
            const LabelVector b = random_labels(rng, n, kb, spread + 2);
            const Cells expected = reference_cells(a, b);
            for (const auto counting : {detail::CountingMethod::Dense, detail::CountingMethod::GroupedByRow,
                                        detail::CountingMethod::Automatic}) {
                const auto table = detail::build_contingency_table(a, b, detail::CodingMethod::Automatic, counting);
                EXPECT_EQ(cells_of(table, a, b), expected) << "spread " << spread << " n " << n;
                EXPECT_EQ(table.n, a.size());
                std::uint64_t row_sum = 0;
                for (auto t : table.row_totals) row_sum += t;
                EXPECT_EQ(row_sum, a.size());
            }
        }
    }
}

// Wide label ranges within two codes per item: a few labels far apart, and many labels filling the range.
TEST(ContingencyTable, WideRangesGiveTheReferenceCells) {
    std::mt19937_64 rng(5);
    for (const auto& [k, spread] : {std::pair<std::uint64_t, std::uint64_t>{10, 9001}, {60000, 1}, {300, 300}}) {
        const LabelVector a = random_labels(rng, 70000, k, spread);
        const LabelVector b = random_labels(rng, 70000, 7, 1);
        const Cells expected = reference_cells(a, b);
        EXPECT_EQ(cells_of(build_contingency_table(a, b), a, b), expected) << k;
        EXPECT_EQ(cells_of(build_contingency_table(b, a), b, a), reference_cells(b, a)) << k;
    }
}

TEST(ContingencyTable, OffsetAndHashedCodingAgree) {
    std::mt19937_64 rng(11);
    const LabelVector a = random_labels(rng, 500, 30, 5);
    const auto offset = detail::code_labels(a, detail::CodingMethod::Offset);
    const auto hashed = detail::code_labels(a, detail::CodingMethod::Hashed);
    // Same partition of the items under both codings.
    ASSERT_TRUE(offset.by_offset);
    ASSERT_FALSE(hashed.by_offset);
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = 0; j < a.size(); j += 7) {
            EXPECT_EQ(offset.code(i) == offset.code(j), hashed.code(i) == hashed.code(j));
        }
    }
    // Extreme labels: the full u64 range cannot be offset-coded and falls back to hashing.
    const LabelVector extremes = {0, ~0ULL, 0, ~0ULL - 1};
    const auto coding = detail::code_labels(extremes, detail::CodingMethod::Offset);
    EXPECT_FALSE(coding.by_offset);
    EXPECT_EQ(coding.code_count, 3u);
    EXPECT_EQ(coding.code(0), coding.code(2));
    EXPECT_NE(coding.code(1), coding.code(3));
}

TEST(Scores, AgreeWithReferenceVersions) {
    std::mt19937_64 rng(3);
    for (const std::uint64_t spread : kSpreads) {
        for (const auto& [n, ka, kb] : {std::tuple{2, 2, 2}, {60, 4, 4}, {300, 10, 50}, {300, 300, 300}, {500, 1, 20}}) {
            const LabelVector a = random_labels(rng, n, ka, spread);
            const LabelVector b = random_labels(rng, n, kb, spread);
            const double ha = reference_entropy(a), hb = reference_entropy(b);
            const double h_a_b = reference_conditional_entropy(a, b), h_b_a = reference_conditional_entropy(b, a);
            const double hom = ha < 1e-10 ? 1.0 : 1 - h_a_b / ha;
            const double com = hb < 1e-10 ? 1.0 : 1 - h_b_a / hb;
            const auto [h, hc] = conditional_entropies(a, b);
            EXPECT_NEAR(h, ha, 1e-12);
            EXPECT_NEAR(hc, h_a_b, 1e-12);
            EXPECT_NEAR(homogeneity(a, b), hom, 1e-12);
            EXPECT_NEAR(completeness(a, b), com, 1e-12);
            EXPECT_NEAR(v_measure(a, b), hom + com < 1e-10 ? 0.0 : 2 * hom * com / (hom + com), 1e-12);
            // MI = H(a) - H(a given b).
            EXPECT_NEAR(nmi(a, b), ha + hb > 0 ? 2 * (ha - h_a_b) / (ha + hb) : 1.0, 1e-12);
            EXPECT_NEAR(ari(a, b), reference_ari(a, b), 1e-12);

            const ReferencePairs p = reference_pairs(a, b);
            const auto pairs = detail::pair_counts(build_contingency_table(a, b));
            EXPECT_EQ(pairs.in_cells, p.tp);
            EXPECT_EQ(pairs.in_rows, p.tp + p.fn);
            EXPECT_EQ(pairs.in_cols, p.tp + p.fp);
            const double recall = p.tp + p.fn ? double(p.tp) / double(p.tp + p.fn) : 0.0;
            const double precision = p.tp + p.fp ? double(p.tp) / double(p.tp + p.fp) : 0.0;
            EXPECT_EQ(fowlkes_mallows(a, b), std::sqrt(recall * precision));

            std::map<std::uint64_t, std::uint64_t> best;
            for (const auto& [xy, c] : reference_cells(a, b)) best[xy.first] = std::max(best[xy.first], c);
            std::uint64_t sum = 0;
            for (const auto& [x, c] : best) sum += c;
            EXPECT_EQ(purity(a, b), double(sum) / double(n));
        }
    }
}

// Renaming, splitting or merging classes, and a single cluster on one side, have exact scores; the
// entropy sums must not leave them a rounding error away (0.9999999999999998, or -4e-16).
TEST(Scores, ExactBoundsForRenamedSplitMergedAndSingleClusterLabellings) {
    std::mt19937_64 rng(5);
    for (const std::uint64_t spread : kSpreads) {
        for (const auto& [n, k] : {std::tuple{7, 3}, {50, 6}, {2000, 40}, {3000, 3000}}) {
            const LabelVector a = random_labels(rng, n, k, spread);
            // A random renaming of a's labels, and a prediction that splits a's classes by parity.
            std::map<std::uint64_t, std::uint64_t> rename;
            LabelVector renamed(a.size()), split(a.size()), single(a.size(), rng() >> 1);
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!rename.count(a[i])) rename[a[i]] = rng();
                renamed[i] = rename[a[i]];
                split[i] = 2 * a[i] + (i & 1);
            }
            for (const double score : {nmi(a, renamed), v_measure(a, renamed), homogeneity(a, renamed),
                                       completeness(a, renamed), homogeneity(a, split), completeness(split, a)}) {
                EXPECT_EQ(score, 1.0) << "n=" << n << " k=" << k << " spread=" << spread;
            }
            if (reference_counts(a).size() < 2) continue;
            for (const double score : {nmi(a, single), nmi(single, a), homogeneity(a, single),
                                       completeness(single, a), v_measure(a, single), v_measure(single, a)}) {
                EXPECT_EQ(score, 0.0) << "n=" << n << " k=" << k << " spread=" << spread;
            }
            EXPECT_EQ(completeness(a, single), 1.0);
            EXPECT_EQ(homogeneity(single, a), 1.0);
        }
    }
}

// Unrelated labellings score within [0, 1] even where the true value is 0 and rounding falls below it.
TEST(Scores, EntropyScoresStayWithinTheUnitInterval) {
    std::mt19937_64 rng(9);
    using Score = double (*)(Labels, Labels);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 2 + rng() % 40;
        const LabelVector a = random_labels(rng, n, 1 + rng() % 5, 1), b = random_labels(rng, n, 1 + rng() % 5, 1);
        // Every pairing of a class with a cluster occurs equally often: independent, true score 0.
        LabelVector grid_a, grid_b;
        const std::uint64_t rows = 2 + rng() % 4, cols = 2 + rng() % 4, copies = 1 + rng() % 3;
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < cols; ++c) {
                for (std::uint64_t k = 0; k < copies; ++k) grid_a.push_back(r), grid_b.push_back(c);
            }
        }
        for (const Score score : {&nmi, &homogeneity, &completeness, &v_measure}) {
            for (const double value : {score(a, b), score(grid_a, grid_b)}) {
                EXPECT_GE(value, 0.0);
                EXPECT_LE(value, 1.0);
            }
            EXPECT_NEAR(score(grid_a, grid_b), 0.0, 1e-12);
        }
    }
}

TEST(Scores, DifferentLengthsAreRejected) {
    const LabelVector three = {0, 0, 1}, four = {0, 0, 1, 1}, none;
    using Score = double (*)(Labels, Labels);
    for (const Score score : {&homogeneity, &completeness, &v_measure, &ari, &nmi, &purity, &fowlkes_mallows}) {
        try {
            score(three, four);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "labels_true and labels_pred must have the same length (got 3 and 4)");
        }
        EXPECT_THROW(score(none, three), std::invalid_argument);
        EXPECT_EQ(score(none, none), 0.0);
    }
    EXPECT_THROW(conditional_entropies(none, none), std::invalid_argument);
}

TEST(Scores, SingleItem) {
    const LabelVector one = {4}, other = {9};
    EXPECT_EQ(ari(one, other), 1.0);
    EXPECT_EQ(fowlkes_mallows(one, other), 0.0);
    EXPECT_EQ(nmi(one, other), 1.0);
    EXPECT_EQ(purity(one, other), 1.0);
    EXPECT_EQ(v_measure(one, other), 1.0);
}

// Counts past 2^32 make m (m - 1) pass 2^64; the pair counts must stay exact.
TEST(PairCounts, ExactBeyondThirtyTwoBitCounts) {
    const std::uint64_t big = (std::uint64_t{1} << 33) + 5;
    ContingencyTable table;
    table.n = 2 * big;
    table.row_totals = {2 * big};
    table.col_totals = {big, big};
    table.row_start = {0, 2};
    table.cell_col = {0, 1};
    table.cell_count = {big, big};
    const auto pairs = detail::pair_counts(table);
    const unsigned __int128 cell_pairs = static_cast<unsigned __int128>(big) * (big - 1) / 2;
    EXPECT_TRUE(pairs.in_cells == 2 * cell_pairs);
    EXPECT_TRUE(pairs.in_cols == 2 * cell_pairs);
    EXPECT_TRUE(pairs.in_rows == static_cast<unsigned __int128>(2 * big) * (2 * big - 1) / 2);
}

}  // namespace

namespace {

// The vector kernels against the scalar loop, over lengths around their blocks and values on both
// sides of the top bit, where a signed comparison would order them wrongly.
TEST(LabelBounds, VectorKernelAgreesWithScalarLoop) {
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(11);
    const std::vector<std::uint64_t> magnitudes = {16, 1ULL << 40, ~0ULL};
    for (std::size_t n = 1; n < 140; ++n) {
        for (const std::uint64_t top : magnitudes) {
            std::uniform_int_distribution<std::uint64_t> pick(0, top);
            std::vector<std::uint64_t> labels(n);
            for (auto& x : labels) x = pick(rng);
            if (n > 3) labels[n / 2] = ~0ULL, labels[n - 1] = 0;  // the extremes in the middle and the tail
            const auto expected = detail::label_bounds_scalar(labels);
            EXPECT_EQ(detail::label_bounds_avx2(labels), expected) << n << " " << top;
            if (__builtin_cpu_supports("avx512f")) {
                EXPECT_EQ(detail::label_bounds_avx512(labels), expected) << n << " " << top;
                std::vector<std::uint64_t> copy(n + 1, 7);
                EXPECT_EQ(detail::label_bounds_avx512(labels, copy.data()), expected) << n << " " << top;
                EXPECT_EQ(std::vector<std::uint64_t>(copy.begin(), copy.end() - 1), labels) << n << " " << top;
                EXPECT_EQ(copy.back(), 7u) << "wrote past the copy";
            }
            EXPECT_EQ(label_bounds(labels), expected) << n << " " << top;
            std::vector<std::uint64_t> copy(n + 1, 7);
            EXPECT_EQ(copy_with_bounds(labels, copy.data()), expected) << n << " " << top;
            EXPECT_EQ(std::vector<std::uint64_t>(copy.begin(), copy.end() - 1), labels) << n << " " << top;
            EXPECT_EQ(copy.back(), 7u) << "wrote past the copy";
        }
    }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

}  // namespace

namespace {

// Bounds handed in by the caller replace the table's own pass and change nothing else; the table that
// a thread keeps for the next build equals a fresh one whatever was built before it.
TEST(ReusedContingencyTable, EqualsAFreshTableWithOrWithoutGivenBounds) {
    std::mt19937_64 rng(13);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = std::size_t{1} << (round % 14);
        const std::uint64_t k = std::uint64_t{1} << (round % 11), spread = kSpreads[round % kSpreads.size()];
        const LabelVector a = random_labels(rng, n, k, spread), b = random_labels(rng, n, k + 3, 1);
        const ContingencyTable fresh = build_contingency_table(a, b);
        const ReusedContingencyTable reused(a, b);
        const ReusedContingencyTable bounded(Labels(a, label_bounds(a)), Labels(b, label_bounds(b)));  // nested
        for (const ContingencyTable* table : {&*reused, &*bounded}) {
            EXPECT_EQ(table->row_totals, fresh.row_totals) << round;
            EXPECT_EQ(table->col_totals, fresh.col_totals) << round;
            EXPECT_EQ(table->row_start, fresh.row_start) << round;
            EXPECT_EQ(table->cell_col, fresh.cell_col) << round;
            EXPECT_EQ(table->cell_count, fresh.cell_count) << round;
        }
    }
}

}  // namespace

namespace {

void expect_same_table(const ContingencyTable& got, const ContingencyTable& expected, const std::string& where) {
    EXPECT_EQ(got.n, expected.n) << where;
    EXPECT_EQ(got.row_totals, expected.row_totals) << where;
    EXPECT_EQ(got.col_totals, expected.col_totals) << where;
    EXPECT_EQ(got.row_start, expected.row_start) << where;
    EXPECT_EQ(got.cell_col, expected.cell_col) << where;
    EXPECT_EQ(got.cell_count, expected.cell_count) << where;
}

// The grid counted in meeting order gives the grouped count's table cell for cell, in its order (the
// entropy sums take the cells in that order), on grids it fills well or sparsely, with one row or one
// column, with codes by offset and by hash, and when built in the kept table after other builds.
TEST(ContingencyTable, MeetingOrderGivesTheGroupedTableInItsOrder) {
    std::mt19937_64 rng(17);
    const auto grouped = detail::CountingMethod::GroupedByRow, meeting = detail::CountingMethod::DenseInMeetingOrder;
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = 1 + rng() % 20000;
        // Most rounds draw a grid of at most 2n cells, which the meeting order counts; the others fall back.
        const std::uint64_t ka = 1 + rng() % (round % 3 == 0 ? 3 : 400);
        const std::uint64_t kb = 1 + rng() % (round % 5 == 0 ? 300 : std::max<std::uint64_t>(1, 2 * n / ka));
        const std::uint64_t spread = kSpreads[round % kSpreads.size()];
        const LabelVector a = random_labels(rng, n, ka, spread), b = random_labels(rng, n, kb, 1);
        const std::string where = "n " + std::to_string(n) + " k " + std::to_string(ka) + "x" + std::to_string(kb);
        const ContingencyTable expected = detail::build_contingency_table(a, b, detail::CodingMethod::Automatic, grouped);
        expect_same_table(detail::build_contingency_table(a, b, detail::CodingMethod::Automatic, meeting), expected,
                          where);
        const ReusedContingencyTable reused(a, b, meeting);
        expect_same_table(*reused, expected, where + " reused");
    }
}

}  // namespace

namespace {

// Labels held in 32 bits give the table and the scores of the same labels held in 64, whichever way
// they are coded and counted.
TEST(Labels, ThirtyTwoBitLabelsScoreAsSixtyFourBitOnes) {
    std::mt19937_64 rng(19);
    using Score = double (*)(Labels, Labels);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 1 + rng() % 5000;
        const std::uint64_t spread = round % 3 == 0 ? 1'000'003 : 1;  // hashed codes for wide ranges
        const LabelVector a = random_labels(rng, n, 1 + rng() % 300, spread), b = random_labels(rng, n, 1 + rng() % 90, 1);
        std::vector<std::uint32_t> a32(a.begin(), a.end()), b32(b.begin(), b.end());
        const Labels narrow_a(std::span<const std::uint32_t>(a32), label_bounds(a));
        const Labels narrow_b(std::span<const std::uint32_t>(b32), label_bounds(b));
        const std::string where = "round " + std::to_string(round);
        for (const auto counting : {detail::CountingMethod::Automatic, detail::CountingMethod::Dense,
                                    detail::CountingMethod::GroupedByRow, detail::CountingMethod::DenseInMeetingOrder}) {
            const auto expected = detail::build_contingency_table(a, b, detail::CodingMethod::Automatic, counting);
            expect_same_table(detail::build_contingency_table(narrow_a, narrow_b, detail::CodingMethod::Automatic,
                                                              counting),
                              expected, where);
            expect_same_table(detail::build_contingency_table(narrow_a, b, detail::CodingMethod::Automatic, counting),
                              expected, where + " mixed");
        }
        for (const Score score : {&ari, &nmi, &v_measure, &homogeneity, &completeness, &purity, &fowlkes_mallows}) {
            EXPECT_EQ(score(narrow_a, narrow_b), score(a, b)) << where;
            EXPECT_EQ(score(a, narrow_b), score(a, b)) << where;
        }
    }
}

}  // namespace
