#!/usr/bin/env bash
# Code search against ripgrep, like for like, on two trees: a copy of a real
# one, the system's C headers (/usr/include) trimmed to the 10,000 files a
# code search walks, and a made one of varied files (sizes from a few bytes
# to 200 KB, folders 1 to 5 deep) holding a common word and a rare one.
#
# 1. The same answer: for each query, the set of (path, line) that
#    Quorvane's search answers with its 100-hit cap lifted equals the set
#    that `rg -F -s -uu --max-depth 24 --max-filesize 250000` answers with
#    the protected names excluded, less the files that are not UTF-8 (code
#    search passes those over whole; ripgrep searches them).
# 2. The time, at equal threads, in one run, interleaved: Quorvane's search
#    on the calling thread alone (`--readers=0`) against `rg -j1`, and its
#    default (three reader threads beside the walking one) against `rg -j4`;
#    for each query the median of the paired runs' ratios, with their
#    spread (lowest and highest).
#
#   bench/scripts/search_vs_rg.sh [build-dir] [runs]
set -euo pipefail

build=${1:-build}
runs=${2:-7}
bench="$build/bench/search_bench"
cmake --build "$build" --target search_bench >/dev/null
command -v rg >/dev/null || { echo "ripgrep is not installed (apt-get install ripgrep)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed for the comparison" >&2; exit 1; }
bench=$(realpath "$bench")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
headers="$work/include"
cp -a /usr/include "$headers"
# The search walks at most 10,000 files: keep the first 10,000 by name, so
# both searchers see the same files.
find "$headers" -type f | LC_ALL=C sort | tail -n +10001 | xargs -r rm -f

# The varied tree, the same every run: 6,000 files, sizes spread over four
# orders of magnitude, 1 to 5 folders deep; "tokenizer" on about one line in
# eight, "zephyrine" in a few files only.
varied="$work/varied"
python3 - "$varied" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "value", "return", "struct", "int", "char", "static", "const",
         "buffer", "length", "offset", "index", "result", "error", "count", "state", "node"]
for i in range(6000):
    depth = rng.randint(1, 5)
    folder = os.path.join(root, *[f"d{rng.randint(0, 6)}" for _ in range(depth)])
    os.makedirs(folder, exist_ok=True)
    size = int(10 ** rng.uniform(1.3, 5.3))  # 20 bytes to 200 KB
    lines, total = [], 0
    while total < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(1, 14)))
        if rng.random() < 0.125:
            line += " tokenizer"
        if rng.random() < 0.0002:
            line += " zephyrine"
        lines.append(line)
        total += len(line) + 1
    with open(os.path.join(folder, f"f{i}.c"), "w") as out:
        out.write("\n".join(lines) + "\n")
PY
for tree in "$headers" "$varied"; do
  echo "tree $(basename "$tree"): $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
done

protected=(.git .ssh .aws dist .env .codex target .agents .quorvane node_modules .dev.vars
           '.env.*' '.dev.vars.*' '*.pem' '*.key')
globs=(--glob-case-insensitive)
for name in "${protected[@]}"; do globs+=(-g "!$name"); done
rg_args=(-F -s -uu --max-depth 24 --max-filesize 250000 --no-heading -n --null "${globs[@]}")

header_queries=("#include" "size_t" "__attribute__" "EXPORT_SYMBOL" "pthread_mutex_t")
varied_queries=("tokenizer" "zephyrine")

status=0
same_hits() {  # tree query
  (cd "$1" && "$bench" --hits "$1" "$2" > "$work/ours" && { rg "${rg_args[@]}" -e "$2" ./ > "$work/rg" || true; })
  (cd "$1" && python3 - "$work/ours" "$work/rg" "$2" <<'PY') || status=1
import sys
def hits(path, strip):
    out = set()
    for record in open(path, 'rb').read().split(b'\n'):
        if not record:
            continue
        name, _, rest = record.partition(b'\0')
        if strip and name.startswith(b'./'):
            name = name[2:]
        out.add((name, int(rest.split(b':', 1)[0])))
    return out
def utf8(name):
    try:
        open(name, 'rb').read().decode('utf-8')
        return True
    except UnicodeDecodeError:
        return False
ours, theirs, query = hits(sys.argv[1], False), hits(sys.argv[2], True), sys.argv[3]
not_text = {n for n, _ in theirs if not utf8(n)}
theirs = {h for h in theirs if h[0] not in not_text}
same = ours == theirs
print(f"{query!r}: {len(ours)} hits in {len({n for n, _ in ours})} files; ripgrep {len(theirs)} "
      f"(less {len(not_text)} files not UTF-8): {'same set' if same else 'DIFFERENT'}")
if not same:
    for h in sorted(ours - theirs)[:5]: print("  only ours:", h)
    for h in sorted(theirs - ours)[:5]: print("  only rg:  ", h)
    sys.exit(1)
PY
}

micros() {  # wall microseconds of one run of the command
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}
# Median and spread of "ours floor" pairs on standard input: the ratios'
# median, lowest and highest, and each side's median milliseconds.
summary() {
  python3 -c '
import sys, statistics
pairs = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
r = sorted(a / b for a, b in pairs)
print("%9.1f %9.1f %8.2fx  (%.2f-%.2f)" % (statistics.median(a for a, _ in pairs) / 1000,
      statistics.median(b for _, b in pairs) / 1000, statistics.median(r), r[0], r[-1]))'
}

printf '\n%-10s %-16s %-8s %9s %9s %9s  %s\n' tree query threads "ours ms" "rg ms" ratio "(spread)"
for tree in "$headers" "$varied"; do
  if [ "$tree" = "$headers" ]; then queries=("${header_queries[@]}"); else queries=("${varied_queries[@]}"); fi
  for q in "${queries[@]}"; do same_hits "$tree" "$q"; done
  cd "$tree"
  for q in "${queries[@]}"; do
    # Warm both once, then pairs, the order switched every round.
    "$bench" --hits "$tree" "$q" >/dev/null; rg "${rg_args[@]}" -e "$q" ./ >/dev/null || true
    for mode in "0 1" "3 4"; do
      set -- $mode
      for i in $(seq 1 "$runs"); do
        if (( i % 2 )); then
          a=$(micros "$bench" --hits "$tree" "$q" --readers="$1"); b=$(micros rg -j"$2" "${rg_args[@]}" -e "$q" ./)
        else
          b=$(micros rg -j"$2" "${rg_args[@]}" -e "$q" ./); a=$(micros "$bench" --hits "$tree" "$q" --readers="$1")
        fi
        echo "$a $b"
      done | summary | xargs printf '%-10s %-16s %-8s %9s %9s %9s  %s\n' "$(basename "$tree")" "$q" "$2"
    done
  done
  cd - >/dev/null
done
exit $status
