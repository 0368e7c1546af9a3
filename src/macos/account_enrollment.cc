/*
 * Connects a Mac to an account server by turning a one-time request, handed over in a file, into
 * stored device credentials and a membership receipt. The public operations run inside
 * Impl::exclusive(), which demands an administrator, takes a lock and settles any claim an earlier
 * run left open. State lives in files: the server profile pins host and device id, the claim
 * record marks a claim under way, and the receipt marks one that finished. Enrolling spends the
 * request, writes the claim record, claims, stores credentials, writes the receipt, removes the
 * record and then activates; recovery depends on that order.
 */
#include "macos/account_enrollment.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/unicode.h"
#include "base/yaml.h"
#include "collector/definition.h"
#include "macos/lifecycle.h"
#include "platform/host.h"
#include "platform/test_seams.h"

namespace varnholt::macos {
namespace {

namespace fs = std::filesystem;
using collector::CollectorDefinition;
using collector::EndpointEnrollmentResult;

constexpr const char* kNeedsAdministrator = "account configuration requires a macOS administrator";
constexpr const char* kDirectoryNotTrusted = "account configuration directory is not trusted";
constexpr const char* kFileNotTrusted = "account configuration file is not trusted";
// Also compared by text in read_account_profile(), which lets this message through unchanged, so
// no other message may share its wording.
constexpr const char* kSizeChanged = "account configuration size changed during reading";
constexpr const char* kLockNotTrusted = "account enrollment lock is not trusted";
constexpr const char* kAlreadyRunning = "another account enrollment is already running";
constexpr const char* kNeedsCurrentHelper =
    "the installed collector needs the current signed Keychain helper";
constexpr const char* kProfileInvalid = "account server profile is missing or invalid";
constexpr const char* kMigrationRequired =
    "a server profile already exists; explicit migration is required";
constexpr const char* kHandoffIdentityInvalid = "account enrollment handoff identity is invalid";
constexpr const char* kChangedOrExpired = "account enrollment request changed or expired";
constexpr const char* kRequestUnavailable = "account enrollment request is unavailable or invalid";
constexpr const char* kIdentityChanged =
    "the Mac identity changed; sign in again before connecting";
constexpr const char* kAlreadyEnrolled =
    "this Mac already has a network enrollment; use finish activation";
// enroll_locked() recognises this failure by its text and reports it as it stands, while its other
// claim failures share one general message.
constexpr const char* kUnexpectedAccount = "server returned an unexpected account or network";
constexpr const char* kFinishActivation =
    "device credentials are installed; finish activation to check in";
constexpr const char* kDidNotFinish =
    "account enrollment did not finish; sign in again to connect this Mac";
constexpr const char* kLocalAccountInvalid = "local account identity is invalid";
constexpr const char* kNotOwner = "this local account does not own the pending enrollment";
constexpr const char* kNoLongerMatches =
    "collector configuration no longer matches the pending enrollment";
constexpr const char* kMembershipNeedsRepair = "an existing membership needs operator repair";
constexpr const char* kNeedsMigration = "the installed collector needs explicit operator migration";
constexpr const char* kCredentialStateUnavailable = "collector credential state is unavailable";
constexpr const char* kDefaultsInvalid = "account installer defaults are missing or invalid";

constexpr size_t kPublicFileLimit = 4096;
constexpr size_t kDefinitionLimit = 65536;
// macOS numbers ordinary local accounts from 500 upward, so root and the service accounts are
// refused. The upper bound is the largest signed 32-bit number.
constexpr int64_t kMinimumLocalUid = 500;
constexpr int64_t kMaximumLocalUid = 2147483647;
// A handoff file is fresh for five minutes; a minute of clock skew between
// the writer's file system time and ours is tolerated.
constexpr int64_t kOldestRequestSeconds = 300;
// Age is now minus the file's time, so a negative age belongs to a file dated ahead of our clock.
constexpr int64_t kNewestRequestSeconds = -60;

// Marked noreturn so that functions with a result can end in a call to it, as the catch blocks
// below do.
[[noreturn]] void fail(const char* message) {
  throw MacAccountError(message);
}

std::string directory_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// A dangling link counts as existing. It is therefore not taken for a free name; the trusted read
// that follows gets to judge it.
bool name_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// --- Record validation --------------------------------------------------------

void require_object_with(const Json& value, std::initializer_list<const char*> required,
                         std::initializer_list<const char*> optional = {}) {
  if (!value.is_object()) throw ValueError("record must be a JSON object");
  // Counts the fields that are allowed and present, then compares with the record's size.
  // Installer defaults with schema_version, mode and api_port count 3 of 3; one more field named
  // "note" makes the size 4 and the record is refused.
  size_t known = 0;
  for (const char* key : required) {
    if (!value.contains(key)) throw ValueError(std::string("record lacks ") + key);
    ++known;
  }
  for (const char* key : optional) known += value.contains(key) ? 1 : 0;
  if (value.size() != known) throw ValueError("record has unknown fields");
}

// The key must be present already, which require_object_with() sees to. Limits count code points,
// not bytes, so an accented letter in a display name counts once; the text has to be proven UTF-8
// before it can be counted that way.
std::string text_field(const Json& value, const char* key, size_t min, size_t max) {
  const Json& field = value.at(key);
  if (!field.is_string()) throw ValueError(std::string(key) + " must be text");
  const std::string& text = field.get_ref<const std::string&>();
  if (!is_valid_utf8(text)) throw ValueError(std::string(key) + " must be text");
  size_t length = code_point_length(text);
  if (length < min || length > max) throw ValueError(std::string(key) + " has the wrong length");
  return text;
}

int64_t integer_field(const Json& value, const char* key, int64_t min, int64_t max) {
  const Json& field = value.at(key);
  // A number written as 443.0 is a floating-point value in the parsed JSON and is refused, even
  // though it is whole.
  if (!field.is_number_integer()) throw ValueError(std::string(key) + " must be an integer");
  // Large unsigned values are tested before the conversion to a signed type: 18446744073709551615
  // would otherwise turn into -1. The cast of the upper limit requires that limit to be
  // non-negative, which holds for the callers here.
  if (field.is_number_unsigned() && field.get<uint64_t>() > static_cast<uint64_t>(max)) {
    throw ValueError(std::string(key) + " is out of range");
  }
  int64_t number = field.get<int64_t>();
  if (number < min || number > max) throw ValueError(std::string(key) + " is out of range");
  return number;
}

// The length limits of text_field() apply first, so an expected text must have between 1 and 128
// characters.
void exact_text(const Json& value, const char* key, const char* expected) {
  if (text_field(value, key, 1, 128) != expected) throw ValueError(std::string(key) + " is wrong");
}

void require_destination(const std::string& host, int64_t port) {
  if (!collector::is_valid_api_host(host) || port < 1 || port > 65535) {
    throw ValueError("account server destination is invalid");
  }
}

// --- Trusted files ------------------------------------------------------------

void require_trusted_directory(const std::string& directory, uid_t owner) {
  // Callers get one fixed message whatever link of the chain was refused.
  try {
    require_trusted_directory_chain(directory, owner);
  } catch (const Error&) {
    fail(kDirectoryNotTrusted);
  }
}

// A trusted read in the account's terms: every refusal but a missing file
// is "not trusted"; a file that changed under the read says so.
TrustedFileContent read_account_file(const std::string& path, uid_t owner, mode_t mode,
                                     size_t limit) {
  TrustedFileRequirements requirements;
  requirements.owner = owner;
  requirements.exact_mode = mode;
  // A second hard link would be another name through which the same file could be changed, so
  // exactly one is demanded.
  requirements.single_link = true;
  requirements.max_size = limit;
  try {
    return read_trusted_file(path, requirements);
  } catch (const UntrustedFileError& error) {
    // A missing file keeps its original type, so callers can give absence a meaning of their own.
    // The calls to fail() throw from inside a handler, and the sibling handlers of the same try
    // block do not catch them.
    if (error.problem() == FileTrustProblem::kMissing) throw;
    if (error.problem() == FileTrustProblem::kChangedWhileReading) fail(kSizeChanged);
    fail(kFileNotTrusted);
  } catch (const FileSystemError&) {
    fail(kFileNotTrusted);
  }
}

Json read_public_json(const std::string& path, uid_t owner) {
  TrustedFileContent content = read_account_file(path, owner, 0644, kPublicFileLimit);
  return parse_json(content.bytes);
}

// Profile and receipt: replaced atomically in a trusted directory, and only
// over a file that is itself still one we would trust.
void write_public_json(const std::string& path, const Json& record, uid_t owner) {
  require_trusted_directory(directory_of(path), owner);
  // The content is dropped; the call is made for its refusal. On the first write there is no file
  // yet and the step is skipped.
  if (name_exists(path)) read_account_file(path, owner, 0644, kPublicFileLimit);
  atomic_replace_file(path, compact_json(record), 0644);
}

// Demands mode 0600, unlike the public records, which are 0644. Trust failures come out as
// MacAccountError and faults in the content as other errors; finish_locked() relies on that
// difference to choose its message.
CollectorDefinition read_definition(const std::string& path, uid_t owner) {
  TrustedFileContent content = read_account_file(path, owner, 0600, kDefinitionLimit);
  if (!is_valid_utf8(content.bytes)) throw ValueError("collector configuration is not valid UTF-8");
  Json document = load_yaml(content.bytes, path);
  if (!document.is_object()) throw ValueError("collector configuration must be a YAML mapping");
  return CollectorDefinition::from_json(document);
}

// Writes nothing, so it can also serve as a trial run: configure_locked() calls it and drops the
// result just to learn whether the installed configuration can take this profile.
CollectorDefinition derive_definition(const CollectorDefinition& current,
                                      const AccountServerProfile& profile) {
  if (current.keychain_service != kAccountCollectorService) fail(kNeedsCurrentHelper);
  return collector::standalone_collector_definition(current, profile.api_host, profile.api_port,
                                                    profile.device_id);
}

// Exactly 64 digits, lower case only. The text becomes part of a file name, and this rule keeps
// slashes and dots out of it.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The seconds are widened to 64 bits before the multiplication so that it cannot overflow a
// narrower type. Nanoseconds are cut, not rounded: 1,999 ns counts as 1 microsecond.
int64_t modification_micros(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

// A request read from its file, with the identity of the file it came from
// so that consuming it can prove it removed that very file.
struct ReadRequest {
  // Device and inode number together identify a file, whatever name it carries later.
  AccountEnrollmentRequest request;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

ReadRequest read_request_file(int64_t uid, const std::string& digest, const Timestamp& now,
                              const std::string& directory) {
  // All three are judged before any path is built from them. A time without an offset could not be
  // compared with the file's time.
  if (uid < kMinimumLocalUid || uid > kMaximumLocalUid || !is_lower_hex_digest(digest) ||
      !now.has_offset()) {
    fail(kHandoffIdentityInvalid);
  }
  // The handoff directory is world-writable by design (sticky /private/var/tmp):
  // the chain must still be one nobody can rearrange.
  require_trusted_directory(directory, 0);
  ReadRequest read;
  // For uid 501 the name is varnholt-enroll-501- followed by the 64 digits and .json, so uid and
  // digest together lead to one file and no directory search is needed.
  read.path = directory + "/varnholt-enroll-" + std::to_string(uid) + "-" + digest + ".json";
  TrustedFileContent content;
  try {
    // The file must belong to the requesting user, not to root. This ties the request to the local
    // account whose uid was given.
    content = read_account_file(read.path, static_cast<uid_t>(uid), 0600, kPublicFileLimit);
  } catch (const UntrustedFileError&) {
    // read_account_file() lets only a missing file through as this type; its other refusals have
    // already become account errors and pass by.
    fail(kRequestUnavailable);
  }
  read.device = content.info.st_dev;
  read.inode = content.info.st_ino;
  // Both limits are included. A file written at 12:00:00 and read at 12:05:00 has age 300,000,000
  // and is still fresh; one microsecond later it has expired.
  const int64_t age_micros = now.utc_micros() - modification_micros(content.info);
  const bool fresh = age_micros >= kNewestRequestSeconds * 1'000'000 &&
                     age_micros <= kOldestRequestSeconds * 1'000'000;
  // The digest in the name also vouches for the content, so a file rewritten under the same name
  // is refused.
  const bool same = constant_time_equal(sha256_hex(content.bytes), digest);
  // The bytes contain the grant, so they are wiped before each refusal from here on and again
  // after a successful parse.
  if (!fresh || !same) {
    secure_wipe(content.bytes);
    fail(kChangedOrExpired);
  }
  try {
    read.request = AccountEnrollmentRequest::from_json(parse_json(content.bytes));
  } catch (const ValueError&) {
    secure_wipe(content.bytes);
    fail(kRequestUnavailable);
  }
  secure_wipe(content.bytes);
  return read;
}

// Takes the request out of the handoff directory before its grant is used.
// Renaming is atomic: of two consumers, exactly one moves the file, and the
// other finds nothing. The moved file must be the one that was read; the
// user who owns it could have replaced it in between.
void consume_request(const ReadRequest& read, const std::string& directory) {
  // The new name stays in the same directory because rename is atomic only within one file system.
  // Twelve random bytes give 24 hex digits, so in a directory others can write to nobody can
  // occupy the name beforehand.
  const std::string consumed = directory + "/.varnholt-consumed-" + hex_encode(random_bytes(12));
  if (::rename(read.path.c_str(), consumed.c_str()) != 0) fail(kRequestUnavailable);
  struct stat st;
  // Compares with the identity noted at reading time, without following a link. The moved file is
  // deleted before the result is judged, so a replacement does not stay behind either.
  const bool same_file =
      ::lstat(consumed.c_str(), &st) == 0 && st.st_dev == read.device && st.st_ino == read.inode;
  ::unlink(consumed.c_str());
  if (!same_file) fail(kChangedOrExpired);
}

void require_local_uid(int64_t uid, const char* message) {
  if (uid < kMinimumLocalUid || uid > kMaximumLocalUid) fail(message);
}

// Adapts the collector's System Keychain class to the interface that enrollment works with, so
// that a caller can supply another store through the options.
class KeychainCredentialStore : public InitialCredentialStore {
 public:
  KeychainCredentialStore(const std::string& service, const platform::Host& host)
      : keychain_(service, host) {}
  void require_initial_empty() override { keychain_.require_initial_empty(); }
  void store_initial(const std::string& credential_id,
                     std::string_view credential_secret) override {
    keychain_.store_initial(credential_id, credential_secret);
  }
  collector::KeychainEnrollmentState enrollment_state() override {
    return keychain_.enrollment_state();
  }
  // abandon_claim() also calls this when the claim failed before store_initial(), so there may be
  // nothing to remove.
  void discard_initial() override { keychain_.remove_all(); }

 private:
  collector::MacOSSystemKeychain keychain_;
};

}  // namespace

// --- Records --------------------------------------------------------------------

Json AccountServerProfile::to_json() const {
  // The keys must match the list in from_json() exactly, since that refuses both missing and
  // unknown fields. configure_locked() sends each new profile through both before writing it.
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["api_host"] = api_host;
  out["api_port"] = api_port;
  out["device_id"] = device_id;
  return out;
}

AccountServerProfile AccountServerProfile::from_json(const Json& value) {
  require_object_with(value, {"schema_version", "api_host", "api_port", "device_id"});
  AccountServerProfile profile;
  // Only checked, not copied: the field keeps the default of the struct, and any other version of
  // the record is refused.
  exact_text(value, "schema_version", "varnholt-account-server-v1");
  // 253 characters is the longest a DNS name can be in text form. Whether the host is well formed
  // is decided further down, by require_destination().
  profile.api_host = text_field(value, "api_host", 1, 253);
  profile.api_port = integer_field(value, "api_port", 1, 65535);
  profile.device_id = text_field(value, "device_id", 1, 128);
  if (!collector::is_valid_device_id(profile.device_id)) throw ValueError("device_id is invalid");
  require_destination(profile.api_host, profile.api_port);
  return profile;
}

// Runs on the way out of a scope, exceptions included, so enroll_locked() need not wipe the grant
// on each of its failure paths.
AccountEnrollmentRequest::~AccountEnrollmentRequest() {
  secure_wipe(grant);
}

AccountEnrollmentRequest AccountEnrollmentRequest::from_json(const Json& value) {
  // All six fields are required. The expected identities are only text here; enroll_locked()
  // compares the device id with the profile before the claim, and account and tenant with the
  // server's answer after it.
  require_object_with(value, {"schema_version", "grant", "expected_account_id",
                              "expected_tenant_id", "expected_device_id", "display_name"});
  AccountEnrollmentRequest request;
  exact_text(value, "schema_version", "varnholt-account-enrollment-v1");
  request.schema_version = "varnholt-account-enrollment-v1";
  request.grant = text_field(value, "grant", 32, 128);
  request.expected_account_id = text_field(value, "expected_account_id", 1, 128);
  request.expected_tenant_id = text_field(value, "expected_tenant_id", 1, 128);
  request.expected_device_id = text_field(value, "expected_device_id", 1, 128);
  request.display_name = text_field(value, "display_name", 1, 100);
  return request;
}

Json NetworkMembershipReceipt::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["api_host"] = api_host;
  out["api_port"] = api_port;
  out["device_id"] = device_id;
  out["tenant_id"] = tenant_id;
  out["account_id"] = account_id;
  out["network_name"] = network_name;
  out["local_uid"] = local_uid;
  // Written in UTC. from_json() insists on an offset, so the moment of enrollment stays
  // unambiguous whatever time zone the Mac is set to.
  out["enrolled_at"] = enrolled_at.to_utc().record_text();
  out["activation_state"] = activation_state;
  return out;
}

NetworkMembershipReceipt NetworkMembershipReceipt::from_json(const Json& value) {
  require_object_with(
      value, {"schema_version", "api_host", "api_port", "device_id", "tenant_id", "account_id",
              "network_name", "local_uid", "enrolled_at", "activation_state"});
  NetworkMembershipReceipt receipt;
  exact_text(value, "schema_version", "varnholt-network-membership-v1");
  receipt.api_host = text_field(value, "api_host", 1, 253);
  receipt.api_port = integer_field(value, "api_port", 1, 65535);
  receipt.device_id = text_field(value, "device_id", 1, 128);
  receipt.tenant_id = text_field(value, "tenant_id", 1, 128);
  receipt.account_id = text_field(value, "account_id", 1, 128);
  receipt.network_name = text_field(value, "network_name", 1, 120);
  // The same uid range that the handoff accepts, so a receipt written by enroll_locked() can be
  // read back by finish_locked().
  receipt.local_uid = integer_field(value, "local_uid", kMinimumLocalUid, kMaximumLocalUid);
  receipt.enrolled_at = Timestamp::parse(text_field(value, "enrolled_at", 1, 64));
  if (!receipt.enrolled_at.has_offset()) throw ValueError("enrolled_at needs a UTC offset");
  receipt.activation_state = text_field(value, "activation_state", 1, 16);
  // The two states mark progress: "configured" once the credentials are stored, "reporting" once
  // activation has succeeded.
  if (receipt.activation_state != "configured" && receipt.activation_state != "reporting") {
    throw ValueError("activation_state is invalid");
  }
  return receipt;
}

void AccountInstallerDefaults::validate() const {
  if (schema_version != "varnholt-account-installer-v1")
    throw ValueError("schema_version is wrong");
  if (mode != "manual" && mode != "account") throw ValueError("mode is invalid");
  if (api_port < 1 || api_port > 65535) throw ValueError("api_port is out of range");
  // Hosts read from a file have already passed this limit in text_field(), but
  // write_installer_defaults() sets the field directly and depends on the test here.
  if (api_host && (api_host->empty() || code_point_length(*api_host) > 253)) {
    throw ValueError("api_host has the wrong length");
  }
  // An account installer needs a valid destination, and a manual one must show none. A manual
  // record with port 8443 is refused, while 443 is accepted because it is also what an unset port
  // looks like.
  if (mode == "account") {
    if (!api_host) throw ValueError("an account installer requires a fixed server host");
    require_destination(*api_host, api_port);
  } else if (api_host || api_port != 443) {
    throw ValueError("manual installers must not carry an account destination");
  }
}

Json AccountInstallerDefaults::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["mode"] = mode;
  // An absent host is left out, not written as null, because from_json() demands text wherever the
  // key is present.
  if (api_host) out["api_host"] = *api_host;
  out["api_port"] = api_port;
  return out;
}

AccountInstallerDefaults AccountInstallerDefaults::from_json(const Json& value) {
  require_object_with(value, {"schema_version", "mode"}, {"api_host", "api_port"});
  AccountInstallerDefaults defaults;
  exact_text(value, "schema_version", "varnholt-account-installer-v1");
  defaults.mode = text_field(value, "mode", 1, 16);
  if (value.contains("api_host")) defaults.api_host = text_field(value, "api_host", 1, 253);
  // A missing port keeps the default of the struct. The rules that link mode, host and port are
  // applied at the end by validate().
  if (value.contains("api_port")) defaults.api_port = integer_field(value, "api_port", 1, 65535);
  defaults.validate();
  return defaults;
}

std::shared_ptr<InitialCredentialStore> system_keychain_store(const std::string& service,
                                                              const platform::Host& host) {
  return std::make_shared<KeychainCredentialStore>(service, host);
}

MacAccountPaths MacAccountPaths::installed(const platform::Host& host) {
  MacAccountPaths p;
  p.account_server = host.path(kAccountServerProfilePath);
  p.network_membership = host.path(kNetworkMembershipPath);
  p.claim_record = host.path(kAccountClaimRecordPath);
  p.handoff_directory = host.path(kHandoffDirectory);
  p.collector_config = host.path(kDefaultCollectorConfigPath);
  p.installer_defaults = host.path(kInstallerDefaultsPath);
  // The lock lies next to the collector configuration, in the directory exclusive() has checked
  // before it opens the lock there.
  p.enrollment_lock = directory_of(p.collector_config) + "/account-enrollment.lock";
  return p;
}

// A missing, malformed or untrusted profile gives the same message. Only a size change during
// reading keeps its own, since the profile may be fine on another try.
AccountServerProfile read_account_profile(const std::string& path, uid_t expected_owner) {
  try {
    return AccountServerProfile::from_json(read_public_json(path, expected_owner));
  } catch (const MacAccountError& error) {
    if (std::string_view(error.what()) == kSizeChanged) throw;
    fail(kProfileInvalid);
  } catch (const Error&) {
    fail(kProfileInvalid);
  }
}

// Only reads: the request stays in the handoff directory and can still be used. Enrollment calls
// read_request_file() itself because it needs the file's identity to consume it.
AccountEnrollmentRequest read_account_request(int64_t uid, const std::string& digest,
                                              const Timestamp& now, const std::string& directory) {
  return std::move(read_request_file(uid, digest, now, directory).request);
}

void write_installer_defaults(const std::string& path, const std::optional<std::string>& api_host,
                              int64_t api_port) {
  AccountInstallerDefaults defaults;
  defaults.mode = api_host ? "account" : "manual";
  defaults.api_host = api_host;
  defaults.api_port = api_port;
  // Validated before the file is created, so a bad destination leaves nothing on disk.
  defaults.validate();
  const std::string bytes = compact_json(defaults.to_json());
  // Creation is exclusive: an existing file is not overwritten but makes the call fail.
  FileDescriptor fd = create_exclusive_file(path, 0644);
  try {
    std::string_view rest = bytes;
    // A write may take only part of the bytes, so the loop goes on with the rest and repeats a
    // call that a signal interrupted. A result of zero counts as failure, as it would otherwise
    // loop without progress.
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw FileSystemError(errno, path);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Waits until the content has been handed to the storage device, so an error that shows up
    // only then is reported too.
    if (::fsync(fd.get()) != 0) throw FileSystemError(errno, path);
  } catch (...) {
    // Only what this call created is removed: it was made exclusively.
    ::unlink(path.c_str());
    throw;
  }
}

// --- The handoff ------------------------------------------------------------------

class MacAccountEnrollment::Impl {
 public:
  // Fills in what the caller left out. Store, claim and activation can each be replaced through
  // the options, which lets the whole sequence run without a keychain, a server or launchd.
  explicit Impl(Options options)
      : options_(std::move(options)), host_(options_.host ? *options_.host : platform::host()) {
    paths_ = options_.paths ? *options_.paths : MacAccountPaths::installed(host_);
    owner_ = options_.expected_owner;
    if (!options_.credentials) {
      options_.credentials = system_keychain_store(kAccountCollectorService, host_);
    }
    if (!options_.claim) {
      options_.claim = [](const AccountServerProfile& profile, const std::string& grant,
                          const std::string& display_name) {
        collector::StandaloneEndpointEnrollmentClient client(profile.api_host, profile.api_port,
                                                             nullptr, 15.0, true);
        return client.claim(grant, profile.device_id, display_name);
      };
    }
    if (!options_.activate) {
      // Keeps a plain pointer to this object, which must therefore not move. The outer class
      // creates it on the heap through make_shared, so its address stays fixed.
      options_.activate = [this] {
        MacOSEndpointLifecycle::Options lifecycle;
        lifecycle.host = &host_;
        lifecycle.expected_owner = owner_;
        MacOSEndpointLifecycle(MacOSEndpointPaths::installed(host_, paths_.collector_config),
                               lifecycle)
            .activate();
      };
    }
  }

