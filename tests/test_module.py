"""Module start-up and the calling conventions every function shares."""
import importlib.metadata
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tavrel

REGISTRATION_ORDER = [
    "__version__", "reconcile", "simple_star_matrix", "summing_matrix_from_tree", "Dendrogram",
    "HierarchicalConformal", "leiden", "louvain", "label_propagation", "knn_graph", "nmi", "ari",
    "v_measure", "purity", "homogeneity", "completeness", "fowlkes_mallows",
]


def test_module_attributes():
    assert tavrel.__version__ == "0.1.1"
    assert tavrel.__doc__ == ""
    assert tavrel.__all__ == REGISTRATION_ORDER
    for name in tavrel.__all__:
        assert hasattr(tavrel, name)


def test_functions_are_bound_to_the_module():
    assert tavrel.louvain.__self__ is tavrel
    assert tavrel.louvain.__module__ == "tavrel"
    assert tavrel.louvain.__text_signature__ == "(edges, n_nodes, resolution=1.0)"
    assert tavrel.louvain.__doc__.startswith("Louvain community detection on a weighted undirected graph.\n")


def test_the_installed_distribution_requires_numpy_and_ships_the_licence():
    try:
        dist = importlib.metadata.distribution("tavrel")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tavrel is imported from a build tree, not installed")
    if pathlib.Path(tavrel.__file__).resolve().parent != pathlib.Path(dist.locate_file("")).resolve():
        pytest.skip("the imported tavrel is not the installed distribution")
    assert "numpy>=1.26" in dist.requires
    assert dist.metadata["License-Expression"] == "MIT"
    licence = [f for f in dist.files if f.parts[-2:] == ("licenses", "LICENSE")]
    assert len(licence) == 1
    assert licence[0].read_text().startswith("MIT License\n")


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


def test_import_does_not_load_numpy():
    done = _run("""
        import sys, tavrel
        assert 'numpy' not in sys.modules
        tavrel.louvain([(0, 1, 1.0)], 2)
        assert 'numpy' in sys.modules
    """)
    assert done.returncode == 0, done.stderr


