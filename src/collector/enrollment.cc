/*
 * Trades a one-use grant for device credentials and writes the YAML definition the collector then
 * runs with. The client checks its inputs, sends a JSON body through the transport, accepts only
 * status 201 and has the answer checked field by field before it returns it. Building the enrolled
 * definition and installing it are separate steps that the caller runs; installation goes through
 * a temporary file and a rename. Failures of the exchange are reduced to fixed messages, so
 * neither the token nor the answer ends up in an error text.
 */
#include "collector/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "base/unicode.h"
#include "net/client.h"

namespace varnholt::collector {
namespace {

namespace fs = std::filesystem;

// 16 * 1024 bytes. The HTTPS client enforces the limit, and the transport turns its kTooLarge
// error into the message that names 16 KB.
constexpr size_t kMaxEnrollmentResponse = 16384;

// Strings are written quoted and escaped, whatever they contain, so a text such as "null" or "443"
// is read back as text and not as a null or a number.
void append_yaml_scalar(std::string& out, const Json& value) {
  if (value.is_string()) {
    append_ascii_json_string(out, value.get_ref<const std::string&>());
  } else if (value.is_null()) {
    out += "null";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_number_float()) {
    out += float_text(value.get<double>());
  } else {
    out += value.dump();
  }
}

// Identifier-like keys are written plain, anything else quoted.
void append_yaml_key(std::string& out, const std::string& key) {
  // The first character must be a letter or underscore, so a key that starts with a digit is
  // quoted and cannot be read as a number. An empty key is quoted too.
  bool plain = !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
  }
  // These words have the form of an identifier, but YAML readers may take them as null or a
  // boolean. `on` is therefore written as "on", while `api_host` stays plain.
  if (plain && key != "null" && key != "true" && key != "false" && key != "yes" && key != "no" &&
      key != "on" && key != "off" && key != "y" && key != "n") {
    out += key;
  } else {
    append_ascii_json_string(out, key);
  }
}

// Appends complete lines, each ending in a newline, at `indent` spaces, and calls itself with two
// more for nested values. For example {"b":[1],"a":{}} becomes the line `a: {}`, the line `b:` and
// the line `- 1` indented by two.
void append_yaml_block(std::string& out, const Json& value, size_t indent) {
  const std::string pad(indent, ' ');
  // What follows a key's colon or a list item's dash: a nested block on the
  // next lines, or one value on the same line.
  auto append_child = [&](const Json& child) {
    // An empty mapping or list has no lines to nest. Without its explicit {} or [] on the key's
    // line, the key would be read back as null.
    if ((child.is_object() || child.is_array()) && !child.empty()) {
      out += '\n';
      append_yaml_block(out, child, indent + 2);
      return;
    }
    out += ' ';
    if (child.is_object()) out += "{}";
    else if (child.is_array()) out += "[]";
    else append_yaml_scalar(out, child);
    out += '\n';
  };
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    // Sorting here makes the output order independent of the order in which the Json value holds
    // its keys.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      const Json& child = value.at(key);
      out += pad;
      append_yaml_key(out, key);
      out += ':';
      append_child(child);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) {
      out += pad + "-";
      append_child(child);
    }
  } else {
    out += pad;
    append_yaml_scalar(out, value);
    out += '\n';
  }
}


std::string dump_block_yaml(const Json& value) {
  std::string out;
  // The block writer emits nothing for an empty top-level mapping, and empty text would be read as
  // null.
  if (value.is_object() && value.empty()) return "{}\n";
  append_yaml_block(out, value, 0);
  return out;
}


bool is_uuid_text(std::string_view text) {
  // As a UUID reader takes it: optional braces, hyphens anywhere, 32 hex digits.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits == 32;
}

// Returns a reference into `value`, which must outlive its use. The limits are inclusive and count
// code points, not bytes. A missing key, a wrong type and a wrong length give the same message,
// which names the key but never the value.
const std::string& required_text(const Json& value, const char* key, size_t min, size_t max) {
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) throw ValueError(std::string(key) + " is invalid");
  const std::string& text = found->get_ref<const std::string&>();
  size_t length = code_point_length(text);
  if (length < min || length > max) throw ValueError(std::string(key) + " is invalid");
  return text;
}

// A definition probe that checks only what the caller supplies.
void validate_endpoint(const std::string& host, int64_t port, const std::string& device_id) {
  // The constructor and claim() both come through here. Their later narrowing of the port to int
  // and uint16_t relies on the range having been checked.
  CollectorDefinition probe;
  probe.api_host = host;
  probe.api_port = port;
  probe.device_id = device_id;
  probe.access_proxy_required = false;
  probe.validate();
}

}  // namespace

