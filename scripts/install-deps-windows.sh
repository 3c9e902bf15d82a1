#!/usr/bin/env bash
# Installs what the Windows cross build and its tests under Wine need: the
# mingw-w64 cross compiler, Wine, the release's tools (zip and unzip,
# osslsigncode to sign, python3-jsonschema and python3-yaml to check the
# package manifests), and OpenSSL, fmt and GoogleTest built for mingw64 as
# static libraries from Debian's own source packages, of the same versions the
# Linux build uses. The libraries go to a cache directory outside the
# checkout, keyed by their versions, so a second run costs nothing.
# Prints the cache prefix on its last line of standard output.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/install-deps.sh" >&2

bash "$here/install-packages.sh" g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 wine dpkg-dev zip unzip xz-utils osslsigncode python3-jsonschema python3-yaml >&2

# The source package and version behind the Linux build's development package.
source_of() {
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"
}
read -r ssl_pkg ssl_ver < <(source_of libssl-dev)
read -r fmt_pkg fmt_ver < <(source_of libfmt-dev)
read -r gt_pkg gt_ver < <(source_of libgtest-dev)

cache_root="${BRENVO_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brenvo-proxy/mingw64}"
# The key names the installed versions, so a second run needs no archive.
key="${ssl_pkg}_${ssl_ver}-${fmt_pkg}_${fmt_ver}-${gt_pkg}_${gt_ver}"
key="${key//[^A-Za-z0-9._+-]/_}"
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt downloads as its own user

# A private apt configuration with deb-src entries for the Debian archives this
# machine already uses; the system's own sources stay untouched.
aptdir="$work/apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/parts"
apt-get indextargets --format '$(ORIGIN) $(SITE) $(RELEASE) $(COMPONENT)' \
  | awk '$1 == "Debian" { print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $2 " " $3 " " $4 }' \
  | sort -u >"$aptdir/sources.list"
if [ ! -s "$aptdir/sources.list" ]; then
  echo "no Debian archive in the apt sources of this machine" >&2
  exit 1
fi
apt_private=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/parts"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache::Archives=$aptdir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_private[@]}" update -qq >&2

# The installed version when the archive still has its source; otherwise the
# archive's newest source of the same upstream series (a security update may
# have replaced the installed one).
pick_version() {
  local name="$1" wanted="$2" series best=""
  series="$(sed -E 's/^([0-9]+:)?([0-9]+\.[0-9]+).*/\2/' <<<"$wanted")"
  while read -r v; do
    [ "$v" = "$wanted" ] && { echo "$v"; return; }
    case "${v#*:}" in "$series"*) ;; *) continue ;; esac
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done < <(apt-cache "${apt_private[@]}" showsrc --only-source "$name" | awk '/^Version:/ { print $2 }')
  if [ -z "$best" ]; then
    echo "no source of $name $series in the Debian archives" >&2
    return 1
  fi
  echo "the archive no longer has $name $wanted; building $best" >&2
  echo "$best"
}

ssl_ver="$(pick_version "$ssl_pkg" "$ssl_ver")"
fmt_ver="$(pick_version "$fmt_pkg" "$fmt_ver")"
gt_ver="$(pick_version "$gt_pkg" "$gt_ver")"
echo "building $ssl_pkg $ssl_ver, $fmt_pkg $fmt_ver and $gt_pkg $gt_ver for mingw64 into $prefix" >&2

# Unpacks one source package (Debian patches applied) into $work/src/<name>.
fetch_source() {
  local name="$1" version="$2" dir="$work/dl/$1"
  mkdir -p "$dir"
  if (cd "$dir" && apt-get "${apt_private[@]}" source --download-only -qq "$name=$version" >&2); then
    (cd "$dir" && dpkg-source --no-check -x ./*.dsc "$work/src/$name" >&2)
    return
  fi
  # No .dsc on the mirror: the upstream tarball is enough once its sha256
  # matches the Sources index.
  echo "no .dsc for $name $version, taking the checked upstream tarball" >&2
  local record file sum dirpath site
  record="$(apt-cache "${apt_private[@]}" showsrc --only-source "$name" \
    | awk -v v="$version" '/^Package:/ { on = 0 } /^Version:/ { on = ($2 == v) } on')"
  dirpath="$(awk '/^Directory:/ { print $2; exit }' <<<"$record")"
  read -r sum file < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && $3 ~ /\.orig\.tar\.[a-z0-9]+$/ { print $1, $3; exit }' <<<"$record")
  if [ -z "$dirpath" ] || [ -z "$file" ]; then
    echo "no upstream tarball of $name $version in the Sources index" >&2
    return 1
  fi
  # Any of the archives may hold the pool file; the checksum decides.
  for site in $(awk '{ print $3 }' "$aptdir/sources.list" | sort -u); do
    if /usr/lib/apt/apt-helper "${apt_private[@]}" download-file "$site/$dirpath/$file" "$dir/$file" "SHA256:$sum" >&2; then
      break
    fi
  done
  [ -f "$dir/$file" ] || { echo "cannot download $file" >&2; return 1; }
  mkdir -p "$work/src/$name"
  tar -xf "$dir/$file" -C "$work/src/$name" --strip-components=1
}

mkdir -p "$work/src" "$prefix"
jobs="$(nproc 2>/dev/null || echo 2)"
cross=x86_64-w64-mingw32-

fetch_source "$ssl_pkg" "$ssl_ver"
(
  cd "$work/src/$ssl_pkg"
  ./Configure mingw64 --cross-compile-prefix="$cross" --prefix="$prefix" --libdir=lib \
    no-shared no-tests
  make -j"$jobs" build_libs
  make install_dev
) >"$work/openssl.log" 2>&1 || { tail -40 "$work/openssl.log" >&2; exit 1; }

toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
cmake_cross=(
  -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
)

# Fetches one CMake project's source, builds it for mingw64 and installs it
# into the prefix; the build's output is shown only when it fails.
build_with_cmake() {
  local name="$1" version="$2"
  shift 2
  fetch_source "$name" "$version"
  (
    cmake -S "$work/src/$name" -B "$work/build-$name" "${cmake_cross[@]}" "$@"
    cmake --build "$work/build-$name" -j "$jobs"
    cmake --install "$work/build-$name"
  ) >"$work/$name.log" 2>&1 || { tail -40 "$work/$name.log" >&2; exit 1; }
}

build_with_cmake "$fmt_pkg" "$fmt_ver" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
build_with_cmake "$gt_pkg" "$gt_ver" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF

# Boost is used header-only: expose Debian's boost headers alone, never the
# rest of /usr/include, so no Linux header can reach the Windows build.
mkdir -p "$prefix/include"
ln -sfn /usr/include/boost "$prefix/include/boost"

printf '%s %s\n' "$ssl_pkg" "$ssl_ver" "$fmt_pkg" "$fmt_ver" "$gt_pkg" "$gt_ver" >"$prefix/versions.txt"
touch "$prefix/.complete"
echo "$prefix"
