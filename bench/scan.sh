#!/usr/bin/env bash
# scripts/bench scan [events]: scan throughput against the sqlite3 floor.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" varnholt-runtime >/dev/null
python3 bench/scan_bench.py "${1:-200000}" "$build_dir/src/cli/varnholt-runtime"