EndpointEnrollmentResult EndpointEnrollmentResult::from_json(const Json& value,
                                                             bool account_context) {
  if (!value.is_object()) throw ValueError("enrollment result must be an object");
  std::vector<std::string> allowed = {"tenant_id", "device_id", "credential_id",
                                      "credential_secret", "expires_at"};
  // The account fields go together with the flag: with it they are permitted and required, without
  // it their presence makes the answer invalid.
  if (account_context) {
    allowed.push_back("account_id");
    allowed.push_back("network_name");
  }
  for (const auto& item : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
      throw ValueError("enrollment result has an unexpected field");
    }
  }
  EndpointEnrollmentResult result;
  result.tenant_id = required_text(value, "tenant_id", 1, 128);
  result.device_id = required_text(value, "device_id", 1, 128);
  if (!is_valid_device_id(result.device_id)) throw ValueError("device_id is invalid");
  // A hyphenated UUID is 32 digits plus 4 hyphens, hence exactly 36 characters. The length is
  // checked first, the characters next.
  result.credential_id = required_text(value, "credential_id", 36, 36);
  if (!is_uuid_text(result.credential_id)) throw ValueError("credential_id is invalid");
  result.credential_secret = required_text(value, "credential_secret", 32, 256);
  result.expires_at = Timestamp::parse(required_text(value, "expires_at", 1, 64));
  // An expiry without an offset names no definite instant, so it could not be compared with a
  // clock.
  if (!result.expires_at.has_offset()) throw ValueError("expires_at must be timezone-aware");
  if (account_context) {
    result.account_id = required_text(value, "account_id", 1, 128);
    result.network_name = required_text(value, "network_name", 1, 120);
  }
  return result;
}

std::pair<int, std::string> FixedHostEnrollmentTransport::claim(const std::string& host, int port,
                                                                const std::string& body,
                                                                double timeout_seconds) {
  net::HttpsClient::Options options;
  options.host = host;
  options.port = static_cast<uint16_t>(port);
  // Whole milliseconds, the rest cut off: 1.5 seconds becomes 1500.
  options.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000));
  options.max_response_body = kMaxEnrollmentResponse;
  // A redirect is answered as the failed claim it is, with its status.
  options.return_redirects = true;
  net::HttpsClient client(options);
  net::ClientRequest request;
  request.method = "POST";
  request.target = "/v1/devices/enroll";
  request.headers.add("accept", "application/json");
  request.headers.add("content-type", "application/json");
  request.headers.add("user-agent", "Varnholt-Endpoint-Enroller/0.3");
  request.body = body;
  try {
    net::ClientResponse response = client.request(request);
    return {response.status, std::move(response.body)};
  } catch (const net::NetError& error) {
    if (error.kind() == net::NetError::Kind::kTooLarge) {
      throw EndpointEnrollmentError("enrollment response exceeds 16 KB");
    }
    throw;
  }
}

StandaloneEndpointEnrollmentClient::StandaloneEndpointEnrollmentClient(
    std::string api_host, int64_t api_port, std::shared_ptr<EnrollmentTransport> transport,
    double timeout_seconds, bool account_context)
    : api_host_(std::move(api_host)),
      api_port_(api_port),
      transport_(transport ? std::move(transport)
                           : std::make_shared<FixedHostEnrollmentTransport>()),
      timeout_seconds_(timeout_seconds),
      account_context_(account_context) {
  // The real device ID only arrives with claim(), so a fixed valid one stands in while the host
  // and port are checked.
  validate_endpoint(api_host_, api_port_, "enrollment");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(timeout_seconds_ >= 1.0 && timeout_seconds_ <= 60.0)) {
    throw ValueError("enrollment timeout must be between 1 and 60 seconds");
  }
}