  // Runs `operation` as the only account operation on this Mac, after
  // settling a claim an earlier run left unfinished.
  template <typename Operation>
  auto exclusive(Operation operation) {
    // Tested before any file is touched. The directory check comes next because the lock file is
    // created in that directory.
    const platform::SystemFacts& facts = host_.facts();
    if (!facts.is_macos() || facts.effective_uid != 0) fail(kNeedsAdministrator);
    require_trusted_directory(directory_of(paths_.collector_config), owner_);
    FileDescriptor lock;
    try {
      lock = open_or_create_lock_file(paths_.enrollment_lock, 0600, owner_);
    } catch (const Error&) {
      fail(kLockNotTrusted);
    }
    // The lock belongs to this open file description and ends with it,
    // however this process ends.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK means that another open file holds the lock. LOCK_NB makes a second run fail
      // at once instead of waiting behind the first.
      if (errno == EWOULDBLOCK) fail(kAlreadyRunning);
      fail(kLockNotTrusted);
    }
    // Done under the lock and before the operation, so each operation starts with no claim record
    // present. If settling throws, the operation does not run.
    settle_unfinished_claim();
    return operation();
  }

  AccountServerProfile configure_locked(const std::string& api_host, int64_t api_port) {
    // The checks come first and the only write comes last, so a refusal leaves the Mac as it was.
    options_.credentials->require_initial_empty();
    CollectorDefinition current = read_definition(paths_.collector_config, owner_);
    AccountServerProfile profile;
    profile.api_host = api_host;
    profile.api_port = api_port;
    profile.device_id = random_uuid4();
    // The result is dropped: the round trip applies the record's own rules to the host and port
    // given by the caller.
    AccountServerProfile::from_json(profile.to_json());
    derive_definition(current, profile);
    if (name_exists(paths_.account_server)) {
      AccountServerProfile existing = read_account_profile(paths_.account_server, owner_);
      // Asking again for the same destination returns the stored profile with its device id, and
      // the id drawn above is forgotten. A different host or port is not replaced silently.
      if (existing.api_host == api_host && existing.api_port == api_port) return existing;
      fail(kMigrationRequired);
    }
    write_public_json(paths_.account_server, profile.to_json(), owner_);
    return profile;
  }

