/*
 * Cuts a Mac off from the network with rules in a PF anchor and lifts them again, with a small
 * state file as the record of what is in force. execute() checks an action and hands it to
 * isolate() or release(). Isolation resolves the appliance's addresses, enables PF, records the
 * token it gets and then loads the rules; every release reads that token back from the file. The
 * record must therefore be written before the rules and removed after them. Expiry takes effect
 * when reconcile() is called, as no timer runs here. Runner, resolver, clock and store can be
 * supplied through the options.
 */
#include "collector/pf_containment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/ip_address.h"
#include "base/unicode.h"
#include "base/validation.h"
#include "collector/definition.h"
#include "platform/child_process.h"
#include "platform/host.h"
#include "platform/test_seams.h"

namespace varnholt::collector {

namespace {

// Limit for the state file when it is read; a larger one counts as malformed.
constexpr size_t kMaxStateBytes = 4096;
constexpr size_t kMaxManagementAddresses = 16;
constexpr std::chrono::milliseconds kPfctlLimit{10000};

[[noreturn]] void fail(const char* code) {
  throw MacOSResponseError(code);
}

// The token becomes an argument of `pfctl -X`. Allowing digits only means it cannot be taken for
// another option.
bool is_token(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Hyphens must stand at offsets 8, 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12
// hexadecimal digits. Either letter case is accepted.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Parsing and formatting again gives one spelling per address, so that plain string comparison can
// find duplicates.
std::string canonical_address(const std::string& text) {
  auto address = parse_ip_address(text);
  if (!address) throw ValueError("invalid IP address");
  return format_ip_address(*address);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The last two are where the recursion in
// create_directories ends.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void fsync_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileSystemError(errno, directory);
  int rc = ::fsync(fd);
  // close() may overwrite errno, so the result of fsync is kept first.
  int saved = errno;
  ::close(fd);
  if (rc != 0) throw FileSystemError(saved, directory);
}

// mkdir -p with mode 0700 for every missing component.
void create_directories(const std::string& directory) {
  if (directory.empty() || directory == "/" || directory == ".") return;
  struct stat info {};
  // Anything that exists under this name ends the recursion, even if it is not a directory. The
  // state store checks type, owner and mode itself afterwards.
  if (::lstat(directory.c_str(), &info) == 0) return;
  create_directories(directory_of(directory));
  // EEXIST is accepted because another process may have created the directory since the lstat.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FileSystemError(errno, directory);
  }
}

}  // namespace

// --- Records -----------------------------------------------------------------

void MacOSResponseAction::validate() const {
  // Field problems are gathered and thrown together. The expiry's offset is checked only after the
  // fields have passed, with an error of its own.
  FieldProblems problems("MacOSResponseAction");
  if (!is_canonical_uuid(action_id)) problems.add("action_id", "must be a UUID");
  if (action_type != "isolate_endpoint" && action_type != "release_endpoint") {
    problems.add("action_type", "must be one of the permitted values");
  }
  if (target_type != "device") problems.add("target_type", "must be 'device'");
  if (!is_valid_device_id(target_id)) {
    problems.add("target_id", "must be 1 to 128 characters of [A-Za-z0-9._:-]");
  }
  size_t length = code_point_length(rationale);
  if (length < 1 || length > 2000) problems.add("rationale", "must be 1 to 2000 characters");
  if (risk_level != "active") problems.add("risk_level", "must be 'active'");
  problems.throw_if_any();
  if (!expires_at.has_offset()) throw ValueError("active response expiry must be timezone-aware");
}

MacOSResponseAction MacOSResponseAction::from_json(const Json& value) {
  FieldProblems problems("MacOSResponseAction");
  JsonFieldReader reader(value, problems);
  static const std::set<std::string> kKeys = {"action_id", "action_type", "target_type",
                                              "target_id", "rationale",   "risk_level",
                                              "expires_at"};
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!kKeys.count(key)) problems.add(key, "extra fields not permitted");
    }
  }
  MacOSResponseAction action;
  action.action_id = reader.text("action_id");
  action.action_type = reader.text("action_type");
  action.target_type = reader.text("target_type");
  action.target_id = reader.text("target_id");
  action.rationale = reader.text("rationale");
  action.risk_level = reader.text("risk_level");
  action.expires_at = reader.timestamp("expires_at", true);
  // Problems found while reading are thrown before validate() runs, so a field that could not be
  // read is not reported a second time for its empty value.
  problems.throw_if_any();
  action.validate();
  // Safe to convert only now, because validate() has made sure of the offset.
  action.expires_at = action.expires_at.to_utc();
  return action;
}

