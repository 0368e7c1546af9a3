// Plain HTTP message types shared by the HTTPS server and client.
//
// Nothing here depends on Boost: subsystems that register routes or call
// remote services include this header only, so the heavy Beast and Asio
// templates stay inside src/net's own source files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnholt::net {

// Raised by the transport: connection, TLS, time-out and protocol failures,
// refused redirects and oversized answers. Messages are fixed texts that
// never carry a response body, a header value or a secret.
class NetError : public Error {
 public:
  enum class Kind {
    kConnect,       // resolving or connecting failed
    kTls,           // handshake, certificate or host-name verification failed
    kTimeout,       // a phase ran out of time
    kProtocol,      // the peer broke HTTP or closed early
    kTooLarge,      // the response body exceeds the caller's cap
    kRedirect,      // the answer was a redirect, which is never followed
    kConfiguration  // unusable certificate, key or option
  };

  NetError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Header fields in arrival order. Names compare case-insensitively (ASCII);
// repeats are kept as separate entries so that callers can count them, which
// matters for fields such as Content-Length where a repeat is an attack.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);

  // First value of the name, or nothing when absent.
  std::optional<std::string_view> find(std::string_view name) const;
  // First value, or empty text when absent (most guards read a missing
  // header as empty text).
  std::string_view value_or_empty(std::string_view name) const {
    return find(name).value_or(std::string_view{});
  }
  bool contains(std::string_view name) const { return find(name).has_value(); }
  size_t count(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals_ascii(std::string_view a, std::string_view b);

// One request as the server hands it to hooks and handlers.
struct HttpRequest {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // raw request target, e.g. "/v1/agent/actions?device_id=x"
  std::string path;       // target up to the first "?", not decoded
  std::string query;      // text after the first "?", not decoded; empty when absent
  unsigned version = 11;  // 10 or 11
  HttpHeaders headers;
  std::string body;          // empty in before-body hooks
  std::string peer_address;  // "127.0.0.1" or "::1"
  uint16_t peer_port = 0;
  // Values of the route's {name} segments, percent-decoded.
  std::map<std::string, std::string, std::less<>> path_params;

  // First value of a query parameter, percent-decoded with "+" read as a
  // space; nothing when absent or when its encoding is malformed.
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string_view> path_param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  // A response with a JSON body and its content type.
  static HttpResponse json(int status, std::string body);
  // {"error": "<message>"} with the message JSON-escaped.
  static HttpResponse error(int status, std::string_view message);
};

using Handler = std::function<HttpResponse(HttpRequest&)>;

// Decodes %XX escapes; "+" becomes a space only when plus_is_space. Returns
// nothing for a truncated or non-hex escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The standard reason phrase of a status ("Not Found"), or empty text.
std::string_view reason_phrase(int status);

}  // namespace varnholt::net
