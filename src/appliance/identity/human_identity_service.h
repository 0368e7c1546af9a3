// Administrator and analyst identity: the first-administrator bootstrap,
// passkey sign-in, invitations, extra passkeys, recovery codes, server-side
// sessions with a session-bound CSRF token, and the capability checks that
// re-read authority from the database.
//
// Every secret handed out (bootstrap and invitation tokens, session tokens,
// CSRF tokens, recovery codes) is stored only as a keyed digest: lower-case
// hex HMAC-SHA256 under the session pepper (recovery codes: the recovery
// pepper) over "<purpose label>:<value>". A copy of the database alone cannot
// be used to sign in.
//
// The service holds no mutable state and may be called from any thread. Each
// operation opens its own connection; every multi-step change runs in one
// BEGIN IMMEDIATE transaction that rolls back on any error, and single-use
// items (challenges, tokens, invitations, codes) are consumed by conditional
// updates that must change exactly one row, so of two racing completions
// exactly one wins. A passkey verification failure never consumes a
// challenge: the browser may retry until the challenge expires.
//
// "now" is always the caller's clock, a UTC instant; stored times are the
// canonical UTC text, compared as text.
//
// Error kinds (principal.h): IdentityError itself only for an e-mail address
// that fails normalisation ("email identity is invalid") and a stored
// timestamp without offset; BootstrapError, ChallengeError, SessionError,
// HumanAuthorizationError and HumanInviteError carry the fixed internal texts
// documented at each operation. The HTTP layer shows only generic texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/identity/passkey.h"
#include "appliance/identity/principal.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timestamp.h"

namespace varnholt::identity {

// A started WebAuthn ceremony: the browser gets `options` unchanged and sends
// back `challenge_id` with its credential.
struct AuthCeremony {
  std::string challenge_id;
  Json options;  // PublicKeyCredentialCreationOptions or ...RequestOptions, WebAuthn JSON form
  Timestamp expires_at;
};

// A new session. `token` goes into the session cookie; `recovery_codes` is
// empty unless the ceremony created the user (then 10 plain codes, shown once).
struct SessionIssue {
  std::string token;
  std::string csrf_token;
  SessionPrincipal principal;
  std::vector<std::string> recovery_codes;
};

struct BootstrapStatus {
  bool configured = false;
};

struct HumanInviteIssue {
  std::string invite_id;
  std::string token;  // plain; handed to the invitee out of band, stored only as a digest
  std::string role;
  Timestamp expires_at;
};

// The lower-case, trimmed, case-folded address. Throws IdentityError("email
// identity is invalid") unless it has at most 320 characters, exactly one
// "@" with text on both sides and a "." after it.
std::string normalize_email(std::string_view email);

class HumanIdentityService {
 public:
  static constexpr int kRecoveryCodeCount = 10;

  struct Options {
    int session_ttl_seconds = 28800;  // 300 to 86400
    int challenge_ttl_seconds = 300;  // 60 to 900
  };

  // `database` and `audit` (optional: without it invitations are refused)
  // must outlive the service; it shares ownership of the passkey adapter. The peppers are copied
  // into buffers that wipe themselves. Throws IdentityError "identity peppers must contain at least
  // 32 bytes", "session_ttl_seconds must be between 300 and 86400" or "challenge_ttl_seconds must
  // be between 60 and 900".
  HumanIdentityService(const appliance::StandaloneDatabase& database,
                       std::shared_ptr<const PasskeyAdapter> passkeys,
                       std::string_view session_pepper, std::string_view recovery_pepper,
                       const appliance::StandaloneAuditLog* audit, Options options);
  HumanIdentityService(const appliance::StandaloneDatabase& database,
                       std::shared_ptr<const PasskeyAdapter> passkeys,
                       std::string_view session_pepper, std::string_view recovery_pepper,
                       const appliance::StandaloneAuditLog* audit)
      : HumanIdentityService(database, std::move(passkeys), session_pepper, recovery_pepper, audit,
                             Options{}) {}

