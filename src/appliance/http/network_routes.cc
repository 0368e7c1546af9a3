// The network console's routes on the administrator session, and the
// password-endpoint routes that the people behind endpoint accounts (and
// their Macs) call with a bearer token. Each route is its guard, its budget
// where it has one, one service call and the service's answer.
#include "appliance/http/application.h"
#include "appliance/http/route_support.h"
#include "appliance/identity/endpoint_accounts.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_lifecycle.h"
#include "appliance/identity/network_service.h"
#include "appliance/identity/rate_limit.h"
#include "net/server.h"

namespace varnholt::appliance {

namespace {

using identity::SessionPrincipal;
using net::FieldRule;
using net::HttpRequest;
using net::HttpResponse;
using net::RecordRules;
using routes::json_answer;
using routes::parse_record;
using routes::text;

constexpr size_t kBearerHeaderLimit = 135;  // "Bearer " and a token of at most 128
constexpr std::string_view kBearer = "Bearer ";

// The lower bound is 1 and no upper bound is set here; the handlers read the value as int64_t.
FieldRule revision_field() {
  return FieldRule::integer("revision", 1, std::nullopt);
}
// The rule asks only for a boolean, so false gets through it. Records with this field need
// parse_confirmed rather than parse_record, or an explicit false would go on to the service.
FieldRule confirmed_field() {
  return FieldRule::boolean("confirmed");
}
FieldRule display_name_field() {
  return FieldRule::text("display_name", 1, 120);
}
FieldRule slug_field() {
  return FieldRule::text("slug", 3, 48);
}
FieldRule username_field() {
  return FieldRule::text("username", 1, 254);
}
// The name is a parameter because a member update carries two roles, role and expected_role, which
// must accept the same list.
FieldRule role_field(std::string name) {
  return FieldRule::text(std::move(name), 1, std::nullopt)
      .values({"viewer", "analyst", "responder", "admin"});
}

// Like the rule sets below, this is a function-local static: built on first use, with
// initialisation that the language makes thread-safe, then shared as const by later requests. The
// returned reference therefore outlives the request that asked for it.
const RecordRules& network_rules() {
  static const RecordRules rules("NetworkInput", {slug_field(), display_name_field()});
  return rules;
}
const RecordRules& account_rules() {
  static const RecordRules rules("AccountInput",
                                 {FieldRule::text("alias", 1, 64), display_name_field()});
  return rules;
}
const RecordRules& username_rules() {
  static const RecordRules rules("UsernameInput", {username_field()});
  return rules;
}
// Sign-in sets a lower minimum than a password change does: a password of length 10 passes here
// and is judged by accounts.login, but as a new password it fails the minimum of 15 below. Both
// stop at 128.
const RecordRules& password_login_rules() {
  static const RecordRules rules("PasswordLoginInput",
                                 {username_field(), FieldRule::text("password", 1, 128)});
  return rules;
}
const RecordRules& password_change_rules() {
  static const RecordRules rules("PasswordChangeInput", {FieldRule::text("password", 15, 128)});
  return rules;
}
const RecordRules& account_enrollment_rules() {
  static const RecordRules rules("AccountEnrollmentInput",
                                 {FieldRule::text("device_id", 1, 128).characters("._:-")});
  return rules;
}
// The confirmation here is identity_verified, not confirmed, so the handler has to pass that name
// to parse_confirmed.
const RecordRules& reset_approval_rules() {
  static const RecordRules rules("ResetApprovalInput", {FieldRule::boolean("identity_verified")});
  return rules;
}
const RecordRules& network_update_rules() {
  static const RecordRules rules(
      "NetworkUpdateInput",
      {revision_field(), confirmed_field(), display_name_field(),
       FieldRule::text("status", 1, std::nullopt).values({"active", "suspended"})});
  return rules;
}
const RecordRules& namespace_rules() {
  static const RecordRules rules("NamespaceInput",
                                 {revision_field(), confirmed_field(), slug_field()});
  return rules;
}
const RecordRules& routing_rules() {
  static const RecordRules rules(
      "RoutingInput", {revision_field(), confirmed_field(), FieldRule::boolean("enabled")});
  return rules;
}
const RecordRules& account_update_rules() {
  static const RecordRules rules(
      "AccountUpdateInput",
      {revision_field(), confirmed_field(), display_name_field(),
       FieldRule::text("status", 1, std::nullopt).values({"active", "disabled"})});
  return rules;
}
// The two status lists differ on purpose of use: invited may be the state the caller expects to
// find, but it is not one the caller can set. A change from invited to active passes these rules;
// one from active to invited does not.
const RecordRules& member_update_rules() {
  static const RecordRules rules(
      "MemberUpdateInput",
      {revision_field(), confirmed_field(), role_field("role"), role_field("expected_role"),
       FieldRule::text("status", 1, std::nullopt).values({"active", "disabled"}),
       FieldRule::text("expected_status", 1, std::nullopt)
           .values({"active", "disabled", "invited"})});
  return rules;
}
const RecordRules& confirmed_rules() {
  static const RecordRules rules("ConfirmedInput", {confirmed_field()});
  return rules;
}

// The record, with every member the rules name as "must be true" checked:
// an explicit confirmation is the JSON value true, nothing else.
Json parse_confirmed(const HttpRequest& request, const RecordRules& rules,
                     const char* must_be_true = "confirmed") {
  // The rules run first, so the member read below has already been checked as a boolean. That
  // holds only if must_be_true names a boolean field of the rules passed in.
  Json input = parse_record(request, rules);
  if (!input[must_be_true].get<bool>()) {
    throw RequestValidationError(std::string(must_be_true) + " must be true");
  }
  return input;
}

// The value is taken by value and moved into the object, so a list returned by a service goes in
// without a deep copy.
Json wrapped(const char* member, Json value) {
  Json body = Json::object();
  body[member] = std::move(value);
  return body;
}

// A header the request must carry at most once; two copies read as
// refused rather than picking one that a proxy may not have checked.
std::optional<std::string_view> only_header(const HttpRequest& request, std::string_view name) {
  auto values = request.headers.all(name);
  // An absent header comes back as an empty view, which is different from the nullopt for
  // duplicates. The callers rely on this: the network selection passes the empty text on to the
  // service, while the bearer check refuses it because the prefix is missing.
  if (values.empty()) return std::string_view();
  if (values.size() > 1) return std::nullopt;
  return values.front();
}

}  // namespace

SessionPrincipal StandaloneApplication::require_admin(const HttpRequest& request, bool mutation,
                                                      bool scoped) const {
  // The session first, then the origin: these routes answer an unsigned
  // visitor 401 whatever origin it claims.
  SessionPrincipal principal = identity_service().authenticate_session(
      routes::cookie_value(request, kSessionCookie), clock_());
  // Reads stop at the session; the origin and the CSRF token are checked only when the route
  // declares a mutation. A new route that changes state must therefore pass true.
  if (mutation) {
    require_origin(request, "origin rejected");
    // Only a single copy of the token is used. With no header, or with two even if they are equal,
    // verify_csrf receives an empty string instead of a copy chosen from several.
    auto tokens = request.headers.all("x-csrf-token");
    identity_service().verify_csrf(
        principal, tokens.size() == 1 ? std::string(tokens.front()) : std::string());
  }
  // Scoping comes last, so a network is selected only for a session that has passed the checks
  // above. The scoped principal replaces the session's own, and the service calls that follow act
  // on it. Routes that name their network in the path pass false and ignore x-network-id.
  if (scoped) principal = scope_to_selected_network(request, principal);
  return principal;
}

SessionPrincipal StandaloneApplication::scope_to_selected_network(
    const HttpRequest& request, const SessionPrincipal& principal) const {
  // Without a network service there is nothing to select from, and the session's principal is used
  // unchanged.
  if (!services_.networks) return principal;
  std::optional<std::string_view> network = only_header(request, "x-network-id");
  // Only duplicates are refused here. A request without the header goes on to scope() with an
  // empty string.
  if (!network) throw identity::HumanAuthorizationError("network selection is ambiguous");
  return services_.networks->scope(principal, std::string(*network));
}

void StandaloneApplication::require_endpoint_origin(const HttpRequest& request) const {
  // Native clients send no origin; a browser's must be the console's own.
  if (request.headers.count("origin") == 0) return;
  require_origin(request);
}

std::string StandaloneApplication::require_endpoint_token(const HttpRequest& request) const {
  // The origin is checked before the token is read, so a browser request from another origin is
  // refused whatever token it carries.
  require_endpoint_origin(request);
  std::optional<std::string_view> header = only_header(request, "authorization");
  // The null test must stay first, since the other two dereference the header. The limit is
  // inclusive: 7 characters of prefix and a 128-character token make 135 and pass, 136 do not. The
  // prefix match is case-sensitive. A missing, repeated, overlong or differently prefixed header
  // ends in the same error, so the answer does not tell them apart.
  if (!header || header->size() > kBearerHeaderLimit || !header->starts_with(kBearer)) {
    throw identity::SessionError("endpoint sign-in required");
  }
  return std::string(header->substr(kBearer.size()));
}

void StandaloneApplication::spend_account_budget(const HttpRequest& request, std::string_view scope,
                                                 std::string_view username,
                                                 const Timestamp& now) const {
  // For login and password-reset, which carry no token, this is the only origin check. On the
  // password and enrollment-grant routes require_endpoint_token has already made it, and it is
  // simply repeated.
  require_endpoint_origin(request);
  // The budget is keyed on scope, client address and username together. The limiter is the
  // application's shared one, and the caller supplies the time so that the budget and the service
  // call after it use the same reading.
  identity::require_account_budget(*limiter_, scope, ingress_.rate_limit_client(request), username,
                                   now);
}

void StandaloneApplication::install_network_routes(net::HttpsServer& server) {
  // Both services are needed before any of these routes is registered, including those that use
  // only one of them. The handlers below can then use the references without null checks.
  if (!services_.networks || !services_.accounts) return;
  // The lifecycle service is a member because the handlers keep using it after this method
  // returns. They capture references to the services themselves, not to the local names, so the
  // services and this application must outlive the server's use of the routes. Run this once per
  // application: a second run would replace the object that the first set of handlers refers to.
  lifecycle_ = std::make_unique<identity::NetworkLifecycleService>(*services_.networks);
  const identity::NetworkService& networks = *services_.networks;
  const identity::NetworkLifecycleService& lifecycle = *lifecycle_;
  const identity::EndpointAccountService& accounts = *services_.accounts;
  using routes::guarded;
  using routes::path_text;

  // Networks, named in the path; only the owner may change another one,
  // which the services check.
  server.route("GET", "/v1/networks", guarded([this, &networks](HttpRequest& request) {
                 // Neither a mutation nor scoped: the list is taken for the session's own
                 // principal, whatever x-network-id says.
                 SessionPrincipal principal = require_admin(request, false, false);
                 Json body = Json::object();
                 body["is_platform_owner"] = networks.is_owner(principal);
                 body["base_domain"] = routes::text_or_null(networks.base_domain());
                 body["canonical_origin"] = routing_.canonical_origin();
                 Json rows = Json::array();
                 for (const identity::NetworkRow& row : networks.list_networks(principal)) {
                   Json item = row.to_json();
                   // The routing description is merged flat into the network's own fields. It is
                   // written second, so if both carry the same key, the routing value is the one
                   // answered.
                   const Json routing = routing_.describe(row).to_json();
                   for (const auto& [key, value] : routing.items()) item[key] = value;
                   rows.push_back(std::move(item));
                 }
                 body["networks"] = std::move(rows);
                 return json_answer(200, body);
               }));

  server.route("POST", "/v1/networks", guarded([this, &networks](HttpRequest& request) {
                 // The guard runs before the body is parsed, so a caller without a session gets
                 // the session error and not a validation error about its record. The other
                 // administrator routes with a body keep this order.
                 SessionPrincipal principal = require_admin(request, true, false);
                 // Creation has no earlier state to confirm or compare, so the record has neither
                 // confirmed nor revision and plain parse_record is enough.
                 Json input = parse_record(request, network_rules());
                 return json_answer(201, networks
                                             .create_network(principal, text(input, "slug"),
                                                             text(input, "display_name"), clock_())
                                             .to_json());
               }));

  server.route("POST", "/v1/networks/{tenant_id}/configure",
               guarded([this, &lifecycle](HttpRequest& request) {
                 // Not scoped, because the path already names the network to change; the service
                 // receives the session's own principal together with that id.
                 SessionPrincipal principal = require_admin(request, true, false);
                 Json input = parse_confirmed(request, network_update_rules());
                 return json_answer(200, lifecycle.update_network(
                                             principal, path_text(request, "tenant_id"),
                                             text(input, "display_name"), text(input, "status"),
                                             input["revision"].get<int64_t>(), clock_()));
               }));

  server.route("POST", "/v1/networks/{tenant_id}/namespace",
               guarded([this, &lifecycle](HttpRequest& request) {
                 SessionPrincipal principal = require_admin(request, true, false);
                 Json input = parse_confirmed(request, namespace_rules());
                 return json_answer(
                     200, lifecycle.adopt_namespace(principal, path_text(request, "tenant_id"),
                                                    text(input, "slug"),
                                                    input["revision"].get<int64_t>(), clock_()));
               }));

  server.route("POST", "/v1/networks/{tenant_id}/routing", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_admin(request, true, false);
                 Json input = parse_confirmed(request, routing_rules());
                 // Routing changes go through the application's own routing_ member, the same
                 // object that describes each network in the list above, so this handler captures
                 // only this.
                 return json_answer(200,
                                    routing_.configure(principal, path_text(request, "tenant_id"),
                                                       input["enabled"].get<bool>(),
                                                       input["revision"].get<int64_t>(), clock_()));
               }));

  // The selected network: the home, or the owner's x-network-id.
  server.route("GET", "/v1/network/team", guarded([this, &lifecycle](HttpRequest& request) {
                 // The guard is an argument of the call, so it has finished, or thrown, before
                 // team() starts. It uses the default scoped mode, which is how the selected
                 // network reaches the service.
                 return json_answer(200, lifecycle.team(require_admin(request, false), clock_()));
               }));

  server.route(
      "POST", "/v1/network/team/{user_id}", guarded([this, &lifecycle](HttpRequest& request) {
        SessionPrincipal principal = require_admin(request, true);
        Json input = parse_confirmed(request, member_update_rules());
        // The four texts are passed as role, status, expected role, expected status. Nothing in
        // the call marks which is which, so compare the order with update_member before changing
        // it.
        return json_answer(
            200, lifecycle.update_member(
                     principal, path_text(request, "user_id"), text(input, "role"),
                     text(input, "status"), text(input, "expected_role"),
                     text(input, "expected_status"), input["revision"].get<int64_t>(), clock_()));
      }));

  server.route("POST", "/v1/network/invitations/{invite_id}/revoke",
               guarded([this, &lifecycle](HttpRequest& request) {
                 SessionPrincipal principal = require_admin(request, true);
                 // The parsed record is dropped because only its check matters. Without this line
                 // an invitation could be revoked with no confirmation in the body.
                 parse_confirmed(request, confirmed_rules());
                 return json_answer(200, lifecycle.revoke_invite(
                                             principal, path_text(request, "invite_id"), clock_()));
               }));

  server.route("GET", "/v1/network/accounts", guarded([this, &accounts](HttpRequest& request) {
                 // The list is put under a named member so that the answer is a JSON object and
                 // not a bare array.
                 return json_answer(
                     200,
                     wrapped("accounts", accounts.list_accounts(require_admin(request, false))));
               }));

  server.route("POST", "/v1/network/accounts", guarded([this, &accounts](HttpRequest& request) {
                 SessionPrincipal principal = require_admin(request, true);
                 Json input = parse_record(request, account_rules());
                 return json_answer(201,
                                    accounts.create_account(principal, text(input, "alias"),
                                                            text(input, "display_name"), clock_()));
               }));

  server.route("POST", "/v1/network/accounts/{account_id}/configure",
               guarded([this, &lifecycle](HttpRequest& request) {
                 SessionPrincipal principal = require_admin(request, true);
                 Json input = parse_confirmed(request, account_update_rules());
                 // Listing and creating accounts use the account service, but changing one goes
                 // through the lifecycle service, as the changes to networks and members do.
                 return json_answer(200, lifecycle.update_account(
                                             principal, path_text(request, "account_id"),
                                             text(input, "display_name"), text(input, "status"),
                                             input["revision"].get<int64_t>(), clock_()));
               }));

  server.route(
      "GET", "/v1/network/password-resets", guarded([this, &accounts](HttpRequest& request) {
        return json_answer(
            200, wrapped("requests", accounts.reset_requests(require_admin(request, false))));
      }));

  server.route(
      "POST", "/v1/network/password-resets/{request_id}/resolve",
      guarded([this, &accounts](HttpRequest& request) {
        SessionPrincipal principal = require_admin(request, true);
        // The member must be named here: the default, confirmed, is not part of these rules.
        // Nothing else is taken from the body; the path selects the request to resolve.
        parse_confirmed(request, reset_approval_rules(), "identity_verified");
        return json_answer(
            200, accounts.reset_password(principal, path_text(request, "request_id"), clock_()));
      }));

  // The people behind endpoint accounts: a bearer token, never the cookie.
  server.route("POST", "/v1/endpoint/login", guarded([this, &accounts](HttpRequest& request) {
                 // The record is parsed before the budget is spent because the budget needs the
                 // username. A malformed record is thus refused without counting against anyone.
                 Json input = parse_record(request, password_login_rules());
                 Timestamp now = clock_();
                 // The budget is spent before the password is looked at, so failed and successful
                 // sign-ins cost the same and a caller over its budget never gets a password
                 // tested.
                 spend_account_budget(request, identity::kEndpointLoginScope,
                                      text(input, "username"), now);
                 return json_answer(
                     200, accounts.login(text(input, "username"), text(input, "password"), now));
               }));

  server.route("GET", "/v1/endpoint/me", guarded([this, &accounts](HttpRequest& request) {
                 return json_answer(200, accounts.me(require_endpoint_token(request), clock_()));
               }));

  server.route("POST", "/v1/endpoint/password", guarded([this, &accounts](HttpRequest& request) {
                 const std::string token = require_endpoint_token(request);
                 Timestamp now = clock_();
                 // The body of a password change carries no username, so the account is looked up
                 // from the token. The budget is then keyed on the account the token belongs to,
                 // not on a name the caller could vary.
                 const Json account = accounts.me(token, now);
                 Json input = parse_record(request, password_change_rules());
                 spend_account_budget(request, identity::kEndpointPasswordScope,
                                      account["username"].get<std::string>(), now);
                 // The service is given the token again, not the account found above, and the same
                 // time as the lookup and the budget.
                 return json_answer(200,
                                    accounts.change_password(token, text(input, "password"), now));
               }));

  server.route("POST", "/v1/endpoint/logout", guarded([this, &accounts](HttpRequest& request) {
                 // The answer is fixed and is sent only if logout() returns without throwing.
                 accounts.logout(require_endpoint_token(request));
                 return json_answer(200, Json{{"status", "signed_out"}});
               }));

  server.route(
      "POST", "/v1/endpoint/password-reset", guarded([this, &accounts](HttpRequest& request) {
        Json input = parse_record(request, username_rules());
        Timestamp now = clock_();
        spend_account_budget(request, identity::kEndpointResetScope, text(input, "username"), now);
        accounts.request_reset(text(input, "username"), now);
        // Whenever request_reset returns, the answer is this one message with nothing from the
        // call in it. The status is 202 because no password has changed yet; that is left to an
        // administrator on the resolve route above.
        return json_answer(202, Json{{"message", identity::kResetRequestMessage}});
      }));

  server.route(
      "POST", "/v1/endpoint/enrollment-grant", guarded([this, &accounts](HttpRequest& request) {
        const std::string token = require_endpoint_token(request);
        Timestamp now = clock_();
        // The same sequence as the password change: token, account, record, budget, then the
        // service call. The account is needed only for the budget's username; the grant itself is
        // made from the token and the device id.
        const Json account = accounts.me(token, now);
        Json input = parse_record(request, account_enrollment_rules());
        spend_account_budget(request, identity::kEndpointEnrollScope,
                             account["username"].get<std::string>(), now);
        return json_answer(201, accounts.enrollment_grant(token, text(input, "device_id"), now));
      }));
}

}  // namespace varnholt::appliance
