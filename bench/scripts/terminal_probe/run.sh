#!/bin/bash
# The terminal probe: xterm.js versions and renderers, fed the same flood
# straight in the real WebKitGTK view under Xvfb, without the product around
# them. Builds into OUT (default /tmp/terminal-probe: its own npm packages,
# the page, the window), then runs ROUNDS rounds of every query given (or
# of the comparison below), interleaved, one fresh window each, printing one
# line per run.
#   bench/scripts/terminal_probe/run.sh [QUERY...]
#   ROUNDS=5 OUT=/tmp/p bench/scripts/terminal_probe/run.sh "impl=x6dom&data=yes&mb=10&jump=1"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${OUT:-/tmp/terminal-probe}
rounds=${ROUNDS:-5}
mkdir -p "$out/page"
cp "$here/package.json" "$out/"
(cd "$out" && npm install --no-audit --no-fund --silent)
cp "$out/node_modules/xterm6/css/xterm.css" "$out/page/xterm6.css"
cp "$out/node_modules/xterm5/css/xterm.css" "$out/page/xterm5.css"
cp "$root/web/node_modules/@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2" "$out/page/mono.woff2"
cp "$here/index.html" "$out/page/"
NODE_PATH="$out/node_modules" "$out/node_modules/.bin/esbuild" "$here/probe.ts" --bundle --format=esm --minify \
  --outfile="$out/page/probe.js" --log-level=warning
g++ -O2 -std=c++17 "$here/host.cpp" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$out/host"

queries=("$@")
if [ ${#queries[@]} -eq 0 ]; then
  for data in "data=text&mb=50" "data=yes&mb=10"; do
    for impl in x6dom x5dom x5canvas; do queries+=("impl=$impl&$data"); done
  done
fi
cat > "$out/rounds.sh" <<INNER
for round in \$(seq $rounds); do
  for query in ${queries[@]@Q}; do
    echo "round=\$round load=\$(cut -d' ' -f1 /proc/loadavg) \$(timeout 900 "$out/host" "$out/page" "\$query" 2>/dev/null)"
  done
done
INNER
xvfb-run -a bash "$out/rounds.sh"
