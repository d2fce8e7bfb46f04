#!/usr/bin/env bash
# Set up, build and run quarvel on a Debian 12 machine.
#   bash run.sh demo    install what is missing, build, run the demo
#   bash run.sh test    install what is missing, build, run every test suite (also: no argument)
#   bash run.sh bench   install what is missing, build, run the benchmark
# Safe to run again: packages already present are not reinstalled and the build is incremental.

# install_missing PACKAGE...: installs those of the Debian packages PACKAGE... that dpkg does not
# list as installed; fails when that install fails. A package is judged by dpkg alone, never by
# what the checkout's folders make importable or runnable (the build tree build/ is importable as
# a namespace package `build`, which `import build` would take for python3-build's). .ci/run
# sources this file for this function alone, for the tools of its own checks.
install_missing() {
  local missing=() package sudo=""
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "install ok installed"
    then
      missing+=("$package")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  if ! { $sudo apt-get update -q \
         && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
              "${missing[@]}"; }; then
    echo "installing ${missing[*]} failed" >&2
    return 1
  fi
}
if [ "${BASH_SOURCE[0]}" != "$0" ]; then return 0; fi

set -euo pipefail
cd "$(dirname "$0")"

what="${1:-test}"
case "$what" in
  demo|test|bench) ;;
  *)
    echo "usage: bash run.sh demo|test|bench" >&2
    exit 2
    ;;
