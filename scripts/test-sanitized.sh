#!/usr/bin/env bash
# Builds the whole tree with sanitizers into its own directory and runs the
# tests there: test-sanitized.sh <build dir> <sanitizers> [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"
sanitizers="$2"
shift 2

generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # -O1 keeps the build quick and the stacks readable.
  cmake -S . -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DBRENVO_SANITIZE="$sanitizers"
fi
cmake --build "$dir" -j "$(nproc)"

here="$(pwd)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:suppressions=$here/scripts/sanitizers/asan.supp"
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/scripts/sanitizers/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/sanitizers/tsan.supp"
cd "$dir"
ctest --output-on-failure "$@"
