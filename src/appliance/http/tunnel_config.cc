/*
 * Builds the configuration text for the tunnel connector from the caller's arguments and the
 * networks recorded in the appliance database. The arguments are checked first, then the ownership
 * and mode of the database file, and only after that is the database opened for reading. The login
 * domains it yields are sorted, stripped of duplicates and filtered against the administrator
 * host, which heads the list of routed names. The result is returned as a string and nothing is
 * written to disk here.
 */
#include "appliance/http/tunnel_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "appliance/data/schema.h"
#include "appliance/http/routing.h"
#include "appliance/identity/network_names.h"
#include "appliance/operations/operator_paths.h"
#include "base/ip_address.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/yaml_emitter.h"

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

// The bound is repeated as literals in the LIMIT 201 of the domain query and in the message about
// 1 to 200 networks, so all three must change together.
constexpr size_t kMaxNetworks = 200;

// Accepts 36 characters with hyphens at offsets 8, 13, 18 and 23 and lower-case hex elsewhere.
// Upper-case digits are refused, and so is the all-zero UUID. The version and variant digits are
// not examined.
bool canonical_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      nonzero = nonzero || c != '0';
    } else {
      return false;
    }
  }
  return nonzero;
}

// Absolute, no ".." component, no control character. The files are never
// opened: they are the connector's, named here only.
void require_file_reference(const std::string& path) {
  // The empty test comes first because front() on an empty string is undefined.
  bool valid = !path.empty() && path.front() == '/';
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test. The cast
    // lets UTF-8 names through.
    const auto byte = static_cast<unsigned char>(c);
    valid = valid && byte >= 0x20 && byte != 0x7f;
  }
  // Whole components are compared, so "/etc/a..b" passes while "/etc/../b" is refused.
  for (const fs::path& part : fs::path(path)) valid = valid && part != "..";
  if (!valid) throw ValueError("Tunnel file references must be absolute paths without traversal");
}

// The directory is judged before the file. lstat looks at the path itself, so a symbolic link is
// refused as not regular. The mode must be exactly 0600, with no setuid, setgid or sticky bit, and
// a second hard link is refused because the file could then be reached under another name. A
// missing file gets the same message.
void require_private_database(const std::string& path) {
  constexpr const char* kPrivate = "Tunnel snapshot requires a private operator-owned database";
  const uid_t owner = ::geteuid();
  if (!operator_directory_trusted(fs::path(path).parent_path().string(), owner)) {
    throw ValueError(kPrivate);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner ||
      (info.st_mode & 07777) != 0600 || info.st_nlink != 1) {
    throw ValueError(kPrivate);
  }
}

// The login domains of active networks whose entry route is on.
std::vector<std::string> enabled_login_domains(const std::string& path) {
  std::vector<std::string> domains;
  // Stays false until the whole ledger matches, so the schema refusal below is raised once the
  // read has ended.
  bool current = false;
  int64_t networks = 0;
  try {
    sqlite::Connection::Options options;
    options.create = false;
    options.read_only = true;
    options.no_follow = true;
    options.busy_timeout_ms = 5000;
    sqlite::Connection connection(path, options);
    connection.execute("PRAGMA query_only = ON");
    // One read transaction: the ledger, the count and the domains are one
    // state of the database.
    connection.execute("BEGIN");
    std::vector<std::pair<int64_t, std::string>> ledger;
    sqlite::Statement rows =
        connection.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
    while (rows.step()) ledger.emplace_back(rows.integer(0), rows.text(1));
    const std::vector<Migration>& known = standalone_migrations();
    // Comparing the sizes first keeps ledger[i] in range in the loop. A database with more
    // migrations than this program knows is refused just like one with fewer.
    current = ledger.size() == known.size();
    for (size_t i = 0; current && i < known.size(); ++i) {
      current = ledger[i].first == known[i].version && ledger[i].second == known[i].name;
    }
    // The tables are queried only under a matching ledger, since another schema may lack these
    // tables or columns.
    if (current) {
      sqlite::Statement count = connection.prepare("SELECT count(*) FROM tenants");
      count.step();
      networks = count.integer(0);
      sqlite::Statement enabled = connection.prepare(
          "SELECT n.login_domain FROM network_namespaces n "
          "JOIN tenants t ON t.tenant_id = n.tenant_id "
          "JOIN network_routes r ON r.tenant_id = n.tenant_id "
          "WHERE t.status = 'active' AND r.enabled = 1 "
          "ORDER BY n.login_domain LIMIT 201");
      while (enabled.step()) domains.push_back(enabled.text(0));
    }
    connection.execute("COMMIT");
  } catch (const sqlite::SqliteError&) {
    throw ValueError("could not read the appliance routing snapshot");
  }
  if (!current)
    throw ValueError("upgrade the appliance schema before generating Tunnel configuration");
  // The count covers tenants of every status, not only active ones. A database with networks but
  // no enabled route passes and returns an empty list.
  if (networks < 1 || networks > static_cast<int64_t>(kMaxNetworks)) {
    throw ValueError("Tunnel snapshot requires between 1 and 200 networks");
  }
  return domains;
}

}  // namespace

