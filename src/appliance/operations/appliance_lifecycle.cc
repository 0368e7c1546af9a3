/*
 * Prepares an appliance installation for serving: it checks the directories, detection rules,
 * database schema, secrets and TLS material, then starts the runtime through a supplied composer.
 * Every check reports refusal by throwing, so a caller that gets a result back has passed them
 * all. preflight() runs the checks in order, and both health() and prepare_runtime() build on it.
 * prepare_runtime() takes an encrypted backup before a schema upgrade, and restores it if anything
 * later in the start fails. Two pieces of state outlive a start: a row in appliance_state that
 * health() reads back, and a file naming the last upgrade that was rolled back, which stops
 * managed restarts from repeating it.
 */
#include "appliance/operations/appliance_lifecycle.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/data/schema.h"
#include "appliance/data/secrets.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_names.h"
#include "appliance/identity/passkey.h"
#include "appliance/operations/diagnostics.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "base/unicode.h"

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

// Throws the one exception type that prepare_runtime() passes on with its message intact; other
// exceptions raised while it composes the runtime are replaced by a general message. Text given
// here therefore reaches the caller, so it names the problem without paths or system error
// details.
[[noreturn]] void fail(const std::string& message) {
  throw AppliancePreflightError(message);
}

// Without a given time the current UTC time is used. A given time must carry an offset, since a
// bare local time could shift the certificate validity check by hours; it is then converted to
// UTC.
Timestamp resolve_now(const std::optional<Timestamp>& now) {
  if (!now) return Timestamp::now_utc();
  if (!now->has_offset()) throw ValueError("appliance lifecycle timestamps must be timezone-aware");
  return now->to_utc();
}

// Keeps the order of the migration table. prepare_runtime() compares this list as a whole with the
// versions applied in the database, so order counts as well as content.
std::vector<int64_t> supported_versions() {
  std::vector<int64_t> versions;
  for (const Migration& migration : standalone_migrations()) versions.push_back(migration.version);
  return versions;
}

// A directory of the layout: created 0700 when missing (mode set explicitly,
// whatever the umask), then checked on a descriptor that cannot be swapped.
void prepare_directory(const std::string& directory) {
  std::string current;
  for (const auto& part : fs::path(directory)) {
    // Builds the path one component at a time, so "/srv/box/data" is tried as "/srv", "/srv/box"
    // and "/srv/box/data". Missing parents are thus created with mode 0700 too, while existing
    // parents keep the mode they have.
    current = current.empty() ? part.string() : (fs::path(current) / part).string();
    if (part == "/") continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      if (::chmod(current.c_str(), 0700) != 0) fail("appliance directory is unavailable");
    } else if (errno != EEXIST) {
      // EEXIST says only that something has this name, perhaps a file or a link, so it is let
      // through here and the open below decides about the last component.
      fail("appliance directory is unavailable");
    }
  }
  // O_NOFOLLOW covers the last component only; links higher up in the path are still followed. A
  // link or a non-directory in last place shows up as ELOOP or ENOTDIR, which gets its own
  // message.
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) fail("appliance path is not a trusted directory");
    fail("appliance directory is unavailable");
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail("appliance directory is unavailable");
  if (!S_ISDIR(info.st_mode)) fail("appliance path is not a trusted directory");
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is refused just like 0750. The
  // mode of an existing directory is not corrected, only reported.
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    fail("appliance directories must be owned by the runtime user with mode 0700");
  }
}

// Host names compare folded, without a trailing dot.
std::string fold_host(std::string_view host) {
  // Removes a single dot, so "Admin.Example." becomes "admin.example" while "." becomes empty.
  // Callers that need a host must check for emptiness after folding.
  std::string folded = case_fold(host);
  if (!folded.empty() && folded.back() == '.') folded.pop_back();
  return folded;
}

// The parts of the administrator origin that are compared with the listener, the RP ID and the
// certificate. The port stays 443 when the origin names none.
struct Origin {
  std::string host;  // folded, IPv6 without brackets
  int64_t port = 443;
};

