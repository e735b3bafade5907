#!/usr/bin/env python3
"""Start-up benchmark of the desktop shell, run by hand (never by CI):

    cmake --build build --target quorvane-test
    xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/scripts/startup.py [build-dir] [runs]

For the test executable (the product's code, printing "ready" once the page
has loaded) and for a bare WebKitGTK window that loads an empty page from a
custom scheme, in alternation: the time from process start to the loaded
page, and the memory of the whole process tree (the program and its web and
network processes) two seconds after that, as resident set (RSS) and as
proportional set (PSS, shared pages divided among their users). Each run has
its own empty HOME. Prints the medians and the ratios program / bare (the
goal is at most 1.3 for each).
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SETTLE_SECONDS = 2.0


def build_bare(build_dir):
    out = os.path.join(build_dir, "bench", "bare_webview")
    source = os.path.join(HERE, "bare_webview.cpp")
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(source):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], text=True).split()
    subprocess.check_call(["g++", "-O2", "-std=c++17", source, "-o", out] + flags)
    return out


def children():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(name))
    return parents


def tree(root):
    parents = children()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


def memory_kib(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def measure(argv):
    home = tempfile.mkdtemp(prefix="qv-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               start_new_session=True)
    try:
        ready = None
        buffered = b""
        deadline = start + 60
        while ready is None and time.monotonic() < deadline:
            readable, _, _ = select.select([process.stdout], [], [], 0.5)
            if not readable:
                if process.poll() is not None:
                    break
                continue
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            buffered += chunk
            if b"ready\n" in buffered:
                ready = time.monotonic() - start
        if ready is None:
            raise RuntimeError(f"{argv[0]} never reported ready")
        time.sleep(SETTLE_SECONDS)
        rss = pss = 0
        for pid in tree(process.pid):
            r, p = memory_kib(pid)
            rss += r
            pss += p
        return ready, rss, pss
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        # One private bus for every run: without a bus, GTK's helpers would
        # each launch a bus daemon of their own that outlives the run.
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    program = [os.path.join(build_dir, "tests", "e2e", "quorvane-test"), "--report-ready"]
    bare = [build_bare(build_dir)]
    results = {"quorvane": [], "bare": []}
    measure(bare)  # warms the file cache for both (same libraries)
    for _ in range(runs):
        results["quorvane"].append(measure(program))
        results["bare"].append(measure(bare))
    medians = {}
    for name, rows in results.items():
        medians[name] = [statistics.median(column) for column in zip(*rows)]
        ready, rss, pss = medians[name]
        print(f"{name:9s} ready {ready * 1000:7.0f} ms   tree RSS {rss / 1024:7.1f} MiB   tree PSS {pss / 1024:7.1f} MiB"
              f"   ({runs} runs, medians)")
    q, b = medians["quorvane"], medians["bare"]
    print(f"ratio     ready {q[0] / b[0]:.2f}x   RSS {q[1] / b[1]:.2f}x   PSS {q[2] / b[2]:.2f}x   (goal <= 1.30x)")


if __name__ == "__main__":
    main()