// Builds a state whose addresses are canonical, sorted and unique and whose expiry is in UTC.
// Unlike validate_management_addresses, it refuses duplicates instead of merging them, so callers
// must have merged them before.
MacOSPfState MacOSPfState::make(std::string pf_token, const Timestamp& expires_at,
                                const std::vector<std::string>& management_ips) {
  FieldProblems problems("MacOSPfState");
  if (!is_token(pf_token)) problems.add("pf_token", "must be 1 to 20 decimal digits");
  if (management_ips.empty() || management_ips.size() > kMaxManagementAddresses) {
    problems.add("management_ips", "must hold 1 to 16 addresses");
  }
  std::vector<std::string> canonical;
  for (const auto& text : management_ips) {
    try {
      canonical.push_back(canonical_address(text));
    } catch (const ValueError&) {
      problems.add("management_ips", "must be IP addresses");
      // One bad address is enough; stopping here keeps the same problem from being listed
      // repeatedly.
      break;
    }
  }
  problems.throw_if_any();
  if (!expires_at.has_offset()) throw ValueError("PF state expiry must be timezone-aware");
  std::sort(canonical.begin(), canonical.end());
  // After sorting, equal addresses are neighbours. Because they are canonical by now, two
  // spellings of one IPv6 address also count as equal.
  if (std::adjacent_find(canonical.begin(), canonical.end()) != canonical.end()) {
    throw ValueError("PF state management IPs must be unique and sorted");
  }
  MacOSPfState state;
  state.pf_token = std::move(pf_token);
  state.expires_at = expires_at.to_utc();
  state.management_ips = std::move(canonical);
  return state;
}

MacOSPfState MacOSPfState::from_json(const Json& value) {
  FieldProblems problems("MacOSPfState");
  JsonFieldReader reader(value, problems);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key != "pf_token" && key != "expires_at" && key != "management_ips" &&
          key != "in_progress") {
        problems.add(key, "extra fields not permitted");
      }
    }
  }
  std::string token = reader.text("pf_token");
  Timestamp expires = reader.timestamp("expires_at", true);
  std::vector<std::string> ips = reader.text_list("management_ips", true);
  bool in_progress = false;
  if (value.is_object() && value.contains("in_progress")) {
    // The key is either absent or true. to_file_text leaves it out for a finished containment, so
    // false is not a form the store writes.
    if (value["in_progress"] != true) problems.add("in_progress", "must be true when present");
    in_progress = true;
  }
  problems.throw_if_any();
  // make() applies the same rules to a state read from disk as to a new one; the progress mark is
  // not among its arguments and is set afterwards.
  MacOSPfState state = make(std::move(token), expires, ips);
  state.in_progress = in_progress;
  return state;
}

// Writes the keys in a fixed order, for example
// {"pf_token":"123","expires_at":...,"management_ips":[...]}, with "in_progress":true at the end
// only while the rules are still being loaded.
std::string MacOSPfState::to_file_text() const {
  std::string out = "{\"pf_token\":";
  append_json_string(out, pf_token);
  out += ",\"expires_at\":";
  append_json_string(out, expires_at.to_utc().record_text());
  out += ",\"management_ips\":[";
  for (size_t i = 0; i < management_ips.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, management_ips[i]);
  }
  out += in_progress ? "],\"in_progress\":true}" : "]}";
  return out;
}