Origin parse_origin(const std::string& origin) {
  constexpr const char* kInvalid = "administrator origin must be one exact HTTPS origin";
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string::npos || fold_host(origin.substr(0, scheme_end)) != "https") {
    fail(kInvalid);
  }
  const std::string rest = origin.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authority_end);
  const std::string tail = authority_end == std::string::npos ? "" : rest.substr(authority_end);
  // A lone slash is the same origin and is tolerated; a longer path, a query or a fragment is not.
  if (!tail.empty() && tail != "/") fail(kInvalid);
  // An "@" would mean user information before the host, and the text ahead of it could be mistaken
  // for the host.
  if (authority.empty() || authority.find('@') != std::string::npos) fail(kInvalid);
  std::string host;
  std::string port_text;
  // An IPv6 literal needs brackets because its own colons would clash with the port separator.
  // "[::1]:8443" gives host "::1" and port text "8443"; anything but a colon after the bracket is
  // refused.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) fail(kInvalid);
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') fail(kInvalid);
      port_text = after.substr(1);
      if (port_text.empty()) fail(kInvalid);
    }
  } else {
    // Splitting at the first colon also rejects IPv6 without brackets: "::1" leaves an empty host,
    // and "fe80::1" leaves ":1" as the port, which fails the digit check.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) fail(kInvalid);
    }
  }
  if (host.empty()) fail(kInvalid);
  Origin out;
  out.host = fold_host(host);
  if (!port_text.empty()) {
    // At most five digits get through, so std::stoll can neither throw nor overflow. The range
    // check after it catches what remains, such as 0 or 99999.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      fail(kInvalid);
    }
    out.port = std::stoll(port_text);
    if (out.port < 1 || out.port > 65535) fail(kInvalid);
  }
  // Checked again after folding, because a host of "." is not empty until its dot has been
  // removed.
  if (out.host.empty()) fail(kInvalid);
  return out;
}

// Turns an OpenSSL free function into a deleter type without state, so the pointers below release
// their object on every exit, including the exceptions thrown by fail().
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;

// The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time, which
// would make a missing date look valid. timegm reads the fields as UTC, whatever the local time
// zone, and the result is scaled from seconds to microseconds.
Timestamp asn1_time(const ASN1_TIME* time) {
  struct tm parts = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    fail("TLS certificate or private key is invalid");
  }
  return Timestamp::from_utc_micros(static_cast<int64_t>(timegm(&parts)) * 1'000'000);
}

// Encodes algorithm, parameters and key bits together, so equal strings mean the same public key.
// i2d_PUBKEY allocates the buffer when given a null pointer, hence the OPENSSL_free after copying.
// Failure gives an empty string, which the caller must not treat as a match.
std::string der_public_key(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int length = i2d_PUBKEY(key, &out);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return der;
}

// Looks only at the subject alternative names; the common name is not consulted. Names are
// compared whole, so an entry "*.example.com" does not cover "admin.example.com". The host must
// already be folded, as parse_origin() leaves it.
bool certificate_names_host(X509* certificate, const std::string& host) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  unsigned char address[16];
  int address_length = 0;
  // An address is compared in binary form, so "::1" and "0:0:0:0:0:0:0:1" are the same host. The
  // length stays 0 for a DNS name and then selects the kind of entry that may match.
  if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
    address_length = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
    address_length = 16;
  }
  bool matched = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (address_length > 0) {
      // The length is compared first, so memcmp reads neither past a short entry nor into the
      // unset part of the buffer when the host is IPv4.
      if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == address_length &&
          std::memcmp(ASN1_STRING_get0_data(name->d.iPAddress), address,
                      static_cast<size_t>(address_length)) == 0) {
        matched = true;
      }
    } else if (name->type == GEN_DNS) {
      // Built from the stored length rather than up to a zero byte, so an entry with an embedded
      // zero keeps its whole text and cannot pass as its own first part.
      std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                      static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
      matched = is_valid_utf8(dns) && fold_host(dns) == host;
    }
  }
  // The list was allocated for this call and must be freed here, which is why the loop ends
  // through its condition instead of returning at the first match.
  GENERAL_NAMES_free(names);
  return matched;
}

// Checks the key strength and names the key in one step, giving for example "RSA-2048" or
// "EC-secp256r1". Key types other than RSA and EC are refused, even when OpenSSL could load them.
std::string key_algorithm(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  const int bits = EVP_PKEY_get_bits(key);
  if (type == EVP_PKEY_RSA) {
    if (bits < 2048) fail("TLS RSA private key is too small");
    return "RSA-" + std::to_string(bits);
  }
  if (type == EVP_PKEY_EC) {
    if (bits < 256) fail("TLS elliptic-curve private key is too small");
    char group[80] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                       &length) != 1) {
      fail("TLS private key algorithm is unsupported");
    }
    std::string name(group, length);
    // The SEC 2 name, as X.509 tooling reports the NIST P-256 curve.
    if (name == "prime256v1") name = "secp256r1";
    return "EC-" + name;
  }
  fail("TLS private key algorithm is unsupported");
}

