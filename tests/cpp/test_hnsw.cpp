#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvern/src/hnsw/graph.h"
#include "halvern/src/hnsw/level.h"
#include "tests/cpp/unit_rows.h"

namespace {

using halvern::HNSWIndex;
using halvern::HNSWParams;
using halvern::Neighbor;
using halvern::SearchHit;

const double kMultiplier = 1.0 / std::log(16.0);
const HNSWParams kParams{16, 16, kMultiplier, 100};
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A raw draw that gives `level` under `multiplier`: the middle of that level's range of u.
std::uint64_t draw_for_level(int level, double multiplier) {
    const double u = std::exp(-(level + 0.5) / multiplier);
    return static_cast<std::uint64_t>(u * 0x1p53) << 11;
}

void force_levels(std::initializer_list<int> levels, double multiplier = kMultiplier) {
    std::vector<std::uint64_t> draws;
    for (int level : levels) draws.push_back(draw_for_level(level, multiplier));
    halvern::detail::queue_level_draws(draws);
}

HNSWIndex build_index(const std::vector<std::vector<float>>& rows, HNSWParams params = kParams) {
    HNSWIndex index = HNSWIndex::with_params(rows.at(0).size(), params).value();
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(index.add_slice(static_cast<std::uint32_t>(i), rows[i]));
    EXPECT_TRUE(index.build());
    return index;
}

// The same index filled through add_rows, which takes the rows over in one store.
HNSWIndex build_index_taking(const std::vector<std::vector<float>>& rows, HNSWParams params = kParams) {
    HNSWIndex index = HNSWIndex::with_params(rows.at(0).size(), params).value();
    halvern::VectorStore store(rows[0].size());
    for (const auto& row : rows) store.append(row);
    EXPECT_TRUE(index.add_rows(std::move(store)));
    EXPECT_TRUE(index.build());
    return index;
}

// Exact k nearest by the index's own distance; NaN distances rank last.
std::vector<SearchHit> brute_force(const std::vector<std::vector<float>>& rows, std::span<const float> query,
                                   std::size_t k) {
    std::vector<SearchHit> all;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        all.push_back({static_cast<std::uint32_t>(i), halvern::distance(query, rows[i])});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const SearchHit& a, const SearchHit& b) { return halvern::ranks_before(a.distance, b.distance); });
    all.resize(std::min(k, all.size()));
    return all;
}

void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(halvern::rank_key(got[i].distance), halvern::rank_key(want[i].distance)) << "rank " << i;
    }
    // Ties may come in either order; the sets of ids must agree.
    std::multiset<std::uint32_t> a, b;
    for (const auto& h : got) a.insert(h.doc_id);
    for (const auto& h : want) b.insert(h.doc_id);
    EXPECT_EQ(a, b);
}

struct ParamCase {
    std::uint64_t dimension, m, m_max;
    const char* message;
};

TEST(HnswParams, RefusedInOrder) {
    const ParamCase cases[] = {
        {0, 16, 16, "invalid parameter: dimension must be > 0"},
        {0, 0, 0, "invalid parameter: dimension must be > 0"},
        {4, 0, 16, "invalid parameter: m and m_max must be greater than 0"},
        {4, 16, 0, "invalid parameter: m and m_max must be greater than 0"},
    };
    for (const ParamCase& c : cases) {
        auto index = HNSWIndex::with_params(c.dimension, {c.m, c.m_max, kMultiplier, 100});
        ASSERT_FALSE(index);
        EXPECT_TRUE(index.error().is<halvern::InvalidParameter>());
        EXPECT_EQ(index.error().message(), c.message);
    }
    // Any multiplier and beam are accepted.
    EXPECT_TRUE(HNSWIndex::with_params(1, {1, 1, kNaN, 0}));
}

TEST(HnswInsert, ChecksInOrderAndLeavesIndexUnchanged) {
    HNSWIndex index = HNSWIndex::with_params(4, kParams).value();
    const std::vector<float> four{1, 0, 0, 0};
    const std::vector<float> three{1, 0, 0};
    ASSERT_TRUE(index.add_slice(7, four));

    auto duplicate = index.add_slice(7, three);  // the repeated id is reported, not the length
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(),
              "invalid parameter: duplicate doc_id 7 (doc_id must be unique within an index)");

    auto short_row = index.add(8, three);
    ASSERT_FALSE(short_row);
    ASSERT_TRUE(short_row.error().is<halvern::DimensionMismatch>());
    EXPECT_EQ(short_row.error().as<halvern::DimensionMismatch>().query_dim, 3u);
    EXPECT_EQ(short_row.error().message(), "dimension mismatch: query has 3 dimensions, document has 4");
    EXPECT_EQ(index.num_vectors(), 1u);
    EXPECT_EQ(index.vectors().size(), 1u);
    EXPECT_EQ(index.levels().size(), 1u);

    ASSERT_TRUE(index.build());
    for (auto [id, row] : {std::pair{7u, three}, std::pair{9u, four}}) {
        auto late = index.add_slice(id, row);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "invalid parameter: cannot add vectors after index is built");
    }
}