def test_without_numpy_calls_that_need_no_array_still_work_and_a_later_load_succeeds():
    done = _run("""
        import sys
        sys.modules['numpy'] = None  # makes every import of numpy fail
        import tavrel
        try:
            tavrel.louvain([], 0)
        except RuntimeError as e:
            assert str(e) == 'empty input provided'
        for attempt in range(2):
            try:
                tavrel.louvain([], 3)
            except BaseException as e:
                assert type(e).__name__ == 'PanicException', type(e)
                assert not isinstance(e, Exception)
                assert type(e).__bases__ == (BaseException,)
                assert str(e).startswith('Failed to access NumPy array API capsule'), str(e)
            else:
                raise AssertionError('no panic')
        del sys.modules['numpy']  # a failed load is not remembered
        assert list(tavrel.louvain([], 3)) == [0, 1, 2]
        print('ok')
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    assert "Failed to access NumPy array API capsule" in done.stderr  # the panic report


def test_a_second_import_registers_everything_again():
    done = _run("""
        import sys, tavrel
        first = tavrel
        del sys.modules['tavrel']
        import tavrel
        assert tavrel is not first and tavrel.__all__ == first.__all__
        assert list(tavrel.louvain([(0, 1, 1.0)], 2)) == [0, 0]
    """)
    assert done.returncode == 0, done.stderr


# --- argument matching -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "louvain() missing 2 required positional arguments: 'edges' and 'n_nodes'"),
    (([],), {}, "louvain() missing 1 required positional argument: 'n_nodes'"),
    (([], 2, 1.0, 4), {}, "louvain() takes from 2 to 3 positional arguments but 4 were given"),
    (([], 2), {"seed": 1}, "louvain() got an unexpected keyword argument 'seed'"),
    (([], 2), {"edges": []}, "louvain() got multiple values for argument 'edges'"),
    (([],), {"n_nodes": 2, "resolution": 1.0, "extra": 0}, "louvain() got an unexpected keyword argument 'extra'"),
    (([], 2), {"seed\x00": 1}, "louvain() got an unexpected keyword argument 'seed\x00'"),
])
def test_argument_matching_messages(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        tavrel.louvain(*args, **kwargs)
    assert str(caught.value) == message


def test_keyword_names_that_are_not_interned_match_by_value():
    name = "".join(["n_", "nodes"])
    assert list(tavrel.louvain(**{"".join(["ed", "ges"]): [(0, 1, 1.0)], name: 2})) == [0, 0]


# --- conversions and rewording ------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise TypeError("index refused")


class ChainedTypeError:
    def __index__(self):
        try:
            raise KeyError("root")
        except KeyError as root:
            raise TypeError("outer") from root


@pytest.mark.parametrize("args, exc, message", [
    (("abc", 2), TypeError, "argument 'edges': a str cannot be converted into a sequence of items"),
    ((5, 2), TypeError, "argument 'edges': 'int' object is not an instance of 'Sequence'"),
    ((None, 2), TypeError, "argument 'edges': 'None' is not an instance of 'Sequence'"),
    (({0: 1}, 2), TypeError, "argument 'edges': 'dict' object is not an instance of 'Sequence'"),
    (([[0, 1, 1.0]], 2), TypeError, "argument 'edges': 'list' object is not an instance of 'tuple'"),
    (([(0, 1)], 2), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (([(0.5, 1, 1.0)], 2), TypeError, "argument 'edges': 'float' object cannot be interpreted as an integer"),
    (([(0, 1, "w")], 2), TypeError, "argument 'edges': must be real number, not str"),
    (([(RaisingIndex(), 1, 1.0)], 2), TypeError, "argument 'edges': index refused"),
    (([], 2.5), TypeError, "argument 'n_nodes': 'float' object cannot be interpreted as an integer"),
    (([], None), TypeError, "argument 'n_nodes': 'NoneType' object cannot be interpreted as an integer"),
    (([], 2, None), TypeError, "argument 'resolution': must be real number, not NoneType"),
    (([], 2, "1"), TypeError, "argument 'resolution': must be real number, not str"),
])
def test_conversion_errors(args, exc, message):
    with pytest.raises(exc) as caught:
        tavrel.louvain(*args)
    assert type(caught.value) is exc
    assert str(caught.value) == message


@pytest.mark.parametrize("args", [([(-1, 1, 1.0)], 2), ([], -1), ([], 2**64), ([(0, 2**64, 1.0)], 2),
                                  ([], 2, 10**400)])
def test_overflow_is_never_reworded(args):
    with pytest.raises(OverflowError) as caught:
        tavrel.louvain(*args)
    assert not str(caught.value).startswith("argument")


def test_rewording_keeps_the_cause():
    with pytest.raises(TypeError) as caught:
        tavrel.louvain([], ChainedTypeError())
    assert str(caught.value) == "argument 'n_nodes': outer"
    assert isinstance(caught.value.__cause__, KeyError)


def test_integer_and_float_protocols():
    assert list(tavrel.louvain([], True)) == [0]
    assert list(tavrel.louvain([(Index(0), Index(1), 1.0)], Index(2))) == [0, 0]
    assert list(tavrel.louvain([(0, 1, 1.0)], 2, 3)) == [0, 1]  # an int resolution is read as 3.0
    assert list(tavrel.louvain([(0, 1, 1.0)], 2, Index(0))) == [0, 0]  # __index__ serves as a float


def test_sequence_forms():
    from collections import namedtuple
    Edge = namedtuple("Edge", "source target weight")
    assert list(tavrel.louvain((Edge(0, 1, 1.0),), 2)) == [0, 0]
    with pytest.raises(TypeError, match="'generator' object is not an instance of 'Sequence'"):
        tavrel.louvain(((0, 1, 1.0) for _ in range(1)), 2)


# --- hostile input ------------------------------------------------------------------------------------

class LyingLength(list):
    def __len__(self):
        return 2**62


class RaisingLength(list):
    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __len__(self):
        raise self.error


class NoLength:
    """A sequence by item access alone."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class FailingIteration:
    def __init__(self, items, fail_at):
        self.items, self.fail_at = items, fail_at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise KeyError("midway")
        return self.items[i]


def test_hostile_sequences():
    assert list(tavrel.louvain(LyingLength([(0, 1, 1.0)]), 2)) == [0, 0]
    assert list(tavrel.louvain(NoLength([(0, 1, 1.0)]), 2)) == [0, 0]  # no length is no error
    assert tavrel.ari(NoLength([0, 1]), [0, 1]) == 1.0
    with pytest.raises(KeyError, match="midway"):
        tavrel.louvain(FailingIteration([(0, 1, 1.0)] * 3, 2), 2)


# The length only reserves room, but whatever its __len__ raises is the caller's: an interrupt, an exit,
# a shortage of memory or its own error comes back as it was raised.
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), MemoryError(), RuntimeError("no length")],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("call, items", [
    (lambda edges: tavrel.louvain(edges, 2), [(0, 1, 1.0)]),
    (lambda labels: tavrel.ari(labels, [0, 1]), [0, 1]),
    (lambda rows: tavrel.reconcile(rows, [1.0]), [[1.0]]),
], ids=["edges", "labels", "matrix"])
def test_an_exception_raised_by_len_propagates_unchanged(call, items, error):
    with pytest.raises(type(error)) as caught:
        call(RaisingLength(items, error))
    assert caught.value is error


