// Santa reader benchmark.
//
// 1. Reading with the cursor near the end of a 1 MB and of a 1 GB log: both
//    must cost the same time and memory, because a read seeks to the cursor
//    and never looks at what lies before it. The large file is sparse, so it
//    is made in an instant and takes no disk space; each size is measured in
//    its own child process so that its peak resident memory is its own.
// 2. Parse-and-normalise throughput on 2 MB of realistic lines: the real
//    Santa records of the samples folder (one of each event kind and
//    variant) under an envelope, in memory and through the file reader.
//
// Usage: santa_bench [santa-samples-dir]
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collector/santa.h"

using varnholt::Json;
using varnholt::collector::parse_santa_line;
using varnholt::collector::SantaJsonLogReader;
using varnholt::collector::SantaLogDefinition;
using varnholt::collector::SantaReadBatch;
using varnholt::collector::SourceCursor;
using Clock = std::chrono::steady_clock;

namespace {

std::string kind_of(const std::string& file) {
  static const std::vector<std::pair<std::string, std::string>> kPrefixes = {
      {"exec", "execution"},
      {"file_access", "file_access"},
      {"gatekeeper", "gatekeeper_override"},
      {"launch_item", "launch_item"},
      {"tcc", "tcc_modification"},
      {"xp_", "xprotect"}};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (file.rfind(prefix, 0) == 0) return kind;
  }
  return "";
}

// One payload per sample file, with its event key; without the samples,
// the repository's own telemetry (tests/fixtures/santa), and a synthetic
// execution record when even that is missing.
std::vector<std::pair<std::string, Json>> load_payloads(const std::string& dir) {
  std::vector<std::pair<std::string, Json>> payloads;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 6 || name.substr(name.size() - 5) != ".json" || kind_of(name).empty())
        continue;
      std::ifstream in(dir + "/" + name);
      std::stringstream text;
      text << in.rdbuf();
      payloads.emplace_back(kind_of(name), varnholt::parse_json(text.str()));
    }
    ::closedir(d);
  }
  if (payloads.empty()) {
    std::ifstream fixture(VARNHOLT_ROOT_DIR "/tests/fixtures/santa/telemetry.jsonl");
    for (std::string line; std::getline(fixture, line);) {
      const Json record = varnholt::parse_json(line);
      for (const char* kind : {"execution", "file_access", "gatekeeper_override", "launch_item",
                               "tcc_modification", "xprotect"}) {
        if (record.contains(kind)) payloads.emplace_back(kind, record[kind]);
      }
    }
  }
  if (payloads.empty()) {
    payloads.emplace_back(
        "execution", Json{{"target",
                           {{"executable", {{"path", "/Applications/Foo.app/Contents/MacOS/Foo"}}},
                            {"effective_user", {{"name", "alice"}}}}},
                          {"decision", "DECISION_ALLOW"}});
  }
  return payloads;
}

// Lines cycling through the payloads, each with its own event ID, until
// `bytes` are reached.
std::string make_lines(const std::vector<std::pair<std::string, Json>>& payloads, size_t bytes,
                       size_t* count) {
  std::string out;
  size_t n = 0;
  while (out.size() < bytes) {
    const auto& [kind, payload] = payloads[n % payloads.size()];
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", n + 1);
    Json record{{"event_time", "2025-08-21T10:11:12.123456789Z"},
                {"event_id", id},
                {"boot_session_uuid", "6E1F8C74-3B59-4C6A-9A3E-1F4D2B7C8E90"},
                {kind, payload}};
    out += varnholt::compact_json(record) + "\n";
    ++n;
  }
  *count = n;
  return out;
}

