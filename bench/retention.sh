#!/usr/bin/env bash
# Telemetry retention: one apply over EVENTS (1,000,000) events, half of them
# past the cutoff, against the floor measured in the same run: the sqlite3
# shell deleting the same jobs and events from a copy of the same file in
# one transaction. Target: apply at most 1.5 times the floor, memory flat.
# Needs sqlite3.
#
# Knobs (environment): EVENTS (1000000), RUNS (3), WORK (build/bench/retention-work).
set -euo pipefail

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
events=${EVENTS:-1000000}
runs=${RUNS:-3}
work=${WORK:-$build_dir/retention-work}

ninja -C "$build_dir" retention_bench >/dev/null
ratios=()
for run in $(seq "$runs"); do
  result=$("$build_dir/bench/retention_bench" "$events" "$work")
  field() { echo "$result" | sed "s/.*\"$1\": \"\{0,1\}\([^,\"}]*\)\"\{0,1\}.*/\1/"; }
  floor_db=$(field floor_database)
  cutoff=$(field cutoff)
  apply=$(field apply_seconds)
  sync
  start=$(date +%s.%N)
  sqlite3 "$floor_db" "PRAGMA foreign_keys = ON; BEGIN IMMEDIATE;
    DELETE FROM detection_jobs WHERE tenant_id = 'tenant-a'
      AND status IN ('succeeded', 'dead') AND updated_at < '$cutoff';
    DELETE FROM events WHERE tenant_id = 'tenant-a' AND received_at < '$cutoff'
      AND NOT EXISTS (SELECT 1 FROM alerts a WHERE a.tenant_id = events.tenant_id AND a.event_id = events.event_id)
      AND NOT EXISTS (SELECT 1 FROM detection_jobs j WHERE j.tenant_id = events.tenant_id AND j.event_id = events.event_id);
    COMMIT;"
  end=$(date +%s.%N)
  floor=$(echo "$end - $start" | bc -l)
  ratio=$(echo "$apply / $floor" | bc -l)
  ratios+=("$ratio")
  printf 'run %d: %s jobs and %s events deleted; apply %.2f s, sqlite3 floor %.2f s, ratio %.2f; peak RSS %s KiB before the apply, %s KiB after\n' \
    "$run" "$(field terminal_jobs_deleted)" "$(field unreferenced_events_deleted)" "$apply" "$floor" \
    "$ratio" "$(field peak_rss_kib_before)" "$(field peak_rss_kib)"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
printf 'median ratio %.2f (target <= 1.50)\n' "$median"
rm -rf "$work"