EndpointEnrollmentResult StandaloneEndpointEnrollmentClient::claim(const std::string& token,
                                                                   const std::string& device_id,
                                                                   const std::string& display_name) {
  // All local checks come before the request, so a bad device ID or name does not use up the
  // one-time grant.
  validate_endpoint(api_host_, api_port_, device_id);
  std::string name(trim(display_name));
  // Code points are only counted in valid UTF-8. Invalid text gets length 0 and so fails the range
  // check below; the token is handled the same way.
  size_t name_length = is_valid_utf8(name) ? code_point_length(name) : 0;
  if (name_length < 1 || name_length > 100) {
    throw ValueError("device display name must contain between 1 and 100 characters");
  }
  size_t token_length = is_valid_utf8(token) ? code_point_length(token) : 0;
  if (token_length < 32 || token_length > 128) {
    throw EndpointEnrollmentError("enrollment grant is invalid");
  }
  Json request = Json::object();
  request["device_id"] = device_id;
  request["display_name"] = name;
  request["platform"] = "macos";
  request["token"] = token;
  // Must agree with the flag given to from_json, which refuses account fields that were not asked
  // for.
  if (account_context_) request["include_account_context"] = true;
  std::string body = canonical_ascii_json(request);
  // The token now also sits in `body`. This copy can go at once; the other is wiped when the
  // transport returns or throws an Error.
  secure_wipe(request["token"].get_ref<std::string&>());

  std::pair<int, std::string> answer;
  try {
    answer = transport_->claim(api_host_, static_cast<int>(api_port_), body, timeout_seconds_);
  } catch (const EndpointEnrollmentError&) {
    secure_wipe(body);
    throw;
  } catch (const Error&) {
    secure_wipe(body);
    throw EndpointEnrollmentError("standalone appliance enrollment request failed");
  }
  secure_wipe(body);
  if (answer.first != 201) {
    throw EndpointEnrollmentError("standalone appliance enrollment failed with HTTP " +
                                  std::to_string(answer.first));
  }
  EndpointEnrollmentResult result;
  try {
    Json parsed = parse_json(answer.second);
    result = EndpointEnrollmentResult::from_json(parsed, account_context_);
    // The parsed tree holds its own copy of the secret, apart from the one in `result` and the one
    // in the raw answer, so each buffer needs its own wipe.
    if (parsed.is_object() && parsed.contains("credential_secret") &&
        parsed["credential_secret"].is_string()) {
      secure_wipe(parsed["credential_secret"].get_ref<std::string&>());
    }
  } catch (const Error&) {
    secure_wipe(answer.second);
    throw EndpointEnrollmentError("standalone appliance returned invalid credentials");
  }
  secure_wipe(answer.second);
  // Credentials issued for another device must not be installed under this one's identity.
  if (result.device_id != device_id) {
    throw EndpointEnrollmentError("standalone appliance returned a different device identity");
  }
  return result;
}

CollectorDefinition standalone_collector_definition(const CollectorDefinition& current,
                                                    const std::string& api_host, int64_t api_port,
                                                    const std::string& device_id) {
  // Starting from a copy keeps the settings not named below, such as the spool path and the
  // backoff values.
  CollectorDefinition definition = current;
  definition.api_host = api_host;
  definition.api_port = api_port;
  definition.device_id = device_id;
  definition.credential_source = CredentialSource::kMacosSystemKeychain;
  definition.access_proxy_required = false;
  definition.action_polling_enabled = true;
  definition.credential_rotation_enabled = true;
  definition.validate();
  return definition;
}

void install_collector_definition(const std::string& path, const CollectorDefinition& definition) {
  struct stat target_info {};
  // stat() follows links and lstat() does not, so together they refuse a symbolic link even when
  // it leads to a regular file. A path that does not exist yet is fine.
  if (::stat(path.c_str(), &target_info) == 0) {
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0 || S_ISLNK(link_info.st_mode) ||
        !S_ISREG(target_info.st_mode)) {
      throw EndpointEnrollmentError("collector configuration path is not a regular file");
    }
  }
  const fs::path target(path);
  const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temporary;
  try {
    // Missing parents are created private to the collector's owner.
    std::vector<fs::path> missing;
    // Collects from the deepest directory upward: for a/b/c with only `a` present, the list is
    // a/b/c, a/b. It is then walked backwards so that each parent exists before its child.
    for (fs::path p = directory; !p.empty() && !fs::exists(fs::symlink_status(p));
         p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw FileSystemError(errno, it->string());
    }
    std::string text = dump_block_yaml(definition.to_json());
    // The temporary lies in the target's directory because rename() is atomic only within one file
    // system. Nine random bytes encode to 12 characters without padding.
    temporary = (directory / ("." + target.filename().string() + "." +
                              base64url_encode(random_bytes(9))))
                    .string();
    int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) throw FileSystemError(errno, temporary);
    FileDescriptor fd(raw);
    // The mode passed to open() is reduced by the umask; this sets it exactly.
    if (::fchmod(fd.get(), 0600) != 0) throw FileSystemError(errno, temporary);
    std::string_view rest = text;
    // write() may take only part of the text, so the loop goes on with what is left.
    while (!rest.empty()) {
      ssize_t written = ::write(fd.get(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw FileSystemError(errno, temporary);
      rest.remove_prefix(static_cast<size_t>(written));
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) throw FileSystemError(errno, temporary);
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw FileSystemError(errno, path);
    // The temporary name no longer exists, so the handler below has nothing to unlink if a later
    // step throws.
    temporary.clear();
    // The rename is an entry in the directory, and syncing the directory makes it last through a
    // crash.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) throw FileSystemError(errno, directory.string());
  } catch (const std::exception&) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    throw EndpointEnrollmentError("collector configuration could not be installed");
  }
}

// Only the ID and the secret go on; the tenant, expiry and account details stay with the result.
CollectorSecrets credentials_from_enrollment(const EndpointEnrollmentResult& result) {
  return CollectorSecrets(result.credential_id, result.credential_secret);
}

}  // namespace varnholt::collector
