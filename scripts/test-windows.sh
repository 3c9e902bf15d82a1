#!/usr/bin/env bash
# Tests the Windows build under Wine: the unit tests through CTest, then the
# end-to-end tests of brenvo-proxy.exe, driven by the Linux build's e2e_test in
# a private network namespace of its own (needs root).
# Usage: test-windows.sh [windows-build-dir] [linux-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
win_build="${1:-build-win}"
linux_build="${2:-build}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# The unit tests get a prefix of their own, with one persistent wineserver
# started before CTest so that each test does not pay for starting Wine.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/brenvo-wine.XXXXXX")"
export WINEPREFIX
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wineserver" -p
"$wine" cmd /c exit >/dev/null 2>&1

status=0
echo "== unit tests under Wine"
ctest --test-dir "$win_build" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" || status=1
"$wineserver" -k >/dev/null 2>&1 || true

echo "== end-to-end tests of brenvo-proxy.exe under Wine"
# e2e_test makes its own namespace, Wine prefix and wineserver.
env -u WINEPREFIX "$linux_build/tests/e2e/e2e_test" \
  --windows-exe="$PWD/$win_build/brenvo-proxy.exe" \
  --windows-launchers="$PWD/$win_build/tests/windows" || status=1
exit "$status"
