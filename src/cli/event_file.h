// An events file for `scan`: one JSON event per line, read in blocks of
// whole lines so that memory does not grow with the file.
//
// The file is read twice from one open descriptor. The first pass checks
// every line, so that a bad line fails the run before anything is stored;
// the second parses again and hands the events on a block at a time. The
// second pass reads exactly the bytes the first one checked, and a line that
// no longer parses (the file was rewritten in between) fails it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "model/records.h"

namespace varnholt::cli {

class EventFile {
 public:
  // Bytes read per block; lines longer than this make their block longer.
  static constexpr size_t kBlockBytes = size_t{8} << 20;

  // Opens the file; FileSystemError as reading it whole would give.
  // `block_bytes` is how much is read at a time (tests vary it).
  explicit EventFile(const std::string& path, size_t block_bytes = kBlockBytes);

  // Pass one. ValueError "<path>: events file is not valid UTF-8" when any
  // byte of the file is, else "<path>:<line>: invalid event" for the first
  // line (by number, blank lines counted) that is not a valid event.
  void validate();

  // Pass two, after validate: `consume` receives the events of each block
  // in file order (it may move them out). ValueError as above for a line
  // that no longer parses.
  void for_each_block(const std::function<void(std::vector<model::SecurityEvent>&)>& consume);

 private:
  struct Line {
    std::string_view text;
    size_t number;
  };
  // Calls `visit(lines, utf8)` for every block of whole lines in the first
  // `limit` bytes: the non-blank lines when the block is valid UTF-8 (`utf8`
  // true), none otherwise. Returns the number of bytes read.
  uint64_t for_each_line_block(
      uint64_t limit, const std::function<void(const std::vector<Line>&, bool)>& visit) const;
  // Parses the lines, on several threads when there are many; the number of
  // the first bad line, or 0. `out` (optional) receives the events.
  static size_t parse_lines(const std::vector<Line>& lines, std::vector<model::SecurityEvent>* out);
  [[noreturn]] void invalid_line(size_t number) const;

  std::string path_;
  std::string shown_;
  size_t block_bytes_;
  FileDescriptor fd_;
  uint64_t validated_bytes_ = 0;
  bool validated_ = false;
};

}  // namespace varnholt::cli
