"""What /proc says about a process tree: CPU, memory, descriptors.

A tunnel may be one process (threads inside) or a parent with a forked child
per connection, so every figure is summed over the process and all its
descendants. Times are in clock ticks (USER_HZ), as /proc gives them.
"""

import os

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def _stat(pid):
    """Fields of /proc/<pid>/stat after the command name, or None if gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read()
    except OSError:
        return None
    # The name is in parentheses and may itself hold spaces or parentheses.
    return raw[raw.rindex(b")") + 2:].split()


def _all_stats():
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = _stat(name)
            if fields is not None:
                stats[int(name)] = fields
    return stats


def tree(root):
    """{pid: stat fields} for root and every live descendant."""
    stats = _all_stats()
    if root not in stats:
        return {}
    children = {}
    for pid, fields in stats.items():
        children.setdefault(int(fields[1]), []).append(pid)
    found, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in stats and pid not in found:
            found[pid] = stats[pid]
            todo.extend(children.get(pid, []))
    return found


def cpu_ticks(root):
    """User + system time of the tree, including reaped children.

    A forked child that exits moves its time into its parent's cutime and
    cstime once the parent waits for it, so counting the live processes'
    own and children's times together neither loses nor doubles it.
    """
    total = 0
    for fields in tree(root).values():
        total += sum(int(fields[i]) for i in (11, 12, 13, 14))  # utime stime cutime cstime
    return total


def snapshot(root, pss=False):
    """RSS (KiB), open descriptors, processes and threads of the tree."""
    procs = tree(root)
    snap = {"rss_kib": 0, "fds": 0, "procs": len(procs), "threads": 0}
    if pss:
        snap["pss_kib"] = 0
    for pid, fields in procs.items():
        snap["rss_kib"] += int(fields[21]) * PAGE_KIB
        snap["threads"] += int(fields[17])
        try:
            snap["fds"] += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
        if pss:
            snap["pss_kib"] += _pss(pid)
    return snap


def _pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def machine_busy_ticks():
    """Busy time of all CPUs from /proc/stat, steal included.

    Interrupt and softirq time are left out: the kernel charges them to no
    process, so a run's own loopback traffic would show up as outside load.
    """
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system = fields[:3]
    steal = fields[7] if len(fields) > 7 else 0
    return user + nice + system + steal


def mem_available_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0
