#!/usr/bin/env bash
# The appliance served over HTTPS under collector load, against the
# in-process ingest figure of `scripts/bench ingest` measured in the same run.
#
#   1. In process: ingest_bench (4 concurrent senders of 1,000-event batches),
#      the figure of `scripts/bench ingest` with its default batch counts.
#   2. Throughput: COLLECTORS (200) collectors, each on its own kept-alive TLS
#      connection with its own credential, post BATCHES (10) signed 100-event
#      batches back to back while the supervisor detects; /health is probed
#      every 50 ms throughout.
#   3. Fleet pacing: FLEET (1000) collectors each post one batch every
#      INTERVAL (60) seconds for FLEET_BATCHES (1) rounds; mac-to-alert
#      latency is the figure here.
#
#   4. Backlog drain: BACKLOG (200000) events from 100 collectors posting
#      100-event batches back to back, no analysts, detection with the
#      packaged rules plus the shared macOS rules (when ../shared/data is
#      there); the figure is how long the detection jobs still unfinished
#      when ingestion stops take to finish. BACKLOG=1000000 is the outage
#      case (about ten minutes on a shared two-core machine, so not the
#      default); BACKLOG=0 leaves the step out.
#
#   Beside the collectors in steps 2 and 3, ANALYSTS (20) signed-in people
#   each ask for the dashboard projections and the case list once a second.
#
# Knobs (environment): COLLECTORS, BATCHES, FLEET, FLEET_BATCHES, INTERVAL,
# ANALYSTS, BACKLOG, SKIP_INGEST=1 to leave out step 1.
set -euo pipefail
source "$(dirname "$0")/support.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" serve_bench ingest_bench >/dev/null
sync

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_loopback_certificate "$work"

in_process=""
if [ "${SKIP_INGEST:-0}" != 1 ]; then
  # The ingest figures with `scripts/bench ingest`'s own batch counts (the
  # audit and detection steps, which are not compared here, kept short).
  "$build_dir/bench/ingest_bench" --single-batches 20 --concurrent-batches 10 --audit-entries 1000 \
    --detect-seconds 5 | tee "$work/ingest.txt" | grep '^ingest'
  in_process=$(awk '/^ingest, 4 senders/ {print $(NF-1)}' "$work/ingest.txt")
fi

"$build_dir/bench/serve_bench" "$work/cert.pem" "$work/key.pem" \
  --collectors "${COLLECTORS:-200}" --batches "${BATCHES:-10}" --analysts "${ANALYSTS:-20}" | tee "$work/serve.txt"
over_https=$(awk '/accepted:/ {print $(NF-3)}' "$work/serve.txt")
if [ -n "$in_process" ]; then
  awk -v h="$over_https" -v p="$in_process" \
    'BEGIN {printf "  ratio:           %.2f of the in-process %s events/s (target >= 0.60)\n", h / p, p}'
fi

"$build_dir/bench/serve_bench" "$work/cert.pem" "$work/key.pem" \
  --collectors "${FLEET:-1000}" --batches "${FLEET_BATCHES:-1}" --interval "${INTERVAL:-60}" \
  --analysts "${ANALYSTS:-20}"

backlog=${BACKLOG:-200000}
if [ "$backlog" -gt 0 ]; then
  mkdir -p "$work/rules"
  cp "$root"/data/rules/*.yml "$work/rules/"
  if [ -d "$root/../shared/data/sigma-macos" ]; then
    cp "$root"/../shared/data/sigma-macos/*.yml "$work/rules/"
  fi
  "$build_dir/bench/serve_bench" "$work/cert.pem" "$work/key.pem" \
    --collectors 100 --batches $(( (backlog + 9999) / 10000 )) --analysts 0 --drain 1 \
    --rules "$work/rules"
fi
