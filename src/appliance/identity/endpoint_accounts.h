// Endpoint accounts: people who only connect their own Mac to a network.
//
// An account has a user name under its network's login domain and a
// password, never an administrator session, and may do exactly three things:
// replace the one-time password its administrator handed over, ask for a
// reset, and obtain a five-minute grant with which its Mac enrolls as a
// collector. Passwords are replaced afterwards only by an administrator.
//
// Every password change, reset, and enabling or disabling of the account
// raises its password version. Sessions and grants carry the version they
// were issued under and stop working the moment it moves on, so nothing
// issued before such a change outlives it.
//
// Password work (about a quarter of a second each) happens outside
// transactions; each write transaction then re-reads what it depends on.
// Times in answers are the stored UTC text ("...Z").
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "appliance/identity/network_service.h"
#include "appliance/identity/password_hasher.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timestamp.h"

namespace varnholt::identity {

inline constexpr int kMaxAccountsPerNetwork = 1000;

// The answer to every reset request, whether or not the account exists.
inline constexpr const char* kResetRequestMessage =
    "If this account is active, your admin will see a reset request. Contact them to verify "
    "your identity and receive a new password.";

// The account name as sign-in looks it up: trimmed and lower-cased, at
// most 254 characters, alias "@" domain. NetworkError "Enter the full
// account name your network admin gave you." otherwise.
std::string normalize_account_username(std::string_view text);

class EndpointAccountService {
 public:
  // The network service must outlive this one. The session pepper keys
  // both the password hasher and the session-token digests.
  EndpointAccountService(const NetworkService& networks, std::string_view session_pepper);

  // Network administrator. {account_id, username, initial_password,
  // must_change_password, expires_at}.
  Json create_account(const SessionPrincipal& principal, const std::string& alias,
                      const std::string& display_name, const Timestamp& now) const;
  // Network administrator. Up to 1000, oldest first.
  Json list_accounts(const SessionPrincipal& principal) const;

  // Public. {token, expires_at, account}. Every refusal is the same
  // SessionError after the same password work.
  Json login(const std::string& username, const std::string& password, const Timestamp& now) const;
  // The public account with `network_name`. SessionError when the session
  // is inactive.
  Json me(const std::string& token, const Timestamp& now) const;
  // Ends the session with this token, if there is one. Never fails.
  void logout(const std::string& token) const;
  // The first password change only; answers a new session.
  Json change_password(const std::string& token, const std::string& password,
                       const Timestamp& now) const;

  // Public and silent: whether the account exists is never revealed.
  void request_reset(const std::string& username, const Timestamp& now) const;
  // Network administrator. Open requests, oldest first.
  Json reset_requests(const SessionPrincipal& principal) const;
  // Network administrator. {username, password, must_change_password}.
  Json reset_password(const SessionPrincipal& principal, const std::string& request_id,
                      const Timestamp& now) const;

  // An account whose setup is complete. {token, device_id, expires_at}; the
  // token is an enrollment grant for exactly that device id.
  Json enrollment_grant(const std::string& token, const std::string& device_id,
                        const Timestamp& now) const;

 private:
  struct ResolvedSession;

  ResolvedSession resolve(sqlite::Connection& connection, const std::string& token,
                          const Timestamp& now, bool require_setup) const;
  Json issue_session(sqlite::Connection& connection, const std::string& tenant_id,
                     const std::string& account_id, const Timestamp& now) const;
  std::string session_digest(std::string_view token) const;

  const NetworkService& networks_;
  PasswordHasher hasher_;
  SecretBuffer session_key_;
};

}  // namespace varnholt::identity
