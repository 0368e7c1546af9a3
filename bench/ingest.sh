#!/usr/bin/env bash
# Appliance data plane, in process: signed 1,000-event batches from 1 and from
# 4 concurrent senders into a file database, the detection supervisor draining
# the queue (packaged rules plus the shared macOS Sigma rules), and the audit
# chain's append latency at 1,000 and 100,000 entries and verify at 100,000.
#
# Knobs (environment): SINGLE_BATCHES (20),
# CONCURRENT_BATCHES (10 per sender), AUDIT_ENTRIES (100000), DETECT_SECONDS
# (120: detection stops at the first cycle boundary after it),
# EXTRA_RULES (further rules; by default ../shared/data/sigma-macos when it
# is there, else none: the packaged rules alone).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" ingest_bench >/dev/null

if [ -z "${EXTRA_RULES+set}" ] && [ -d "$root/../shared/data/sigma-macos" ]; then
  extra=$root/../shared/data/sigma-macos
else
  extra=${EXTRA_RULES:-}
fi
args=(--single-batches "${SINGLE_BATCHES:-20}" --concurrent-batches "${CONCURRENT_BATCHES:-10}"
      --audit-entries "${AUDIT_ENTRIES:-100000}" --detect-seconds "${DETECT_SECONDS:-120}")
if [ -n "$extra" ]; then
  args+=("$extra")
fi
"$build_dir/bench/ingest_bench" "${args[@]}"
