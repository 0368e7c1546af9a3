#!/usr/bin/env bash
# One collector run of the built runtime against the appliance on loopback:
# 10,000 new Santa lines and 10 controls (time and peak memory), then the
# flush of 100 queued batches after an outage (events per second).
set -euo pipefail
source "$(dirname "$0")/support.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" agent_bench varnholt-runtime >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_loopback_certificate "$work"
"$build_dir/bench/agent_bench" "$work/cert.pem" "$work/key.pem" "$build_dir/src/cli/varnholt-runtime"
