#!/usr/bin/env bash
# Response governance: a device's signed action poll with 10,000 actions
# stored across 1,000 devices.
#
# Knobs (environment): DEVICES (1000), POLLS (400; at most DEVICES).
set -euo pipefail

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" response_bench >/dev/null
"$build_dir/bench/response_bench" "${DEVICES:-1000}" "${POLLS:-400}"
