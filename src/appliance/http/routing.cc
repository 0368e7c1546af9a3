/*
 * Decides from the Host header whether a request goes on to the application, is redirected to the
 * network console or is refused, and stores the switch that turns a network's entry host on. The
 * administrator origin is parsed once in the constructor; its host and port are what later Host
 * headers are compared with, and its text starts the redirect address. A request runs through
 * check, which settles what it can at once and hands back a function for the database lookup when
 * the host could be an entry host. The same domain test, eligible_entry_domain, serves the
 * description of a network, the switch and the request check, so the three agree on which names
 * can be entry hosts.
 */
#include "appliance/http/routing.h"

#include <arpa/inet.h>

#include "appliance/identity/network_lifecycle.h"
#include "base/error.h"

namespace varnholt::appliance {

namespace {

// Changes ASCII letters alone and ignores the locale; other bytes pass through as they are.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_reg_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// ASCII digits, leading zeros allowed, 1 to 65535; never overflows.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 before the next step and 655359
    // after it, well within 32 bits. "00443" gives 443, while "65536" is refused at its last
    // digit.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  // An IPv6 address counts only inside brackets, and the size test keeps "[]" out. The brackets
  // are taken off because inet_pton does not accept them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
  }
  return false;
}

net::HttpResponse host_refusal() {
  return net::HttpResponse::error(421, "This host is not an available entry point.");
}

// Every byte but the unreserved characters as %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed, and a negative value would index outside kHex. Byte 0xE9 becomes 233,
    // whose halves 14 and 9 give "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

}  // namespace

// Splits off the port, checks the host's form, then lower-cases it: "Admin:8443" gives host
// "admin" and port 8443. A colon with nothing after it is refused, so an empty `port` further down
// means that no port was written.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
  } else {
    // Splits at the last colon. An IPv6 address without brackets leaves a colon in the host part,
    // which is_reg_name_char refuses.
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_reg_name_char(c)) return std::nullopt;
    }
  }
  if (!port.empty()) {
    auto number = parse_port(port);
    if (!number) return std::nullopt;
    out.port = *number;
  }
  out.host.reserve(host.size());
  for (char c : host) out.host.push_back(lower(c));
  return out;
}

namespace {

// The origin as text and as host and port, both from one parse so that they cannot disagree.
struct CanonicalOrigin {
  std::string text;
  Authority authority;
};

CanonicalOrigin parse_admin_origin(std::string_view admin_origin) {
  constexpr std::string_view kScheme = "https://";
  std::string_view origin = admin_origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  const char* failure = "standalone admin origin must be a fixed HTTPS origin";
  if (origin.size() < kScheme.size()) throw ValueError(failure);
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (lower(origin[i]) != kScheme[i]) throw ValueError(failure);
  }
  std::string_view authority = origin.substr(kScheme.size());
  if (authority.find_first_of("/?#@") != std::string_view::npos) throw ValueError(failure);
  auto parsed = parse_authority(authority);
  if (!parsed) throw ValueError(failure);
  CanonicalOrigin out;
  out.text = std::string(kScheme) + parsed->host;
  // parse_authority gives 443 both for a missing port and for a written ":443", so the two
  // spellings yield the same text.
  if (parsed->port != 443) out.text += ":" + std::to_string(parsed->port);
  // Moved last, because the lines above still read the host and port from `parsed`.
  out.authority = std::move(*parsed);
  return out;
}

}  // namespace

std::string canonical_https_origin(std::string_view admin_origin) {
  return parse_admin_origin(admin_origin).text;
}

Authority parse_host_authority(std::string_view text) {
  if (text.empty() || text.size() > 255 ||
      text.find_first_of(" \t\r\n\v\f/@?#\\%") != std::string_view::npos) {
    throw identity::NetworkError("invalid host authority");
  }
  std::string_view host = text;
  // Optional, so that "host:" (present but empty, refused by parse_port below) differs from "host"
  // (absent, port 443).
  std::optional<std::string_view> port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) throw identity::NetworkError("invalid host authority");
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw identity::NetworkError("invalid host authority");
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  Authority out;
  for (char c : host) out.host.push_back(lower(c));
  if (out.host.empty()) throw identity::NetworkError("invalid host authority");
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      throw identity::NetworkError("invalid host authority");
    }
  }
  if (out.host != "localhost" && !is_ip_literal(out.host)) {
    std::string normalised;
    try {
      normalised = identity::normalize_domain(out.host);
    } catch (const identity::NetworkError&) {
      throw identity::NetworkError("invalid host authority");
    }
    // A domain that normalising would change is refused, not corrected, so later comparisons can
    // use plain string equality.
    if (normalised != out.host || out.host.back() == '.') {
      throw identity::NetworkError("invalid host authority");
    }
  }
  if (port) {
    auto number = parse_port(*port);
    if (!number) throw identity::NetworkError("invalid host port");
    out.port = *number;
  }
  return out;
}

