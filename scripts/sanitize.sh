#!/usr/bin/env bash
# Build the extension with AddressSanitizer + UndefinedBehaviorSanitizer and run the
# test suite against that build.
#
#   scripts/sanitize.sh                 # the whole suite
#   scripts/sanitize.sh tests/runtime   # any pytest arguments
#
# Uses the Python of $PYTHON (default: .venv/bin/python, else python3), which must have
# the test dependencies installed (see the README's test command).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-}
if [ -z "$py" ]; then
  if [ -x .venv/bin/python ]; then py=.venv/bin/python; else py=python3; fi
fi
# CMake must get the venv's interpreter by an absolute path: a relative one is resolved
# to the base interpreter, which has neither nanobind nor the test dependencies.
case "$py" in
  */*) py="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")" ;;
  *) py=$(command -v "$py") ;;
esac
bash scripts/dev-build-deps.sh "$py"
export PATH="$(dirname "$py"):$PATH"
build=build/asan
cmake -S . -B "$build" -G Ninja -DVT_BUILD_TESTING=ON -DVT_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc)"

asan=$(${CXX:-g++} -print-file-name=libasan.so)
stdcxx=$(${CXX:-g++} -print-file-name=libstdc++.so)
# The interpreter is not built with ASan, so the runtime must be loaded first, and the
# C++ runtime with it (ASan intercepts __cxa_throw only if libstdc++ is there when it
# starts). The system allocator lets ASan see every Python object.
export LD_PRELOAD="$asan $stdcxx"
export PYTHONMALLOC=malloc
export PYTHONPATH="$root/$build:$root/scripts${PYTHONPATH:+:$PYTHONPATH}"
# CPython and other extensions keep some allocations until exit by design; only their
# frames are suppressed (scripts/lsan.supp). Thread-local storage is not scanned for
# roots: GCC 12's LeakSanitizer misreads the dynamic TLS ranges of some processes here
# and crashes at exit ("Tracer caught signal 11").
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0:use_tls=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec "$py" -m pytest -p no:cacheprovider -p sanitize_children "${@:-tests}"