// The RFC 2253 form lists the name parts separated by commas, last part first. The memory belongs
// to the BIO, so the text is copied into the returned string before the BIO is freed.
std::string subject_text(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    fail("TLS certificate or private key is invalid");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Takes the place of OpenSSL's default callback, which would ask for a passphrase on the terminal
// and could hang a service. An encrypted key simply fails to load.
int no_password(char*, int, int, void*) {
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

AppliancePaths AppliancePaths::from_root(const std::string& root) {
  std::string expanded = root;
  // Only "~" alone or before a slash is expanded: with HOME set to "/home/op", "~/box" becomes
  // "/home/op/box". "~other/box", or any tilde while HOME is unset or empty, stays literal and is
  // taken as a directory name.
  if (expanded == "~" || expanded.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') expanded = std::string(home) + expanded.substr(1);
  }
  // A relative root is taken from the current directory, and ".." is resolved in the text alone,
  // without following links. Trailing slashes are removed next, except that "/" survives for
  // prepare_layout() to refuse.
  fs::path absolute = fs::absolute(fs::path(expanded)).lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  AppliancePaths paths;
  paths.root = text;
  const fs::path base(text);
  paths.data_directory = (base / "data").string();
  paths.database = (base / "data" / "varnholt.db").string();
  paths.secrets_directory = (base / "secrets").string();
  paths.backup_directory = (base / "backups").string();
  return paths;
}

void ApplianceLaunchConfig::validate() {
  if (ingress_mode != "direct" && ingress_mode != "cloudflare-tunnel") {
    throw ValueError("unsupported standalone ingress mode");
  }
  // The comparison is literal, so "localhost" and "::1" are refused as well. Tunnel traffic
  // arrives locally, and a wider address would open a way in beside the tunnel.
  if (ingress_mode == "cloudflare-tunnel" && host != "127.0.0.1") {
    throw ValueError("Cloudflare Tunnel ingress requires --host 127.0.0.1");
  }
  // Changes the config itself: later users of the field see the normalized domain, so validate()
  // has to run before the field is read.
  if (network_base_domain) network_base_domain = identity::normalize_domain(*network_base_domain);
}

Json TlsPreflight::to_json() const {
  Json out = Json::object();
  out["hostname"] = hostname;
  out["certificate_subject"] = certificate_subject;
  out["not_before"] = not_before.iso_text();
  out["not_after"] = not_after.iso_text();
  out["key_algorithm"] = key_algorithm;
  out["identity_valid"] = identity_valid;
  out["days_until_expiry"] = days_until_expiry;
  out["renewal_status"] = renewal_status;
  out["browser_trust_verified"] = browser_trust_verified;
  return out;
}

Json SchemaPreflight::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["applied_versions"] = applied_versions;
  out["supported_versions"] = supported_versions;
  out["tenant_count"] = tenant_count;
  return with_sorted_keys(out);
}

Json ApplianceStartupReport::to_json() const {
  Json out = Json::object();
  out["application_version"] = application_version;
  out["schema_state"] = schema_state;
  out["schema_versions_before"] = schema_versions_before;
  out["schema_versions_after"] = schema_versions_after;
  // Written as null when the start made no upgrade backup, so the key is present in every report.
  out["rollback_backup_filename"] =
      rollback_backup_filename ? Json(*rollback_backup_filename) : Json(nullptr);
  out["tls"] = tls.to_json();
  return with_sorted_keys(out);
}

// Uses lstat, so a symbolic link is refused even when it points to a proper file. The mode is not
// examined here; require_private_file() adds that.
void require_regular_file(const std::string& path, const std::string& label) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) fail(label + " is unavailable");
  if (!S_ISREG(info.st_mode)) fail(label + " is not a trusted regular file");
  if (info.st_uid != ::geteuid()) fail(label + " is not owned by the runtime user");
}

void require_private_file(const std::string& path, const std::string& label) {
  require_regular_file(path, label);
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) fail(label + " is unavailable");
  // The mode must be exactly 0600: a stricter 0400 is refused along with anything open to group or
  // others.
  if ((info.st_mode & 07777) != 0600) fail(label + " must use mode 0600");
}

namespace {

// Reads a checked file through a descriptor that is checked again, so the
// bytes parsed are those of the file that passed the checks.
std::string read_checked(const std::string& path, const std::string& label, bool private_file) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path has become a FIFO since the
  // earlier check; the fstat below then refuses it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail(label + " is unavailable");
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail(label + " is unavailable");
  if (!S_ISREG(info.st_mode)) fail(label + " is not a trusted regular file");
  if (info.st_uid != ::geteuid()) fail(label + " is not owned by the runtime user");
  // The certificate is public and passes false here, so it may be readable by others; the key must
  // stay at 0600.
  if (private_file && (info.st_mode & 07777) != 0600) fail(label + " must use mode 0600");
  if (info.st_size < 1 || info.st_size > 1048576) fail(label + " size is invalid");
  try {
    std::string bytes = read_descriptor(fd, path, 1048576);
    // The file may have shrunk since fstat, so an empty result is refused here too. The size limit
    // is likewise handed to the read instead of relying on the earlier size.
    if (bytes.empty()) fail(label + " size is invalid");
    return bytes;
  } catch (const ValueError&) {
    fail(label + " size is invalid");
  } catch (const OsError&) {
    fail(label + " is unavailable");
  }
}

}  // namespace