def test_a_type_error_raised_by_len_is_not_taken_for_a_missing_length():
    with pytest.raises(TypeError) as caught:
        tavrel.ari(RaisingLength([0, 1], TypeError("length refused")), [0, 1])
    assert str(caught.value) == "length refused"
    # an edge list's TypeErrors are reworded, whichever of its dunders raised them
    with pytest.raises(TypeError, match="^argument 'edges': length refused$"):
        tavrel.louvain(RaisingLength([(0, 1, 1.0)], TypeError("length refused")), 2)


def test_node_counts_beyond_the_graph_limit_are_refused_before_building():
    for n in (2**32 - 1, 2**32, 2**64 - 1):
        with pytest.raises(ValueError, match="exceeds the largest supported node count"):
            tavrel.louvain([], n)


def test_edge_check_runs_after_every_argument_is_converted():
    with pytest.raises(ValueError) as caught:
        tavrel.louvain([(0, 5, 1.0)], 3)
    assert str(caught.value) == "edge (0, 5) exceeds n_nodes=3"
    with pytest.raises(ValueError) as caught:
        tavrel.louvain([(0, 1, 1.0), (7, 8, 1.0), (9, 0, 1.0)], 5)
    assert str(caught.value) == "edge (7, 8) exceeds n_nodes=5"
    with pytest.raises(TypeError, match="^argument 'resolution':"):
        tavrel.louvain([(0, 5, 1.0)], 3, None)


def test_result_array_is_zero_copy_and_writeable():
    labels = tavrel.louvain([(0, 1, 1.0)], 2)
    assert labels.dtype.name == "int64" and labels.flags.writeable and labels.flags.c_contiguous
    assert not labels.flags.owndata
    assert type(labels.base).__name__ == "ArrayBuffer"
    labels[0] = 7  # the buffer belongs to the array now
    assert list(labels) == [7, 0]


# --- Python code that runs inside a call ----------------------------------------------------------

# Each case runs in a fresh interpreter, so that a regression ends that process rather than the suite.
# The argument's container is emptied by code that runs during a conversion, and memory is churned so
# that a freed argument would be reused; the call must go on with the argument it was given.
_CONTAINER_PRELUDE = """
    import functools, gc, tavrel
    churn = []

    class Rows:
        # A sequence whose length query clears every dict that refers to it.
        def __init__(self, row):
            self.row = row
        def __len__(self):
            for referrer in gc.get_referrers(self):
                if isinstance(referrer, dict) and referrer is not self.__dict__:
                    referrer.clear()
            return 1
        def __getitem__(self, i):
            churn.append([j + 0.5 for j in range(10000)])
            if i >= 1:
                raise IndexError(i)
            return self.row

    class Count:
        def __init__(self, n):
            self.n = n
        def __index__(self):
            return self.n
"""