long peak_rss_kib(const rusage& usage) {
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;  // bytes on macOS
#else
  return usage.ru_maxrss;  // KiB on Linux
#endif
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Measures reads at a cursor `tail` bytes before the end of a log of `size` bytes.
void near_end(const std::string& dir, const std::string& tail, off_t size, const char* label) {
  const std::string path = dir + "/santa-" + label + ".log";
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const off_t start = size - static_cast<off_t>(tail.size());
    if (fd < 0 || ::ftruncate(fd, start) != 0 ||
        ::pwrite(fd, tail.data(), tail.size(), start) != static_cast<ssize_t>(tail.size())) {
      std::perror("writing the log");
      std::_Exit(1);
    }
    ::close(fd);
    struct stat st;
    ::stat(path.c_str(), &st);
    SantaLogDefinition d;  // defaults: 500 events, 2,000,000 bytes per run
    d.enabled = true;
    d.log_path = path;
    SantaJsonLogReader reader(d, "bench-mac");
    const SourceCursor cursor{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                              static_cast<int64_t>(start)};
    const int kRuns = 40;
    size_t events = 0;
    auto begin = Clock::now();
    for (int i = 0; i < kRuns; ++i) events += reader.read(cursor).events.size();
    const double per_read = seconds_since(begin) / kRuns;
    std::printf("  %-6s log (%lld bytes, %lld on disk): %.2f ms per read, %zu events per read, ",
                label, static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_blocks) * 512, per_read * 1000, events / kRuns);
    ::unlink(path.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  ::unlink(path.c_str());
  std::printf("peak RSS %ld KiB\n", peak_rss_kib(usage));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string samples = argc > 1 ? argv[1] : "";
  char pattern[] = "/tmp/varnholt-santa-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  const auto payloads = load_payloads(samples);
  std::printf("Santa reader benchmark (%zu record shapes)\n", payloads.size());

  // The last 256 KB of each log hold real lines; the cursor sits at their
  // start. What lies before is never read (sparse zeros here).
  size_t tail_lines = 0;
  const std::string tail = make_lines(payloads, 256 * 1000, &tail_lines);
  std::printf("Cursor near the end (%zu bytes, %zu lines after the cursor; 40 reads each):\n",
              tail.size(), tail_lines);
  near_end(dir, tail, static_cast<off_t>(1) << 20, "1 MB");
  near_end(dir, tail, static_cast<off_t>(1) << 30, "1 GB");

  // Throughput on 2 MB of lines.
  size_t count = 0;
  const std::string lines = make_lines(payloads, 2 * 1000 * 1000, &count);
  const double megabytes = static_cast<double>(lines.size()) / 1e6;
  std::vector<std::string_view> views;
  for (size_t pos = 0; pos < lines.size();) {
    size_t end = lines.find('\n', pos) + 1;
    views.emplace_back(lines.data() + pos, end - pos);
    pos = end;
  }
  int rounds = 0;
  size_t events = 0;
  auto begin = Clock::now();
  while (seconds_since(begin) < 2.0) {
    for (auto line : views) events += parse_santa_line(line, "bench-mac").event ? 1 : 0;
    ++rounds;
  }
  double elapsed = seconds_since(begin);
  std::printf(
      "Parse and normalise, in memory: %.1f MB/s, %.0f lines/s (%zu lines, %.2f MB, %d rounds)\n",
      megabytes * rounds / elapsed, static_cast<double>(count) * rounds / elapsed, count, megabytes,
      rounds);
  if (events != count * static_cast<size_t>(rounds))
    std::printf("  unexpected: some lines were rejected\n");

  const std::string path = dir + "/throughput.log";
  std::ofstream(path, std::ios::binary) << lines;
  SantaLogDefinition d;
  d.enabled = true;
  d.log_path = path;
  d.max_events_per_run = 1000;
  d.max_read_bytes = 8000000;
  SantaJsonLogReader reader(d, "bench-mac");
  rounds = 0;
  begin = Clock::now();
  while (seconds_since(begin) < 2.0) {
    std::optional<SourceCursor> cursor;
    size_t seen = 0;
    for (;;) {
      SantaReadBatch batch = reader.read(cursor);
      seen += batch.events.size();
      if (cursor && batch.cursor == *cursor) break;
      cursor = batch.cursor;
    }
    ++rounds;
  }
  elapsed = seconds_since(begin);
  std::printf("Read from the file (1000 events per read): %.1f MB/s\n",
              megabytes * rounds / elapsed);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