TEST(HnswInsert, AddRowsChecksInOrderAndTakesIdsFromZero) {
    auto rows_of = [](std::uint64_t dimension, std::size_t count) {
        halvern::VectorStore store(dimension);
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<float> row(dimension, 0.0f);
            row[0] = float(i);
            store.append(row);
        }
        return store;
    };
    const std::vector<float> four{1, 0, 0, 0};

    HNSWIndex filled = HNSWIndex::with_params(4, kParams).value();
    ASSERT_TRUE(filled.add_slice(0, four));
    auto late = filled.add_rows(rows_of(3, 2));  // the filled index is reported, not the dimension
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "invalid parameter: rows can only be taken over by an empty index");
    ASSERT_TRUE(filled.build());
    auto built = filled.add_rows(rows_of(3, 2));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "invalid parameter: cannot add vectors after index is built");

    HNSWIndex index = HNSWIndex::with_params(4, kParams).value();
    auto wrong = index.add_rows(rows_of(3, 2));
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(wrong.error().is<halvern::DimensionMismatch>());
    EXPECT_EQ(wrong.error().message(), "dimension mismatch: query has 3 dimensions, document has 4");
    EXPECT_EQ(index.num_vectors(), 0u);

    force_levels({1, 0, 2});
    ASSERT_TRUE(index.add_rows(rows_of(4, 3)));
    EXPECT_EQ(std::vector<std::uint32_t>(index.doc_ids().begin(), index.doc_ids().end()),
              (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(std::vector<int>(index.levels().begin(), index.levels().end()), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(index.vectors().row(2)[0], 2.0f);
    // Taken ids count as present for add_slice; later ids do not.
    auto duplicate = index.add_slice(2, four);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(),
              "invalid parameter: duplicate doc_id 2 (doc_id must be unique within an index)");
    ASSERT_TRUE(index.add_slice(3, four));
    ASSERT_TRUE(index.add_slice(70, four));
    EXPECT_FALSE(index.add_slice(70, four));
    EXPECT_EQ(index.num_vectors(), 5u);
    ASSERT_TRUE(index.build());
    const auto hits = index.search(std::vector<float>{2, 0, 0, 0}, 1, 10).value();
    EXPECT_EQ(hits.at(0).doc_id, 2u);  // 1 - 4, the largest dot product
}

TEST(HnswStorage, RowsStartOnCacheLinesAndKeepTheirValues) {
    struct Case {
        std::uint64_t dimension, stride;
    } cases[] = {{1, 1},   {2, 2},   {3, 4},   {5, 8},    {8, 8},    {15, 16},  {16, 16},
                 {17, 32}, {31, 32}, {32, 32}, {100, 112}, {128, 128}, {130, 144}, {384, 384}};
    for (const Case& c : cases) {
        halvern::VectorStore store(c.dimension);
        EXPECT_EQ(store.stride(), c.stride) << c.dimension;
        // Enough rows to make the buffer move a few times.
        const std::size_t n = 37;
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<float> row(c.dimension);
            for (std::size_t j = 0; j < row.size(); ++j) row[j] = float(i * 1000 + j);
            store.append(row);
        }
        ASSERT_EQ(store.size(), n);
        store.reserve_rows(1);  // less room than in use changes nothing
        for (std::size_t i = 0; i < n; ++i) {
            const auto address = reinterpret_cast<std::uintptr_t>(store.row_data(i));
            // A row starts on a cache line, or lies within one when it is short.
            EXPECT_LE(address % 64 + c.dimension * sizeof(float), std::max<std::size_t>(64, c.dimension * 4))
                << c.dimension << " row " << i;
            ASSERT_EQ(store.row(i).size(), c.dimension);
            for (std::size_t j = 0; j < c.dimension; ++j) ASSERT_EQ(store.row(i)[j], float(i * 1000 + j));
            for (std::size_t j = c.dimension; j < c.stride; ++j) ASSERT_EQ(store.row_data(i)[j], 0.0f);
        }
    }
    halvern::VectorStore flat(0);
    flat.append_rows(std::uint64_t{1} << 40);  // rows of length 0 take no room
    EXPECT_EQ(flat.size(), std::uint64_t{1} << 40);
    halvern::VectorStore wide(16);
    EXPECT_THROW(wide.append_rows(std::uint64_t{1} << 62), std::bad_alloc);
    EXPECT_THROW(wide.reserve_rows(std::uint64_t{1} << 62), std::bad_alloc);
    EXPECT_EQ(wide.size(), 0u);
    EXPECT_THROW(flat.append_rows(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
    EXPECT_EQ(flat.size(), std::uint64_t{1} << 40);
}

TEST(HnswInsert, InternalIdsFollowInsertionOrder) {
    HNSWIndex index = HNSWIndex::with_params(2, kParams).value();
    for (std::uint32_t id : {9u, 3u, 5u}) ASSERT_TRUE(index.add(id, {float(id), 1}));
    EXPECT_EQ(std::vector<std::uint32_t>(index.doc_ids().begin(), index.doc_ids().end()),
              (std::vector<std::uint32_t>{9, 3, 5}));
    EXPECT_EQ(index.vectors().row(1)[0], 3.0f);
    ASSERT_TRUE(index.build());
    auto hits = index.search(std::vector<float>{5, 1}, 1, 10).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, 9u);  // 1 - (45 + 1) is the smallest distance
    EXPECT_EQ(hits[0].distance, -45.0f);
}

TEST(HnswLevel, EdgeValuesSaturate) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t x;
        double multiplier;
        int level;
    } cases[] = {
        {0, kMultiplier, 255},        // u = 0: -ln 0 = +inf
        {0, 0.0, 0},                  // inf * 0 is NaN
        {0, -1.0, 0},                 // -inf
        {top, kMultiplier, 0},        // u just below 1
        {top, std::numeric_limits<double>::infinity(), 255},
        {1u << 11, kMultiplier, 13},  // the smallest u above 0
        {1u << 11, 10.0, 255},        // a level beyond a byte
        {draw_for_level(1, kMultiplier), kMultiplier, 1},
        {draw_for_level(254, 8.0), 8.0, 254},
        {draw_for_level(3, kMultiplier), std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int{halvern::detail::level_from_draw(c.x, c.multiplier)}, c.level) << c.x << " " << c.multiplier;
    }
}