@pytest.mark.parametrize("code", [
    # the **kwargs dict of a constructor, the only owner of its values
    """
    for _ in range(10):
        model = tavrel.HierarchicalConformal(**{"summing_matrix": Rows([1.0])})
        assert repr(model) == "HierarchicalConformal(method='ols', calibrated=false)"
        tree = tavrel.Dendrogram(**{"merges": Rows((0, 1, 0.5, 2)), "n_items": 2})
        assert tree.n_merges == 1 and list(tree.cut_to_k(1)) == [0, 0]
    """,
    # the stored arguments of a partial, replaced while a fast call reads them
    """
    class Edges(Rows):
        def __len__(self):
            self.call.__setstate__((tavrel.louvain, (), None, None))
            return 1
    for _ in range(10):
        edges = Edges((0, 1, 1.0))
        edges.call = functools.partial(tavrel.louvain, edges, Count(2), 1.0)
        call, edges = edges.call, None
        assert list(call()) == [0, 0]
    """,
    # the bound method held by a partial, the only owner of the object whose method runs
    """
    class K(Count):
        def __index__(self):
            self.call.__setstate__((len, (), None, None))
            churn.append([j + 0.5 for j in range(10000)])
            return self.n
    for _ in range(10):
        k = K(2)
        k.call = functools.partial(tavrel.Dendrogram([(0, 1, 0.5, 2), (2, 3, 0.7, 2), (4, 5, 1.2, 4)], 4).cut_to_k)
        assert list(k.call(k)) == [0, 0, 1, 1]
    """,
], ids=["constructor-kwargs", "partial-arguments", "partial-method"])
def test_arguments_outlive_the_containers_that_user_code_empties(code):
    done = _run(textwrap.dedent(_CONTAINER_PRELUDE) + textwrap.dedent(code) + "\nprint('ok')\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# Code that runs while the first call loads NumPy (a finalizer run by the collector during the
# import, an import hook) and calls the module again on the same thread gets a RuntimeError at once
# instead of waiting for itself; the outer call then completes. Another thread that calls during the
# load loads NumPy too: it waits in Python's import lock for the import in progress, then gets its
# result.
def test_a_call_made_during_the_first_numpy_load_does_not_deadlock():
    done = _run("""
        import gc, sys, threading, tavrel
        inner = []

        def call_inside(label):
            try:
                inner.append((label, tavrel.ari([0], [0])))
            except RuntimeError as error:
                inner.append((label, str(error)))

        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                call_inside("finalizer")

        other = []
        class Hook:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("numpy.") and not other:
                    call_inside("import hook")
                    waiting = threading.Event()
                    def on_import_lock(frame, event, arg):
                        if frame.f_code.co_name == "_lock_unlock_module":
                            waiting.set()
                    def run():
                        sys.settrace(on_import_lock)
                        other.append(tavrel.nmi([0, 1], [1, 0]))
                    other.append(threading.Thread(target=run))
                    other[0].start()
                    assert waiting.wait(60)  # the thread has reached the half-imported NumPy
                return None

        sys.meta_path.insert(0, Hook())
        gc.set_threshold(50)
        Cycle()
        assert tavrel.ari([0, 1], [0, 1]) == 1.0
        other[0].join()
        assert other[1:] == [1.0], other
        busy = "NumPy is still being loaded: tavrel was called again on the same thread"
        assert ("import hook", 1.0) not in inner
        assert any(label == "import hook" and text.startswith(busy) for label, text in inner), inner
        for label, outcome in inner:
            assert outcome == 1.0 or outcome.startswith(busy), (label, outcome)
        assert tavrel.ari([0], [0]) == 1.0  # loaded for good now
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# --- the first NumPy load on two threads, and a thread that runs out of memory --------------------

# Thread B imports NumPy itself, and Python code run on B during that import (the trigger) calls the
# module. The order is forced: B lets the main thread A call the module, waits until A's own load of
# NumPy is under way (A then waits for B's import to finish), and only then calls. Neither thread may
# wait for the other inside the module: A's call returns its result, and B's call, made on a NumPy
# still half imported, returns or raises at once.
_TWO_THREAD_PRELUDE = """
    import gc, sys, threading, tavrel
    go, a_loading = threading.Event(), threading.Event()
    outcomes = {}

    def call_on(name):
        try:
            outcomes[name] = repr(tavrel.ari([0, 1], [0, 1]))
        except BaseException as error:
            outcomes[name] = type(error).__name__

    def on_b():
        return threading.current_thread().name == "B" and "numpy" in sys.modules and not go.is_set()

    def fire(third_thread=False):
        go.set()
        if third_thread:
            threading.Thread(target=call_on, args=("C",), name="C").start()
        a_loading.wait(60)
        call_on("B")

    def a_tracer(frame, event, arg):
        # A calls this from inside the module when it finds NumPy half imported by another thread.
        if frame.f_code.co_name == "_lock_unlock_module":
            a_loading.set()

    def importer():
        import numpy
"""

_TWO_THREAD_MAIN = """
    threading.Thread(target=importer, name="B").start()
    assert go.wait(60), "the trigger never ran on B"
    sys.settrace(a_tracer)
    a = tavrel.louvain([(0, 1, 1.0)], 2).tolist()
    sys.settrace(None)
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join()
    assert a_loading.is_set()
    # RuntimeError on B: NumPy could not be used yet, half imported on that very thread
    assert outcomes["B"] in ("1.0", "RuntimeError"), outcomes
    print(a, outcomes.get("C", "-"))
"""

_FINALIZER_TRIGGER = """
    class Cycle:
        def __init__(self):
            self.me = self
        def __del__(self):
            if on_b():
                gc.set_threshold(700)
                fire(%s)
            elif not go.is_set():
                Cycle()  # garbage with a finalizer is always waiting

    def importer():
        gc.set_threshold(1)
        Cycle()
        import numpy
"""

# A trace or a profile function set on B alone.
_PER_THREAD_HOOK_TRIGGER = """
    def b_hook(frame, event, arg):
        if on_b():
            sys.SETTER(None)
            fire()

    def importer():
        sys.SETTER(b_hook)
        import numpy
"""

_TWO_THREAD_TRIGGERS = {
    "finalizer": _FINALIZER_TRIGGER % "",
    "finalizer, third thread": _FINALIZER_TRIGGER % "third_thread=True",
    "import hook": """
        class Hook:
            def find_spec(self, name, path=None, target=None):
                if on_b():
                    fire()
        sys.meta_path.insert(0, Hook())
    """,
    "trace function": _PER_THREAD_HOOK_TRIGGER.replace("SETTER", "settrace"),
    "profile function": _PER_THREAD_HOOK_TRIGGER.replace("SETTER", "setprofile"),
    "audit hook": """
        def audit(event, args):
            if event == "import" and on_b():
                fire()
        sys.addaudithook(audit)
    """,
}

# A thread that entered the module once, while memory was there, runs out of it before a job whose
# allocation then fails: the job raises MemoryError. The address space is capped at what is mapped
# and every free block of every size is taken first, so that nothing is left for per-thread data the
# exception machinery would only then set up. (The thread's very first entry cannot be helped this
# way: the C library itself must then find memory for the module's per-thread data.)
_MEMORY_SHORTAGE = """
    import ctypes, os, resource, threading
    import numpy as np, tavrel

    malloc = ctypes.CDLL(None).malloc
    malloc.restype, malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    rows = np.ones((100000, 8), dtype=np.float32)
    # Largest first, then every small size class.
    SIZES = tuple([1 << k for k in range(30, 10, -1)] + list(range(1032, 0, -8)))

    def job():
        assert tavrel.ari([0, 1], [0, 1]) == 1.0
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped, resource.RLIM_INFINITY))
        for size in SIZES:
            while malloc(size):
                pass
        try:
            tavrel.knn_graph(rows, 2)
        except MemoryError:
            os.write(1, b"MemoryError\\n")
        else:
            os.write(1, b"returned\\n")
        os._exit(0)  # nothing more may need memory

    threading.Thread(target=job).start()
