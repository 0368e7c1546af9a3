#!/usr/bin/env bash
# Appliance event store: batch ingest against the sqlite3 shell's floor, and
# the correlation history look-ups and lease_jobs at 100,000 and 1,000,000
# stored events. Needs the sqlite3 shell.
#
# Knobs (environment): BUILD_DIR (build-store-bench), EVENTS (1000000).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-store-bench}

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_TESTS=OFF >/dev/null
ninja -j2 -C "$build_dir" store_bench >/dev/null
"$build_dir/src/appliance/data/store_bench" "${EVENTS:-1000000}"