TEST(HnswLevel, SeedAndQueuedDrawsAreReproducible) {
    auto levels_after_seed = [] {
        halvern::detail::seed_level_generator(42);
        std::vector<int> levels;
        for (int i = 0; i < 2000; ++i) levels.push_back(halvern::draw_level(kMultiplier));
        return levels;
    };
    const std::vector<int> first = levels_after_seed();
    EXPECT_EQ(first, levels_after_seed());
    // About one node in 16 reaches level 1.
    const auto raised = std::count_if(first.begin(), first.end(), [](int l) { return l >= 1; });
    EXPECT_GT(raised, 60);
    EXPECT_LT(raised, 200);

    force_levels({2, 0, 5});
    HNSWIndex index = HNSWIndex::with_params(1, kParams).value();
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(index.add(i, {1.0f}));
    EXPECT_EQ(std::vector<int>(index.levels().begin(), index.levels().end()), (std::vector<int>{2, 0, 5}));
}

TEST(HnswBuild, LifecycleAndSearchErrors) {
    HNSWIndex empty = HNSWIndex::with_params(4, kParams).value();
    auto failed = empty.build();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "index is empty");
    EXPECT_FALSE(empty.built());

    HNSWIndex index = HNSWIndex::with_params(4, kParams).value();
    auto early = index.search(std::vector<float>(4, 0.5f), 1, 1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "invalid parameter: index must be built before search");

    force_levels({3});
    ASSERT_TRUE(index.add(11, {0.5f, 0.5f, 0.5f, 0.5f}));
    ASSERT_TRUE(index.build());
    EXPECT_EQ(index.links().layer_count(), 4);
    for (int l = 0; l < 4; ++l) EXPECT_TRUE(index.links().layer(l).neighbors(0).empty());
    ASSERT_TRUE(index.build());  // a second build changes nothing
    EXPECT_EQ(index.links().layer_count(), 4);

    auto wrong = index.search(std::vector<float>(3, 0.5f), 1, 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "dimension mismatch: query has 3 dimensions, document has 4");
    EXPECT_TRUE(index.search(std::vector<float>(4, 0.5f), 0, 10).value().empty());
    auto hits = index.search(std::vector<float>(4, 0.5f), 5, 0).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, 11u);
    EXPECT_EQ(hits[0].distance, 0.0f);

    // The search with a second entry: refused like search, then for a doc id the index does not hold.
    std::vector<SearchHit> entry_hits{{1, 1.0f}};
    HNSWIndex unbuilt = HNSWIndex::with_params(4, kParams).value();
    auto unbuilt_search = unbuilt.search_with_entry_into(std::vector<float>(4, 0.5f), 0, 1, 1, entry_hits);
    ASSERT_FALSE(unbuilt_search);
    EXPECT_EQ(unbuilt_search.error().message(), "invalid parameter: index must be built before search");
    EXPECT_TRUE(entry_hits.empty());
    auto wrong_entry = index.search_with_entry_into(std::vector<float>(3, 0.5f), 12, 1, 1, entry_hits);
    ASSERT_FALSE(wrong_entry);
    EXPECT_EQ(wrong_entry.error().message(), "dimension mismatch: query has 3 dimensions, document has 4");
    auto unknown = index.search_with_entry_into(std::vector<float>(4, 0.5f), 12, 1, 1, entry_hits);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "invalid parameter: unknown doc_id 12");
    ASSERT_TRUE(index.search_with_entry_into(std::vector<float>(4, 0.5f), 11, 5, 0, entry_hits));
    ASSERT_EQ(entry_hits.size(), 1u);
    EXPECT_EQ(entry_hits[0].doc_id, 11u);
}

std::vector<std::uint32_t> list_of(const HNSWIndex& index, int layer, std::uint32_t node) {
    auto ids = index.links().layer(layer).neighbors(node);
    return {ids.begin(), ids.end()};
}

TEST(HnswBuild, LinksOnlyUpToTheOldEntryLevel) {
    force_levels({1, 3, 0});
    const std::vector<std::vector<float>> rows{{1, 0}, {0.8f, 0.6f}, {0.6f, 0.8f}};
    HNSWIndex index = build_index(rows);
    ASSERT_EQ(index.links().layer_count(), 4);
    using Ids = std::vector<std::uint32_t>;
    for (int l = 0; l <= 1; ++l) {
        EXPECT_EQ(list_of(index, l, 1).front(), 0u) << l;
        EXPECT_EQ(list_of(index, l, 0).front(), 1u) << l;
    }
    EXPECT_EQ(list_of(index, 2, 1), Ids{});
    EXPECT_EQ(list_of(index, 3, 1), Ids{});
    EXPECT_EQ(list_of(index, 1, 2), Ids{});
    EXPECT_EQ(list_of(index, 0, 2), (Ids{1, 0}));  // selection order: nearest first
    EXPECT_EQ(index.entry().node, 1u);
    EXPECT_EQ(index.entry().level, 3);
}

