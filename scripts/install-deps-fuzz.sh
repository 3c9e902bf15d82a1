#!/usr/bin/env bash
# Installs what the fuzzers need on top of the build's packages: clang 14 and
# its libFuzzer and sanitizer runtimes. Safe to run again: it only calls
# apt-get when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
updated=""
update_once() {
  if [ -z "$updated" ]; then
    $sudo apt-get update -qq
    updated=yes
  fi
}

if ! installed clang-14; then
  echo "installing: clang-14"
  update_once
  $sudo apt-get install -y -qq --no-install-recommends clang-14
fi

# Debian 12 ships the runtimes in libclang-rt-14-dev; where that package does
# not exist they come with libclang-common-14-dev.
if ! compgen -G "/usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  update_once
  runtime=libclang-common-14-dev
  if apt-cache show libclang-rt-14-dev >/dev/null 2>&1; then
    runtime=libclang-rt-14-dev
  fi
  echo "installing: $runtime"
  $sudo apt-get install -y -qq --no-install-recommends "$runtime"
fi
