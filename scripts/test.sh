#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ tests through CTest; the Python tests on Python 3.13
# with NumPy 2 and on Python 3.11 with NumPy 1.26 (the default python3 stands in for an interpreter
# that is not installed); both again against a build with AddressSanitizer and UBSan
# (scripts/sanitize.sh); and every fuzz harness for a bounded, seeded run (scripts/fuzz.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
ensure_system_packages || exit 1
failed=0

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_MODULE=OFF -DTAVREL_BUILD_TESTS=ON >/dev/null 2>&1 \
    || cmake -S . -B build/cpp -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_MODULE=OFF -DTAVREL_BUILD_TESTS=ON >/dev/null \
    || exit 1
cmake --build build/cpp -j "$(nproc)" >build/cpp-build.log 2>&1 || { tail -50 build/cpp-build.log; exit 1; }
ctest --test-dir build/cpp -j "$(nproc)" --output-on-failure --timeout 300 || failed=1

run_python_suite() {
    local label="$1" interpreter="$2" numpy_spec="$3"
    echo "== Python tests: $label"
    local python
    python=$(make_venv ".venv-test-$label" "$interpreter") || return 1
    "$python" -m pip install -q "$numpy_spec" pytest networkx scipy scikit-learn mypy || return 1
    "$python" -m pip install -q --force-reinstall --no-deps . || return 1
    "$python" -c "import numpy, sys; print('python', sys.version.split()[0], 'numpy', numpy.__version__)"
    "$python" -m pytest -q -p no:cacheprovider tests
}

py313=$(find_python 3.13)
py311=$(find_python 3.11)
run_python_suite "numpy2" "${py313:-python3}" "numpy>=2" || failed=1
if [ -n "${py311}" ] || python3 -c "import sys; sys.exit(sys.version_info >= (3, 13))"; then
    run_python_suite "numpy1" "${py311:-python3}" "numpy==1.26.*" || failed=1
fi
echo "== Sanitizers"
bash scripts/sanitize.sh || failed=1

echo "== Fuzzing"
bash scripts/fuzz.sh || failed=1
exit $failed
