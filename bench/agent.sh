#!/usr/bin/env bash
# One collector run of the built runtime against the appliance on loopback:
# 10,000 new Santa lines and 10 controls (time and peak memory), then the
# flush of 100 queued batches after an outage (events per second).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" agent_bench varnholt-runtime >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$build_dir/bench/agent_bench" "$work/cert.pem" "$work/key.pem" "$build_dir/src/cli/varnholt-runtime"