"""

# An interrupt, an exit or a shortage of memory met while NumPy is being imported for the first call
# is the caller's: it comes back as it was raised, not as PanicException, and the next call loads NumPy.
_STOP_DURING_LOAD = """
    import signal, sys, tavrel

    class Stop:
        def find_spec(self, name, path=None, target=None):
            if name.startswith("numpy."):
                sys.meta_path.remove(self)
                %s
    sys.meta_path.insert(0, Stop())
    try:
        tavrel.ari([0], [0])
    except BaseException as error:
        print(type(error).__name__, tavrel.ari([0, 1], [0, 1]))
"""

_UNDER_SANITIZERS = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("code, expected", [
    *[pytest.param("".join(map(textwrap.dedent, (_TWO_THREAD_PRELUDE, trigger, _TWO_THREAD_MAIN))),
                   "[0, 0] " + ("1.0" if "third" in name else "-"), id=name)
      for name, trigger in _TWO_THREAD_TRIGGERS.items()],
    pytest.param(_MEMORY_SHORTAGE, "MemoryError", id="memory shortage",
                 marks=pytest.mark.skipif(_UNDER_SANITIZERS, reason="the sanitizers cannot run in a capped address space")),
    pytest.param(_STOP_DURING_LOAD % "signal.raise_signal(signal.SIGINT)", "KeyboardInterrupt 1.0", id="interrupt"),
    pytest.param(_STOP_DURING_LOAD % "raise SystemExit(3)", "SystemExit 1.0", id="exit"),
    pytest.param(_STOP_DURING_LOAD % "raise MemoryError", "MemoryError 1.0", id="memory error"),
])
def test_first_use_and_memory_shortage_end_with_a_result_or_an_exception(code, expected):
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired as hung:
        pytest.fail("the child hung; its standard error: %s" % hung.stderr)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected, done.stderr


# The caller imports NumPy itself, and the collector runs a finalizer that calls the module at every
# chance it gets during that import: each call meets a NumPy that is only partly there and must refuse
# it with RuntimeError, touching none of it (importing any part of NumPy from there can crash the
# process, or break the import under way); the import then completes and NumPy serves the next call.
def test_calls_made_during_the_callers_own_numpy_import_are_refused():
    done = _run("""
        import gc, sys, tavrel
        importing, outcomes = True, []

        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                if importing:
                    Cycle()  # garbage with a finalizer is always waiting
                    if "numpy" in sys.modules:
                        try:
                            outcomes.append(repr(tavrel.ari([0, 1], [0, 1])))
                        except BaseException as error:
                            outcomes.append(type(error).__name__ + ": " + str(error))

        gc.set_threshold(1)
        Cycle()
        import numpy
        importing = False
        gc.set_threshold(700)
        unfinished = "RuntimeError: NumPy's import has not finished: tavrel was called by code that ran during it"
        assert sum(o.startswith(unfinished) for o in outcomes) > 100, outcomes[:5]
        assert all(o == "1.0" or o.startswith(unfinished) for o in outcomes), set(outcomes)
        assert tavrel.ari(numpy.array([0, 1]), [0, 1]) == 1.0
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# --- arrays whose shape alone decides the outcome --------------------------------------------------