// Compares the configuration values first and opens files only once they agree. After that come
// the validity period, host name, usage, key match and key strength, and last a trial load, so a
// failure names the first condition that does not hold.
TlsPreflight validate_tls(const ApplianceLaunchConfig& config, const Timestamp& now) {
  if (config.port < 1 || config.port > 65535) fail("standalone TLS port is invalid");
  const Origin origin = parse_origin(config.admin_origin);
  if (config.ingress_mode == "cloudflare-tunnel") {
    if (origin.port != 443)
      fail("Cloudflare Tunnel administrator origin must use public HTTPS port 443");
  } else if (origin.port != config.port) {
    fail("administrator origin port does not match the listener");
  }
  // Stricter than WebAuthn, which also permits a parent domain: RP ID "example.com" is refused for
  // host "admin.example.com".
  if (fold_host(config.rp_id) != origin.host) {
    fail("WebAuthn RP ID must exactly match the administrator host");
  }
  require_regular_file(config.tls_certificate, "TLS certificate");
  require_private_file(config.tls_private_key, "TLS private key");
  const std::string certificate_pem =
      read_checked(config.tls_certificate, "TLS certificate", false);
  std::string key_pem = read_checked(config.tls_private_key, "TLS private key", true);

  X509Ptr certificate;
  KeyPtr key;
  {
    BioPtr bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    // Reads only the first certificate in the file, which must therefore be the server's own. Any
    // intermediates after it are picked up by the chain load further down.
    if (bio) certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (key_bio) key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));
    // Wipes the key text before the result is examined, so it is cleared when parsing failed as
    // well. OPENSSL_cleanse is used because a plain memset on a buffer no longer read may be
    // optimized away.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
  }
  if (!certificate || !key) fail("TLS certificate or private key is invalid");

  TlsPreflight tls;
  tls.hostname = origin.host;
  tls.not_before = asn1_time(X509_get0_notBefore(certificate.get()));
  tls.not_after = asn1_time(X509_get0_notAfter(certificate.get()));
  // The start of the period is included and its end is not: at the exact not_after moment the
  // certificate already counts as expired.
  if (!(tls.not_before <= now && now < tls.not_after))
    fail("TLS certificate is not currently valid");
  if (!certificate_names_host(certificate.get(), origin.host)) {
    fail("TLS certificate does not match the administrator host");
  }
  // A certificate without the extended key usage extension is not restricted and passes. It is
  // refused only when the extension is present and does not list server authentication.
  if ((X509_get_extension_flags(certificate.get()) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(certificate.get()) & XKU_SSL_SERVER) == 0) {
    fail("TLS certificate is not valid for server authentication");
  }
  // This pointer is borrowed from the certificate and must not be freed.
  EVP_PKEY* certificate_key = X509_get0_pubkey(certificate.get());
  const std::string certificate_spki = certificate_key ? der_public_key(certificate_key) : "";
  // The test for empty keeps two failed encodings from comparing as equal keys.
  if (certificate_spki.empty() || certificate_spki != der_public_key(key.get())) {
    fail("TLS private key does not match the certificate");
  }
  tls.key_algorithm = key_algorithm(key.get());
  {
    // A rehearsal in a context that is thrown away, with TLS 1.2 as the minimum. It finds problems
    // that parsing alone does not, such as a broken intermediate in the chain file. The key comes
    // from memory, so its file is not read again.
    CtxPtr context(SSL_CTX_new(TLS_server_method()));
    const bool loaded =
        context && SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
        SSL_CTX_use_certificate_chain_file(context.get(), config.tls_certificate.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1 &&
        SSL_CTX_check_private_key(context.get()) == 1;
    if (!loaded) fail("TLS material cannot be loaded by the server");
  }
  tls.certificate_subject = subject_text(certificate.get());
  const int64_t remaining = tls.not_after.utc_micros() - now.utc_micros();
  // Whole days, rounded down: 36 hours left gives 1, and anything under a day gives 0.
  tls.days_until_expiry = std::max<int64_t>(0, remaining / (int64_t{86400} * 1'000'000));
  // Decided on the exact remaining time, not on the rounded days. Exactly 30 days is
  // "renewal_due", while 30 days and one second is "valid" although both report 30 days.
  tls.renewal_status = remaining <= int64_t{30} * 86400 * 1'000'000 ? "renewal_due" : "valid";
  tls.identity_valid = true;
  // The checks above do not follow the chain to a trusted root, so a self-signed certificate can
  // pass, and the report says that browser trust is unproven.
  tls.browser_trust_verified = false;
  return tls;
}