  NetworkMembershipReceipt enroll_locked(int64_t uid, const std::string& digest,
                                         const Timestamp& now) {
    // Everything up to consume_request() only inspects, so a refusal there leaves the request in
    // place for another attempt while it is still fresh.
    ReadRequest read = read_request_file(uid, digest, now, paths_.handoff_directory);
    const AccountEnrollmentRequest& request = read.request;
    AccountServerProfile profile = read_account_profile(paths_.account_server, owner_);
    // A request is made out to one device id. After abandon_claim() has pinned a new id, a request
    // for the old one ends here.
    if (!constant_time_equal(profile.device_id, request.expected_device_id)) {
      fail(kIdentityChanged);
    }
    CollectorDefinition current = read_definition(paths_.collector_config, owner_);
    require_trusted_directory(directory_of(paths_.network_membership), owner_);
    if (name_exists(paths_.network_membership)) fail(kAlreadyEnrolled);
    CollectorDefinition derived = derive_definition(current, profile);
    options_.credentials->require_initial_empty();

    // From here on the request is spent, whatever follows.
    consume_request(read, paths_.handoff_directory);
    // The configuration goes in before the claim is sent, so a configuration that cannot be
    // written stops the run while the server still knows nothing of this device.
    collector::install_collector_definition(paths_.collector_config, derived);
    write_claim_record(profile, uid);

    NetworkMembershipReceipt receipt;
    try {
      EndpointEnrollmentResult result =
          options_.claim(profile, request.grant, request.display_name);
      // Stopping here is the awkward case: the server has answered but nothing is stored. What
      // remains is a claim record without a receipt, and the next operation answers that with
      // abandon_claim().
      platform::crash_point("account-claimed");
      try {
        // The presence tests come first because the comparison below reads the optional account
        // id. An answer whose expiry equals now is already refused.
        if (!result.account_id || !result.network_name ||
            *result.account_id != request.expected_account_id ||
            result.tenant_id != request.expected_tenant_id ||
            result.device_id != profile.device_id || !(result.expires_at > now)) {
          fail(kUnexpectedAccount);
        }
        step("store-credentials");
        options_.credentials->store_initial(result.credential_id, result.credential_secret);
      } catch (...) {
        // The secret is wiped on both ways out, here when it is refused or cannot be stored, and
        // below once the store has it.
        secure_wipe(result.credential_secret);
        throw;
      }
      secure_wipe(result.credential_secret);
      receipt.api_host = profile.api_host;
      receipt.api_port = profile.api_port;
      receipt.device_id = profile.device_id;
      receipt.tenant_id = result.tenant_id;
      receipt.account_id = *result.account_id;
      receipt.network_name = *result.network_name;
      receipt.local_uid = uid;
      receipt.enrolled_at = now.to_utc();
      receipt.activation_state = "configured";
      // Checks the receipt by the rules it will later be read with. A network name of 121
      // characters from the server, for example, fails here and the claim is given up, instead of
      // leaving a receipt that finish_locked() could not read.
      NetworkMembershipReceipt::from_json(receipt.to_json());
      step("write-receipt");
      write_public_json(paths_.network_membership, receipt.to_json(), owner_);
      // The receipt now stands for the claim; finish_activation owns the rest.
      ::unlink(paths_.claim_record.c_str());
    } catch (const std::exception& error) {
      // A second failure during the cleanup must not replace the first, which is the one reported
      // below.
      try {
        abandon_claim();
      } catch (const std::exception&) {
        // The record stays, so the next operation tries again.
      }
      if (std::string_view(error.what()) == kUnexpectedAccount) fail(kUnexpectedAccount);
      fail(kDidNotFinish);
    }
    // Stands outside the try block on purpose of order: a failure in activation must not reach
    // abandon_claim(), which would throw away credentials that are valid.
    return activate_and_report(std::move(receipt));
  }

