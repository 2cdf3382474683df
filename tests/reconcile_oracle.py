"""Exact answers for forecast reconciliation, a generator of systems to judge, and the verdict on one call.

Shared by tests/test_reconcile_exact.py and bench/reconcile_accuracy.py (which puts this folder on
sys.path).

The exact answer. Every float64 is a rational number, so the reconciled forecasts of the inputs as
given, y~ = S x with [W S; S^T 0][r; x] = [y; 0] (W the identity, diag(weights) or the covariance),
are rational too. They are computed in integers through the null space of S^T: with U a basis of it
(U^T S = 0) and W symmetric positive definite, r = W^-1 (y - y~) lies in range(U), so r = U z, and
y~ in range(S) means U^T y~ = 0, hence

    (U^T W U) z = U^T y,   y~ = y - W U z.

This is the KKT solution itself (no rounding anywhere), it needs no inverse of W, and it holds for a
rank-deficient S too, whose y~ (the W-projection onto range(S)) is still unique. Where every bottom
series has a unit row (stars, trees, forests, unit rows under integer aggregates) U is read off S:
u_i = e_i - sum_j S[i, j] e_(unit row of j) for every other row i. Otherwise U comes from an exact
row reduction of S^T, which also gives the exact rank of S. `textbook_answer` computes
S (S^T W^-1 S)^-1 S^T W^-1 y in Fractions for cross-checking the two.

The verdict on a returned answer a, with e the exact answer:
- correct: max_i |a_i - e_i| <= 1e-12 max_i |e_i| + 2^-1074. The second term is one unit of the
  subnormal spacing: an exact answer below the normal range cannot be represented more closely than
  that. An exact answer of all zeros therefore needs an answer of zeros (or single subnormal units):
  the rule is relative to the answer, so it has no other scale to take.
- wrong: returned (finite or not) and not correct.
- incoherent, counted within wrong: a non-finite entry, or a Euclidean distance from range(S) above
  1e-12 ||a||_2, evaluated exactly as (U^T a)^T (U^T U)^-1 (U^T a).
- refused: RuntimeError or ValueError; the kind is read from the message. "has rank r of n" is
  truthful only when the matrix it names is exactly singular: the covariance (never, since every
  generated covariance is checked to be exactly positive definite) or S^T W^-1 S (exactly when
  rank(S) < n, W being positive definite).
- crashed: any other exception.
HierarchicalConformal's calibration reconciles several columns together, but shows only the largest
Euclidean error among them (as its half-width): see judge_calibration.
"""
import math
import re
import time
from dataclasses import dataclass, field, replace

import numpy as np

TOLERANCE_DIGITS = 12                       # a correct answer is within 10^-12 of the exact one
SUBNORMAL_UNIT_SHIFT = 1074                 # 2^-1074, the smallest subnormal double


def _scaled_ints(values):
    """Integers v_i and a shift e with values[i] == v_i * 2^-e exactly (one shift for all)."""
    pairs = [float(v).as_integer_ratio() for v in values]
    shift = max((den.bit_length() - 1 for _, den in pairs), default=0)
    return [num << (shift - (den.bit_length() - 1)) for num, den in pairs], shift


def _scaled_matrix(rows):
    flat, shift = _scaled_ints([v for row in rows for v in row])
    width = len(rows[0]) if rows else 0
    return [flat[i * width:(i + 1) * width] for i in range(len(rows))], shift


def _strip_twos(row):
    """The row divided by the largest power of two that divides all its entries (the solution of a
    system does not change when one of its equations is scaled)."""
    bits = min(((v & -v).bit_length() - 1 for v in row if v), default=0)
    return [v >> bits for v in row] if bits else row


def solve_integer(a, b):
    """(p, d) with a (p / d) = b, p integers and d > 0, by fraction-free (Bareiss) elimination; None
    when a is singular."""
    solved = solve_integer_columns(a, [b])
    return None if solved is None else (solved[0][0], solved[1])