// Everything after the first dot must equal the base domain. With base "b.test", "a.b.test"
// passes, but "x.a.b.test" leaves "a.b.test" and fails. A missing value, a missing or empty base,
// or a name that cannot be normalised gives false, not an exception.
bool eligible_entry_domain(const std::optional<std::string>& value,
                           const std::optional<std::string>& base_domain,
                           std::string_view canonical_host) {
  if (!value || !base_domain || base_domain->empty() || *value == canonical_host) return false;
  try {
    if (identity::normalize_domain(*value) != *value) return false;
  } catch (const identity::NetworkError&) {
    return false;
  }
  const size_t dot = value->find('.');
  return dot != std::string::npos && dot > 0 &&
         std::string_view(*value).substr(dot + 1) == *base_domain;
}

Json NetworkRouting::to_json() const {
  Json out = Json::object();
  out["routing_status"] = routing_status;
  // The key is present even without an address, holding null.
  out["entry_url"] = entry_url ? Json(*entry_url) : Json(nullptr);
  out["entry_enabled"] = entry_enabled;
  out["external_verification"] = external_verification;
  return out;
}

// Keeps the plain pointer without taking ownership, so a network service passed here must outlive
// this object. Null is allowed: check then refuses every host but the canonical one, and configure
// throws.
NetworkRoutingService::NetworkRoutingService(const identity::NetworkService* networks,
                                             std::string_view admin_origin)
    : networks_(networks) {
  CanonicalOrigin origin = parse_admin_origin(admin_origin);
  canonical_ = std::move(origin.authority);
  canonical_origin_ = std::move(origin.text);
}

NetworkRouting NetworkRoutingService::describe(const identity::NetworkRow& network) const {
  NetworkRouting out;
  const std::optional<std::string> base =
      networks_ ? networks_->base_domain() : std::optional<std::string>();
  const bool eligible = eligible_entry_domain(network.login_domain, base, canonical_.host);
  // Reports the stored switch whatever the status turns out to be, so a paused or unavailable
  // network can still show entry_enabled as true.
  out.entry_enabled = network.route_enabled != 0;
  // The order sets the priority: an unsuitable domain hides a paused network, and a paused network
  // hides the state of the switch.
  if (!eligible) {
    out.routing_status = "unavailable";
  } else if (network.status != "active") {
    out.routing_status = "paused";
  } else if (out.entry_enabled) {
    out.routing_status = "entry_enabled";
  } else {
    out.routing_status = "namespace_only";
  }
  // The address is given for any eligible domain, even while the network is paused or its switch
  // is off. Eligibility also guarantees that login_domain has a value to dereference.
  if (eligible) {
    out.entry_url = "https://" + *network.login_domain +
                    (canonical_.port == 443 ? "" : ":" + std::to_string(canonical_.port)) + "/";
  }
  return out;
}

