/*
 * Runs one launcher command line: it manages credentials in the keychain, or starts the runtime
 * and returns its exit status. run_launcher picks a handler and gives it a Session, which opens
 * the keychain on first use and holds the root check and the lookups. Handlers either return a
 * status or let a Session method throw Exit, which run_launcher turns back into a status. Secrets
 * arrive on the input descriptor and leave on the output descriptor, or through a pipe to the
 * runtime's standard input. The agent command has to collect its credentials and close the
 * keychain before the runtime starts.
 */
#include "launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/json.h"
#include "base/unicode.h"
#include "platform/host.h"

// Passed to posix_spawn, so the runtime gets the launcher's own environment.
extern char** environ;

namespace varnholt::launcher {
namespace {

// Limit in bytes for a credential document, applied both to input and to the stored pair item.
// Input readers ask for one byte more, so a document of exactly 4096 bytes passes and a longer one
// shows itself as 4097 without being read to its end.
constexpr size_t kMaxPairDocument = 4096;

// Leaves a command with its status from however deep it was decided.
struct Exit {
  int status;
};

// The closed list of item names a caller may name on the command line. A new account has to be
// added here and to kSortedAccounts, or it will be refused by lookups or skipped by deletion and
// the state probe.
bool allowed_account(std::string_view account) {
  return account == kAccessClientIdAccount || account == kAccessClientSecretAccount ||
         account == kCredentialIdAccount || account == kCredentialPairAccount ||
         account == kCredentialSecretAccount;
}

// The five accounts in sorted order, as state probes and deletion visit them.
constexpr std::array<const char*, 5> kSortedAccounts = {
    kAccessClientIdAccount, kAccessClientSecretAccount, kCredentialIdAccount,
    kCredentialPairAccount, kCredentialSecretAccount};

// Reads at most `limit` bytes of the input (to its end without a limit).
std::string read_input(int fd, std::optional<size_t> limit) {
  std::string data;
  char buffer[4096];
  while (!limit || data.size() < *limit) {
    size_t want = sizeof buffer;
    // Keeps the total at the limit: with a limit of 4097 and 4096 bytes already read, the last
    // read asks for 1 byte.
    if (limit) want = std::min(want, *limit - data.size());
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  // The stack buffer may have held a secret. OPENSSL_cleanse is used because the compiler may drop
  // a plain memset of a buffer that is not read again.
  OPENSSL_cleanse(buffer, sizeof buffer);
  return data;
}

// Loops because write may accept only part of the bytes, as on a pipe. A failure other than an
// interrupted call ends the output without a report to the caller.
void write_output(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

// Parses a document that must be a JSON object of non-empty strings with
// exactly `keys`; nothing when it is not. The parsed copies are wiped.
std::optional<std::vector<SecretBuffer>> parse_string_object(std::string& text,
                                                             const std::vector<std::string>& keys) {
  std::optional<std::vector<SecretBuffer>> result;
  try {
    Json document = parse_json(text);
    // Equal size here plus finding each of the distinct keys below means there can be no extra
    // key: with two keys expected, a third member fails the size test.
    bool valid = document.is_object() && document.size() == keys.size();
    if (valid) {
      // Every value must be known to be a string before the get_ref calls below, which throw on
      // another type.
      for (auto& [key, value] : document.items()) {
        if (!value.is_string()) valid = false;
      }
    }
    if (valid) {
      std::vector<SecretBuffer> values;
      for (const auto& key : keys) {
        auto found = document.find(key);
        if (found == document.end() || found->get_ref<const std::string&>().empty()) {
          valid = false;
          break;
        }
        // Values are stored in the order of `keys`, not of the document, so callers can index them
        // by the position of the key they asked for.
        values.emplace_back(std::string_view(found->get_ref<const std::string&>()));
      }
      if (valid) result = std::move(values);
    }
    // Runs for rejected objects too, since a document with one bad member can still carry a secret
    // in another.
    if (document.is_object()) {
      for (auto& [key, value] : document.items()) {
        if (value.is_string()) secure_wipe(value.get_ref<std::string&>());
      }
    }
  } catch (const std::exception&) {
    result.reset();
  }
  return result;
}

// State of one launcher command: the environment it was given and the keychain, once opened. Its
// methods report failure by throwing Exit, so they must be called inside run_launcher's try block.
class Session {
 public:
  explicit Session(const LauncherEnvironment& environment) : environment_(environment) {}

  void require_root() const {
    if (environment_.effective_uid != 0) throw Exit{kNotPermitted};
  }

  // Opens the keychain on first use, so a command refused earlier does not touch it. A missing
  // opener and an opener that returns null both end in kKeychainUnavailable. A call after
  // close_keychain would open it again.
  Keychain& keychain() {
    if (!keychain_) {
      keychain_ = environment_.open_keychain ? environment_.open_keychain() : nullptr;
      if (!keychain_) throw Exit{kKeychainUnavailable};
    }
    return *keychain_;
  }

  // Lets go of the keychain (and the stand-in's lock) before the runtime
  // runs: the runtime calls back into the launcher to rotate the pair.
  void close_keychain() { keychain_.reset(); }

  // findKeychainAccount: the value, nothing when absent and not required.
  std::optional<SecretBuffer> find_account(std::string_view account, bool required) {
    require_root();
    if (!allowed_account(account)) throw Exit{kNotPermitted};
    SecretBuffer value;
    KeychainStatus status = keychain().find(account, &value);
    if (status == KeychainStatus::kNotFound) {
      if (required) throw Exit{kItemUnavailable};
      return std::nullopt;
    }
    if (status != KeychainStatus::kOk || value.empty()) throw Exit{kItemUnavailable};
    return value;
  }

  // The effective pair: the credential-pair-v1 item when it exists, else
  // the two enrollment items.
  std::pair<SecretBuffer, SecretBuffer> effective_pair() {
    if (auto stored = find_account(kCredentialPairAccount, false)) {
      // A pair item that exists but cannot be used ends the command. Falling back to the
      // enrollment items here would bring back credentials that a rotation has replaced.
      if (stored->size() > kMaxPairDocument) throw Exit{kStoredPairInvalid};
      std::string text(stored->view());
      auto values = parse_string_object(text, {kCredentialIdAccount, kCredentialSecretAccount});
      secure_wipe(text);
      if (!values) throw Exit{kStoredPairInvalid};
      return {std::move((*values)[0]), std::move((*values)[1])};
    }
    // Dereferencing is valid because a required lookup throws instead of returning nothing.
    SecretBuffer id = *find_account(kCredentialIdAccount, true);
    SecretBuffer secret = *find_account(kCredentialSecretAccount, true);
    return {std::move(id), std::move(secret)};
  }

  // Whether the item exists; a lookup failing otherwise exits with `failure`.
  bool exists(std::string_view account, int failure) {
    // The null output asks only about presence, so no secret is read into memory.
    KeychainStatus status = keychain().find(account, nullptr);
    if (status == KeychainStatus::kNotFound) return false;
    if (status == KeychainStatus::kOk) return true;
    throw Exit{failure};
  }

 private:
  // Held by reference: the environment must outlive the session.
  const LauncherEnvironment& environment_;
  std::unique_ptr<Keychain> keychain_;
};

// The credential id and secret are answered from the effective pair, so after a rotation the
// caller sees the new values and not the enrollment items. Other names go to find_account, which
// refuses those outside the list. Nothing is appended to the value, not even a newline.
int keychain_read(Session& session, const std::string& account, int output_fd) {
  SecretBuffer value;
  if (account == kCredentialIdAccount || account == kCredentialSecretAccount) {
    session.require_root();
    auto pair = session.effective_pair();
    value = std::move(account == kCredentialIdAccount ? pair.first : pair.second);
  } else {
    value = *session.find_account(account, true);
  }
  write_output(output_fd, value.view());
  return kSuccess;
}

int keychain_import(Session& session, const std::string& account, int input_fd) {
  session.require_root();
  if (!allowed_account(account)) return kNotPermitted;
  std::string value = read_input(input_fd, std::nullopt);
  // Trailing line ends are dropped, as a value piped from a shell usually has one: "abc\r\n" is 5
  // bytes and `end` stops at 3. Input of line ends only becomes empty and is rejected.
  size_t end = value.size();
  while (end > 0 && (value[end - 1] == '\n' || value[end - 1] == '\r')) --end;
  SecretBuffer stored(std::string_view(value).substr(0, end));
  secure_wipe(value);
  if (stored.empty()) return kInputRejected;
  // Import does not overwrite. Anything but a clear "not found" refuses, so a failed lookup also
  // counts as occupied.
  if (session.keychain().find(account, nullptr) != KeychainStatus::kNotFound) return kRefused;
  KeychainStatus added = session.keychain().add(account, stored.view());
  stored.wipe();
  return added == KeychainStatus::kOk ? kSuccess : kKeychainWriteFailed;
}

// Stores the first id and secret as two separate items. Both must be absent before either is
// added, and the second add is undone by removing the first item if it fails.
int keychain_import_pair(Session& session, int input_fd) {
  session.require_root();
  std::string text = read_input(input_fd, kMaxPairDocument + 1);
  if (text.size() > kMaxPairDocument) {
    secure_wipe(text);
    return kInputRejected;
  }
  auto values = parse_string_object(text, {kCredentialIdAccount, kCredentialSecretAccount});
  secure_wipe(text);
  if (!values) return kInputRejected;
  Keychain& keychain = session.keychain();
  if (keychain.find(kCredentialIdAccount, nullptr) != KeychainStatus::kNotFound ||
      keychain.find(kCredentialSecretAccount, nullptr) != KeychainStatus::kNotFound) {
    return kRefused;
  }
  if (keychain.add(kCredentialIdAccount, (*values)[0].view()) != KeychainStatus::kOk) {
    return kKeychainWriteFailed;
  }
  if (keychain.add(kCredentialSecretAccount, (*values)[1].view()) != KeychainStatus::kOk) {
    // Leave nothing half-stored, so that a retry starts from empty.
    keychain.remove(kCredentialIdAccount);
    return kKeychainWriteFailed;
  }
  return kSuccess;
}

// Rotates the credentials if the caller names the id now in effect, so a caller working from an
// outdated pair is refused. The new pair goes into the single pair item, which effective_pair
// prefers; the enrollment items stay as they are. One item means id and secret change in one
// keychain write.
int keychain_replace_pair(Session& session, int input_fd) {
  session.require_root();
  std::string text = read_input(input_fd, kMaxPairDocument + 1);
  if (text.size() > kMaxPairDocument) {
    secure_wipe(text);
    return kRefused;
  }
  // The key order fixes the indexes used below: 0 is the expected id, 1 the new id, 2 the new
  // secret.
  auto values = parse_string_object(
      text, {"expected-credential-id", kCredentialIdAccount, kCredentialSecretAccount});
  secure_wipe(text);
  if (!values) return kRefused;
  auto current = session.effective_pair();
  if (!is_valid_utf8(current.first.view())) return kStoredPairInvalid;
  // The compare step. If "a" is in effect and the caller expects "b", nothing is written and the
  // status is kRefused.
  if (current.first.view() != (*values)[0].view()) return kRefused;

  std::string replacement;
  try {
    Json pair = Json::object();
    pair[kCredentialIdAccount] = std::string((*values)[1].view());
    pair[kCredentialSecretAccount] = std::string((*values)[2].view());
    replacement = canonical_json(pair);
    for (auto& [key, value] : pair.items()) secure_wipe(value.get_ref<std::string&>());
  } catch (const std::exception&) {
    return kInputRejected;
  }
  SecretBuffer stored = SecretBuffer::adopt(replacement);
  Keychain& keychain = session.keychain();
  // The first rotation adds the item and later ones modify it. Any other lookup result is left in
  // `status` and ends as kKeychainWriteFailed.
  KeychainStatus status = keychain.find(kCredentialPairAccount, nullptr);
  if (status == KeychainStatus::kNotFound) status = keychain.add(kCredentialPairAccount, stored.view());
  else if (status == KeychainStatus::kOk) status = keychain.modify(kCredentialPairAccount, stored.view());
  return status == KeychainStatus::kOk ? kSuccess : kKeychainWriteFailed;
}

// Looks only at the credential items, so access-client items may already be there. A failed lookup
// is refused like a present item.
int keychain_require_empty(Session& session) {
  session.require_root();
  for (const char* account : {kCredentialPairAccount, kCredentialIdAccount, kCredentialSecretAccount}) {
    if (session.keychain().find(account, nullptr) != KeychainStatus::kNotFound) return kRefused;
  }
  return kSuccess;
}

int keychain_enrollment_state(Session& session, int output_fd) {
  session.require_root();
  bool present = false;
  for (const char* account : kSortedAccounts) {
    // No early stop at the first hit: a lookup that fails on a later account still ends the
    // command before a state word is written.
    if (session.exists(account, kKeychainWriteFailed)) present = true;
  }
  write_output(output_fd, present ? "present\n" : "empty\n");
  return kSuccess;
}

int keychain_delete_all(Session& session) {
  session.require_root();
  for (const char* account : kSortedAccounts) {
    // Absent items are skipped, so a deletion that stopped halfway can be run again and will
    // continue with what is left.
    if (!session.exists(account, kKeychainWriteFailed)) continue;
    if (session.keychain().remove(account) != KeychainStatus::kOk) return kKeychainWriteFailed;
  }
  return kSuccess;
}

// Maps a wait status to one exit number in the shell's manner: exit 3 gives 3, and death by signal
// 9 gives 128 + 9 = 137.
int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kRuntimeNotStarted;
}

// Starts the runtime with `arguments` after its path; with `input` its
// standard input is a pipe that receives those bytes, otherwise the
// launcher's own. Returns the runtime's status, or nothing when it could
// not be started.
std::optional<int> run_runtime(const std::string& runtime_path,
                               const std::vector<std::string>& arguments, SecretBuffer* input) {
  // These pointers borrow from runtime_path and `arguments`, which outlive the spawn call. exec
  // needs the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(runtime_path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return std::nullopt;
    }
    // dup2 clears close-on-exec on the child's descriptor 0 only; both pipe
    // ends themselves close at exec, so the child never holds the writer.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  }
  pid_t pid = 0;
  // posix_spawn returns the error number itself, zero for success, and does not report through
  // errno.
  int spawned = ::posix_spawn(&pid, runtime_path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its read end so that the child holds the only one. If the child exits
  // early, the write then fails instead of blocking on a full pipe.
  if (input) ::close(pipe_fds[0]);
  if (spawned != 0) {
    if (input) ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (input) {
    // A runtime that exits without reading must not kill the launcher.
    struct sigaction ignore {}, previous {};
    // Set after the spawn, because an ignored signal stays ignored across exec and the runtime
    // would inherit it. The previous handling returns once the pipe is closed, and that close is
    // what gives the runtime its end of file.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    write_output(pipe_fds[1], input->view());
    ::close(pipe_fds[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
    input->wipe();
  }
  int wait_status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return kRuntimeNotStarted;
  }
  return exit_status_of(wait_status);
}

// Collects and checks the credentials, hands them to the runtime as one JSON document on standard
// input, and waits for it. They stay out of the argument list, which other processes can commonly
// read.
int agent(Session& session, const std::vector<std::string>& arguments,
          const std::string& runtime_path) {
  auto pair = session.effective_pair();
  if (!is_valid_utf8(pair.first.view()) || !is_valid_utf8(pair.second.view())) {
    return kStoredPairInvalid;
  }
  auto access_id = session.find_account(kAccessClientIdAccount, false);
  auto access_secret = session.find_account(kAccessClientSecretAccount, false);
  // The access-client items are optional, but only together: one without the other ends with
  // kAccessHalfPresent.
  if (access_id.has_value() != access_secret.has_value()) return kAccessHalfPresent;
  if (access_id && (!is_valid_utf8(access_id->view()) || !is_valid_utf8(access_secret->view()))) {
    return kStoredPairInvalid;
  }
  session.close_keychain();

  SecretBuffer document;
  try {
    Json credentials = Json::object();
    credentials[kCredentialIdAccount] = std::string(pair.first.view());
    credentials[kCredentialSecretAccount] = std::string(pair.second.view());
    if (access_id) {
      credentials[kAccessClientIdAccount] = std::string(access_id->view());
      credentials[kAccessClientSecretAccount] = std::string(access_secret->view());
    }
    std::string text = compact_json(credentials);
    for (auto& [key, value] : credentials.items()) secure_wipe(value.get_ref<std::string&>());
    document = SecretBuffer::adopt(text);
  } catch (const std::exception&) {
    return kDocumentFailed;
  }
  // The document now carries these values, so the separate copies are wiped before the wait, which
  // lasts as long as the runtime does.
  pair.first.wipe();
  pair.second.wipe();
  if (access_id) access_id->wipe();
  if (access_secret) access_secret->wipe();

  // The "agent" word is still the first argument, so `agent x` reaches the runtime as `agent x
  // --credential-json-stdin`.
  std::vector<std::string> runtime_arguments = arguments;
  runtime_arguments.emplace_back("--credential-json-stdin");
  auto status = run_runtime(runtime_path, runtime_arguments, &document);
  document.wipe();
  return status.value_or(kRuntimeNotStarted);
}

bool is_keychain_command(const std::string& command) {
  return command == "keychain-read" || command == "keychain-import" ||
         command == "keychain-import-pair" || command == "keychain-replace-pair" ||
         command == "keychain-require-empty" || command == "keychain-enrollment-state" ||
         command == "keychain-delete-all";
}

}  // namespace

// A command line that is neither a keychain command nor "agent", including an empty one, goes to
// the runtime with its arguments and standard input untouched and without a Session or root check.
int run_launcher(const std::vector<std::string>& arguments, const LauncherEnvironment& environment) {
  const std::string command = arguments.empty() ? std::string() : arguments.front();
  if (!is_keychain_command(command) && command != "agent") {
    return run_runtime(environment.runtime_path, arguments, nullptr).value_or(kRuntimeNotStarted);
  }
  // The count includes the command word: keychain-read and keychain-import take one account name,
  // the others nothing. The agent command is exempt, as its further arguments belong to the
  // runtime.
  size_t expected = (command == "keychain-read" || command == "keychain-import") ? 2 : 1;
  if (command != "agent" && arguments.size() != expected) return kUsage;

  Session session(environment);
  try {
    if (command == "keychain-read") return keychain_read(session, arguments[1], environment.output_fd);
    if (command == "keychain-import") return keychain_import(session, arguments[1], environment.input_fd);
    if (command == "keychain-import-pair") return keychain_import_pair(session, environment.input_fd);
    if (command == "keychain-replace-pair") return keychain_replace_pair(session, environment.input_fd);
    if (command == "keychain-require-empty") return keychain_require_empty(session);
    if (command == "keychain-enrollment-state") return keychain_enrollment_state(session, environment.output_fd);
    if (command == "keychain-delete-all") return keychain_delete_all(session);
    return agent(session, arguments, environment.runtime_path);
  } catch (const Exit& exit) {
    return exit.status;
  }
}

LauncherEnvironment default_environment() {
  const platform::Host& host = platform::host();
  LauncherEnvironment environment;
  environment.effective_uid = host.facts().effective_uid;
  environment.runtime_path = host.path(kRuntimePath);
  // Captures the path by value, because the function is called after this one has returned.
  // Nothing is opened yet.
  environment.open_keychain = [keychain_path = host.path(kKeychainPath)] {
    return open_system_keychain(keychain_path, kKeychainService);
  };
  return environment;
}

}  // namespace varnholt::launcher
