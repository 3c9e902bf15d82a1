#!/usr/bin/env python3
"""Peer benchmark: brenvo-proxy beside stunnel, socat, HAProxy, nginx's
stream proxy and direct TLS, in one run.

    loadgen --plain--> tunnel (127.0.0.1) --TLS, SNI, verify--> nginx 127.0.0.1:443 --plain--> backend

Runs as root inside its own network and mount namespace (it re-executes
itself under unshare). `--quick`: one short repetition; default: medians of
three. After the memory sweep the conn/s test runs once more, from the
processes that have just held and released the most connections. Then the
gateway is started again with session tickets and a session cache, and the
conn/s test runs once more (`--no-tickets` skips that). See `--help` for
the knobs.
"""

import argparse
import json
import os
import platform
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import measure  # noqa: E402
import procfs  # noqa: E402
import report  # noqa: E402
import sandbox  # noqa: E402
import services  # noqa: E402
import targets  # noqa: E402
from stage import LABELS, Stage  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_HOST = "abcdefghijklmnopqrstuvwx.tcp.brenvo.io"
ROWS = ["direct", "stunnel", "socat", "haproxy", "nginx", "brenvo"]
MAIN_CONCURRENCY = 16

PLANS = {
    # alarm: the whole run, set-up and tear-down included, never takes longer.
    "quick": dict(targets=100, reps=1, bulk_mib=128, rate_secs=1.5, warmup=1.0, lat_count=3000, sweep_conc=[8, 32, 128],
                  sweep_secs=1.0, hold_levels=[1000, 2500], open_budget=15, quiet_budget=15, alarm=450),
    "full": dict(targets=500, reps=3, bulk_mib=512, rate_secs=3.0, warmup=1.0, lat_count=10000, sweep_conc=[8, 32, 128, 512],
                 sweep_secs=2.0, hold_levels=[1000, 2500, 5000, 10000], open_budget=45, quiet_budget=60,
                 alarm=1500),
}

_t0 = time.monotonic()


