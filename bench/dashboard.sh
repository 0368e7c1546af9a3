#!/usr/bin/env bash
# The analyst dashboard in Chromium against a served appliance holding
# CASES (10000) cases, ALERTS (100000) alerts with their events and DEVICES
# (200) devices: time to interactive of /admin (navigation start to the
# first rendered workspace) and the workspace refresh (the eight parallel
# projection requests and their rendering), both read through the
# Performance API, as the median and worst of RUNS (10) each.
# Targets: interactive within 1 s, refresh under 300 ms.
#
# Needs Chromium and tests/browser/node_modules (scripts/install-deps).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" varnholt-runtime dashboard_bench >/dev/null
node "$root/bench/dashboard.mjs" "$build_dir/src/cli/varnholt-runtime" "$build_dir/bench/dashboard_bench" \
  "${CASES:-10000}" "${ALERTS:-100000}" "${DEVICES:-200}" "${RUNS:-10}"