  // ---- Bootstrap (first administrator and first tenant) ----

  // Configured once an active "admin" user exists in any tenant.
  BootstrapStatus bootstrap_status() const;

  // Console only, never over HTTP. Returns the plain 43-character token.
  // BootstrapError: "bootstrap ttl must be between 60 and 3600 seconds",
  // "standalone bootstrap is already complete".
  std::string issue_bootstrap_token(const Timestamp& now, int lifetime_seconds = 900) const;

  // Revokes every unused, unrevoked bootstrap token (the launcher does this
  // before issuing a fresh one). Returns how many were revoked.
  int revoke_unused_bootstrap_tokens(const Timestamp& now) const;

  // Checks, in order: e-mail (IdentityError), "tenant slug is invalid",
  // "tenant display name is invalid", "administrator display name is
  // invalid", "bootstrap token is inactive" (all BootstrapError). Returns
  // registration options for the new administrator.
  AuthCeremony begin_bootstrap(const std::string& token, const std::string& tenant_slug,
                               const std::string& tenant_display_name, const std::string& email,
                               const std::string& display_name, const Timestamp& now) const;

  // Creates the tenant, the administrator with passkey "Initial passkey",
  // the platform-owner row and 10 recovery codes, and signs in.
  // Challenge errors (below); BootstrapError "bootstrap token does not match
  // the challenge", "bootstrap token is inactive", "bootstrap token is no
  // longer active"; ChallengeError "passkey registration verification failed".
  SessionIssue complete_bootstrap(const std::string& token, const std::string& challenge_id,
                                  const Json& response, const Timestamp& now) const;

  // ---- Passkey sign-in ----

  // ChallengeError "authentication cannot be started" for an unknown address
  // and for an account without passkeys alike.
  AuthCeremony begin_authentication(const std::string& tenant_slug, const std::string& email,
                                    const Timestamp& now) const;

  // ChallengeError: "passkey challenge identity is incomplete", "passkey
  // assertion has no valid credential", "passkey assertion credential is
  // unavailable", "passkey assertion verification failed", "passkey assertion
  // credential does not match", and the challenge errors below.
  SessionIssue complete_authentication(const std::string& challenge_id, const Json& response,
                                       const Timestamp& now) const;

  // ---- Invitations ----

  // Needs MANAGE in the principal's tenant (HumanAuthorizationError), checked
  // again against the database inside the transaction. HumanInviteError:
  // "human invite audit is unavailable", "invite display name is invalid",
  // "invite role must be responder or admin", "invite ttl must be between 60
  // and 3600 seconds", "invite identity is already active". Appends
  // "human_invite.issued".
  HumanInviteIssue issue_human_invite(const SessionPrincipal& principal, const std::string& email,
                                      const std::string& display_name, const std::string& role,
                                      const Timestamp& now, int lifetime_seconds = 900) const;

  // HumanInviteError "human invite is inactive".
  AuthCeremony begin_human_invite(const std::string& token, const Timestamp& now) const;

  // HumanInviteError: "human invite audit is unavailable", "human invite
  // challenge is inactive", "invite passkey verification failed", "human
  // invite was already consumed or expired", "human invite issuer is no
  // longer authorized", "invite identity is already active". Creates the user
  // with the invited role, passkey "Invited passkey" and 10 recovery codes;
  // appends "human_invite.accepted"; signs in.
  SessionIssue complete_human_invite(const std::string& token, const std::string& challenge_id,
                                     const Json& response, const Timestamp& now) const;

  // ---- Extra passkeys ----

  // Registration options excluding the principal's unrevoked passkeys.
  AuthCeremony begin_passkey_registration(const SessionPrincipal& principal,
                                          const Timestamp& now) const;

