// The appliance's one HTTPS application: the middleware every request
// passes, the translation of service errors into statuses, and the routes
// of the health check and the collectors.
//
// Built from the services the runtime composition hands in. A service that
// is not part of this build yet stays a null pointer; the routes that need
// it answer with that service's own fixed refusal, so a collector or a
// browser sees the same answer it would from a running appliance whose
// service refused, never a half-done success.
//
// Order of one request (the HTTPS server runs the first two steps before
// any body byte is read):
//   1. the ingress policy (403 for a request that did not come through the
//      configured connector);
//   2. the host check (421 for any Host but the administrator origin's);
//   3. the body limits: 8192 bytes under the account paths (413), the
//      ingestion limit on POST /v1/ingest/events (400), the server default
//      elsewhere; a declared length over the limit is refused unread, a
//      streamed body as soon as it passes the limit;
//   4. the route, whose service errors become statuses through one table;
//   5. security and cache headers on every answer, refusals included.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appliance/data/ingestion.h"
#include "appliance/data/worker.h"
#include "appliance/http/ingress.h"
#include "appliance/http/routing.h"
#include "appliance/identity/principal.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "base/version.h"
#include "net/http.h"

namespace varnholt::net {
class HttpsServer;
}

// The services of the other appliance subsystems, by name only: the
// application holds pointers to them, and each is wired in (and its routes
// given their calls) when its subsystem is part of the build.
namespace varnholt::identity {
class HumanIdentityService;
class NetworkService;
class EndpointAccountService;
class NetworkLifecycleService;
}  // namespace varnholt::identity
namespace varnholt::enrollment {
class DeviceEnrollmentService;
class DeviceCredentialRotationService;
}  // namespace varnholt::enrollment
namespace varnholt::investigation {
class StandaloneOperationsRepository;
class DecisionReplayService;
class StandaloneCaseService;
class StandaloneResponseService;
class StandalonePresentationRepository;
class StandaloneRetentionService;
}  // namespace varnholt::investigation

namespace varnholt::appliance {

inline constexpr const char* kSessionCookie = "varnholt_session";
inline constexpr const char* kApplicationTitle = "Varnholt Standalone API";
inline constexpr const char* kApplicationVersion = kReleaseVersion;
inline constexpr const char* kApplicationDescription =
    "Authenticated standalone security operations control plane.";
inline constexpr int64_t kIngestionBodyLimit = 8'000'000;
inline constexpr size_t kAccountBodyLimit = 8192;

// A request record, query or path parameter that fails validation. The
// detail stays inside the appliance; the answer is 422 with a fixed text.
class RequestValidationError : public Error {
 public:
  using Error::Error;
};

// The services the application is built from; none is owned. Fields in the
// order the composition fills them.
struct StandaloneApiServices {
  identity::HumanIdentityService* identity = nullptr;
  const CollectorIngestionService* ingestion = nullptr;  // required
  enrollment::DeviceEnrollmentService* enrollment = nullptr;
  investigation::StandaloneOperationsRepository* operations = nullptr;
  investigation::DecisionReplayService* replay = nullptr;
  investigation::StandaloneCaseService* cases = nullptr;
  // Without a worker nothing detects in the background and /health reports
  // "worker": null.
  StandaloneWorkerSupervisor* worker = nullptr;
  // Without one the application makes its own with the default capacity.
  SlidingWindowRateLimiter* rate_limiter = nullptr;
  investigation::StandaloneResponseService* responses = nullptr;
  investigation::StandalonePresentationRepository* presentation = nullptr;
  investigation::StandaloneRetentionService* retention = nullptr;
  enrollment::DeviceCredentialRotationService* credential_rotation = nullptr;
  identity::NetworkService* networks = nullptr;
  identity::EndpointAccountService* accounts = nullptr;
};

// The status and body for one error; nothing when the error is not one the
// application answers (the request then ends with a bare 500).
std::optional<net::HttpResponse> translate_error(const std::exception& error);

class StandaloneApplication {
 public:
  using Clock = std::function<Timestamp()>;

