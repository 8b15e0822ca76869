#!/usr/bin/env python3
"""Idle CPU of talmyr-node and every process it starts, against a hub that holds work polls.

    bench/idle_cpu.py [--minutes 5] [--warmup 40] [--rounds 1] [--hold 25] [--trace-minutes 2]
                      [--cpus 2-7] [--devhub PATH] [NODE ...]

Each NODE is a talmyr-node program, given as PATH or LABEL=PATH (default: the Release build's).
With several, the runs alternate between them, round after round (A B, B A, A B, ...), so that
each ratio compares runs made in the same stretch of time.

One run: a development hub (tools/devhub) on loopback that holds every work poll --hold seconds
and then answers "no work"; the node with the default intervals, its own home, key and data
folder, and its operator API on a free port. After --warmup seconds (start-up, the first
heartbeat and health report) the CPU time of the node and of all its descendants is read from
/proc, again --minutes later, and the difference is reported in percent of one core:

    node        the node's own threads (user + system)
    children    every process the node started (reaped ones through the node's child times,
                live ones read directly), with their own children
    wakeups/min context switches of the node's threads (voluntary and not), a measure of how
                often an idle node wakes

Then, unless --trace-minutes is 0, one more run per node under strace (execve and process
creation only, after the warm-up) counts the programs the node starts per minute; each distinct
command is then run five times directly with the node's environment to learn what one call
costs, which gives an estimated CPU share per command ("what costs what"). strace slows the
traced node, so that run only counts, it does not time.

The machine's load average is printed with every run. Needs Linux (/proc) and, for the
attribution, strace.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    """Fields of /proc/<pid>/stat after the command name (index 0 is the state)."""
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    return text[text.rindex(")") + 2:].split()


def cpu_ticks(pid):
    """(own user + system, reaped children's user + system) of one process, in clock ticks."""
    f = stat_fields(pid)
    if f is None:
        return None
    # utime, stime, cutime, cstime are fields 14-17 of stat, 11-14 after the name.
    return int(f[11]) + int(f[12]), int(f[13]) + int(f[14])


def children_of(pid):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        text = read(f"/proc/{pid}/task/{tid}/children")
        if text:
            out.extend(int(c) for c in text.split())
    return out


def descendants(pid):
    out, todo = [], children_of(pid)
    while todo:
        c = todo.pop()
        out.append(c)
        todo.extend(children_of(c))
    return out


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        text = read(f"/proc/{pid}/task/{tid}/status") or ""
        for m in re.finditer(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", text, re.M):
            total += int(m.group(1))
    return total


def snapshot(pid):
    """Ticks of the node itself, and of everything it started (reaped or alive)."""
    own, reaped = cpu_ticks(pid)
    live = 0
    for d in descendants(pid):
        t = cpu_ticks(d)
        if t:
            live += t[0] + t[1]
    return {"node": own, "children": reaped + live, "switches": switches(pid), "time": time.monotonic()}


def loadavg():
    return " ".join((read("/proc/loadavg") or "? ? ?").split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """A devhub and a node started in a scratch folder; stopped on exit."""

    def __init__(self, args, node, trace_file=None):
        self.dir = tempfile.mkdtemp(prefix="talmyr-idle-")
        self.procs = []
        url_file = os.path.join(self.dir, "url")
        pin = ["taskset", "-c", args.cpus] if args.cpus else []
        self.hub = subprocess.Popen(
            pin + [args.devhub, "--out", os.path.join(self.dir, "out"), "--url-file", url_file,
                   "--long-poll", str(args.hold)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.hub)
        deadline = time.monotonic() + 30
        while not os.path.exists(url_file):
            if time.monotonic() > deadline or self.hub.poll() is not None:
                raise RuntimeError("devhub did not start")
            time.sleep(0.05)
        hub_url = read(url_file).strip()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dir,
            "XDG_DATA_HOME": os.path.join(self.dir, "share"),
            "TLM_HUB_URL": hub_url,
            "TLM_KEY_PATH": os.path.join(self.dir, "node-key"),
            "TLM_DATA_DIR": os.path.join(self.dir, "data"),
            "TLM_WORK_DIR": os.path.join(self.dir, "work"),
            "TLM_UI_PORT": str(free_port()),
        }
        trace = []
        if trace_file:
            trace = ["strace", "-f", "-qq", "-ttt", "-s", "512", "-e", "trace=execve,clone,clone3,fork,vfork",
                     "-o", trace_file]
        self.log = open(os.path.join(self.dir, "node.log"), "w")
        self.node = subprocess.Popen(pin + trace + [node], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(self.node)
        # taskset execs its program in place; under strace the node's pid is read from the trace.
        self.pid = None if trace else self.node.pid
        self.trace_file, self.program = trace_file, node

    def close(self):
        # strace detaches from the node when it is stopped itself: stop the traced node first.
        if self.trace_file and self.node.poll() is None:
            pid = traced_pid(self.trace_file, self.program)
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(args, label, node):
    run = Run(args, node)
    try:
        time.sleep(args.warmup)
        if run.node.poll() is not None:
            raise RuntimeError(f"{label}: the node ended during the warm-up (log in {run.dir})")
        load0 = loadavg()
        a = snapshot(run.pid)
        time.sleep(args.minutes * 60)
        b = snapshot(run.pid)
        if run.node.poll() is not None:
            raise RuntimeError(f"{label}: the node ended during the measurement")
        secs = b["time"] - a["time"]
        pct = lambda k: 100.0 * (b[k] - a[k]) / CLK_TCK / secs
        r = {"node": pct("node"), "children": pct("children"),
             "wakeups": (b["switches"] - a["switches"]) * 60.0 / secs, "load": f"{load0} -> {loadavg()}"}
        r["total"] = r["node"] + r["children"]
        return r
    finally:
        run.close()


EXEC = re.compile(r'^(\d+)\s+([\d.]+)\s+execve\("([^"]*)", \[(.*)\], 0x')
EXEC_RESUMED = re.compile(r"^(\d+)\s+[\d.]+\s+<\.\.\. execve resumed>.*= 0$")
CREATE = re.compile(r"^(\d+)\s+([\d.]+)\s+(?:<\.\.\. )?(clone3?|v?fork)\b.*= (\d+)\s*$")
UNFINISHED = re.compile(r"^(\d+)\s+([\d.]+)\s+(clone3?|v?fork)\((.*)<unfinished \.\.\.>$")


def traced_pid(path, node):
    """The pid of the first process of the trace that started the program `node`, or None."""
    try:
        with open(path) as f:
            for line in f:
                m = EXEC.match(line)
                if m and m.group(3) == node and line.rstrip().endswith(("= 0", "<unfinished ...>")):
                    return int(m.group(1))
    except OSError:
        pass
    return None


def parse_trace(path, node, after):
    """Commands the node (the program `node`, the first one strace started) started after
    `after` (a strace time stamp): argv -> count."""
    # Only the first program of a process counts: the one the node asked for.
    creates, execs, pending, pending_exec = [], {}, {}, {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = UNFINISHED.match(line)
            if m:
                pending[m.group(1)] = m.group(4)
                continue
            m = CREATE.match(line)
            if m:
                flags = pending.pop(m.group(1), "") + line
                creates.append((int(m.group(1)), int(m.group(4)), "CLONE_THREAD" in flags))
                continue
            m = EXEC.match(line)
            if m:
                argv = [a.encode("latin-1", "backslashreplace").decode("unicode_escape")
                        for a in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(4))]
                call = (float(m.group(2)), tuple([m.group(3)] + argv[1:]))
                if line.endswith("= 0"):
                    execs.setdefault(int(m.group(1)), call)
                elif line.endswith("<unfinished ...>"):
                    pending_exec[int(m.group(1))] = call
                continue
            m = EXEC_RESUMED.match(line)
            if m and int(m.group(1)) in pending_exec:
                execs.setdefault(int(m.group(1)), pending_exec.pop(int(m.group(1))))
    # A child's exec may be logged before its parent's clone returns: link them afterwards.
    node_pid = min((t, pid) for pid, (t, argv) in execs.items() if argv[0] == node)[1]
    node_tasks, children = {node_pid}, set()
    for parent, child, thread in creates:
        if parent in node_tasks:
            (node_tasks if thread else children).add(child)
    counts = Counter()
    for pid in children:
        if pid in execs and execs[pid][0] >= after:
            counts[execs[pid][1]] += 1
    return counts


def call_cost(argv, env):
    """CPU seconds of one call of argv (mean of five), children included."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(5):
        subprocess.run(argv, env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) / 5


def attribute(args, label, node):
    trace_file = tempfile.mktemp(prefix="talmyr-idle-trace-")
    run = Run(args, node, trace_file)
    try:
        time.sleep(args.warmup)
        start = time.time()
        time.sleep(args.trace_minutes * 60)
        end = time.time()
        env = dict(run.env)
    finally:
        run.close()
    counts = parse_trace(trace_file, node, start)
    os.unlink(trace_file)
    minutes = (end - start) / 60
    rows = []
    for argv, n in counts.items():
        cost = call_cost(list(argv), env)
        rows.append((n / minutes * cost / 60 * 100, n / minutes, cost * 1000, " ".join(argv)[:110]))
    rows.sort(reverse=True)
    print(f"\n  what {label} starts while idle (strace run of {minutes:.1f} min; cost of one call measured"
          f" directly, children included):")
    print(f"  {'% core':>7} {'calls/min':>9} {'ms CPU/call':>11}  command")
    for pct, per_min, ms, cmd in rows:
        print(f"  {pct:7.3f} {per_min:9.1f} {ms:11.1f}  {cmd}")
    print(f"  {sum(r[0] for r in rows):7.3f}  estimated children total")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("nodes", nargs="*", metavar="NODE")
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--warmup", type=float, default=40)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--hold", type=int, default=25, help="seconds the hub holds each work poll")
    ap.add_argument("--trace-minutes", type=float, default=2)
    ap.add_argument("--cpus", default="2-7", help="taskset list for hub and node ('' for none)")
    ap.add_argument("--devhub", default=os.path.join(ROOT, "build/release/tools/devhub/talmyr-devhub"))
    args = ap.parse_args()
    nodes = []
    for spec in args.nodes or [os.path.join(ROOT, "build/release/src/node/talmyr-node")]:
        label, _, path = spec.rpartition("=")
        nodes.append((label or f"node{len(nodes) + 1}", os.path.abspath(path)))
    for _, path in nodes + [("devhub", args.devhub)]:
        if not os.access(path, os.X_OK):
            sys.exit(f"not a program: {path}")

    print(f"idle CPU over {args.minutes:g} min after a {args.warmup:g} s warm-up; hub holds polls {args.hold} s;"
          f" % of one core")
    results = defaultdict(list)
    for rnd in range(args.rounds):
        order = nodes if rnd % 2 == 0 else list(reversed(nodes))
        for label, path in order:
            r = measure(args, label, path)
            results[label].append(r)
            print(f"  round {rnd + 1} {label:>10}: total {r['total']:.3f}  node {r['node']:.3f}"
                  f"  children {r['children']:.3f}  node wake-ups/min {r['wakeups']:.0f}  load {r['load']}",
                  flush=True)
    mean = lambda label, k: sum(r[k] for r in results[label]) / len(results[label])
    print("\n  mean over rounds:")
    for label, _ in nodes:
        print(f"  {label:>10}: total {mean(label, 'total'):.3f}  node {mean(label, 'node'):.3f}"
              f"  children {mean(label, 'children'):.3f}  node wake-ups/min {mean(label, 'wakeups'):.0f}")
    if len(nodes) > 1:
        base = nodes[0][0]
        for label, _ in nodes[1:]:
            for k in ("total", "node", "children", "wakeups"):
                b, o = mean(base, k), mean(label, k)
                ratio = f"{b / o:.1f}x" if o > 0 else "inf"
                print(f"  {k}: {base} / {label} = {b:.3f} / {o:.3f} = {ratio}")
    if args.trace_minutes > 0 and shutil.which("strace"):
        for label, path in nodes:
            attribute(args, label, path)


if __name__ == "__main__":
    main()
