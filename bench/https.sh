#!/usr/bin/env bash
# HTTPS server throughput and latency against nginx, in one run, on loopback.
#
# Both servers answer GET /bench with the same 42-byte JSON body over TLS,
# with the same certificate (ECDSA P-256), the same number of threads (nginx
# worker processes = our I/O threads) and the same wrk connections and
# threads. Measured:
#   - keep-alive: requests per second and p99 latency;
#   - no keep-alive ("Connection: close"): one full TLS handshake per
#     request, so requests per second are handshakes per second.
# Prints both servers' figures and our ratio to nginx.
#
# Knobs (environment): DURATION (10s), CONNECTIONS (64), WRK_THREADS (2),
# SERVER_THREADS (2), WORKERS (2, our handler pool), LANE (pool|inline).
set -euo pipefail
source "$(dirname "$0")/support.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
server_threads=${SERVER_THREADS:-2}
workers=${WORKERS:-2}
lane=${LANE:-pool}
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
body='{"status":"ok","service":"varnholt-bench"}'

for tool in wrk nginx openssl cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done

ninja -C "$build_dir" https_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

make_loopback_certificate "$work"
chmod 0644 "$work/key.pem" "$work/cert.pem"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ours_port=$(free_port)
nginx_port=$(free_port)

"$build_dir/bench/https_bench" "$work/cert.pem" "$work/key.pem" "$ours_port" \
  "$server_threads" "$workers" "$lane" >"$work/ours.log" 2>&1 &
pids+=($!)

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $server_threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /bench {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)

wait_for() {
  for _ in $(seq 100); do
    curl -sk "https://127.0.0.1:$1/bench" 2>/dev/null | grep -q status && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
wait_for "$ours_port"
wait_for "$nginx_port"
[ "$(curl -sk "https://127.0.0.1:$ours_port/bench")" = "$(curl -sk "https://127.0.0.1:$nginx_port/bench")" ] \
  || { echo "the two servers answer different bodies" >&2; exit 1; }

# Runs wrk and prints "requests_per_second p99_milliseconds".
measure() {
  local port=$1
  shift
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$@" "https://127.0.0.1:$port/bench" |
    awk '
      /Requests\/sec:/ { rps = $2 }
      /^ +99%/ {
        v = $2
        if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
        else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
      }
      END { printf "%.0f %.3f\n", rps, p99 }'
}

echo "wrk -t$wrk_threads -c$connections -d$duration; servers: $server_threads threads" \
  "(varnholt: $server_threads I/O + $workers workers, $lane lane); $(nproc) cores"

# Warm-up, then alternate the servers so that neither always runs second.
measure "$ours_port" >/dev/null
measure "$nginx_port" >/dev/null
read -r ours_rps ours_p99 < <(measure "$ours_port")
read -r nginx_rps nginx_p99 < <(measure "$nginx_port")
read -r ours_hs _ < <(measure "$ours_port" -H "Connection: close")
read -r nginx_hs _ < <(measure "$nginx_port" -H "Connection: close")

printf '%-28s %12s %12s %8s\n' "" varnholt nginx ratio
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%-28s %12d %12d %8.2f\n", "keep-alive requests/s", a, b, a / b }'
awk -v a="$ours_p99" -v b="$nginx_p99" 'BEGIN { printf "%-28s %12.2f %12.2f %8.2f\n", "keep-alive p99 latency (ms)", a, b, a / b }'
awk -v a="$ours_hs" -v b="$nginx_hs" 'BEGIN { printf "%-28s %12d %12d %8.2f\n", "handshakes/s (no keep-alive)", a, b, a / b }'
awk -v r="$ours_rps" -v n="$nginx_rps" -v p="$ours_p99" -v q="$nginx_p99" 'BEGIN {
  ok = (r >= 0.8 * n && p <= 1.5 * q)
  printf "target (>= 0.8x requests/s, <= 1.5x p99): %s\n", ok ? "met" : "NOT met"
}'
