#include "tavrel/src/lib/community.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "morva/src/community/graph.h"
#include "morva/src/community/label_prop.h"
#include "morva/src/community/leiden.h"
#include "morva/src/community/louvain.h"
#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/numpy.h"

namespace tavrel {

namespace {

using morva::WeightedEdge;
using morva::WeightedGraph;

// A sequence of (source, target, weight) tuples.
std::vector<WeightedEdge> to_edge_list(PyObject* object) {
    check_sequence(object);
    std::vector<WeightedEdge> edges;
    edges.reserve(reserve_hint(object));
    for_each_item(object, [&](PyObject* item) {
        PyObject* const* fields = tuple_items(item, 3);
        const std::uint64_t source = to_u64(fields[0]);
        const std::uint64_t target = to_u64(fields[1]);
        edges.push_back({source, target, to_f64(fields[2])});
    });
    return edges;
}

// Refuses an edge list that cannot become a graph of n_nodes nodes: an endpoint not below n_nodes
// (the first such edge is named), or more nodes or edges than the graph can hold.
void check_edges(const std::vector<WeightedEdge>& edges, std::uint64_t n_nodes) {
    for (const auto& e : edges) {
        if (e.source >= n_nodes || e.target >= n_nodes) {
            raise_value_error("edge (" + std::to_string(e.source) + ", " + std::to_string(e.target) +
                              ") exceeds n_nodes=" + std::to_string(n_nodes));
        }
    }
    if (n_nodes >= WeightedGraph::kMaxCount) {
        raise_value_error("n_nodes=" + std::to_string(n_nodes) + " exceeds the largest supported node count (" +
                          std::to_string(WeightedGraph::kMaxCount - 1) + ")");
    }
    if (edges.size() > WeightedGraph::kMaxCount) {
        raise_value_error(std::to_string(edges.size()) + " edges exceed the largest supported edge count (" +
                          std::to_string(WeightedGraph::kMaxCount) + ")");
    }
}

// The graph of n_nodes nodes and the given edges, weights narrowed to float32; check_edges() has
// passed. The edge list is freed once the graph holds its edges.
WeightedGraph build_graph(std::vector<WeightedEdge>&& edges, std::uint64_t n_nodes) {
    WeightedGraph graph;
    graph.add_nodes(n_nodes);
    graph.reserve_edges(edges.size());
    for (const auto& e : edges) {
        graph.add_edge(static_cast<WeightedGraph::Index>(e.source), static_cast<WeightedGraph::Index>(e.target),
                       static_cast<float>(e.weight));
    }
    std::vector<WeightedEdge>().swap(edges);
    return graph;
}

// Every endpoint is checked before anything is built.
WeightedGraph edges_to_ungraph(std::vector<WeightedEdge>&& edges, std::uint64_t n_nodes) {
    check_edges(edges, n_nodes);
    return build_graph(std::move(edges), n_nodes);
}

// A NaN or infinite weight, or one beyond the float32 range, would make every Leiden gain NaN and
// the result a silent identity labelling, so such an edge is refused. Returns the first one's index.
std::optional<std::size_t> first_non_finite_weight(const std::vector<WeightedEdge>& edges) {
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (!std::isfinite(static_cast<float>(edges[i].weight))) return i;
    }
    return std::nullopt;
}

[[noreturn]] void raise_non_finite_weight(const WeightedEdge& edge) {
    char* text = PyOS_double_to_string(edge.weight, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw PyErrorSet{};
    const std::string weight(text);
    PyMem_Free(text);
    raise_value_error("edge (" + std::to_string(edge.source) + ", " + std::to_string(edge.target) +
                      ") has weight " + weight + "; weights must be finite and within the float32 range");
}

const Signature leiden_signature{"leiden()", {"edges", "n_nodes", "resolution", "seed"}, 2};

PyObject* leiden(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<4> arguments(leiden_signature, args, nargs, kwnames);
        auto edges = convert_arg("edges", [&] { return to_edge_list(arguments[0]); });
        const auto n_nodes = convert_arg("n_nodes", [&] { return to_u64(arguments[1]); });
        const double resolution =
            arguments[2] ? convert_arg("resolution", [&] { return to_f64(arguments[2]); }) : 1.0;
        // The detector is deterministic; a seed is still checked so that a bad one is reported.
        if (arguments[3] && arguments[3] != Py_None) {
            (void)convert_arg("seed", [&] { return to_u64(arguments[3]); });
        }

        // The weights are checked after the edge checks and before the graph is built, so a bad
        // weight costs no graph of n_nodes nodes (nor a MemoryError in place of its ValueError).
        check_edges(edges, n_nodes);
        if (const auto non_finite = first_non_finite_weight(edges)) raise_non_finite_weight(edges[*non_finite]);
        const WeightedGraph graph = build_graph(std::move(edges), n_nodes);
        const morva::Leiden config{resolution, 100};
        return labels_to_array(value_or_raise(config.detect_weighted(graph)));
    });
}

