"""One measurement each: the load generator against one row, with the
tunnel's /proc figures taken around it."""

import json
import os
import select
import subprocess
import sys
import time

import procfs

# Other work on the machine above this share of both cores marks a
# measurement as disturbed; it is then repeated once after a quiet spell,
# while the run's budget for waiting lasts. Round trips get a lower limit:
# on a virtual machine a busy neighbour keeps the CPUs from idling, and
# waking an idle CPU is a large part of a loopback round trip, so outside
# load makes them look faster, not slower.
OUTSIDE_LIMIT = 0.20
LATENCY_OUTSIDE_LIMIT = 0.05
quiet_budget_s = 30.0


class Row:
    """A thing to measure: a tunnel's local port, or the gateway itself over TLS."""

    def __init__(self, key, label, port, tls_host=None, service=None):
        self.key = key
        self.label = label
        self.port = port
        self.tls_host = tls_host
        self.service = service  # None for the direct row: no tunnel process

    def target_args(self):
        args = ["--port", str(self.port)]
        if self.tls_host:
            args += ["--tls", self.tls_host]
        return args


class Loadgen:
    def __init__(self, binary, verbose=False):
        self.binary = binary
        self.verbose = verbose

    def run(self, command, row, args, timeout):
        """Runs one command; its JSON answer, or {"ok": False, ...} on any failure."""
        cmd = [self.binary, command] + row.target_args() + [str(a) for a in args]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
            result = json.loads(out.stdout.strip().splitlines()[-1])
        except subprocess.TimeoutExpired:
            result = {"ok": False, "error": f"timed out after {timeout} s"}
        except (ValueError, IndexError):
            result = {"ok": False, "error": f"no answer (exit {out.returncode}): {out.stderr.strip()[-200:]}"}
        if self.verbose:
            print(f"    {' '.join(cmd[1:])} -> {result}", file=sys.stderr)
        return result


def outside_share(fn, our_root):
    """Runs fn(); returns its result and the outside load during it."""
    busy0 = procfs.machine_busy_ticks()
    ours0 = procfs.cpu_ticks(our_root)
    t0 = time.monotonic()
    result = fn()
    elapsed = time.monotonic() - t0
    busy = procfs.machine_busy_ticks() - busy0
    ours = procfs.cpu_ticks(our_root) - ours0
    capacity = elapsed * procfs.TICKS_PER_SECOND * (os.cpu_count() or 1)
    return result, (max(0.0, (busy - ours) / capacity) if capacity > 0 else 0.0)


def wait_for_quiet(our_root, limit, max_wait=5.0):
    """Waits (bounded, and charged to the run's budget) for a half second in
    which outside load is under half the limit."""
    global quiet_budget_s
    t0 = time.monotonic()
    deadline = t0 + min(max_wait, quiet_budget_s)
    while time.monotonic() < deadline:
        _, share = outside_share(lambda: time.sleep(0.5), our_root)
        if share < limit / 2:
            break
    quiet_budget_s -= time.monotonic() - t0


def guarded(fn, our_root, settle, limit=OUTSIDE_LIMIT):
    """fn() with its outside load recorded; repeated once if that was above
    `limit`. settle() runs first each time, so that no test pays for the last
    one's leftovers."""
    settle()
    result, share = outside_share(fn, our_root)
    retried = False
    if share > limit and quiet_budget_s > 0:
        wait_for_quiet(our_root, limit)
        settle()
        result, share = outside_share(fn, our_root)
        retried = True
    result = dict(result)
    result["outside_load"] = round(share, 3)
    result["retried"] = retried
    result["disturbed"] = share > limit
    return result


def bulk(lg, row, direction, mib):
    return lg.run("bulk", row, ["--dir", direction, "--mib", mib, "--timeout", 60], timeout=90)


def latency(lg, row, count):
    return lg.run("lat", row, ["--count", count, "--timeout", 60], timeout=90)


def rate(lg, row, conc, seconds, warmup):
    """conn/s after a warm-up, and the tunnel's CPU per connection from /proc
    around the whole test (warm-up included, so divided by every connection)."""
    threads = 2 if row.tls_host else 1  # the direct row does the TLS itself
    root = row.service.pid if row.service else None
    cpu0 = procfs.cpu_ticks(root) if root else 0
    result = lg.run("rate", row, ["--conc", conc, "--seconds", seconds, "--warmup", warmup, "--threads", threads],
                    timeout=warmup + seconds + 60)
    if root:
        # Read at once: what a forking tunnel's children still do for the
        # connections abandoned at the end was not bought by any counted one.
        cpu_ms = (procfs.cpu_ticks(root) - cpu0) * 1000.0 / procfs.TICKS_PER_SECOND
        result["tunnel_cpu_ms"] = cpu_ms
    elif result.get("ok"):
        cpu_ms = result["cpu_ms"]  # the TLS client's own cost: the floor for a tunnel
    else:
        cpu_ms = None
    if result.get("ok") and result.get("done_total") and cpu_ms is not None:
        result["cpu_ms_per_conn"] = cpu_ms / result["done_total"]
    return result


def settle_fds(root, baseline, max_wait):
    """Waits (bounded) until the tree's descriptors are back near `baseline`."""
    t0 = time.monotonic()
    snap = procfs.snapshot(root)
    while time.monotonic() - t0 < max_wait:
        if snap["fds"] <= baseline["fds"] + 4 and snap["procs"] <= baseline["procs"]:
            break
        time.sleep(0.2)
        snap = procfs.snapshot(root)
    return snap, time.monotonic() - t0


def hold(lg, row, count, open_budget):
    """Holds `count` idle connections through a tunnel; memory and descriptors
    before, during and after."""
    root = row.service.pid
    baseline = procfs.snapshot(root, pss=True)
    cmd = [lg.binary, "hold"] + row.target_args() + [
        "--count", str(count), "--inflight", "64", "--open-seconds", str(open_budget), "--hold-seconds", "900"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    result = {"count": count, "open_budget": open_budget, "baseline": baseline}
    try:
        try:
            opened = json.loads(_read_line(proc, open_budget + 30) or "{}")
        except ValueError:
            opened = {}
        result.update(held=opened.get("held", 0), failed=opened.get("failed", 0),
                      unopened=opened.get("unopened", count), open_secs=opened.get("secs"))
        time.sleep(1.0)  # lets the tunnel finish its side of the last ones
        result["loaded"] = procfs.snapshot(root, pss=True)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    after, secs = settle_fds(root, baseline, max_wait=20)
    result["after"] = after
    result["drain_secs"] = round(secs, 2)
    held = result["held"]
    if held:
        result["kib_per_conn"] = (result["loaded"]["rss_kib"] - baseline["rss_kib"]) / held
        result["pss_kib_per_conn"] = (result["loaded"]["pss_kib"] - baseline["pss_kib"]) / held
    return result


def _read_line(proc, timeout):
    """One line from a child's stdout, or None after `timeout` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else None
