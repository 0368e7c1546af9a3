#!/usr/bin/env bash
# Encrypted backup: create and verify of a large database against floors
# measured in the same run: the sqlite3 shell's .backup of the same file plus
# AES-256-GCM over its size at the rate `openssl speed` measures (create);
# that rate plus the sqlite3 shell's integrity and foreign-key checks of the
# same database (verify, which decrypts to a private file and runs both
# checks). Needs sqlite3 and openssl.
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

start=$(date +%s.%N)
checks=$(sqlite3 "$database" "PRAGMA integrity_check; PRAGMA foreign_key_check;")
end=$(date +%s.%N)
[ "$checks" = ok ] || { echo "the benchmark database does not check out: $checks" >&2; exit 1; }
sqlite_checks=$(echo "$end - $start" | bc -l)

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
printf 'floor: sqlite3 integrity_check + foreign_key_check %.3f s\n' "$sqlite_checks"
verify_floor=$(echo "$gcm_seconds + $sqlite_checks" | bc -l)
printf 'verify %.3f s = %.2f x floor (%.3f s: decryption + checks; target <= 1.2)\n' "$verify" \
  "$(echo "$verify / $verify_floor" | bc -l)" "$verify_floor"
rm -rf "$work"
