#!/usr/bin/env bash
# Sets up, builds and runs every test: the main suite, then each further
# stage in scripts/ci/ (cross-built Windows DLL under Wine, sanitizers,
# fuzzers), in order. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS
log=$(mktemp)
# The frame indexes that the tests' runs keep go to a folder of this run's
# own, not to the user's cache.
XDG_CACHE_HOME=$(mktemp -d)
export XDG_CACHE_HOME
trap 'rm -rf "$log" "$XDG_CACHE_HOME"' EXIT

# Every stage's packages before the first build: installing one stage's
# packages can upgrade what the others were built and run against.
bash scripts/setup.sh --all
export VANTRELL_PACKAGES_READY=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANTRELL_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" | tee -a "$log"
echo "test-all: main suite done in $((SECONDS - start)) s"

shopt -s nullglob
for stage in scripts/ci/[0-9]*.sh; do
  stage_start=$SECONDS
  echo "test-all: stage $stage"
  bash "$stage" 2>&1 | tee -a "$log"
  echo "test-all: stage $stage done in $((SECONDS - stage_start)) s"
done
# Every CTest run above ended with all its tests passed (a failure stops the
# script), so the total is the sum of their counts.
total=$(grep -Eo '100% tests passed, 0 tests failed out of [0-9]+' "$log" | awk '{s += $NF} END {print s + 0}')
echo "test-all: everything passed in $((SECONDS - start)) s"
echo "test-all: $total passed, 0 failed"
