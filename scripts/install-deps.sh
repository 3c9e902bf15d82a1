#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

bash "$(dirname "$0")/install-packages.sh" \
  g++ cmake ninja-build make pkg-config dpkg-dev \
  libboost1.81-dev libssl-dev libfmt-dev libjemalloc-dev \
  libgtest-dev libgmock-dev \
  openssl iproute2 util-linux netcat-openbsd bash-completion \
  tinyproxy microsocks