  // Needs no request and no server call. The uid must match the one in the receipt, and the
  // receipt must match the profile. The stored activation state is not consulted, so the call can
  // be repeated after activation has already succeeded.
  NetworkMembershipReceipt finish_locked(int64_t uid) {
    require_local_uid(uid, kLocalAccountInvalid);
    AccountServerProfile profile = read_account_profile(paths_.account_server, owner_);
    NetworkMembershipReceipt receipt;
    try {
      receipt =
          NetworkMembershipReceipt::from_json(read_public_json(paths_.network_membership, owner_));
    } catch (const MacAccountError&) {
      // Failures of trust keep their own message. A receipt that is missing or malformed falls to
      // the next handler and is answered as if the account owned no enrollment.
      throw;
    } catch (const Error&) {
      fail(kNotOwner);
    }
    if (receipt.local_uid != uid || receipt.device_id != profile.device_id ||
        receipt.api_host != profile.api_host || receipt.api_port != profile.api_port) {
      fail(kNotOwner);
    }
    CollectorDefinition definition;
    try {
      definition = read_definition(paths_.collector_config, owner_);
    } catch (const MacAccountError&) {
      throw;
    } catch (const Error&) {
      fail(kNoLongerMatches);
    }
    // The configuration may have been edited since enrollment. Activation goes ahead only if it
    // still points to the profile's server and device and still takes its credentials from the
    // keychain service used here.
    if (definition.device_id != profile.device_id || definition.api_host != profile.api_host ||
        definition.api_port != profile.api_port || definition.access_proxy_required ||
        definition.credential_source != collector::CredentialSource::kMacosSystemKeychain ||
        definition.keychain_service != kAccountCollectorService) {
      fail(kNoLongerMatches);
    }
    return activate_and_report(std::move(receipt));
  }

