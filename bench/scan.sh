#!/usr/bin/env bash
# scripts/bench scan [events]: scan throughput against the sqlite3 floor.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_TESTS=OFF >/dev/null
cmake --build build/release --target varnholt-runtime | grep -E "error:|FAILED" && exit 1 || true
python3 bench/scan_bench.py "${1:-200000}" build/release/src/cli/varnholt-runtime