TEST(HnswBuild, AllLevelsZeroKeepsNodeZeroAsEntry) {
    HNSWParams flat = kParams;
    flat.level_multiplier = 0.0;
    HNSWIndex index = build_index(random_unit_rows(50, 4, 1), flat);
    EXPECT_EQ(index.links().layer_count(), 1);
    EXPECT_EQ(index.entry().node, 0u);
    EXPECT_EQ(index.entry().level, 0);
}

auto ids_of(const std::vector<Neighbor>& s) {
    std::vector<std::uint32_t> out;
    for (const auto& n : s) out.push_back(n.id);
    return out;
}

TEST(HnswSelection, DiversityRuleAndFillUp) {
    // d(c2, c1) = 1 - 0.85 = 0.15 and d(c3, c1) = 1 - 0.5 = 0.5. The owner is at distance 0 from itself,
    // which no candidate is, so none counts as its copy.
    halvern::VectorStore store(2);
    store.append(std::vector<float>{1.0f, 0.0f});
    store.append(std::vector<float>{0.85f, std::sqrt(1.0f - 0.85f * 0.85f)});
    store.append(std::vector<float>{0.5f, -std::sqrt(0.75f)});
    const std::vector<float> owner{0.0f, 1.0f};
    const std::vector<Neighbor> candidates{{0, 0.1f}, {1, 0.2f}, {2, 0.3f}};
    std::vector<Neighbor> selected;
    halvern::select_neighbors(owner, candidates, 2, store, selected);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0, 2}));
    halvern::select_neighbors(owner, candidates, 3, store, selected);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0, 2, 1}));
    halvern::select_neighbors(owner, candidates, 1, store, selected);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0}));
    // A tie rejects: c2 exactly as far from c1 as from the owner gives way (and comes back in the fill-up).
    const std::vector<Neighbor> tied{{0, 0.1f}, {1, 1.0f - 0.85f}};
    halvern::select_neighbors(owner, tied, 2, store, selected, false);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0}));
    halvern::select_neighbors(owner, tied, 2, store, selected);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0, 1}));
    // A NaN distance never rejects.
    const std::vector<Neighbor> with_nan{{0, 0.1f}, {1, kNaN}};
    halvern::select_neighbors(owner, with_nan, 1, store, selected);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0}));
    halvern::select_neighbors(owner, with_nan, 2, store, selected);
    EXPECT_EQ(ids_of(selected), (std::vector<std::uint32_t>{0, 1}));
}

TEST(HnswSelection, CopiesOfTheOwnerRejectNothingAndTakeAtMostHalf) {
    // Rows 0 to 2 are copies of the owner (1, 0); row 3 is (0.8, 0.6), row 4 (0.6, -0.8). Every copy is
    // exactly as far from rows 3 and 4 as the owner is, a tie that would reject them all; a selected copy
    // rejects nothing. (The kNN graph gives the index no exact copies, but rows within rounding of the
    // owner lie at its own distance just the same.)
    const std::vector<float> owner{1.0f, 0.0f};
    halvern::VectorStore store(2);
    for (int copy = 0; copy < 3; ++copy) store.append(owner);
    store.append(std::vector<float>{0.8f, 0.6f});
    store.append(std::vector<float>{0.6f, -0.8f});
    std::vector<Neighbor> candidates;
    for (std::uint32_t id = 0; id < 5; ++id) candidates.push_back({id, halvern::distance(owner, store.row(id))});
    using Ids = std::vector<std::uint32_t>;
    struct Case {
        std::uint64_t bound;
        bool fill_up;
        Ids want;
    } cases[] = {
        {5, false, {0, 1, 2, 3, 4}},  // three copies fit in ceil(5 / 2) places
        {4, false, {0, 1, 3, 4}},     // two copies at most, then the rows beyond
        {4, true, {0, 1, 3, 4}},
        {2, false, {0, 3}},           // one copy, and row 3 all the same
        {3, true, {0, 1, 3}},
        {1, true, {0}},
    };
    std::vector<Neighbor> selected;
    for (const Case& c : cases) {
        halvern::select_neighbors(owner, candidates, c.bound, store, selected, c.fill_up);
        EXPECT_EQ(ids_of(selected), c.want) << "bound " << c.bound << " fill-up " << c.fill_up;
    }
    // A copy held back comes back in the fill-up when nothing else is left.
    const std::vector<Neighbor> only_copies(candidates.begin(), candidates.begin() + 3);
    halvern::select_neighbors(owner, only_copies, 2, store, selected);
    EXPECT_EQ(ids_of(selected), (Ids{0, 1}));
    halvern::select_neighbors(owner, only_copies, 3, store, selected);
    EXPECT_EQ(ids_of(selected), (Ids{0, 1, 2}));
}