def log(msg):
    print(f"[{time.monotonic() - _t0:6.1f}s] {msg}", file=sys.stderr, flush=True)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="one short repetition, smaller sizes (about 4 minutes)")
    p.add_argument("--reps", type=int,
                   help="repetitions of the per-row tests and of the conn/s sweep (median reported)")
    p.add_argument("--bin", default=os.path.join(REPO, "build", "brenvo-proxy"), help="brenvo-proxy binary")
    p.add_argument("--host", default=DEFAULT_HOST, help="challenge hostname the gateway's certificate names")
    p.add_argument("--rows", default=",".join(ROWS), help="rows to run, from: " + ",".join(ROWS))
    p.add_argument("--peer-cafile", choices=["bundle", "ca"], default="bundle",
                   help="trust file for stunnel, socat, HAProxy and nginx: the system roots plus the test CA (as "
                        "brenvo-proxy sees the platform store), or the test CA alone (default: %(default)s)")
    p.add_argument("--no-tickets", action="store_true",
                   help="skip the conn/s test against a gateway with session tickets and a session cache")
    p.add_argument("--json", help="write every raw number to this file")
    p.add_argument("--report", default=os.path.join(REPO, "bench-results", "peers.md"),
                   help="write the Markdown report here too (default: %(default)s)")
    p.add_argument("--plot", default=os.path.join(REPO, "bench-results", "scale.png"),
                   help="PNG of conn/s and memory against connections (default: %(default)s)")
    p.add_argument("--keep-tmp", action="store_true", help="keep configs and logs")
    p.add_argument("--verbose", action="store_true", help="print every load-generator run")
    args = p.parse_args(argv)
    args.rows = [r for r in args.rows.split(",") if r]
    args.tickets = not args.no_tickets
    unknown = set(args.rows) - set(ROWS)
    if unknown:
        p.error(f"unknown rows: {', '.join(sorted(unknown))}")
    args.bin = os.path.abspath(args.bin)
    for name in ("json", "report", "plot"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    args.plan = dict(PLANS["quick" if args.quick else "full"])
    if args.reps:
        args.plan["reps"] = args.reps
    return args


def preflight(args):
    if os.geteuid() != 0:
        sys.exit("bench: run as root (it needs a network and mount namespace of its own)")
    tools = ["unshare", "ip", "mount", "openssl", "g++", "nginx"]
    tools += [t for r, t in (("stunnel", "stunnel"), ("socat", "socat"), ("haproxy", "haproxy")) if r in args.rows]
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        sys.exit(f"bench: missing {', '.join(missing)} (scripts/install-deps-bench.sh installs them)")
    if "brenvo" in args.rows and not os.access(args.bin, os.X_OK):
        sys.exit(f"bench: no brenvo-proxy binary at {args.bin} (make build, or --bin PATH)")


class Alarm(Exception):
    pass


def _on_alarm(signum, frame):
    raise Alarm("the run hit its time limit" if signum == signal.SIGALRM else "stopped by a signal")


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main_rate(stage, row, plan, me):
    """The conn/s test at the main concurrency, guarded against outside load."""
    return measure.guarded(
        lambda: measure.rate(stage.lg, row, MAIN_CONCURRENCY, plan["rate_secs"], plan["warmup"]), me, stage.quiesce)


def measure_row(stage, row, plan, me):
    """The per-row tests of one repetition."""
    lg, out = stage.lg, {}
    for direction in ("up", "down"):
        out[f"bulk_{direction}"] = measure.guarded(
            lambda: measure.bulk(lg, row, direction, plan["bulk_mib"]), me, stage.quiesce)
    out["rate"] = main_rate(stage, row, plan, me)
    out["lat"] = measure.guarded(lambda: measure.latency(lg, row, plan["lat_count"]), me, stage.quiesce,
                                 limit=measure.LATENCY_OUTSIDE_LIMIT)
    return out


# Summary metric: (test it comes from, key in that test's result).
SOURCES = {
    "up_mbps": ("bulk_up", "mb_per_s"), "down_mbps": ("bulk_down", "mb_per_s"),
    "conn_per_s": ("rate", "conn_per_s"), "cpu_ms_per_conn": ("rate", "cpu_ms_per_conn"),
    "p50_us": ("lat", "p50_us"), "p99_us": ("lat", "p99_us"),
}


# The same for the gateway with session tickets: the conn/s test alone.
TICKET_SOURCES = {"conn_per_s_tickets": ("rate", "conn_per_s"), "cpu_ms_per_conn_tickets": ("rate", "cpu_ms_per_conn"),
                  "resumed_tickets": ("rate", "resumed_share")}


# The conn/s test again on the same gateway, from the tunnel process that has
# just held and released the memory sweep's largest count: a tunnel whose
# cost per connection grows after such a wave shows it here.
AFTER_SOURCES = {"conn_per_s_after": ("rate", "conn_per_s"), "cpu_ms_per_conn_after": ("rate", "cpu_ms_per_conn")}


def measure_row_after_wave(stage, row, plan, me):
    return {"rate": main_rate(stage, row, plan, me)}


def measure_row_with_tickets(stage, row, plan, me):
    """The conn/s test, and the share of its connections (warm-up included)
    in which the gateway saw the tunnel resume a session."""
    offset = stage.gateway_sessions_offset
    rate = main_rate(stage, row, plan, me)
    stage.quiesce()  # the gateway logs a connection once it has closed
    resumed, logged, stage.gateway_sessions_offset = services.sessions_since(stage.gateway, offset)
    rate["resumed_share"] = resumed / logged if logged else None
    return {"rate": rate}


def summarize_rep(r, sources):
    return {m: r[test].get(key) if r[test].get("ok") else None for m, (test, key) in sources.items()}


def summarize(reps, key, sources):
    """Per metric, the median of the repetitions that ran undisturbed by
    outside load, or of all of them when none did (then marked)."""
    summary, marked = {}, []
    for metric, (test, field) in sources.items():
        results = [rep[key][test] for rep in reps if rep[key][test].get("ok")]
        clean = [r[field] for r in results if not r.get("disturbed") and r.get(field) is not None]
        every = [r[field] for r in results if r.get(field) is not None]
        summary[metric] = median(clean or every)
        if not clean and every:
            marked.append(metric)
    summary["disturbed"] = marked
    return summary


def add_to_summary(summary, reps, sources):
    """Adds the medians of later repetitions to every row's summary."""
    for key, row_summary in summary.items():
        more = summarize(reps, key, sources)
        row_summary["disturbed"] = row_summary["disturbed"] + more.pop("disturbed")
        row_summary.update(more)


def median_run(results, field):
    """The result with the median `field`, preferring undisturbed ones."""
    pool = [r for r in results if not r.get("disturbed")] or results
    ranked = sorted(pool, key=lambda r: r.get(field) or 0)
    return ranked[(len(ranked) - 1) // 2]


def memory_sweep(stage, row, plan, fd_cap):
    """Idle connections held at increasing counts, each in a fresh tunnel
    process; bounded by time, memory and descriptors."""
    results, prev, seen = [], None, set()
    for wanted in plan["hold_levels"]:
        count = min(wanted, fd_cap)
        if count in seen:
            continue
        seen.add(count)
        skip = None
        if prev and prev.get("held") and prev.get("open_secs"):
            secs = prev["open_secs"] / prev["held"] * count
            kib = max(prev.get("pss_kib_per_conn") or 0, 0) * count
            if secs > plan["open_budget"]:
                skip = f"opening would take about {secs:.0f} s"
            elif kib > procfs.mem_available_kib() / 2:
                skip = f"would need about {kib / 1024:.0f} MiB"
        if skip:
            results.append({"count": count, "skipped": skip})
            log(f"{row.label}: {count} held connections skipped ({skip})")
            continue
        stage.restart(row)
        lv = measure.hold(stage.lg, row, count, plan["open_budget"])
        lv["capped_from"] = wanted if count != wanted else None
        results.append(lv)
        log(f"{row.label}: {lv['held']}/{count} held, {report.fmt(lv.get('kib_per_conn'), '{:.1f}')} KiB/conn, "
            f"fds {lv['baseline']['fds']} -> {lv['loaded']['fds']} -> {lv['after']['fds']}")
        prev = lv
        if lv["held"] < count * 0.9:
            break
    return results


def _line_of(cmd, contains):
    """The first output line of cmd that holds `contains`, or None."""
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return next((line.strip() for line in (out.stdout + out.stderr).splitlines() if contains in line), None)


def versions(binary, rows):
    v = {"kernel": platform.release(), "cpus": os.cpu_count(),
         "openssl": _line_of(["openssl", "version"], "OpenSSL"), "nginx": _line_of(["nginx", "-v"], "nginx/")}
    if "stunnel" in rows:
        v["stunnel"] = _line_of(["stunnel", "-version"], " on ")
    if "socat" in rows:
        v["socat"] = _line_of(["socat", "-V"], "socat version")
    if "haproxy" in rows:
        v["haproxy"] = (_line_of(["haproxy", "-v"], "version") or "").split(" - ")[0] or None  # no URL
    if "brenvo" in rows:
        v["brenvo-proxy"] = _line_of([binary, "--version"], "")
    with open("/proc/loadavg") as f:
        v["loadavg_at_start"] = f.read().split()[:3]
    return v


def render(args, data):
    plan, v = data["plan"], data["versions"]
    mode = "quick" if args.quick else f"median of {plan['reps']}"
    lines = [
        f"# Peer benchmark ({mode})", "",
        f"{v.get('cpus')} CPUs, kernel {v.get('kernel')}, load average at start "
        f"{' '.join(v.get('loadavg_at_start', []))}. " + "; ".join(
            str(v[k]) for k in ("openssl", "nginx", "stunnel", "socat", "haproxy", "brenvo-proxy") if v.get(k))
        + ".", "",
        report.main_table(data["summary"], LABELS,
                          report.METRICS + (report.TICKET_METRICS if data.get("ticket_reps") else [])), "",
        f"Upload: one connection sends {plan['bulk_mib']} MiB into the sink; download: the backend sends "
        f"{plan['bulk_mib']} MiB (MB = 10^6 bytes). conn/s: {MAIN_CONCURRENCY} in flight, counted for "
        f"{plan['rate_secs']} s after {plan['warmup']} s of warm-up, each a new connection, full TLS handshake, "
        "64-byte echo, close. RTT: 64-byte "
        f"ping-pong on one warm connection, {plan['lat_count']} times. KiB/idle conn: growth of a fresh "
        f"tunnel's RSS (summed over its processes) while it holds {plan['hold_levels'][0]} idle connections, "
        "per connection. "
        "CPU ms/conn: the tunnel's user+system time during the conn/s test per connection (direct TLS: the "
        "load generator's own, i.e. the TLS client's cost). Ratios: above 1 is better for MB/s and conn/s, "
        "below 1 for the others.", "",
    ]
    if data.get("ticket_reps"):
        lines += [
            "(tickets): the conn/s test once more after every other test, against the gateway started again with "
            "session tickets and a 10 MB shared session cache, so a tunnel that keeps its TLS session resumes "
            "instead of paying for a full handshake. resumed: the share of those connections in which the "
            "gateway saw a session resumed. The direct row's load generator keeps no session: its figures there "
            "are still full handshakes.", "",
        ]
    lines += [
        f"Trust: brenvo-proxy and the direct row verify against OpenSSL's default paths (SSL_CERT_FILE: the "
        f"system roots plus the test CA); stunnel, socat, HAProxy and nginx get {data['peer_trust']} as CAfile / "
        "cafile / ca-file / proxy_ssl_trusted_certificate. Verification, SNI and the host-name check are on in "
        "every row. HAProxy and nginx (stream) keep their other defaults: one thread or worker per CPU, and "
        "TLS sessions reused, which the gateway allows only in the tickets columns.", "",
        "## Scale", "",
        f"The conn/s test at more connections in flight ({plan['sweep_secs']} s each after the warm-up; "
        f"median of {plan['reps']}):", "",
        report.rate_table(data["rate_sweep"], LABELS), "",
        "Idle connections held open, each proven by one echo first. Every level starts a fresh tunnel process "
        "(warmed up by a few connections); 'after close' is taken once the tunnel's descriptors are back at the "
        "baseline (seconds in brackets), so RSS still above the baseline then is memory the tunnel kept, not "
        "live connections. PSS shares a forked peer's common pages among its processes.", "",
        report.memory_table(data["memory"], LABELS), "",
    ]
    if data.get("fd_cap_note"):
        lines += [data["fd_cap_note"], ""]
    if data.get("after_reps"):
        lines += [
            "The conn/s test once more, against the same gateway, from the tunnel process that has just held "
            "and released the last count above (the direct row: from the same load generator and gateway), "
            "beside the first table's figures from a fresh process:", "",
            report.main_table(data["summary"], LABELS, report.AFTER_METRICS), "",
        ]
    if data.get("targets"):
        lines += ["## Targets", "",
                  "A daemon alone: targets added one by one with `brenvo-proxy add`, then the daemon stopped and "
                  "started again on the saved state; the restart is timed until `list` answers.", "",
                  targets.table(data["targets"]), ""]
    elif data.get("targets_error"):
        lines += ["## Targets", "", f"Not measured: {data['targets_error']}", ""]
    lines += [data["outside_note"], ""]
    return "\n".join(lines)


def outside_summary(data):
    tests = [t for rep in data["reps"] + data.get("ticket_reps", []) for per_row in rep.values()
             for t in per_row.values()]
    tests += [t for per_row in data["rate_sweep"].values() for point in per_row.values() for t in point["runs"]]
    if not tests:
        return "No measurements."
    return (f"Outside load (CPU used by other processes on the machine): max "
            f"{max(t.get('outside_load', 0) for t in tests):.0%}; {sum(1 for t in tests if t.get('retried'))} of "
            f"{len(tests)} measurements repeated because of it, {sum(1 for t in tests if t.get('disturbed'))} "
            f"still above {measure.OUTSIDE_LIMIT:.0%} ({measure.LATENCY_OUTSIDE_LIMIT:.0%} for round trips) and "
            "left out of the medians where a repetition ran undisturbed. * in the first table: no repetition of "
            "that figure ran undisturbed.")


def repetitions(stage, plan, me, tests=measure_row, sources=SOURCES, tag="rep"):
    """The per-row tests, `reps` times; rows rotate so slow drift is spread."""
    reps = []
    rows = stage.rows
    for rep in range(plan["reps"]):
        results = {}
        for row in rows[rep % len(rows):] + rows[:rep % len(rows)]:
            results[row.key] = tests(stage, row, plan, me)
            s = summarize_rep(results[row.key], sources)
            log(f"{tag} {rep + 1}/{plan['reps']} {row.label}: " + ", ".join(
                f"{k} {report.fmt(v, '{:.2f}')}" for k, v in s.items()))
        reps.append(results)
    return reps


def rate_sweep(stage, plan, me):
    """conn/s at each concurrency, `reps` times over all rows; per point the
    run with the median conn/s is kept (see median_run), every run rides
    along in "runs"."""
    runs = {row.key: {conc: [] for conc in plan["sweep_conc"]} for row in stage.rows}
    for rep in range(plan["reps"]):
        for row in stage.rows:
            for conc in plan["sweep_conc"]:
                r = measure.guarded(
                    lambda: measure.rate(stage.lg, row, conc, plan["sweep_secs"], plan["warmup"]), me, stage.quiesce)
                runs[row.key][conc].append(r)
                log(f"sweep {rep + 1}/{plan['reps']} {row.label}: "
                    f"{report.fmt(r.get('conn_per_s'), '{:.0f}')} conn/s at {conc} in flight")
    sweep = {}
    for key, per_conc in runs.items():
        sweep[key] = {}
        for conc, results in per_conc.items():
            sweep[key][conc] = dict(median_run(results, "conn_per_s"), runs=results)
    return sweep


def measure_all(stage, args):
    plan, me = args.plan, os.getpid()
    data = {"plan": plan, "host": args.host, "versions": versions(stage.brenvo_bin, args.rows),
            "fd_hard_limit": stage.fd_hard,
            "peer_trust": "the same file" if args.peer_cafile == "bundle" else "the test CA alone"}
    data["reps"] = repetitions(stage, plan, me)
    data["summary"] = {row.key: summarize(data["reps"], row.key, SOURCES) for row in stage.rows}
    data["rate_sweep"] = rate_sweep(stage, plan, me)

    # Every held connection costs a descriptor in the load generator, in a
    # single-process tunnel two, and in a gateway worker up to two.
    fd_cap = max(100, (stage.fd_hard - 400) // 2 // 500 * 500)
    if fd_cap < max(plan["hold_levels"]):
        data["fd_cap_note"] = (f"The open-files hard limit here is {stage.fd_hard}: held connections are "
                               f"capped at {fd_cap}.")
    data["memory"] = {}
    for row in stage.rows:
        if row.service is None:
            continue
        data["memory"][row.key] = memory_sweep(stage, row, plan, fd_cap)
        first = next((lv for lv in data["memory"][row.key] if lv.get("kib_per_conn") is not None), None)
        data["summary"][row.key]["kib_per_conn"] = first and first["kib_per_conn"]
        data["summary"][row.key]["kib_per_conn_at"] = first and first["held"]
    log("the conn/s test once more, from the processes that held the most connections")
    data["after_reps"] = repetitions(stage, plan, me, measure_row_after_wave, AFTER_SOURCES, "after the wave")
    add_to_summary(data["summary"], data["after_reps"], AFTER_SOURCES)
    if args.tickets:
        # After everything else, so that no other test meets a gateway that
        # lets the tunnels resume; before the targets, for which the relay
        # rows' daemon makes way.
        stage.restart_gateway(tickets=True)
        log("the gateway now issues session tickets and keeps a session cache")
        data["ticket_reps"] = repetitions(stage, plan, me, measure_row_with_tickets, TICKET_SOURCES, "tickets")
        add_to_summary(data["summary"], data["ticket_reps"], TICKET_SOURCES)
    if "brenvo" in args.rows:
        # The relay rows' daemon holds one port of the range that the targets
        # fill: it is done and makes way.
        for row in stage.rows:
            if row.key == "brenvo" and row.service is not None:
                row.service.stop()
        log(f"adding {plan['targets']} targets, then restarting the daemon")
        try:
            data["targets"] = targets.measure(stage.brenvo_bin, stage.tmp, plan["targets"])
        except RuntimeError as e:  # the rest of the run is still worth its report
            log(f"targets: {e}")
            data["targets_error"] = str(e)
    data["outside_note"] = outside_summary(data)
    return data


def write_outputs(args, data, tmp):
    text = render(args, data)
    print(text)
    for path in (args.report, args.json, args.plot):
        if path:
            os.makedirs(os.path.dirname(path), exist_ok=True)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1, default=str)
    if args.plot:
        log(report.plot(args.plot, data["rate_sweep"], data["memory"], LABELS, tmp))


def inner(args):
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.signal(signal.SIGTERM, _on_alarm)
    signal.alarm(args.plan["alarm"])
    measure.quiet_budget_s = args.plan["quiet_budget"]
    tmp = tempfile.mkdtemp(prefix="brenvo-peers-")
    stage = Stage(tmp, args.verbose)
    try:
        log(f"building the tools, a test CA and the services in {tmp}")
        stage.start(args.host, args.rows, args.bin, args.peer_cafile)
        stage.check_relays()
        log("every row relays through the gateway with verification on")
        data = measure_all(stage, args)
        write_outputs(args, data, tmp)
        log("done" + (f": report in {args.report}" if args.report else ""))
        return 0
    except (Alarm, RuntimeError, subprocess.SubprocessError, OSError) as e:
        log(f"bench failed: {e}")
        return 3
    finally:
        signal.alarm(0)
        stage.stop()
        if args.keep_tmp:
            log(f"logs and configs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    args = parse_args(sys.argv[1:])
    if sandbox.inside():
        return inner(args)
    preflight(args)
    return sandbox.reexec_in_namespace(sys.argv[1:], timeout=args.plan["alarm"] + 60)


if __name__ == "__main__":
    sys.exit(main())