const Signature louvain_signature{"louvain()", {"edges", "n_nodes", "resolution"}, 2};

PyObject* louvain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<3> arguments(louvain_signature, args, nargs, kwnames);
        auto edges = convert_arg("edges", [&] { return to_edge_list(arguments[0]); });
        const auto n_nodes = convert_arg("n_nodes", [&] { return to_u64(arguments[1]); });
        const double resolution =
            arguments[2] ? convert_arg("resolution", [&] { return to_f64(arguments[2]); }) : 1.0;

        const WeightedGraph graph = edges_to_ungraph(std::move(edges), n_nodes);
        const morva::Louvain config{resolution, 100, 10, 1e-7};
        return labels_to_array(value_or_raise(config.detect(graph)));
    });
}

const Signature label_propagation_signature{"label_propagation()", {"edges", "n_nodes"}, 2};

PyObject* label_propagation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<2> arguments(label_propagation_signature, args, nargs, kwnames);
        auto edges = convert_arg("edges", [&] { return to_edge_list(arguments[0]); });
        const auto n_nodes = convert_arg("n_nodes", [&] { return to_u64(arguments[1]); });

        const WeightedGraph graph = edges_to_ungraph(std::move(edges), n_nodes);
        const morva::LabelPropagation config{100};
        return labels_to_array(value_or_raise(config.detect(graph)));
    });
}

}  // namespace

PyMethodDef leiden_def = {
    "leiden", as_cfunction(leiden),
    METH_FASTCALL | METH_KEYWORDS,
    "leiden(edges, n_nodes, resolution=1.0, seed=None)\n--\n\n"
    "Leiden community detection on a weighted undirected graph.\n"
    "\n"
    "Args:\n"
    "    edges: Edge list as [(source, target, weight), ...].\n"
    "    n_nodes: Total number of nodes.\n"
    "    resolution: Modularity resolution (default 1.0). Higher values\n"
    "        produce more communities.\n"
    "    seed: Random seed for reproducibility.\n"
    "\n"
    "Returns:\n"
    "    numpy.ndarray: Community assignment for each node, dtype int64."};

PyMethodDef louvain_def = {
    "louvain", as_cfunction(louvain),
    METH_FASTCALL | METH_KEYWORDS,
    "louvain(edges, n_nodes, resolution=1.0)\n--\n\n"
    "Louvain community detection on a weighted undirected graph.\n"
    "\n"
    "Args:\n"
    "    edges: Edge list as [(source, target, weight), ...].\n"
    "    n_nodes: Total number of nodes.\n"
    "    resolution: Modularity resolution (default 1.0). Higher values\n"
    "        produce more communities.\n"
    "\n"
    "Returns:\n"
    "    numpy.ndarray: Community assignment for each node, dtype int64."};

PyMethodDef label_propagation_def = {
    "label_propagation", as_cfunction(label_propagation),
    METH_FASTCALL | METH_KEYWORDS,
    "label_propagation(edges, n_nodes)\n--\n\n"
    "Label propagation community detection on a weighted undirected graph.\n"
    "\n"
    "Args:\n"
    "    edges: Edge list as [(source, target, weight), ...].\n"
    "    n_nodes: Total number of nodes.\n"
    "\n"
    "Returns:\n"
    "    numpy.ndarray: Community assignment for each node, dtype int64."};

}  // namespace tavrel
