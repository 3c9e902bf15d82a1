#!/usr/bin/env bash
# The Windows release as `make windows-zip` packs it: signed with a throwaway
# certificate made here, the signature checks out against that certificate's
# CA and fails once one byte of the program changes; without a certificate the
# zip is built unsigned with a notice; README.txt has CRLF line ends; with a
# release URL the winget and Scoop manifests name the zip's address and hash.
# Usage: release_zip_test.sh <windows-build-dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
win_build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A CA and a code-signing certificate of its own, in a PKCS#12 file whose
# password is in a file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=brenvo test signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=brenvo test signer" \
  -keyout "$work/signer.key" -out "$work/signer.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext" -out "$work/signer.pem" 2>/dev/null
printf 'throwaway password\n' >"$work/password"
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -certfile "$work/ca.pem" \
  -passout "file:$work/password" -out "$work/signer.p12"

zip_name() { echo "$1/brenvo-proxy-0.0.0-windows-x86_64.zip"; }
unpacked_exe() {
  mkdir -p "$2"
  unzip -q -o "$1" -d "$2"
  echo "$2/brenvo-proxy-0.0.0-windows-x86_64/brenvo-proxy.exe"
}

# Signed.
mkdir -p "$work/signed"
BRENVO_SIGN_PKCS12="$work/signer.p12" BRENVO_SIGN_PASSWORD_FILE="$work/password" \
  BRENVO_RELEASE_URL="https://downloads.example/brenvo/v0.0.0/" bash scripts/windows-zip.sh "$win_build" "$(zip_name "$work/signed")" >"$work/signed.out" 2>"$work/signed.err" \
  || { cat "$work/signed.err" >&2; fail "windows-zip with a certificate"; }
exe="$(unpacked_exe "$(zip_name "$work/signed")" "$work/signed/unpacked")"
osslsigncode verify -CAfile "$work/ca.pem" -in "$exe" >"$work/verify.out" 2>&1 \
  || { cat "$work/verify.out" >&2; fail "the signed program does not verify against its CA"; }
grep -q "left unsigned" "$work/signed.err" && fail "a signed build says it is unsigned"
(cd "$work/signed" && sha256sum -c --quiet "$(basename "$(zip_name .)").sha256") || fail "the .sha256 file does not match the zip"

# The package manifests, beside the zip: its address and its SHA-256.
manifests="${work}/signed/brenvo-proxy-0.0.0-windows-x86_64.manifests"
zip_sha="$(sha256sum "$(zip_name "$work/signed")" | cut -d' ' -f1)"
url="https://downloads.example/brenvo/v0.0.0/brenvo-proxy-0.0.0-windows-x86_64.zip"
python3 - "$manifests/brenvo-proxy.json" "$zip_sha" "$url" <<'PY' || fail "the Scoop manifest"
import json, sys
scoop = json.load(open(sys.argv[1]))
assert scoop["hash"] == sys.argv[2], scoop
assert scoop["url"] == sys.argv[3], scoop
assert scoop["version"] == "0.0.0" and scoop["bin"] == "brenvo-proxy.exe", scoop
assert scoop["extract_dir"] == "brenvo-proxy-0.0.0-windows-x86_64", scoop
assert scoop["homepage"] == "https://downloads.example/brenvo/v0.0.0/", scoop
PY
installer="$manifests/Brenvo.brenvo-proxy.installer.yaml"
for line in "  InstallerSha256: ${zip_sha^^}" "  InstallerUrl: \"$url\"" "InstallerType: zip" "NestedInstallerType: portable" \
  "  PortableCommandAlias: brenvo-proxy" "PackageVersion: \"0.0.0\""; do
  grep -qxF "$line" "$installer" || fail "the winget installer manifest lacks: $line"
done
for file in Brenvo.brenvo-proxy.yaml Brenvo.brenvo-proxy.locale.en-US.yaml; do
  [ -s "$manifests/$file" ] || fail "no winget manifest $file"
