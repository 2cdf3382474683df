"""Fuzzes the first NumPy load: in a fresh interpreter, Python code run during an import of NumPy (a
finalizer collected by the garbage collector, an import hook, a trace or profile function, an audit
hook) calls the module. Either the import is the one that the outer call makes to load NumPy, and the
nested call runs on the same thread or on a thread of its own; or a second thread B imports NumPy
itself, the code runs on B, lets the main thread make the outer call, waits until that call is
loading NumPy too (it then waits for B's import), and calls the module on B, and optionally on a
third thread as well.

Each input picks one scenario and runs it in a child interpreter, which must end within
STARTUP_SECONDS. In the child the outer call must give what it gives once NumPy is loaded; a nested
call on the same thread must give that too or the RuntimeError that says what is still being set up;
a call on B may also end in the RuntimeError that refuses a NumPy whose import on B has not finished;
a call from any other thread must give its ordinary result. No other call may end in a panic, a
SystemError or another non-Exception BaseException.

Scenarios are finite, so each one runs once per process, and a run starts at most
TAVREL_FUZZ_STARTUP_RUNS (default 60) child interpreters; later inputs return at once.
"""
import json
import os
import subprocess
import sys

import atheris

with atheris.instrument_imports():
    import fuzz_common as fc

# Below libFuzzer's own timeout of one input (four times a call's), so that a hang is reported here.
STARTUP_SECONDS = fc.CALL_SECONDS * 3
MAX_CHILDREN = int(os.environ.get("TAVREL_FUZZ_STARTUP_RUNS", "60"))
# Every refusal of a nested use during a set-up on the same thread says so.
BUSY = "tavrel was called again on the same thread"
# The refusal of a NumPy that the calling thread is still importing.
UNFINISHED = "NumPy's import has not finished"

# What the child may call, by name; each is cheap and its outcome is the same on every run.
CALLS = ["ari", "nmi_arrays", "louvain", "leiden_empty", "dendrogram", "star", "reconcile", "conformal",
         "knn_graph", "text_labels", "missing_argument"]
TRIGGERS = {
    "finalizer": [1, 10, 50, 200],  # gc threshold while cyclic garbage with finalizers waits
    "import_hook": [1, 2, 5, 20],   # the k-th lookup of a numpy submodule
    "trace": [1, 30, 300, 3000],    # the k-th 'call' event of a trace function
    "profile": [1, 50, 500, 5000],  # the k-th event of a profile function (C calls included)
    "audit": [1, 3, 10, 40],        # the k-th 'import' audit event
}

