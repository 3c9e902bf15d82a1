"""The run's results as Markdown tables, and the scale plot."""

import os
import shutil
import subprocess

# (key, heading, higher is better (None: no ratios), format)
METRICS = [
    ("up_mbps", "upload MB/s", True, "{:.0f}"),
    ("down_mbps", "download MB/s", True, "{:.0f}"),
    ("conn_per_s", "conn/s", True, "{:.0f}"),
    ("p50_us", "RTT p50 µs", False, "{:.0f}"),
    ("p99_us", "RTT p99 µs", False, "{:.0f}"),
    ("kib_per_conn", "KiB/idle conn", False, "{:.1f}"),
    ("cpu_ms_per_conn", "CPU ms/conn", False, "{:.2f}"),
]
# The conn/s test again, against the gateway with session tickets.
TICKET_METRICS = [
    ("conn_per_s_tickets", "conn/s (tickets)", True, "{:.0f}"),
    ("cpu_ms_per_conn_tickets", "CPU ms/conn (tickets)", False, "{:.2f}"),
    ("resumed_tickets", "resumed (tickets)", None, "{:.0%}"),
]
# The conn/s test from a fresh process and again after the memory sweep.
AFTER_METRICS = [
    ("conn_per_s", "conn/s (fresh)", True, "{:.0f}"),
    ("conn_per_s_after", "conn/s (after held)", True, "{:.0f}"),
    ("cpu_ms_per_conn", "CPU ms/conn (fresh)", False, "{:.2f}"),
    ("cpu_ms_per_conn_after", "CPU ms/conn (after held)", False, "{:.2f}"),
]
_ROW_ORDER = ["direct", "stunnel", "socat", "haproxy", "nginx", "brenvo"]
SUBJECT = "brenvo"
LIMIT = "direct"  # no tunnel at all: neither a peer nor the subject


def fmt(value, pattern):
    return "n/a" if value is None else pattern.format(value)


def _ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def best_peer(summary, key, higher):
    """(row key, value) of the best peer tunnel for one metric: every row but
    the subject and the direct limit."""
    found = [(p, summary[p].get(key)) for p in summary
             if p not in (SUBJECT, LIMIT) and summary[p].get(key) is not None]
    if not found:
        return None, None
    return (max if higher else min)(found, key=lambda pv: pv[1])


def main_table(summary, labels, metrics=METRICS):
    head = "| | " + " | ".join(m[1] for m in metrics) + " |"
    lines = [head, "|---" * (len(metrics) + 1) + "|"]
    for key in summary:
        marked = summary[key].get("disturbed", [])
        # A share of resumed sessions is no speed: outside load cannot disturb it.
        cells = [fmt(summary[key].get(m[0]), m[3]) + ("*" if m[0] in marked and m[2] is not None else "")
                 for m in metrics]
        lines.append(f"| {labels[key]} | " + " | ".join(cells) + " |")
    if SUBJECT in summary:
        mine = summary[SUBJECT]
        vs_peer, vs_direct = [], []
        for key, _, higher, _ in metrics:
            if higher is None:
                vs_peer.append("")
                vs_direct.append("")
                continue
            peer, value = best_peer(summary, key, higher)
            r = _ratio(mine.get(key), value)
            vs_peer.append("n/a" if r is None else f"{r:.2f} ({peer})")
            d = _ratio(mine.get(key), summary.get(LIMIT, {}).get(key))
            vs_direct.append("n/a" if d is None else f"{d:.2f}")
        lines.append("| brenvo-proxy / best peer | " + " | ".join(vs_peer) + " |")
        lines.append("| brenvo-proxy / direct TLS | " + " | ".join(vs_direct) + " |")
    return "\n".join(lines)


