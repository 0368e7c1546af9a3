#!/usr/bin/env bash
# Santa reader: cost of a read with the cursor near the end of a 1 MB and of
# a 1 GB log (time per read and peak memory, which must be the same), and
# parse-and-normalise throughput on 2 MB of lines built from the real Santa
# records in the shared samples folder.
#
# Knobs (environment): SANTA_SAMPLES (the samples
# folder beside the repository).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
samples=${SANTA_SAMPLES:-$root/../shared/data/santa-samples}

ninja -C "$build_dir" santa_bench >/dev/null
"$build_dir/bench/santa_bench" "$samples"
