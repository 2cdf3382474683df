# Shared by the set-up and test scripts: system packages and interpreters.

# Installs the Debian packages the build needs when any is missing: the compiler and libraries, and
# the tools the scripts run (cmake, ctest and ninja).
ensure_system_packages() {
    local wanted="g++ libeigen3-dev libgtest-dev libbenchmark-dev python3-venv python3-dev"
    local missing=""
    for package in $wanted; do
        dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
    done
    # A python3 of our own (pyenv or similar) needs neither Debian's venv module nor its headers.
    if python3 -c "import venv, sysconfig, os; assert os.path.exists(sysconfig.get_paths()['include'] + '/Python.h')" 2>/dev/null; then
        missing=$(echo "$missing" | sed 's/ python3-venv//; s/ python3-dev//')
    fi
    # Tools count as present when a working command answers, whoever installed it (pip's cmake too).
    cmake_is_recent || missing="$missing cmake"
    ninja --version >/dev/null 2>&1 || missing="$missing ninja-build"
    if [ -n "$missing" ]; then
        echo "Installing Debian packages:$missing"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq || return 1
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing || return 1
    fi
    cmake_is_recent || { echo "The build needs CMake 3.24 or later with ctest; found: $(cmake --version 2>&1 | head -1)" >&2; return 1; }
}

# True when cmake and ctest run and cmake is 3.24 or later, as CMakeLists.txt requires.
cmake_is_recent() {
    local major minor
    ctest --version >/dev/null 2>&1 || return 1
    IFS=. read -r major minor _ < <(cmake --version 2>/dev/null | sed -n '1s/^cmake version //p')
    [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
    [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 24 ]; }
}

# Prints the path of an interpreter of the given version (e.g. 3.13), or nothing.
find_python() {
    local version="$1" candidate
    # pyenv's shims answer to every name, so each candidate must prove that it runs.
    for candidate in "$HOME"/.pyenv/versions/"$version"*/bin/"python$version" "$(command -v "python$version")"; do
        if [ -x "$candidate" ] && "$candidate" -c "import sys" >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
}

# Creates (or reuses) a virtual environment at $1 with interpreter $2 and prints its python.
make_venv() {
    local dir="$1" python="$2"
    [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --upgrade pip >/dev/null
    echo "$dir/bin/python"
}
