#!/usr/bin/env bash
# Checks a brenvo-proxy .deb as a user meets it: lintian finds no error, then
# the package is installed on this machine, its program, man page, shell
# completion and systemd user unit are tried, and it is removed again.
# Needs root (it installs and removes the package); exits non-zero on the
# first check that fails, and removes the package on every way out.
#   check-package.sh <package.deb>
set -euo pipefail
cd "$(dirname "$0")/.."
deb="$(realpath "$1")"
package=brenvo-proxy

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package.sh: run as root: it installs and removes $package" >&2
  exit 1
fi
installed() {
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'
}
if installed; then
  echo "check-package.sh: $package is installed already; remove it first (dpkg -r $package)" >&2
  exit 1
fi

# What the checks run: the shells whose completion is tried, man, systemd.
bash scripts/install-packages.sh lintian man-db bash-completion zsh fish systemd

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() {
  echo "== $*"
}

step "lintian"
# Errors fail the check; warnings are shown.
lintian --fail-on error "$deb"

step "the changelog's newest entry is this version"
version="$(dpkg-deb --field "$deb" Version)"
changelog_version="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/$package/changelog.gz |
  gzip -dc | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')"
[ "$changelog_version" = "$version" ] || fail "changelog names $changelog_version, the package is $version"

step "install"
trap 'dpkg -r "$package" >/dev/null 2>&1 || true' EXIT
dpkg -i "$deb"

# A brenvo-proxy below /usr/local (make install) must not stand in for the
# packaged one: every check looks at /usr only.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export XDG_DATA_DIRS=/usr/share
scratch="$(mktemp -d "${TMPDIR:-/tmp}/brenvo-package.XXXXXX")"
trap 'dpkg -r "$package" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT

step "the program"
[ "$(brenvo-proxy --version)" = "brenvo-proxy version v$version" ] ||
  fail "brenvo-proxy --version says \"$(brenvo-proxy --version)\", the package is $version"

step "the man page"
page=/usr/share/man/man1/brenvo-proxy.1.gz
man -aw brenvo-proxy | grep -qx "$page" || fail "man -w brenvo-proxy does not find $page"
# groff's warnings, if any, go to standard error.
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$scratch/page.txt")"
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
grep -q 'EXIT STATUS' "$scratch/page.txt" || fail "the rendered man page lacks EXIT STATUS"

# Each shell loads the installed script by itself and completes the commands
# through the installed program.
step "bash completion"
candidates="$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader brenvo-proxy
  [[ $(complete -p brenvo-proxy) =~ -F\ ([^ ]+) ]] || exit 1
  COMP_WORDS=(brenvo-proxy "") COMP_CWORD=1 COMP_LINE="brenvo-proxy " COMP_POINT=13
  "${BASH_REMATCH[1]}" brenvo-proxy "" brenvo-proxy
  printf "%s\n" "${COMPREPLY[@]}"')" || fail "bash-completion does not load a completion for brenvo-proxy"
# A candidate may carry its description after it: "run   (Start the daemon ...)".
grep -qE '^run( |$)' <<<"$candidates" || fail "bash completes \"brenvo-proxy \" without run: $candidates"

step "zsh completion"
zsh -f -c 'autoload -U compinit && compinit -u -d "$1/zcompdump" && [[ $_comps[brenvo-proxy] == _brenvo-proxy ]]' \
  zsh "$scratch" || fail "zsh's compinit does not find _brenvo-proxy in its \$fpath"

step "fish completion"
candidates="$(HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" fish -c 'complete --do-complete "brenvo-proxy "')"
grep -q '^run' <<<"$candidates" || fail "fish completes \"brenvo-proxy \" without run: $candidates"

step "the systemd user unit"
unit=/usr/lib/systemd/user/brenvo-proxy.service
grep -qx 'ExecStart=/usr/bin/brenvo-proxy run' "$unit" || fail "$unit does not start /usr/bin/brenvo-proxy run"
systemd-analyze verify "$unit"

step "remove"
dpkg -r "$package"
trap 'rm -rf "$scratch"' EXIT
! installed || fail "$package is still installed"
[ ! -e /usr/bin/brenvo-proxy ] || fail "/usr/bin/brenvo-proxy is still there"
echo "the package passed every check"