  // Decides what a fresh installation may do, and prefers what is already there: an existing
  // profile or credential is reported and left alone. Only an account installer on a Mac with
  // neither gets as far as writing a profile.
  Json provision_locked() {
    AccountInstallerDefaults defaults;
    try {
      require_trusted_directory(directory_of(paths_.installer_defaults), owner_);
      defaults =
          AccountInstallerDefaults::from_json(read_public_json(paths_.installer_defaults, owner_));
    } catch (const Error&) {
      fail(kDefaultsInvalid);
    }
    Json out = Json::object();
    if (name_exists(paths_.account_server)) {
      AccountServerProfile profile = read_account_profile(paths_.account_server, owner_);
      out["status"] = "preserved_existing_profile";
      // Tells whether the kept profile names the installer's own server. A manual installer names
      // none, so the answer is then false.
      out["matches_installer"] = defaults.mode == "account" && defaults.api_host &&
                                 *defaults.api_host == profile.api_host &&
                                 defaults.api_port == profile.api_port;
      return out;
    }
    // There is no profile at this point, so a receipt has lost the record it must be compared
    // with.
    if (name_exists(paths_.network_membership)) fail(kMembershipNeedsRepair);
    // Ends before the collector configuration or the keychain is read, so neither has to be in
    // order for a manual setup.
    if (defaults.mode == "manual") {
      out["status"] = "manual_setup_required";
      return out;
    }
    CollectorDefinition current = read_definition(paths_.collector_config, owner_);
    if (current.keychain_service != kAccountCollectorService) fail(kNeedsMigration);
    collector::KeychainEnrollmentState state;
    try {
      state = options_.credentials->enrollment_state();
    } catch (const Error&) {
      fail(kCredentialStateUnavailable);
    }
    if (state == collector::KeychainEnrollmentState::kPresent) {
      out["status"] = "preserved_existing_collector";
      return out;
    }
    // The host can be dereferenced because validate() requires one in account mode. Any state
    // other than present still has to pass require_initial_empty() inside this call.
    configure_locked(*defaults.api_host, defaults.api_port);
    out["status"] = "account_sign_in_ready";
    return out;
  }

