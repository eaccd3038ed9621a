#!/usr/bin/env bash
# Sets up, builds and runs every test: the main suite, then each further
# stage in scripts/ci/ (cross-built Windows DLL under Wine, sanitizers,
# fuzzers), in order. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANTRELL_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "test-all: main suite done in $((SECONDS - start)) s"

shopt -s nullglob
for stage in scripts/ci/[0-9]*.sh; do
  stage_start=$SECONDS
  echo "test-all: stage $stage"
  bash "$stage"
  echo "test-all: stage $stage done in $((SECONDS - stage_start)) s"
done
echo "test-all: everything passed in $((SECONDS - start)) s"