// Looks at the start of each line for "token" in any letter case, a colon and 1 to 20 digits with
// nothing but blanks after them. "Token : 123" gives "123"; "Token : 123x" gives nothing. The
// first line that fits wins.
std::optional<std::string> find_pf_token(std::string_view output) {
  constexpr std::string_view kWord = "token";
  for (size_t start = 0; start <= output.size();) {
    size_t p = start;
    bool word = output.size() - p >= kWord.size();
    for (size_t i = 0; word && i < kWord.size(); ++i) {
      word = std::tolower(static_cast<unsigned char>(output[p + i])) == kWord[i];
    }
    if (word) {
      p += kWord.size();
      while (p < output.size() && is_space(output[p])) ++p;
      if (p < output.size() && output[p] == ':') {
        ++p;
        while (p < output.size() && is_space(output[p])) ++p;
        size_t digits = p;
        while (p < output.size() && p - digits < 21 && output[p] >= '0' && output[p] <= '9') ++p;
        size_t count = p - digits;
        if (count >= 1 && count <= 20) {
          size_t q = p;
          while (q < output.size() && is_space(output[q]) && output[q] != '\n') ++q;
          // The digits must end the line or the output, otherwise they are only the start of some
          // other text.
          if (q == output.size() || output[q] == '\n')
            return std::string(output.substr(digits, count));
        }
      }
    }
    size_t newline = output.find('\n', start);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return std::nullopt;
}

// --- Fixed runner ------------------------------------------------------------

FixedPfctlRunner::FixedPfctlRunner(const platform::Host& host) : host_(host) {}

// Runs pfctl only for four exact argument lists: enable, flush the anchor, release a token, and
// load rules into the anchor. Anything else is a ValueError before a process starts. A timeout, a
// non-zero exit and a failure to start all become PfctlCommandError.
std::string FixedPfctlRunner::run(const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& rules) {
  const std::string program(kPfctlPath);
  const std::string anchor(kPfAnchor);
  auto is = [&](std::initializer_list<std::string_view> expected) {
    return std::equal(arguments.begin(), arguments.end(), expected.begin(), expected.end());
  };
  bool allowed = false;
  if (!rules) {
    // `-E` enables PF and hands out a reference token, and `-X` gives that reference back. PF
    // enabled by others through their own references thus stays on when this one is released.
    allowed = is({program, "-E"}) || is({program, "-a", anchor, "-F", "all"}) ||
              (arguments.size() == 3 && arguments[0] == program && arguments[1] == "-X" &&
               is_token(arguments[2]));
  } else {
    // `-f -` makes pfctl read the rules from standard input, so this form is allowed only with a
    // rules text, and one that is not empty.
    allowed = !rules->empty() && is({program, "-a", anchor, "-f", "-"});
  }
  if (!allowed) throw ValueError("PF command is not allowlisted");

  platform::ChildOptions options{kPfctlLimit, 64 * 1024, rules};
  platform::ChildResult result;
  try {
    // The first argument served only for the comparison above. The program started is the host's
    // path for it, and the child gets the arguments after it.
    result = platform::run_child(host_.path(kPfctlPath), {arguments.begin() + 1, arguments.end()},
                                 options);
  } catch (const Error&) {
    throw PfctlCommandError();
  }
  if (result.timed_out || result.exit_status != 0) throw PfctlCommandError();
  std::string& out = result.standard_output;
  // Text is cut at 1024 code points, so no character is split; output that is not UTF-8 is cut at
  // 1024 bytes.
  if (is_valid_utf8(out)) return std::string(first_code_points(out, 1024));
  return out.substr(0, 1024);
}

// --- Resolver ----------------------------------------------------------------

std::vector<std::string> validate_management_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> canonical;
  for (const auto& text : addresses) {
    auto address = parse_ip_address(text);
    if (!address) fail("management_resolution_failed");
    canonical.push_back(format_ip_address(*address));
  }
  std::sort(canonical.begin(), canonical.end());
  canonical.erase(std::unique(canonical.begin(), canonical.end()), canonical.end());
  if (canonical.empty() || canonical.size() > kMaxManagementAddresses) {
    fail("management_resolution_failed");
  }
  return canonical;
}

