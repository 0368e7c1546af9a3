// An SQLite file layer that reads a database file ahead in large pieces.
//
// SQLite reads a database one page per system call. A check that visits
// every page of a large file (PRAGMA integrity_check of a backup copy) then
// spends as much time in those calls as in the check itself. Through this
// layer, a read that continues where the previous read of the same handle
// ended fills a buffer of 1 MiB from that offset, in 64 KiB calls, and the
// following pages come from memory. A read elsewhere goes to the file alone,
// so scattered reads cost what they cost without the layer, and memory
// stays one buffer per open database whatever its size. Mapping the file
// instead would save the same calls but leave every page of it resident in
// the process.
//
// The buffer is dropped on every write or truncation through the handle and
// whenever the handle gives up its last lock, so each transaction starts
// from the file. Within a transaction another writer could still change the
// file in WAL mode, so the layer is only for files that no other connection
// writes (a private copy being checked). Everything but reads of the main
// database file reaches the platform's default layer unchanged.
#pragma once

namespace varnholt::sqlite {

// Registers the layer (once per process) and returns its name, to pass to
// sqlite3_open_v2 (Connection::Options::vfs). It is never the default.
const char* read_ahead_vfs();

}  // namespace varnholt::sqlite
