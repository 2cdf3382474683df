// Scores that compare a reference labelling of n items with a predicted one: the entropy-based
// homogeneity, completeness and V-measure, and the counting scores ARI, NMI, purity and Fowlkes-Mallows.
// Each builds one contingency table of the two labellings and derives its value from it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "morva/src/metrics/contingency.h"
#include "morva/src/metrics/labels.h"

namespace morva::metrics {

// Every score takes the reference labelling first. Two labellings of different lengths are a caller
// error (std::invalid_argument); two empty labellings score 0.0. NMI, homogeneity, completeness and
// V-measure stay within [0, 1], and their bounds are exact: 1.0 for the same partition under other
// labels (for homogeneity, a prediction that only splits classes; for completeness, one that only
// merges them) and 0.0 against a single cluster; purity, ARI and Fowlkes-Mallows come from exact
// pair and cell counts and are not clamped.

// H(a) and H(a given b) in nats; a and b of the same length, at least one item.
std::pair<double, double> conditional_entropies(Labels a, Labels b);

double homogeneity(Labels labels_true, Labels labels_pred);
double completeness(Labels labels_true, Labels labels_pred);
double v_measure(Labels labels_true, Labels labels_pred);

double ari(Labels labels_true, Labels labels_pred);
double nmi(Labels labels_true, Labels labels_pred);
// Items grouped by their reference class: the share of items that carry their class's most frequent
// predicted label.
double purity(Labels labels_true, Labels labels_pred);
double fowlkes_mallows(Labels labels_true, Labels labels_pred);

namespace detail {

// Unordered pairs of items that share a cell, a row (a reference label) and a column (a predicted
// label), in exact integers.
struct PairCounts {
    unsigned __int128 in_cells = 0;
    unsigned __int128 in_rows = 0;
    unsigned __int128 in_cols = 0;
};
PairCounts pair_counts(const ContingencyTable& table);

}  // namespace detail

}  // namespace morva::metrics