std::vector<std::string> FixedHostResolver::resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    fail("management_resolution_failed");
  }
  std::vector<std::string> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      // Rules are written for IPv4 and IPv6 only, so other families are passed over.
      continue;
    }
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return validate_management_addresses(out);
}

// --- State store ---------------------------------------------------------------

RootOwnedPfStateStore::RootOwnedPfStateStore(std::string path, uid_t expected_owner)
    : path_(std::move(path)), expected_owner_(expected_owner) {}

// Returns false when no file exists and true when it is a regular file with the expected owner and
// mode exactly 0600; anything else throws. lstat() looks at a link itself, so a symbolic link
// fails the type check. The mask 07777 takes in the setuid, setgid and sticky bits.
bool RootOwnedPfStateStore::trust_file() {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    fail("state_unavailable");
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != expected_owner_ || (info.st_mode & 07777) != 0600) {
    fail("state_unsafe");
  }
  return true;
}

std::optional<MacOSPfState> RootOwnedPfStateStore::read() {
  // Checked on the descriptor that is read, so the file cannot be swapped
  // between the check and the read.
  int raw = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW reports a symbolic link as ELOOP, and O_NONBLOCK keeps the open from hanging on a
  // FIFO, which the type check then refuses. A missing file means no containment and is not an
  // error.
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) fail("state_unsafe");
    fail("state_unavailable");
  }
  FileDescriptor fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("state_unavailable");
  if (!S_ISREG(info.st_mode) || info.st_uid != expected_owner_ || (info.st_mode & 07777) != 0600) {
    fail("state_unsafe");
  }
  if (info.st_size < 2 || info.st_size > static_cast<off_t>(kMaxStateBytes))
    fail("state_malformed");
  try {
    // Asks for one byte more than the limit, so a file that grew after the fstat is noticed.
    std::string text = read_descriptor(fd, path_, kMaxStateBytes + 1);
    if (text.size() < 2 || text.size() > kMaxStateBytes) fail("state_malformed");
    // Parse and field errors both surface as state_malformed; errors that already carry a response
    // code pass through as they are.
    return MacOSPfState::from_json(parse_json(text));
  } catch (const MacOSResponseError&) {
    throw;
  } catch (const Error&) {
    fail("state_malformed");
  }
}

// Replaces the record through a synced temporary file and a rename, so a reader sees either the
// old record or the new one. A directory that already exists must belong to the expected owner
// with mode exactly 0700; its mode is not adjusted.
void RootOwnedPfStateStore::write(const MacOSPfState& state) {
  const std::string directory = directory_of(path_);
  try {
    create_directories(directory);
  } catch (const Error&) {
    fail("state_storage_unavailable");
  }
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) fail("state_storage_unavailable");
  if (!S_ISDIR(info.st_mode) || info.st_uid != expected_owner_ || (info.st_mode & 07777) != 0700) {
    fail("state_storage_unsafe");
  }
  // Called for its exceptions: an existing file with the wrong type, owner or mode is not
  // replaced. Absence is fine here, so the result is not used.
  trust_file();

  std::string suffix = base64url_encode(random_bytes(9));
  std::string temporary = directory + "/." + file_name_of(path_) + "." + suffix;
  bool renamed = false;
  try {
    int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) throw FileSystemError(errno, temporary);
    FileDescriptor fd(raw);
    // Undoes what the umask may have taken from the mode given to open(), since reading demands
    // exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) throw FileSystemError(errno, temporary);
    std::string text = state.to_file_text();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError(errno, temporary);
      }
      done += static_cast<size_t>(n);
    }
    // The contents have to be on disk before the rename gives them the final name.
    if (::fsync(fd.get()) != 0) throw FileSystemError(errno, temporary);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) throw FileSystemError(errno, path_);
    renamed = true;
    fsync_directory(directory);
  } catch (const Error&) {
    // Before the rename only the temporary has to go. After it the record itself is taken away,
    // because its lasting through a crash is not assured. The earlier record is then gone as well,
    // which is why isolate() looks again after a failed write.
    if (renamed) {
      ::unlink(path_.c_str());
      try {
        fsync_directory(directory);
      } catch (const Error&) {
      }
    } else {
      ::unlink(temporary.c_str());
    }
    fail("state_persistence_failed");
  }
}

