#!/usr/bin/env bash
# Sanitizers: the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer.
# Any report fails the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VANTRELL_JOBS:-$(nproc)}
# Tests that run work on several threads, by name.
threaded=${VANTRELL_THREADED_TESTS:-Thread|Concurren|Parallel|SeekContract|StopSignals}

step() { printf '\n== sanitizers: %s\n' "$*"; }
fail() { printf 'sanitizers: FAILED: %s\n' "$*" >&2; exit 1; }

scripts/setup.sh --stage sanitizers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step "build the suite with -fsanitize=address,undefined (build-asan)"
started=$SECONDS
cmake --preset asan >/dev/null
cmake --build build-asan -j "$jobs"
echo "built in $((SECONDS - started)) s"

step "run every test under AddressSanitizer and UndefinedBehaviorSanitizer"
started=$SECONDS
ctest --test-dir build-asan --output-on-failure -j "$jobs" --no-tests=error \
  || fail "a test failed or a sanitizer reported under address,undefined"
echo "ran in $((SECONDS - started)) s"

step "build the suite with -fsanitize=thread (build-tsan)"
started=$SECONDS
cmake --preset tsan >/dev/null
cmake --build build-tsan -j "$jobs"
echo "built in $((SECONDS - started)) s"

step "run the threaded tests (/$threaded/) under ThreadSanitizer"
started=$SECONDS
ctest --test-dir build-tsan -N -R "$threaded" | grep -E '^ *Test +#' || true
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$threaded" --no-tests=error \
  || fail "a threaded test failed or ThreadSanitizer reported"
echo "ran in $((SECONDS - started)) s"

echo
echo "sanitizers: all checks passed"