 private:
  // Announces a step just before it happens. A hook that throws is handled like a failure of that
  // step, since the calls stand inside the same try blocks.
  void step(std::string_view name) {
    if (options_.before_step) options_.before_step(name);
  }

  // Activation failing leaves valid credentials and a `configured` receipt:
  // finish_activation picks up from there without a new claim.
  NetworkMembershipReceipt activate_and_report(NetworkMembershipReceipt receipt) {
    try {
      step("activate");
      options_.activate();
      // Changed in memory only after activation has returned, and written right after. If the
      // write fails, the file still says "configured" and finish_activation() can run the step
      // again.
      receipt.activation_state = "reporting";
      step("mark-reporting");
      write_public_json(paths_.network_membership, receipt.to_json(), owner_);
    } catch (const std::exception&) {
      fail(kFinishActivation);
    }
    return receipt;
  }

  // Written before the grant is sent: once the appliance may have
  // registered the device id, nothing on this Mac may forget that it did.
  void write_claim_record(const AccountServerProfile& profile, int64_t uid) {
    // Recovery looks only at whether this file exists, not at its fields, so even a record it
    // could not parse would still trigger the cleanup.
    Json record = Json::object();
    record["schema_version"] = "varnholt-account-claim-v1";
    record["device_id"] = profile.device_id;
    record["local_uid"] = uid;
    require_trusted_directory(directory_of(paths_.claim_record), owner_);
    atomic_replace_file(paths_.claim_record, compact_json(record), 0600);
  }

