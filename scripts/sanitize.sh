#!/usr/bin/env bash
# Builds the libraries, their C++ tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report ends the process), runs the C++ tests through CTest, then
# runs the whole Python suite against the sanitized module, with the sanitizer runtime preloaded
# into the interpreter, once with NumPy 2 and once with NumPy 1.26. Exits non-zero on any failure
# or sanitizer report.
#
#   bash scripts/sanitize.sh        # everything
#   bash scripts/sanitize.sh -x     # arguments go to pytest (a -k of your own replaces the one below)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
ensure_system_packages || exit 1

build=build/asan
jobs=$(nproc)
failed=0

# The module must be built for the interpreter that runs the tests, so the venvs come first: one
# with NumPy 2, whose headers the module is built against, and one with NumPy 1.26 on the same
# interpreter, since the module reaches the array API differently there.
echo "== Sanitizer venvs"
py311=$(find_python 3.11)
make_test_venv() {
    local dir="$1" numpy_spec="$2" python
    python=$(make_venv "$dir" "${py311:-python3}") || return 1
    "$python" -m pip install -q "$numpy_spec" pytest networkx scipy scikit-learn >&2 || return 1
    echo "$python"
}
python=$(make_test_venv .venv-sanitize "numpy>=2") || exit 1
# NumPy 1.26 has no wheels for Python 3.13 or later: with such a stand-in interpreter that pass is skipped.
python_numpy1=""
if "$python" -c "import sys; sys.exit(sys.version_info >= (3, 13))"; then
    python_numpy1=$(make_test_venv .venv-sanitize-numpy1 "numpy==1.26.*") || exit 1
fi

echo "== Sanitizer build ($build)"
mkdir -p "$build"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# -O1 -g without NDEBUG: assertions, Eigen's index checks among them, stay on.
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DTAVREL_SANITIZE=ON \
    -DTAVREL_BUILD_TESTS=ON -DTAVREL_BUILD_MODULE=ON -DPython_EXECUTABLE="$python" \
    >"$build/configure.log" 2>&1 || { tail -50 "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }

# Any report aborts the process, so a finding cannot pass as a success. The C++ tests also look for
# leaks; the interpreter keeps its own allocations until exit on purpose, so the Python run cannot.
asan_checks="halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== C++ tests under the sanitizers"
ASAN_OPTIONS="detect_leaks=1:$asan_checks" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 \
    || failed=1
export ASAN_OPTIONS="detect_leaks=0:$asan_checks"

# The interpreter is not built with the sanitizers, so their runtime must be the first library
# loaded; PYTHONMALLOC=malloc sends Python objects through the checked allocator too.
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
module_dir="$PWD/$build/tavrel"
run_sanitized() {
    LD_PRELOAD="$asan_runtime:$ubsan_runtime" PYTHONMALLOC=malloc PYTHONUNBUFFERED=1 PYTHONPATH="$module_dir" "$@"
}

# --capture=sys leaves the native stderr alone, so a sanitizer report that ends the process mid-test
# is not swallowed with the captured output; faulthandler then names the test it ended in.
# AddressSanitizer ends the process on an allocation larger than it can serve instead of letting
# operator new throw, so the tests that expect MemoryError from such a request run only normally.
run_python_suite() {
    local python="$1" status=0
    run_sanitized "$python" -c "import numpy, sys; print('python', sys.version.split()[0], 'numpy', numpy.__version__)"
    # The tests must exercise the sanitized build, not some installed copy.
    run_sanitized "$python" -c "import tavrel, sys; sys.exit(not tavrel.__file__.startswith('$module_dir'))" \
        || { echo "the sanitized module is not the one imported"; return 1; }
    run_sanitized "$python" -m pytest -q -p no:cacheprovider --capture=sys \
        -k "not (test_huge_broadcast_arrays_fail_at_once and MemoryError)" "${pytest_args[@]}" tests \
        || status=$?
    if [ "$status" -gt 128 ]; then
        echo "pytest was killed by signal $((status - 128)) (a sanitizer report above, if any, says why)"
    fi
    return "$status"
}

pytest_args=("$@")
echo "== Python tests under the sanitizers: NumPy 2"
run_python_suite "$python" || failed=1
if [ -n "$python_numpy1" ]; then
    echo "== Python tests under the sanitizers: NumPy 1.26"
    run_python_suite "$python_numpy1" || failed=1
fi
exit $failed
