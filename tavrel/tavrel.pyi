# Type stubs of the extension module: every function and class it registers, with the parameter
# names and defaults of their text signatures. Parameters are as wide as the calls accept: integers
# through their index (NumPy integers too), floats through their float conversion, and vectors, label
# vectors and matrix rows as lists, tuples, NumPy arrays or array-likes with item access (a pandas
# Series), all of which the module reads item by item where they are not arrays of its own types.
from collections.abc import Iterator, Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "__version__",
    "reconcile",
    "simple_star_matrix",
    "summing_matrix_from_tree",
    "Dendrogram",
    "HierarchicalConformal",
    "leiden",
    "louvain",
    "label_propagation",
    "knn_graph",
    "nmi",
    "ari",
    "v_measure",
    "purity",
    "homogeneity",
    "completeness",
    "fowlkes_mallows",
]

_T_co = TypeVar("_T_co", covariant=True)
_ScalarT_co = TypeVar("_ScalarT_co", bound=np.generic, covariant=True)

# An array-like that the module reads as a sequence of _T_co: it has item access and iterates its
# values (a pandas Series does). Its __array__ gives the scalar type it holds, so that a NumPy array
# of floats does not pass for labels. A dict has no __array__, and the module refuses dicts.
class _ArraySequence(Protocol[_T_co, _ScalarT_co]):
    def __array__(self) -> np.ndarray[Any, np.dtype[_ScalarT_co]]: ...
    def __getitem__(self, key: int, /) -> Any: ...
    def __iter__(self) -> Iterator[_T_co]: ...

_Int: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Edges: TypeAlias = Sequence[tuple[_Int, _Int, _Float]]
_Merges: TypeAlias = Sequence[tuple[_Int, _Int, _Float, _Int]]
_Vector: TypeAlias = npt.NDArray[Any] | Sequence[_Float] | _ArraySequence[_Float, Any]
# A matrix is an array or a sequence of rows; a pandas DataFrame is neither (it iterates its column
# names), and the module refuses it.
_Matrix: TypeAlias = npt.NDArray[Any] | Sequence[_Vector]
# Boolean and floating-point arrays are refused: their items have no integer index.
_Labels: TypeAlias = npt.NDArray[np.integer[Any]] | Sequence[_Int] | _ArraySequence[_Int, np.integer[Any]]

__version__: str

def reconcile(
    summing_matrix: _Matrix,
    base_forecasts: _Vector,
    method: str = "ols",
    weights: _Vector | None = None,
    covariance: _Matrix | None = None,
) -> npt.NDArray[np.float64]: ...
def simple_star_matrix(n_leaves: _Int) -> npt.NDArray[np.float64]: ...
def summing_matrix_from_tree(merges: _Merges, n_leaves: _Int) -> npt.NDArray[np.float64]: ...
@final
class Dendrogram:
    def __new__(cls, merges: _Merges, n_items: _Int) -> Dendrogram: ...
    def cut_at_distance(self, threshold: _Float) -> npt.NDArray[np.int64]: ...
    def cut_to_k(self, k: _Int) -> npt.NDArray[np.int64]: ...
    def distances(self) -> npt.NDArray[np.float64]: ...
    @property
    def n_items(self) -> int: ...
    @property
    def n_merges(self) -> int: ...
    def __len__(self) -> int: ...

@final
class HierarchicalConformal:
    def __new__(cls, summing_matrix: _Matrix, method: str = "ols") -> HierarchicalConformal: ...
    def calibrate(self, y_calib: _Matrix, y_hat_calib: _Matrix, alpha: _Float) -> None: ...
    def predict(self, y_hat: _Vector) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

def leiden(
    edges: _Edges, n_nodes: _Int, resolution: _Float = 1.0, seed: _Int | None = None
) -> npt.NDArray[np.int64]: ...
def louvain(edges: _Edges, n_nodes: _Int, resolution: _Float = 1.0) -> npt.NDArray[np.int64]: ...
def label_propagation(edges: _Edges, n_nodes: _Int) -> npt.NDArray[np.int64]: ...
def knn_graph(embeddings: _Matrix, k: _Int = 10) -> list[tuple[int, int, float]]: ...
def nmi(labels_true: _Labels, labels_pred: _Labels) -> float: ...
def ari(labels_true: _Labels, labels_pred: _Labels) -> float: ...
def v_measure(labels_true: _Labels, labels_pred: _Labels) -> float: ...
def purity(labels_true: _Labels, labels_pred: _Labels) -> float: ...
def homogeneity(labels_true: _Labels, labels_pred: _Labels) -> float: ...
def completeness(labels_true: _Labels, labels_pred: _Labels) -> float: ...
def fowlkes_mallows(labels_true: _Labels, labels_pred: _Labels) -> float: ...
