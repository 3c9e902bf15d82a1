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
# The first program in a new prefix sets the prefix up, and part of that goes
# on in background processes after the program has returned (the first Wine
# run on a machine is the slowest). A test started meanwhile finds the prefix
# half made and fails with no output, so the prefix is booted and every Wine
# process of it waited for before the server that the tests share starts.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/brenvo-wine.XXXXXX")"
export WINEPREFIX
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
boot_log="$WINEPREFIX.boot.log"
if ! "$wine" wineboot --init >"$boot_log" 2>&1 || ! "$wineserver" -w >>"$boot_log" 2>&1 \
  || [ ! -f "$WINEPREFIX/.update-timestamp" ]; then
  echo "cannot set up the Wine prefix $WINEPREFIX:" >&2
  cat "$boot_log" >&2
  exit 1
fi
rm -f "$boot_log"
"$wineserver" -p
"$wine" cmd /c exit >/dev/null 2>&1
# A user who set no proxy at all (Wine's own default is automatic detection,
# as Windows'; the end-to-end tests of it set it). The value is Windows'
# record of the settings: version, change counter, flags (1: direct), and
# empty proxy, bypass and script texts.
"$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /t REG_BINARY /d 460000000000000001000000000000000000000000000000 /f >/dev/null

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