  // HumanAuthorizationError "passkey challenge belongs to another principal";
  // ChallengeError "passkey label is invalid", "passkey registration
  // verification failed", "passkey credential is already registered".
  // Returns the new credential id.
  std::string complete_passkey_registration(const SessionPrincipal& principal,
                                            const std::string& challenge_id, const Json& response,
                                            const std::string& label, const Timestamp& now) const;

  // ---- Recovery ----

  // Spends one recovery code (surrounding white space ignored) and signs in.
  // SessionError "recovery credentials are invalid" for any miss.
  SessionIssue recover_session(const std::string& tenant_slug, const std::string& email,
                               const std::string& recovery_code, const Timestamp& now) const;

  // ---- Sessions and CSRF ----

  // Resolves a session token and records `now` as last seen. SessionError:
  // "session is invalid" (malformed, unknown or wrong secret; a malformed
  // token writes nothing), "session is inactive" (revoked, user or tenant not
  // active, expired: a session is valid while now < expires_at), "session
  // role is invalid".
  SessionPrincipal authenticate_session(const std::string& token, const Timestamp& now) const;

  // HumanAuthorizationError "csrf verification failed" for an empty token or
  // one whose digest differs from the principal's; compared in constant time.
  void verify_csrf(const SessionPrincipal& principal, const std::string& csrf_token) const;

  // The session's CSRF token (derived from the session id, so every tab gets
  // the same value); stores its digest and last-seen. SessionError "session
  // is inactive".
  std::string session_csrf(const SessionPrincipal& principal, const Timestamp& now) const;

  // Sign-out: sets the session's revocation time unless already set.
  void revoke_session(const SessionPrincipal& principal, const Timestamp& now) const;

  // ---- Authorisation ----

  // The static check of principal.h.
  void require_capability(const SessionPrincipal& principal, const std::string& tenant_id,
                          Capability capability) const;

  // Inside a management transaction the caller opened on `connection`:
  // require_capability in the principal's tenant, then re-reads the session,
  // the home user and tenant, the (possibly scoped) tenant row and role
  // (HumanAuthorizationError "administrator authority changed; sign in
  // again") and, for a platform owner acting in a network, the owner
  // membership ("platform owner authority is inactive").
  void require_current_capability(sqlite::Connection& connection, const SessionPrincipal& principal,
                                  Capability capability, const Timestamp& now) const;

 private:
  struct Challenge;

  std::string session_digest(std::string_view label, std::string_view value) const;
  std::string recovery_digest(std::string_view value) const;
  std::string derive_csrf(const std::string& session_id) const;

  AuthCeremony create_challenge(sqlite::Connection& connection, const char* purpose,
                                const std::optional<std::string>& tenant_id,
                                const std::optional<std::string>& user_id, const Json& context,
                                const Timestamp& now, std::string* challenge_bytes) const;
  Challenge load_challenge(sqlite::Connection& connection, const std::string& challenge_id,
                           const char* purpose, const Timestamp& now) const;
  void consume_challenge(sqlite::Connection& connection, const std::string& challenge_id,
                         const Timestamp& now) const;
  bool bootstrap_token_active(sqlite::Connection& connection, const std::string& token_hash,
                              const Timestamp& now) const;
  SessionIssue issue_session(sqlite::Connection& connection, const std::string& tenant_id,
                             const std::string& user_id, const Timestamp& now) const;
  std::vector<std::string> store_recovery_codes(sqlite::Connection& connection,
                                                const std::string& tenant_id,
                                                const std::string& user_id,
                                                const Timestamp& now) const;
  bool is_active_administrator(sqlite::Connection& connection, const std::string& tenant_id,
                               const std::string& user_id) const;

  const appliance::StandaloneDatabase& database_;
  std::shared_ptr<const PasskeyAdapter> passkeys_;
  SecretBuffer session_pepper_;
  SecretBuffer recovery_pepper_;
  const appliance::StandaloneAuditLog* audit_;
  Options options_;
};

}  // namespace varnholt::identity