def solve_integer_columns(a, columns):
    """([p_1, p_2, ...], d) with a (p_k / d) = columns[k], by Bareiss elimination (every division
    exact); None when a is singular. Scaling an equation by a power of two first keeps the numbers
    small without changing the solutions."""
    n, h = len(a), len(columns)
    rows = [_strip_twos(list(row) + [col[i] for col in columns]) for i, row in enumerate(a)]
    width = n + h
    previous = 1
    for k in range(n):
        pivot = next((r for r in range(k, n) if rows[r][k] != 0), None)
        if pivot is None:
            return None
        rows[k], rows[pivot] = rows[pivot], rows[k]
        pk = rows[k]
        akk = pk[k]
        for r in range(k + 1, n):
            rr = rows[r]
            ark = rr[k]
            # Columns before k are zero in both rows and stay so.
            if ark == 0:
                tail = [(rr[j] * akk) // previous for j in range(k + 1, width)]
            else:
                tail = [(rr[j] * akk - ark * pk[j]) // previous for j in range(k + 1, width)]
            rows[r] = [0] * (k + 1) + tail
        previous = akk
    det = rows[n - 1][n - 1] if n else 1
    sign = -1 if det < 0 else 1
    solutions = []
    for c in range(n, width):
        # det x is an integer vector (Cramer), so every division below is exact.
        solution = [0] * n
        for i in range(n - 1, -1, -1):
            row = rows[i]
            total = det * row[c] - sum(row[j] * solution[j] for j in range(i + 1, n))
            solution[i] = total // row[i]
        solutions.append([sign * v for v in solution])
    return solutions, sign * det


def integer_echelon(rows, m):
    """(pivot rows, pivot columns) of integer rows of length m: the original indices of a maximal set
    of independent rows and the columns of their pivots, by fraction-free elimination."""
    work = [(index, list(row)) for index, row in enumerate(rows)]
    pivot_rows, pivot_columns = [], []
    previous, k = 1, 0
    for c in range(m):
        p = next((r for r in range(k, len(work)) if work[r][1][c] != 0), None)
        if p is None:
            continue
        work[k], work[p] = work[p], work[k]
        pk = work[k][1]
        akk = pk[c]
        for r in range(k + 1, len(work)):
            index, rr = work[r]
            work[r] = (index, [(rr[j] * akk - rr[c] * pk[j]) // previous for j in range(m)])
        previous = akk
        pivot_rows.append(work[k][0])
        pivot_columns.append(c)
        k += 1
        if k == len(work):
            break
    return pivot_rows, pivot_columns


def leading_minors_positive(c_int):
    """Sylvester's test on an integer symmetric matrix: every leading principal minor positive
    (Bareiss elimination without row exchanges yields them as its pivots)."""
    n = len(c_int)
    rows = [list(row) for row in c_int]
    previous = 1
    for k in range(n):
        akk = rows[k][k]
        if akk <= 0:
            return False
        pk = rows[k]
        for r in range(k + 1, n):
            rr, ark = rows[r], rows[r][k]
            rows[r] = [0] * (k + 1) + [(rr[j] * akk - ark * pk[j]) // previous for j in range(k + 1, n)]
        previous = akk
    return True


def unit_rows(s):
    """For every column j a row of S equal to e_j (the first such), or None when some column has none."""
    m, n = s.shape
    chosen = []
    for j in range(n):
        found = None
        for i in range(m):
            if s[i, j] == 1.0 and np.count_nonzero(s[i]) == 1:
                found = i
                break
        if found is None:
            return None
        chosen.append(found)
    return chosen


def unit_row_null_space(s, units):
    """U read off an S with a unit row for every column: u_i = e_i - sum_j S[i, j] e_(units[j]) for
    every other row i, each scaled to integers."""
    m, n = s.shape
    unit_set = set(units)
    columns = []
    for i in range(m):
        if i in unit_set:
            continue
        entries = {i: 1.0}
        for j in range(n):
            if s[i, j] != 0.0:
                entries[units[j]] = -float(s[i, j])   # units[j] differ from each other and from i
        ints, _ = _scaled_ints(list(entries.values()))
        column = [0] * m
        for index, value in zip(entries, ints):
            column[index] = value
        columns.append(column)
    return columns


def integer_columns(s):
    """The columns of S, each scaled to integers by a power of two of its own (which changes neither
    range(S) nor the null space of S^T)."""
    return [_scaled_ints(s[:, j].tolist())[0] for j in range(s.shape[1])]


def echelon_null_space(rows, independent, pivots, m):
    """U from the rows of S^T and their echelon data: a regular square block B of S^T (independent
    rows R, pivot columns P); each other column f gives the null vector u with u_f = d, u_P = -p
    where B (p / d) = S^T[R, f], and u zero elsewhere."""
    free = [c for c in range(m) if c not in set(pivots)]
    if not free:
        return []
    if not pivots:
        return [[int(i == f) for i in range(m)] for f in free]
    block = [[rows[j][c] for c in pivots] for j in independent]
    solved, d = solve_integer_columns(block, [[rows[j][f] for j in independent] for f in free])
    columns = []
    for f, p in zip(free, solved):
        column = [0] * m
        column[f] = d
        for c, v in zip(pivots, p):
            column[c] = -v
        common = math.gcd(*column)                # any multiple spans the same line: keep it small
        columns.append([v // common for v in column])
    return columns


@dataclass
class Exact:
    numerators: list      # y~_i = numerators[i] / denominator exactly
    denominator: int      # > 0
    rank: int             # the exact rank of S
    null_space: object    # integer basis of the null space of S^T as columns, or a function giving it

    @property
    def u(self):
        if callable(self.null_space):
            self.null_space = self.null_space()
        return self.null_space

    @property
    def zero(self):
        return not any(self.numerators)

    @property
    def beyond_range(self):
        """Whether some value rounds beyond the largest double: then only a refusal is right."""
        return not all(math.isfinite(v) for v in self.as_floats())

    def as_floats(self):
        """Each value rounded to the nearest double (an infinity beyond the range)."""
        out = []
        for n in self.numerators:
            try:
                out.append(n / self.denominator)
            except OverflowError:
                out.append(math.inf if n > 0 else -math.inf)
        return out


def _w_times(system, columns):
    """W v for integer columns v, as integer columns together with the shift of W: W v = out 2^-shift."""
    if system.method == "ols":
        return columns, 0
    if system.covariance is None:
        w, shift = _scaled_ints(system.weights)
        return [[wi * vi for wi, vi in zip(w, col)] for col in columns], shift
    c, shift = _scaled_matrix(system.covariance.tolist())
    return [[sum(cij * vj for cij, vj in zip(row, col) if vj) for row in c] for col in columns], shift


def weight_is_spd(system):
    if system.method == "ols":
        return True
    if system.covariance is None:
        return all(w > 0 for w in system.weights)
    c = system.covariance
    if not np.array_equal(c, c.T):
        return False
    if np.count_nonzero(c - np.diag(np.diag(c))) == 0:
        return bool(np.all(np.diag(c) > 0))
    c_int, _ = _scaled_matrix(c.tolist())
    return leading_minors_positive(c_int)


def _diagonal_of_w(system):
    """The diagonal of W when W is diagonal (OLS, WLS, a diagonal covariance), else None."""
    if system.method == "ols":
        return [1.0] * len(system.s)
    if system.covariance is None:
        return list(system.weights)
    c = system.covariance
    return np.diag(c).tolist() if np.count_nonzero(c - np.diag(np.diag(c))) == 0 else None


def exact_answer(system):
    """The exact reconciled forecasts of a system, as an Exact; None when W is not exactly SPD (never
    for generated systems). Of the two exact routes the one with the smaller system is taken: the
    null space, q = m - rank(S) unknowns, or the normal equations, n unknowns (diagonal W and S of
    full column rank only, where S^T W^-1 S is regular)."""
    if not weight_is_spd(system):
        return None
    s = system.s
    m, n = s.shape
    units = unit_rows(s)
    if units is not None:
        rank, rows, echelon = n, None, None
    else:
        rows = integer_columns(s)
        independent, pivots = integer_echelon(rows, m)
        rank, echelon = len(pivots), (independent, pivots)
    diagonal = _diagonal_of_w(system)
    if diagonal is not None and rank == n and n < m - rank:
        if rows is None:
            rows = integer_columns(s)
            null_space = lambda: unit_row_null_space(s, units)  # noqa: E731
        else:
            null_space = lambda: echelon_null_space(rows, *echelon, m)  # noqa: E731
        numerators, denominator = _normal_route(rows, system.y, diagonal)
        return Exact(numerators, denominator, rank, null_space)
    u = unit_row_null_space(s, units) if units is not None else echelon_null_space(rows, *echelon, m)
    numerators, denominator = _null_space_route(system, u)
    return Exact(numerators, denominator, rank, u)


def _null_space_route(system, u):
    """(U^T W U) z = U^T y and y~ = y - W U z. With W U = wu 2^-w and U integer: U^T W U = M 2^-w and
    U^T y = t 2^-y_shift, so z = M^-1 t 2^(w - y_shift) and y~ = (y_int - wu M^-1 t) 2^-y_shift."""
    y_int, y_shift = _scaled_ints(system.y.tolist())
    if not u:
        return y_int, 1 << y_shift
    wu, _ = _w_times(system, u)
    m_int = [[sum(a * b for a, b in zip(ui, wuj) if a) for wuj in wu] for ui in u]
    t_int = [sum(a * b for a, b in zip(ui, y_int) if a) for ui in u]
    p, d = solve_integer(m_int, t_int)            # U^T W U is positive definite
    return [yi * d - sum(wu[j][i] * p[j] for j in range(len(u)) if p[j]) for i, yi in enumerate(y_int)], d << y_shift


def _normal_route(columns, y, diagonal):
    """(S^T W^-1 S) x = S^T W^-1 y and y~ = S x, for integer columns of S (scaled ones give the same
    y~). With w_k = num_k / den_k and L the least common multiple of the num_k, W^-1 = diag(v) / L
    for the integers v_k = den_k L / num_k; L cancels, and y = y_int 2^-y_shift."""
    pairs = [float(w).as_integer_ratio() for w in diagonal]
    common = math.lcm(*(num for num, _ in pairs))
    v = [den * (common // num) for num, den in pairs]
    y_int, y_shift = _scaled_ints(list(y))
    weighted = [[vk * ck for vk, ck in zip(v, col)] for col in columns]
    a = [[sum(x * z for x, z in zip(wi, cj) if x) for cj in columns] for wi in weighted]
    b = [sum(x * z for x, z in zip(wi, y_int) if x) for wi in weighted]
    p, d = solve_integer(a, b)                    # regular: S of full column rank, W^-1 positive
    m = len(y_int)
    return [sum(columns[j][i] * p[j] for j in range(len(columns)) if p[j]) for i in range(m)], d << y_shift


def solve_regular(a, b):
    """The solution X of the regular system a X = b over Fractions (b a list of rows), by Gauss-Jordan
    elimination."""
    rows = [list(row) + list(extra) for row, extra in zip(a, b)]
    k = len(a)
    for c in range(k):
        p = next(r for r in range(c, k) if rows[r][c] != 0)
        rows[c], rows[p] = rows[p], rows[c]
        for r in range(k):
            if r != c and rows[r][c] != 0:
                f = rows[r][c] / rows[c][c]
                rows[r] = [x - f * v for x, v in zip(rows[r], rows[c])]
    return [[v / rows[i][i] for v in rows[i][k:]] for i in range(k)]


def textbook_answer(system):
    """S (S^T W^-1 S)^-1 S^T W^-1 y in Fractions (full-rank S only): an independent cross-check."""
    from fractions import Fraction
    s = [[Fraction(v) for v in row] for row in system.s.tolist()]
    y = [Fraction(v) for v in system.y.tolist()]
    m, n = len(s), len(s[0])

    rhs = [row + [value] for row, value in zip(s, y)]
    if system.method == "ols":
        weighted = rhs
    elif system.covariance is None:
        weighted = [[v / Fraction(w) for v in row] for row, w in zip(rhs, system.weights)]
    else:
        c = [[Fraction(v) for v in row] for row in system.covariance.tolist()]
        weighted = solve_regular(c, rhs)
    a = [[sum(s[k][i] * weighted[k][j] for k in range(m)) for j in range(n + 1)] for i in range(n)]
    x = [row[0] for row in solve_regular([row[:n] for row in a], [[row[n]] for row in a])]
    return [sum(s[i][j] * x[j] for j in range(n)) for i in range(m)]


@dataclass
class System:
    s: np.ndarray
    y: np.ndarray
    method: str                      # "ols", "wls" or "mint"
    weights: list | None = None      # wls
    covariance: np.ndarray | None = None  # mint
    family: str = ""
    variant: str = ""                # "ols", "wls", "mint-diag", "mint-full"
    set: str = ""
    label: str = ""                  # how to rebuild it: set, seed, index, or a repro's name

    def kwargs(self):
        if self.method == "wls":
            return {"method": "wls", "weights": self.weights}
        if self.method == "mint":
            return {"method": "mint", "covariance": self.covariance}
        return {}

    def call_text(self):
        parts = [repr(self.s.tolist()), repr(self.y.tolist())]
        if self.method == "wls":
            parts += ['"wls"', "weights=" + repr(list(self.weights))]
        elif self.method == "mint":
            parts += ['"mint"', "covariance=" + repr(self.covariance.tolist())]
        return "reconcile(" + ", ".join(parts) + ")"


def _magnitudes(rng, size, low, high):
    """Random significands in [1, 2) times 2^e with e uniform in [low, high): built from uniform and
    integer draws only, so that every NumPy version draws the same values."""
    return np.ldexp(rng.uniform(1.0, 2.0, size), rng.integers(low, high, size))


LOG2_10 = math.log2(10.0)
# Binary exponents: 2^-1063 is about 1e-320, 2^997 about 1e300, 2^-997 about 1e-300.
HOSTILE_FORECAST_EXPONENTS = (-1063, 997)
HOSTILE_WEIGHT_EXPONENTS = (-997, 997)


def _hostile_window(rng, low, high):
    """The whole range half of the time, otherwise a random window of it (so that systems of every
    spread occur, not only the widest)."""
    if rng.random() < 0.5:
        return low, high
    width = int(rng.choice([4, 40, 200, 700]))
    start = int(rng.integers(low, max(low + 1, high - width)))
    return start, min(high, start + width)


def _forecasts(rng, m, kind):
    if kind == "ordinary":
        return rng.uniform(10.0, 1000.0, m)
    low, high = _hostile_window(rng, *HOSTILE_FORECAST_EXPONENTS)
    y = rng.choice([-1.0, 1.0], m) * _magnitudes(rng, m, low, high)
    y[rng.random(m) < 0.08] = 0.0
    return y


def _variances(rng, m, kind):
    if kind == "ordinary":
        decades = int(rng.choice([3, 6, 10]))
        bound = int(round(decades * LOG2_10))
        return _magnitudes(rng, m, -bound, bound)
    low, high = _hostile_window(rng, *HOSTILE_WEIGHT_EXPONENTS)
    return _magnitudes(rng, m, low, high)


def _correlation(rng, m):
    """A correlation matrix well inside the positive definite cone (its smallest eigenvalue is far
    above the rounding of the covariance built from it): constant, AR(1) or a random factor model."""
    kind = int(rng.integers(0, 4))
    if kind == 0:
        rho = rng.uniform(-0.9 / max(m - 1, 1), 0.95)
        return np.full((m, m), rho) + (1.0 - rho) * np.eye(m)
    if kind == 1:
        phi = float(rng.uniform(-0.95, 0.95))
        powers = [1.0]
        for _ in range(m):
            powers.append(powers[-1] * phi)         # products, not pow(): the same bits everywhere
        return np.array([[powers[abs(i - j)] for j in range(m)] for i in range(m)])
    factors = rng.uniform(-1.0, 1.0, (m, int(rng.integers(1, m + 1)))).tolist()
    nugget = [1.0, 0.1, 1e-3, 1e-6][int(rng.integers(0, 4))] if kind == 3 else rng.uniform(0.05, 1.0)
    # Correctly rounded sums instead of a BLAS product, whose order of additions varies by build.
    r = np.array([[math.fsum(a * b for a, b in zip(fi, fj)) for fj in factors] for fi in factors])
    r += nugget * np.eye(m)
    d = 1.0 / np.sqrt(np.diag(r))
    return r * d[:, None] * d[None, :]


def _symmetric(a):
    upper = np.triu(a)
    return upper + np.triu(a, 1).T


def _method(rng, kind, m):
    """(method, weights, covariance, variant): OLS, WLS, MinT with a diagonal or a full covariance."""
    draw = rng.random()
    if draw < 0.2:
        return "ols", None, None, "ols"
    variances = _variances(rng, m, kind)
    if draw < 0.5:
        return "wls", variances.tolist(), None, "wls"
    if draw < 0.65:
        return "mint", None, np.diag(variances), "mint-diag"
    root = np.sqrt(variances)
    covariance = _symmetric(_correlation(rng, m) * root[:, None] * root[None, :])
    return "mint", None, covariance, "mint-full"


# Families of summing matrices, each f(rng, kind) -> S with at most 12 rows.

MAX_SERIES = 12


def tree_matrix(parent, n_leaves):
    """The summing matrix of parent links (-1: no parent), rows in node order, leaves first."""
    s = np.zeros((len(parent), n_leaves))
    for leaf in range(n_leaves):
        node = leaf
        while node >= 0:
            s[node, leaf] = 1.0
            node = parent[node]
    return s


def _random_parents(rng, n_leaves, n_roots):
    clusters, parent = list(range(n_leaves)), [-1] * n_leaves
    while len(clusters) > n_roots:
        a, b = sorted(int(v) for v in rng.choice(len(clusters), 2, replace=False))
        node = len(parent)
        parent.append(-1)
        parent[clusters[a]] = parent[clusters[b]] = node
        clusters = clusters[:a] + clusters[a + 1:b] + clusters[b + 1:] + [node]
    return parent


def _prune_aggregates(rng, s, n_leaves, keep_at_most):
    """Drops random aggregate rows (a multi-way hierarchy results) until at most keep_at_most rows."""
    aggregates = list(range(n_leaves, len(s)))
    rng.shuffle(aggregates)
    drop = max(0, len(s) - keep_at_most)
    if rng.random() < 0.3:
        drop = max(drop, int(rng.integers(0, len(aggregates) + 1)))
    keep = sorted(set(range(len(s))) - set(aggregates[:drop]))
    return s[keep]


def family_star(rng, kind):
    n = int(rng.integers(1, MAX_SERIES))
    return np.vstack([np.ones(n), np.eye(n)])


def family_tree(rng, kind):
    n = int(rng.integers(2, 12))
    s = tree_matrix(_random_parents(rng, n, 1), n)
    return _prune_aggregates(rng, s, n, MAX_SERIES)


def family_forest(rng, kind):
    n = int(rng.integers(2, 12))
    roots = int(rng.integers(2, n + 1))
    s = tree_matrix(_random_parents(rng, n, roots), n)
    return _prune_aggregates(rng, s, n, MAX_SERIES)


def family_integer_aggregates(rng, kind):
    """Unit rows under aggregate rows of integers (zeros, negatives and large ones too)."""
    n = int(rng.integers(1, MAX_SERIES))
    k = int(rng.integers(1, MAX_SERIES - n + 1))
    top = int(rng.choice([2, 5, 100, 2**20]))
    a = rng.integers(-top // 2, top, (k, n)).astype(float)
    return np.vstack([a, np.eye(n)])


def family_scaled_aggregates(rng, kind):
    """Unit rows under aggregate rows whose entries are of any magnitude (hostile) or of 1e±3."""
    s = family_integer_aggregates(rng, kind)
    n = s.shape[1]
    k = len(s) - n
    low, high = (-1063, 997) if kind == "hostile" else (-10, 10)
    s[:k] = np.where(s[:k] != 0, np.sign(s[:k]) * _magnitudes(rng, (k, n), low, high), 0.0)
    return s


def family_dense_integer(rng, kind):
    """Small integer entries; a third of them made rank-deficient (a repeated column, a column that
    is an integer combination of others, a zero column, or more columns than rows)."""
    m = int(rng.integers(1, MAX_SERIES + 1))
    n = int(rng.integers(1, min(m, 6) + 1))
    top = int(rng.choice([1, 3, 9]))
    s = rng.integers(-top, top + 1, (m, n)).astype(float)
    if rng.random() < 1 / 3:
        how = int(rng.integers(0, 4))
        if how == 0 and n >= 2:
            s[:, -1] = s[:, 0]
        elif how == 1 and n >= 3:
            s[:, -1] = rng.integers(-2, 3) * s[:, 0] + rng.integers(-2, 3) * s[:, 1]
        elif how == 2:
            s[:, int(rng.integers(0, n))] = 0.0
        else:
            extra = rng.integers(-top, top + 1, (m, int(rng.integers(1, 3)))).astype(float)
            s = np.hstack([s, extra])
    return s


def family_dense_scaled(rng, kind):
    """Entries uniform in (-1, 1), each column times a magnitude (any magnitude when hostile); in
    half of the hostile systems every entry has a magnitude of its own instead."""
    m = int(rng.integers(1, MAX_SERIES + 1))
    n = int(rng.integers(1, min(m, 6) + 1))
    low, high = (-1063, 997) if kind == "hostile" else (-3, 3)
    shape = (m, n) if kind == "hostile" and rng.random() < 0.5 else n
    return rng.uniform(-1.0, 1.0, (m, n)) * _magnitudes(rng, shape, low, high)


def family_zero_rows(rng, kind):
    """Another family's matrix with one to three rows of zeros added (aggregates of nothing)."""
    base = FAMILIES[int(rng.integers(0, len(FAMILIES) - 1))][1](rng, kind)
    extra = int(rng.integers(1, 4))
    base = base[: max(1, MAX_SERIES - extra)] if len(base) + extra > MAX_SERIES else base
    return np.vstack([base, np.zeros((extra, base.shape[1]))])


FAMILIES = [
    ("star", family_star),
    ("tree", family_tree),
    ("forest", family_forest),
    ("integer aggregates", family_integer_aggregates),
    ("scaled aggregates", family_scaled_aggregates),
    ("dense integer", family_dense_integer),
    ("dense scaled", family_dense_scaled),
    ("zero rows", family_zero_rows),      # last: it draws from the ones before it
]
# Hostile systems only: forecasts whose answer is far smaller than they are (they nearly cancel).
CANCELLING = ("cancelling", None)
SET_FAMILIES = {"hostile": FAMILIES + [CANCELLING], "ordinary": FAMILIES}
SET_CODES = {"hostile": 1, "ordinary": 2}


def _cancelling(rng, system):
    """The forecasts less their exact answer (rounded: what reconciliation removes), plus 2^-k times
    that answer for k of 10 to 60: the new answer is about 2^-k of the forecasts."""
    from fractions import Fraction
    exact = exact_answer(system)
    answer = exact.as_floats()
    k = int(rng.integers(10, 61))
    try:
        removed = [float(Fraction(v) - Fraction(n, exact.denominator))
                   for v, n in zip(system.y.tolist(), exact.numerators)]
    except OverflowError:
        return system
    y = np.array(removed)
    if all(math.isfinite(v) for v in answer):
        y = y + np.ldexp(np.array(answer), -k)
    return with_forecasts(system, y)


def generate(kind, seed, index):
    """System `index` of the set `kind` ("hostile" or "ordinary") for `seed`: its own random stream,
    so that any one can be rebuilt alone. Families take turns; the rest is drawn."""
    rng = np.random.default_rng([seed, SET_CODES[kind], index])
    families = SET_FAMILIES[kind]
    family, build = families[index % len(families)]
    cancelling = build is None
    if cancelling:                                # over any other family's matrix
        build = FAMILIES[int(rng.integers(0, len(FAMILIES)))][1]
    s = build(rng, kind)
    if rng.random() < 0.3:                        # any row order
        s = s[rng.permutation(len(s))]
    if rng.random() < 0.2:                        # any column order
        s = s[:, rng.permutation(s.shape[1])]
    m = len(s)
    y = _forecasts(rng, m, kind)
    method, weights, covariance, variant = _method(rng, kind, m)
    system = System(np.ascontiguousarray(s), y, method, weights, covariance, family, variant, kind,
                    f"{kind} seed {seed} index {index}")
    return _cancelling(rng, system) if cancelling else system


# The rank may come out negative (the previous main printed "rank -3 of 1"): read it anyway.
RANK_MESSAGE = re.compile(r"^singular matrix: (.*) has rank (-?\d+) of (\d+)$")


@dataclass
class Outcome:
    verdict: str            # "correct", "wrong", "refused", "crashed"
    incoherent: bool = False
    refusal: str = ""       # "rank", "precision", "range", "other", "ValueError"
    untruthful_rank: bool = False   # "has rank r of n" of an exactly regular matrix
    misstated_rank: bool = False    # deficient, but r is not the exact rank
    error_ratio: float = 0.0        # max |a - e| / max |e| of a returned answer
    seconds: float = 0.0
    message: str = ""
    answer: list = field(default_factory=list)


def _answer_ints(answer):
    """a_i 2^1074 as integers (exact for every finite double)."""
    out = []
    for v in answer:
        num, den = float(v).as_integer_ratio()
        out.append(num << (SUBNORMAL_UNIT_SHIFT - (den.bit_length() - 1)))
    return out


def is_correct(answer, exact):
    """max |a_i - e_i| <= 1e-12 max |e_i| + 2^-1074, in integers; and the error ratio as a float."""
    a = _answer_ints(answer)
    d, scale, ten = exact.denominator, 1 << SUBNORMAL_UNIT_SHIFT, 10**TOLERANCE_DIGITS
    worst = max((abs(ai * d - ni * scale) for ai, ni in zip(a, exact.numerators)), default=0)
    largest = max((abs(ni) for ni in exact.numerators), default=0)
    ok = worst * ten <= largest * scale + d * ten
    if worst == 0:
        ratio = 0.0
    elif largest == 0:
        ratio = math.inf
    else:
        try:
            ratio = worst / (largest * scale)
        except OverflowError:
            ratio = math.inf
    return ok, ratio


def is_incoherent(answer, exact):
    """Whether the distance of a from range(S) exceeds 1e-12 ||a||_2 (exactly; non-finite: yes)."""
    if not all(math.isfinite(v) for v in answer):
        return True
    if not exact.u:
        return False
    a = _answer_ints(answer)
    v = [sum(ui * ai for ui, ai in zip(col, a) if ui) for col in exact.u]
    if not any(v):
        return False
    gram = [[sum(x * y for x, y in zip(ci, cj) if x) for cj in exact.u] for ci in exact.u]
    p, d = solve_integer(gram, v)
    distance_squared_times_d = sum(vi * pi for vi, pi in zip(v, p))
    return distance_squared_times_d * 10**(2 * TOLERANCE_DIGITS) > d * sum(ai * ai for ai in a)


def refusal_kind(message):
    if RANK_MESSAGE.match(message):
        return "rank"
    if message.endswith("singular to working precision"):
        return "precision"
    if "beyond the float64 range" in message:
        return "range"
    return "other"


def call_reconcile(tavrel, system):
    start = time.perf_counter()
    try:
        answer = tavrel.reconcile(system.s, system.y, **system.kwargs())
        return np.asarray(answer, dtype=float).tolist(), None, time.perf_counter() - start
    except Exception as error:  # judged by the caller
        return None, error, time.perf_counter() - start


def call_conformal(tavrel, system):
    """The centre of HierarchicalConformal's interval (OLS only): calibrated on zero rows of actuals,
    every score and so the half-width is 0.0, and predict returns the reconciled forecasts twice."""
    start = time.perf_counter()
    try:
        predictor = tavrel.HierarchicalConformal(system.s)
        predictor.calibrate(np.zeros((0, 1)), system.y[:, None], 0.5)
        lower, upper = predictor.predict(system.y)
        lower, upper = np.asarray(lower).tolist(), np.asarray(upper).tolist()
        if lower != upper:
            raise AssertionError("a zero half-width gave different bounds")
        return lower, None, time.perf_counter() - start
    except AssertionError:
        raise
    except Exception as error:
        return None, error, time.perf_counter() - start


def with_forecasts(system, y):
    return replace(system, y=np.asarray(y, dtype=float))


def calibration_columns(system):
    """Forecast columns for a calibration and their exact answers: y, y in reverse order scaled by a
    power of two so that its answer is about as large as y's (so that one tolerance fits both), and
    -y."""
    exact = exact_answer(system)
    columns = [(system.y, exact)]
    reverse = with_forecasts(system, system.y[::-1].copy())
    reverse_exact = exact_answer(reverse)
    top, reverse_top = (max((abs(n) for n in e.numerators), default=0) for e in (exact, reverse_exact))
    if top and reverse_top:
        shift = ((top.bit_length() - exact.denominator.bit_length())
                 - (reverse_top.bit_length() - reverse_exact.denominator.bit_length()))
        with np.errstate(over="ignore"):
            scaled = np.ldexp(reverse.y, shift)
        if np.all(np.isfinite(scaled)):
            reverse = with_forecasts(system, scaled)
            reverse_exact = exact_answer(reverse)
    columns.append((reverse.y, reverse_exact))
    columns.append((-system.y, Exact([-n for n in exact.numerators], exact.denominator, exact.rank,
                                     exact.null_space)))
    return columns


# Calibration scores are plain sums of squares: judged only where none of them can overflow or
# lose an error below the tolerance to underflow.
JUDGED_CALIBRATION_RANGE = (1e-140, 1e140)


def calibration_is_judged(exacts):
    low, high = JUDGED_CALIBRATION_RANGE
    return all(low <= max(abs(v) for v in e.as_floats()) <= high for e in exacts)


def call_calibration(tavrel, system, columns):
    """HierarchicalConformal's calibration over several forecast columns (OLS only), which reconciles
    them together: with the exact answers (rounded) as actuals and alpha 0, its half-width is the
    largest Euclidean error of a column, read back from predict on zero forecasts. Returns
    (half-width or None, exception or None, seconds)."""
    m = len(system.s)
    actuals = np.array([e.as_floats() for _, e in columns]).T
    forecasts = np.column_stack([y for y, _ in columns])
    start = time.perf_counter()
    try:
        predictor = tavrel.HierarchicalConformal(system.s)
        predictor.calibrate(actuals, forecasts, 0.0)
        lower, upper = (np.asarray(v, dtype=float) for v in predictor.predict(np.zeros(m)))
    except Exception as error:
        return None, error, time.perf_counter() - start
    seconds = time.perf_counter() - start
    if not (np.all(upper == upper[0]) and np.array_equal(lower, -upper)):
        return None, AssertionError(f"zero forecasts did not reconcile to zeros: {lower} {upper}"), seconds
    return float(upper[0]), None, seconds


def judge_calibration(system, exacts, half_width, error, seconds):
    """Correct when the half-width, the largest Euclidean error of a column against its rounded exact
    answer, is within every column's tolerance less that rounding; wrong when it exceeds sqrt(m)
    times the largest tolerance plus the rounding (so that some column's largest error exceeds its
    own tolerance); "undetermined" in between. 1e-13 covers the rounding of the sum of squares."""
    if error is not None:
        if isinstance(error, AssertionError):
            return Outcome("crashed", seconds=seconds, message=str(error))
        return judge(system, exacts[0], None, error, seconds)
    m = len(system.s)
    largest = [max(abs(v) for v in e.as_floats()) for e in exacts]
    tolerance = [10.0**-TOLERANCE_DIGITS * v + 2.0**-1074 for v in largest]
    slack = [math.sqrt(m) * (2.0**-53 * v + 2.0**-1074) for v in largest]
    ratio = half_width / max(largest) if max(largest) else (0.0 if half_width == 0 else math.inf)
    if not math.isfinite(half_width):
        return Outcome("wrong", incoherent=True, error_ratio=math.inf, seconds=seconds)
    if half_width * (1 + 1e-13) <= min(t - s for t, s in zip(tolerance, slack)):
        return Outcome("correct", error_ratio=ratio, seconds=seconds)
    if (half_width * (1 - 1e-13) - max(slack)) / math.sqrt(m) > max(tolerance):
        return Outcome("wrong", error_ratio=ratio, seconds=seconds)
    return Outcome("undetermined", error_ratio=ratio, seconds=seconds)


def judge(system, exact, answer, error, seconds):
    """The Outcome of one call, given its answer or its exception."""
    if error is not None:
        message = str(error)
        if isinstance(error, ValueError):
            return Outcome("refused", refusal="ValueError", seconds=seconds, message=message)
        if not isinstance(error, RuntimeError):
            return Outcome("crashed", seconds=seconds, message=f"{type(error).__name__}: {message}")
        kind = refusal_kind(message)
        outcome = Outcome("refused", refusal=kind, seconds=seconds, message=message)
        match = RANK_MESSAGE.match(message)
        if match:
            what, r, order = match.group(1), int(match.group(2)), int(match.group(3))
            true_rank = len(system.s) if what == "covariance" else exact.rank
            true_order = len(system.s) if what == "covariance" else system.s.shape[1]
            outcome.untruthful_rank = true_rank >= true_order
            outcome.misstated_rank = not outcome.untruthful_rank and (r, order) != (true_rank, true_order)
        return outcome
    if len(answer) != len(system.s):
        return Outcome("crashed", seconds=seconds, message=f"{len(answer)} values for {len(system.s)} series")
    if not all(math.isfinite(v) for v in answer):
        return Outcome("wrong", incoherent=True, error_ratio=math.inf, seconds=seconds, answer=answer)
    ok, ratio = is_correct(answer, exact)
    if ok:
        return Outcome("correct", error_ratio=ratio, seconds=seconds, answer=answer)
    return Outcome("wrong", incoherent=is_incoherent(answer, exact), error_ratio=ratio, seconds=seconds,
                   answer=answer)


def _known_gap_5826():
    """tests/test_reconcile.py's seed-5826 dense MinT system (route "dense", method "mint"), built
    the same way: 4 x 2 Gaussian S with columns of any magnitude, forecasts and variances from
    1e-320 to 1e300, a covariance correlated at 0.3 or diagonal."""
    rng = np.random.default_rng(5826)

    def magnitudes(size):
        return np.ldexp(rng.uniform(1.0, 2.0, size), rng.integers(-1063, 997, size))

    m, n = 4, 2
    s = rng.normal(size=(m, n)) * magnitudes(n)
    y = rng.choice([-1.0, 1.0], m) * magnitudes(m)
    spread = magnitudes(m)
    correlation = np.full((m, m), 0.3) + 0.7 * np.eye(m)
    covariance = correlation * np.outer(np.sqrt(spread), np.sqrt(spread)) if rng.random() < 0.5 else np.diag(spread)
    variant = "mint-full" if np.count_nonzero(covariance - np.diag(np.diag(covariance))) else "mint-diag"
    return System(s, y, "mint", None, covariance, "dense scaled", variant, "hostile", "test_reconcile seed 5826")


def named_systems():
    """The issue's three repros, its example of a regression, and the known gap of seed 5826."""
    def mint(label, s, y, c, kind="ordinary", family="dense integer"):
        return System(np.array(s, dtype=float), np.array(y, dtype=float), "mint", None,
                      np.array(c, dtype=float), family, "mint-full", kind, label)

    return [
        mint("repro 1: zero row", [[1.], [-1.], [0.], [3.]], [255.7, 640.9, 245.5, 99.74],
             [[4e-8, 6e-8, .4, 2], [6e-8, 1e-6, 2, 8], [.4, 2, 4e7, 5e7], [2, 8, 5e7, 7e8]]),
        mint("repro 2: incoherent", [[3.], [0.], [1.]], [0, 500, 0],
             [[9e8, 7, .3], [7, 3e-7, -6e-9], [.3, -6e-9, 9e-10]]),
        mint("repro 3: rows 2, 3 differ", [[1.], [3.], [2.], [2.]], [0, 0, 0, 560],
             [[1.1e-7, 5.6, 1.1, 9.2e-7], [5.6, 3e9, 1.8e8, 150], [1.1, 1.8e8, 1.2e8, 29],
              [9.2e-7, 150, 29, 8.2e-5]]),
        mint("regression: [0, 0] returned", [[-1e277], [-2e277]], [-3e-79, 4e-33],
             [[2e-272, 6e-216], [6e-216, 2e-158]], kind="hostile", family="dense scaled"),
        _known_gap_5826(),
    ]


def kkt_answer(system):
    """y - W r from the KKT system [W S; S^T 0][r; x] = [y; 0] itself, by Gauss-Jordan elimination
    over Fractions that skips dependent columns (a rank-deficient S leaves x free but r unique): a
    slow second route for cross-checking exact_answer on any system."""
    from fractions import Fraction
    s = system.s
    m, n = s.shape
    if system.method == "ols":
        w = [[Fraction(int(i == j)) for j in range(m)] for i in range(m)]
    elif system.covariance is None:
        w = [[Fraction(system.weights[i]) if i == j else Fraction(0) for j in range(m)] for i in range(m)]
    else:
        w = [[Fraction(v) for v in row] for row in system.covariance.tolist()]
    sf = [[Fraction(v) for v in row] for row in s.tolist()]
    rows = [w[i] + sf[i] + [Fraction(system.y[i])] for i in range(m)]
    rows += [[sf[i][j] for i in range(m)] + [Fraction(0)] * n + [Fraction(0)] for j in range(n)]
    size = m + n
    pivot_of_column, r = {}, 0
    for c in range(size):
        p = next((k for k in range(r, size) if rows[k][c] != 0), None)
        if p is None:
            continue
        rows[r], rows[p] = rows[p], rows[r]
        inverse = 1 / rows[r][c]
        rows[r] = [v * inverse for v in rows[r]]
        for k in range(size):
            if k != r and rows[k][c] != 0:
                factor = rows[k][c]
                rows[k] = [a - factor * b for a, b in zip(rows[k], rows[r])]
        pivot_of_column[c] = r
        r += 1
    if any(all(v == 0 for v in row[:size]) and row[size] != 0 for row in rows):
        raise AssertionError("an inconsistent KKT system")
    # Free unknowns at zero: every pivot unknown is its row's right-hand side. r must be unique.
    residual = [rows[pivot_of_column[i]][size] if i in pivot_of_column else None for i in range(m)]
    if None in residual:
        raise AssertionError("r is not determined")
    return [Fraction(system.y[i]) - sum(w[i][j] * residual[j] for j in range(m)) for i in range(m)]