Json NetworkRoutingService::configure(const identity::SessionPrincipal& principal,
                                      const std::string& tenant_id, bool enabled, int64_t revision,
                                      const Timestamp& now) const {
  if (!networks_) throw identity::NetworkError("network routing is not configured");
  sqlite::Connection connection = networks_->database().connect();
  // Opened before the owner check, so that the check, the revision, the switch and the audit
  // entries all go through one connection and one transaction.
  sqlite::Transaction transaction(connection);
  identity::require_owner_in(*networks_, connection, principal, now);
  const identity::NetworkForChange network =
      identity::load_network_for_change(connection, tenant_id, revision);
  // Only switching on has conditions; a route can still be switched off after its network was
  // paused or the base domain changed.
  if (enabled &&
      (network.status != "active" ||
       !eligible_entry_domain(network.login_domain, networks_->base_domain(), canonical_.host))) {
    throw identity::NetworkError(
        "configure an active network namespace under the current base domain first");
  }
  sqlite::Statement stored =
      connection.prepare("SELECT enabled FROM network_routes WHERE tenant_id = ?1");
  stored.bind(1, tenant_id);
  // A network without a row counts as switched off.
  const bool current = stored.step() && stored.integer(0) != 0;
  // Ends the read before the same table is written below.
  stored.reset();
  // Asking for the state already stored writes nothing: the revision stays as it was and no audit
  // entry is added.
  if (current == enabled) {
    return Json{{"tenant_id", tenant_id}, {"revision", revision}, {"entry_enabled", enabled}};
  }
  connection
      .prepare(
          "INSERT INTO network_routes (tenant_id, enabled, updated_at) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (tenant_id) DO UPDATE SET enabled = excluded.enabled, "
          "updated_at = excluded.updated_at")
      .bind(1, tenant_id)
      .bind(2, enabled ? 1 : 0)
      .bind(3, now.to_utc().utc_text())
      .run();
  // The raised revision goes into both the audit payload and the answer, so the caller can use it
  // for the next change.
  const int64_t next = identity::raise_network_revision(connection, tenant_id, revision);
  Json payload = Json::object();
  payload["entry_enabled"] = enabled;
  payload["login_domain"] = network.login_domain ? Json(*network.login_domain) : Json(nullptr);
  payload["revision"] = next;
  payload["external_verification"] = "not_verified";
  // Each chain gets the same payload on the same connection, ahead of the commit that also covers
  // the switch and the revision.
  for (const std::string& chain : identity::owner_audit_chains(principal, tenant_id)) {
    networks_->audit().append(connection, chain, "network.entry_route_updated", "platform_owner",
                              principal.user_id, "network", tenant_id, payload, now);
  }
  transaction.commit();
  return Json{{"tenant_id", tenant_id}, {"revision", next}, {"entry_enabled", enabled}};
}

net::InlineCheck NetworkRoutingService::check(const net::HttpRequest& request) const {
  auto refusal = [] { return net::InlineCheck{host_refusal(), nullptr}; };
  auto hosts = request.headers.all("host");
  // A missing Host header and a repeated one are both refused, since neither names a single host.
  if (hosts.size() != 1) return refusal();
  for (char c : hosts.front()) {
    if (static_cast<unsigned char>(c) > 0x7f) return refusal();
  }
  Authority authority;
  try {
    authority = parse_host_authority(hosts.front());
  } catch (const identity::NetworkError&) {
    return refusal();
  }
  // An empty result, with neither answer nor function, lets the request through to the
  // application.
  if (authority.host == canonical_.host && authority.port == canonical_.port) return {};
  // An entry host must use the canonical port and answers only GET or HEAD of "/". These tests
  // come first, so other requests cost no lookup in entry_redirect.
  if (!networks_ || authority.port != canonical_.port ||
      !eligible_entry_domain(authority.host, networks_->base_domain(), canonical_.host) ||
      (request.method != "GET" && request.method != "HEAD") || request.path != "/") {
    return refusal();
  }
  // The authority is captured by value because the function runs after this call has returned. It
  // also holds `this`, so the service must outlive the queued work.
  return {std::nullopt, [this, authority] { return std::optional(entry_redirect(authority)); }};
}

std::optional<net::HttpResponse> NetworkRoutingService::response_for(
    const net::HttpRequest& request) const {
  net::InlineCheck decided = check(request);
  // Runs the lookup at once on the calling thread instead of leaving it to the pool.
  if (decided.on_pool) return decided.on_pool();
  return decided.answer;
}

net::HttpResponse NetworkRoutingService::entry_redirect(const Authority& authority) const {
  std::optional<std::string> tenant_id;
  try {
    sqlite::Connection connection = networks_->database().connect();
    // The domain's form was settled in check; this query adds that the name belongs to a network,
    // that its tenant is active and that its route is on at this moment.
    sqlite::Statement lookup = connection.prepare(
        "SELECT n.tenant_id FROM network_namespaces n "
        "JOIN tenants t ON t.tenant_id = n.tenant_id "
        "JOIN network_routes r ON r.tenant_id = n.tenant_id "
        "WHERE n.login_domain = ?1 AND t.status = 'active' AND r.enabled = 1");
    lookup.bind(1, authority.host);
    if (lookup.step()) tenant_id = lookup.text(0);
  } catch (const std::exception&) {
    return net::HttpResponse::error(503, "Network entry is temporarily unavailable.");
  }
  if (!tenant_id) {
    // The same answer as for an unknown host, so a switched-off or paused network does not show
    // that it exists.
    return host_refusal();
  }
  net::HttpResponse redirect;
  redirect.status = 303;
  // Encoding keeps the id a single query value: "a&b" becomes "a%26b" and cannot start a second
  // parameter.
  redirect.headers.set("location",
                       canonical_origin_ + "/console?network=" + percent_encode(*tenant_id));
  return redirect;
}

}  // namespace varnholt::appliance
