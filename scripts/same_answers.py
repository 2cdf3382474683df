"""Whether two builds of tavrel give the same bits on the reconciliation calls of the test suite.

Runs the given test files under pytest in this interpreter with a recorder that logs every call of
tavrel.reconcile and of HierarchicalConformal (construction, calibrate, predict) whose arguments can
be pickled, then replays the log in this interpreter and in the baseline's, and compares the
outcomes: each returned array bit for bit (every NaN alike), or the exception's type and message.
A change meant to keep every answer (a faster kernel) must print 0 differences.

Run: python scripts/same_answers.py --baseline /path/to/other/python tests/test_reconcile*.py tests/test_conformal*.py
"""
import argparse
import pickle
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

LOG_VARIABLE = "TAVREL_SAME_ANSWERS_LOG"


def _outcome(call):
    try:
        value = call()
    except Exception as error:  # the outcome is what is compared
        return ("raised", type(error).__name__, str(error))
    if isinstance(value, tuple):
        return ("tuple", tuple(_array_bits(v) for v in value))
    if value is None:
        return ("none",)
    return ("array", _array_bits(value))


def _array_bits(value):
    array = np.array(value, dtype=np.float64, copy=True)
    bits = array.view(np.uint64)
    bits[np.isnan(array)] = 0x7FF8000000000000
    return array.shape, bits.tobytes()


class Recorder:
    """Wraps tavrel's reconciliation entry points and appends every picklable call to a log."""

    def __init__(self, path):
        import tavrel

        self.calls = []
        self.path = path
        self.skipped = 0
        self.original_reconcile = tavrel.reconcile
        self.original_conformal = tavrel.HierarchicalConformal
        recorder = self

        def reconcile(*args, **kwargs):
            recorder.log(("reconcile", None, args, kwargs))
            return recorder.original_reconcile(*args, **kwargs)

        class HierarchicalConformal:
            def __init__(self, *args, **kwargs):
                self._key = len(recorder.calls)
                recorder.log(("new", self._key, args, kwargs))
                self._model = recorder.original_conformal(*args, **kwargs)

            def calibrate(self, *args, **kwargs):
                recorder.log(("calibrate", self._key, args, kwargs))
                return self._model.calibrate(*args, **kwargs)

            def predict(self, *args, **kwargs):
                recorder.log(("predict", self._key, args, kwargs))
                return self._model.predict(*args, **kwargs)

        tavrel.reconcile = reconcile
        tavrel.HierarchicalConformal = HierarchicalConformal

    def log(self, call):
        try:
            self.calls.append(pickle.dumps(call))
        except Exception:
            self.skipped += 1

    def save(self):
        Path(self.path).write_bytes(pickle.dumps((self.calls, self.skipped)))


def replay(log_path, out_path):
    import tavrel

    calls, _ = pickle.loads(Path(log_path).read_bytes())
    models, outcomes = {}, []
    for text in calls:
        kind, key, args, kwargs = pickle.loads(text)
        if kind == "reconcile":
            outcomes.append(_outcome(lambda: tavrel.reconcile(*args, **kwargs)))
        elif kind == "new":
            def build():
                models[key] = tavrel.HierarchicalConformal(*args, **kwargs)
            outcomes.append(_outcome(build))
        elif key not in models:
            outcomes.append(("no model",))
        else:
            outcomes.append(_outcome(lambda: getattr(models[key], kind)(*args, **kwargs)))
    Path(out_path).write_bytes(pickle.dumps(outcomes))


# The pytest plugin: loaded with -p, it records from the first import on.
_recorder = None


def pytest_configure(config):
    global _recorder
    import os

    if os.environ.get(LOG_VARIABLE):
        _recorder = Recorder(os.environ[LOG_VARIABLE])


def pytest_unconfigure(config):
    if _recorder is not None:
        _recorder.save()


def main():
    arguments = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments.add_argument("--baseline", required=True, help="the Python interpreter of the other build")
    arguments.add_argument("tests", nargs="+")
    options = arguments.parse_args()
    here = Path(__file__).resolve().parent
    with tempfile.TemporaryDirectory(prefix="tavrel-same-") as directory:
        log = Path(directory, "calls.pickle")
        environment = dict(__import__("os").environ, **{LOG_VARIABLE: str(log),
                                                         "PYTHONPATH": str(here)})
        subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "same_answers", "-p", "no:cacheprovider",
                        *options.tests], env=environment, stdout=subprocess.DEVNULL, check=False)
        calls, skipped = pickle.loads(log.read_bytes())
        results = {}
        for name, python in (("this build", sys.executable), ("baseline", options.baseline)):
            out = Path(directory, f"{name}.pickle")
            subprocess.run([python, __file__, "--replay", str(log), str(out)], check=True)
            results[name] = pickle.loads(out.read_bytes())
    ours, theirs = results["this build"], results["baseline"]
    differing = [i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b]
    kinds = {}
    for text in calls:
        kind = pickle.loads(text)[0]
        kinds[kind] = kinds.get(kind, 0) + 1
    print(f"{len(calls)} calls recorded ({', '.join(f'{v} {k}' for k, v in sorted(kinds.items()))}), "
          f"{skipped} not picklable and skipped")
    print(f"{sum(o[0] in ('array', 'tuple') for o in ours)} answers, "
          f"{sum(o[0] == 'raised' for o in ours)} raised; {len(differing)} outcomes differ from the baseline's")
    for i in differing[:10]:
        print(f"  call {i}: {pickle.loads(calls[i])[0]}: {str(ours[i])[:120]} vs {str(theirs[i])[:120]}")
    return 1 if differing else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--replay":
        replay(sys.argv[2], sys.argv[3])
    else:
        sys.exit(main())
