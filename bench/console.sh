#!/usr/bin/env bash
# The network console in Chromium against a served appliance with NETWORKS
# (200) networks, and ACCOUNTS (1000) endpoint accounts and DEVICES (200)
# devices in the selected one: time to interactive of /console (navigation
# start to the first rendered workspace) and a full reload (Refresh: the
# network listing, the five parallel requests and their rendering), both
# read through the Performance API, as the median and worst of RUNS (10).
# Targets: interactive within 1 s, reload under 300 ms.
#
# Needs Chromium, sqlite3 and tests/browser/node_modules (scripts/install-deps).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" varnholt-runtime >/dev/null
node "$root/bench/console.mjs" "$build_dir/src/cli/varnholt-runtime" \
  "${NETWORKS:-200}" "${ACCOUNTS:-1000}" "${DEVICES:-200}" "${RUNS:-10}"
