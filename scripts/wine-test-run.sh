#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest: the cross build's
# emulator. Now and then Wine fails to start a program at all: it ends at
# once with a failure status and prints nothing, not even the test
# framework's first line, which every real run prints. Such a start gets one
# more try, and the failed try's status is shown on standard error. Listing a
# program's tests (CTest's test discovery) gets one more try on any failure,
# with the failed try's output shown, since CTest's own report of it shows
# nothing. A run that printed anything is never repeated.
set -uo pipefail
wine=/usr/lib/wine/wine64

listing=false
case " $* " in
  *" --gtest_list_tests "*) listing=true ;;
esac

out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=0
for attempt in 1 2; do
  if "$wine" "$@" >"$out" 2>"$err"; then
    status=0
  else
    status=$?
  fi
  if [ "$status" -eq 0 ] || { ! $listing && { [ -s "$out" ] || [ -s "$err" ]; }; } || [ "$attempt" -eq 2 ]; then
    break
  fi
  {
    echo "wine64 $* failed (try $attempt of 2, status $status); its output:"
    sed 's/^/  | /' "$out" "$err"
  } >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
