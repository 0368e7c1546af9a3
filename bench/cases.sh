#!/usr/bin/env bash
# Case workflow: add_note, assign and transition with 100,000 cases stored.
#
# Knobs (environment): CASES (100000), OPERATIONS (200 per figure).
set -euo pipefail

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" cases_bench >/dev/null
"$build_dir/bench/cases_bench" "${CASES:-100000}" "${OPERATIONS:-200}"
