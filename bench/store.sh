#!/usr/bin/env bash
# Appliance event store: batch ingest against the sqlite3 shell's floor, and
# the correlation history look-ups and lease_jobs at 100,000 and 1,000,000
# stored events. Needs the sqlite3 shell.
#
# Knobs (environment): EVENTS (1000000).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" store_bench >/dev/null
"$build_dir/bench/store_bench" "${EVENTS:-1000000}"