std::string render_tunnel_config(const std::string& database_path, const std::string& admin_origin,
                                 const std::string& base_domain, int64_t origin_port,
                                 const std::string& tunnel_id, const std::string& credentials_file,
                                 const std::optional<std::string>& ca_pool) {
  // The origin as routing canonicalises it: "https://host" or "https://host:port".
  const std::string canonical = canonical_https_origin(admin_origin);
  std::optional<Authority> authority =
      parse_authority(canonical.substr(std::string("https://").size()));
  if (!authority || authority->port != 443 || authority->host == "localhost") {
    throw ValueError("Tunnel entry requires a public canonical HTTPS hostname on port 443");
  }
  std::string host = authority->host;
  // Strips the brackets of an IPv6 literal, so "[::1]" is tested as "::1" and refused as an
  // address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (parse_ip_address(host)) {
    throw ValueError("Tunnel entry requires a public DNS hostname, not an IP address");
  }
  if (origin_port < 1 || origin_port > 65535) throw ValueError("invalid Tunnel origin port");
  const std::string base = identity::normalize_domain(base_domain);
  if (!canonical_uuid(tunnel_id)) throw ValueError("Tunnel ID must be a nonzero canonical UUID");
  require_file_reference(credentials_file);
  if (ca_pool) require_file_reference(*ca_pool);

  // Made absolute before the check, because the parent of a bare file name would be an empty path.
  const std::string database = absolute_operator_path(database_path);
  require_private_database(database);
  std::vector<std::string> domains = enabled_login_domains(database);

  // The administrator host is routed even when no login domain qualifies.
  std::vector<std::string> routed{host};
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  for (const std::string& domain : domains) {
    if (eligible_entry_domain(domain, base, host)) routed.push_back(domain);
  }

  const std::string service = "https://127.0.0.1:" + std::to_string(origin_port);
  Json origin_request = Json::object();
  // The service is addressed by loopback IP, so the connector needs a name to check the
  // certificate against. With matchSNItoHost off, that is the administrator host for every routed
  // name.
  origin_request["originServerName"] = host;
  origin_request["noTLSVerify"] = false;
  origin_request["matchSNItoHost"] = false;
  if (ca_pool) origin_request["caPool"] = *ca_pool;
  Json ingress = Json::array();
  for (const std::string& name : routed) {
    Json entry = Json::object();
    entry["hostname"] = name;
    entry["service"] = service;
    ingress.push_back(std::move(entry));
  }
  // Rules are tried from top to bottom and this one has no hostname, so it matches whatever is
  // left and must stay last.
  ingress.push_back(Json{{"service", "http_status:404"}});
  Json document = Json::object();
  document["tunnel"] = tunnel_id;
  document["credentials-file"] = credentials_file;
  document["originRequest"] = std::move(origin_request);
  document["ingress"] = std::move(ingress);

  return "# Varnholt routing snapshot; NOT a DNS, certificate or deployment verification.\n"
         "# Serve with --host 127.0.0.1 --ingress-mode cloudflare-tunnel and matching "
         "origin/port.\n"
         "# Regenerate and validate after enabling additional network web addresses.\n" +
         dump_yaml(document);
}

}  // namespace varnholt::appliance