// Removing a record that does not exist succeeds. Once the file is unlinked, a failed directory
// sync is ignored, as the record is already gone for later reads.
void RootOwnedPfStateStore::remove() {
  if (!trust_file()) return;
  if (::unlink(path_.c_str()) != 0) fail("state_release_failed");
  try {
    fsync_directory(directory_of(path_));
  } catch (const Error&) {
  }
}

// --- Adapter -------------------------------------------------------------------

MacOSPfResponseAdapter::MacOSPfResponseAdapter(bool enabled, std::string device_id,
                                               std::string api_host, int64_t api_port,
                                               std::string state_path, Options options)
    : enabled_(enabled),
      device_id_(std::move(device_id)),
      api_host_(std::move(api_host)),
      api_port_(api_port),
      state_path_(std::move(state_path)),
      options_(std::move(options)) {
  // The host is what gets resolved and the port is written into the rules text, so both are
  // checked before anything else is set up.
  if (!is_valid_api_host(api_host_)) throw ValueError("response adapter API host is invalid");
  if (api_port_ < 1 || api_port_ > 65535) throw ValueError("response adapter API port is invalid");
  // The pointer and the lambdas below refer to this host object, so it must outlive the adapter.
  const platform::Host& host = options_.host ? *options_.host : platform::host();
  options_.host = &host;
  if (!options_.runner) options_.runner = std::make_shared<FixedPfctlRunner>(host);
  if (!options_.resolver) options_.resolver = std::make_shared<FixedHostResolver>();
  if (!options_.clock) options_.clock = Timestamp::now_utc;
  if (!options_.platform_name) {
    // Platform and user are looked up at each check and not stored when the adapter is built.
    options_.platform_name = [&host] { return host.facts().system_name; };
  }
  if (!options_.effective_user) {
    options_.effective_user = [&host] { return host.facts().effective_uid; };
  }
  if (!options_.state_store) {
    options_.state_store =
        std::make_shared<RootOwnedPfStateStore>(state_path_, options_.expected_state_owner);
  }
}

// The clock may be supplied from outside. A time without an offset could not be compared with the
// UTC expiries, so it is refused here, once for all users.
Timestamp MacOSPfResponseAdapter::now() {
  Timestamp t = options_.clock();
  if (!t.has_offset()) fail("clock_invalid");
  return t;
}

// A release passes true, so containment can still be lifted after the adapter has been disabled.
// The platform and root checks apply either way.
void MacOSPfResponseAdapter::check_environment(bool allow_disabled) {
  if (!enabled_ && !allow_disabled) fail("adapter_disabled");
  if (options_.platform_name() != "Darwin") fail("unsupported_platform");
  if (options_.effective_user() != 0) fail("root_required");
}

// `quick` ends the evaluation at the first match, while `block drop all` has none and so only
// decides for traffic that no later rule passes. What remains is loopback, outgoing DNS and
// outgoing TCP to the appliance's addresses on its port; keep state lets the replies back in.
std::string MacOSPfResponseAdapter::rules_text(const std::vector<std::string>& addresses,
                                               int64_t port) {
  std::string rules =
      "block drop all\n"
      "pass quick on lo0 all\n"
      "pass out quick inet proto udp to any port 53 keep state\n"
      "pass out quick inet proto tcp to any port 53 keep state\n"
      "pass out quick inet6 proto udp to any port 53 keep state\n"
      "pass out quick inet6 proto tcp to any port 53 keep state\n";
  for (const auto& address : addresses) {
    // Only IPv6 text contains a colon. An address with one gets an inet6 rule, the rest get inet.
    bool v6 = address.find(':') != std::string::npos;
    rules += std::string("pass out quick ") + (v6 ? "inet6" : "inet") + " proto tcp to " + address +
             " port " + std::to_string(port) + " keep state\n";
  }
  return rules;
}