CHILD = r'''
import gc, json, sys, threading
params = json.loads(sys.argv[1])
import tavrel
assert "numpy" not in sys.modules, "tavrel's import loaded NumPy"
WAIT = %r

CALLS = {
    "ari": lambda: tavrel.ari([0, 1, 1], [1, 0, 0]),
    "nmi_arrays": lambda: tavrel.nmi(range(4), b"\x00\x01\x01\x02"),
    "louvain": lambda: tavrel.louvain([(0, 1, 1.0), (2, 3, 1.0)], 4).tolist(),
    "leiden_empty": lambda: tavrel.leiden([], 0),
    "dendrogram": lambda: tavrel.Dendrogram([(0, 1, 0.5, 2)], 3).cut_to_k(2).tolist(),
    "star": lambda: tavrel.simple_star_matrix(2).tolist(),
    "reconcile": lambda: tavrel.reconcile([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]], [3.0, 1.0, 1.0]).tolist(),
    "conformal": lambda: repr(tavrel.HierarchicalConformal([[1.0]])),
    "knn_graph": lambda: sorted(tavrel.knn_graph([[1.0, 0.0], [0.0, 1.0], [1.0, 0.1]], 1)),
    "text_labels": lambda: tavrel.purity("abc", [0]),
    "missing_argument": lambda: tavrel.ari([0]),
}

def outcome(name):
    try:
        return ["returned", repr(CALLS[name]())]
    except Exception as error:
        return ["raised", type(error).__name__, str(error)]
    except BaseException as error:
        return ["panic", type(error).__name__, str(error)]

nested, threads = [], []
state = {"fired": False, "count": 0}
importer = params["importer"]
go, a_loading = threading.Event(), threading.Event()

def call_on(where):
    nested.append([where] + outcome(params["inner"]))

def armed():
    # With an importing thread, the code fires only on that thread, while NumPy is half imported.
    return not importer or (threading.current_thread().name == "B" and "numpy" in sys.modules)

def fire():
    if state["fired"]:
        return
    state["fired"] = True
    gc.set_threshold(700)
    if params["thread"]:
        started = threading.Event()
        def run():
            started.set()
            call_on("thread")
        thread = threading.Thread(target=run)
        threads.append(thread)
        thread.start()
        started.wait()
    if importer:
        go.set()
        a_loading.wait(WAIT)
        call_on("importing thread")
    elif not params["thread"]:
        call_on("same thread")

def counted():
    state["count"] += 1
    return state["count"] >= params["at"]

kind = params["trigger"]
setter = None
if kind == "finalizer":
    class Cycle:
        def __init__(self):
            self.me = self
        def __del__(self):
            if state["fired"]:
                return
            if armed():
                fire()
            elif importer:
                Cycle()  # garbage with a finalizer waits until B's import is under way
    gc.collect()
    gc.set_threshold(params["at"])
    for _ in range(5):
        Cycle()
elif kind == "import_hook":
    class Hook:
        def find_spec(self, name, path=None, target=None):
            if name.startswith("numpy") and armed() and counted():
                fire()
            return None
    sys.meta_path.insert(0, Hook())
elif kind in ("trace", "profile"):
    def tracer(frame, event, arg):
        if not state["fired"] and (kind == "profile" or event == "call") and armed() and counted():
            setter(None)
            fire()
        return None
    setter = sys.settrace if kind == "trace" else sys.setprofile
elif kind == "audit":
    def audit(event, args):
        if event == "import" and not state["fired"] and armed() and counted():
            fire()
    sys.addaudithook(audit)

def a_tracer(frame, event, arg):
    # The outer call, inside the module, has found NumPy half imported by B and waits for it.
    if frame.f_code.co_name == "_lock_unlock_module":
        a_loading.set()

if importer:
    def import_numpy():
        if setter is not None:
            setter(tracer)
        try:
            import numpy
        finally:
            if setter is not None:
                setter(None)
            go.set()  # also when the code never fired
    b = threading.Thread(target=import_numpy, name="B")
    threads.append(b)
    b.start()
    go.wait(WAIT)
    sys.settrace(a_tracer)
elif setter is not None:
    setter(tracer)
outer = outcome(params["outer"])
sys.settrace(None)
sys.setprofile(None)
a_loading.set()  # an outer call that never loaded NumPy lets B go on
gc.set_threshold(700)
for thread in threads:
    thread.join()
state["fired"] = True
print(json.dumps({"numpy": "numpy" in sys.modules, "outer": outer, "nested": nested,
                  "after": {name: outcome(name) for name in {params["inner"], params["outer"]}}}))
''' % STARTUP_SECONDS

_seen = set()
_children = 0


def scenario(fdp):
    trigger = fdp.PickValueInList(sorted(TRIGGERS))
    return {"trigger": trigger, "at": fdp.PickValueInList(TRIGGERS[trigger]),
            "inner": fdp.PickValueInList(CALLS), "outer": fdp.PickValueInList(CALLS),
            "thread": fdp.ConsumeIntInRange(0, 3) == 0, "importer": fdp.ConsumeBool()}


def run_child(params):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(params)], capture_output=True,
                              text=True, timeout=STARTUP_SECONDS)
    except subprocess.TimeoutExpired as expired:
        raise fc.Finding("%r hung for %.0f s: %s" % (params, STARTUP_SECONDS, expired.stderr))
    fc.check(done.returncode == 0, "%r ended with status %d: %s" % (params, done.returncode, done.stderr[-3000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_one_input(data):
    global _children
    fdp = atheris.FuzzedDataProvider(data)
    params = scenario(fdp)
    key = json.dumps(params, sort_keys=True)
    if key in _seen or _children >= MAX_CHILDREN:
        return
    _seen.add(key)
    _children += 1
    report = run_child(params)
    after = report["after"]
    for name, result in after.items():
        fc.check(result[0] != "panic", "%r: %s after the load gave %r" % (params, name, result))
    fc.check(report["outer"] == after[params["outer"]],
             "%r: the outer call gave %r, and %r once NumPy was loaded" % (params, report["outer"], after[params["outer"]]))
    for where, *result in report["nested"]:
        busy = result[:2] == ["raised", "RuntimeError"] and BUSY in result[2]
        half_imported = result[:2] == ["raised", "RuntimeError"] and result[2].startswith(UNFINISHED)
        fc.check(result == after[params["inner"]] or (busy and where == "same thread")
                 or (half_imported and where == "importing thread"),
                 "%r: the nested call on the %s gave %r, and %r once NumPy was loaded" % (
                     params, where, result, after[params["inner"]]))


if __name__ == "__main__":
    fc.main(test_one_input)
