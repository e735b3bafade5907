#!/usr/bin/env python3
"""A command's round trip from the page, beside its floor, run by hand:

    cmake --build build --target roundtrip_window_bench
    tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/scripts/roundtrip.py [build-dir] [rounds]

Floor: a bare WebKitGTK window (bare_roundtrip.cpp) in the product's
compositing mode, whose page posts the same command text and whose handler
answers it at once by calling a script function in the page. Figures,
through the product's real window (bench/native/roundtrip_window_bench.cpp):
workspace_current one call after another (p50, p99) and 100 in flight (calls
per second). Goals: p50 at most 1.5 times the floor's, in flight at least 0.9
times the floor's rate.

Each round starts both windows new and runs five repetitions, each of ours
right after its floor; printed are the medians over the rounds and the range
of the rounds' ratios.
"""

import json
import os
import select
import statistics
import subprocess
import sys
import tempfile

from bare import build_bare

HERE = os.path.dirname(os.path.abspath(__file__))


def start_bare(bare):
    """The bare window once it is ready; None when it was not within a minute."""
    floor = subprocess.Popen([bare], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    if select.select([floor.stdout], [], [], 60)[0] and floor.stdout.readline().strip() == "ready":
        return floor
    stop_bare(floor)
    return None


def stop_bare(floor):
    floor.stdin.close()
    try:
        floor.wait(timeout=30)
    except subprocess.TimeoutExpired:
        floor.kill()
        floor.wait()
    floor.stdout.close()


def paired_round(build_dir, bare):
    floor = start_bare(bare) or start_bare(bare)
    if not floor:
        raise RuntimeError("the bare window did not start")
    try:
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run([os.path.join(build_dir, "bench", "roundtrip_window_bench"), f"--benchmark_out={out.name}",
                            "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True, timeout=900, pass_fds=(floor.stdin.fileno(), floor.stdout.fileno()),
                           env={**os.environ, "QUORVANE_BENCH_FLOOR": f"{floor.stdin.fileno()},{floor.stdout.fileno()}"})
            report = json.load(open(out.name))
    finally:
        stop_bare(floor)
    return {b["name"].split("/")[0]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"}


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bare = build_bare(build_dir, "bare_roundtrip")
    rows = [
        ("sequential p50 (ms)", "RoundTripSequential", "p50_ms", "floor_p50_ms", "<= 1.50"),
        ("sequential p99 (ms)", "RoundTripSequential", "p99_ms", "floor_p99_ms", "(shown)"),
        ("100 in flight (calls/s)", "RoundTripInFlight", "per_s", "floor_per_s", ">= 0.90"),
    ]
    taken = {name: [] for name, *_ in rows}
    for _ in range(rounds):
        figures = paired_round(build_dir, bare)
        for name, bench, ours, floor, _ in rows:
            b = figures.get(bench)
            if b and ours in b and floor in b:
                taken[name].append((b[ours], b[floor], b[ours] / b[floor]))
    print(f"{'':28s} {'ours':>10s} {'floor':>10s} {'ratio':>6s} {'rounds':>11s}  goal")
    for name, *_, goal in rows:
        got = taken[name]
        if not got:
            print(f"{name:28s} (no figure)")
            continue
        ratios = [r for _, _, r in got]
        print(f"{name:28s} {statistics.median(m for m, _, _ in got):10.3f} "
              f"{statistics.median(f for _, f, _ in got):10.3f} {statistics.median(ratios):6.2f} "
              f"{min(ratios):.2f}-{max(ratios):.2f}  {goal}")
    print(f"({rounds} rounds of five repetitions, each ours right after its floor in a bare window beside it)")


if __name__ == "__main__":
    main()
