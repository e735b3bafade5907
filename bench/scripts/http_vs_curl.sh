#!/usr/bin/env bash
# Times the curl tool and Quorvane's HTTPS client against the same loopback
# fake (one server process for both): 10,000 small requests on one kept-alive
# connection, and a 50 MiB body.
#
#   bench/scripts/http_vs_curl.sh [build-dir]
#
# Needs the curl tool (apt-get install curl) and jq.
set -euo pipefail

build=${1:-build}
bench="$build/bench/http_bench"
cmake --build "$build" --target http_bench >/dev/null
command -v curl >/dev/null || { echo "curl is not installed (apt-get install curl)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed (apt-get install jq)" >&2; exit 1; }

dir=$(mktemp -d)
"$bench" --serve="$dir" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 1 100); do [ -f "$dir/port" ] && break; sleep 0.05; done
[ -f "$dir/port" ] || { echo "the fake did not start" >&2; exit 1; }
port=$(cat "$dir/port")
host=api.example.test
curl_args=(--silent --show-error --fail --http1.1 --cacert "$dir/ca.pem"
           --connect-to "$host:443:127.0.0.1:$port")

accepted() { curl "${curl_args[@]}" "https://$host/stats" | jq .accepted; }
now() { date +%s.%N; }
runs=3

# curl: the URL range makes one curl process send 10,000 requests in a row.
before=$(accepted)
start=$(now)
for _ in $(seq 1 $runs); do
  curl "${curl_args[@]}" "https://$host/small?[1-10000]" >/dev/null
done
curl_small=$(echo "($(now) - $start) * 1000 / $runs" | bc -l)
curl_connections=$(( $(accepted) - before - 1 ))

# The large body: each run timed by itself, and the median taken, as for
# ours below (a single slow run on a shared machine moves a mean by a third).
big_runs=9
big_times=()
for _ in $(seq 1 $big_runs); do
  start=$(now)
  curl "${curl_args[@]}" "https://$host/big" >/dev/null
  big_times+=("$(echo "($(now) - $start) * 1000" | bc -l)")
done
curl_big=$(printf '%s\n' "${big_times[@]}" | sort -g | sed -n "$(( (big_runs + 1) / 2 ))p")

# Quorvane's client, same server.
before=$(accepted)
json=$("$bench" --fake="$dir" --benchmark_format=json 2>/dev/null)
ours_connections=$(( $(accepted) - before - 1 ))
big=$("$bench" --fake="$dir" --benchmark_filter=50mb --benchmark_repetitions=$big_runs \
      --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)
pick() { echo "$json" | jq -r ".benchmarks[] | select(.name | startswith(\"$1\")) | .real_time"; }
median() { echo "$big" | jq -r ".benchmarks[] | select(.name | startswith(\"$1\")) | select(.aggregate_name == \"median\") | .real_time"; }
ours_small=$(pick BM_small_requests_one_connection)
ours_stream=$(median BM_stream_50mb)
ours_whole=$(median BM_read_whole_50mb)

printf '%-44s %10s %10s %8s\n' "" "curl ms" "ours ms" "ours/curl"
printf '%-44s %10.1f %10.1f %8.2f\n' "10,000 small requests, one connection" "$curl_small" "$ours_small" \
  "$(echo "$ours_small / $curl_small" | bc -l)"
printf '%-44s %10.1f %10.1f %8.2f\n' "50 MiB body, streamed" "$curl_big" "$ours_stream" \
  "$(echo "$ours_stream / $curl_big" | bc -l)"
printf '%-44s %10.1f %10.1f %8.2f\n' "50 MiB body, read whole" "$curl_big" "$ours_whole" \
  "$(echo "$ours_whole / $curl_big" | bc -l)"
echo "50 MiB rows: medians of $big_runs (curl: runs of the tool; ours: repetitions of 5 reads each)"
echo "connections: curl $curl_connections for $runs runs of 10,000 requests (one per run);" \
     "ours $ours_connections for all three benchmarks (one client, so one connection, per benchmark)"
