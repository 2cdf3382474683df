/*
 * Tests Dendrogram cuts. cut_at_distance applies merges in history order until the first one whose
 * distance exceeds the threshold, then numbers the leaves' clusters, and cut_at_distance_wide must
 * give the same labels. Fixed cases cover ties, NaNs, out-of-order histories and empty input.
 * cut_to_k's choice of threshold and the reporting of bad histories by kind, position and message
 * are also covered. A plain reference procedure is matched on random histories, and separate tests
 * cover a very long chain and an item count too large to allocate.
 */
#include "morva/src/hierarchy/dendrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace {

using morva::BadHistory;
using morva::Dendrogram;
using morva::LabelVector;
using morva::Merge;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Dendrogram make(std::uint64_t n, std::vector<Merge> merges) { return Dendrogram(n, std::move(merges)); }

// Records a failed cut as a test failure but returns empty labels, so the comparison that follows
// still runs.
LabelVector cut(const Dendrogram& d, double threshold) {
    auto result = d.cut_at_distance(threshold);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(LabelVector{});
}

// The plain procedure, links followed without shortening. Reports the first merge naming an id
// beyond the links or after which some link lies on a circle (found by walking every id).
struct Reference {
    std::optional<LabelVector> labels;
    // Exactly one of labels and failure is set. The failure pairs the kind with the index of the
    // offending merge.
    std::optional<std::pair<BadHistory::Kind, std::uint64_t>> failure;
};

