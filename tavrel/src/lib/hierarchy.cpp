/*
 * Provides three module-level functions. reconcile converts its arguments, parses the method
 * together with optional weights and covariance, and returns the reconciled forecasts as a 1D
 * array. simple_star_matrix and summing_matrix_from_tree each allocate a zeroed float64 array and
 * have the library write the nonzero entries directly into its buffer. summing_matrix_from_tree
 * also walks every entry the tree will write, plans page sizes for the buffer, and then has the
 * rows written. Each function is exported through a PyMethodDef that carries its text signature.
 */
#include "tavrel/src/lib/hierarchy.h"

#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "morva/src/hierarchy/tree.h"
#include "morva/src/reconciliation/reconcile.h"
#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/matrix.h"
#include "tavrel/src/binding/merges.h"
#include "tavrel/src/binding/numpy.h"
#include "tavrel/src/binding/pages.h"

namespace tavrel {

namespace {

using morva::Matrix;

// Five parameters, of which only summing_matrix and base_forecasts are required.
const Signature reconcile_signature{
    "reconcile()", {"summing_matrix", "base_forecasts", "method", "weights", "covariance"}, 2};

// `method` and `weights` go through the standard conversions (reworded); the matrices and the vector
// through the module's own converters (unchanged). All are converted before the method is parsed.
PyObject* reconcile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<5> arguments(reconcile_signature, args, nargs, kwnames);
        const std::string method =
            arguments[2] ? convert_arg("method", [&] { return to_text(arguments[2]); }) : std::string("ols");
        std::optional<std::vector<double>> weights;
        // An absent argument and an explicit None both mean no weights.
        if (arguments[3] && arguments[3] != Py_None) {
            weights = convert_arg("weights", [&] { return to_f64_list(arguments[3]); });
        }
        // The matrix and vector are converted only after method and weights, so errors in those
        // two are reported first.
        const Matrix summing_matrix = extract_mat2d(arguments[0]);
        const Matrix base_forecasts = extract_vec1d(arguments[1]);
        std::optional<Matrix> covariance;
        if (arguments[4] && arguments[4] != Py_None) covariance = extract_mat2d(arguments[4]);

        // The method is parsed with m set to the summing matrix's row count, after all conversions
        // are done.
        auto parsed = parse_method(method, std::uint64_t(summing_matrix.rows()), std::move(weights),
                                   std::move(covariance));
        const Matrix reconciled = value_or_raise(
            morva::reconciliation::reconcile(summing_matrix, base_forecasts, std::move(parsed)));
        // Copies column 0 of the result, with one entry per series.
        std::vector<double> values(reconciled.col(0).begin(), reconciled.col(0).end());
        return f64_vector_to_array(std::move(values));
    });
}

const Signature simple_star_matrix_signature{"simple_star_matrix()", {"n_leaves"}, 1};

PyObject* simple_star_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<1> arguments(simple_star_matrix_signature, args, nargs, kwnames);
        const auto n_leaves = convert_arg("n_leaves", [&] { return to_u64(arguments[0]); });
        // For this value, n_leaves + 1 would wrap around to 0, so the request is refused as an
        // allocation failure instead.
        if (n_leaves == std::numeric_limits<std::uint64_t>::max()) throw std::bad_alloc();
        double* rows = nullptr;
        // The buffer pointer comes back through `rows`. For example, n_leaves = 3 gives a 4×3
        // array.
        Ref array = new_zeroed_f64_matrix(n_leaves + 1, n_leaves, rows);
        // Writes the nonzero entries into the buffer that was zeroed above.
        morva::reconciliation::write_simple_star_rows(n_leaves, rows);
        return array.release();
    });
}

// The matrix is mostly zeros that are never written, but the rows of large subtrees are dense: each
// 2 MiB region of the result gets the page size that costs less for the entries it will hold.
void plan_pages(const morva::HierarchyTree& tree, double* rows) {
    // n is the row length in entries. The buffer holds one row per tree node, so its size is
    // parent.size() × n × 8 bytes.
    const auto n = std::size_t(tree.n_leaves);
    PagePlan plan(rows, tree.parent.size() * n * sizeof(double));
    auto walked = tree.for_each_summing_entry(
        [&](std::size_t node, std::size_t leaf) { plan.will_write((node * n + leaf) * sizeof(double)); });
    // The plan is applied only when the walk reports success; otherwise the buffer keeps its
    // default pages.
    if (walked) plan.apply();
}

const Signature summing_matrix_from_tree_signature{"summing_matrix_from_tree()", {"merges", "n_leaves"}, 2};

