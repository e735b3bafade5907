#!/usr/bin/env python3
"""The bridge benchmark, each figure beside its floor, run by hand:

    cmake --build build --target window_bench
    tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/scripts/bridge.py [build-dir] [rounds]

Floors, in a bare WebKitGTK window (bare_bridge.cpp): the page's own
JSON.stringify plus post of an 8 MB session_save message, and its own
JSON.parse of the text of 200 conversations of 200 KB. Figures, through the
product's real window (bench/native/window_bench.cpp): page -> answer for the
same save and for sessions_list of the same 200 conversations. Goal: each at
most 1.3 times its floor.

Beside them, the listing against the product's page itself parsing the same
text after it, once as long a pause has passed as the listing had before it
(what of the gap is that page's, not the bridge's), and,
from the bare window alone: the engine's own reading of the
same conversations from rows already in its web process (bare_entry_helper.cpp,
the way our page helper reads a listing's rows, with no bridge before it),
against the same floor, alternating with it. What a listing through any
bridge into this engine costs starts there.

A machine's speed can drift by a third within a minute (a virtual machine's
memory and caches are shared with its neighbours), so the bare window runs
beside the product's, and each of our figures is taken right after its floor,
in the same seconds: a repetition's ratio is of that pair. A round is one run
of the window benchmark (five repetitions of each figure, the median of their
ratios); there are `rounds` rounds (default 15, about two minutes), each with
both windows new. Printed: the median over the rounds of our figure, of the
floor and of the rounds' ratios, and the range of the rounds' ratios.
"""

import json
import os
import select
import statistics
import subprocess
import sys
import tempfile

from bare import build_bare, build_helper

HERE = os.path.dirname(os.path.abspath(__file__))


def start_bare(bare, helper):
    """The bare window in its paired way, once it is ready; None when it ended
    or was not ready within a minute (its output names why)."""
    log = tempfile.TemporaryFile(mode="w+")
    floor = subprocess.Popen([bare, os.path.join(HERE, "bridge_data.js"), "paired", helper], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=log, text=True)
    # Nothing but "ready" comes before it is asked.
    if select.select([floor.stdout], [], [], 60)[0] and floor.stdout.readline().strip() == "ready":
        log.close()
        return floor
    stop_bare(floor)
    log.seek(0)
    print(f"(the bare window was not ready, {floor.returncode}: {log.read()[-400:]!r})", file=sys.stderr)
    log.close()
    return None


def stop_bare(floor):
    """Ends the bare window: its input ends, and if that does not stop it in
    half a minute, it is killed."""
    floor.stdin.close()
    try:
        floor.wait(timeout=30)
    except subprocess.TimeoutExpired:
        floor.kill()
        floor.wait()
    floor.stdout.close()


def ask(floor, kind):
    """One measure of the bare window's, in milliseconds; None when it failed
    or gave none within a minute."""
    floor.stdin.write(kind + "\n")
    floor.stdin.flush()
    if not select.select([floor.stdout], [], [], 60)[0]:
        return None
    try:
        return float(floor.stdout.readline())
    except ValueError:
        return None


def entry_beside_floor(floor, times=5):
    """The engine's reading of rows already in the web process, each right
    after the page's own parse: the medians of both and of their ratio."""
    pairs = []
    for _ in range(times):
        parse, entry = ask(floor, "parse"), ask(floor, "entry")
        if parse is None or entry is None:
            return None
        pairs.append((entry, parse, entry / parse))
    return tuple(statistics.median(p[i] for p in pairs) for i in range(3))


def paired_round(build_dir, bare, helper):
    """One run of the window benchmark beside a bare window: per figure, the
    medians over its repetitions of ours, of the floor and of their ratio."""
    floor = start_bare(bare, helper) or start_bare(bare, helper)
    if not floor:
        raise RuntimeError("the bare window did not start")
    try:
        ends = f"{floor.stdin.fileno()},{floor.stdout.fileno()}"
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run([os.path.join(build_dir, "bench", "window_bench"), f"--benchmark_out={out.name}",
                            "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True, timeout=600, pass_fds=(floor.stdin.fileno(), floor.stdout.fileno()),
                           env={**os.environ, "QUORVANE_BENCH_FLOOR": ends})
            report = json.load(open(out.name))
        medians = [b for b in report["benchmarks"] if b.get("aggregate_name") == "median"]
        figures = {b["name"].split("/")[0]: (b["real_time"], b["floor_ms"], b["ratio"]) for b in medians
                   if "ratio" in b}
        figures.update({b["name"].split("/")[0] + "InPage": (b["real_time"], b["page_parse_ms"], b["page_ratio"])
                        for b in medians if "page_ratio" in b})
        entry = entry_beside_floor(floor)
        if entry:
            figures["EngineEntry40MB"] = entry
    finally:
        stop_bare(floor)
    return figures


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    bare = build_bare(build_dir, "bare_bridge")
    helper = build_helper(build_dir)
    # The listing heads against the product page's own parse of the same
    # text: that page parses faster than the bare one, so the bare floor
    # would flatter the bridge.
    rows = [
        ("8 MB session_save, page -> answer", "SessionSave8MB", "stringify + post", "<= 1.30"),
        ("40 MB sessions_list, beside its page", "SessionsList40MBInPage", "its page's JSON.parse", "<= 1.30"),
        ("40 MB sessions_list, page -> answer", "SessionsList40MB", "JSON.parse", "(bare page)"),
        ("40 MB rows into the engine, no bridge", "EngineEntry40MB", "JSON.parse", "(bound)"),
    ]
    taken = {name: [] for name, _, _, _ in rows}
    for _ in range(rounds):
        figures = paired_round(build_dir, bare, helper)
        for name, bench, _, _ in rows:
            if bench in figures:
                taken[name].append(figures[bench])
    print(f"{'':40s} {'ours ms':>9s} {'floor ms':>9s} {'ratio':>6s} {'rounds':>11s}  floor (bare window)   goal")
    for name, _, what, goal in rows:
        got = taken[name]
        if not got:
            print(f"{name:40s} (no figure)")
            continue
        ratios = [r for _, _, r in got]
        mine = statistics.median(m for m, _, _ in got)
        floor = statistics.median(f for _, f, _ in got)
        spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
        print(f"{name:40s} {mine:9.1f} {floor:9.1f} {statistics.median(ratios):6.2f} {spread:>11s}  "
              f"{what:20s} {goal}")
    print(f"({rounds} rounds of five repetitions, each ours right after its floor in a bare window beside it)")


if __name__ == "__main__":
    main()
