#!/usr/bin/env python3
"""The bridge benchmark, each figure beside its floor, run by hand:

    cmake --build build --target window_bench
    tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/scripts/bridge.py [build-dir] [runs]

Floors, in a bare WebKitGTK window (bare_bridge.cpp): the page's own
JSON.stringify plus post of an 8 MB session_save message, and its own
JSON.parse of the text of 200 conversations of 200 KB. Figures, through the
product's real window (bench/native/window_bench.cpp): page -> answer for the
same save and for sessions_list of the same 200 conversations. Goal: each at
most 1.3 times its floor. Floors: medians of `runs` (default 5); ours:
medians of 5.
"""

import json
import os
import subprocess
import sys
import tempfile

from bare import build_bare

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    runs = sys.argv[2] if len(sys.argv) > 2 else "5"
    bare = build_bare(build_dir, "bare_bridge")
    floors = json.loads(subprocess.check_output([bare, os.path.join(HERE, "bridge_data.js"), runs],
                                                stderr=subprocess.DEVNULL, text=True).strip().splitlines()[-1])
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(build_dir, "bench", "window_bench"), f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=600)
        report = json.load(open(out.name))
    ours = {b["name"].split("/")[0]: b["real_time"] for b in report["benchmarks"]
            if b.get("aggregate_name") == "median"}
    rows = [
        ("8 MB session_save, page -> answer", ours.get("SessionSave8MB"), floors["post_8mb"], "stringify + post"),
        ("40 MB sessions_list, page -> answer", ours.get("SessionsList40MB"), floors["parse_40mb"], "JSON.parse"),
    ]
    print(f"{'':40s} {'ours ms':>9s} {'floor ms':>9s} {'ratio':>6s}  floor (bare window)   goal")
    for name, mine, floor, what in rows:
        ratio = mine / floor if mine and floor else float("nan")
        print(f"{name:40s} {mine:9.1f} {floor:9.1f} {ratio:6.2f}  {what:20s} <= 1.30")
    print(f"(listing text {floors['list_bytes'] / 1e6:.1f} MB; medians of {runs} runs)")


if __name__ == "__main__":
    main()