# Virtual arrays (zero strides over a few bytes) whose outcome follows from their shape: no values to
# read (zero width), or a result that cannot be held. Whatever the element type, byte order, strides,
# number of dimensions or parameter, each is refused at once, with what the call ends with after
# reading it value by value (for an element type read natively, what the native path gives). Every
# expression runs in one child, which reports each case as it starts and ends, so a case that runs
# on is named; `hc` is a calibrated predictor over 3 series, S3 a 3 x 2 summing matrix.
_SHAPE_PRELUDE = """
    import json, sys, time
    import numpy as np, tavrel

    def virtual(shape, dtype=np.float32, value=0):
        return np.broadcast_to(np.full((1,) * len(shape), value, dtype), shape)

    class Plain(np.ndarray):
        pass

    S3 = np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]])
    hc = tavrel.HierarchicalConformal(S3)
    hc.calibrate(np.eye(3), np.zeros((3, 3)), 0.5)
    for line in sys.stdin:
        name, expression = json.loads(line)
        print(json.dumps(["start", name]), flush=True)
        began = time.perf_counter()
        try:
            eval(expression)
            outcome = ["returned", ""]
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        print(json.dumps(["end", name, time.perf_counter() - began, *outcome]), flush=True)
"""

_TALL = "(2**34, 0)"  # 2^34 rows without values
_ROWS = 2**34
_HUGE_2D = "(10**6, 10**6)"  # 4-8 TB of values
_NUMPY_MAJOR = int(np.__version__.split(".")[0])