// Classifies the database without changing its contents: "clean_install" without a file,
// "upgrade_required" when known migrations are outstanding, otherwise "current". A damaged
// database or an unknown history throws. accept_newer_ledger admits migrations beyond those of
// this release, which rollback_upgrade() needs.
SchemaPreflight inspect_schema(const std::string& path, bool accept_newer_ledger) {
  SchemaPreflight schema;
  schema.supported_versions = supported_versions();
  struct stat info;
  // Only a file that does not exist counts as a clean install. Other errors, such as a denied
  // lookup, go on to the check below and fail there; otherwise an existing database could be taken
  // for a new installation.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    schema.state = "clean_install";
    return schema;
  }
  require_private_file(path, "appliance database");
  std::vector<std::pair<int64_t, std::string>> ledger;
  try {
    sqlite::Connection::Options options;
    // A file that disappears after the check must not be replaced by a new, empty database.
    options.create = false;
    options.no_follow = true;
    sqlite::Connection connection(path, options);
    // Makes SQLite refuse writes on this connection, so the inspection cannot alter the data.
    connection.execute("PRAGMA query_only = ON");
    {
      sqlite::Statement check = connection.prepare("PRAGMA integrity_check");
      // A sound database gives exactly one row, "ok". No row, another text or a second row all
      // count as damage.
      if (!check.step() || check.text(0) != "ok" || check.step()) {
        fail("appliance database integrity check failed");
      }
    }
    if (connection.prepare("PRAGMA foreign_key_check").step()) {
      fail("appliance database foreign keys are invalid");
    }
    sqlite::Statement rows =
        connection.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
    while (rows.step()) ledger.emplace_back(rows.integer(0), rows.text(1));
    sqlite::Statement tenants = connection.prepare("SELECT count(*) FROM tenants");
    tenants.step();
    schema.tenant_count = tenants.integer(0);
  } catch (const sqlite::SqliteError&) {
    fail("appliance schema ledger is unavailable");
  }
  const std::vector<Migration>& known = standalone_migrations();
  // The ledger must be a non-empty beginning of the known migrations, matching in version and
  // name. With 1, 2, 3 known, a ledger of 1, 2 needs an upgrade, 1, 2, 3 is current, and 1, 3 is
  // refused. A ledger of 1, 2, 3, 4 is refused too, unless newer ledgers are accepted.
  bool supported = !ledger.empty() && (ledger.size() <= known.size() || accept_newer_ledger);
  for (size_t i = 0; supported && i < std::min(ledger.size(), known.size()); ++i) {
    supported = ledger[i].first == known[i].version && ledger[i].second == known[i].name;
  }
  if (!supported) fail("appliance schema ledger is unsupported");
  if (schema.tenant_count > 200) fail("standalone database exceeds the 200-network limit");
  for (const auto& entry : ledger) schema.applied_versions.push_back(entry.first);
  schema.state = ledger.size() >= known.size() ? "current" : "upgrade_required";
  return schema;
}

// ---------------------------------------------------------------------------

StandaloneApplianceLifecycle::StandaloneApplianceLifecycle(ApplianceLaunchConfig config,
                                                           RuntimeComposer composer)
    : config_(std::move(config)), composer_(std::move(composer)) {
  // Runs on the stored copy, so the normalized domain lands in config_. A ValueError thrown here
  // means that no lifecycle object exists with an unsupported configuration.
  config_.validate();
  paths_ = AppliancePaths::from_root(config_.root);
}

void StandaloneApplianceLifecycle::prepare_layout() const {
  // Refused before anything is created, since the data, secrets and backup directories would
  // otherwise land at the top of the filesystem.
  if (paths_.root == "/") fail("appliance root cannot be the filesystem root");
  for (const std::string* directory : {&paths_.root, &paths_.data_directory,
                                       &paths_.secrets_directory, &paths_.backup_directory}) {
    prepare_directory(*directory);
  }
}

// Only reads: unlike the layout directories, this one is never created. Others may read it, so
// 0755 is fine, but write permission for group or others is refused because it would let them
// change the detection rules.
void StandaloneApplianceLifecycle::check_rule_directory() const {
  const std::string& directory = config_.rules_directory;
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fail("rule directory is unavailable");
  struct stat link_info;
  struct stat info;
  // The open above follows a link, so fstat describes the link's target. The separate lstat on the
  // path is what reveals that the directory was reached through a link.
  if (::lstat(directory.c_str(), &link_info) != 0 || ::fstat(fd.get(), &info) != 0) {
    fail("rule directory is unavailable");
  }
  if (S_ISLNK(link_info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022) != 0) {
    fail("rule directory is not a trusted directory");
  }
  std::vector<std::string> rules;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) fail("rule directory is unavailable");
    while (dirent* item = ::readdir(listing.get())) {
      std::string name(item->d_name);
      // The length test skips a file named just ".yml". Names ending in ".yaml" and the contents
      // of subdirectories are not counted either.
      if (name.size() > 4 && name.ends_with(".yml")) rules.push_back(name);
    }
  }
  if (rules.empty()) fail("rule directory contains no detection rules");
  // One unsuitable rule stops the start; it is not skipped, so detection never runs silently with
  // fewer rules than were installed.
  for (const std::string& name : rules) {
    const std::string path = (fs::path(directory) / name).string();
    struct stat rule;
    if (::lstat(path.c_str(), &rule) != 0) fail("detection rule is unavailable");
    if (!S_ISREG(rule.st_mode) || rule.st_uid != ::geteuid() || (rule.st_mode & 022) != 0) {
      fail("detection rule is not a trusted file");
    }
    // Opened only to prove that it can be read: a rule with mode 0200 passes the checks above but
    // fails here. The descriptor closes at the end of each round.
    FileDescriptor readable(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!readable.valid()) fail("detection rule is unavailable");
  }
}

