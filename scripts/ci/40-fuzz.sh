#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer harnesses in fuzz/ with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs each for a bounded
# time from its seed corpus in fuzz/corpus/<harness>/. Any crash, leak,
# timeout, memory blow-up or mismatch fails the run and leaves the input that
# caused it in build-fuzz/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VANTRELL_JOBS:-$(nproc)}
seconds=${VANTRELL_FUZZ_SECONDS:-40}
build=$root/build-fuzz

step() { printf '\n== fuzz: %s\n' "$*"; }
fail() { printf 'fuzz: FAILED: %s\n' "$*" >&2; exit 1; }

scripts/setup.sh --stage fuzz

harnesses=()
for source in fuzz/*_fuzzer.cpp; do
  harnesses+=("$(basename "$source" .cpp)")
done
((${#harnesses[@]})) || fail "no harnesses in fuzz/"

step "build ${harnesses[*]} (clang-19, -fsanitize=fuzzer,address,undefined)"
started=$SECONDS
cmake --preset fuzz >/dev/null
cmake --build "$build" -j "$jobs" --target "${harnesses[@]}"
echo "built in $((SECONDS - started)) s"

mkdir -p "$build/artifacts"
# The harnesses' scratch files go here (TMPDIR); a harness must remove its own.
shm=/dev/shm
[ -w "$shm" ] || shm=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$shm/vantrell-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for harness in "${harnesses[@]}"; do
  name=${harness%_fuzzer}
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || fail "$harness has no seed corpus $seeds"
  step "$harness for ${seconds} s from $(find "$seeds" -type f | wc -l) seeds"
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  log=$build/$harness.log
  started=$SECONDS
  if ! TMPDIR=$scratch "$build/fuzz/$harness" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    fail "$harness found a problem; input saved under $build/artifacts/"
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)' \
    "$log" || true
  echo "ran in $((SECONDS - started)) s"
  left=$(find "$scratch" -mindepth 1 -maxdepth 1)
  [ -z "$left" ] || fail "$harness left files behind: $left"
done

echo
echo "fuzz: every harness finished its run without a finding"
