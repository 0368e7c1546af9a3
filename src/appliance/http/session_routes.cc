// The browser side of human identity: bootstrap of the first administrator,
// passkey sign-in, invitations, recovery, the CSRF token, sign-out, the
// current identity and extra passkeys. Each route is thin: guard, budget,
// one call of the identity service, the answer.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "appliance/http/application.h"
#include "appliance/http/pages.h"
#include "appliance/http/route_support.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/rate_limit.h"
#include "base/digest.h"
#include "net/server.h"

namespace varnholt::appliance {

namespace {

using identity::AuthCeremony;
using identity::SessionIssue;
using identity::SessionPrincipal;
using net::FieldRule;
using net::HttpRequest;
using net::HttpResponse;
using net::RecordRules;
using routes::parse_record;
using routes::text;
using routes::wire_time;

// Both steps of bootstrap and of an invitation share this rule, so a token accepted at the options
// step cannot be refused for its length at the complete step.
FieldRule token_field() {
  return FieldRule::text("token", 32, 256);
}
FieldRule challenge_field() {
  return FieldRule::text("challenge_id", 1, 128);
}
// Bootstrap, which names the tenant, uses the same bounds as sign-in and recovery. Narrowing them
// for one route alone could lock out a tenant whose slug another route had accepted.
FieldRule slug_field() {
  return FieldRule::text("tenant_slug", 3, 48);
}
FieldRule email_field() {
  return FieldRule::text("email", 3, 320);
}

// This and the rule functions below build their table once, on the first call, and hand out a
// reference to it. Initialisation of a function-local static is thread-safe in C++, so handlers
// running at the same time need no lock.
const RecordRules& bootstrap_options_rules() {
  static const RecordRules rules(
      "BootstrapOptionsInput",
      {token_field(), slug_field(), FieldRule::text("tenant_display_name", 1, 120), email_field(),
       FieldRule::text("display_name", 1, 120)});
  return rules;
}
const RecordRules& bootstrap_complete_rules() {
  static const RecordRules rules("BootstrapCompleteInput", {token_field(), challenge_field(),
                                                            FieldRule::object("credential")});
  return rules;
}
const RecordRules& login_options_rules() {
  static const RecordRules rules("LoginOptionsInput", {slug_field(), email_field()});
  return rules;
}
const RecordRules& login_complete_rules() {
  static const RecordRules rules("LoginCompleteInput",
                                 {challenge_field(), FieldRule::object("credential")});
  return rules;
}
const RecordRules& recovery_rules() {
  static const RecordRules rules(
      "RecoveryInput", {slug_field(), email_field(), FieldRule::text("recovery_code", 16, 128)});
  return rules;
}
const RecordRules& passkey_complete_rules() {
  static const RecordRules rules(
      "PasskeyRegistrationCompleteInput",
      {challenge_field(), FieldRule::object("credential"), FieldRule::text("label", 1, 120)});
  return rules;
}
// The lifetime may be left out and then counts as 15 minutes, which is why the handler can read
// the field without testing for it. The role has no upper length because the list of allowed
// values already bounds it.
const RecordRules& invite_create_rules() {
  static const RecordRules rules(
      "HumanInviteCreateInput",
      {email_field(), FieldRule::text("display_name", 1, 120),
       FieldRule::text("role", 1, std::nullopt).values({"responder", "admin"}),
       FieldRule::integer("expires_in_minutes", 1, 60).optional(15)});
  return rules;
}
const RecordRules& invite_options_rules() {
  static const RecordRules rules("HumanInviteOptionsInput", {token_field()});
  return rules;
}
const RecordRules& invite_complete_rules() {
  static const RecordRules rules("HumanInviteCompleteInput", {token_field(), challenge_field(),
                                                              FieldRule::object("credential")});
  return rules;
}

// The per-account budgets key on the account as the identity service looks
// it up: the e-mail address normalised as sign-in normalises it, the slug as
// the limiter folds any key. Otherwise " ada@x" or "ADA@x" would open a fresh
// bucket for the same account on every try.
std::string account_budget_key(const Json& input) {
  const std::string email = text(input, "email");
  std::string account;
  try {
    // An address the service refuses throws here. If that error left this function, the handler
    // would end before its budget was charged, so the fallback key keeps malformed addresses
    // countable.
    account = identity::normalize_email(email);
  } catch (const identity::IdentityError&) {
    account = identity::normalize_rate_limit_key(email);  // refused later, still counted
  }
  // The slug is part of the key, so the same address in two tenants is counted separately.
  return identity::normalize_rate_limit_key(text(input, "tenant_slug")) + "|" + account;
}

// "Thu, 01 Jan 1970 00:00:00 GMT" for a cookie's Expires.
std::string cookie_date(const Timestamp& time) {
  // Spelled out because strftime takes its day and month names from the locale, while a cookie
  // date must be in English. The tables start at Sunday and January to match the zero-based
  // tm_wday and tm_mon.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t micros = time.utc_micros();
  // Rounds down, not towards zero, for times before 1970. With micros = -1 the division gives 0
  // and the remainder is negative, so 1 is taken off and the result is -1; with -2,000,000 the
  // remainder is 0 and the result stays -2.
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // A date with a four-digit year takes 29 characters and the terminating zero, so it fits;
  // snprintf would cut a longer one short instead of writing past the end.
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// Shared by setting and deleting, because a browser replaces a cookie only when name, domain and
// path agree. HttpOnly hides the session token from page scripts, which is why the CSRF token
// travels in answer bodies instead.
constexpr const char* kCookieFlags = "; Path=/; Secure; HttpOnly; SameSite=Strict";

std::string session_cookie(const std::string& token, const Timestamp& expires_at,
                           const Timestamp& now) {
  // Whole seconds, cut off: 90.9 seconds left gives Max-Age=90, so the rounding does not stretch
  // the cookie beyond the session. An expiry already past is clamped to 0, which makes the browser
  // drop the cookie. Max-Age takes precedence over Expires and does not depend on the browser's
  // clock being right.
  int64_t remaining = (expires_at.utc_micros() - now.utc_micros()) / 1'000'000;
  if (remaining < 0) remaining = 0;
  return std::string(kSessionCookie) + "=" + token + "; Max-Age=" + std::to_string(remaining) +
         "; Expires=" + cookie_date(expires_at) + kCookieFlags;
}

// Max-Age=0 and an Expires at the epoch both tell the browser to discard the cookie. Should the
// quoted empty value come back all the same, cookie_value strips the quotes and returns an empty
// string, just as for a missing cookie.
std::string deleted_session_cookie() {
  return std::string(kSessionCookie) +
         "=\"\"; Max-Age=0; Expires=" + cookie_date(Timestamp::from_utc_micros(0)) + kCookieFlags;
}

// First half of the two-step ceremonies: bootstrap, sign-in, invitation and extra passkeys. The
// browser passes the options to its passkey interface and returns challenge_id with the resulting
// credential to the matching complete route.
HttpResponse ceremony_answer(const AuthCeremony& ceremony) {
  Json body = Json::object();
  body["challenge_id"] = ceremony.challenge_id;
  body["options"] = ceremony.options;
  body["expires_at"] = wire_time(ceremony.expires_at);
  return HttpResponse::json(200, compact_json(body));
}

// The session answer and its cookie. The token goes into the cookie only.
HttpResponse session_answer(const SessionIssue& issue, const Timestamp& now) {
  Json body = Json::object();
  // The page repeats this value in the x-csrf-token header of its later mutations, where
  // require_human_mutation checks it.
  body["csrf_token"] = issue.csrf_token;
  body["expires_at"] = wire_time(issue.principal.expires_at);
  body["recovery_codes"] = issue.recovery_codes;
  HttpResponse response = HttpResponse::json(200, compact_json(body));
  response.headers.add("set-cookie", session_cookie(issue.token, issue.principal.expires_at, now));
  return response;
}

}  // namespace

namespace routes {

// Searches the Cookie headers in order and returns the first value whose name matches exactly,
// case included. For the name sid, the header a=1; sid="t0" is cut into two pairs: the first does
// not match, the second loses its leading space and its quotes and gives t0. An absent cookie and
// an empty one both give an empty string, so callers cannot tell them apart.
std::string cookie_value(const HttpRequest& request, std::string_view name) {
  for (std::string_view header : request.headers.all("cookie")) {
    while (!header.empty()) {
      size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      // Moves on to the rest before the pair is examined, so the continue below still makes
      // progress. Without a further semicolon the rest becomes empty and the inner loop ends after
      // this pair.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      // Splits at the first equals sign only, so a value may contain more of them: k=a== gives
      // a==.
      size_t equals = pair.find('=');
      if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      // The size test keeps a lone quote, which is both the first and the last character, from
      // being taken for a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

}  // namespace routes

// The routes below reach the service through this method rather than the pointer, so an absent
// service shows up as an ordinary session error instead of a null dereference.
const identity::HumanIdentityService& StandaloneApplication::identity_service() const {
  // The composition always provides it; an application built without one
  // (tests of the collector routes) signs nobody in.
  if (!services_.identity) throw identity::SessionError("session is invalid");
  return *services_.identity;
}

void StandaloneApplication::require_origin(const HttpRequest& request, const char* refusal) const {
  // A missing header reads as empty and then fails the comparison with the canonical origin, so a
  // client that sends no Origin is refused as well. Trailing slashes are dropped first; beyond
  // that the match is exact.
  std::string_view origin = request.headers.value_or_empty("origin");
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // The lookup above yields a single value, so a repeated header is refused by its count instead
  // of being judged by one of its values.
  if (request.headers.count("origin") > 1 || origin != routing_.canonical_origin()) {
    throw identity::HumanAuthorizationError(refusal);
  }
}

// Turns the session cookie into a principal or throws. A missing cookie is passed on as an empty
// token, which leaves the refusal to authenticate_session.
SessionPrincipal StandaloneApplication::require_session(const HttpRequest& request) const {
  SessionPrincipal principal = identity_service().authenticate_session(
      routes::cookie_value(request, kSessionCookie), clock_());
  // The identity's own routes always speak for the identity itself; every
  // other route acts in the network the owner selected.
  if (request.path.starts_with("/v1/auth/") || request.path == "/v1/me") return principal;
  // The invitation route /v1/team/invites also ends up here, since its path is not under
  // /v1/auth/. Moving a route across that prefix changes which tenant it acts in.
  return scope_to_selected_network(request, principal);
}

// Guard for changes made by somebody signed in; the principal is returned only after origin,
// session and CSRF token have been checked in that order. The bootstrap, sign-in, invitation and
// recovery posts call require_origin alone, because at that point there is no session to which a
// CSRF token could belong.
SessionPrincipal StandaloneApplication::require_human_mutation(const HttpRequest& request) const {
  require_origin(request);
  SessionPrincipal principal = require_session(request);
  auto tokens = request.headers.all("x-csrf-token");
  // With no header or several, an empty string is handed over instead of one of them being picked,
  // and verify_csrf decides.
  identity_service().verify_csrf(principal,
                                 tokens.size() == 1 ? std::string(tokens.front()) : std::string());
  return principal;
}

// Registers the handlers, which run later and capture this, so the application must outlive their
// use by the server. The public posts keep one order: origin, body, budget, service. A body
// refused by parse_record is therefore not charged, and a request over its budget does not reach
// the identity service.
void StandaloneApplication::install_session_routes(net::HttpsServer& server) {
  using routes::guarded;
  // Handlers capture this lambda by value, because the local variable is gone once the
  // installation returns. It gives no result, so an exhausted budget can stop a handler only by an
  // exception.
  auto spend = [this](const identity::PublicBudget& budget, const HttpRequest& request,
                      std::string_view identity_part, const Timestamp& now) {
    identity::require_public_budget(*limiter_, budget, ingress_.rate_limit_client(request),
                                    identity_part, now);
  };

  // The page: a fresh nonce per answer, the only source its policy allows.
  // With networks, /admin hands the browser to the network console unless
  // it was opened as an investigation (investigate=1).
  server.route("GET", "/admin", [this](HttpRequest& request) {
    // Without networks the console flag is false whatever the query says. With them, no parameter
    // or investigate=0 gives true, and only the exact value 1 gives false.
    const bool network_support = services_.networks != nullptr;
    const bool network_console =
        network_support && request.query_value("investigate") != std::optional<std::string>("1");
    // The same nonce must go into the page and into its policy header; with two different values
    // the browser would block the page's own scripts.
    const std::string nonce = page_nonce();
    HttpResponse response;
    response.status = 200;
    response.body = dashboard_html(nonce, network_console, network_support);
    response.headers.set("content-type", "text/html; charset=utf-8");
    response.headers.set("content-security-policy", page_security_policy(nonce));
    return response;
  });

  // The network console, under its own nonce. It is served whether or not
  // networks are configured: the page asks the routes, and a visitor
  // without a session is pointed to /admin by the page itself.
  server.route("GET", "/console", [](HttpRequest&) {
    const std::string nonce = page_nonce();
    HttpResponse response;
    response.status = 200;
    response.body = console_html(nonce);
    response.headers.set("content-type", "text/html; charset=utf-8");
    response.headers.set("content-security-policy", page_security_policy(nonce));
    return response;
  });

  // Open to visitors without a session, since the page has to know whether a first administrator
  // exists before anybody can sign in. It reveals that one flag and nothing else.
  server.route("GET", "/v1/bootstrap/status", guarded([this](HttpRequest&) {
                 Json body = Json::object();
                 body["configured"] = identity_service().bootstrap_status().configured;
                 return HttpResponse::json(200, compact_json(body));
               }));

  server.route(
      "POST", "/v1/bootstrap/options", guarded([this, spend](HttpRequest& request) {
        require_origin(request);
        Json input = parse_record(request, bootstrap_options_rules());
        // Read once, so that the budget and the ceremony's expiry are measured from the same
        // instant; the complete routes also use it for the cookie's remaining lifetime.
        Timestamp now = clock_();
        spend(identity::kBootstrapOptionsBudget, request, "", now);
        return ceremony_answer(identity_service().begin_bootstrap(
            text(input, "token"), text(input, "tenant_slug"), text(input, "tenant_display_name"),
            text(input, "email"), text(input, "display_name"), now));
      }));

  // The token is sent again next to the challenge, and the service receives both. Success answers
  // with a session, so the first administrator needs no separate sign-in.
  server.route("POST", "/v1/bootstrap/complete", guarded([this, spend](HttpRequest& request) {
                 require_origin(request);
                 Json input = parse_record(request, bootstrap_complete_rules());
                 Timestamp now = clock_();
                 spend(identity::kBootstrapCompleteBudget, request, "", now);
                 return session_answer(identity_service().complete_bootstrap(
                                           text(input, "token"), text(input, "challenge_id"),
                                           input["credential"], now),
                                       now);
               }));

  server.route("POST", "/v1/auth/login/options", guarded([this, spend](HttpRequest& request) {
                 require_origin(request);
                 Json input = parse_record(request, login_options_rules());
                 Timestamp now = clock_();
                 // Charged to the account named in the body, in the normalised form, before the
                 // service looks it up.
                 spend(identity::kLoginOptionsBudget, request, account_budget_key(input), now);
                 return ceremony_answer(identity_service().begin_authentication(
                     text(input, "tenant_slug"), text(input, "email"), now));
               }));

  server.route("POST", "/v1/auth/login/complete", guarded([this, spend](HttpRequest& request) {
                 require_origin(request);
                 Json input = parse_record(request, login_complete_rules());
                 Timestamp now = clock_();
                 // This body carries a challenge and a credential but no slug or address, so there
                 // is no account to name and the identity part stays empty.
                 spend(identity::kLoginCompleteBudget, request, "", now);
                 return session_answer(identity_service().complete_authentication(
                                           text(input, "challenge_id"), input["credential"], now),
                                       now);
               }));

  server.route(
      "POST", "/v1/auth/invites/options", guarded([this, spend](HttpRequest& request) {
        require_origin(request);
        Json input = parse_record(request, invite_options_rules());
        Timestamp now = clock_();
        // The budget is keyed by a hash of the invitation token, so each token is counted apart
        // while the limiter is not given the secret itself. The complete route derives the same
        // key for its own budget.
        spend(identity::kHumanInviteOptionsBudget, request, sha256_hex(text(input, "token")), now);
        return ceremony_answer(identity_service().begin_human_invite(text(input, "token"), now));
      }));

  server.route(
      "POST", "/v1/auth/invites/complete", guarded([this, spend](HttpRequest& request) {
        require_origin(request);
        Json input = parse_record(request, invite_complete_rules());
        Timestamp now = clock_();
        spend(identity::kHumanInviteCompleteBudget, request, sha256_hex(text(input, "token")), now);
        return session_answer(
            identity_service().complete_human_invite(
                text(input, "token"), text(input, "challenge_id"), input["credential"], now),
            now);
      }));

  // The only way to a session here that takes a single step and no passkey. The account key makes
  // guesses at one account's codes add up even when the address is spelled differently.
  server.route("POST", "/v1/auth/recovery", guarded([this, spend](HttpRequest& request) {
                 require_origin(request);
                 Json input = parse_record(request, recovery_rules());
                 Timestamp now = clock_();
                 spend(identity::kRecoveryBudget, request, account_budget_key(input), now);
                 return session_answer(identity_service().recover_session(
                                           text(input, "tenant_slug"), text(input, "email"),
                                           text(input, "recovery_code"), now),
                                       now);
               }));

  // Lets a page that lost its token, for instance after a reload, obtain one from the session
  // cookie alone. It cannot demand a CSRF token, as that is what the caller is missing.
  server.route("GET", "/v1/auth/csrf", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_session(request);
                 Json body = Json::object();
                 body["csrf_token"] = identity_service().session_csrf(principal, clock_());
                 return HttpResponse::json(200, compact_json(body));
               }));

  server.route("POST", "/v1/auth/logout", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 // Revoked on the server before the cookie is cleared: deleting the cookie alone
                 // would leave a copied token usable. If the revocation throws, the deletion
                 // header is not sent either.
                 identity_service().revoke_session(principal, clock_());
                 HttpResponse response =
                     HttpResponse::json(200, compact_json(Json{{"status", "signed_out"}}));
                 response.headers.add("set-cookie", deleted_session_cookie());
                 return response;
               }));