// The clock is read once, and the same instant serves for the expiry check and for the limit in
// isolate(). An action expiring exactly now is already expired. Target and expiry apply to
// releases as well.
MacOSResponseResult MacOSPfResponseAdapter::execute(const MacOSResponseAction& action) {
  Timestamp current = now();
  if (action.target_id != device_id_) fail("target_mismatch");
  if (action.expires_at <= current) fail("action_expired");
  if (action.action_type == "isolate_endpoint") {
    check_environment(false);
    return isolate(action, current);
  }
  if (action.action_type == "release_endpoint") {
    check_environment(true);
    return release();
  }
  throw ValueError("invalid MacOSResponseAction: action_type: must be one of the permitted values");
}

// Flushes the rules, gives back the PF reference and only then deletes the record. If a pfctl
// command fails, the token is still on disk and the release can be tried again.
void MacOSPfResponseAdapter::release_state(const MacOSPfState& state) {
  const std::string program(kPfctlPath);
  try {
    options_.runner->run({program, "-a", std::string(kPfAnchor), "-F", "all"}, std::nullopt);
    options_.runner->run({program, "-X", state.pf_token}, std::nullopt);
    options_.state_store->remove();
  } catch (const Error&) {
    fail("release_failed");
  }
}

// Expects execute() to have checked target, expiry and environment. Each failure after PF has been
// enabled and its token found is undone as far as possible before the error goes out.
MacOSResponseResult MacOSPfResponseAdapter::isolate(const MacOSResponseAction& action,
                                                    const Timestamp& current) {
  auto& store = *options_.state_store;
  if (auto existing = store.read()) {
    // A containment that never finished loading its rules is not one to
    // keep: undo whatever part of it is in force and apply it afresh.
    if (existing->expires_at > current && !existing->in_progress) {
      return {true,
              "unchanged",
              "Endpoint containment is already active.",
              {"macos-pf-anchor:already-isolated"}};
    }
    release_state(*existing);
  }

  std::vector<std::string> addresses;
  try {
    // Resolving comes before `-E`, so a failed lookup leaves no new PF reference to give back. A
    // supplied resolver's answer goes through the same validation as the built-in one's.
    addresses = validate_management_addresses(
        options_.resolver->resolve(api_host_, static_cast<int>(api_port_)));
  } catch (const Error&) {
    fail("management_resolution_failed");
  }

  Timestamp limit = current.to_utc().plus_micros(kLongestContainmentSeconds * 1'000'000);
  // The earlier of the two wins: an action may shorten the containment but not stretch it beyond
  // the longest permitted time, which is converted from seconds to microseconds above.
  Timestamp expiry = std::min(action.expires_at.to_utc(), limit);

  const std::string program(kPfctlPath);
  std::string output;
  try {
    output = options_.runner->run({program, "-E"}, std::nullopt);
  } catch (const PfctlCommandError&) {
    fail("pf_enable_failed");
  }
  std::optional<std::string> token = find_pf_token(output);
  // Without the token the reference could not be given back later, so no rules are loaded.
  if (!token) fail("pf_token_missing");

  // The state goes to disk before the rules reach PF, so no moment exists
  // in which the Mac is isolated without a record of it.
  MacOSPfState state = MacOSPfState::make(*token, expiry, addresses);
  state.in_progress = true;
  try {
    store.write(state);
    // A stop at this point leaves a record marked in progress, which the next isolate() finds and
    // releases before it starts again.
    platform::crash_point("pf-state-written");
    options_.runner->run({program, "-a", std::string(kPfAnchor), "-f", "-"},
                         rules_text(addresses, api_port_));
    // Written a second time without the mark, now that pfctl has accepted the rules. From here on
    // a repeated action gets the answer "unchanged".
    state.in_progress = false;
    store.write(state);
  } catch (const Error& error) {
    // The two undo steps are tried separately, so a failed flush does not keep the reference from
    // being given back. Their outcomes decide what happens to the record.
    bool flushed = false, released = false;
    try {
      options_.runner->run({program, "-a", std::string(kPfAnchor), "-F", "all"}, std::nullopt);
      flushed = true;
    } catch (const Error&) {
    }
    try {
      options_.runner->run({program, "-X", *token}, std::nullopt);
      released = true;
    } catch (const Error&) {
    }
    try {
      if (flushed && released) {
        auto written = store.read();
        // The record is deleted only if it carries the token just released; one with another token
        // belongs to a different containment.
        if (written && written->pf_token == *token) store.remove();
      } else if (!store.read()) {
        store.write(state);
      }
    } catch (const Error&) {
    }
    // Errors of the state store keep their own code; other errors are reported as
    // pf_command_failed.
    if (auto* code = dynamic_cast<const MacOSResponseError*>(&error))
      throw MacOSResponseError(*code);
    fail("pf_command_failed");
  }

  std::string expires_text = expiry.to_utc().iso_text();
  return {true,
          "isolated",
          "Endpoint network containment applied.",
          {"macos-pf-anchor:isolated", "management-addresses:" + std::to_string(addresses.size()),
           "expires-at:" + expires_text}};
}

