#!/usr/bin/env bash
# Agent spool: enqueue, pending, pending_summary and acknowledge with 10,000
# and 100,000 batches already queued, each operation on its own connection
# and transaction as in a collector run.
#
# Knobs (environment): BUILD_DIR (build-bench), OPERATIONS (200 per figure).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_TESTS=OFF >/dev/null
ninja -C "$build_dir" spool_bench >/dev/null
"$build_dir/src/collector/spool_bench" "${OPERATIONS:-200}"
