#include "tavrel/src/lib/community.h"

#include <string>
#include <vector>

#include "morva/src/community/graph.h"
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

// Builds the graph of n_nodes nodes and the given edges, weights narrowed to float32. Every endpoint
// is checked before anything is built.
WeightedGraph edges_to_ungraph(std::vector<WeightedEdge>&& edges, std::uint64_t n_nodes) {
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

}  // namespace

PyMethodDef louvain_def = {
    "louvain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(louvain)),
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

}  // namespace tavrel