TEST(HnswLinks, OverfullListsAreCutWithTheSelectionRule) {
    // Rows 0, 1, 2 as in the selection test; row 3 lies next to row 0 like row 1.
    halvern::VectorStore store(2);
    store.append(std::vector<float>{1.0f, 0.0f});
    store.append(std::vector<float>{0.85f, std::sqrt(1.0f - 0.85f * 0.85f)});
    store.append(std::vector<float>{0.5f, -std::sqrt(0.75f)});
    store.append(std::vector<float>{0.85f, -std::sqrt(1.0f - 0.85f * 0.85f)});
    const std::vector<float> owner{0.0f, 1.0f};
    halvern::LinkStore links;
    links.reset(std::vector<std::uint8_t>(5, 0), 2, 2);
    auto ids_of = [](const halvern::NeighborList& list) {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list.id(i));
        return out;
    };
    using Ids = std::vector<std::uint32_t>;

    // Distances to the owner 0.1, 0.2, 0.3, pushed out of order. Keeping the nearest would keep 1;
    // the rule gives it up, as 0 is nearer to it (0.15) than the owner is (0.2).
    auto list = links.list(0, 4);
    list.push(2, 0.3f);
    list.push(0, 0.1f);
    list.push(1, 0.2f);
    halvern::cut_list(list, owner, 2, store);
    EXPECT_EQ(ids_of(list), (Ids{0, 2}));
    EXPECT_EQ(list.distance(1), 0.3f);  // each id keeps its distance to the owner
    halvern::cut_list(list, owner, 2, store);  // within the bound: unchanged
    EXPECT_EQ(ids_of(list), (Ids{0, 2}));

    // No fill-up: 1 and 3 both give way to 0, and the list ends below its bound.
    auto other = links.list(0, 2);
    other.push(1, 0.2f);
    other.push(0, 0.1f);
    other.push(3, 0.3f);
    halvern::cut_list(other, owner, 2, store);
    EXPECT_EQ(ids_of(other), (Ids{0}));

    // The list of row 1 holds a copy of it (row 4), which is exactly as far from every other member as
    // row 1 is and so cuts none of them; 3 and 2 give way to 0, which is nearer to them (0.15 and 0.5)
    // than row 1 is (0.555 and 1.03). Rejecting on the tie would leave the copy alone in the list.
    links.reset(std::vector<std::uint8_t>(5, 0), 3, 3);
    const std::vector<float> row1(store.row(1).begin(), store.row(1).end());
    store.append(row1);  // a copy first: appending may move the rows
    auto with_copy = links.list(0, 1);
    for (std::uint32_t id : {3u, 0u, 4u, 2u}) with_copy.push(id, halvern::distance(store.row(1), store.row(id)));
    halvern::cut_list(with_copy, store.row(1), 3, store);
    EXPECT_EQ(ids_of(with_copy), (Ids{4, 0}));
}

TEST(HnswBuild, ListsRespectTheirBounds) {
    halvern::detail::seed_level_generator(7);
    // Small bounds and a large multiplier so that pruning happens on several layers.
    const HNSWParams params{4, 6, 1.0, 40};
    const auto rows = random_unit_rows(1500, 8, 2);
    HNSWIndex index = build_index(rows, params);
    ASSERT_GE(index.links().layer_count(), 3);
    for (int l = 0; l < index.links().layer_count(); ++l) {
        const std::size_t bound = l == 0 ? 6 : 4;
        for (std::uint32_t node = 0; node < rows.size(); ++node) {
            const auto ids = list_of(index, l, node);
            if (index.levels()[node] < l) {
                EXPECT_TRUE(ids.empty());
                continue;
            }
            EXPECT_LE(ids.size(), bound);
            std::set<std::uint32_t> distinct(ids.begin(), ids.end());
            EXPECT_EQ(distinct.size(), ids.size());
            EXPECT_FALSE(distinct.contains(node));
            for (std::uint32_t id : ids) EXPECT_GE(int{index.levels()[id]}, l);
        }
    }
}

TEST(HnswSearch, ExhaustiveOnSmallIndexes) {
    for (std::size_t n : {1u, 2u, 5u, 17u}) {
        halvern::detail::seed_level_generator(n);
        const auto rows = random_unit_rows(n, 8, 100 + n);
        HNSWIndex index = build_index(rows);
        const auto queries = random_unit_rows(5, 8, 200 + n);
        for (const auto& q : queries) expect_same_hits(index.search(q, n, 50).value(), brute_force(rows, q, n));
        for (const auto& q : rows) {
            // ef below k is widened to k.
            expect_same_hits(index.search(q, n + 3, 1).value(), brute_force(rows, q, n));
        }
    }
}

TEST(HnswSearch, RecallAgainstBruteForce) {
    halvern::detail::seed_level_generator(3);
    const auto rows = random_unit_rows(5000, 16, 5);
    HNSWIndex index = build_index(rows);
    const auto queries = random_unit_rows(200, 16, 6);
    std::size_t found = 0;
    for (const auto& q : queries) {
        const auto hits = index.search(q, 10, 50).value();
        std::set<std::uint32_t> exact;
        for (const auto& h : brute_force(rows, q, 10)) exact.insert(h.doc_id);
        for (const auto& h : hits) found += exact.contains(h.doc_id);
    }
    EXPECT_GE(found / 2000.0, 0.95);
}

