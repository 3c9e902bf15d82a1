#!/usr/bin/env bash
# Packs the Windows release: the stripped brenvo-proxy.exe, the READMEs and the
# licences of what is linked into it, as a zip with a SHA-256 file beside it.
# The .exe is signed when BRENVO_SIGN_PKCS12 names a PKCS#12 file (its password
# in the file BRENVO_SIGN_PASSWORD_FILE names, if it has one). With
# BRENVO_RELEASE_URL, the folder the zip will be downloaded from, the winget
# and Scoop manifests are written to <zip without .zip>.manifests/.
# Usage: windows-zip.sh <windows-build-dir> <zip-name>
set -euo pipefail
cd "$(dirname "$0")/.."
win_build="$1"
zip_name="$2"
stage_root="$(mktemp -d)"
trap 'rm -rf "$stage_root"' EXIT
stage="$stage_root/$(basename "${zip_name%.zip}")"
mkdir -p "$stage"

exe="$stage/brenvo-proxy.exe"
x86_64-w64-mingw32-strip -o "$exe.unsigned" "$win_build/brenvo-proxy.exe"
# Signed with the release's certificate when one is given. The password is
# read from a file, so that it shows in no process list.
if [ -n "${BRENVO_SIGN_PKCS12:-}" ]; then
  password=()
  if [ -n "${BRENVO_SIGN_PASSWORD_FILE:-}" ]; then password=(-readpass "$BRENVO_SIGN_PASSWORD_FILE"); fi
  osslsigncode sign -pkcs12 "$BRENVO_SIGN_PKCS12" "${password[@]}" -h sha256 -n "brenvo-proxy" \
    -in "$exe.unsigned" -out "$exe" >&2
  rm -f "$exe.unsigned"
else
  echo "windows-zip: brenvo-proxy.exe is left unsigned: BRENVO_SIGN_PKCS12 names no certificate" >&2
  mv "$exe.unsigned" "$exe"
fi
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

rm -rf "$zip_name" "$zip_name.sha256" "${zip_name%.zip}.manifests"
(cd "$stage_root" && zip -q -X -r - "$(basename "$stage")") >"$zip_name"
# The hash file names the zip as it lies beside it.
(cd "$(dirname "$zip_name")" && sha256sum "$(basename "$zip_name")") >"$zip_name.sha256"

# What winget and Scoop users install it with, once the zip is published.
if [ -n "${BRENVO_RELEASE_URL:-}" ]; then
  python3 scripts/package-manifests.py "$zip_name" "$BRENVO_RELEASE_URL" "${zip_name%.zip}.manifests" >/dev/null
else
  echo "windows-zip: no winget or Scoop manifests: BRENVO_RELEASE_URL names no download folder" >&2
fi
echo "$zip_name"
cat "$zip_name.sha256"
