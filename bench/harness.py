"""Measures each library's part of a benchmark in its own interpreter, from the same NumPy arrays.

A benchmark script describes every library's way of doing its job as a `Job`: `build(inputs,
**options)` turns the shared NumPy arrays into the library's own input (an edge list, a graph, an
empty index) and `run(built, **options)` makes the library's own call. The parent writes the inputs
once as .npy files; each job then runs in a fresh interpreter that loads them, imports only what the
job imports, and times build + run (the whole job) and run alone (the algorithm), `repeats` times.
It also records the job's peak resident memory above what the interpreter held just before it, so
that no library is charged for another's imports or leftovers.

The script's functions are found by name in the child, which imports the script as a module: a
script imports its peer libraries inside its functions, and keeps its own work under
`if __name__ == "__main__"`.
"""
import argparse
import dataclasses
import gc
import importlib.util
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# Variables that fix the thread count of OpenMP, of the BLAS libraries and of Numba in a child.
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                    "VECLIB_MAXIMUM_THREADS", "NUMBA_NUM_THREADS")
CHILD_TIMEOUT_SECONDS = 3600.0


def all_threads():
    """The number of processors this process may run on (which honours taskset and cgroups cpusets)."""
    return len(os.sched_getaffinity(0))


@dataclasses.dataclass(frozen=True)
class Job:
    """One library's way of doing a benchmark's job.

    `build` and `run` name functions of the benchmark script (or "module:function" of a module
    beside it); `output`, when given, names an untimed
    function that turns the result into a dict of NumPy arrays for the parent to check. `module` is
    what must be importable for the job to run; `threads` is handed to OpenMP and BLAS through the
    environment (a job that takes a thread count as an argument gets it in `options` as well). A job
    with `limit_seconds` is skipped when its time per unit of size on the previous size predicts more.
    `statistic` says how the repeats' times become the row's: "median", or "min" (best of) for jobs
    of milliseconds, whose median moves with whatever else the machine is doing.
    """
    label: str
    module: str
    build: str
    run: str
    output: str | None = None
    options: dict = dataclasses.field(default_factory=dict)
    threads: int = 1
    limit_seconds: float | None = None
    statistic: str = "median"

    def __post_init__(self):
        if self.statistic not in ("median", "min"):
            raise ValueError(f"statistic must be 'median' or 'min', not {self.statistic!r}")

    def summary(self, times):
        """The row's time from its repeats' times."""
        return min(times) if self.statistic == "min" else statistics.median(times)


def installed(module):
    """Whether `module` can be imported; a submodule ("package.module") of a missing package cannot."""
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def parser(doc, sizes_help="the default sizes", quick_repeats="one repeat", always=True):
    """An argument parser with the options benchmarks share: --quick and, unless `always` is False
    (a script whose jobs have no `limit_seconds`), --always."""
    arguments = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments.add_argument("--quick", action="store_true",
                           help=f"small sizes and {quick_repeats}, done in seconds (instead of {sizes_help})")
    if always:
        arguments.add_argument("--always", action="store_true",
                               help="run slow baselines even where the previous size predicts a long run")
    return arguments