  // Three cases: no record means nothing is open; a record beside a receipt means only the
  // deletion was missed; a record alone means the outcome of the claim is unknown and it is given
  // up.
  void settle_unfinished_claim() {
    if (!name_exists(paths_.claim_record)) return;
    if (name_exists(paths_.network_membership)) {
      // The run died after its receipt: the claim finished.
      ::unlink(paths_.claim_record.c_str());
      return;
    }
    abandon_claim();
  }

  // The claimed device id may be registered at the appliance, so it can
  // never be claimed again: take back what this Mac stored for it, and pin
  // a fresh device id so the person's next grant is for a new identity.
  // The record goes last, so a failure here is retried by the next run.
  void abandon_claim() {
    options_.credentials->discard_initial();
    // settle_unfinished_claim() comes here only when there is no receipt, so this covers
    // enroll_locked() failing while the receipt was being written.
    if (name_exists(paths_.network_membership)) {
      if (::unlink(paths_.network_membership.c_str()) != 0) {
        throw FileSystemError(errno, paths_.network_membership);
      }
    }
    AccountServerProfile profile = read_account_profile(paths_.account_server, owner_);
    // A retry after a partial failure simply draws another id, so running these steps twice does
    // no harm.
    profile.device_id = random_uuid4();
    write_public_json(paths_.account_server, profile.to_json(), owner_);
    // A record that is already gone is the wanted result, so ENOENT is not an error.
    if (::unlink(paths_.claim_record.c_str()) != 0 && errno != ENOENT) {
      throw FileSystemError(errno, paths_.claim_record);
    }
  }