namespace {

// In the data directory, beside the database it describes.
constexpr const char* kFailedUpgradeRecord = "failed-upgrade.json";

// Which upgrade failed: this release, from these applied versions.
std::string failed_upgrade_key(const std::vector<int64_t>& applied_versions) {
  // Canonical JSON makes equal upgrades give equal text, so keys can be compared as strings.
  // Another release, or other applied versions, gives a different key, and a managed start may
  // then try again.
  Json key = Json::object();
  key["application_version"] = kRuntimeVersion;
  key["schema_versions"] = applied_versions;
  return canonical_ascii_json(key);
}

// The recorded key, or empty when there is none or it cannot be read (a
// record that cannot be read never blocks a start).
std::string read_failed_upgrade(const std::string& path) {
  try {
    return read_whole_file(path);
  } catch (const Error&) {
    return {};
  }
}

// Holds one record at a time: a later failure replaces the earlier one. The file is replaced
// atomically, so a crash does not leave half a key behind.
void remember_failed_upgrade(const std::string& path, const std::string& key) {
  try {
    atomic_replace_file(path, key, 0600);
  } catch (const Error&) {
    // The rollback itself succeeded; without the record a managed restart
    // only retries, as it did before the record existed.
  }
}

// Best effort: a record left behind blocks only managed starts of an
// upgrade that has by then succeeded, which no longer needs one.
void forget_failed_upgrade(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace

// The layout comes first because the database and secrets are looked up inside it. Missing
// directories are created even when the caller only asked for health().
std::pair<SchemaPreflight, TlsPreflight> StandaloneApplianceLifecycle::preflight(
    const std::optional<Timestamp>& now_given) const {
  const Timestamp now = resolve_now(now_given);
  prepare_layout();
  check_rule_directory();
  SchemaPreflight schema = inspect_schema(paths_.database);
  if (schema.state != "clean_install") {
    // The loaded bundle is dropped; the call only proves that an existing database still has its
    // secrets. A clean install has none to prove yet, so the step is skipped there.
    StandaloneSecretBundle::load_existing(paths_.secrets_directory);
  }
  TlsPreflight tls = validate_tls(config_, now);
  return {std::move(schema), std::move(tls)};
}

Json StandaloneApplianceLifecycle::health(const std::optional<Timestamp>& now) const {
  // A failed check leaves health() as an exception and is not turned into a "degraded" answer.
  auto [schema, tls] = preflight(resolve_now(now));
  Json answer = Json::object();
  // Returns before anything opens the database, since there is none yet. The certificate is still
  // reported, because preflight() has already checked it.
  if (schema.state == "clean_install") {
    answer["status"] = "installation_required";
    answer["application_version"] = kRuntimeVersion;
    answer["schema_state"] = schema.state;
    answer["tls"] = tls.to_json();
    answer["last_startup_status"] = nullptr;
    answer["rollback_available"] = false;
    answer["diagnostics"] = nullptr;
    return answer;
  }
  const StandaloneSecretBundle secrets =
      StandaloneSecretBundle::load_existing(paths_.secrets_directory);
  StandaloneDatabase database(paths_.database, StandaloneSettings().busy_timeout_ms);
  const StandaloneBackupService backups(database, secrets, paths_.backup_directory,
                                        config_.backup_retention_count);
  // The report has already decrypted and checked every artifact; whether
  // the last start's rollback backup is among them is read from it.
  const OperatorDiagnostics diagnostics = StandaloneDiagnosticsService(database, backups).collect();
  Json last_startup = nullptr;
  bool rollback_available = false;
  try {
    sqlite::Connection connection = database.connect();
    sqlite::Statement record = connection.prepare(
        "SELECT value_json FROM appliance_state WHERE state_key = 'last_startup_preflight'");
    if (record.step()) {
      const Json startup = Json::parse(record.text(0));
      // The default for a missing key makes an incomplete record compare as not ready instead of
      // throwing.
      if (startup.is_object() && startup.value("status", Json()) == "ready") {
        last_startup = "ready";
        const Json filename = startup.value("rollback_backup_filename", Json());
        if (filename.is_string()) {
          // Having made a backup is not enough: the file must still be among the verified ones, so
          // a deleted or damaged backup reports false.
          for (const BackupInventoryEntry& entry : diagnostics.verified) {
            rollback_available = rollback_available || entry.filename == filename;
          }
        }
      }
    }
  } catch (const Error&) {
    // A refused or unreadable database leaves the start unknown; the
    // diagnostics say why.
    last_startup = nullptr;
    rollback_available = false;
  } catch (const Json::exception&) {
    // JSON errors are caught separately from the program's own Error type. Both values are reset
    // because the exception may come after "ready" was already set.
    last_startup = nullptr;
    rollback_available = false;
  }
  // All four conditions must hold. A certificate with 30 days or less left is enough for
  // "degraded", even when everything else works.
  const bool healthy = schema.state == "current" && diagnostics.status == "healthy" &&
                       last_startup == "ready" && tls.renewal_status == "valid";
  answer["status"] = healthy ? "healthy" : "degraded";
  answer["application_version"] = kRuntimeVersion;
  answer["schema_state"] = schema.state;
  answer["schema_versions"] = schema.applied_versions;
  answer["tls"] = tls.to_json();
  answer["last_startup_status"] = last_startup;
  answer["rollback_available"] = rollback_available;
  answer["diagnostics"] = diagnostics.to_json();
  return answer;
}

// Runs preflight, backs up when an upgrade is due, lets the composer build the runtime, confirms
// the resulting schema and records success. The last step is an optional bootstrap token. A
// failure after the backup closes the runtime and restores the old database before the exception
// leaves.
PreparedAppliance StandaloneApplianceLifecycle::prepare_runtime(
    const std::optional<Timestamp>& now_given, bool issue_bootstrap_token,
    bool managed_service) const {
  const Timestamp now = resolve_now(now_given);
  auto [schema, tls] = preflight(now);
  const std::string failure_record = paths_.data_directory + "/" + kFailedUpgradeRecord;
  // Taken from the versions before the upgrade. A restored database has these versions again, so
  // the next managed start computes the same key and recognizes the failure.
  const std::string failed_from = failed_upgrade_key(schema.applied_versions);
  StandaloneSettings settings = StandaloneSettings::from_environment();
  // The launch configuration overrides what the environment supplied for these three fields, so
  // validation has to wait until they are set.
  settings.database_path = paths_.database;
  settings.network_base_domain = config_.network_base_domain;
  settings.ingress_mode = config_.ingress_mode;
  settings.validate();

  std::optional<std::string> rollback_filename;
  if (schema.state == "upgrade_required") {
    // preflight() has already refused more than 200 networks; what this adds is that a database
    // without any network is not upgraded.
    if (schema.tenant_count < 1 || schema.tenant_count > 200) {
      fail("upgrade requires between 1 and 200 configured networks");
    }
    StandaloneSecretBundle secrets =
        StandaloneSecretBundle::load_existing(paths_.secrets_directory);
    StandaloneDatabase database(paths_.database, static_cast<int>(settings.busy_timeout_ms));
    // Stands before the backup, so a service manager that keeps restarting does not make a new
    // backup each time. A start by hand skips the test and may retry.
    if (managed_service && read_failed_upgrade(failure_record) == failed_from) {
      fail(
          "the automatic upgrade from this schema already failed and was rolled back; run "
          "standalone-appliance serve once by hand to retry it");
    }
    StandaloneBackupService backups(database, secrets, paths_.backup_directory, 1000);
    // Must come before the composer runs, while the old schema is still in place. A set filename
    // also tells the catch block that there is something to restore.
    rollback_filename = backups.create_backup(std::nullopt, now).filename;
  }

  // Declared outside the try block so that the catch block can still reach and close a runtime
  // that was already composed.
  PreparedAppliance prepared;
  prepared.paths = paths_;
  try {
    if (!composer_) throw Error("no runtime composition is configured");
    RuntimeCompositionRequest request;
    request.settings = settings;
    request.rules_directory = config_.rules_directory;
    request.secret_directory = paths_.secrets_directory;
    request.admin_origin = config_.admin_origin;
    request.rp_id = config_.rp_id;
    request.worker_interval_seconds = config_.worker_interval_seconds;
    prepared.runtime = composer_(request);

    StandaloneDatabase database(paths_.database, static_cast<int>(settings.busy_timeout_ms));
    const std::vector<int64_t> after = database.applied_versions();
    // Compares the complete lists, so a missing, extra or reordered version fails. The exception
    // goes to the catch block below, which restores the backup if this was an upgrade.
    if (after != supported_versions()) fail("runtime schema did not converge to this release");

    prepared.report.schema_state = schema.state;
    prepared.report.schema_versions_before = schema.applied_versions;
    prepared.report.schema_versions_after = after;
    prepared.report.rollback_backup_filename = rollback_filename;
    prepared.report.tls = tls;

    Json record = Json::object();
    record["application_version"] = kRuntimeVersion;
    record["schema_state"] = schema.state;
    record["schema_versions_before"] = schema.applied_versions;
    record["schema_versions_after"] = after;
    record["rollback_backup_filename"] =
        rollback_filename ? Json(*rollback_filename) : Json(nullptr);
    record["status"] = "ready";
    {
      // Each start overwrites the same row, which health() later reads for the startup status and
      // the backup name. It is written only once the schema has been confirmed, so "ready" is not
      // stored for a failed composition.
      sqlite::Connection connection = database.connect();
      connection
          .prepare(
              "INSERT OR REPLACE INTO appliance_state (state_key, value_json, updated_at) "
              "VALUES ('last_startup_preflight', ?1, ?2)")
          .bind(1, canonical_ascii_json(record))
          .bind(2, now.utc_text())
          .run();
    }

    // Cleared only after the ready row is stored. If the token step below then fails during an
    // upgrade, the catch block restores the backup and writes the record again.
    forget_failed_upgrade(failure_record);

    if (issue_bootstrap_token) {
      StandaloneSecretBundle secrets =
          StandaloneSecretBundle::load_existing(paths_.secrets_directory);
      StandaloneAuditLog audit(database, secrets.audit_key().view());
      identity::HumanIdentityService identity(
          database,
          std::make_shared<identity::WebAuthnPasskeyAdapter>(config_.rp_id, "Varnholt Standalone",
                                                             config_.admin_origin),
          secrets.session_pepper().view(), secrets.recovery_pepper().view(), &audit);
      // Once an identity is configured no token is issued and the field stays empty. Otherwise
      // earlier unused tokens are revoked first; in the opposite order the new token could be
      // revoked along with them.
      if (!identity.bootstrap_status().configured) {
        identity.revoke_unused_bootstrap_tokens(now);
        prepared.bootstrap_token =
            identity.issue_bootstrap_token(now, static_cast<int>(config_.bootstrap_ttl_seconds));
      }
    }
    return prepared;
  } catch (const std::exception& error) {
    // The runtime has to be closed before the restore, because it may still be using the database
    // that is about to be replaced.
    if (prepared.runtime) {
      prepared.runtime->close();
      prepared.runtime.reset();
    }
    // Without an upgrade there is no backup, and the database stays as the failed start left it.
    if (rollback_filename) {
      try {
        StandaloneSecretBundle secrets =
            StandaloneSecretBundle::load_existing(paths_.secrets_directory);
        StandaloneDatabase database(paths_.database, static_cast<int>(settings.busy_timeout_ms));
        StandaloneBackupService backups(database, secrets, paths_.backup_directory, 1000);
        backups.restore_backup(*rollback_filename, now);
      } catch (const std::exception&) {
        // Replaces the original error, since a database that is neither upgraded nor restored is
        // the more urgent news. The failure record is not written in this case.
        fail("upgrade failed and the encrypted rollback could not be restored");
      }
      // Written only after the restore succeeded, so the record always refers to a database that
      // is back on its old schema.
      remember_failed_upgrade(failure_record, failed_from);
    }
    // The inner try block is finished by now, so the bare throw passes on the original exception
    // with its type and message. Other exceptions get the general text.
    if (dynamic_cast<const AppliancePreflightError*>(&error)) throw;
    fail("appliance runtime preparation failed");
  }
}

RestoreResult StandaloneApplianceLifecycle::rollback_upgrade(
    const std::string& backup_filename, const std::optional<Timestamp>& now_given) const {
  const Timestamp now = resolve_now(now_given);
  // Neither the rules nor the TLS files are checked here, so a rollback still works when one of
  // those is what broke the newer release.
  prepare_layout();
  // The live database may hold the migrations of the newer release that is
  // being rolled back; the backup it is replaced with is what gets checked.
  if (inspect_schema(paths_.database, true).state == "clean_install") {
    fail("there is no appliance database to roll back");
  }
  StandaloneSecretBundle secrets = StandaloneSecretBundle::load_existing(paths_.secrets_directory);
  StandaloneDatabase database(paths_.database, StandaloneSettings().busy_timeout_ms);
  StandaloneBackupService backups(database, secrets, paths_.backup_directory,
                                  config_.backup_retention_count);
  // The restore replaces the live database, so changes made since the backup are lost. The caller
  // must make sure that no runtime is using it.
  return backups.restore_backup(backup_filename, now);
}

int StandaloneApplianceLifecycle::revoke_pending_bootstrap_tokens(
    const std::optional<Timestamp>& now_given) const {
  const Timestamp now = resolve_now(now_given);
  prepare_layout();
  // Nothing to revoke before installation, hence 0. This stands outside the try block so that a
  // schema problem keeps its own message.
  if (inspect_schema(paths_.database).state == "clean_install") return 0;
  try {
    StandaloneDatabase database(paths_.database, StandaloneSettings().busy_timeout_ms);
    sqlite::Connection connection = database.connect();
    sqlite::Transaction transaction(connection);
    // Touches only tokens that are neither used nor revoked, so earlier revocation times are kept
    // and a second call returns 0.
    connection
        .prepare(
            "UPDATE bootstrap_tokens SET revoked_at = ?1 "
            "WHERE used_at IS NULL AND revoked_at IS NULL")
        .bind(1, now.utc_text())
        .run();
    // SQLite reports the rows changed by the latest write on this connection, so the count is read
    // before anything else is written.
    const int64_t revoked = connection.changes();
    transaction.commit();
    return static_cast<int>(revoked);
  } catch (const std::exception&) {
    fail("pending bootstrap tokens could not be revoked");
  }
}

}  // namespace varnholt::appliance
