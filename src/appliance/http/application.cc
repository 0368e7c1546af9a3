/*
 * Builds the appliance's HTTP surface on the services it is given and registers it with the
 * server. A request first passes the ingress and routing checks, then a handler that reads the
 * input, calls a service with the clock's time and answers in compact JSON. Known exceptions
 * become fixed answers in translate_error; others go on to the server. Services other than
 * ingestion may be absent, in which case their handlers give a refusal or, for the worker, leave
 * it out. The background worker starts and stops with the server.
 */
#include "appliance/http/application.h"

#include <chrono>

#include "appliance/data/store.h"
#include "appliance/enrollment/credential_cipher.h"
#include "appliance/enrollment/credential_rotation.h"
#include "appliance/enrollment/enrollment_service.h"
#include "appliance/http/route_support.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_lifecycle.h"
#include "appliance/identity/password_hasher.h"
#include "appliance/identity/principal.h"
#include "appliance/identity/rate_limit.h"
#include "appliance/investigation/case_service.h"
#include "appliance/investigation/projections.h"
#include "appliance/investigation/replay_service.h"
#include "appliance/investigation/response_service.h"
#include "appliance/investigation/retention_service.h"
#include "net/request_validation.h"
#include "net/server.h"
#include "protocol/signed_request.h"