# (name, expression, exception, message or None)
SHAPE_DECIDED = [
    *[("knn_graph, zero width, %s" % dtype,
       "tavrel.knn_graph(virtual(%s, np.%s), 2)" % (_TALL, dtype),
       "RuntimeError", "invalid parameter: dimension must be > 0")
      for dtype in ("float16", "float32", "float64", "int8", "bool_", "object_", "str_")],
    ("knn_graph, zero width, big-endian", "tavrel.knn_graph(virtual(%s, '>f8'))" % _TALL,
     "RuntimeError", "invalid parameter: dimension must be > 0"),
    ("knn_graph, zero width, three dimensions", "tavrel.knn_graph(virtual((2**34, 0, 5), np.float16))",
     "RuntimeError", "invalid parameter: dimension must be > 0"),
    ("knn_graph, zero width, subclass", "tavrel.knn_graph(virtual(%s, np.float16).view(Plain))" % _TALL,
     "RuntimeError", "invalid parameter: dimension must be > 0"),
    ("knn_graph, bad k first", "tavrel.knn_graph(virtual(%s, np.float16), k=-1)" % _TALL,
     "OverflowError", None),
    *[("reconcile, zero-width summing matrix, %s" % dtype,
       "tavrel.reconcile(virtual(%s, np.%s), np.zeros(1))" % (_TALL, dtype),
       "RuntimeError", "shape mismatch: expected %d rows, actual 1 rows" % _ROWS)
      for dtype in ("float32", "float64", "int64")],
    ("reconcile, zero width, later argument fails first",
     "tavrel.reconcile(virtual(%s), 'abc')" % _TALL, "TypeError", None),
    ("reconcile, zero width, unknown method after conversion",
     "tavrel.reconcile(virtual(%s), np.zeros(1), method='OLS')" % _TALL,
     "ValueError", "unknown method 'OLS', expected 'ols', 'wls', or 'mint'"),
    ("reconcile, zero-width covariance", "tavrel.reconcile(S3, np.zeros(3), 'mint', covariance=virtual(%s))" % _TALL,
     "ValueError", "covariance shape %dx0 != 3x3" % _ROWS),
    ("HierarchicalConformal, zero-width summing matrix", "repr(tavrel.HierarchicalConformal(virtual(%s)))" % _TALL,
     "returned", ""),
    ("calibrate, zero width", "hc.calibrate(virtual(%s), virtual(%s), 0.5)" % (_TALL, _TALL),
     "ValueError", "calibration needs at least one sample, but y_calib has no columns"),
    ("ari, zero-width labels", "tavrel.ari(virtual(%s, np.int16), [0])" % _TALL, "TypeError", None),
    *[("reconcile, huge summing matrix, %s" % dtype,
       "tavrel.reconcile(virtual(%s, %r), np.zeros(3))" % (_HUGE_2D, dtype), "MemoryError", None)
      for dtype in ("float64", "float32", ">f8", "int8", "bool")],
    ("reconcile, huge summing matrix, objects", "tavrel.reconcile(virtual(%s, object, 0.5), np.zeros(3))" % _HUGE_2D,
     "MemoryError", None),
    ("reconcile, huge summing matrix, first value fails", "tavrel.reconcile(virtual(%s, object, None), np.zeros(3))" % _HUGE_2D,
     "TypeError", None),
    ("reconcile, huge summing matrix, texts", "tavrel.reconcile(virtual(%s, 'U3', 'abc'), np.zeros(3))" % _HUGE_2D,
     "TypeError", None),
    ("reconcile, huge summing matrix, three dimensions",
     "tavrel.reconcile(virtual((10**6, 10**6, 1)), np.zeros(3))",
     "MemoryError" if _NUMPY_MAJOR < 2 else "TypeError", None),
    ("reconcile, huge summing matrix, subclass", "tavrel.reconcile(virtual(%s).view(Plain), np.zeros(3))" % _HUGE_2D,
     "MemoryError", None),
    *[("reconcile, huge base forecasts, %s" % dtype,
       "tavrel.reconcile(S3, virtual((10**12,), %r))" % dtype, "MemoryError", None)
      for dtype in ("float64", "float32", "<i2")],
    ("reconcile, huge covariance", "tavrel.reconcile(S3, np.zeros(3), 'mint', covariance=virtual(%s))" % _HUGE_2D,
     "MemoryError", None),
    ("reconcile, huge weights", "tavrel.reconcile(S3, np.zeros(3), 'wls', weights=virtual((10**12,), np.float64, 1))",
     "MemoryError", None),
    ("reconcile, huge weights, first value fails",
     "tavrel.reconcile(S3, np.zeros(3), 'wls', weights=virtual((10**12,), object, None))", "TypeError", None),
    *[("knn_graph, huge, %s" % dtype, "tavrel.knn_graph(virtual(%s, %r))" % (_HUGE_2D, dtype), "MemoryError", None)
      for dtype in ("float32", "float16", ">f4", "int8")],
    ("HierarchicalConformal, huge summing matrix", "tavrel.HierarchicalConformal(virtual(%s, np.float16))" % _HUGE_2D,
     "MemoryError", None),
    ("calibrate, huge", "hc.calibrate(virtual(%s, np.float16), virtual(%s), 0.5)" % (_HUGE_2D, _HUGE_2D),
     "MemoryError", None),
    ("predict, huge", "hc.predict(virtual((10**12,), np.float16))", "MemoryError", None),
    *[("ari, huge labels, %s" % dtype, "tavrel.ari(virtual((10**10,), %r), [0])" % dtype, "MemoryError", None)
      for dtype in ("int64", "int16", ">i8", "uint32")],
    ("ari, huge second labels", "tavrel.ari([0], virtual((10**10,), np.int16))", "MemoryError", None),
    ("ari, huge labels, first value negative", "tavrel.ari(virtual((10**10,), np.int16, -1), [0])",
     "OverflowError", None),
    ("louvain, huge edge array", "tavrel.louvain(virtual((10**12, 3)), 5)", "TypeError", None),
    ("Dendrogram, huge merge array", "tavrel.Dendrogram(virtual((10**12, 4)), 5)", "TypeError", None),
]



