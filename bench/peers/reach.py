#!/usr/bin/env python3
"""Reach check: how long a tool waits for its first byte through the tunnel
when the network is unkind, for one brenvo-proxy binary.

  dead-first    the challenge name resolves to ::1 first, where SYNs are
                dropped (a listener whose accept queue is full), then to
                127.0.0.1, where the gateway answers.
  stuck-lookup  a second target's name goes to a DNS server that never
                answers; meanwhile connections to the first target are timed.

Runs as root in a network and mount namespace of its own, with the same
gateway and backend as the peer benchmark. Prints one line per scenario:
the median and the longest wait of a few connections, in milliseconds.

    python3 bench/peers/reach.py --bin build/brenvo-proxy
    python3 bench/peers/reach.py --wine build-win/brenvo-proxy.exe
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import sandbox  # noqa: E402
import services  # noqa: E402

HOST = "abcdefghijklmnopqrstuvwx.tcp.brenvo.io"
LOST = "bcdefghijklmnopqrstuvwxy.tcp.brenvo.io"  # only a silent DNS server knows of it
TRIES = 5
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"


def first_byte_ms(port, limit_s=30.0):
    """Connects, sends one byte and waits for its echo: (ms waited, whether it came)."""
    started = time.monotonic()
    echoed = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit_s) as s:
            s.sendall(b"p")
            echoed = s.recv(1) == b"p"
    except OSError:
        pass
    return (time.monotonic() - started) * 1000, echoed


def summary(name, waits):
    got = [ms for ms, echoed in waits if echoed]
    failed = [ms for ms, echoed in waits if not echoed]
    line = f"{name:14s}"
    if got:
        line += f" first byte: median {statistics.median(got):8.1f} ms, longest {max(got):8.1f} ms"
    if failed:
        line += f"   {len(failed)} of {len(waits)} failed, after {min(failed):.0f}..{max(failed):.0f} ms"
    return line


def overlay(tmp, name, target, text):
    path = f"{tmp}/{name}"
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    sandbox.run(["mount", "--bind", path, target])


def dead_first(tmp, binary):
    overlay(tmp, "hosts-dual", "/etc/hosts", f"127.0.0.1 localhost\n::1 {HOST}\n127.0.0.1 {HOST}\n")
    dead = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    dead.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    dead.bind(("::1", 443))
    dead.listen(0)
    filler = socket.create_connection(("::1", 443))  # the only place in the queue
    tunnel = services.start_brenvo(tmp, binary, HOST)
    try:
        return [first_byte_ms(tunnel.port) for _ in range(TRIES)]
    finally:
        tunnel.stop()
        filler.close()
        dead.close()
        sandbox.run(["umount", "/etc/hosts"])


def stuck_lookup(tmp, binary):
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 53))  # takes every query, answers none
    overlay(tmp, "resolv.conf", "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    overlay(tmp, "nsswitch.conf", "/etc/nsswitch.conf", "hosts: files dns\n")
    tunnel = services.start_brenvo(tmp, binary, HOST)
    added = subprocess.run([binary, "add", LOST], env=tunnel.env, capture_output=True, text=True, timeout=15)
    lost_port = int(added.stdout.split("127.0.0.1:")[1].split()[0])
    stuck = []
    try:
        waits = []
        for _ in range(TRIES):
            s = socket.create_connection(("127.0.0.1", lost_port))
            stuck.append(s)
            time.sleep(0.2)  # the lookup is on its way to the silent server
            waits.append(first_byte_ms(tunnel.port))
        return waits
    finally:
        for s in stuck:
            s.close()
        tunnel.stop()
        dns.close()


def wine_wrapper(tmp, exe):
    """A new Wine prefix, booted once (its ROOT store then holds the test CA
    from the system bundle), and a script that runs `exe` in it."""
    os.environ["WINEPREFIX"] = f"{tmp}/wine"
    os.environ["WINEDEBUG"] = "-all"
    subprocess.run([WINE, "wineboot", "--init"], capture_output=True, timeout=300, check=True)
    subprocess.run([WINESERVER, "-w"], timeout=300, check=True)
    wrapper = f"{tmp}/brenvo-proxy-wine"
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec {WINE} "{exe}" "$@"\n')
    os.chmod(wrapper, 0o755)
    return wrapper


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "brenvo-proxy"))
    p.add_argument("--wine", metavar="EXE", help="the Windows build instead, run under Wine in a new prefix")
    args = p.parse_args()
    if not sandbox.inside():
        if os.geteuid() != 0:
            sys.exit("reach: needs root (it makes a network namespace)")
        sys.exit(sandbox.reexec_in_namespace(sys.argv[1:], timeout=600))
    sandbox.bring_up_loopback()
    binary = os.path.abspath(args.bin)
    tmp = tempfile.mkdtemp(prefix="brenvo-reach-")
    try:
        pki = sandbox.make_pki(tmp, HOST)
        sandbox.private_hosts_and_trust(tmp, HOST, pki["bundle"])
        if args.wine:
            binary = wine_wrapper(tmp, os.path.abspath(args.wine))
        _, backend_bin = sandbox.build_tools(tmp)
        backend = services.start_backend(tmp, backend_bin)
        gateway = services.start_gateway(tmp, pki, sandbox.raise_fd_limit())
        try:
            print(summary("dead-first", dead_first(tmp, binary)), flush=True)
            print(summary("stuck-lookup", stuck_lookup(tmp, binary)), flush=True)
        finally:
            gateway.stop()
            backend.stop()
    finally:
        # The namespace's mounts keep their files busy until the namespace ends.
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
