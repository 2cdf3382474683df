#!/usr/bin/env bash
# Runs every fuzz harness under tests/fuzz for a bounded budget with a fixed seed, in a virtual
# environment of its own (.venv-fuzz) that holds atheris, NumPy and the package built from this tree.
#
#   scripts/fuzz.sh                  # each harness for --runs inputs (default 20000), seed 1
#   scripts/fuzz.sh --seconds 600    # each harness for 600 s instead (long runs)
#   scripts/fuzz.sh --runs 200000 --seed 7 --jobs 4 --only conformal
#   scripts/fuzz.sh --asan --seconds 600   # against a build with AddressSanitizer and UBSan
#
# With --asan the module is built in build/fuzz-asan with the sanitizers, their runtime is preloaded
# into the interpreter, and the harnesses feed seeded random inputs instead of libFuzzer's mutations
# (the preloaded runtime takes over the coverage hooks that libFuzzer would learn from).
#
# A harness fails on a panic, a non-Exception BaseException, a SystemError, a broken result
# invariant, a crash, or one call running longer than TAVREL_FUZZ_CALL_SECONDS (default 5).
# The inputs that failed are kept in build/fuzz-artifacts/<harness>/. Exits non-zero on any finding.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

runs=20000
seconds=""
seed=1
jobs=2
only=""
asan=0
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --only) only="$2"; shift 2 ;;
        --asan) asan=1; shift ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

ensure_system_packages || exit 1
# atheris ships wheels for this interpreter; the default python3 stands in when it is missing.
interpreter=$(find_python 3.11)
python=$(make_venv .venv-fuzz "${interpreter:-python3}") || exit 1
"$python" -m pip install -q atheris "numpy>=1.26" || exit 1
"$python" -m pip install -q --no-deps --force-reinstall . || exit 1
sanitized=()
if [ "$asan" -eq 1 ]; then
    build=build/fuzz-asan
    mkdir -p "$build"
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DTAVREL_SANITIZE=ON -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_MODULE=ON -DPython_EXECUTABLE="$python" \
        >"$build/configure.log" 2>&1 || { tail -50 "$build/configure.log"; exit 1; }
    cmake --build "$build" --target tavrel -j "$(nproc)" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
    # Under the sanitizer an allocation too large to serve ends the process rather than raising
    # MemoryError; the harnesses leave such sizes to the plain runs.
    sanitized=(env "LD_PRELOAD=$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
        "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1"
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1" PYTHONMALLOC=malloc "PYTHONPATH=$PWD/$build/tavrel")
fi

harnesses="community neighbours hierarchy conformal metrics startup"
[ -n "$only" ] && harnesses="$only"
if [ -n "$seconds" ]; then
    budget="-max_total_time=$seconds"
else
    budget="-runs=$runs"
fi
logs=build/fuzz-logs
mkdir -p "$logs"

run_harness() {
    local name="$1" artifacts="build/fuzz-artifacts/$1/"
    mkdir -p "$artifacts"
    # PYTHONHASHSEED keeps a seeded run repeatable; warnings from NumPy casts are noise here.
    (cd tests/fuzz && PYTHONHASHSEED=0 PYTHONWARNINGS=ignore "${sanitized[@]}" "$OLDPWD/$python" "fuzz_$name.py" \
        "$budget" "-seed=$seed" -len_control=0 -max_len=512 -print_final_stats=1 \
        "-artifact_prefix=$OLDPWD/$artifacts") >"$logs/$name.log" 2>&1
}

pids=()
names=()
running=0
for name in $harnesses; do
    run_harness "$name" &
    pids+=($!)
    names+=("$name")
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done

passed=0
failed=0
for i in "${!pids[@]}"; do
    name="${names[$i]}"
    if wait "${pids[$i]}"; then
        passed=$((passed + 1))
        stats=$(grep -E "^stat::number_of_executed_units" "$logs/$name.log" | awk '{print $2}')
        echo "fuzz $name: ok (${stats:-?} inputs)"
    else
        failed=$((failed + 1))
        echo "fuzz $name: FINDING (log $logs/$name.log, inputs in build/fuzz-artifacts/$name/)"
        grep -v -E "^#[0-9]+|^INFO:|^WARNING:|Uses: " "$logs/$name.log" | tail -40
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
