#!/usr/bin/env bash
# Operator diagnostics of a large appliance with several backups, against a
# floor measured in the same run: the sqlite3 shell's integrity check of the
# database plus one AES-256-GCM decryption of every artifact at the rate
# `openssl speed` measures. Reports the peak resident memory too, which must
# not grow with the sizes. Needs sqlite3, openssl, bc and /usr/bin/time.
#
# Knobs (environment): SIZE_MB (1024), BACKUPS (10), WORK (build/bench/diagnostics-work).
set -euo pipefail

build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
size_mb=${SIZE_MB:-1024}
backups=${BACKUPS:-10}
work=${WORK:-$build_dir/diagnostics-work}

ninja -C "$build_dir" backup_bench varnholt-runtime >/dev/null
runtime="$build_dir/src/cli/varnholt-runtime"
trap 'rm -rf "$work"' EXIT
# The database and its first backup, as the backup benchmark builds them.
# (Sizes are summed as floats: awk's %d stops at 2^31.)
"$build_dir/bench/backup_bench" "$size_mb" "$work" >/dev/null
paths=(--database "$work/data/varnholt.db" --secrets-directory "$work/secrets"
  --backup-directory "$work/backups" --retention-count 1000)
for _ in $(seq 2 "$backups"); do
  "$runtime" standalone backup create "${paths[@]}" >/dev/null
done
artifact_bytes=$(find "$work/backups" -name 'varnholt-*.vhbackup' -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')

start=$(date +%s.%N)
check=$(sqlite3 "$work/data/varnholt.db" "PRAGMA integrity_check;")
end=$(date +%s.%N)
[ "$check" = ok ] || { echo "the benchmark database does not check out: $check" >&2; exit 1; }
integrity=$(echo "$end - $start" | bc -l)
gcm_rate=$(openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null |
  awk '/^aes-256-gcm|^AES-256-GCM/ {v=$NF; sub("k","",v); printf "%.0f\n", v*1000}')
decryption=$(echo "$artifact_bytes / $gcm_rate" | bc -l)
floor=$(echo "$integrity + $decryption" | bc -l)
# Verifying an artifact also checks the decrypted database as a restore
# would: the same two checks over each backup's copy.
start=$(date +%s.%N)
sqlite3 "$work/data/varnholt.db" "PRAGMA integrity_check; PRAGMA foreign_key_check;" >/dev/null
end=$(date +%s.%N)
checks=$(echo "$end - $start" | bc -l)
verify_floor=$(echo "$floor + $backups * $checks" | bc -l)

start=$(date +%s.%N)
/usr/bin/time -f '%M' -o "$work/rss" "$runtime" standalone diagnostics "${paths[@]}" >"$work/report.json"
end=$(date +%s.%N)
took=$(echo "$end - $start" | bc -l)
grep -q '"status": "healthy"' "$work/report.json" || { cat "$work/report.json" >&2; exit 1; }

printf '%s MiB database, %s backups (%s MiB of artifacts); %s cores\n' "$size_mb" "$backups" \
  "$((artifact_bytes / 1048576))" "$(nproc)"
printf 'floor: sqlite3 integrity_check %.3f s + AES-256-GCM of every artifact %.3f s = %.3f s\n' \
  "$integrity" "$decryption" "$floor"
printf 'diagnostics %.3f s = %.2f x floor (target <= 1.2); peak RSS %d MiB\n' "$took" \
  "$(echo "$took / $floor" | bc -l)" "$(($(cat "$work/rss") / 1024))"
printf 'with the checks of each decrypted backup in the floor (%.3f s): %.2f x\n' "$verify_floor" \
  "$(echo "$took / $verify_floor" | bc -l)"
