#!/usr/bin/env bash
# Code search against ripgrep on a copy of a real tree: the system's C
# headers (/usr/include), trimmed to the 10,000 files a code search walks.
#
# 1. The same answer: for each query, the set of (path, line) that
#    Quorvane's search answers with its 100-hit cap lifted equals the set
#    that `rg -F -s -uu --max-depth 24 --max-filesize 250000` answers with
#    the protected names excluded, less the files that are not UTF-8 (code
#    search passes those over whole; ripgrep searches them).
# 2. The time: median wall time of each query for Quorvane's search, for
#    `rg -j1` and for `rg` with its default threads, in one run.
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
tree="$work/include"
cp -a /usr/include "$tree"
# The search walks at most 10,000 files: keep the first 10,000 by name, so
# both searchers see the same files.
find "$tree" -type f | LC_ALL=C sort | tail -n +10001 | xargs -r rm -f
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"

protected=(.git .ssh .aws dist .env .codex target .agents .quorvane node_modules .dev.vars
           '.env.*' '.dev.vars.*' '*.pem' '*.key')
globs=(--glob-case-insensitive)
for name in "${protected[@]}"; do globs+=(-g "!$name"); done
rg_args=(-F -s -uu --max-depth 24 --max-filesize 250000 --no-heading -n --null "${globs[@]}")

queries=("#include" "size_t" "__attribute__" "EXPORT_SYMBOL" "pthread_mutex_t")

cd "$tree"
status=0
for q in "${queries[@]}"; do
  "$bench" --hits "$tree" "$q" > "$work/ours"
  rg "${rg_args[@]}" -e "$q" ./ > "$work/rg" || true
  python3 - "$work/ours" "$work/rg" "$q" <<'PY' || status=1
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
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_of() {  # median milliseconds of $runs runs of the command
  "$@" >/dev/null 2>&1 || true
  for _ in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
  done | median
}

printf '\n%-18s %10s %10s %10s %12s %10s\n' query "ours ms" "rg -j1 ms" "rg ms" "ours/rg-j1" "ours/rg"
for q in "${queries[@]}"; do
  ours=$(time_of "$bench" --hits "$tree" "$q")
  one=$(time_of rg -j1 "${rg_args[@]}" -e "$q" ./)
  many=$(time_of rg "${rg_args[@]}" -e "$q" ./)
  awk -v q="$q" -v a="$ours" -v b="$one" -v c="$many" \
    'BEGIN { printf "%-18s %10.1f %10.1f %10.1f %11.2fx %9.2fx\n", q, a/1000, b/1000, c/1000, a/b, a/c }'
done
exit $status