TEST(HnswOrder, NaNsRankAfterInfinityWhateverTheirSign) {
    const float negative_nan = -kNaN;
    ASSERT_TRUE(std::signbit(negative_nan));
    EXPECT_TRUE(halvern::ranks_before(kInf, negative_nan));
    EXPECT_TRUE(halvern::ranks_before(kInf, kNaN));
    EXPECT_TRUE(halvern::ranks_before(-kInf, -0.0f));
    EXPECT_TRUE(halvern::ranks_before(-0.0f, 0.0f));
    EXPECT_FALSE(halvern::ranks_before(kNaN, negative_nan));
    EXPECT_FALSE(halvern::ranks_before(negative_nan, kNaN));
}

TEST(HnswSearch, NaNRowsNeitherTrapNorLeadTheSearch) {
    // Node 0 (the entry of a flat graph) is NaN; row 1 has an infinity, so inf * 0 gives a NaN with
    // the sign bit set for queries orthogonal to it.
    HNSWParams flat = kParams;
    flat.level_multiplier = 0.0;
    auto rows = random_unit_rows(12, 4, 9);
    rows[0] = {kNaN, 0.5f, 0.5f, 0.5f};
    rows[1] = {kInf, 0, 0, 0};
    HNSWIndex index = build_index(rows, flat);
    for (std::size_t i = 2; i < rows.size(); ++i) {
        std::vector<float> q = rows[i];
        q[0] = 0.0f;  // orthogonal to the infinite row: its distance is a NaN
        const auto one = index.search(q, 1, 1).value();
        ASSERT_EQ(one.size(), 1u);
        EXPECT_FALSE(std::isnan(one[0].distance)) << i;
        expect_same_hits(index.search(q, rows.size(), 1).value(), brute_force(rows, q, rows.size()));
        const auto all = index.search(q, rows.size(), 50).value();
        EXPECT_TRUE(std::isnan(all[all.size() - 1].distance));
        EXPECT_TRUE(std::isnan(all[all.size() - 2].distance));
        EXPECT_FALSE(std::isnan(all[0].distance));
    }
}

TEST(HnswSearch, NaNEntryDoesNotTrapTheDescent) {
    // The entry node sits alone on the top layers with a NaN row.
    force_levels({2, 1, 1, 1, 0, 0, 0, 0, 0, 0});
    auto rows = random_unit_rows(10, 4, 11);
    rows[0] = {kNaN, kNaN, kNaN, kNaN};
    HNSWIndex index = build_index(rows);
    ASSERT_EQ(index.entry().node, 0u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto hits = index.search(rows[i], 3, 8).value();
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].doc_id, i);
    }
}

}  // namespace

namespace {

// A literal, unoptimised reading of construction and search: plain nested lists, per-call flag arrays
// and hash-map distance caches. The index must build exactly the same lists and return the same hits.
class ReferenceHnsw {
public:
    ReferenceHnsw(const std::vector<std::vector<float>>& rows, std::vector<std::uint8_t> levels, HNSWParams params)
        : rows_(rows), levels_(std::move(levels)), params_(params) {
        const int top = *std::max_element(levels_.begin(), levels_.end());
        layers_.assign(top + 1, std::vector<std::vector<std::uint32_t>>(rows_.size()));
        std::uint32_t entry = 0;
        int entry_level = levels_[0];
        for (std::uint32_t i = 1; i < rows_.size(); ++i) {
            const auto& q = rows_[i];
            const int level = levels_[i];
            std::uint32_t ep = entry;
            for (int l = entry_level; l > level; --l) ep = greedy(q, ep, l, 1).front().id;
            for (int l = std::min(entry_level, level); l >= 0; --l) {
                const auto found = greedy(q, ep, l, params_.ef_construction);
                ep = found.front().id;
                const std::uint64_t bound = l == 0 ? params_.m_max : params_.m;
                link(i, l, select(q, found, bound, true), bound);
            }
            if (level > entry_level) {
                entry = i;
                entry_level = level;
            }
        }
        entry_ = entry;
        entry_level_ = entry_level;
    }

    std::vector<SearchHit> search(std::span<const float> q, std::uint64_t k, std::uint64_t ef) const {
        return hits_of(greedy(q, descend(q), 0, std::max(ef, k)), k);
    }

    // The layer-0 beam starts from the descent's node and from `own` (doc ids are row numbers here).
    std::vector<SearchHit> search_with_entry(std::span<const float> q, std::uint32_t own, std::uint64_t k,
                                             std::uint64_t ef) const {
        return hits_of(greedy(q, std::vector<std::uint32_t>{descend(q), own}, 0, std::max(ef, k)), k);
    }

    const std::vector<std::uint32_t>& list(int l, std::uint32_t node) const { return layers_[l][node]; }

private:
    static std::vector<SearchHit> hits_of(const std::vector<Neighbor>& found, std::uint64_t k) {
        std::vector<SearchHit> hits;
        for (std::size_t i = 0; i < found.size() && i < k; ++i) hits.push_back({found[i].id, found[i].distance});
        return hits;
    }

    std::uint32_t descend(std::span<const float> q) const {
        std::uint32_t cur = entry_;
        float cur_d = d(q, cur);
        for (int l = entry_level_; l >= 1; --l) {
            std::set<std::uint32_t> former;
            while (true) {
                former.insert(cur);
                const auto& list = layers_[l][cur];
                const std::uint32_t before = cur;
                for (std::uint32_t e : list) {
                    if (former.contains(e)) continue;
                    const float de = d(q, e);
                    if (halvern::displaces(de, cur_d)) {
                        cur = e;
                        cur_d = de;
                    }
                }
                if (cur == before) break;
            }
        }
        return cur;
    }

