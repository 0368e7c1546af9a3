#!/usr/bin/env bash
# Administrator identity: the per-request session and CSRF check with 10,000
# live sessions, passkey verification, and the password derivation slots.
#
# Knobs (environment): SESSIONS (10000).
set -euo pipefail

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}

ninja -C "$build_dir" identity_bench >/dev/null
"$build_dir/bench/identity_bench" "${SESSIONS:-10000}"
