#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 in build-fuzz and runs
# each in turn on a scratch copy of its seed corpus, so that nothing new lands
# in the repository:
#   fuzz.sh [seconds per fuzzer, default 60] [fuzzer names, default all]
# Prints one line per fuzzer and fails when any of them finds a crash; the
# crashing input is kept in build-fuzz/findings/<name>/ and the whole output
# in build-fuzz/fuzz-logs/<name>.log. FUZZ_ARGS adds libFuzzer options.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

bash scripts/install-deps-fuzz.sh

dir=build-fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # -O1 with assertions on: fast enough, and a failed assertion is a finding.
  CMAKE_GENERATOR=Ninja cmake --preset fuzz -B "$dir"
fi

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for source in fuzz/*_fuzzer.cpp; do
    name="$(basename "$source" _fuzzer.cpp)"
    names+=("$name")
  done
fi
targets=()
for name in "${names[@]}"; do targets+=("${name}_fuzzer"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/brenvo-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$dir/fuzz-logs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# "<name>: <executions> executions, cov <n>, ft <n>" from a fuzzer's log.
summary() {
  local name="$1" log="$2" status="$3" execs last cov ft
  execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')"
  last="$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  printf '%-16s %-6s %12s executions  cov: %-6s ft: %s\n' "$name" "$status" "${execs:-?}" "${cov:-?}" "${ft:-?}"
}

failed=()
lines=()
for name in "${names[@]}"; do
  corpus="$scratch/$name"
  mkdir -p "$corpus" "$dir/findings/$name"
  cp fuzz/corpus/"$name"/* "$corpus"/
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -artifact_prefix="$dir/findings/$name/")
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  log="$dir/fuzz-logs/$name.log"
  echo "fuzzing $name for ${seconds}s"
  # shellcheck disable=SC2086 # FUZZ_ARGS holds several options
  if "$dir/fuzz/${name}_fuzzer" "${args[@]}" ${FUZZ_ARGS:-} "$corpus" >"$log" 2>&1; then
    lines+=("$(summary "$name" "$log" ok)")
  else
    lines+=("$(summary "$name" "$log" CRASH)")
    failed+=("$name")
    echo "--- $name found a crash; the end of $log:"
    tail -n 60 "$log"
  fi
done

echo
printf '%s\n' "${lines[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "crashes in: ${failed[*]} (inputs in $dir/findings/)"
  exit 1
fi
