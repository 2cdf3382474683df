"""The installed type stubs match the module and are the ones a type checker finds.

stubtest compares every name, parameter, default, class and member of the stubs with the imported
module, so the stubs cannot drift from it; mypy then checks a small user script against the stubs
that the installed package ships in site-packages.
"""
import os
import subprocess
import sys
import textwrap

import pytest

# The sanitized suite imports the module from its build tree, where no stubs are installed beside it.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitized module is imported from its build tree, without stubs")


def run_mypy(tool, *arguments, cwd):
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
    # A fresh working directory keeps the repository's own tavrel/ folder out of mypy's search path.
    return subprocess.run([sys.executable, "-m", tool, *arguments], cwd=cwd, capture_output=True, text=True,
                          timeout=600)


def test_stubs_match_the_module(tmp_path):
    result = run_mypy("mypy.stubtest", "--concise", "tavrel", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Calls that the module accepts with NumPy scalars and arrays where it reads an index, a float or a
# vector; the test runs them, and mypy must accept them too.
WIDE_CALLS = """\
star = tavrel.simple_star_matrix(np.int64(3))
wls = tavrel.reconcile(star, np.ones(4), "wls", weights=np.array([4.0, 1.0, 1.0, 1.0]))
tavrel.louvain([(np.int64(0), 1, np.float32(1.0))], n_nodes=np.int64(4), resolution=np.float32(1.0))
tavrel.Dendrogram([(0, 1, 0.5, 2)], np.int32(2)).cut_to_k(np.uint8(1))
tavrel.ari(np.arange(4, dtype=np.int32), [np.int64(0), 1, 2, 3])
tavrel.HierarchicalConformal(star).calibrate(list(np.ones((4, 2))), np.ones((4, 2)), np.float32(0.5))
"""

# Lines of the user script below that must fail, each with the part of mypy's message that says why.
EXPECTED_ERRORS = {
    19: 'variable has type "str"',              # a score is a float
    20: 'tuple[int, int]',                       # an edge needs its weight
    21: 'Unexpected keyword argument "seed"',    # louvain takes no seed
    22: '"Dendrogram" has no attribute "cut"',
    23: 'to "louvain" has incompatible type "float"',    # n_nodes is an index, not a float
    24: 'Argument 1 to "ari" has incompatible type "ndarray[',    # float labels have no index
    25: '"weights" to "reconcile" has incompatible type "dict',    # a dict is not a sequence
}


def test_the_wide_calls_run():
    exec(WIDE_CALLS, {"np": pytest.importorskip("numpy"), "tavrel": pytest.importorskip("tavrel")})


def test_mypy_checks_a_user_script_against_the_installed_stubs(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent("""\
        import numpy as np
        import numpy.typing as npt
        import tavrel

        rows = np.eye(4, dtype=np.float32)
        labels: npt.NDArray[np.int64] = tavrel.louvain(tavrel.knn_graph(rows, k=2), 4, resolution=1.0)
        score: float = tavrel.ari(labels, [0, 1, 2, 3]) + tavrel.purity(labels_true=labels, labels_pred=labels)
        tree = tavrel.Dendrogram([(0, 1, 0.5, 2)], n_items=2)
        cut: npt.NDArray[np.int64] = tree.cut_at_distance(1.0)
        model = tavrel.HierarchicalConformal(tavrel.simple_star_matrix(2))
        model.calibrate([[3.0], [1.0], [2.0]], [[3.0], [1.0], [2.0]], alpha=0.5)
        lower, upper = model.predict([1.0, 2.0, 3.0])
        """) + WIDE_CALLS + textwrap.dedent("""\
        wrong: str = tavrel.nmi([0], [0])
        tavrel.leiden([(0, 1)], 2)
        tavrel.louvain([(0, 1, 1.0)], 2, seed=3)
        tree.cut(2)
        tavrel.louvain([(0, 1, 1.0)], 4.0)
        tavrel.ari(np.zeros(4), [0, 1, 2, 3])
        tavrel.reconcile(star, np.ones(4), "wls", weights={0: 4.0})
        """))
    result = run_mypy("mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                      script.name, cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # import-not-found here would mean that mypy does not see the installed stubs.
    assert len(errors) == len(EXPECTED_ERRORS), result.stdout + result.stderr
    for line in errors:
        number = int(line.split(":")[1])
        assert EXPECTED_ERRORS.get(number, "\0") in line, result.stdout
