#!/usr/bin/env bash
# Builds the libraries, their C++ tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report ends the process), runs the C++ tests through CTest, then
# runs the Python tests against the sanitized module with the sanitizer runtime preloaded into the
# interpreter. Exits non-zero on any failure or sanitizer report.
#
#   bash scripts/sanitize.sh                 # C++ tests, then the whole Python suite
#   bash scripts/sanitize.sh -k knn -x       # arguments go to pytest
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
ensure_system_packages || exit 1

build=build/asan
jobs=$(nproc)
failed=0

# The module must be built for the interpreter that runs the tests, so the venv comes first.
echo "== Sanitizer venv"
py311=$(find_python 3.11)
python=$(make_venv .venv-sanitize "${py311:-python3}") || exit 1
"$python" -m pip install -q "numpy>=2" pytest networkx scipy scikit-learn || exit 1
"$python" -c "import numpy, sys; print('python', sys.version.split()[0], 'numpy', numpy.__version__)"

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

# detect_leaks=0: the interpreter keeps its own allocations until exit on purpose, and so do the
# process-wide caches. Any report aborts the process, so a finding cannot pass as a success.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== C++ tests under the sanitizers"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 || failed=1

echo "== Python tests under the sanitizers"
# The interpreter is not built with the sanitizers, so their runtime must be the first library
# loaded; PYTHONMALLOC=malloc sends Python objects through the checked allocator too.
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
module_dir="$PWD/$build/tavrel"
# The tests must exercise the sanitized build, not some installed copy.
LD_PRELOAD="$asan_runtime:$ubsan_runtime" PYTHONPATH="$module_dir" "$python" -c \
    "import tavrel, sys; sys.exit(not tavrel.__file__.startswith('$module_dir'))" \
    || { echo "the sanitized module is not the one imported"; exit 1; }
# --capture=sys leaves the native stderr alone, so a sanitizer report that ends the process mid-test
# is not swallowed with the captured output; faulthandler then names the test it ended in.
# AddressSanitizer ends the process on an allocation larger than it can serve instead of letting
# operator new throw, so the tests that expect MemoryError from such a request run only normally.
status=0
LD_PRELOAD="$asan_runtime:$ubsan_runtime" PYTHONMALLOC=malloc PYTHONUNBUFFERED=1 PYTHONPATH="$module_dir" \
    "$python" -m pytest -q -p no:cacheprovider --capture=sys \
    -k "not (test_huge_broadcast_arrays_fail_at_once and MemoryError)" "$@" tests || status=$?
if [ "$status" -gt 128 ]; then
    echo "pytest was killed by signal $((status - 128)) (a sanitizer report above, if any, says why)"
fi
[ "$status" -eq 0 ] || failed=1

exit $failed