    float d(std::span<const float> q, std::uint32_t id) const { return halvern::distance(q, rows_[id]); }

    std::vector<Neighbor> greedy(std::span<const float> q, std::uint32_t entry, int l, std::uint64_t ef) const {
        return greedy(q, std::vector<std::uint32_t>{entry}, l, ef);
    }

    // Every entry is offered to the beam in turn, exactly as a newly met neighbour is.
    std::vector<Neighbor> greedy(std::span<const float> q, const std::vector<std::uint32_t>& entries, int l,
                                 std::uint64_t ef) const {
        ef = std::max<std::uint64_t>(ef, 1);
        auto nearer = [](const Neighbor& a, const Neighbor& b) { return halvern::ranks_before(b.distance, a.distance); };
        auto farther = [](const Neighbor& a, const Neighbor& b) { return halvern::ranks_before(a.distance, b.distance); };
        std::vector<Neighbor> candidates, results;
        std::vector<bool> visited(rows_.size());
        auto offer = [&](std::uint32_t e) {
            if (visited[e]) return;
            visited[e] = true;
            const float de = d(q, e);
            if (results.size() < ef || halvern::displaces(de, results.front().distance)) {
                candidates.push_back({e, de});
                std::push_heap(candidates.begin(), candidates.end(), nearer);
                results.push_back({e, de});
                std::push_heap(results.begin(), results.end(), farther);
                if (results.size() > ef) {
                    std::pop_heap(results.begin(), results.end(), farther);
                    results.pop_back();
                }
            }
        };
        for (std::uint32_t e : entries) offer(e);
        while (!candidates.empty()) {
            std::pop_heap(candidates.begin(), candidates.end(), nearer);
            const Neighbor c = candidates.back();
            candidates.pop_back();
            if (c.distance > results.front().distance && results.size() >= ef) break;
            for (std::uint32_t e : layers_[l][c.id]) offer(e);
        }
        std::stable_sort(results.begin(), results.end(),
                         [](const Neighbor& a, const Neighbor& b) { return halvern::ranks_before(a.distance, b.distance); });
        return results;
    }

    void link(std::uint32_t i, int l, const std::vector<Neighbor>& selected, std::uint64_t bound) {
        std::vector<std::uint32_t> retained;
        for (const auto& s : selected) {
            if (s.id < i && levels_[s.id] >= l) retained.push_back(s.id);
        }
        std::unordered_map<std::uint32_t, float> own_cache;
        std::vector<std::unordered_map<std::uint32_t, float>> caches(retained.size());
        for (std::uint32_t p : layers_[l][i]) own_cache[p] = d(rows_[i], p);
        for (std::size_t r = 0; r < retained.size(); ++r) {
            const std::uint32_t s = retained[r];
            own_cache[s] = d(rows_[i], s);
            caches[r][i] = own_cache[s];
            for (std::uint32_t p : layers_[l][s]) caches[r][p] = d(rows_[s], p);
        }
        auto& own = layers_[l][i];
        for (std::uint32_t s : retained) {
            if (std::find(own.begin(), own.end(), s) == own.end()) own.push_back(s);
            auto& theirs = layers_[l][s];
            if (std::find(theirs.begin(), theirs.end(), i) == theirs.end()) theirs.push_back(i);
        }
        prune(own, rows_[i], own_cache, bound);
        for (std::size_t r = 0; r < retained.size(); ++r) {
            prune(layers_[l][retained[r]], rows_[retained[r]], caches[r], bound);
        }
    }

    // The selection rule over candidates sorted by distance to the base, with or without the fill-up: a
    // selected id at most as far from a candidate as the base rejects it, unless it lies at the base's
    // distance from itself (a copy of the base); such copies take at most half the places.
    std::vector<Neighbor> select(std::span<const float> base, const std::vector<Neighbor>& sorted, std::uint64_t bound,
                                 bool fill_up) const {
        const float own = halvern::distance(base, base);
        std::uint64_t copies = 0;
        std::vector<Neighbor> selected;
        std::vector<bool> taken(sorted.size());
        for (std::size_t c = 0; c < sorted.size() && selected.size() < bound; ++c) {
            const bool copy = sorted[c].distance == own;
            bool keep = !copy || copies < (bound + 1) / 2;
            for (const Neighbor& s : selected) {
                if (s.distance != own && sorted[c].distance >= halvern::distance(rows_[s.id], rows_[sorted[c].id])) {
                    keep = false;
                }
            }
            if (keep) {
                selected.push_back(sorted[c]);
                taken[c] = true;
                copies += copy;
            }
        }
        for (std::size_t c = 0; fill_up && c < sorted.size() && selected.size() < bound; ++c) {
            if (!taken[c]) selected.push_back(sorted[c]);
        }
        return selected;
    }

