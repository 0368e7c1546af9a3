/*
 * Obtains the collector's credential pair from a size-limited JSON document, environment variables
 * or the launcher's keychain commands, and hands new pairs to the launcher. Descriptor input goes
 * through read_credential_document into parse_credential_document. Keychain operations go through
 * run_launcher, which turns a failed start, a time-out, a non-zero status or truncated output into
 * an empty optional, and the calling method turns that into its own fixed message.
 * apply_access_policy then settles whether the Access values stay. Several steps overwrite
 * temporary copies of secrets before dropping them, so a new exit path has to do the same.
 */
#include "collector/credentials.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "platform/child_process.h"
#include "platform/host.h"

namespace varnholt::collector {

namespace {

// Limit for launcher commands that only look: account reads, the empty check and the enrollment
// state. Commands that change the keychain get kWriteLimit, twice as long.
constexpr std::chrono::milliseconds kProbeLimit{5000};
constexpr std::chrono::milliseconds kWriteLimit{10000};
// 65536 bytes. run_launcher treats output cut off at the limit as a failure, so a shortened value
// is never taken for a whole one.
constexpr size_t kLauncherOutputLimit = 64 * 1024;

// Overwrites the text but leaves the optional engaged, so a caller that needs the value to count
// as absent must also reset it.
void wipe(std::optional<std::string>& value) {
  if (value) secure_wipe(*value);
}

// Compact, key-sorted, ASCII-only JSON of text members, kept in a buffer
// that is wiped however the caller leaves.
SecretBuffer pair_document(
    std::initializer_list<std::pair<const char*, std::string_view>> members) {
  Json document = Json::object();
  for (const auto& [key, value] : members) document[key] = std::string(value);
  std::string text = canonical_ascii_json(document);
  // The JSON tree holds its own copies of the members, and destroying a string does not clear its
  // bytes, so they are overwritten once the text has been produced.
  for (auto& [key, value] : document.items()) secure_wipe(value.get_ref<std::string&>());
  return SecretBuffer::adopt(text);
}

}  // namespace

CollectorSecrets::~CollectorSecrets() {
  secure_wipe(credential_secret);
  wipe(access_client_secret);
}

CollectorSecrets parse_credential_document(std::string_view bytes) {
  // Checked before parsing, so an oversized payload never reaches the parser. Exactly 4096 bytes
  // is still accepted.
  if (bytes.size() > kMaxCredentialDocumentBytes) {
    throw ValueError("collector credential payload exceeds 4 KB");
  }
  Json document;
  try {
    document = parse_json(bytes);
  } catch (const ValueError&) {
    // A fixed text replaces the parser's message, so no part of the payload can reach the error.
    throw ValueError("collector credential payload is invalid");
  }
  // Overwrites the parsed text members on every exit below, whether by return or by throw. It is
  // declared after document and so destroyed first, while the tree it refers to still exists.
  struct Wiper {
    Json& json;
    ~Wiper() {
      if (!json.is_object()) return;
      for (auto& [key, value] : json.items()) {
        if (value.is_string()) secure_wipe(value.get_ref<std::string&>());
      }
    }
  } wiper{document};

  // The member count together with the required names rules out extras: two members must be the
  // pair, and four must be the pair plus both Access names. Three members, such as the pair with
  // only access-client-id, are rejected.
  bool fields_ok = document.is_object() && (document.size() == 2 || document.size() == 4) &&
                   document.contains("credential-id") && document.contains("credential-secret") &&
                   (document.size() == 2 || (document.contains("access-client-id") &&
                                             document.contains("access-client-secret")));
  if (!fields_ok) throw ValueError("collector credential payload has invalid fields");

  const Json& id = document["credential-id"];
  const Json& secret = document["credential-secret"];
  auto access_ok = [&](const char* key) {
    return !document.contains(key) || document[key].is_string() || document[key].is_null();
  };
  if (!id.is_string() || !secret.is_string() || !access_ok("access-client-id") ||
      !access_ok("access-client-secret")) {
    throw ValueError("collector credential payload has invalid values");
  }
  // Absent and null both become nullopt. contains() comes first because operator[] on a mutable
  // object would insert the missing key.
  auto access = [&](const char* key) -> std::optional<std::string> {
    if (!document.contains(key) || document[key].is_null()) return std::nullopt;
    return document[key].get<std::string>();
  };
  // get() copies each value into the result before the wiper runs, so wiping the tree does not
  // touch what the caller receives.
  return CollectorSecrets(id.get<std::string>(), secret.get<std::string>(),
                          access("access-client-id"), access("access-client-secret"));
}

CollectorSecrets read_credential_document(int fd) {
  // One byte above the limit makes an oversized payload detectable: of 5000 bytes on the
  // descriptor, 4097 are read, and the parser then rejects them for size instead of seeing a
  // silently shortened document.
  SecretBuffer buffer(kMaxCredentialDocumentBytes + 1);
  size_t used = 0;
  while (used < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again. Other errors
      // end the attempt, and bytes already read are not parsed.
      if (errno == EINTR) continue;
      throw ValueError("collector credential payload is invalid");
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return parse_credential_document(std::string_view(buffer.data(), used));
}

CollectorSecrets read_credentials_from_environment(const CredentialEnvironmentNames& names) {
  auto variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  auto id = variable(names.credential_id);
  auto secret = variable(names.credential_secret);
  if (!id || id->empty() || !secret || secret->empty()) {
    // The secret may be set while the ID is missing, so this copy is overwritten before the throw.
    // The environment itself is left unchanged.
    wipe(secret);
    throw ValueError("collector credential environment variables are required");
  }
  return CollectorSecrets(std::move(*id), std::move(*secret), variable(names.access_client_id),
                          variable(names.access_client_secret));
}

CollectorSecrets apply_access_policy(CollectorSecrets secrets,
                                     const CollectorDefinition& definition) {
  if (definition.access_proxy_required) {
    // One Access value without the other is not enough.
    if (!secrets.access_client_id || !secrets.access_client_secret) {
      throw ValueError("collector configuration requires Cloudflare Access credentials");
    }
  } else {
    // Overwritten before reset(), which only ends the string's lifetime and would leave its bytes
    // in freed memory.
    wipe(secrets.access_client_id);
    wipe(secrets.access_client_secret);
    secrets.access_client_id.reset();
    secrets.access_client_secret.reset();
  }
  return secrets;
}

// --- Keychain bridge --------------------------------------------------------

MacOSSystemKeychain::MacOSSystemKeychain(std::string service)
    : MacOSSystemKeychain(std::move(service), platform::host()) {}

// Keeps a reference to the host, which must therefore outlive this object. Checking the service
// here means no method runs with a malformed name.
MacOSSystemKeychain::MacOSSystemKeychain(std::string service, const platform::Host& host)
    : service_(std::move(service)), host_(host) {
  if (!is_valid_keychain_service(service_)) throw ValueError("invalid collector keychain service");
}

void MacOSSystemKeychain::require_macos() const {
  // Asks the supplied host and not the build platform, so the answer follows the Host passed to
  // the constructor.
  if (!host_.facts().is_macos()) {
    throw ValueError("macOS System keychain secret source requires macOS");
  }
}

namespace {

// Runs the launcher; nothing on failure to start, time-out or a non-zero
// status. The launcher's standard error never reaches us.
std::optional<std::string> run_launcher(const platform::Host& host,
                                        const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds limit,
                                        std::optional<std::string> standard_input) {
  platform::ChildOptions options{limit, kLauncherOutputLimit, std::move(standard_input)};
  platform::ChildResult result;
  try {
    result = platform::run_child(host.path(MacOSSystemKeychain::kLauncherPath), arguments, options);
  } catch (const Error&) {
    // The child's input may be a credential document, so it is overwritten on this path as well as
    // after a completed run.
    if (options.standard_input) secure_wipe(*options.standard_input);
    return std::nullopt;
  }
  if (options.standard_input) secure_wipe(*options.standard_input);
  // A zero status alone is not enough, and rejected output is wiped because it may already hold
  // part of a secret.
  if (result.timed_out || result.exit_status != 0 || result.output_truncated) {
    secure_wipe(result.standard_output);
    return std::nullopt;
  }
  return std::move(result.standard_output);
}

void check_pair(const std::string& credential_id, std::string_view credential_secret) {
  if (!is_valid_credential_id(credential_id)) {
    throw ValueError("collector credential ID must be a UUID");
  }
  // Counts code points, not bytes: 16 two-byte characters fill 32 bytes but are still too short.
  if (code_point_length(credential_secret) < 32) {
    throw ValueError("collector credential secret is too short");
  }
}

}  // namespace

std::string MacOSSystemKeychain::read(const std::string& account) const {
  require_macos();
  auto output = run_launcher(host_, {"keychain-read", account}, kProbeLimit, std::nullopt);
  // Output that is not valid UTF-8 is wiped and reported in the same way as a launcher failure.
  if (!output || !is_valid_utf8(*output)) {
    if (output) secure_wipe(*output);
    throw ValueError("collector keychain item is unavailable: " + account);
  }
  // Strips line ends from the back only: "abc\r\n" loses the LF, then the CR, and leaves "abc".
  // Those inside the value stay.
  while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) {
    output->back() = '\0';
    output->pop_back();
  }
  if (output->empty()) throw ValueError("collector keychain item is empty: " + account);
  return std::move(*output);
}

// Each account is a separate launcher run with its own five-second limit, so with Access values
// the four reads may wait about 20 seconds in total. The first failure throws, and no partial
// record is returned.
CollectorSecrets MacOSSystemKeychain::load(bool require_access) const {
  CollectorSecrets secrets;
  secrets.credential_id = read("credential-id");
  secrets.credential_secret = read("credential-secret");
  if (require_access) {
    secrets.access_client_id = read("access-client-id");
    secrets.access_client_secret = read("access-client-secret");
  }
  return secrets;
}

void MacOSSystemKeychain::store_initial(const std::string& credential_id,
                                        std::string_view credential_secret) const {
  require_macos();
  check_pair(credential_id, credential_secret);
  SecretBuffer document =
      pair_document({{"credential-id", credential_id}, {"credential-secret", credential_secret}});
  // The pair travels on standard input because command arguments are visible in process listings.
  // run_launcher wipes the string copy made here, and document wipes its own buffer.
  if (!run_launcher(host_, {"keychain-import-pair"}, kWriteLimit, std::string(document.view()))) {
    throw ValueError("collector credential pair could not be stored");
  }
}

void MacOSSystemKeychain::require_initial_empty() const {
  require_macos();
  // run_launcher does not say why it failed, so existing credentials and a failed check share one
  // message.
  if (!run_launcher(host_, {"keychain-require-empty"}, kProbeLimit, std::nullopt)) {
    throw ValueError("collector credentials already exist or Keychain preflight failed");
  }
}

KeychainEnrollmentState MacOSSystemKeychain::enrollment_state() const {
  if (!host_.facts().is_macos() || service_ != kLauncherKeychainService) {
    throw ValueError("collector enrollment state requires the current macOS helper");
  }
  auto output = run_launcher(host_, {"keychain-enrollment-state"}, kProbeLimit, std::nullopt);
  if (!output) throw ValueError("collector enrollment state is unavailable");
  // Compares the whole output including its newline, without the trimming that read() does:
  // "empty" with no newline is invalid.
  if (*output == "empty\n") return KeychainEnrollmentState::kEmpty;
  if (*output == "present\n") return KeychainEnrollmentState::kPresent;
  throw ValueError("collector enrollment state is invalid");
}

void MacOSSystemKeychain::remove_all() const {
  require_macos();
  if (!run_launcher(host_, {"keychain-delete-all"}, kWriteLimit, std::nullopt)) {
    throw ValueError("collector credentials could not be removed");
  }
}

void MacOSSystemKeychain::replace_pair(const std::string& expected_credential_id,
                                       const std::string& credential_id,
                                       std::string_view credential_secret) {
  require_macos();
  // Only the form of the expected ID is checked here. It is sent along in the document, so the
  // comparison with the stored pair is left to the launcher.
  if (!is_valid_credential_id(expected_credential_id)) {
    throw ValueError("collector credential ID must be a UUID");
  }
  check_pair(credential_id, credential_secret);
  SecretBuffer document = pair_document({{"credential-id", credential_id},
                                         {"credential-secret", credential_secret},
                                         {"expected-credential-id", expected_credential_id}});
  if (!run_launcher(host_, {"keychain-replace-pair"}, kWriteLimit, std::string(document.view()))) {
    throw ValueError("collector credential pair could not be rotated");
  }
}

}  // namespace varnholt::collector