  server.route("GET", "/v1/me", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_session(request);
                 Json body = Json::object();
                 body["tenant_id"] = principal.tenant_id;
                 body["user_id"] = principal.user_id;
                 body["email"] = principal.email;
                 body["display_name"] = principal.display_name;
                 body["role"] = principal.role;
                 return HttpResponse::json(200, compact_json(body));
               }));

  // The account comes from the session and not from the request, so a caller can start a
  // registration only for their own identity.
  server.route(
      "POST", "/v1/auth/passkeys/register/options", guarded([this](HttpRequest& request) {
        SessionPrincipal principal = require_human_mutation(request);
        return ceremony_answer(identity_service().begin_passkey_registration(principal, clock_()));
      }));

  server.route("POST", "/v1/auth/passkeys/register/complete", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, passkey_complete_rules());
                 Json body = Json::object();
                 // Answers with the new credential's id and sets no cookie; the caller carries on
                 // in the session already held.
                 body["credential_id"] = identity_service().complete_passkey_registration(
                     principal, text(input, "challenge_id"), input["credential"],
                     text(input, "label"), clock_());
                 return HttpResponse::json(200, compact_json(body));
               }));

  server.route("POST", "/v1/team/invites", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, invite_create_rules());
                 identity::HumanInviteIssue issue;
                 try {
                   // Minutes become seconds here: the default of 15 gives 900, and the permitted 1
                   // to 60 gives 60 to 3600, which fits an int with ease.
                   issue = identity_service().issue_human_invite(
                       principal, text(input, "email"), text(input, "display_name"),
                       text(input, "role"), clock_(),
                       static_cast<int>(input["expires_in_minutes"].get<int64_t>() * 60));
                 } catch (const identity::HumanInviteError&) {
                   // Only a refused invitation becomes a conflict, with one fixed text whatever
                   // the cause. Other errors pass on to the guarded wrapper.
                   return HttpResponse::error(409, "human invite could not be issued");
                 }
                 Json body = Json::object();
                 body["invite_id"] = issue.invite_id;
                 // Unlike a session token, this one is returned in the body, because the inviter
                 // has to pass it to the invited person, who presents it to the invitation routes
                 // above.
                 body["token"] = issue.token;
                 body["role"] = issue.role;
                 body["expires_at"] = wire_time(issue.expires_at);
                 return HttpResponse::json(201, compact_json(body));
               }));
}

}  // namespace varnholt::appliance