// Without a record there is nothing to undo and the call succeeds, so releasing twice does no
// harm. Neither the expiry nor the progress mark matters here.
MacOSResponseResult MacOSPfResponseAdapter::release() {
  auto state = options_.state_store->read();
  if (!state) {
    return {true,
            "unchanged",
            "Endpoint containment is already released.",
            {"macos-pf-anchor:already-released"}};
  }
  release_state(*state);
  return {true, "released", "Endpoint network containment released.", {"macos-pf-anchor:released"}};
}

// Releases a containment whose time is up and reports what happened; returns nothing when there is
// no record or it still has time left. An expiry equal to the current time counts as over.
std::optional<MacOSReconciliationEvent> MacOSPfResponseAdapter::reconcile() {
  Timestamp current = now().to_utc();
  std::optional<MacOSPfState> state;
  try {
    state = options_.state_store->read();
  } catch (const MacOSResponseError&) {
    // An unreadable record yields no token to release with, so it is reported and PF is left as it
    // is.
    return MacOSReconciliationEvent{current, "state_invalid", "state_invalid"};
  }
  if (!state || state->expires_at > current) return std::nullopt;
  try {
    // Inside the try, so that a missing root privilege is reported as a failed release and not
    // thrown at the caller.
    check_environment(true);
    release_state(*state);
  } catch (const MacOSResponseError&) {
    return MacOSReconciliationEvent{current, "release_failed", "automatic_release_failed"};
  }
  return MacOSReconciliationEvent{current, "released", "containment_expired"};
}

// Judges by the record and the clock alone, without running pfctl or asking for root. An
// unreadable or expired record needs attention, the latter because it should have been released by
// reconcile().
MacOSContainmentStatus MacOSPfResponseAdapter::containment_status() {
  std::optional<MacOSPfState> state;
  try {
    state = options_.state_store->read();
  } catch (const MacOSResponseError&) {
    return {"needs_attention", std::nullopt};
  }
  // With no record, the enabled flag tells a Mac that is ready for containment from one where it
  // is not set up.
  if (!state) return {enabled_ ? "released" : "not_configured", std::nullopt};
  if (state->expires_at <= now()) return {"needs_attention", std::nullopt};
  return {"isolated", state->expires_at};
}

// Works without an action, so there is no target or expiry to check. It runs even with the adapter
// disabled, but still needs macOS and root.
MacOSResponseResult MacOSPfResponseAdapter::release_owned_state_for_recovery() {
  check_environment(true);
  return release();
}

MacOSResponseResult MacOSPfResponseAdapter::release_owned_state_for_uninstall() {
  check_environment(true);
  return release();
}

}  // namespace varnholt::collector
