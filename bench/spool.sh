#!/usr/bin/env bash
# Agent spool: enqueue, pending, pending_summary and acknowledge with 10,000
# and 100,000 batches already queued, each operation on its own connection
# and transaction as in a collector run.
#
# Knobs (environment): OPERATIONS (200 per figure).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" spool_bench >/dev/null
"$build_dir/bench/spool_bench" "${OPERATIONS:-200}"