def test_arrays_whose_shape_decides_are_refused_at_once():
    import json
    # Under the sanitizers an allocation larger than they can serve ends the process instead of
    # throwing, so the cases that expect MemoryError run only without them.
    table = [case for case in SHAPE_DECIDED if not (_UNDER_SANITIZERS and case[2] == "MemoryError")]
    limit = 1.0 if not _UNDER_SANITIZERS else 5.0
    cases = "".join(json.dumps([name, expression]) + "\n" for name, expression, _, _ in table)
    stderr = ""
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(_SHAPE_PRELUDE)], input=cases,
                              capture_output=True, text=True, timeout=60 + limit * len(table))
        lines, stderr = done.stdout.splitlines(), done.stderr
    except subprocess.TimeoutExpired as hung:
        lines = (hung.stdout or b"").decode().splitlines()
    reports = [json.loads(line) for line in lines]
    ended = {report[1]: report[2:] for report in reports if report[0] == "end"}
    started = [report[1] for report in reports if report[0] == "start"]
    assert len(ended) == len(started) == len(table), "ran on or died in: %s; %s" % (
        set(started) - set(ended), stderr[-2000:])
    failures = []
    for name, _, exception, message in table:
        seconds, kind, text = ended[name]
        if kind != exception or (message is not None and text != message) or seconds > limit:
            failures.append("%s: %s %r after %.2f s" % (name, kind, text[:200], seconds))
    assert not failures, "\n".join(failures)


class _Reshaping:
    """An item whose conversion gives the array that holds it another shape of the same size."""
    def __init__(self, shape):
        self.shape, self.array = shape, None

    def __float__(self):
        self.array.shape = self.shape
        return 1.0


# Such an array is read into room taken for its shape at the start: the read stops with RuntimeError
# before a value could land outside it.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # setting the shape is deprecated in NumPy 2.5
@pytest.mark.parametrize("call", [
    lambda a: tavrel.reconcile(a, np.zeros(3)),
    lambda a: tavrel.knn_graph(a),
    lambda a: tavrel.HierarchicalConformal(a),
    lambda a: tavrel.HierarchicalConformal(np.eye(2)).calibrate(a, a, 0.5),
], ids=["reconcile", "knn_graph", "HierarchicalConformal", "calibrate"])
def test_an_array_reshaped_while_it_is_read_is_refused(call):
    item = _Reshaping((2, 3))
    array = np.full((3, 2), 2.0, dtype=object)
    array[0, 0], item.array = item, array
    with pytest.raises(RuntimeError, match="the array changed its shape while it was being read"):
        call(array)
