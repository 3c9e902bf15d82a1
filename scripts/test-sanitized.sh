#!/usr/bin/env bash
# Builds the whole tree with sanitizers into the directory of a configure
# preset (asan or tsan, see CMakePresets.json) and runs the tests there:
#   test-sanitized.sh <preset> [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"
shift

dir="build-$preset"
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
  export CMAKE_GENERATOR=Ninja
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake --preset "$preset" -B "$dir"
fi
cmake --build "$dir" -j "$(nproc)"

here="$(pwd)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:suppressions=$here/scripts/sanitizers/asan.supp"
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/scripts/sanitizers/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/sanitizers/tsan.supp"
cd "$dir"
ctest --output-on-failure "$@"
