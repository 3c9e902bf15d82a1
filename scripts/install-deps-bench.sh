#!/usr/bin/env bash
# Installs the Debian packages the peer benchmark needs: the TLS gateway
# (nginx's stream module), the peers it compares against (stunnel4, socat,
# haproxy, and nginx's stream module again as a TLS client), the openssl CLI
# for the test CA and gnuplot for the scale plot. Safe to run again: it only
# calls apt-get when something is missing.
set -euo pipefail

bash "$(dirname "$0")/install-packages.sh" \
  g++ libssl-dev openssl util-linux iproute2 python3 \
  nginx libnginx-mod-stream stunnel4 socat haproxy gnuplot-nox
