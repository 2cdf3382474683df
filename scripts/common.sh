# Shared by the set-up and test scripts: system packages and interpreters.

# Installs the Debian packages the build needs when any is missing.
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
    [ -z "$missing" ] && return 0
    echo "Installing Debian packages:$missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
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
