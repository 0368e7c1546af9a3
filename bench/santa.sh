#!/usr/bin/env bash
# Santa reader: cost of a read with the cursor near the end of a 1 MB and of
# a 1 GB log (time per read and peak memory, which must be the same), and
# parse-and-normalise throughput on 2 MB of lines built from Santa records:
# the shared samples folder when it is beside the repository, else the
# repository's own telemetry (tests/fixtures/santa).
#
# Knobs (environment): SANTA_SAMPLES (a folder of sample records).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
samples=${SANTA_SAMPLES:-}
if [ -z "$samples" ] && [ -d "$root/../shared/data/santa-samples" ]; then
  samples=$root/../shared/data/santa-samples
fi

ninja -C "$build_dir" santa_bench >/dev/null
"$build_dir/bench/santa_bench" "$samples"