esac
# The build tree: QUARVEL_BUILD_DIR, an absolute path or one relative to this checkout (default
# build). Made absolute here, since the tests run with PYTHONPATH=<build tree>/python.
BUILD_DIR="${QUARVEL_BUILD_DIR:-build}"
case "$BUILD_DIR" in
  /*) ;;
  *) BUILD_DIR="$PWD/$BUILD_DIR" ;;
esac
PY=/usr/bin/python3
# Build jobs: CMAKE_BUILD_PARALLEL_LEVEL when set, else the processors this process may use (its
# CPU affinity, as nproc counts them; nproc would also read OMP_NUM_THREADS, a thread count of
# another purpose). setup.py follows the same rule; CTest runs as many tests at once as there are
# such processors.
cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$cpus}"

packages=(cmake g++ make python3-dev python3-torch libtorch-dev pybind11-dev python3-numpy
          python3-pytest libgtest-dev libboost-context-dev libopenblas0-pthread python3-matplotlib
          python3-setuptools python3-wheel python3-pip python3-venv nlohmann-json3-dev
          python3-tqdm python3-tabulate ninja-build python3-pyelftools)

install_missing "${packages[@]}"

# Extra arguments of the CMake configure step: QUARVEL_CMAKE_ARGS, read into words as a POSIX shell
# reads words, quotes and comments, and nothing else: $(...), `...` and ${...} are kept within their
# word as written, nothing is run, no $VAR expanded, no pattern matched against file names, no
# operator split off. The reader is setup.py's own (loaded as a module; setup() runs only when
# setup.py is run), so that run.sh and `pip install .` read the same words. A value that is no such
# list of words (an unclosed quote or substitution, a backslash at its end) is refused before
# anything is built.
cmake_args=()
if [ -n "${QUARVEL_CMAKE_ARGS:-}" ]; then
  # The words NUL-terminated (no word can hold a NUL), read by mapfile; `wait` gives the
  # reader's exit status.
  mapfile -d '' cmake_args < <("$PY" -c '
import importlib.util, sys
spec = importlib.util.spec_from_file_location("quarvel_setup", "setup.py")
setup_py = importlib.util.module_from_spec(spec)
spec.loader.exec_module(setup_py)
sys.stdout.write("".join(word + "\0" for word in setup_py.extra_cmake_args("run.sh")))')
  if ! wait $!; then
    exit 2
  fi
fi

# The benchmark prints its table on stdout: everything before it goes to stderr.
if [ "$what" = bench ]; then exec 3>&1 1>&2; fi

# CMake's configure output goes to <build tree>.configure.log; its warnings (an option name that
# the project does not know, for one) are shown from it, the whole of it when the configure fails.
mkdir -p "$(dirname "$BUILD_DIR")"
configure_log="$BUILD_DIR.configure.log"
if ! cmake -S . -B "$BUILD_DIR" -DPython3_EXECUTABLE="$PY" "${cmake_args[@]}" \
     > "$configure_log" 2>&1; then
  # The tree's configuration, if it has any, is not known: the line without it.
  echo "== building in $BUILD_DIR ($jobs jobs)"
  cat "$configure_log" >&2
  exit 1
fi

# The configuration that a tree of a multi-configuration generator builds, tests and runs here.
# Such a tree is one whose cache names Ninja Multi-Config, Linux's multi-configuration generator
# (chosen for a new tree by CMAKE_GENERATOR in the environment or -G in QUARVEL_CMAKE_ARGS). Its
# configuration, read from the cache as the configure recorded it: CMAKE_DEFAULT_BUILD_TYPE, the
# one `cmake --build` builds without --config, when the tree was given one (the generator writes
# none to the cache itself); else Release, which a single-configuration tree builds here, when it
# is among CMAKE_CONFIGURATION_TYPES (in any case, as the build reads build types, and spelt as
# the list spells it, the folder name $<CONFIG> gives); else the first of them. Its python folder
# is <build>/<Config>/python (see the top CMakeLists.txt) and its CTest tests need -C <Config>.
cache_value() {  # the value of the build tree's cache entry $1, empty when it has none
  sed -n "s/^$1\(:[^=]*\)\?=//p" "$BUILD_DIR/CMakeCache.txt" | head -n 1
}
config=""
if [ "$(cache_value CMAKE_GENERATOR)" = "Ninja Multi-Config" ]; then
  config=$(cache_value CMAKE_DEFAULT_BUILD_TYPE)
  if [ -z "$config" ]; then
    IFS=';' read -r -a types <<< "$(cache_value CMAKE_CONFIGURATION_TYPES)"
    for type in "${types[@]}"; do
      if [ "${type,,}" = release ]; then config="$type"; break; fi
    done
    if [ -z "$config" ] && [ "${#types[@]}" -gt 0 ]; then config="${types[0]}"; fi
  fi
  if [ -z "$config" ]; then
    echo "run.sh: $BUILD_DIR is a Ninja Multi-Config tree without a configuration" \
         "(CMAKE_CONFIGURATION_TYPES is empty)" >&2
    exit 1
  fi
fi
build_config=()
ctest_config=()
python_dir="$BUILD_DIR/python"
if [ -n "$config" ]; then
  build_config=(--config "$config")
  ctest_config=(-C "$config")
  python_dir="$BUILD_DIR/$config/python"
  echo "== building in $BUILD_DIR, configuration $config ($jobs jobs)"
else
  echo "== building in $BUILD_DIR ($jobs jobs)"
fi
# A warning block: its "CMake Warning..." line and the lines after it that are empty or indented.
awk '/^CMake (Warning|Deprecation Warning)/ { block = 1; print; next }
     block && /^[^ \t]/ { block = 0 }
     block' "$configure_log" >&2
cmake --build "$BUILD_DIR" "${build_config[@]}" -j "$jobs"

export PYTHONPATH="$python_dir${PYTHONPATH:+:$PYTHONPATH}"
case "$what" in
  demo)
    exec "$PY" demo.py
    ;;
  test)
    status=0
    echo "== C++ unit tests (CTest)"
    # --no-tests=error: a build without C++ tests (BUILD_TESTING=OFF) fails the test run.
    (cd "$BUILD_DIR" && ctest "${ctest_config[@]}" --output-on-failure --no-tests=error \
      -j "$cpus") || status=1
    echo "== Python tests (pytest)"
    "$PY" -m pytest -q -p no:cacheprovider tests || status=1
    exit $status
    ;;
  bench)
    shift
    # The benchmark is the package bench/ of this folder.
    exec "$PY" -m bench "$@" 1>&3 3>&-
    ;;
esac
