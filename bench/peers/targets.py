"""What targets cost the daemon: one more target (CPU and memory), and how
soon a daemon restarted with many saved targets answers its control API.

Targets need no traffic: this runs the daemon alone, in the same private
namespace as the rest (targets take ports from 13370 up).
"""

import os
import string
import subprocess
import tempfile
import time

import procfs
from services import Service

ANSWER_DEADLINE_S = 60


def hostname(index):
    """A distinct challenge hostname per index: 24 lowercase letters."""
    letters = []
    for _ in range(24):
        index, digit = divmod(index, 26)
        letters.append(string.ascii_lowercase[digit])
    return "".join(reversed(letters)) + ".tcp.brenvo.io"


def _cli(binary, env, *args):
    return subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=30)


def _until_answering(binary, env, service):
    """Seconds from now until `list` succeeds, or None if it never did."""
    started = time.monotonic()
    while time.monotonic() - started < ANSWER_DEADLINE_S:
        if not service.alive():
            return None
        if _cli(binary, env, "list").returncode == 0:
            return time.monotonic() - started
        time.sleep(0.005)
    return None


def measure(binary, tmp, count):
    """Adds `count` targets to a fresh daemon, then restarts it."""
    home = tempfile.mkdtemp(prefix="brenvo-targets-", dir=tmp)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config")
    result = {"count": count}

    daemon = Service("brenvo-proxy", [binary, "run"], f"{tmp}/brenvo-targets.log", env=env)
    try:
        if _until_answering(binary, env, daemon) is None:
            raise RuntimeError(f"brenvo-proxy never answered: {daemon.log_tail()}")
        cpu_before = procfs.cpu_ticks(daemon.pid)
        rss_before = procfs.snapshot(daemon.pid)["rss_kib"]
        started = time.monotonic()
        for i in range(count):
            out = _cli(binary, env, "add", hostname(i))
            if out.returncode != 0:
                raise RuntimeError(f"add {hostname(i)} failed: {out.stderr.strip()}")
        result["add_wall_ms"] = (time.monotonic() - started) * 1000 / count
        result["add_cpu_ms"] = (procfs.cpu_ticks(daemon.pid) - cpu_before) * 1000 / procfs.TICKS_PER_SECOND / count
        result["add_kib"] = (procfs.snapshot(daemon.pid)["rss_kib"] - rss_before) / count
    finally:
        daemon.stop()

    daemon = Service("brenvo-proxy", [binary, "run"], f"{tmp}/brenvo-targets.log", env=env)
    try:
        result["restore_s"] = _until_answering(binary, env, daemon)
        listed = _cli(binary, env, "list").stdout
        result["restored"] = sum(1 for line in listed.splitlines() if line.startswith("127.0.0.1:"))
    finally:
        daemon.stop()
    return result


def table(result):
    restore = "never answered" if result.get("restore_s") is None else f"{result['restore_s']:.2f} s"
    return "\n".join([
        "| targets | daemon CPU per add | RSS per add | wall time per add | restart: control API answers after "
        "| targets restored |",
        "|---|---|---|---|---|---|",
        f"| {result['count']} | {result['add_cpu_ms']:.2f} ms | {result['add_kib']:.1f} KiB "
        f"| {result['add_wall_ms']:.1f} ms | {restore} | {result.get('restored')} |",
    ])
