#!/usr/bin/env bash
# The preview page in a real browser: headless chromium driven by Debian's
# Selenium loads `vantrell --preview`, moves sliders, picks keys and checks
# the picture on screen against the server's. Leaves a screenshot in build/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VANTRELL_JOBS:-$(nproc)}

step() { printf '\n== browser: %s\n' "$*"; }
fail() { printf 'browser: FAILED: %s\n' "$*" >&2; exit 1; }

step "chromium, chromedriver, Selenium"
scripts/setup.sh --stage browser

step "build the program and the plug-in (build)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANTRELL_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target vantrell Vantrell

step "the page in headless chromium"
# Debian's Selenium is installed for Debian's own Python.
/usr/bin/python3 tests/preview/browser_test.py --vantrell build/bin/vantrell --out build \
  || fail "the browser test failed"
[ -s build/preview-screenshot.png ] || fail "no screenshot in build/"

echo
echo "browser: all checks passed"
