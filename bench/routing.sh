#!/usr/bin/env bash
# The cost of deciding, before every request, which host it is for.
#
# 1. /health keep-alive throughput of the same HTTPS server with and without
#    the host routing the appliance installs (built over a network service
#    with a base domain and 200 networks), measured alternately in one run.
#    Target: routing within 5 % of the plain server.
# 2. Listing 200 networks with their counts for the owner, on a database
#    that also holds 1,000,000 events. Target: under 50 ms.
#
# Knobs (environment): DURATION (10s), CONNECTIONS (64), WRK_THREADS (2),
# ROUNDS (3), EVENTS (1000000).
set -euo pipefail
source "$(dirname "$0")/support.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
rounds=${ROUNDS:-3}
events=${EVENTS:-1000000}
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

for tool in wrk openssl cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
ninja -C "$build_dir" routing_bench >/dev/null
bench="$build_dir/bench/routing_bench"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

make_loopback_certificate "$work"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
plain_port=$(free_port)
routing_port=$(free_port)
"$bench" serve "$work/cert.pem" "$work/key.pem" "$plain_port" plain >"$work/plain.log" 2>&1 &
pids+=($!)
"$bench" serve "$work/cert.pem" "$work/key.pem" "$routing_port" routing >"$work/routing.log" 2>&1 &
pids+=($!)
for port in "$plain_port" "$routing_port"; do
  for _ in $(seq 100); do
    curl -sk "https://127.0.0.1:$port/health" 2>/dev/null | grep -q status && break
    sleep 0.1
  done
done
# The routed server refuses any other host: proof that routing is on.
refused=$(curl -sk -o /dev/null -w '%{http_code}' -H 'Host: other.example' \
  "https://127.0.0.1:$routing_port/health")
[ "$refused" = 421 ] || { echo "routing is not in force (got $refused)" >&2; exit 1; }

rps() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" "https://127.0.0.1:$1/health" |
    awk '/Requests\/sec:/ { printf "%.0f\n", $2 }'
}
echo "wrk -t$wrk_threads -c$connections -d$duration, $rounds alternating rounds; $(nproc) cores"
rps "$plain_port" >/dev/null
rps "$routing_port" >/dev/null
plain_total=0
routing_total=0
for round in $(seq "$rounds"); do
  p=$(rps "$plain_port")
  r=$(rps "$routing_port")
  printf 'round %d: plain %s requests/s, routing %s requests/s\n' "$round" "$p" "$r"
  plain_total=$((plain_total + p))
  routing_total=$((routing_total + r))
done
awk -v p="$plain_total" -v r="$routing_total" 'BEGIN {
  printf "keep-alive /health: routing at %.3f of plain (target >= 0.95): %s\n", r / p,
    (r >= 0.95 * p) ? "met" : "NOT met"
}'

"$bench" list "$events"
