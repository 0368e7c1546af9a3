#!/usr/bin/env bash
# The whole product under a fleet's load, in one process (fleet_bench): the
# composed appliance served over HTTPS on loopback; MACS (1000) simulated
# Macs in NETWORKS (5) networks, each posting one signed batch of EVENTS
# (25) events per collector cycle, every 20th Mac reporting a failed control
# in every other cycle; ANALYSTS (20) signed-in responders reloading the
# dashboard every ANALYST_PERIOD (5) seconds; one administrator per network
# reloading the network console every ADMIN_PERIOD (5) seconds; half-way
# through, one retention apply per network and one backup.
#
# Time is compressed: the Macs run their cycle every INTERVAL (15) seconds
# instead of every 60, for CYCLES (10) cycles, so the ten minutes of a fleet's
# collector runs take two and a half minutes, at four times the real request
# rate (1,000 Macs x 25 events every 15 s: 1,667 events/s, the rate of 100
# events a Mac a minute). INTERVAL=60 runs the ten minutes in real time.
#
# Targets: no 5xx, no lost or duplicated event, mac-to-case p99 < 5 s,
# /health p99 < 50 ms. Prints `name: value unit` lines and one
# `target ...: PASS|FAIL` line per target; exits 1 when one failed.
#
# Knobs (environment): MACS, NETWORKS, INTERVAL, CYCLES, EVENTS, ANALYSTS,
# ANALYST_PERIOD, ADMIN_PERIOD; RETENTION_AT and BACKUP_AT (when the applies
# and the backup start, as a share of the load; negative leaves one out).
set -euo pipefail
source "$(dirname "$0")/support.sh"

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
ninja -C "$build_dir" fleet_bench >/dev/null
sync

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_loopback_certificate "$work"

echo "machine_load_before: $(cut -d' ' -f1-3 /proc/loadavg) load"
status=0
"$build_dir/bench/fleet_bench" "$work/cert.pem" "$work/key.pem" \
  --macs "${MACS:-1000}" --networks "${NETWORKS:-5}" --interval "${INTERVAL:-15}" \
  --cycles "${CYCLES:-10}" --events "${EVENTS:-25}" --analysts "${ANALYSTS:-20}" \
  --analyst-period "${ANALYST_PERIOD:-5}" --admin-period "${ADMIN_PERIOD:-5}" \
  --retention-at "${RETENTION_AT:-0.5}" --backup-at "${BACKUP_AT:-0.5}" || status=$?
echo "machine_load_after: $(cut -d' ' -f1-3 /proc/loadavg) load"
exit "$status"
