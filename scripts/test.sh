#!/bin/bash
# Builds everything and runs every test: an optimised build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the threaded tests under ThreadSanitizer.
# Exits non-zero on any failure. Usage: scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qorv_install_deps

JOBS=${JOBS:-$(nproc)}

run_build() {   # dir sanitizer target ctest-args...
  local dir=$1 san=$2 target=$3; shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$JOBS" --target "$target"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@")
}

echo "== optimised build"
run_build build "" all "$@"
echo "== address + undefined-behaviour sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan address all "$@"
echo "== thread sanitizer build (threaded tests)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_build build-tsan thread tsan_tests -L tsan "$@"
echo "== all tests passed"
