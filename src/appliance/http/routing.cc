#include "appliance/http/routing.h"

#include <arpa/inet.h>

#include "base/error.h"

namespace varnholt::appliance {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_reg_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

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
  if (parsed->port != 443) out.text += ":" + std::to_string(parsed->port);
  out.authority = std::move(*parsed);
  return out;
}

}  // namespace

std::string canonical_https_origin(std::string_view admin_origin) {
  return parse_admin_origin(admin_origin).text;
}

NetworkRoutingService::NetworkRoutingService(std::string_view admin_origin) {
  CanonicalOrigin origin = parse_admin_origin(admin_origin);
  canonical_ = std::move(origin.authority);
  canonical_origin_ = std::move(origin.text);
}

std::optional<net::HttpResponse> NetworkRoutingService::response_for(
    const net::HttpRequest& request) const {
  auto refusal = [] {
    return net::HttpResponse::error(421, "This host is not an available entry point.");
  };
  auto hosts = request.headers.all("host");
  if (hosts.size() != 1) return refusal();
  for (char c : hosts.front()) {
    if (static_cast<unsigned char>(c) > 0x7f) return refusal();
  }
  auto authority = parse_authority(hosts.front());
  if (!authority) return refusal();
  if (authority->host == canonical_.host && authority->port == canonical_.port) return std::nullopt;
  return refusal();
}

}  // namespace varnholt::appliance
