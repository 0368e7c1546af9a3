#!/usr/bin/env bash
# Dashboard projections with 1,000,000 events, 100,000 alerts, 10,000 cases
# and 200 devices on the current schema; and the
# public-route limiter's decision cost and memory under 1,000,000 addresses.
#
# Knobs (environment): EVENTS (1000000), ALERTS (100000), CASES (10000),
# DEVICES (200), REPEATS (20).
set -euo pipefail

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" projections_bench >/dev/null
"$build_dir/bench/projections_bench" "${EVENTS:-1000000}" "${ALERTS:-100000}" "${CASES:-10000}" \
  "${DEVICES:-200}" "${REPEATS:-20}"
