#!/usr/bin/env bash
# Endpoint accounts under load.
#
# 1. The sweeps that run on every sign-in and grant (expired sessions, the
#    account's earlier grants) with 10,000 accounts, 10,000 live sessions
#    and 10,000 unclaimed grants, as built and without the sweeps' indexes.
# 2. /health latency while CLIENTS connections post wrong passwords to
#    POST /v1/endpoint/login as fast as they are answered. Target: /health
#    p99 under 50 ms.
#
# Knobs (environment): DURATION (15s), CLIENTS (32).
set -euo pipefail
source "$(dirname "$0")/support.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-15s}
clients=${CLIENTS:-32}
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

for tool in wrk openssl ninja; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
ninja -C "$build_dir" accounts_bench >/dev/null
bench="$build_dir/bench/accounts_bench"

"$bench" paths

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
make_loopback_certificate "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bench" serve "$work/cert.pem" "$work/key.pem" "$port" >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -sk -H 'Host: localhost:8443' "https://127.0.0.1:$port/health" 2>/dev/null | grep -q status && break
  sleep 0.1
done

cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Host"] = "localhost:8443"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"ada@north.corp.example","password":"not the right password"}'
local statuses = {}
response = function(status) statuses[status] = (statuses[status] or 0) + 1 end
done = function() end
LUA
cat >"$work/health.lua" <<'LUA'
wrk.headers["Host"] = "localhost:8443"
LUA

p99() {
  wrk --latency -t1 -c1 -d"$duration" -s "$work/health.lua" "https://127.0.0.1:$port/health" |
    awk '/^ +99%/ { print $2 }'
}
echo "/health p99 alone: $(p99)"
wrk -t2 -c"$clients" -d"$duration" -s "$work/login.lua" "https://127.0.0.1:$port/v1/endpoint/login" \
  >"$work/flood.txt" &
flood=$!
sleep 1
echo "/health p99 during $clients clients posting wrong passwords: $(p99)"
wait "$flood"
awk '/requests in|Non-2xx/' "$work/flood.txt"
