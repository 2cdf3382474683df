#include "tavrel/src/lib/neighbours.h"

#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "morva/src/community/knn_graph.h"
#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/array_items.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/numpy.h"

namespace tavrel {

namespace {

using morva::EmbeddingRows;

// Element (i, j) is the T at byte offset i * stride0 + j * stride1 of the array's data: any layout,
// negative or zero strides and misaligned data included. Values are narrowed to float32 and written
// straight into the rows' storage.
template <class T>
EmbeddingRows copy_array_rows(PyArrayObject* array) {
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    const npy_intp row_stride = PyArray_STRIDE(array, 0);
    const npy_intp col_stride = PyArray_STRIDE(array, 1);
    const char* data = PyArray_BYTES(array);
    EmbeddingRows out(rows, cols);
    // Rows of length 0 hold nothing to copy (and a broadcast array may have very many of them).
    if (cols == 0) return out;
    // Rows whose values lie side by side are copied whole; any other layout value by value.
    const bool packed = std::is_same_v<T, float> && col_stride == static_cast<npy_intp>(sizeof(float));
    for (std::size_t i = 0; i < rows; ++i) {
        const std::span<float> row = out.row_values(i);
        const npy_intp row_offset = static_cast<npy_intp>(i) * row_stride;
        if (packed) {
            std::memcpy(row.data(), data + row_offset, cols * sizeof(float));
        } else {
            for (std::size_t j = 0; j < cols; ++j) {
                row[j] = static_cast<float>(read_unaligned<T>(data, row_offset + static_cast<npy_intp>(j) * col_stride));
            }
        }
    }
    return out;
}

// An array that misses the native paths, read value by value as any sequence of rows is, straight into
// the rows' storage; rows without values are all there is of them.
EmbeddingRows read_array_rows(PyObject* array, const ItemGrid& grid) {
    if (grid.cols == 0) return EmbeddingRows(grid.rows, 0);
    EmbeddingRows out;
    read_array_items<2>(
        array, grid, [](PyObject* item) { return static_cast<float>(to_f64(item)); },
        [&] { out = EmbeddingRows(grid.rows, grid.cols); },
        [&](std::size_t i, std::size_t j, float value) { out.row_values(i)[j] = value; });
    return out;
}

// A float32 or float64 two-dimensional array, or else a sequence of sequences of floats; texts are
// refused at both levels. Row lengths are left to the library to compare.
EmbeddingRows to_embedding_rows(PyObject* object) {
    if (PyArrayObject* array = as_array_of(object, NPY_FLOAT32, 2)) return copy_array_rows<float>(array);
    if (PyArrayObject* array = as_array_of(object, NPY_FLOAT64, 2)) return copy_array_rows<double>(array);
    if (const auto grid = array_item_grid(object, 2)) return read_array_rows(object, *grid);

    check_sequence(object);
    EmbeddingRows out;
    for_each_item(object, [&](PyObject* row) {
        for_each_item(row, [&](PyObject* value) { out.push_value(static_cast<float>(to_f64(value))); });
        out.end_row();
    });
    return out;
}

// The graph's edges, in edge order, as a list of (source, target, weight) tuples.
PyObject* edges_to_list(const morva::WeightedGraph& graph) {
    const auto edges = graph.edges();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(edges.size())));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        Ref source = check(PyLong_FromUnsignedLong(edges[i].source));
        Ref target = check(PyLong_FromUnsignedLong(edges[i].target));
        Ref weight = check(PyFloat_FromDouble(edges[i].weight));
        Ref tuple = check(PyTuple_New(3));
        PyTuple_SET_ITEM(tuple.get(), 0, source.release());
        PyTuple_SET_ITEM(tuple.get(), 1, target.release());
        PyTuple_SET_ITEM(tuple.get(), 2, weight.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
    }
    return list.release();
}

const Signature knn_graph_signature{"knn_graph()", {"embeddings", "k"}, 1};

PyObject* knn_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<2> arguments(knn_graph_signature, args, nargs, kwnames);
        // k first, so that a bad k is reported even when the embeddings are bad too.
        const std::uint64_t k = arguments[1] ? convert_arg("k", [&] { return to_u64(arguments[1]); }) : 10;
        EmbeddingRows rows = to_embedding_rows(arguments[0]);
        // The rows move into the library call and are freed before the edge list is made.
        morva::WeightedGraph graph = value_or_raise(morva::knn_graph_from_embeddings(std::move(rows), k));
        return edges_to_list(graph);
    });
}

}  // namespace

PyMethodDef knn_graph_def = {
    "knn_graph", as_cfunction(knn_graph),
    METH_FASTCALL | METH_KEYWORDS,
    "knn_graph(embeddings, k=10)\n--\n\n"
    "Build a k-nearest-neighbor graph from embeddings.\n"
    "\n"
    "Uses HNSW for approximate nearest neighbor search. The resulting edge\n"
    "list can be passed directly to leiden/louvain/label_propagation.\n"
    "\n"
    "Args:\n"
    "    embeddings: 2D array of shape (n, dim), dtype float32. Each row is\n"
    "        an embedding vector. Accepts numpy ndarray or list[list[float]].\n"
    "    k: Number of neighbors per node (default 10).\n"
    "\n"
    "Returns:\n"
    "    list[tuple[int, int, float]]: Edge list as (source, target, weight).\n"
    "        Weights are similarity scores (higher = more similar)."};

}  // namespace tavrel