    // An over-full list is cut with the selection rule, its members standing in for the candidates.
    void prune(std::vector<std::uint32_t>& list, std::span<const float> base,
               const std::unordered_map<std::uint32_t, float>& cache, std::uint64_t bound) const {
        if (list.size() <= bound) return;
        std::vector<Neighbor> pairs;
        for (std::uint32_t p : list) {
            auto hit = cache.find(p);
            pairs.push_back({p, hit != cache.end() ? hit->second : halvern::distance(base, rows_[p])});
        }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Neighbor& a, const Neighbor& b) { return halvern::ranks_before(a.distance, b.distance); });
        list.clear();
        for (const Neighbor& kept : select(base, pairs, bound, false)) list.push_back(kept.id);
    }

    const std::vector<std::vector<float>>& rows_;
    std::vector<std::uint8_t> levels_;
    HNSWParams params_;
    std::vector<std::vector<std::vector<std::uint32_t>>> layers_;
    std::uint32_t entry_ = 0;
    int entry_level_ = 0;
};

// Unit rows around a few tight centres, the case where pruning cuts the clusters apart.
std::vector<std::vector<float>> clustered_rows(std::size_t n, std::size_t dim, std::uint64_t seed) {
    auto centres = random_unit_rows(5, dim, seed);
    std::mt19937_64 rng(seed + 1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> row = centres[i % centres.size()];
        float norm = 0;
        for (float& x : row) {
            x += noise(rng);
            norm += x * x;
        }
        for (float& x : row) x /= std::sqrt(norm);
        rows.push_back(row);
    }
    return rows;
}

// Every row of `rows` twice, then `group` copies of row 0: copies of a list's owner and of each other.
std::vector<std::vector<float>> repeated_rows(const std::vector<std::vector<float>>& rows, std::size_t group) {
    std::vector<std::vector<float>> out;
    for (const auto& row : rows) out.insert(out.end(), {row, row});
    out.insert(out.end(), group, rows[0]);
    return out;
}

TEST(HnswReference, SameListsAndHitsAsALiteralReading) {
    struct Case {
        std::vector<std::vector<float>> rows;
        HNSWParams params;
    } cases[] = {
        {random_unit_rows(600, 8, 21), {16, 16, kMultiplier, 100}},
        {random_unit_rows(400, 6, 22), {3, 5, 1.0, 20}},
        {clustered_rows(300, 8, 23), {16, 16, kMultiplier, 100}},
        {repeated_rows(clustered_rows(150, 8, 24), 20), {16, 16, kMultiplier, 100}},
        {repeated_rows(random_unit_rows(150, 6, 25), 9), {3, 5, 1.0, 20}},
    };
    for (const Case& c : cases) {
        for (bool taken : {false, true}) {
            SCOPED_TRACE(taken ? "add_rows" : "add_slice");
            halvern::detail::seed_level_generator(c.rows.size());
            HNSWIndex index = taken ? build_index_taking(c.rows, c.params) : build_index(c.rows, c.params);
            const std::vector<std::uint8_t> levels(index.levels().begin(), index.levels().end());
            // Both ways of filling draw the same levels in row order.
            halvern::detail::seed_level_generator(c.rows.size());
            for (std::uint8_t level : levels) ASSERT_EQ(level, halvern::draw_level(c.params.level_multiplier));
            const ReferenceHnsw reference(c.rows, levels, c.params);
            for (int l = 0; l < index.links().layer_count(); ++l) {
                for (std::uint32_t node = 0; node < c.rows.size(); ++node) {
                    ASSERT_EQ(list_of(index, l, node), reference.list(l, node)) << "layer " << l << " node " << node;
                }
            }
            auto expect_same = [](const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].doc_id, want[i].doc_id);
                    EXPECT_EQ(got[i].distance, want[i].distance);
                }
            };
            const auto queries = random_unit_rows(30, c.rows[0].size(), 99);
            std::vector<SearchHit> hits;
            for (std::uint32_t q = 0; q < queries.size(); ++q) {
                for (std::uint64_t k : {1u, 10u}) {
                    expect_same(index.search(queries[q], k, 12).value(), reference.search(queries[q], k, 12));
                    // A second entry far from the query as well as one at a stored row searched for itself.
                    const std::uint32_t other = (q * 37) % c.rows.size();
                    ASSERT_TRUE(index.search_with_entry_into(queries[q], other, k, 12, hits));
                    expect_same(hits, reference.search_with_entry(queries[q], other, k, 12));
                    ASSERT_TRUE(index.search_with_entry_into(c.rows[other], other, k, 12, hits));
                    expect_same(hits, reference.search_with_entry(c.rows[other], other, k, 12));
                }
            }
        }
    }
}

// With lists of 4 and a beam of 8, a search from the top misses about two thirds of these tightly
// clustered rows (the test asks for a tenth); searched from its own node as well, every row comes first
// among its own hits.
TEST(HnswSearch, OwnEntryFindsEveryStoredRow) {
    const auto rows = clustered_rows(1000, 16, 31);
    std::size_t plain_misses = 0;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        halvern::detail::seed_level_generator(seed);
        HNSWIndex index = build_index(rows, {4, 4, kMultiplier, 8});
        std::vector<SearchHit> hits;
        for (std::uint32_t i = 0; i < rows.size(); ++i) {
            const auto plain = index.search(rows[i], 3, 8).value();
            plain_misses += std::none_of(plain.begin(), plain.end(), [&](const SearchHit& h) { return h.doc_id == i; });
            ASSERT_TRUE(index.search_with_entry_into(rows[i], i, 3, 8, hits));
            ASSERT_FALSE(hits.empty());
            EXPECT_EQ(hits[0].doc_id, i) << "seed " << seed;
        }
    }
    EXPECT_GE(plain_misses, 300u);
}

}  // namespace
