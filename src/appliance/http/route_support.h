// Helpers the application's route files share: reading request records and
// queries, the wire form of timestamps, and the wrapper that turns a
// service's typed error into its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timestamp.h"
#include "net/http.h"
#include "net/request_validation.h"

namespace varnholt::appliance::routes {

// UTC with the offset written "+00:00".
std::string wire_time(const Timestamp& time);
Json wire_time_or_null(const std::optional<Timestamp>& time);
Json text_or_null(const std::optional<std::string>& text);

// The body as the record: declared JSON, parsed and validated strictly.
// RequestValidationError (422) otherwise.
Json parse_record(const net::HttpRequest& request, const net::RecordRules& rules);

// A required query parameter; RequestValidationError when absent.
std::string required_query(const net::HttpRequest& request, std::string_view name);
// An optional integer query parameter: the default when absent,
// RequestValidationError when it is not a plain decimal integer.
int64_t integer_query(const net::HttpRequest& request, std::string_view name, int64_t fallback);

// The value of one cookie in the request's cookie headers; empty when absent.
std::string cookie_value(const net::HttpRequest& request, std::string_view name);

// A text member of a record that validation has already typed.
inline std::string text(const Json& record, const char* name) {
  return record[name].get<std::string>();
}

// The compact JSON answer every route gives.
inline net::HttpResponse json_answer(int status, const Json& body) {
  return net::HttpResponse::json(status, compact_json(body));
}

std::string path_text(const net::HttpRequest& request, std::string_view name);

// Runs the handler; a service error the table knows becomes its answer,
// anything else escapes to the server (a bare 500).
net::Handler guarded(net::Handler handler);

}  // namespace varnholt::appliance::routes