namespace varnholt::appliance {

namespace {

using enrollment::AccountEnrollmentContext;
using enrollment::EnrolledDeviceCredential;
using investigation::ResponseResult;
using net::HttpRequest;
using net::HttpResponse;

using routes::parse_record;
using routes::required_query;
using routes::wire_time;

// Shown for every RequestValidationError; the detailed message inside the exception is not sent to
// the client.
constexpr const char* kValidationText = "Check the required fields and their format.";

// One row of the error table: every error of the type (and its subtypes)
// is answered with the status and fixed text.
struct ErrorRule {
  // Points to an instance of is<T> below, so a row can name an exception type without holding an
  // object of it.
  bool (*matches)(const std::exception&);
  int status;
  const char* text;
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it accepts
// derived types, which is why the order of the table counts.
template <typename T>
bool is(const std::exception& error) {
  return dynamic_cast<const T*>(&error) != nullptr;
}

// First match wins, so a subtype is listed before its base: a replayed
// nonce is also an authentication failure, a device-binding failure also an
// ingestion failure. Network and password errors, whose messages are
// shown, follow the table.
const ErrorRule kErrorTable[] = {
    {&is<RequestValidationError>, 422, kValidationText},
    {&is<identity::HumanAuthorizationError>, 403, "authorization failed"},
    {&is<identity::ChallengeError>, 401, "authentication failed"},
    {&is<identity::SessionError>, 401, "authentication failed"},
    {&is<identity::HumanInviteError>, 401, "authentication failed"},
    {&is<identity::BootstrapError>, 401,
     "The one-time setup code is invalid or expired. Generate a fresh code and try again."},
    {&is<CollectorReplayError>, 409, "collector request replayed"},
    {&is<CollectorAuthenticationError>, 401, "collector authentication failed"},
    {&is<DeviceBindingError>, 403, "collector device binding failed"},
    {&is<CollectorIngestionError>, 400, "collector ingestion failed"},
    {&is<EventIdentityConflict>, 409, "event identity conflict"},
    {&is<enrollment::EnrollmentError>, 409, "device enrollment failed"},
    {&is<investigation::ReplayError>, 404, "alert replay failed"},
    {&is<investigation::CaseNotFoundError>, 404, "case is unavailable"},
    {&is<investigation::CaseTransitionError>, 409, "case transition rejected"},
    {&is<investigation::CaseValidationError>, 400, "case input rejected"},
    {&is<investigation::ResponseNotFoundError>, 404, "response action is unavailable"},
    {&is<investigation::ResponseConflictError>, 409, "response action transition rejected"},
    {&is<investigation::ResponseValidationError>, 400, "response action input rejected"},
    {&is<investigation::DeviceActionBindingError>, 403, "response device binding failed"},
    {&is<investigation::PresentationError>, 400, "dashboard projection is unavailable"},
    {&is<investigation::RetentionError>, 409, "retention operation rejected"},
};

// The fixed answers of services that are not in this build; each is the
// answer its service gives when it refuses.
HttpResponse response_action_unavailable() {
  return HttpResponse::error(404, "response action is unavailable");
}
HttpResponse enrollment_refused() {
  return HttpResponse::error(409, "device enrollment failed");
}

// Run on responses after their handler, so a route need not set these itself. The max-age is 730
// days of 86400 seconds. no-store matters most for answers such as the one of enroll, which
// carries a secret.
void add_security_headers(HttpResponse& response) {
  auto& headers = response.headers;
  headers.set("x-content-type-options", "nosniff");
  headers.set("x-frame-options", "DENY");
  headers.set("referrer-policy", "no-referrer");
  headers.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
  headers.set("strict-transport-security", "max-age=63072000; includeSubDomains; preload");
  headers.set("cache-control", "no-store");
  // A policy the handler has set is kept; the default forbids loading anything, which suits JSON
  // answers.
  if (!headers.contains("content-security-policy")) {
    headers.set("content-security-policy",
                "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
  }
}

// A header the collector sends once; missing or repeated reads as empty
// text, which fails authentication. Taking the first of two values would
// let whatever sits in front of the appliance and the appliance itself
// disagree on which one was checked.
std::string single_header(const HttpRequest& request, std::string_view name) {
  auto values = request.headers.all(name);
  return values.size() == 1 ? std::string(values.front()) : std::string();
}

// Only gathers what the service needs to check the signature and decides nothing itself. The body
// is passed as received, because a parsed and rewritten one could differ from the bytes that were
// signed.
SignedCollectorRequest signed_request(const HttpRequest& request) {
  SignedCollectorRequest out;
  out.method = request.method;
  out.path = request.path;
  out.body = request.body;
  out.credential_id = single_header(request, protocol::kCredentialIdHeader);
  out.timestamp = single_header(request, protocol::kTimestampHeader);
  out.nonce = single_header(request, protocol::kNonceHeader);
  out.signature = single_header(request, protocol::kSignatureHeader);
  return out;
}

// Built once on first use, which C++ makes thread-safe for a local static. `evidence` defaults to
// an empty array, so action_result can read it without testing for it.
const net::RecordRules& agent_result_rules() {
  static const net::RecordRules rules(
      "AgentResultInput",
      {net::FieldRule::text("status", 1, std::nullopt).values({"succeeded", "failed"}),
       net::FieldRule::text("summary", 1, 500),
       net::FieldRule::text_list("evidence", 20).optional(Json::array())});
  return rules;
}

// The bounds for token and device id match those in claim_grant, but a breach found here is
// answered 422 before any budget or database is touched. include_account_context defaults to
// false, so enroll can read it directly.
const net::RecordRules& enrollment_claim_rules() {
  static const net::RecordRules rules(
      "EnrollmentClaimInput", {net::FieldRule::text("token", 32, 128),
                               net::FieldRule::text("device_id", 1, 128).characters("._:-"),
                               net::FieldRule::text("display_name", 1, 100),
                               net::FieldRule::text("platform", 1, std::nullopt).values({"macos"}),
                               net::FieldRule::boolean("include_account_context").optional(false)});
  return rules;
}

}  // namespace

// Tries the public rate limit first because its answer carries a computed wait, then the table,
// then the errors whose own messages are shown. An empty result means the error is not known here,
// and guarded then rethrows it.
std::optional<HttpResponse> translate_error(const std::exception& error) {
  if (const auto* limited = dynamic_cast<const PublicRateLimitError*>(&error)) {
    // The same number goes into the text and the header: 30 gives "Try again in 30 seconds." and
    // retry-after 30.
    std::string seconds = std::to_string(limited->retry_after_seconds());
    HttpResponse response =
        HttpResponse::error(429, "Too many attempts. Try again in " + seconds + " seconds.");
    response.headers.set("retry-after", seconds);
    return response;
  }
  for (const ErrorRule& rule : kErrorTable) {
    if (rule.matches(error)) return HttpResponse::error(rule.status, rule.text);
  }
  // Only the network and password services write messages for the person
  // in front of the console or the Mac; theirs are shown as they stand.
  if (is<identity::AccountRateLimitError>(error) || is<identity::PasswordBusyError>(error)) {
    // Both errors get one text and a constant wait, so the answer does not tell a limited account
    // from a busy password check.
    HttpResponse response = HttpResponse::error(429, "Too many attempts. Please try again later.");
    response.headers.set("retry-after", std::to_string(identity::kAccountRetryAfterSeconds));
    return response;
  }
  // Tested ahead of the general NetworkError, so a conflict keeps its 409 even where it would
  // match both.
  if (is<identity::NetworkConflictError>(error)) return HttpResponse::error(409, error.what());
  if (is<identity::NetworkError>(error) || is<identity::PasswordError>(error)) {
    return HttpResponse::error(400, error.what());
  }
  return std::nullopt;
}

namespace routes {

// Record bodies must be declared JSON; the raw collector bodies are read as
// bytes whatever their declared type.
static bool is_json_content_type(std::string_view value) {
  // Cuts off parameters, so "application/json; charset=utf-8" is judged as "application/json".
  // Without a semicolon find() gives npos and substr() keeps the whole value.
  size_t semicolon = value.find(';');
  std::string_view type = value.substr(0, semicolon);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (net::iequals_ascii(type, "application/json")) return true;
  // Also accepts structured types such as "application/problem+json", but not "text/x+json". The
  // size test has to come before the last substr(): for a shorter value, size() - 5 would wrap
  // around and substr() would throw.
  size_t slash = type.find('/');
  return slash != std::string_view::npos &&
         net::iequals_ascii(type.substr(0, slash), "application") && type.size() > 5 &&
         net::iequals_ascii(type.substr(type.size() - 5), "+json");
}

Json parse_record(const HttpRequest& request, const net::RecordRules& rules) {
  auto types = request.headers.all("content-type");
  // A missing header and a repeated one are both refused, so there is never a choice between two
  // declared types.
  if (types.size() != 1 || !is_json_content_type(types.front())) {
    throw RequestValidationError("request body must be JSON");
  }
  try {
    return rules.parse(request.body);
  } catch (const ValueError& error) {
    // Rewraps the parser's ValueError as the type the table maps to 422. A plain ValueError has no
    // row there and would leave guarded as an unknown error.
    throw RequestValidationError(error.what());
  }
}

std::string required_query(const HttpRequest& request, std::string_view name) {
  auto value = request.query_value(name);
  if (!value) throw RequestValidationError("missing query parameter " + std::string(name));
  return *value;
}

// Converts to UTC first, so clients see one offset whatever zone the value was held in.
std::string wire_time(const Timestamp& time) {
  return time.to_utc().iso_text();
}

Json wire_time_or_null(const std::optional<Timestamp>& time) {
  return time ? Json(wire_time(*time)) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Only a missing parameter gives the fallback; a malformed one throws. No range is applied beyond
// the digit limit, so a caller that needs bounds must check them, for negative values too.
int64_t integer_query(const HttpRequest& request, std::string_view name, int64_t fallback) {
  auto value = request.query_value(name);
  if (!value) return fallback;
  std::string_view text = *value;
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Eighteen digits reach at most 999,999,999,999,999,999, below the int64_t limit of about 9.22 *
  // 10^18, so neither the loop nor the negation can overflow. Leading zeros count towards the 18,
  // and a lone "-" is refused as empty.
  if (text.empty() || text.size() > 18) {
    throw RequestValidationError("query parameter " + std::string(name) + " is not an integer");
  }
  int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      throw RequestValidationError("query parameter " + std::string(name) + " is not an integer");
    }
    // "250" builds up as 2, 25, 250.
    number = number * 10 + (c - '0');
  }
  return negative ? -number : number;
}

// An absent parameter reads as empty text, so callers cannot tell it from an empty one.
std::string path_text(const HttpRequest& request, std::string_view name) {
  auto value = request.path_param(name);
  return value ? std::string(*value) : std::string();
}

// Wraps a handler so that errors known to translate_error become responses. The bare `throw`
// passes an unknown one on with its original type, which `throw error` would cut down to
// std::exception.
net::Handler guarded(net::Handler handler) {
  return [handler = std::move(handler)](HttpRequest& request) -> HttpResponse {
    try {
      return handler(request);
    } catch (const std::exception& error) {
      if (auto answer = translate_error(error)) return std::move(*answer);
      throw;
    }
  };
}

}  // namespace routes

StandaloneApplication::StandaloneApplication(StandaloneApiServices services,
                                             std::string_view admin_origin, Clock clock,
                                             std::string_view ingress_mode)
    : services_(services),
      clock_(std::move(clock)),
      routing_(services.networks, admin_origin),
      ingress_(std::string(ingress_mode)) {
  // Ingestion and the clock are required because handlers use them without a test. The other
  // services may be null and are checked at the point of use.
  if (!services_.ingestion)
    throw ValueError("standalone application requires the ingestion service");
  if (!clock_) throw ValueError("standalone application requires a clock");
  // A limiter that was passed in stays the caller's and must outlive the application; otherwise
  // one is created and owned here. Either way limiter_ is set afterwards, as enroll relies on.
  if (services_.rate_limiter) {
    limiter_ = services_.rate_limiter;
  } else {
    own_limiter_ = std::make_unique<SlidingWindowRateLimiter>();
    limiter_ = own_limiter_.get();
  }
}

// Covers an application destroyed without the server's stop callback. After an earlier stop it
// does nothing.
StandaloneApplication::~StandaloneApplication() {
  stop();
}

std::unique_ptr<StandaloneApplication> create_standalone_app(StandaloneApiServices services,
                                                             std::string_view admin_origin,
                                                             StandaloneApplication::Clock clock,
                                                             std::string_view ingress_mode) {
  // Trailing slashes are dropped because a browser's Origin value has none.
  std::string_view origin = admin_origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Runs after the trimming, so a bare scheme, having lost its slashes, is refused as well. The
  // comparison is case-sensitive, and the constructor does not repeat it, so this function is the
  // place where HTTPS is enforced.
  if (!origin.starts_with("https://")) throw ValueError("standalone admin origin must use HTTPS");
  return std::make_unique<StandaloneApplication>(services, origin, std::move(clock), ingress_mode);
}

// A second call has no effect, while a call after stop() starts the worker again.
void StandaloneApplication::start() {
  std::lock_guard lock(lifespan_mutex_);
  if (started_) return;
  started_ = true;
  if (services_.worker) services_.worker->start();
}

// The worker is told to stop before it is joined, or the join would wait for a thread that nobody
// asked to end. The lock is held throughout, so a start() meanwhile waits until the old run is
// over.
void StandaloneApplication::stop() {
  std::lock_guard lock(lifespan_mutex_);
  if (!started_) return;
  started_ = false;
  if (services_.worker) {
    services_.worker->stop();
    services_.worker->join();
  }
}

// Only a recorded error makes the status "degraded". A worker that is not running but has no error
// shows up in worker.running, and an absent worker gives null there with status "ok".
Json StandaloneApplication::health() const {
  Json body = Json::object();
  Json worker = nullptr;
  bool degraded = false;
  if (services_.worker) {
    SupervisorStatus status = services_.worker->status();
    degraded = status.last_error.has_value();
    worker = Json::object();
    worker["running"] = status.running;
    worker["last_cycle_at"] =
        status.last_cycle_at ? Json(status.last_cycle_at->to_utc().iso_text()) : Json(nullptr);
    worker["last_error"] = status.last_error ? Json(*status.last_error) : Json(nullptr);
  }
  body["status"] = degraded ? "degraded" : "ok";
  body["service"] = "varnholt-standalone";
  body["version"] = kApplicationVersion;
  body["worker"] = std::move(worker);
  return body;
}

// Passes the raw body on without checking its content type. The answer counts accepted events and
// duplicates separately, so a batch containing repeats can still succeed with 202.
HttpResponse StandaloneApplication::ingest(HttpRequest& request) {
  CollectorIngestionResult result = services_.ingestion->ingest(signed_request(request), clock_());
  Json body = Json::object();
  body["accepted"] = result.accepted;
  body["duplicates"] = result.duplicates;
  body["event_ids"] = std::move(result.event_ids);
  return HttpResponse::json(202, compact_json(body));
}

HttpResponse StandaloneApplication::poll_actions(HttpRequest& request) {
  // Read before the service test, so a request lacking device_id gets 422 even when responses are
  // not available.
  std::string device_id = required_query(request, "device_id");
  if (!services_.responses) return response_action_unavailable();
  auto actions = services_.responses->poll_device(signed_request(request), device_id, clock_());
  Json list = Json::array();
  for (const auto& action : actions) {
    Json item = Json::object();
    item["action_id"] = action.action_id;
    item["action_type"] = action.action_type;
    item["target_type"] = action.target_type;
    item["target_id"] = action.target_id;
    item["rationale"] = action.rationale;
    item["risk_level"] = action.risk_level;
    item["expires_at"] = wire_time(action.expires_at);
    list.push_back(std::move(item));
  }
  Json body = Json::object();
  body["actions"] = std::move(list);
  return HttpResponse::json(200, compact_json(body));
}

HttpResponse StandaloneApplication::action_result(HttpRequest& request) {
  // Validated before the signature is checked, so a malformed result
  // consumes no nonce.
  Json result = parse_record(request, agent_result_rules());
  if (!services_.responses) return response_action_unavailable();
  std::vector<std::string> evidence = result["evidence"].get<std::vector<std::string>>();
  // path_param can be dereferenced because the route pattern contains {action_id}. The status is
  // already limited to "succeeded" or "failed" by agent_result_rules.
  ResponseResult outcome = services_.responses->submit_device_result(
      signed_request(request), std::string(*request.path_param("action_id")),
      result["status"].get<std::string>(), result["summary"].get<std::string>(), evidence,
      clock_());
  Json body = Json::object();
  body["action_id"] = outcome.action_id;
  body["status"] = outcome.status;
  body["changed"] = outcome.changed;
  return HttpResponse::json(200, compact_json(body));
}

// Having no rotation waiting is a normal outcome: the answer is still 200, with "rotation" set to
// null.
HttpResponse StandaloneApplication::poll_rotation(HttpRequest& request) {
  std::string device_id = required_query(request, "device_id");
  if (!services_.credential_rotation) return enrollment_refused();
  std::optional<Json> envelope =
      services_.credential_rotation->poll(signed_request(request), device_id, clock_());
  Json body = Json::object();
  body["rotation"] = envelope ? std::move(*envelope) : Json(nullptr);
  return HttpResponse::json(200, compact_json(body));
}

// Takes no parameters or JSON of its own; what the service needs is in the signed request. When
// there is nothing to acknowledge, the answer is 200 with a null id, status "none" and changed
// false.
HttpResponse StandaloneApplication::acknowledge_rotation(HttpRequest& request) {
  if (!services_.credential_rotation) return enrollment_refused();
  auto state = services_.credential_rotation->acknowledge(signed_request(request), clock_());
  Json body = Json::object();
  body["rotation_id"] = state ? Json(state->rotation_id) : Json(nullptr);
  body["status"] = state ? state->status : std::string("none");
  body["changed"] = state ? state->changed : false;
  return HttpResponse::json(200, compact_json(body));
}

HttpResponse StandaloneApplication::enroll(HttpRequest& request) {
  Json claim = parse_record(request, enrollment_claim_rules());
  // Spent before the token is looked up, so that trying out tokens uses up the budget whether or
  // not they exist. It is keyed by the client as ingress_ sees it and by the claimed device id.
  identity::require_public_budget(*limiter_, identity::kDeviceEnrollmentBudget,
                                  ingress_.rate_limit_client(request),
                                  claim["device_id"].get<std::string>(), clock_());
  if (!services_.enrollment) return enrollment_refused();
  // One reading serves both calls below, so a grant cannot be live for the context and expired for
  // the claim.
  Timestamp now = clock_();
  const std::string token = claim["token"].get<std::string>();
  Json body = Json::object();
  // Fetched before the claim, so a failure here leaves the grant unused. A repeated claim may ask
  // again, since the lookup ignores whether the grant was used.
  if (claim["include_account_context"].get<bool>()) {
    AccountEnrollmentContext context = services_.enrollment->account_context_for_grant(token, now);
    body["account_id"] = context.account_id;
    body["tenant_id"] = context.tenant_id;
    body["network_name"] = context.network_name;
  }
  // No lifetime is passed, so the default of 90 days applies. A resumed claim is answered with 201
  // just like a first one.
  EnrolledDeviceCredential credential = services_.enrollment->claim_grant(
      token, claim["device_id"].get<std::string>(), claim["display_name"].get<std::string>(),
      claim["platform"].get<std::string>(), now);
  // The context's tenant and the claim's are the same grant's; the claim's
  // member follows the context as the answer lists it.
  body["tenant_id"] = credential.tenant_id;
  body["device_id"] = credential.device_id;
  body["credential_id"] = credential.credential_id;
  body["credential_secret"] = std::string(credential.secret.view());
  body["expires_at"] = wire_time(credential.expires_at);
  return HttpResponse::json(201, compact_json(body));
}

// The callbacks and routes registered here capture `this`, so the application must outlive the
// server's use of them.
void StandaloneApplication::install(net::HttpsServer& server) {
  // Both checks decide on the I/O thread; only an entry host's lookup
  // reaches the worker pool.
  server.before_body_inline([this](const HttpRequest& request) -> net::InlineCheck {
    // The ingress check comes first, and its refusal ends the request before routing_ is asked.
    if (auto refusal = ingress_.prepare(request)) return {std::move(refusal), nullptr};
    return routing_.check(request);
  });
  server.after([](const HttpRequest&, HttpResponse& response) { add_security_headers(response); });

  net::BodyLimit account_limit{kAccountBodyLimit,
                               HttpResponse::error(413, "Account request is too large.")};
  // "/v1/networks" has no closing slash so that it covers the collection path itself, which
  // "/v1/network/" does not match.
  for (const char* prefix : {"/v1/endpoint/", "/v1/network/", "/v1/networks"}) {
    server.limit_prefix(prefix, account_limit);
  }

  // Every handler answers its service's errors through the table; anything
  // else escapes to the server, which answers a bare 500.
  using routes::guarded;
  // Binds a member function to this object and wraps it in guarded, so routes registered through
  // it share the same error answers.
  auto member = [this](HttpResponse (StandaloneApplication::*method)(HttpRequest&)) {
    return guarded([this, method](HttpRequest& request) { return (this->*method)(request); });
  };

  // Signed collector requests run on a pool of their own: their writes share
  // transactions when they overlap (the database's group commit), and they
  // never queue ahead of /health, the host check or a person's request.
  net::RouteOptions collector;
  collector.lane = net::Lane::kBulk;
  // Copies the collector options to keep the lane and add a body limit. An oversized batch gets
  // the same status and text as a CollectorIngestionError.
  net::RouteOptions ingestion = collector;
  ingestion.body_limit = net::BodyLimit{static_cast<size_t>(kIngestionBodyLimit),
                                        HttpResponse::error(400, "collector ingestion failed")};

  server.route("GET", "/health", guarded([this](HttpRequest&) {
                 return HttpResponse::json(200, compact_json(health()));
               }));
  // 307 is temporary and keeps the method. The handler calls no service, so it needs no guard.
  server.route("GET", "/", [](HttpRequest&) {
    HttpResponse response;
    response.status = 307;
    response.headers.set("location", "/admin");
    return response;
  });
  server.route("POST", "/v1/ingest/events", member(&StandaloneApplication::ingest), ingestion);
  server.route("GET", "/v1/agent/actions", member(&StandaloneApplication::poll_actions), collector);
  server.route("POST", "/v1/agent/actions/{action_id}/result",
               member(&StandaloneApplication::action_result), collector);
  server.route("GET", "/v1/agent/credential-rotation",
               member(&StandaloneApplication::poll_rotation), collector);
  server.route("POST", "/v1/agent/credential-rotation/ack",
               member(&StandaloneApplication::acknowledge_rotation), collector);
  // Stays out of the collector lane, because a device enrolling has no credential yet and its
  // request is unsigned.
  server.route("POST", "/v1/devices/enroll", member(&StandaloneApplication::enroll));
  install_session_routes(server);
  install_workspace_routes(server);
  install_network_routes(server);

  // Ties the worker to the server's life; stop() tolerates being called here and again by the
  // destructor.
  server.on_start([this] { start(); });
  server.on_stop([this] { stop(); });
}

}  // namespace varnholt::appliance
