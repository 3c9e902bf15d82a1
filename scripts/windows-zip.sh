#!/usr/bin/env bash
# Packs the Windows release: the stripped brenvo-proxy.exe, the READMEs and the
# licences of what is linked into it, as a zip with a SHA-256 file beside it.
# Usage: windows-zip.sh <windows-build-dir> <zip-name>
set -euo pipefail
cd "$(dirname "$0")/.."
win_build="$1"
zip_name="$2"
stage_root="$(mktemp -d)"
trap 'rm -rf "$stage_root"' EXIT
stage="$stage_root/${zip_name%.zip}"
mkdir -p "$stage"

x86_64-w64-mingw32-strip -o "$stage/brenvo-proxy.exe" "$win_build/brenvo-proxy.exe"
cp README.md "$stage/README.md"
# The Windows user's own README, with the line ends Notepad expects.
version="$(basename "$zip_name")"
version="${version#brenvo-proxy-}"
version="${version%-windows-x86_64.zip}"
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"

# The .exe is static: it carries OpenSSL, fmt and the mingw-w64 and GCC
# runtimes, whose licences travel with it (Debian's copyright files of each).
# Boost's licence asks for no notice in a binary.
notices="$stage/THIRD-PARTY-NOTICES.txt"
: >"$notices"
for package in libssl-dev libfmt-dev mingw-w64-common gcc-mingw-w64-base; do
  file="/usr/share/doc/$package/copyright"
  [ -f "$file" ] || { echo "missing $file" >&2; exit 1; }
  { printf '==== %s\n\n' "$package"; cat "$file"; printf '\n'; } >>"$notices"
done

rm -f "$zip_name" "$zip_name.sha256"
(cd "$stage_root" && zip -q -X -r - "$(basename "$stage")") >"$zip_name"
sha256sum "$zip_name" >"$zip_name.sha256"
echo "$zip_name"
cat "$zip_name.sha256"