PyObject* summing_matrix_from_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<2> arguments(summing_matrix_from_tree_signature, args, nargs, kwnames);
        const auto merges = convert_arg("merges", [&] { return to_merge_list(arguments[0]); });
        const auto n_leaves = convert_arg("n_leaves", [&] { return to_u64(arguments[1]); });
        // Within the node limit, a matrix whose size cannot even be represented is refused before
        // the tree is built.
        constexpr std::uint64_t max_nodes = morva::HierarchyTree::kMaxNodes;
        // The first two tests keep n_leaves + merges.size() from overflowing. Counts beyond the
        // node limit skip this test and are left to from_merges.
        if (n_leaves <= max_nodes && merges.size() <= max_nodes - n_leaves &&
            !morva::detail::matrix_size_fits(n_leaves + merges.size(), n_leaves)) {
            throw std::bad_alloc();
        }
        auto tree = morva::HierarchyTree::from_merges(merges, n_leaves);
        // Errors in the merge history, such as an unknown id, become a ValueError carrying the
        // library's message.
        if (!tree) raise_value_error(tree.error().message);
        Ref array;
        // The array is created only when the library asks for the buffer, and page planning runs
        // before any row is written.
        auto written = tree->write_summing_rows([&] {
            double* rows = nullptr;
            // `array` is declared outside the callback so that it outlives it; if writing fails,
            // the Ref releases it.
            array = new_zeroed_f64_matrix(tree->parent.size(), n_leaves, rows);
            plan_pages(*tree, rows);
            return rows;
        });
        if (!written) raise_value_error(written.error().message);
        // The row count is parent.size(), which the docstring gives as n_leaves + len(merges).
        return array.release();
    });
}

}  // namespace

// Exported under the name "reconcile".
PyMethodDef reconcile_def = {
    "reconcile", as_cfunction(reconcile),
    METH_FASTCALL | METH_KEYWORDS,
    "reconcile(summing_matrix, base_forecasts, method=\"ols\", weights=None, covariance=None)\n--\n\n"
    "Reconcile base forecasts to satisfy hierarchical constraints.\n"
    "\n"
    "Given a summing matrix S and incoherent base forecasts, produces\n"
    "coherent forecasts where aggregates equal the sum of their children.\n"
    "\n"
    "Args:\n"
    "    summing_matrix: 2D array (m x n) defining the hierarchy. Accepts\n"
    "        numpy ndarray or list[list[float]].\n"
    "    base_forecasts: 1D array (m,) of base forecasts. Accepts numpy\n"
    "        ndarray or list[float].\n"
    "    method: Reconciliation method -- \"ols\", \"wls\", or \"mint\".\n"
    "    weights: Diagonal weights for \"wls\" (m,). Required if method=\"wls\".\n"
    "    covariance: Covariance matrix for \"mint\" (m x m). Accepts numpy\n"
    "        ndarray or list[list[float]]. Required if method=\"mint\".\n"
    "\n"
    "Returns:\n"
    "    numpy.ndarray: Reconciled forecasts (m,)."};

// The docstring's first line and its "--" separator form the text signature that inspect reads.
PyMethodDef simple_star_matrix_def = {
    "simple_star_matrix", as_cfunction(simple_star_matrix),
    METH_FASTCALL | METH_KEYWORDS,
    "simple_star_matrix(n_leaves)\n--\n\n"
    "Build a summing matrix for a simple 2-level hierarchy (1 root + n leaves).\n"
    "\n"
    "The resulting matrix has shape (n_leaves + 1, n_leaves): the first row\n"
    "is all ones (root = sum of leaves), rows 1..n are the identity (each\n"
    "leaf maps to itself).\n"
    "\n"
    "Args:\n"
    "    n_leaves: Number of leaf nodes.\n"
    "\n"
    "Returns:\n"
    "    numpy.ndarray: Summing matrix with shape (n_leaves + 1, n_leaves)."};

// The text signature lists merges first and n_leaves second, the same order used by the Signature
// above.
PyMethodDef summing_matrix_from_tree_def = {
    "summing_matrix_from_tree",
    as_cfunction(summing_matrix_from_tree),
    METH_FASTCALL | METH_KEYWORDS,
    "summing_matrix_from_tree(merges, n_leaves)\n--\n\n"
    "Build a summing matrix from a tree defined by parent-child merge history.\n"
    "\n"
    "Constructs a HierarchyTree from dendrogram-style merges, then extracts\n"
    "the structural summing matrix S. Each merge (a, b, height, size) creates\n"
    "an internal node whose children are clusters a and b.\n"
    "\n"
    "Args:\n"
    "    merges: List of (cluster_a, cluster_b, height, size) merge operations.\n"
    "    n_leaves: Number of leaf (bottom-level) nodes.\n"
    "\n"
    "Returns:\n"
    "    numpy.ndarray: Summing matrix with shape (n_total, n_leaves), where\n"
    "        n_total = n_leaves + len(merges)."};

}  // namespace tavrel
