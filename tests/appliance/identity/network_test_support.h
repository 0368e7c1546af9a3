// An appliance's people across networks, built through the real ceremonies:
// the owner from the first-administrator bootstrap, everybody else from an
// invitation accepted with a software passkey.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/identity/endpoint_accounts.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_lifecycle.h"
#include "appliance/identity/network_service.h"
#include "appliance/identity/software_authenticator.h"
#include "base/crypto.h"
#include "support/run_binary.h"

namespace varnholt::identity::testing {

// The adapter and the software passkeys from key() are both built with this origin. Client data
// carries the origin and the adapter compares it, so if the two differed the ceremonies would be
// refused.
inline constexpr const char* kNetworkOrigin = "https://localhost:8443";

// Counts from a fixed start instead of the real clock, so expiry and ordering are repeatable:
// network_time(90) is 09:01:30 on that day.
inline Timestamp network_time(int64_t seconds) {
  return Timestamp::parse("2026-06-01T09:00:00Z").plus_micros(seconds * 1'000'000);
}

// Members depend on one another by reference or pointer, so their declaration order below is part
// of the design.
class NetworkWorld {
 public:
  // The comma expression runs initialize() before the audit log is constructed on the database.
  // Passing std::nullopt builds a world without a base domain.
  explicit NetworkWorld(std::optional<std::string> base_domain = "corp.example")
      : database_((dir_ / "data" / "appliance.db").string(), 2000),
        audit_((database_.initialize(), database_), std::string(32, 'k')),
        networks_(database_, identity_, audit_, std::move(base_domain)) {}

  // The first administrator of network "acme", who is the platform owner.
  SessionIssue bootstrap_owner(int64_t when = 0) {
    const std::string token = identity_.issue_bootstrap_token(network_time(when));
    AuthCeremony ceremony = identity_.begin_bootstrap(token, "acme", "Acme", "owner@example.org",
                                                      "Olive Owner", network_time(when));
    return identity_.complete_bootstrap(token, ceremony.challenge_id,
                                        key("owner@example.org").create(ceremony.options),
                                        network_time(when));
  }

  // `inviter` (already scoped into the network) invites `email` with
  // `role` ("responder" or "admin"), who accepts with a passkey of their own.
  SessionIssue invite(const SessionPrincipal& inviter, const std::string& email,
                      const std::string& role, int64_t when) {
    // The invitation token is needed twice, to begin and to complete, and the challenge id ties
    // the two steps together. The passkey made here stays in keys_ under this email, so a later
    // sign_in signs with the same key.
    HumanInviteIssue issue =
        identity_.issue_human_invite(inviter, email, email, role, network_time(when), 900);
    AuthCeremony ceremony = identity_.begin_human_invite(issue.token, network_time(when));
    return identity_.complete_human_invite(issue.token, ceremony.challenge_id,
                                           key(email).create(ceremony.options), network_time(when));
  }

  // A fresh passkey sign-in of `email` at network `slug`.
  SessionIssue sign_in(const std::string& slug, const std::string& email, int64_t when) {
    // The email must already have registered through bootstrap_owner or invite. For an unknown
    // one, key() would make a new authenticator that no ceremony has enrolled.
    AuthCeremony ceremony = identity_.begin_authentication(slug, email, network_time(when));
    return identity_.complete_authentication(ceremony.challenge_id,
                                             key(email).get(ceremony.options), network_time(when));
  }
  std::string scalar(const std::string& sql) {
    sqlite::Connection connection = database_.connect();
    sqlite::Statement query = connection.prepare(sql);
    if (!query.step()) return "<none>";
    return query.is_null(0) ? "NULL" : query.text(0);
  }
  void run(const std::string& sql) { database_.connect().execute(sql); }

  identity::testing::SoftwareAuthenticator& key(const std::string& email) {
    // Indexing inserts an empty pointer for a new email, so the null check means first use.
    // References handed out stay valid as the map grows, since each authenticator has its own
    // allocation.
    auto& slot = keys_[email];
    if (!slot) {
      slot =
          std::make_unique<identity::testing::SoftwareAuthenticator>("localhost", kNetworkOrigin);
    }
    return *slot;
  }

  appliance::StandaloneDatabase& database() { return database_; }
  appliance::StandaloneAuditLog& audit() { return audit_; }
  HumanIdentityService& identity() { return identity_; }
  NetworkService& networks() { return networks_; }
  NetworkLifecycleService& lifecycle() { return lifecycle_; }
  EndpointAccountService& accounts() { return accounts_; }
  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  // Declared first, so it is destroyed last and outlives the database stored beneath it.
  varnholt::testing::TempDir dir_;
  appliance::StandaloneDatabase database_;
  appliance::StandaloneAuditLog audit_;
  std::shared_ptr<WebAuthnPasskeyAdapter> adapter_ =
      std::make_shared<WebAuthnPasskeyAdapter>("localhost", "Varnholt Standalone", kNetworkOrigin);
  // Must precede identity_ and accounts_, which are both constructed from it.
  std::string session_pepper_ = random_bytes(32);
  std::string recovery_pepper_ = random_bytes(32);
  HumanIdentityService identity_{database_, adapter_, session_pepper_, recovery_pepper_, &audit_};
  // Built in the constructor's initializer list but, by declaration order, after identity_ and
  // before lifecycle_ and accounts_, which take it.
  NetworkService networks_;
  NetworkLifecycleService lifecycle_{networks_};
  EndpointAccountService accounts_{networks_, session_pepper_};
  std::map<std::string, std::unique_ptr<identity::testing::SoftwareAuthenticator>> keys_;
};

// The error's dynamic kind and message, for tables of expectations.
template <typename Kind, typename F>
std::string refusal(F&& action) {
  // Kind is tried first, so its message comes back bare, while another std::exception gets a
  // prefix and cannot pass for the expected refusal. Anything not derived from std::exception
  // propagates.
  try {
    action();
  } catch (const Kind& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<other kind> ") + error.what();
  }
  return "<accepted>";
}

}  // namespace varnholt::identity::testing
