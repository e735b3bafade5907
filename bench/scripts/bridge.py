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

A machine's speed can drift by a third within a minute (a virtual machine's
memory and caches are shared with its neighbours), so each figure is taken in
`rounds` rounds (default 5), the floor right before ours in each: a round's
ratio is of its two medians of five. Printed: the median over the rounds of
each, and the range of the rounds' ratios.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

from bare import build_bare

HERE = os.path.dirname(os.path.abspath(__file__))


def floors(bare):
    out = subprocess.check_output([bare, os.path.join(HERE, "bridge_data.js"), "5"], stderr=subprocess.DEVNULL,
                                  text=True)
    return json.loads(out.strip().splitlines()[-1])


def ours(build_dir):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(build_dir, "bench", "window_bench"), f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=600)
        report = json.load(open(out.name))
    return {b["name"].split("/")[0]: b["real_time"] for b in report["benchmarks"]
            if b.get("aggregate_name") == "median"}


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    bare = build_bare(build_dir, "bare_bridge")
    rows = [
        ("8 MB session_save, page -> answer", "SessionSave8MB", "post_8mb", "stringify + post"),
        ("40 MB sessions_list, page -> answer", "SessionsList40MB", "parse_40mb", "JSON.parse"),
    ]
    taken = {name: [] for name, _, _, _ in rows}
    list_bytes = 0
    for _ in range(rounds):
        floor = floors(bare)
        mine = ours(build_dir)
        list_bytes = floor["list_bytes"]
        for name, bench, key, _ in rows:
            if mine.get(bench) and floor.get(key):
                taken[name].append((mine[bench], floor[key]))
    print(f"{'':40s} {'ours ms':>9s} {'floor ms':>9s} {'ratio':>6s} {'rounds':>11s}  floor (bare window)   goal")
    for name, _, _, what in rows:
        pairs = taken[name]
        if not pairs:
            print(f"{name:40s} (no figure)")
            continue
        ratios = [m / f for m, f in pairs]
        mine = statistics.median(m for m, _ in pairs)
        floor = statistics.median(f for _, f in pairs)
        spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
        print(f"{name:40s} {mine:9.1f} {floor:9.1f} {statistics.median(ratios):6.2f} {spread:>11s}  "
              f"{what:20s} <= 1.30")
    print(f"(listing text {list_bytes / 1e6:.1f} MB; {rounds} rounds, each of medians of 5)")


if __name__ == "__main__":
    main()
