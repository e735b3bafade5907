#!/usr/bin/env python3
"""Start-up benchmark of the desktop shell, run by hand (never by CI):

    cmake --build build --target quorvane-test
    xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/scripts/startup.py [build-dir] [runs]

For the test executable (the product's code, printing "ready" once the page
has loaded, "paint" at its first contentful paint and "screen" once the
first page the front end renders with a button is on screen) and for a bare
WebKitGTK window that loads a page of one line of text from a custom scheme,
in alternation: the time from process start to the loaded page, to the
first contentful paint and (the program) to the first real screen, and the
memory of the whole process tree (the program and its web and network
processes) two seconds after that, as resident set (RSS) and as proportional
set (PSS, shared pages divided among their users). The bare window, once it
has painted, also reads and runs the front end's own scripts from the build
(<build>/web-dist) without rendering anything ("run", a duration): the
engine's share of the first screen that no shell can save. Each run has its
own empty HOME. Both run in the compositing mode the program picks on this
machine (with the GPU only where a render node exists), then each with the
other choice, so the choice can be judged. Prints the medians and the
ratios program / bare; the goals: the first paint at most 1.3 times the
bare page's, the first real screen at most 1.3 times the bare page's first
paint plus its run of the scripts, the tree's RSS at most 1.1 times.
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

from bare import build_bare

HERE = os.path.dirname(os.path.abspath(__file__))
SETTLE_SECONDS = 2.0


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
    start_wall = time.time()
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               start_new_session=True)
    try:
        ready = paint = screen = run = None
        wants_screen = "--report-paint" in argv
        wants_run = any(arg.startswith("--bundle=") for arg in argv)
        buffered = b""
        deadline = start + 60

        def waiting():
            return (ready is None or paint is None or (wants_screen and screen is None)
                    or (wants_run and run is None))

        while waiting() and time.monotonic() < deadline:
            readable, _, _ = select.select([process.stdout], [], [], 0.5)
            if not readable:
                if process.poll() is not None:
                    break
                continue
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            buffered += chunk
            lines = buffered.split(b"\n")
            for line in lines[:-1]:
                if line == b"ready" and ready is None:
                    ready = time.monotonic() - start
                elif line.startswith(b"paint ") and paint is None:
                    paint = float(line.split()[1]) / 1000 - start_wall
                elif line.startswith(b"screen ") and screen is None:
                    screen = float(line.split()[1]) / 1000 - start_wall
                elif line.startswith(b"run ") and run is None:
                    run = float(line.split()[1]) / 1000
            buffered = lines[-1]
        if waiting():
            raise RuntimeError(f"{argv[0]} never reported all of ready, paint, screen or run")
        time.sleep(SETTLE_SECONDS)
        rss = pss = 0
        for pid in tree(process.pid):
            r, p = memory_kib(pid)
            rss += r
            pss += p
        return ready, paint, screen or 0.0, run or 0.0, rss, pss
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
    program = [os.path.join(build_dir, "quorvane-test"), "--report-ready", "--report-paint"]
    bare = [build_bare(build_dir, "bare_webview"), "--bundle=" + os.path.join(build_dir, "web-dist")]
    gpu = any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
    mode = "on" if gpu else "off"
    other = "off" if gpu else "on"
    # The bare window in the program's own mode, as the program picks it.
    configurations = {
        "quorvane": program,
        f"bare, compositing {mode}": bare + [f"--compositing={mode}"],
        f"quorvane, compositing {other}": program + [f"--compositing={other}"],
        f"bare, compositing {other}": bare + ([f"--compositing={other}"] if other == "off" else []),
    }
    results = {name: [] for name in configurations}
    measure(bare)  # warms the file cache for both (same libraries)
    # Each run of the program beside the bare run just before it: the ratios
    # are of those pairs, their median and spread printed.
    screens = []
    for _ in range(runs):
        for name, argv in configurations.items():
            results[name].append(measure(argv))
        q, b = results["quorvane"][-1], results[f"bare, compositing {mode}"][-1]
        screens.append((q[1] / b[1], q[2] / (b[1] + b[3])))
    medians = {}
    print(f"GPU render node: {'yes' if gpu else 'no'}; medians of {runs} runs")
    for name, rows in results.items():
        medians[name] = [statistics.median(column) for column in zip(*rows)]
        ready, paint, screen, run, rss, pss = medians[name]
        shown = f"first screen {screen * 1000:6.0f} ms" if screen else f"scripts run {run * 1000:6.0f} ms"
        print(f"{name:28s} loaded {ready * 1000:6.0f} ms   first paint {paint * 1000:6.0f} ms   {shown}"
              f"   tree RSS {rss / 1024:6.1f} MiB   PSS {pss / 1024:6.1f} MiB")
    q, b = medians["quorvane"], medians[f"bare, compositing {mode}"]
    paints = [p for p, _ in screens]
    firsts = [s for _, s in screens]
    print(f"ratio quorvane / bare        loaded {q[0] / b[0]:.2f}x   first paint {statistics.median(paints):.2f}x"
          f" ({min(paints):.2f}-{max(paints):.2f})   RSS {q[4] / b[4]:.2f}x   PSS {q[5] / b[5]:.2f}x")
    print(f"first screen / (bare paint + scripts run) {statistics.median(firsts):.2f}x"
          f" ({min(firsts):.2f}-{max(firsts):.2f})   (goals: paint <= 1.30x, screen <= 1.30x, RSS <= 1.10x)")


if __name__ == "__main__":
    main()