  // Use create_standalone_app.
  StandaloneApplication(StandaloneApiServices services, std::string_view admin_origin, Clock clock,
                        std::string_view ingress_mode);
  ~StandaloneApplication();
  StandaloneApplication(const StandaloneApplication&) = delete;
  StandaloneApplication& operator=(const StandaloneApplication&) = delete;

  // Registers the hooks, limits and routes on a server that has not started,
  // and ties the lifespan to it: the supervisor starts when the server does
  // and is stopped (after its cycle in progress) when the server stops.
  void install(net::HttpsServer& server);

  // The lifespan, for callers that run the application without install().
  void start();
  void stop();

  const StandaloneApiServices& services() const { return services_; }
  const std::string& expected_origin() const { return routing_.canonical_origin(); }
  const IngressPolicy& ingress() const { return ingress_; }

  // The /health document.
  Json health() const;

 private:
  net::HttpResponse ingest(net::HttpRequest& request);
  net::HttpResponse poll_actions(net::HttpRequest& request);
  net::HttpResponse action_result(net::HttpRequest& request);
  net::HttpResponse poll_rotation(net::HttpRequest& request);
  net::HttpResponse acknowledge_rotation(net::HttpRequest& request);
  net::HttpResponse enroll(net::HttpRequest& request);

  // The administrator guards. require_origin throws HumanAuthorizationError
  // for an origin other than the expected one; require_session resolves the
  // session cookie (SessionError); require_human_mutation runs the origin
  // check, then the session, then the CSRF check, in that order, so a
  // cross-origin request is refused before its cookie is looked at.
  // `refusal` is the error's (logged, never answered) message.
  void require_origin(const net::HttpRequest& request,
                      const char* refusal = "request origin is not allowed") const;
  identity::SessionPrincipal require_session(const net::HttpRequest& request) const;
  identity::SessionPrincipal require_human_mutation(const net::HttpRequest& request) const;
  const identity::HumanIdentityService& identity_service() const;

  // The guards of the network and password-endpoint routes
  // (network_routes.cc). require_admin resolves the session before the
  // origin, then the CSRF token for a mutation, then (when scoped) the
  // network selected by x-network-id. The endpoint guards accept a request
  // without an origin header (native clients) but refuse any other origin;
  // require_endpoint_token answers the bearer token (SessionError
  // "endpoint sign-in required" when there is none or it is too long).
  identity::SessionPrincipal require_admin(const net::HttpRequest& request, bool mutation,
                                           bool scoped = true) const;
  identity::SessionPrincipal scope_to_selected_network(
      const net::HttpRequest& request, const identity::SessionPrincipal& principal) const;
  void require_endpoint_origin(const net::HttpRequest& request) const;
  std::string require_endpoint_token(const net::HttpRequest& request) const;
  void spend_account_budget(const net::HttpRequest& request, std::string_view scope,
                            std::string_view username, const Timestamp& now) const;

  // The sign-in and session routes, and the administrator and analyst
  // routes (session_routes.cc, workspace_routes.cc).
  void install_session_routes(net::HttpsServer& server);
  void install_workspace_routes(net::HttpsServer& server);
  // Installed only when the build has both networks and endpoint accounts.
  void install_network_routes(net::HttpsServer& server);

  StandaloneApiServices services_;
  Clock clock_;
  NetworkRoutingService routing_;
  std::unique_ptr<identity::NetworkLifecycleService> lifecycle_;
  IngressPolicy ingress_;
  std::unique_ptr<SlidingWindowRateLimiter> own_limiter_;
  SlidingWindowRateLimiter* limiter_;
  std::mutex lifespan_mutex_;
  bool started_ = false;
};

// Fails with ValueError "standalone admin origin must use HTTPS" (or the
// routing service's and ingress policy's configuration errors) before
// anything serves.
std::unique_ptr<StandaloneApplication> create_standalone_app(
    StandaloneApiServices services, std::string_view admin_origin,
    StandaloneApplication::Clock clock = &Timestamp::now_utc,
    std::string_view ingress_mode = kIngressDirect);

}  // namespace varnholt::appliance
