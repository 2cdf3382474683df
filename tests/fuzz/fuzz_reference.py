"""Plain-Python reference computations that the harnesses compare results with.

Each is written from the documented behaviour, not from the C++ code, and kept slow and obvious.
"""
import ctypes
import math
from collections import Counter

MAX_FINITE = 1.7976931348623157e308


class MustRaise(Exception):
    """The input breaks a precondition that the call has to refuse with an exception."""


def compact(values):
    order = {value: position for position, value in enumerate(sorted(set(values)))}
    return [order[value] for value in values]


def _has_cycle(parent):
    for start in range(len(parent)):
        seen = set()
        node = start
        while parent[node] != node:
            if node in seen:
                return True
            seen.add(node)
            node = parent[node]
    return False


def cut_at_distance(merges, n, threshold):
    """(labels, cycle_anywhere): raises MustRaise when a cut reaches a missing id or a circle."""
    parent = list(range(2 * n))

    def root(x):
        steps = 0
        while parent[x] != x:
            x = parent[x]
            steps += 1
            if steps > len(parent):
                raise MustRaise("circle")
        return x

    for t, (a, b, distance, _size) in enumerate(merges):
        if distance > threshold:
            break
        if a >= len(parent) or b >= len(parent):
            raise MustRaise("id %d or %d beyond %d" % (a, b, len(parent)))
        ra, rb = root(a), root(b)
        new = n + t
        if new >= len(parent):
            parent.extend(range(len(parent), new + 1))
        for x in (ra, rb, a, b):
            parent[x] = new
    labels = compact([root(i) for i in range(n)])
    return labels, _has_cycle(parent)


def cut_to_k(merges, n, k):
    if k == 0 or k > n:
        return list(range(n)), False
    if n - k >= len(merges):
        threshold = MAX_FINITE
    elif k == n:
        threshold = 0.0
    else:
        threshold = merges[n - k - 1][2]
    return cut_at_distance(merges, n, threshold)


def summing_matrix_from_tree(merges, n_leaves):
    """(rows, cycle_anywhere): raises MustRaise for an id beyond the tree or a walk in a circle."""
    n_total = n_leaves + len(merges)
    if n_total > 2**31:
        raise MustRaise("too many nodes")
    parent = [-1] * n_total
    for t, (a, b, _distance, _size) in enumerate(merges):
        if a >= n_total or b >= n_total:
            raise MustRaise("id beyond the tree")
        parent[a] = n_leaves + t
        parent[b] = n_leaves + t
    rows = [[0.0] * n_leaves for _ in range(n_total)]
    for j in range(n_leaves):
        node, steps = j, 0
        while True:
            rows[node][j] = 1.0
            p = parent[node]
            if p < 0 or p >= n_total:
                break
            node = p
            steps += 1
            if steps > n_total:
                raise MustRaise("circle")
    cycle = False
    for start in range(n_total):
        node, steps = start, 0
        while parent[node] >= 0:
            node = parent[node]
            steps += 1
            if steps > n_total:
                cycle = True
                break
        if cycle:
            break
    return rows, cycle


def _comb2(m):
    return float(m * (m - 1) // 2) if m >= 2 else 0.0


def _entropy(counts, n):
    return -sum((c / n) * math.log(c / n) for c in counts if c)


def _conditional_entropy(a, b):
    n = len(a)
    joint = Counter(zip(a, b))
    by_b = Counter(b)
    total = 0.0
    for y, n_y in by_b.items():
        h = -sum((c / n_y) * math.log(c / n_y) for (x, yy), c in joint.items() if yy == y)
        total += (n_y / n) * h
    return _entropy(Counter(a).values(), n), total


def homogeneity(t, p):
    if len(t) != len(p) or not t:
        return 0.0
    h, hc = _conditional_entropy(t, p)
    return 1.0 if h < 1e-10 else 1 - hc / h


def completeness(t, p):
    if len(t) != len(p) or not t:
        return 0.0
    h, hc = _conditional_entropy(p, t)
    return 1.0 if h < 1e-10 else 1 - hc / h


def v_measure(t, p):
    if len(t) != len(p) or not t:
        return 0.0
    h, c = homogeneity(t, p), completeness(t, p)
    return 0.0 if h + c < 1e-10 else (2 * h * c) / (h + c)


def ari(t, p):
    if len(t) != len(p) or not t:
        return 0.0
    n = len(t)
    index = sum(_comb2(c) for c in Counter(zip(t, p)).values())
    rows = sum(_comb2(c) for c in Counter(t).values())
    cols = sum(_comb2(c) for c in Counter(p).values())
    with_pairs = _comb2(n)
    if n == 1:
        return 1.0  # one item: the partitions are identical
    expected = rows * cols / with_pairs
    den = (rows + cols) * 0.5 - expected
    if abs(den) < 1e-10:
        return 1.0
    return (index - expected) / den


def nmi(t, p):
    if len(t) != len(p) or not t:
        return 0.0
    n = len(t)
    ct, cp = Counter(t), Counter(p)
    h_true, h_pred = _entropy(ct.values(), n), _entropy(cp.values(), n)
    mi = sum((c / n) * math.log((c / n) / ((ct[x] / n) * (cp[y] / n))) for (x, y), c in Counter(zip(t, p)).items())
    return (2 * mi) / (h_true + h_pred) if h_true + h_pred > 0 else 1.0


def purity(t, p):
    if len(t) != len(p) or not t:
        return 0.0
    best = Counter()
    for (x, _y), c in Counter(zip(t, p)).items():
        best[x] = max(best[x], c)
    return sum(best.values()) / len(t)


def fowlkes_mallows(t, p):
    if len(t) != len(p) or len(t) < 2:
        return 0.0
    tp = fn = fp = 0
    for i in range(len(t)):
        for j in range(i + 1, len(t)):
            same_t, same_p = t[i] == t[j], p[i] == p[j]
            tp += same_t and same_p
            fn += same_t and not same_p
            fp += same_p and not same_t
    recall = tp / (tp + fn) if tp + fn else 0.0
    precision = tp / (tp + fp) if tp + fp else 0.0
    return math.sqrt(recall * precision)


SCORES = {"ari": ari, "nmi": nmi, "purity": purity, "v_measure": v_measure, "homogeneity": homogeneity,
          "completeness": completeness, "fowlkes_mallows": fowlkes_mallows}


def close(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


# The interpreter's own conversions, called through its C API so that their messages are exact.
_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.argtypes, _as_double.restype = [ctypes.py_object], ctypes.c_double
_index = ctypes.pythonapi.PyNumber_Index
_index.argtypes, _index.restype = [ctypes.py_object], ctypes.py_object
_as_u64 = ctypes.pythonapi.PyLong_AsUnsignedLongLong
_as_u64.argtypes, _as_u64.restype = [ctypes.py_object], ctypes.c_ulonglong


def convert_scalar(kind, parameter, value):
    """(converted value, None) or (None, (exception type, message)) for an integer ("u64") or
    float ("f64") parameter: the interpreter's error, an exact TypeError reworded with the name."""
    try:
        if kind == "u64":
            converted = _as_u64(value if isinstance(value, int) else _index(value))
        else:
            converted = value if type(value) is float else _as_double(value)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        if type(error) is TypeError:
            return None, (TypeError, "argument '%s': %s" % (parameter, error))
        return None, (type(error), str(error))
    return converted, None


def same_error(error, expected):
    return type(error) is expected[0] and str(error) == expected[1]
