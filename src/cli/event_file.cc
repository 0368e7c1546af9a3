/*
 * Both passes run through for_each_line_block, which cuts the file into blocks of whole lines and
 * hands each block to a callback with its line numbers. validate passes a callback that parses and
 * discards, then keeps the byte count; for_each_block uses that count as its limit and keeps the
 * events. parse_lines does the parsing for both and may spread it over threads. The text views
 * point into the reader's buffer, so they hold only until the callback returns.
 */
#include "cli/event_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "base/unicode.h"

namespace varnholt::cli {

// A block size of 0 is raised to 1, because a read of 0 bytes would look like the end of the file.
EventFile::EventFile(const std::string& path, size_t block_bytes)
    : path_(path), shown_(display_path(path)), block_bytes_(std::max<size_t>(block_bytes, 1)) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw FileSystemError(errno, path);
  fd_ = FileDescriptor(raw);
}

uint64_t EventFile::for_each_line_block(
    uint64_t limit, const std::function<void(const std::vector<Line>&, bool)>& visit) const {
  std::string buffer;  // a partial line carried over, then the next read
  std::vector<Line> lines;
  uint64_t offset = 0;
  size_t line_number = 0;
  for (bool at_end = false; !at_end;) {
    const size_t carried = buffer.size();
    // At the limit this is 0, so no read is made, n stays 0 and the loop ends just as it does at
    // the end of the file.
    const auto want = static_cast<size_t>(std::min<uint64_t>(block_bytes_, limit - offset));
    buffer.resize(carried + want);
    ssize_t n = 0;
    // pread takes its own offset and leaves the descriptor's position alone, so the second pass
    // starts at byte 0 without a rewind.
    while (want > 0 && (n = ::pread(fd_.get(), buffer.data() + carried, want,
                                    static_cast<off_t>(offset))) < 0) {
      if (errno != EINTR) throw FileSystemError(errno, path_);
    }
    buffer.resize(carried + static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    at_end = n == 0;
    // Whole lines only; at the end the last line needs no newline.
    const size_t last_newline = buffer.rfind('\n');
    // With blocks of 4 bytes, "ab\ncd\n" is first read as "ab\nc": end is 3, and the "c" is
    // carried over to the next read.
    const size_t end =
        at_end ? buffer.size() : (last_newline == std::string::npos ? 0 : last_newline + 1);
    if (end == 0 && !at_end) continue;  // one line longer than a block: read on
    const std::string_view block(buffer.data(), end);
    // A newline byte is never part of a longer UTF-8 sequence, so cutting after one cannot split a
    // character.
    const bool utf8 = is_valid_utf8(block);
    lines.clear();
    for (size_t start = 0; start < block.size();) {
      size_t stop = block.find('\n', start);
      if (stop == std::string_view::npos) stop = block.size();
      ++line_number;
      const std::string_view line = block.substr(start, stop - start);
      if (utf8 && !trim(line).empty()) lines.push_back({line, line_number});
      start = stop + 1;
    }
    visit(lines, utf8);
    buffer.erase(0, end);
  }
  return offset;
}

size_t EventFile::parse_lines(const std::vector<Line>& lines,
                              std::vector<model::SecurityEvent>* out) {
  if (out) out->resize(lines.size());
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  const size_t workers =
      lines.size() < 2000 ? 1 : std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<size_t> first_bad(workers, 0);
  std::vector<std::exception_ptr> failures(workers);
  auto parse_range = [&](size_t worker) {
    // Ranges meet without gaps: 2001 lines on 4 workers start at 0, 500, 1000 and 1500, and the
    // last ends at 2001.
    const size_t begin = lines.size() * worker / workers;
    const size_t end = lines.size() * (worker + 1) / workers;
    for (size_t i = begin; i < end; ++i) {
      try {
        model::SecurityEvent event = model::SecurityEvent::from_json_text(lines[i].text);
        if (out) (*out)[i] = std::move(event);
      } catch (const ValueError&) {
        first_bad[worker] = lines[i].number;
        return;
      } catch (...) {
        // An exception that left a thread's function would end the process, so it is kept here and
        // rethrown after the joins.
        failures[worker] = std::current_exception();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t worker = 1; worker < workers; ++worker) threads.emplace_back(parse_range, worker);
  parse_range(0);
  for (auto& thread : threads) thread.join();
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  // Ranges ascend with the worker number and each worker stops at its first bad line, so the first
  // nonzero entry is the lowest.
  for (size_t bad : first_bad) {
    if (bad != 0) return bad;
  }
  return 0;
}

void EventFile::invalid_line(size_t number) const {
  throw ValueError(shown_ + ":" + std::to_string(number) + ": invalid event");
}

void EventFile::validate() {
  bool utf8 = true;
  size_t first_bad = 0;
  // Read to the end even past a bad line: a byte that is not UTF-8 anywhere
  // in the file is the error reported, wherever the bad line is.
  validated_bytes_ = for_each_line_block(std::numeric_limits<uint64_t>::max(),
                                         [&](const std::vector<Line>& lines, bool block_utf8) {
                                           utf8 = utf8 && block_utf8;
                                           if (utf8 && first_bad == 0) {
                                             first_bad = parse_lines(lines, nullptr);
                                           }
                                         });
  if (!utf8) throw ValueError(shown_ + ": events file is not valid UTF-8");
  if (first_bad != 0) invalid_line(first_bad);
  validated_ = true;
}

void EventFile::for_each_block(
    const std::function<void(std::vector<model::SecurityEvent>&)>& consume) {
  if (!validated_) validate();
  std::vector<model::SecurityEvent> events;
  for_each_line_block(validated_bytes_, [&](const std::vector<Line>& lines, bool utf8) {
    if (!utf8) throw ValueError(shown_ + ": events file is not valid UTF-8");
    if (const size_t bad = parse_lines(lines, &events); bad != 0) invalid_line(bad);
    // The vector may be empty, for instance when a block holds blank lines only.
    consume(events);
  });
}

}  // namespace varnholt::cli