class Runner:
    """Runs jobs of one benchmark script in child interpreters and remembers each job's speed, so that
    a slow baseline can be skipped at the next size."""

    def __init__(self, script, always=False):
        self.script = str(Path(script).resolve())
        self.always = always
        self.seconds_per_unit = {}

    def measure(self, jobs, inputs, repeats, size, rounds=1):
        """Runs every job on `inputs` (a dict of arrays and numbers) `repeats` times (a number, or a
        function of the job) and returns {label: row}; `size` is the unit of the speed remembered.
        With `rounds` above 1 the jobs take turns that many times, each turn in a fresh interpreter,
        and a row combines all its repeats: a job of milliseconds that lands once on a busy core of a
        shared machine then does not decide its ratio alone.

        A row has "whole s", "alone s" (medians, or the best for a job whose statistic is "min"), "peak
        MB" (the largest over the repeats) and "results" (each repeat's output arrays, by name), or
        just a "note" saying why the job did not run or how it failed.
        """
        rows = {}
        with tempfile.TemporaryDirectory(prefix="tavrel-bench-") as directory:
            inputs_dir = Path(directory, "inputs")
            inputs_dir.mkdir()
            for name, value in inputs.items():
                np.save(inputs_dir / f"{name}.npy", np.asarray(value), allow_pickle=False)
            for turn in range(rounds):
                for number, job in enumerate(jobs):
                    if turn > 0 and "whole s" not in rows[job.label]:
                        continue  # skipped or failed: its note stands
                    count = repeats(job) if callable(repeats) else repeats
                    row = self._measure_one(job, inputs_dir, Path(directory, f"job{number}.{turn}"), count,
                                            size, check_limit=turn == 0)
                    if turn > 0 and "whole s" in row:
                        row = _combined(rows[job.label], row, job)
                    if "whole s" in row:
                        self.seconds_per_unit[job.label] = row["whole s"] / size
                    rows[job.label] = row
        return rows

    def _measure_one(self, job, inputs_dir, output_dir, repeats, size, check_limit=True):
        if not installed(job.module):
            return {"note": f"{job.module} is not installed"}
        predicted = self.seconds_per_unit.get(job.label)
        if check_limit and job.limit_seconds is not None and predicted is not None and not self.always:
            expected = predicted * size
            if expected > job.limit_seconds:
                return {"note": f"about {expected:.0f} s expected from the smaller size, over the "
                                f"{job.limit_seconds:.0f} s limit (--always runs it)"}
        output_dir.mkdir()
        environment = dict(os.environ, **{variable: str(job.threads) for variable in THREAD_VARIABLES})
        command = [sys.executable, __file__, "--child", self.script, json.dumps(dataclasses.asdict(job)),
                   str(inputs_dir), str(output_dir), str(repeats)]
        try:
            finished = subprocess.run(command, env=environment, capture_output=True, text=True,
                                      timeout=CHILD_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            return {"note": f"stopped after {CHILD_TIMEOUT_SECONDS:.0f} s"}
        report = output_dir / "report.json"
        if finished.returncode != 0 or not report.exists():
            last = (finished.stderr.strip().splitlines() or [f"exit status {finished.returncode}"])[-1]
            return {"note": f"failed: {last}"}
        row = json.loads(report.read_text())
        row["results"] = [{} for _ in range(repeats)]
        for path in output_dir.glob("*.npy"):
            name, repeat = path.stem.rsplit(".", 1)
            row["results"][int(repeat)][name] = np.load(path)
        return _summarised(row, job)


def _summarised(row, job):
    """The row with its times ("whole s", "alone s") taken from its repeats' times, and the median of
    the minor page faults of its runs ("faults", the fresh memory pages that one run touched)."""
    row.update({"whole s": job.summary(row["whole times"]), "alone s": job.summary(row["alone times"]),
                "faults": round(statistics.median(row["alone faults"]))})
    return row


def _combined(earlier, later, job):
    """One row from two rounds of a job: its statistic over the repeats of both."""
    row = {key: earlier[key] + later[key] for key in ("whole times", "alone times", "alone faults", "results")}
    row.update({"peak MB": max(earlier["peak MB"], later["peak MB"]),
                "peak exact": earlier["peak exact"] and later["peak exact"]})
    return _summarised(row, job)


def print_rows(title, rows, reference="tavrel", columns=(), unit="s"):
    """Prints one line per job: its times (in seconds, or milliseconds with unit="ms"), the reference's
    time as a ratio to each (below 1 means the reference is faster), its peak memory, then `columns`
    (names of further row entries; floats are printed with 4 decimals). A row without times is
    printed with its note."""
    base = rows.get(reference, {})
    scale = {"s": 1.0, "ms": 1e3}[unit]
    header = (f"{'library':<38}{'whole ' + unit:>10}{'alone ' + unit:>10}{reference + '/whole':>14}"
              f"{reference + '/alone':>14}{'peak MB':>10}" + "".join(f"{column:>16}" for column in columns))
    print(f"\n{title}\n{header}")
    for label, row in rows.items():
        if "whole s" not in row:
            print(f"{label:<38}  skipped: {row.get('note', '')}")
            continue
        line = f"{label:<38}{row['whole s'] * scale:>10.3f}{row['alone s'] * scale:>10.3f}"
        for key in ("whole s", "alone s"):
            line += f"{base[key] / row[key]:>14.3f}" if key in base and row[key] > 0 else f"{'n/a':>14}"
        line += f"{peak_text(row):>10}"
        for column in columns:
            value = row.get(column, "")
            line += f"{value:>16.4f}" if isinstance(value, float) else f"{value!s:>16}"
        print(line, flush=True)


def peak_text(row):
    """A row's peak memory in MB; where Linux refused to reset the peak, the interpreter's lifetime
    peak, printed as a bound."""
    return f"{row['peak MB']:.1f}" if row.get("peak exact", True) else f"<={row['peak MB']:.0f}"


def largest_difference(rows, difference, column, reference="numpy", measured="tavrel"):
    """Adds to every row that ran the largest `difference(result, first result of the reference)` over
    its repeats, as "difference" and as text in `column`; returns the measured row's (infinite when it
    or the reference did not run)."""
    first = rows.get(reference, {}).get("results", [None])[0]
    for row in rows.values():
        if "results" not in row or first is None:
            continue
        row["difference"] = max(difference(result, first) for result in row["results"])
        row[column] = f"{row['difference']:.1e}"
    return rows.get(measured, {}).get("difference", float("inf"))


def ratio(rows, label, key="whole s", reference="tavrel"):
    """The reference's time over the labelled job's, or None when either did not run."""
    if key not in rows.get(label, {}) or key not in rows.get(reference, {}):
        return None
    return rows[reference][key] / rows[label][key]


# The child: one job, run in a fresh interpreter.

def _resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def _reset_peak():
    """Sets the process's peak resident size back to its current size; False where Linux refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def _load_inputs(directory):
    inputs = {}
    for path in sorted(Path(directory).glob("*.npy")):
        value = np.load(path)
        inputs[path.stem] = value.item() if value.ndim == 0 else value
    return inputs


def _function(script_module, name):
    """A function of the script, or "module:function" of a module beside it."""
    if ":" in name:
        module_name, name = name.split(":")
        return getattr(importlib.import_module(module_name), name)
    return getattr(script_module, name)


def _child(script, job_text, inputs_dir, output_dir, repeats):
    job = Job(**json.loads(job_text))
    sys.path.insert(0, str(Path(script).parent))
    spec = importlib.util.spec_from_file_location("benchmark_script", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    build, run = _function(module, job.build), _function(module, job.run)
    importlib.import_module(job.module)  # imports are not part of the job
    inputs = _load_inputs(inputs_dir)
    output = _function(module, job.output) if job.output else (lambda result, **_: {"result": result})
    whole, alone, faults, peaks, exact = [], [], [], [], True
    for repeat in range(int(repeats)):
        gc.collect()
        exact = _reset_peak() and exact
        before = _resident_kib("VmRSS")
        start = time.perf_counter()
        built = build(inputs, **job.options)
        faults_before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        middle = time.perf_counter()
        result = run(built, **job.options)
        end = time.perf_counter()
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_before)
        peak = _resident_kib("VmHWM")  # since the reset; the lifetime peak where it was refused
        whole.append(end - start)
        alone.append(end - middle)
        peaks.append(max(0, peak - before) / 1024.0)
        del built
        for name, array in output(result, **job.options).items():
            np.save(Path(output_dir, f"{name}.{repeat}.npy"), np.asarray(array), allow_pickle=False)
        del result
    report = {"whole times": whole, "alone times": alone, "alone faults": faults, "peak MB": max(peaks),
              "peak exact": exact}
    Path(output_dir, "report.json").write_text(json.dumps(report))


if __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "--child":
    _child(*sys.argv[2:])