  // Must stay declared before host_, whose initialiser reads it: members are built in the order of
  // declaration.
  Options options_;
  const platform::Host& host_;
  MacAccountPaths paths_;
  uid_t owner_ = 0;
};

MacAccountEnrollment::MacAccountEnrollment() : MacAccountEnrollment(Options{}) {}

MacAccountEnrollment::MacAccountEnrollment(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

AccountServerProfile MacAccountEnrollment::configure_server(const std::string& api_host,
                                                            int64_t api_port) {
  // The methods ending in _locked expect the lock to be held and old claims to be settled, so they
  // are reached through exclusive(). Capturing by reference is fine because the lambda has
  // finished before the call returns.
  return impl_->exclusive([&] { return impl_->configure_locked(api_host, api_port); });
}

NetworkMembershipReceipt MacAccountEnrollment::enroll(int64_t uid, const std::string& digest,
                                                      const Timestamp& now) {
  return impl_->exclusive([&] { return impl_->enroll_locked(uid, digest, now); });
}

NetworkMembershipReceipt MacAccountEnrollment::finish_activation(int64_t uid) {
  return impl_->exclusive([&] { return impl_->finish_locked(uid); });
}

// Holds a reference, so the enrollment object must outlive this one.
MacInstallerProvisioning::MacInstallerProvisioning(MacAccountEnrollment& enrollment)
    : enrollment_(enrollment) {}

Json MacInstallerProvisioning::provision() {
  auto& impl = *enrollment_.impl_;
  // Calls the inner method under a single lock. Going through configure_server() from inside would
  // open the lock file a second time, and flock would refuse that even within the same process.
  return impl.exclusive([&] { return impl.provision_locked(); });
}

}  // namespace varnholt::macos