Reference reference_cut(std::uint64_t n, const std::vector<Merge>& merges, double threshold) {
    std::vector<std::uint64_t> parent(2 * n);
    for (std::uint64_t i = 0; i < parent.size(); ++i) parent[i] = i;
    // Follows links with no shortening, so the reference stays simple at the cost of speed.
    auto root = [&](std::uint64_t x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    auto on_circle = [&] {
        for (std::uint64_t start = 0; start < parent.size(); ++start) {
            std::uint64_t x = start;
            for (std::size_t steps = 0; parent[x] != x; ++steps) {
                // A walk longer than there are entries must have revisited an id, so some link
                // lies on a circle. Every id is tried, including ids no leaf reaches.
                if (steps > parent.size()) return true;
                x = parent[x];
            }
        }
        return false;
    };
    for (std::uint64_t t = 0; t < merges.size(); ++t) {
        const Merge& m = merges[t];
        // A NaN distance or a NaN threshold makes this comparison false, so such merges are
        // applied. This is why nan_threshold joins every leaf.
        if (m.distance > threshold) break;
        // The bound is the current link count, 2n at first. With n=2 that means ids below 4,
        // matching the id_beyond_links message.
        if (m.cluster_a >= parent.size() || m.cluster_b >= parent.size()) {
            return {std::nullopt, std::pair{BadHistory::Kind::IdOutOfRange, t}};
        }
        const std::uint64_t ra = root(m.cluster_a);
        const std::uint64_t rb = root(m.cluster_b);
        const std::uint64_t created = n + t;
        while (created >= parent.size()) parent.push_back(parent.size());
        // Linking the named ids as well as their roots is what can close a circle. In
        // two_entry_circle, merge 0 links 0 and 3 to 2, then merge 1 links 2 and 1 to 3, leaving
        // 3→2→3.
        for (auto id : {ra, rb, m.cluster_a, m.cluster_b}) parent[id] = created;
        if (on_circle()) return {std::nullopt, std::pair{BadHistory::Kind::Cycle, t}};
    }
    std::vector<std::uint64_t> roots(n);
    for (std::uint64_t i = 0; i < n; ++i) roots[i] = root(i);
    // In the cases here each expected label is the rank of the leaf's root id among the roots. For
    // example, roots 3, 3 and 2 give {1,1,0}.
    return {morva::compact_relabel(roots), std::nullopt};
}

struct HistoryCase {
    const char* name;
    std::uint64_t n;
    std::vector<Merge> merges;
    double threshold;
    LabelVector expected;
};

// Creates cluster 4 from leaves 0 and 1 at 0.5, cluster 5 from leaves 2 and 3 at 0.7, and joins 4
// and 5 at 1.2.
const std::vector<Merge> kFour = {{0, 1, 0.5, 2}, {2, 3, 0.7, 2}, {4, 5, 1.2, 4}};

class CutAtDistance : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(CutAtDistance, GivesTheExpectedLabels) {
    const HistoryCase& c = GetParam();
    const Dendrogram d = make(c.n, c.merges);
    // The public cut and the wide variant must both give the expected labels.
    EXPECT_EQ(cut(d, c.threshold), c.expected);
    auto wide = morva::detail::cut_at_distance_wide(d, c.threshold);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, CutAtDistance,
    ::testing::Values(
        HistoryCase{"between", 4, kFour, 1.0, {0, 0, 1, 1}},
        HistoryCase{"equal_is_applied", 4, kFour, 0.7, {0, 0, 1, 1}},
        HistoryCase{"above_all", 4, kFour, 2.0, {0, 0, 0, 0}},
        HistoryCase{"below_all", 4, kFour, 0.1, {0, 1, 2, 3}},
        HistoryCase{"nan_threshold", 4, kFour, kNaN, {0, 0, 0, 0}},
        HistoryCase{"unmerged_first", 3, {{0, 1, 0.5, 2}}, 1.0, {1, 1, 0}},
        HistoryCase{"out_of_order_stops", 4, {{0, 1, 2.0, 2}, {2, 3, 0.5, 2}}, 1.0, {0, 1, 2, 3}},
        HistoryCase{"nan_distance_applied", 3, {{0, 1, kNaN, 2}, {1, 2, 5.0, 3}}, 1.0, {1, 1, 0}},
        HistoryCase{"same_pair_twice", 2, {{0, 1, 0.5, 2}, {0, 1, 0.6, 2}}, 1.0, {0, 0}},
        HistoryCase{"links_extended", 1, {{0, 0, 0.5, 1}, {0, 0, 0.6, 1}}, 1.0, {0}},
        HistoryCase{"empty", 0, {}, 1.0, {}},
        // A bad merge that the cut never reaches does no harm.
        HistoryCase{"bad_merge_not_reached", 2, {{0, 1, 0.5, 2}, {0, 99, 3.0, 2}}, 1.0, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// k 0 and k above n both give singletons. k=3 applies only the 0.5 merge, so leaves 2 and 3 get
// labels 0 and 1 by their root ids and the joined pair gets 2.
TEST(CutToK, ChoosesItsThreshold) {
    const Dendrogram d = make(4, kFour);
    const std::vector<std::pair<std::uint64_t, LabelVector>> cases = {
        {2, {0, 0, 1, 1}}, {1, {0, 0, 0, 0}}, {4, {0, 1, 2, 3}},
        {0, {0, 1, 2, 3}}, {5, {0, 1, 2, 3}}, {3, {2, 2, 0, 1}},
    };
    for (const auto& [k, expected] : cases) {
        auto labels = d.cut_to_k(k);
        ASSERT_TRUE(labels.has_value()) << k;
        EXPECT_EQ(*labels, expected) << "k=" << k;
    }
    // Ties at the chosen distance are applied too, giving fewer than k clusters.
    const Dendrogram tied = make(4, {{0, 1, 0.5, 2}, {2, 3, 0.5, 2}, {4, 5, 1.0, 4}});
    EXPECT_EQ(tied.cut_to_k(3).value(), (LabelVector{0, 0, 1, 1}));
    // k == n cuts at 0.0, which still applies merges at zero or NaN distance.
    const Dendrogram zero = make(3, {{0, 1, 0.0, 2}, {2, 3, 1.0, 3}});
    EXPECT_EQ(zero.cut_to_k(3).value(), (LabelVector{1, 1, 0}));
    // Too few merges: everything up to an infinite distance is applied.
    const Dendrogram infinite =
        make(4, {{0, 1, 0.5, 2}, {2, 3, std::numeric_limits<double>::infinity(), 2}});
    EXPECT_EQ(infinite.cut_to_k(1).value(), (LabelVector{2, 2, 0, 1}));
    EXPECT_TRUE(make(0, {}).cut_to_k(1).value().empty());
}

// Both cuts take the dendrogram as it stands and must not alter its merges, distances or item
// count.
TEST(Dendrogram, CutsLeaveTheHistoryUnchanged) {
    Dendrogram d(4);
    for (const Merge& m : kFour) d.add_merge(m.cluster_a, m.cluster_b, m.distance, m.size);
    ASSERT_TRUE(d.cut_at_distance(1.0).has_value());
    ASSERT_TRUE(d.cut_to_k(1).has_value());
    EXPECT_EQ(d.distances(), (std::vector<double>{0.5, 0.7, 1.2}));
    ASSERT_EQ(d.merges().size(), 3u);
    EXPECT_EQ(d.merges()[2].size, 4u);
    EXPECT_EQ(d.n_items(), 4u);
}

struct BadCase {
    const char* name;
    std::uint64_t n;
    std::vector<Merge> merges;
    BadHistory::Kind kind;
    std::uint64_t position;
    const char* message;
};

class BadHistories : public ::testing::TestWithParam<BadCase> {};

// A cut at 10.0 reaches every merge, so each bad merge is found. The position is that merge's
// index in the history.
TEST_P(BadHistories, AreReportedNotFollowed) {
    const BadCase& c = GetParam();
    auto result = make(c.n, c.merges).cut_at_distance(10.0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().position, c.position);
    EXPECT_EQ(result.error().message(), c.message);
}

// unreached_circle: merge 0 links 3 to 2 and merge 1 links 2 to 3, closing a circle that holds no
// leaf.
INSTANTIATE_TEST_SUITE_P(
    Histories, BadHistories,
    ::testing::Values(
        BadCase{"id_beyond_links", 2, {{0, 1, 0.5, 2}, {2, 4, 0.6, 2}}, BadHistory::Kind::IdOutOfRange, 1,
                "merge 1 (2, 4) names cluster 4, which does not exist at that point (ids must be "
                "below 4)"},
        BadCase{"no_items", 0, {{0, 0, 0.5, 1}}, BadHistory::Kind::IdOutOfRange, 0,
                "merge 0 (0, 0) names cluster 0, which does not exist at that point (ids must be "
                "below 0)"},
        BadCase{"huge_id", 3, {{0, 18446744073709551615ull, 0.5, 1}}, BadHistory::Kind::IdOutOfRange, 0,
                "merge 0 (0, 18446744073709551615) names cluster 18446744073709551615, which does "
                "not exist at that point (ids must be below 6)"},
        // Halving alone would quietly turn this two-entry circle into a root.
        BadCase{"two_entry_circle", 2, {{0, 3, 0.5, 2}, {2, 1, 0.6, 2}}, BadHistory::Kind::Cycle, 1,
                "merge 1 (2, 1) closes a cycle: the cluster 3 it creates already belongs to one of "
                "the clusters it joins"},
        // The circle closes among ids no item reaches; it is still reported.
        BadCase{"unreached_circle", 2, {{3, 3, 0.5, 1}, {2, 2, 0.6, 1}}, BadHistory::Kind::Cycle, 1,
                "merge 1 (2, 2) closes a cycle: the cluster 3 it creates already belongs to one of "
                "the clusters it joins"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random histories that mix well-formed merges with ids of clusters that do not exist yet and ids
// past the links, checked label for label (and failure for failure) against the plain procedure.
TEST(CutAtDistance, MatchesThePlainProcedureOnRandomHistories) {
    // A fixed seed makes every round reproducible from its printed number.
    std::mt19937_64 rng(20261215);
    int failures = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::uint64_t n = rng() % 9;
        // Up to 2n+2 merges, so histories can be longer than the n−1 a tree needs.
        const std::size_t count = rng() % (2 * n + 3);
        std::vector<Merge> merges;
        for (std::size_t t = 0; t < count; ++t) {
            // The floor of 1 keeps the modulus nonzero when n and t are both 0.
            const std::uint64_t bound = std::max<std::uint64_t>(n + t, 1);
            auto pick = [&]() -> std::uint64_t {
                switch (rng() % 10) {
                    case 0: return rng() % (2 * n + t + 2);  // any id, maybe beyond the links
                    case 1: return n + t + rng() % 3;        // a cluster not created yet
                    default: return rng() % bound;          // a leaf or an earlier cluster
                }
            };
            // About one distance in 13 is NaN, which the cut applies rather than stopping at it.
            const double distance = (rng() % 13 == 0) ? kNaN : static_cast<double>(rng() % 8);
            merges.push_back({pick(), pick(), distance, 0});
        }
        const double threshold = (rng() % 11 == 0) ? kNaN : static_cast<double>(rng() % 9);
        const Reference expected = reference_cut(n, merges, threshold);
        const Dendrogram d = make(n, merges);
        for (const auto& got : {d.cut_at_distance(threshold),
                                morva::detail::cut_at_distance_wide(d, threshold)}) {
            if (expected.labels) {
                ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error().message();
                EXPECT_EQ(*got, *expected.labels) << "round " << round;
            } else {
                ASSERT_FALSE(got.has_value()) << "round " << round;
                EXPECT_EQ(got.error().kind, expected.failure->first) << "round " << round;
                EXPECT_EQ(got.error().position, expected.failure->second) << "round " << round;
            }
        }
        // Counts rounds whose reference fails. The bounds below show the generator makes both good
        // and bad histories among the 3000.
        failures += expected.failure.has_value();
    }
    // The generator must exercise both outcomes.
    EXPECT_GT(failures, 100);
    EXPECT_LT(failures, 2900);
}

// A chain that joins one leaf at a time makes every leaf's path as long as the history.
TEST(CutAtDistance, FollowsLongChains) {
    // Merge t joins cluster n+t−1 with leaf t+1 at distance 1+t, so leaf 0's path grows with every
    // merge.
    const std::uint64_t n = 200000;
    Dendrogram d(n);
    d.add_merge(0, 1, 1.0, 2);
    for (std::uint64_t t = 1; t + 1 < n; ++t) d.add_merge(n + t - 1, t + 1, 1.0 + t, t + 2);
    EXPECT_EQ(cut(d, 1e300), LabelVector(n, 0));
    // The threshold 1+n/2 applies merges 0 to n/2, joining leaves 0 to n/2+1. That leaves n/2−2 =
    // 99998 singletons, so the labels run up to 99998.
    const LabelVector half = cut(d, 1.0 + n / 2);
    EXPECT_EQ(half[0], half[n / 2 + 1]);
    EXPECT_EQ(*std::max_element(half.begin(), half.end()), n / 2 - 2);
}

TEST(Dendrogram, HugeItemCountsFailAsAllocationFailures) {
    // The constructor reserves nothing, so this costs nothing until a cut.
    const Dendrogram d(std::numeric_limits<std::uint64_t>::max() / 2 + 1, {{0, 1, 0.5, 2}});
    EXPECT_THROW((void)d.cut_at_distance(1.0), std::bad_alloc);
    EXPECT_THROW((void)d.cut_to_k(0), std::bad_alloc);
}

}  // namespace
