#!/usr/bin/env bash
# Encrypted backup: create and verify of a large database against floors
# measured in the same run: the sqlite3 shell's .backup of the same file plus
# AES-256-GCM over its size at the rate `openssl speed` measures (create),
# and that encryption rate alone (verify). Needs sqlite3 and openssl.
#
# Knobs (environment): SIZE_MB (1024), WORK (build/bench/backup-work).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:?run through scripts/bench}
size_mb=${SIZE_MB:-1024}
work=${WORK:-$build_dir/backup-work}

ninja -C "$build_dir" backup_bench >/dev/null
result=$("$build_dir/bench/backup_bench" "$size_mb" "$work")
echo "$result"
database=$(echo "$result" | sed 's/.*"database": "\([^"]*\)".*/\1/')
bytes=$(echo "$result" | sed 's/.*"database_bytes": \([0-9]*\).*/\1/')

start=$(date +%s.%N)
sqlite3 "$database" ".backup '$work/floor-copy.db'"
end=$(date +%s.%N)
sqlite_backup=$(echo "$end - $start" | bc -l)
rm -f "$work/floor-copy.db"

# Bytes per second of AES-256-GCM on 16 KiB blocks, the largest size speed reports.
gcm_rate=$(openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null |
  awk '/^aes-256-gcm|^AES-256-GCM/ {v=$NF; sub("k","",v); printf "%.0f\n", v*1000}')
gcm_seconds=$(echo "$bytes / $gcm_rate" | bc -l)
create=$(echo "$result" | sed 's/.*"create_seconds": \([0-9.]*\).*/\1/')
verify=$(echo "$result" | sed 's/.*"verify_seconds": \([0-9.]*\).*/\1/')
printf 'floor: sqlite3 .backup %.3f s, AES-256-GCM %.3f s (%.0f MB/s)\n' "$sqlite_backup" "$gcm_seconds" \
  "$(echo "$gcm_rate / 1000000" | bc -l)"
printf 'create %.3f s = %.2f x floor (%.3f s)\n' "$create" \
  "$(echo "$create / ($sqlite_backup + $gcm_seconds)" | bc -l)" "$(echo "$sqlite_backup + $gcm_seconds" | bc -l)"
printf 'verify %.3f s = %.2f x decryption floor (%.3f s)\n' "$verify" \
  "$(echo "$verify / $gcm_seconds" | bc -l)" "$gcm_seconds"
rm -rf "$work"