def rate_table(sweep, labels):
    levels = sorted({c for per_row in sweep.values() for c in per_row})
    lines = ["| conn/s at concurrency | " + " | ".join(str(c) for c in levels) + " |",
             "|---" * (len(levels) + 1) + "|"]
    for key, per_row in sweep.items():
        cells = []
        for c in levels:
            r = per_row.get(c)
            if not r or not r.get("ok"):
                cells.append("n/a")
                continue
            cell = f"{r['conn_per_s']:.0f}"
            if r.get("failed"):
                cell += f" ({r['failed']} failed)"
            cells.append(cell)
        lines.append(f"| {labels[key]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def memory_table(memory, labels):
    lines = ["| tunnel | held | KiB/conn (RSS) | KiB/conn (PSS) | RSS MiB base → held → after close "
             "| fds base → held → after close | procs/threads held | open s |",
             "|---|---|---|---|---|---|---|---|"]
    for key, levels in memory.items():
        for lv in levels:
            if lv.get("skipped"):
                lines.append(f"| {labels[key]} | {lv['count']} | skipped: {lv['skipped']} | | | | | |")
                continue
            b, l, a = lv["baseline"], lv["loaded"], lv["after"]
            held = f"{lv['held']}"
            if lv.get("failed"):
                held += f", {lv['failed']} failed"
            if lv.get("unopened"):
                held += f", {lv['unopened']} not opened in {lv['open_budget']} s"
            lines.append(
                f"| {labels[key]} | {held} | {fmt(lv.get('kib_per_conn'), '{:.1f}')} "
                f"| {fmt(lv.get('pss_kib_per_conn'), '{:.1f}')} "
                f"| {b['rss_kib'] / 1024:.1f} → {l['rss_kib'] / 1024:.1f} → {a['rss_kib'] / 1024:.1f} "
                f"| {b['fds']} → {l['fds']} → {a['fds']} ({lv['drain_secs']:.1f} s) | {l['procs']}/{l['threads']} "
                f"| {fmt(lv.get('open_secs'), '{:.1f}')} |")
    return "\n".join(lines)


def plot(path, sweep, memory, labels, tmp):
    """conn/s and KiB per connection against concurrent connections (gnuplot)."""
    if shutil.which("gnuplot") is None:
        return "gnuplot not found: no plot"
    series_rate, series_mem = [], []
    for key, per_row in sweep.items():
        points = [(c, r["conn_per_s"]) for c, r in sorted(per_row.items()) if r and r.get("ok")]
        if points:
            series_rate.append((key, labels[key], _write_points(f"{tmp}/rate-{key}.dat", points)))
    for key, levels in memory.items():
        points = [(lv["held"], lv["kib_per_conn"]) for lv in levels if lv.get("kib_per_conn") is not None]
        if points:
            series_mem.append((key, labels[key], _write_points(f"{tmp}/mem-{key}.dat", points)))
    levels = sorted({c for per_row in sweep.values() for c in per_row}) or [1]
    if not series_rate and not series_mem:
        return "nothing to plot"
    script = [
        "set terminal pngcairo size 1200,520 font 'sans,10'",
        f"set output '{path}'",
        "set multiplot layout 1,2",
        # Log scales: the rows differ by up to two orders of magnitude.
        "set grid", "set key below", "set logscale xy", "set autoscale xfix", "set offsets graph 0.05, graph 0.05",
        "set title 'new connections per second (full TLS handshake each)'",
        "set xlabel 'connections in flight'", "set ylabel 'conn/s'",
        f"set xtics ({', '.join(str(c) for c in levels)})",
        _plot_line(series_rate),
        "unset logscale x", "set xtics autofreq",
        "set title 'resident memory per idle connection (RSS, summed over processes)'",
        "set xlabel 'connections held open'", "set ylabel 'KiB per connection'",
        _plot_line(series_mem),
        "unset multiplot",
    ]
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(f"{tmp}/scale.gp", "w") as f:
        f.write("\n".join(s for s in script if s) + "\n")
    out = subprocess.run(["gnuplot", f"{tmp}/scale.gp"], capture_output=True, text=True, timeout=60)
    return f"plot written to {path}" if out.returncode == 0 else f"gnuplot failed: {out.stderr.strip()}"


def _write_points(path, points):
    with open(path, "w") as f:
        for x, y in points:
            f.write(f"{x} {y}\n")
    return path


def _plot_line(series):
    if not series:
        return "plot NaN notitle"
    # One colour per row in both panels.
    return "plot " + ", ".join(
        f"'{path}' using 1:2 with linespoints lw 2 lt {_ROW_ORDER.index(key) + 1} title '{label}'"
        for key, label, path in series)