done
grep -q "BRENVO_RELEASE_URL" "$work/signed.err" && fail "manifests were asked for but not written"

# The four manifests against the package managers' official schemas, where
# the workplace keeps them beside the checkout (they are not ours to copy).
# Debian's Python, whose jsonschema and PyYAML the dependency script installs.
schemas="$(cd .. && pwd)/shared/schemas"
if [ -d "$schemas" ]; then
  /usr/bin/python3 - "$manifests" "$schemas" <<'PY' || fail "a manifest does not pass its official schema"
import json, os, sys
import jsonschema, yaml
manifests, schemas = sys.argv[1:]
checks = [
    ("brenvo-proxy.json", "scoop/schema.json", json.load),
    ("Brenvo.brenvo-proxy.yaml", "winget-1.6.0/manifest.version.1.6.0.json", yaml.safe_load),
    ("Brenvo.brenvo-proxy.locale.en-US.yaml", "winget-1.6.0/manifest.defaultLocale.1.6.0.json", yaml.safe_load),
    ("Brenvo.brenvo-proxy.installer.yaml", "winget-1.6.0/manifest.installer.1.6.0.json", yaml.safe_load),
]
failed = False
for manifest, schema, load in checks:
    with open(os.path.join(manifests, manifest), encoding="utf-8") as f:
        document = load(f)
    with open(os.path.join(schemas, schema), encoding="utf-8-sig") as f:
        validator = jsonschema.Draft7Validator(json.load(f), format_checker=jsonschema.FormatChecker())
    for error in validator.iter_errors(document):
        failed = True
        print(f"{manifest}: {'/'.join(map(str, error.absolute_path)) or '(top)'}: {error.message}", file=sys.stderr)
sys.exit(1 if failed else 0)
PY
else
  echo "release zip: no $schemas here; the manifests were not checked against the official schemas"
fi

# One byte changed in the program's code.
cp "$exe" "$work/tampered.exe"
offset=$(($(stat -c %s "$exe") / 3))
byte="$(od -An -tu1 -j "$offset" -N1 "$exe" | tr -d ' ')"
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$work/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
if osslsigncode verify -CAfile "$work/ca.pem" -in "$work/tampered.exe" >"$work/tampered.out" 2>&1; then
  fail "a program with a changed byte still verifies"
fi

# Unsigned, with a notice.
mkdir -p "$work/unsigned"
env -u BRENVO_SIGN_PKCS12 -u BRENVO_SIGN_PASSWORD_FILE -u BRENVO_RELEASE_URL \
  bash scripts/windows-zip.sh "$win_build" "$(zip_name "$work/unsigned")" >/dev/null 2>"$work/unsigned.err" \
  || { cat "$work/unsigned.err" >&2; fail "windows-zip without a certificate"; }
grep -q "brenvo-proxy.exe is left unsigned" "$work/unsigned.err" || fail "no notice of the unsigned build"
grep -q "no winget or Scoop manifests" "$work/unsigned.err" || fail "no notice of the missing manifests"
[ -e "$work/unsigned/brenvo-proxy-0.0.0-windows-x86_64.manifests" ] && fail "manifests without a release URL"
plain="$(unpacked_exe "$(zip_name "$work/unsigned")" "$work/unsigned/unpacked")"
if osslsigncode verify -CAfile "$work/ca.pem" -in "$plain" >/dev/null 2>&1; then fail "the unsigned build verifies"; fi

# The Windows README: every line ends in CR LF.
readme="$work/unsigned/unpacked/brenvo-proxy-0.0.0-windows-x86_64/README.txt"
[ -s "$readme" ] || fail "README.txt is missing"
if grep -qv $'\r$' "$readme"; then fail "README.txt has lines without CR LF"; fi
grep -q "brenvo-proxy 0.0.0 for Windows" "$readme" || fail "README.txt does not name the version"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "release zip: signed, verified, tampering caught, unsigned with a notice, README.txt in CRLF, manifests"
