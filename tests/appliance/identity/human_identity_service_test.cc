/*
 * Drives the human identity service end to end against a database in a temporary directory, from
 * the first administrator through passkey sign-in, sessions, CSRF tokens, recovery codes and
 * invitations to capability checks. A passkey ceremony has two halves: a begin call stores a
 * challenge and returns options, a software authenticator answers them, and a complete call
 * verifies the answer and spends the challenge. The service is handed the current time as an
 * argument, so expiry edges are tested to the second without sleeping. Refusals are compared by
 * exception type and exact message, and the tables are then read with plain SQL to see what was
 * written. Tests that need a signed-in administrator call bootstrap() first, since the other flows
 * build on its tenant, user and key.
 */
#include "appliance/identity/human_identity_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "software_authenticator.h"
#include "support/run_binary.h"

namespace varnholt::identity {
namespace {

using appliance::StandaloneAuditLog;
using appliance::StandaloneDatabase;
using testing::SoftwareAuthenticator;
using testing::Tamper;

// The adapter and the honest authenticators must agree on this string. Tampered answers differ
// from it by host or only by port, and both kinds have to be refused.
constexpr const char* kOrigin = "https://localhost:8443";

// Turns an offset from a fixed start into a timestamp, so at(62) is 09:01:02. Calls need not run
// in rising order, because each one carries its own time.
Timestamp at(int64_t seconds) {
  return Timestamp::parse("2025-03-01T09:00:00Z").plus_micros(seconds * 1'000'000);
}

// The error's dynamic kind and message, for one table of expectations.
template <typename Kind>
std::string refusal(const std::function<void()>& action) {
  // An exception that does not derive from std::exception is not caught here and fails the test by
  // itself.
  try {
    // The requested kind must be caught before std::exception. An error of another type then comes
    // back with a prefix, so a right message on the wrong type still fails the comparison.
    action();
  } catch (const Kind& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<other kind> ") + error.what();
  }
  // Reached only when the action did not throw. The marker lets one string comparison cover both
  // outcomes.
  return "<accepted>";
}

// Each test gets its own fixture object, hence its own directory, database, peppers and
// administrator key. Members are initialized in declaration order, and that order is part of the
// design: the directory comes before the database, and the service comes after everything it is
// given.
class IdentityServiceTest : public ::testing::Test {
 protected:
  // The comma expression in the audit log's initializer runs database_.initialize() first and then
  // passes the database on. Without it the audit log would be constructed on a database that has
  // not been initialized.
  IdentityServiceTest()
      : database_((dir_ / "data" / "appliance.db").string(), 2000),
        audit_((database_.initialize(), database_), std::string(32, 'k')) {}

  // Reads the first column of the first row over a new connection. If several rows match, the
  // others are ignored, so callers either know the table holds one row or add a WHERE clause or an
  // aggregate.
  std::string scalar(const std::string& sql) {
    sqlite::Connection connection = database_.connect();
    sqlite::Statement query = connection.prepare(sql);
    // No row and a NULL value give different markers, so an expectation can tell a missing record
    // from an unset column.
    if (!query.step()) return "<none>";
    return query.is_null(0) ? "NULL" : query.text(0);
  }
  // The table name is pasted into the SQL text, so pass literals only. count(*) yields a row even
  // for an empty table, so stoi gets a number.
  int count(const std::string& table) { return std::stoi(scalar("SELECT count(*) FROM " + table)); }
  // Changes rows behind the service's back to set up states such as a suspended tenant. One string
  // may hold several statements separated by semicolons.
  void run(const std::string& sql) { database_.connect().execute(sql); }

  SessionIssue bootstrap(int64_t when = 0) {
    bootstrap_token_ = service_.issue_bootstrap_token(at(when));
    AuthCeremony ceremony = service_.begin_bootstrap(bootstrap_token_, "acme", "Acme Corp",
                                                     " Ada@Example.ORG ", "Ada", at(when));
    return service_.complete_bootstrap(bootstrap_token_, ceremony.challenge_id,
                                       admin_key_.create(ceremony.options), at(when + 1));
  }

  // Runs both halves at the same instant with an honest answer. The key must already be registered
  // for that address, otherwise the service throws and the calling test fails.
  SessionIssue sign_in(SoftwareAuthenticator& key, const std::string& email, int64_t when) {
    AuthCeremony ceremony = service_.begin_authentication("acme", email, at(when));
    return service_.complete_authentication(ceremony.challenge_id, key.get(ceremony.options),
                                            at(when));
  }

  varnholt::testing::TempDir dir_;
  StandaloneDatabase database_;
  StandaloneAuditLog audit_;
  std::shared_ptr<WebAuthnPasskeyAdapter> adapter_ =
      std::make_shared<WebAuthnPasskeyAdapter>("localhost", "Varnholt Standalone", kOrigin);
  // 32 bytes is the shortest pepper the service accepts; ConfigurationIsChecked shows 31 being
  // refused.
  std::string session_pepper_ = random_bytes(32);
  std::string recovery_pepper_ = random_bytes(32);
  // Built with default options, which the tests observe as 28800 s for a session and 300 s for a
  // challenge. It gets the audit log by pointer, and InvitationRefusals builds a second service
  // with a null one.
  HumanIdentityService service_{database_, adapter_, session_pepper_, recovery_pepper_, &audit_};
  SoftwareAuthenticator admin_key_{"localhost", kOrigin};
  std::string bootstrap_token_;
};

// The options are given as session lifetime, then challenge lifetime. The refused values lie one
// step outside the limits, and the last line shows that both upper limits, 86400 and 900, are
// themselves allowed.
TEST_F(IdentityServiceTest, ConfigurationIsChecked) {
  using Options = HumanIdentityService::Options;
  // The service is a temporary that is dropped at once, because only the outcome of its
  // constructor matters.
  auto build = [&](std::string session, std::string recovery, Options options) {
    return refusal<IdentityError>(
        [&] { HumanIdentityService(database_, adapter_, session, recovery, &audit_, options); });
  };
  EXPECT_EQ(build(std::string(31, 'x'), recovery_pepper_, {}),
            "identity peppers must contain at least 32 bytes");
  EXPECT_EQ(build(session_pepper_, "", {}), "identity peppers must contain at least 32 bytes");
  EXPECT_EQ(build(session_pepper_, recovery_pepper_, {299, 300}),
            "session_ttl_seconds must be between 300 and 86400");
  EXPECT_EQ(build(session_pepper_, recovery_pepper_, {86401, 300}),
            "session_ttl_seconds must be between 300 and 86400");
  EXPECT_EQ(build(session_pepper_, recovery_pepper_, {300, 59}),
            "challenge_ttl_seconds must be between 60 and 900");
  EXPECT_EQ(build(session_pepper_, recovery_pepper_, {86400, 900}), "<accepted>");
}

// Two tokens are outstanding at once here: early_token, and the one bootstrap() issues and spends.
// That shows what completion does to a token that took no part in it.
TEST_F(IdentityServiceTest, BootstrapCreatesTheFirstAdministratorOnce) {
  EXPECT_FALSE(service_.bootstrap_status().configured);
  std::string early_token = service_.issue_bootstrap_token(at(0));
  // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters of unpadded
  // base64url.
  EXPECT_EQ(early_token.size(), 43u);
  SessionIssue issue = bootstrap();

  EXPECT_TRUE(service_.bootstrap_status().configured);
  EXPECT_EQ(issue.recovery_codes.size(), 10u);
  // 22 characters of unpadded base64url carry 16 bytes.
  for (const std::string& code : issue.recovery_codes) EXPECT_EQ(code.size(), 22u);
  EXPECT_EQ(issue.principal.email, "ada@example.org");
  EXPECT_EQ(issue.principal.display_name, "Ada");
  EXPECT_EQ(issue.principal.role, "admin");
  // The lifetime counts from completion at 1 s, not from the start of the ceremony: 28800 s is
  // eight hours, so the session ends at 28801 s.
  EXPECT_EQ(issue.principal.expires_at, at(1 + 28800));
  EXPECT_EQ(issue.csrf_token.size(), 64u);
  EXPECT_EQ(scalar("SELECT slug || '|' || display_name || '|' || status FROM tenants"),
            "acme|Acme Corp|active");
  EXPECT_EQ(scalar("SELECT label FROM passkey_credentials"), "Initial passkey");
  EXPECT_EQ(scalar("SELECT credential_id FROM passkey_credentials"), admin_key_.credential_id());
  EXPECT_EQ(scalar("SELECT user_id = '" + issue.principal.user_id + "' FROM platform_owners"), "1");
  EXPECT_EQ(count("recovery_codes"), 10);
  // Only the token that completed the ceremony is marked as used. The early one is dead without
  // having been used, as the last check of this test shows.
  EXPECT_EQ(scalar("SELECT count(*) FROM bootstrap_tokens WHERE used_at IS NOT NULL"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM auth_challenges WHERE consumed_at IS NULL"), "0");
  EXPECT_EQ(service_.authenticate_session(issue.token, at(2)).user_id, issue.principal.user_id);
  EXPECT_EQ(count("audit_log"), 0);  // bootstrap is not audited

  // No second bootstrap: no new token, and an earlier token is dead.
  EXPECT_EQ(refusal<BootstrapError>([&] { service_.issue_bootstrap_token(at(5)); }),
            "standalone bootstrap is already complete");
  // At 5 s the early token is far from its 900 s expiry, so the finished bootstrap is what makes
  // it inactive, not its age.
  EXPECT_EQ(refusal<BootstrapError>([&] {
              service_.begin_bootstrap(early_token, "other", "Other", "b@example.org", "B", at(5));
            }),
            "bootstrap token is inactive");
}

// Each row of the table repairs the first fault of the rows before it and leaves later ones in
// place, so the message reveals which check runs first. The order is address, slug, tenant name,
// administrator name, token. A wrong token is therefore reported only once the other input is
// valid.
TEST_F(IdentityServiceTest, BootstrapInputIsCheckedInOrder) {
  std::string token = service_.issue_bootstrap_token(at(0));
  // 59 and 3601 are the nearest values outside the range. Both calls are refused, so the first
  // token remains the only one, which the revocation count below relies on.
  EXPECT_EQ(refusal<BootstrapError>([&] { service_.issue_bootstrap_token(at(0), 59); }),
            "bootstrap ttl must be between 60 and 3600 seconds");
  EXPECT_EQ(refusal<BootstrapError>([&] { service_.issue_bootstrap_token(at(0), 3601); }),
            "bootstrap ttl must be between 60 and 3600 seconds");
  struct Case {
    std::string token, slug, tenant, email, name, message;
  };
  // One character over a limit of 120 would read as 121, so the row using this name reaches the
  // name check with a valid slug, tenant and address.
  std::string long_name(121, 'n');
  std::vector<Case> cases = {
      {"wrong", "Bad Slug", "", "no-at-sign", "", "<other kind> email identity is invalid"},
      {"wrong", "Bad Slug", "", "a@b@example.org", "", "<other kind> email identity is invalid"},
      {"wrong", "Bad Slug", "", "a@localhost", "", "<other kind> email identity is invalid"},
      {"wrong", "Bad Slug", "", "a@example.org", "", "tenant slug is invalid"},
      {"wrong", "a--b", "", "a@example.org", "", "tenant slug is invalid"},
      {"wrong", "-ab", "", "a@example.org", "", "tenant slug is invalid"},
      {"wrong", std::string(49, 'a'), "", "a@example.org", "", "tenant slug is invalid"},
      {"wrong", "acme-2", "   ", "a@example.org", "", "tenant display name is invalid"},
      {"wrong", "acme-2", "Acme", "a@example.org", long_name,
       "administrator display name is invalid"},
      {"wrong", "acme-2", "Acme", "a@example.org", "Ada", "bootstrap token is inactive"},
  };
  // Address errors are not BootstrapErrors, which is why the first three rows expect the "<other
  // kind>" prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.email);
    EXPECT_EQ(refusal<BootstrapError>([&] {
                service_.begin_bootstrap(c.token, c.slug, c.tenant, c.email, c.name, at(1));
              }),
              c.message);
  }
  // An expired token is inactive at exactly its expiry.
  EXPECT_EQ(refusal<BootstrapError>([&] {
              service_.begin_bootstrap(token, "acme", "Acme", "a@example.org", "Ada", at(900));
            }),
            "bootstrap token is inactive");
  // A token issued without a lifetime lasts 900 s: it works at 899 s and is refused at 900 s. The
  // refused attempts stored no challenge, so the queries below find exactly this one.
  EXPECT_NO_THROW(service_.begin_bootstrap(token, "acme", "Acme", "a@example.org", "Ada", at(899)));
  // The stored challenge: 32 bytes as padded base64url; the context as sorted compact JSON.
  EXPECT_EQ(
      scalar("SELECT length(challenge_b64) || substr(challenge_b64, 44) FROM auth_challenges"),
      "44=");
  EXPECT_THAT(scalar("SELECT context_json FROM auth_challenges"),
              ::testing::StartsWith("{\"display_name\":\"Ada\",\"email\":\"a@example.org\","));

  // The launcher revokes unused tokens before issuing a fresh one.
  EXPECT_EQ(service_.revoke_unused_bootstrap_tokens(at(10)), 1);
  EXPECT_EQ(service_.revoke_unused_bootstrap_tokens(at(11)), 0);
  EXPECT_EQ(refusal<BootstrapError>([&] {
              service_.begin_bootstrap(token, "acme", "Acme", "a@example.org", "Ada", at(12));
            }),
            "bootstrap token is inactive");
}

// One token and one challenge are carried through a series of refusals and still succeed at the
// end. A failed verification must not spend either of them, or an operator whose first attempt
// fails could not try again.
TEST_F(IdentityServiceTest, FailedBootstrapVerificationChangesNothingAndMayBeRetried) {
  std::string token = service_.issue_bootstrap_token(at(0));
  AuthCeremony ceremony =
      service_.begin_bootstrap(token, "acme", "Acme", "a@example.org", "Ada", at(0));
  EXPECT_EQ(ceremony.expires_at, at(300));
  // Each entry spoils one property of an otherwise honest answer. The flags 0x04 | 0x40 leave out
  // 0x01, the WebAuthn bit for user presence.
  for (const Tamper& tamper :
       {Tamper{.origin = "https://localhost:9999"}, Tamper{.rp_id = "evil.example"},
        Tamper{.flags = 0x04 | 0x40}, Tamper{.challenge = "replayed"}}) {
    EXPECT_EQ(refusal<ChallengeError>([&] {
                service_.complete_bootstrap(token, ceremony.challenge_id,
                                            admin_key_.create(ceremony.options, "none", tamper),
                                            at(1));
              }),
              "passkey registration verification failed");
  }
  // A second token can still be issued because bootstrap is not complete. It is valid in itself
  // but did not begin this ceremony, so it may not finish it.
  EXPECT_EQ(refusal<BootstrapError>([&] {
              service_.complete_bootstrap(service_.issue_bootstrap_token(at(1)),
                                          ceremony.challenge_id,
                                          admin_key_.create(ceremony.options), at(1));
            }),
            "bootstrap token does not match the challenge");
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(count("tenants") + count("users") + count("sessions"), 0);
  // A challenge begun at 0 s is refused at exactly 300 s and still accepted at 299 s below, so the
  // expiry instant lies outside its lifetime.
  EXPECT_EQ(refusal<ChallengeError>([&] {
              service_.complete_bootstrap(token, ceremony.challenge_id,
                                          admin_key_.create(ceremony.options), at(300));
            }),
            "passkey challenge is inactive");
  SessionIssue issue = service_.complete_bootstrap(
      token, ceremony.challenge_id, admin_key_.create(ceremony.options, "packed"), at(299));
  EXPECT_EQ(issue.principal.role, "admin");
  // The spent challenge cannot be used again.
  EXPECT_EQ(refusal<ChallengeError>([&] {
              // The time is again 299 s, so expiry cannot be the cause. The error also shows that
              // the challenge is judged before the token, which has been spent by now too.
              service_.complete_bootstrap(token, ceremony.challenge_id,
                                          admin_key_.create(ceremony.options), at(299));
            }),
            "passkey challenge is inactive");
}

// All answers go to a single challenge, the refused ones first. This shows that a refusal neither
// spends the challenge nor moves the stored counter, and that the one success does both.
TEST_F(IdentityServiceTest, PasskeySignInAndEveryTampering) {
  bootstrap();
  AuthCeremony ceremony = service_.begin_authentication("acme", "ADA@example.org", at(10));
  EXPECT_EQ(ceremony.options["allowCredentials"][0]["id"], admin_key_.credential_id());
  EXPECT_EQ(ceremony.options["rpId"], "localhost");

  struct Case {
    const char* name;
    Tamper tamper;
  };
  // Key and database must start from the same non-zero counter. With 7 stored, the row that sends
  // 6 is a real step backwards.
  admin_key_.set_sign_count(7);
  run("UPDATE passkey_credentials SET sign_count = 7");
  for (const Case& c :
       std::vector<Case>{{"other origin", {.origin = "https://evil.example"}},
                         {"other relying party", {.rp_id = "example.org"}},
                         {"user not present", {.flags = 0x04}},
                         {"counter goes backwards", {.sign_count = 6}},
                         {"signature over other bytes", {.corrupt_signature = true}},
                         {"another challenge", {.challenge = "another"}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal<ChallengeError>([&] {
                service_.complete_authentication(
                    ceremony.challenge_id, admin_key_.get(ceremony.options, c.tamper), at(11));
              }),
              "passkey assertion verification failed");
  }
  // The one session is the one bootstrap() created.
  EXPECT_EQ(count("sessions"), 1);
  EXPECT_EQ(scalar("SELECT sign_count FROM passkey_credentials"), "7");

  Json unknown = admin_key_.get(ceremony.options);
  // Both id fields are replaced with the same value, so the answer agrees with itself and is
  // refused because no such credential is registered.
  unknown["id"] = unknown["rawId"] = base64url_encode("unknown credential");
  EXPECT_EQ(refusal<ChallengeError>(
                [&] { service_.complete_authentication(ceremony.challenge_id, unknown, at(11)); }),
            "passkey assertion credential is unavailable");
  Json nameless = admin_key_.get(ceremony.options);
  nameless.erase("id");
  EXPECT_EQ(refusal<ChallengeError>(
                [&] { service_.complete_authentication(ceremony.challenge_id, nameless, at(11)); }),
            "passkey assertion has no valid credential");

  // The same challenge still works with an honest assertion, exactly once.
  Json honest = admin_key_.get(ceremony.options);
  // The honest answer carries a counter nine ahead of the stored one. A gap is accepted, as long
  // as the value has risen.
  SessionIssue issue = service_.complete_authentication(ceremony.challenge_id, honest, at(12));
  // Recovery codes are handed out at bootstrap and when an invitation is accepted, not at an
  // ordinary sign-in.
  EXPECT_TRUE(issue.recovery_codes.empty());
  // The key's counter moves on with each get() call, tampered ones included. Six answers in the
  // loop, one unknown, one nameless and one honest make nine, so 7 becomes 16.
  EXPECT_EQ(scalar("SELECT sign_count || ' ' || last_used_at FROM passkey_credentials"),
            std::to_string(7 + 9) + " " + at(12).utc_text());
  EXPECT_EQ(refusal<ChallengeError>(
                [&] { service_.complete_authentication(ceremony.challenge_id, honest, at(12)); }),
            "passkey challenge is inactive");

  // Unknown address and address without passkey look the same.
  EXPECT_EQ(refusal<ChallengeError>(
                [&] { service_.begin_authentication("acme", "nobody@example.org", at(13)); }),
            "authentication cannot be started");
  // The literal is at(13) written out. It revokes the only passkey while the user stays active,
  // and the refusal must read the same as for an unknown address.
  run("UPDATE passkey_credentials SET revoked_at = '2025-03-01T09:00:13.000000Z'");
  EXPECT_EQ(refusal<ChallengeError>(
                [&] { service_.begin_authentication("acme", "ada@example.org", at(13)); }),
            "authentication cannot be started");
}

// Two valid answers to one challenge are submitted at once. Whatever the interleaving, one must
// win and one session must be added; the race is repeated six times to give the threads different
// chances to overlap.
TEST_F(IdentityServiceTest, RacingCompletionsIssueExactlyOneSession) {
  bootstrap();
  for (int round = 0; round < 6; ++round) {
    AuthCeremony ceremony =
        service_.begin_authentication("acme", "ada@example.org", at(20 + round));
    // Both answers are made before the threads start, so the authenticator is not shared between
    // them. Their counters differ by one: if the second answer is stored first, the first one
    // arrives with a counter that is too low, which is why a failed assertion is among the
    // accepted losses.
    Json first = admin_key_.get(ceremony.options);
    Json second = admin_key_.get(ceremony.options);
    int before = count("sessions");
    std::atomic<int> wins{0};
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed. The winner's slot stays empty.
    std::vector<std::string> failures(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the thread runs.
      // Everything else is captured by reference and outlives the threads, which are joined in the
      // same round.
      threads.emplace_back([&, i] {
        try {
          service_.complete_authentication(ceremony.challenge_id, i == 0 ? first : second,
                                           at(20 + round));
          ++wins;
        } catch (const ChallengeError& error) {
          // Only ChallengeError is expected. Any other exception would leave the thread function
          // and terminate the whole test program.
          failures[i] = error.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(count("sessions"), before + 1);
    for (const std::string& failure : failures) {
      if (!failure.empty()) {
        EXPECT_THAT(failure, ::testing::AnyOf("passkey challenge was already consumed or expired",
                                              "passkey challenge is inactive",
                                              "passkey assertion verification failed"));
      }
    }
  }
}

TEST_F(IdentityServiceTest, RacingBootstrapsCreateOneAdministrator) {
  // Two operators, two tokens, two ceremonies begun before either completes.
  std::vector<std::string> tokens;
  std::vector<AuthCeremony> ceremonies;
  std::vector<std::unique_ptr<SoftwareAuthenticator>> keys;
  // There are three contenders, each with its own slug, address, token and key. A loser thus
  // cannot fail because its slug or address is taken, only because someone else finished first.
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(service_.issue_bootstrap_token(at(0)));
    ceremonies.push_back(service_.begin_bootstrap(tokens.back(), "acme-" + std::to_string(i),
                                                  "Acme", "op" + std::to_string(i) + "@example.org",
                                                  "Op", at(0)));
    keys.push_back(std::make_unique<SoftwareAuthenticator>("localhost", kOrigin));
  }
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      try {
        service_.complete_bootstrap(tokens[i], ceremonies[i].challenge_id,
                                    keys[i]->create(ceremonies[i].options), at(1));
        ++wins;
      } catch (const BootstrapError& error) {
        // A loser's own challenge is unspent, so the refusal comes from its token. Two wordings
        // are allowed because the outcome depends on how the threads interleave.
        EXPECT_THAT(error.what(),
                    ::testing::AnyOf(::testing::StrEq("bootstrap token is inactive"),
                                     ::testing::StrEq("bootstrap token is no longer active")));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(count("tenants"), 1);
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("platform_owners"), 1);
  // Ten codes belong to one administrator. A higher count would mean that a losing attempt had
  // left rows behind.
  EXPECT_EQ(count("recovery_codes"), 10);
}

// The recorded time moves only when more than about a minute has passed since it was last written.
// At 30 s it is 29 s old and stays; at 62 s it is 61 s old and is replaced; at 100 s it is only 38
// s old and stays again. This spares a write on most requests in quick succession.
TEST_F(IdentityServiceTest, LastSeenIsRecordedAtMostOnceAMinute) {
  SessionIssue issue = bootstrap();  // signed in at 1 s, last seen then
  service_.authenticate_session(issue.token, at(30));
  EXPECT_EQ(scalar("SELECT last_seen_at FROM sessions"), at(1).utc_text());
  service_.authenticate_session(issue.token, at(62));
  EXPECT_EQ(scalar("SELECT last_seen_at FROM sessions"), at(62).utc_text());
  service_.authenticate_session(issue.token, at(100));
  EXPECT_EQ(scalar("SELECT last_seen_at FROM sessions"), at(62).utc_text());
}

// Sign-in options are public and each answer stores a challenge: the ones
// that have expired go when new ones are issued, so asking without end
// cannot grow the table without bound.
TEST_F(IdentityServiceTest, ExpiredChallengesArePurgedWhenNewOnesAreIssued) {
  // The bootstrap challenge dates from 0 s and so expires at 300 s. It is already consumed, yet
  // its row stays until it expires.
  bootstrap();
  for (int i = 0; i < 5; ++i) service_.begin_authentication("acme", "ada@example.org", at(10));
  EXPECT_EQ(count("auth_challenges"), 6);  // the bootstrap's and five sign-ins
  // At 309 s the bootstrap's row is gone, the five from 10 s live until 310 s, and the new one
  // makes six again.
  service_.begin_authentication("acme", "ada@example.org", at(10 + 299));
  EXPECT_EQ(count("auth_challenges"), 6);  // only the bootstrap's had expired
  // At exactly 310 s the five count as expired and are removed, which leaves the challenge from
  // 309 s and the new one.
  service_.begin_authentication("acme", "ada@example.org", at(10 + 300));
  EXPECT_EQ(count("auth_challenges"), 2);
}

TEST_F(IdentityServiceTest, SessionsExpireAtTheirFixedEdgeAndAfterRevocation) {
  SessionIssue issue = bootstrap();  // signed in at 1 s
  const int64_t expiry = 1 + 28800;
  // One microsecond before the end the session still works and the use is recorded, but it does
  // not extend the session: the next check, at the expiry itself, is refused.
  EXPECT_NO_THROW(service_.authenticate_session(issue.token, at(expiry).plus_micros(-1)));
  EXPECT_EQ(scalar("SELECT last_seen_at FROM sessions"), at(expiry).plus_micros(-1).utc_text());
  EXPECT_EQ(refusal<SessionError>([&] { service_.authenticate_session(issue.token, at(expiry)); }),
            "session is inactive");

  const std::string id = issue.principal.session_id;
  // A token is the session id, a dot and a secret. The id takes 36 characters, so the secret
  // starts at offset 37. The cases lack a part, carry a wrong secret, or pair the real secret with
  // an unknown id.
  for (const std::string& token : {std::string(""), std::string("nodot"), "." + id, id + ".",
                                   id + ".wrong", std::string("x.") + issue.token.substr(37)}) {
    // The session is active at 2 s, so these refusals come from the token alone.
    EXPECT_EQ(refusal<SessionError>([&] { service_.authenticate_session(token, at(2)); }),
              "session is invalid")
        << token;
  }
  // Refused tokens left the last-seen time as it was. The query reads the first row, which is
  // unambiguous only while the bootstrap session is the sole one.
  EXPECT_EQ(scalar("SELECT last_seen_at FROM sessions"), at(expiry).plus_micros(-1).utc_text());

  SessionPrincipal principal = service_.authenticate_session(issue.token, at(3));
  service_.revoke_session(principal, at(4));
  service_.revoke_session(principal, at(5));  // already signed out: unchanged
  EXPECT_EQ(scalar("SELECT revoked_at FROM sessions"), at(4).utc_text());
  EXPECT_EQ(refusal<SessionError>([&] { service_.authenticate_session(issue.token, at(6)); }),
            "session is inactive");
  // This principal was loaded before the revocation. session_csrf must look at the stored session
  // again, or a principal held in memory would outlive the sign-out.
  EXPECT_EQ(refusal<SessionError>([&] { service_.session_csrf(principal, at(6)); }),
            "session is inactive");

  // A disabled user or a suspended tenant ends every session on its next use.
  SessionIssue again = sign_in(admin_key_, "ada@example.org", 10);
  run("UPDATE tenants SET status = 'suspended'");
  EXPECT_EQ(refusal<SessionError>([&] { service_.authenticate_session(again.token, at(11)); }),
            "session is inactive");
  // The tenant is made active again in the same call, so the second refusal can only come from the
  // disabled user.
  run("UPDATE tenants SET status = 'active'; UPDATE users SET status = 'disabled'");
  EXPECT_EQ(refusal<SessionError>([&] { service_.authenticate_session(again.token, at(11)); }),
            "session is inactive");
}

// Two sessions of the same user exist, so a token that is valid for one can be tried against the
// other.
TEST_F(IdentityServiceTest, CsrfTokenIsBoundToItsSession) {
  SessionIssue issue = bootstrap();
  SessionIssue other = sign_in(admin_key_, "ada@example.org", 5);
  SessionPrincipal principal = service_.authenticate_session(issue.token, at(6));
  EXPECT_NO_THROW(service_.verify_csrf(principal, issue.csrf_token));
  // Two tabs get the same token, and it is the one handed out at sign-in.
  EXPECT_EQ(service_.session_csrf(principal, at(7)), issue.csrf_token);
  EXPECT_EQ(service_.session_csrf(principal, at(8)), issue.csrf_token);
  // The cases are an empty token, the other session's valid token, one that is a character short,
  // and one of the right length with wrong content.
  for (const std::string& wrong :
       {std::string(), other.csrf_token, issue.csrf_token.substr(1), std::string(64, '0')}) {
    EXPECT_EQ(refusal<HumanAuthorizationError>([&] { service_.verify_csrf(principal, wrong); }),
              "csrf verification failed");
  }
  // A stored digest of some older random token converges to the derived one.
  run("UPDATE sessions SET csrf_hash = 'stale' WHERE session_id = '" + principal.session_id + "'");
  // The principal is loaded afresh after the stored digest was changed. The correct token then
  // fails until session_csrf writes the derived digest back, after which a newly loaded principal
  // accepts it.
  SessionPrincipal stale = service_.authenticate_session(issue.token, at(9));
  EXPECT_THROW(service_.verify_csrf(stale, issue.csrf_token), HumanAuthorizationError);
  EXPECT_EQ(service_.session_csrf(stale, at(9)), issue.csrf_token);
  EXPECT_NO_THROW(
      service_.verify_csrf(service_.authenticate_session(issue.token, at(10)), issue.csrf_token));
}

// A code is tried with surrounding whitespace and an upper-case address, as a person might paste
// it, and works once. All refusals share one message, so a caller cannot tell a bad code from a
// bad address or tenant.
TEST_F(IdentityServiceTest, RecoveryCodesAreSingleUse) {
  SessionIssue issue = bootstrap();
  const std::string code = issue.recovery_codes[3];
  SessionIssue recovered =
      service_.recover_session("acme", "ADA@example.org", "  " + code + "\n", at(10));
  EXPECT_EQ(recovered.principal.user_id, issue.principal.user_id);
  EXPECT_TRUE(recovered.recovery_codes.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM recovery_codes WHERE used_at IS NULL"), "9");
  // Code 4 is genuine and unspent, so the last two rows fail because of the address or the tenant
  // and not the code.
  for (const auto& [slug, email, presented] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"acme", "ada@example.org", code},                      // spent
           {"acme", "ada@example.org", "AAAAAAAAAAAAAAAAAAAAAA"},  // never issued
           {"acme", "bob@example.org", issue.recovery_codes[4]},   // someone else's address
           {"other", "ada@example.org", issue.recovery_codes[4]}}) {
    EXPECT_EQ(
        refusal<SessionError>([&] { service_.recover_session(slug, email, presented, at(11)); }),
        "recovery credentials are invalid");
  }
  // Still nine: presenting code 4 under the wrong identity did not spend it.
  EXPECT_EQ(scalar("SELECT count(*) FROM recovery_codes WHERE used_at IS NULL"), "9");
}

// Produces one of each kind of secret and then searches the raw database files for them. Reading
// bytes rather than columns also covers write-ahead pages and places no query would show.
TEST_F(IdentityServiceTest, NoSecretIsStoredInTheClear) {
  SessionIssue issue = bootstrap();
  SessionIssue second = sign_in(admin_key_, "ada@example.org", 5);
  HumanInviteIssue invite =
      service_.issue_human_invite(issue.principal, "bob@example.org", "Bob", "responder", at(6));
  std::string csrf = service_.session_csrf(issue.principal, at(7));
  // The secret half of a session token is listed on its own, because a search for the whole token
  // would miss a secret stored without its id.
  std::vector<std::string> secrets = {
      bootstrap_token_, issue.token,       issue.token.substr(37), second.token.substr(37),
      issue.csrf_token, second.csrf_token, invite.token,           csrf};
  secrets.insert(secrets.end(), issue.recovery_codes.begin(), issue.recovery_codes.end());
  std::string bytes;
  // SQLite in write-ahead mode may hold recent changes in the -wal file, so the main file alone is
  // not enough. A file that does not exist adds no bytes.
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(database_.database_path() + suffix, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty or nearly empty read would let every search below pass without proving anything, so
  // the test stops here in that case.
  ASSERT_GT(bytes.size(), 10000u);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // These two lengths are base64url text for 32 and 16 bytes. Storing the decoded bytes would
    // reveal the secret just as well, so they are searched for too.
    if (secret.size() == 43 || secret.size() == 22) {
      EXPECT_EQ(bytes.find(base64url_decode(secret)), std::string::npos);  // nor its raw bytes
    }
  }
}

// Follows one invitation from issue to the new user's first ordinary sign-in, with failed attempts
// in between, and then reads the audit trail. The lifetime is 600 s, so an invitation issued at 10
// s ends at 610 s.
TEST_F(IdentityServiceTest, InvitationsIssueAcceptAndAudit) {
  SessionIssue admin = bootstrap();
  HumanInviteIssue invite = service_.issue_human_invite(admin.principal, "Bob@Example.org",
                                                        "  Bob  ", "responder", at(10), 600);
  EXPECT_EQ(invite.role, "responder");
  EXPECT_EQ(invite.expires_at, at(610));
  EXPECT_EQ(invite.token.size(), 43u);

  AuthCeremony ceremony = service_.begin_human_invite(invite.token, at(20));
  EXPECT_EQ(ceremony.options["user"]["name"], "bob@example.org");
  EXPECT_EQ(ceremony.options["user"]["displayName"], "Bob");
  SoftwareAuthenticator bob_key("localhost", kOrigin);
  EXPECT_EQ(refusal<HumanInviteError>([&] {
              service_.complete_human_invite(
                  invite.token, ceremony.challenge_id,
                  bob_key.create(ceremony.options, "none", {.origin = "https://x.example"}),
                  at(21));
            }),
            "invite passkey verification failed");
  // With a wrong invitation token the challenge itself is reported as inactive. The honest
  // completion below succeeds with the same challenge, so neither refusal used it up.
  EXPECT_EQ(refusal<HumanInviteError>([&] {
              service_.complete_human_invite("wrong-token", ceremony.challenge_id,
                                             bob_key.create(ceremony.options), at(21));
            }),
            "human invite challenge is inactive");
  SessionIssue bob = service_.complete_human_invite(invite.token, ceremony.challenge_id,
                                                    bob_key.create(ceremony.options), at(22));
  EXPECT_EQ(bob.principal.role, "responder");
  EXPECT_EQ(bob.principal.email, "bob@example.org");
  EXPECT_EQ(bob.recovery_codes.size(), 10u);
  EXPECT_EQ(scalar("SELECT label FROM passkey_credentials WHERE user_id = '" +
                   bob.principal.user_id + "'"),
            "Invited passkey");
  EXPECT_EQ(refusal<HumanInviteError>([&] { service_.begin_human_invite(invite.token, at(23)); }),
            "human invite is inactive");
  // Upper case at invitation, lower case at sign-in.
  EXPECT_EQ(sign_in(bob_key, "bob@example.org", 30).principal.user_id, bob.principal.user_id);

  sqlite::Connection connection = database_.connect();
  // Rows are read in sequence order, and the column numbers below follow this SELECT list.
  // Bootstrap is not audited, so the first row belongs to the invitation.
  sqlite::Statement entries = connection.prepare(
      "SELECT action, actor_type, actor_id, resource_type, resource_id, payload_json FROM "
      "audit_log ORDER BY sequence");
  ASSERT_TRUE(entries.step());
  EXPECT_EQ(entries.text(0), "human_invite.issued");
  EXPECT_EQ(entries.text(2), admin.principal.user_id);
  EXPECT_EQ(entries.text(4), invite.invite_id);
  // The payload holds the expiry and the role, with sorted keys and no spaces. The invited address
  // and the token do not appear in it.
  EXPECT_EQ(entries.text(5),
            "{\"expires_at\":\"" + at(610).utc_text() + "\",\"role\":\"responder\"}");
  // This row comes directly after the issue, so the two failed completions left no entry. The
  // actor is now the new user, while the resource is still the invitation.
  ASSERT_TRUE(entries.step());
  EXPECT_EQ(entries.text(0), "human_invite.accepted");
  // Joining two columns checks both in one comparison.
  EXPECT_EQ(entries.text(1) + entries.text(2), "user" + bob.principal.user_id);
  EXPECT_EQ(entries.text(3) + entries.text(4), "human_invite" + invite.invite_id);
  EXPECT_EQ(entries.text(5), "{\"role\":\"responder\"}");
  EXPECT_TRUE(audit_.verify(admin.principal.tenant_id).valid);
}

// Covers the ways an invitation can be refused at issue. The final count shows that none of the
// refused calls left a row.
TEST_F(IdentityServiceTest, InvitationRefusals) {
  SessionIssue admin = bootstrap();
  SessionPrincipal p = admin.principal;
  struct Case {
    std::string email, name, role;
    int ttl;
    std::string message;
  };
  // This open invitation is the only one that succeeds. It reserves its address, so a second one
  // for the same person is refused with the same words as for an existing user.
  service_.issue_human_invite(p, "pending@example.org", "Pending", "admin", at(2));
  // Each row has a single fault. A name of spaces counts as empty, and 59 and 3601 lie just
  // outside the allowed lifetimes.
  for (const Case& c : std::vector<Case>{
           {"b@example.org", "  ", "responder", 900, "invite display name is invalid"},
           {"b@example.org", "Bob", "analyst", 900, "invite role must be responder or admin"},
           {"b@example.org", "Bob", "admin", 59, "invite ttl must be between 60 and 3600 seconds"},
           {"b@example.org", "Bob", "admin", 3601,
            "invite ttl must be between 60 and 3600 seconds"},
           {"ADA@example.org", "Ada", "admin", 900, "invite identity is already active"},
           {"pending@example.org", "Again", "admin", 900, "invite identity is already active"}}) {
    EXPECT_EQ(refusal<HumanInviteError>(
                  [&] { service_.issue_human_invite(p, c.email, c.name, c.role, at(3), c.ttl); }),
              c.message);
  }
  // An existing user of any status keeps the address.
  run("INSERT INTO users VALUES ('" + p.tenant_id +
      "', 'u-dave', 'dave@example.org', 'Dave', 'viewer', "
      "'disabled', '2025-03-01T09:00:00.000000Z')");
  // Dave is disabled and his address is spelled with a capital here, yet it still counts as taken.
  EXPECT_EQ(refusal<HumanInviteError>(
                [&] { service_.issue_human_invite(p, "Dave@example.org", "D", "admin", at(3)); }),
            "invite identity is already active");

  // Only the copy in memory is changed. The database still says admin, so the refusal rests on the
  // role the principal carries.
  SessionPrincipal responder = p;
  responder.role = "responder";
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] {
              service_.issue_human_invite(responder, "c@example.org", "C", "responder", at(3));
            }),
            "principal is not authorized for this operation");
  // Shares the database and peppers and differs only in the missing audit log. Issuing is refused
  // rather than carried out without a record.
  HumanIdentityService without_audit(database_, adapter_, session_pepper_, recovery_pepper_,
                                     nullptr);
  EXPECT_EQ(refusal<HumanInviteError>([&] {
              without_audit.issue_human_invite(p, "c@example.org", "C", "responder", at(3));
            }),
            "human invite audit is unavailable");
  EXPECT_EQ(count("human_invites"), 1);
}

// An invitation is only as good as its issuer's authority when it is accepted. The issuer is
// demoted between the two halves of the ceremony, so the check at issue time alone would not
// notice.
TEST_F(IdentityServiceTest, InvitationOfADemotedIssuerFailsAfterVerificationAndCreatesNothing) {
  SessionIssue admin = bootstrap();
  HumanInviteIssue invite =
      service_.issue_human_invite(admin.principal, "bob@example.org", "Bob", "admin", at(2));
  AuthCeremony ceremony = service_.begin_human_invite(invite.token, at(3));
  run("UPDATE users SET role = 'responder'");
  SoftwareAuthenticator bob_key("localhost", kOrigin);
  // The issue of the invitation was already audited, so the test compares against a count taken
  // now and not against zero.
  int users = count("users"), entries = count("audit_log");
  EXPECT_EQ(refusal<HumanInviteError>([&] {
              service_.complete_human_invite(invite.token, ceremony.challenge_id,
                                             bob_key.create(ceremony.options), at(4));
            }),
            "human invite issuer is no longer authorized");
  EXPECT_EQ(count("users"), users);
  EXPECT_EQ(count("audit_log"), entries);
  // Invitation and challenge both stay unconsumed, which shows that the refusal undid or skipped
  // every part of the acceptance.
  EXPECT_EQ(scalar("SELECT count(*) FROM human_invites WHERE consumed_at IS NULL"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM human_invite_challenges WHERE consumed_at IS NULL"), "1");
  // The challenge expires with the invitation when that comes first.
  run("UPDATE users SET role = 'admin'");
  HumanInviteIssue short_invite = service_.issue_human_invite(admin.principal, "carol@example.org",
                                                              "Carol", "admin", at(10), 60);
  // Issued at 10 s for 60 s, the invitation ends at 70 s. A challenge begun at 20 s would normally
  // last until 320 s, so the earlier end applies.
  EXPECT_EQ(service_.begin_human_invite(short_invite.token, at(20)).expires_at, at(70));
}

// A signed-in administrator adds a second key. Three refused attempts use the same challenge as
// the success that follows, so none of them spends it.
TEST_F(IdentityServiceTest, ExtraPasskeys) {
  SessionIssue admin = bootstrap();
  AuthCeremony ceremony = service_.begin_passkey_registration(admin.principal, at(5));
  // Listing the registered credential lets a WebAuthn authenticator that already holds it decline
  // to register again.
  EXPECT_EQ(ceremony.options["excludeCredentials"][0]["id"], admin_key_.credential_id());
  SoftwareAuthenticator backup("localhost", kOrigin);
  EXPECT_EQ(refusal<ChallengeError>([&] {
              service_.complete_passkey_registration(admin.principal, ceremony.challenge_id,
                                                     backup.create(ceremony.options), " \t ",
                                                     at(6));
            }),
            "passkey label is invalid");
  // A copied principal with another user id stands for a different signed-in user. The challenge
  // is tied to the user who began it.
  SessionPrincipal stranger = admin.principal;
  stranger.user_id = "someone-else";
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] {
              service_.complete_passkey_registration(stranger, ceremony.challenge_id,
                                                     backup.create(ceremony.options), "Backup",
                                                     at(6));
            }),
            "passkey challenge belongs to another principal");
  // 0x41 reports user presence (0x01) and attached credential data (0x40) but lacks 0x04, user
  // verification. Registration demands that bit as well.
  EXPECT_EQ(refusal<ChallengeError>([&] {
              service_.complete_passkey_registration(
                  admin.principal, ceremony.challenge_id,
                  backup.create(ceremony.options, "none", {.flags = 0x41}), "Backup", at(6));
            }),
            "passkey registration verification failed");
  std::string id = service_.complete_passkey_registration(admin.principal, ceremony.challenge_id,
                                                          backup.create(ceremony.options),
                                                          "  Backup key ", at(7));
  EXPECT_EQ(id, backup.credential_id());
  EXPECT_EQ(scalar("SELECT label FROM passkey_credentials WHERE credential_id = '" + id + "'"),
            "Backup key");
  // The new key signs in to the same account, next to the first one.
  EXPECT_EQ(sign_in(backup, "ada@example.org", 8).principal.user_id, admin.principal.user_id);
  EXPECT_EQ(count("audit_log"), 0);
}

// A principal is a snapshot from sign-in, so its claims can be out of date. Each step changes one
// stored fact and shows that the check compares the principal with the rows as they are now.
TEST_F(IdentityServiceTest, CurrentCapabilityFollowsTheDatabase) {
  SessionIssue admin = bootstrap();
  SessionPrincipal p = service_.authenticate_session(admin.token, at(2));
  // Each check opens its own connection, so it sees what run() has just committed. The service is
  // given that connection with a transaction already open, so a caller can make the check part of
  // the same unit as its own writes.
  auto check = [&](const SessionPrincipal& principal, Capability capability) {
    return refusal<HumanAuthorizationError>([&] {
      sqlite::Connection connection = database_.connect();
      sqlite::Transaction transaction(connection);
      service_.require_current_capability(connection, principal, capability, at(3));
    });
  };
  EXPECT_EQ(check(p, Capability::MANAGE), "<accepted>");
  // This variant takes neither a connection nor a time and judges the principal alone. A foreign
  // tenant is refused even for viewing.
  EXPECT_THROW(service_.require_capability(p, "another-tenant", Capability::VIEW),
               HumanAuthorizationError);

  // A platform owner scoped into a network through an owner membership.
  const std::string uid = p.user_id;
  // Creates a second tenant, the same user id as an administrator there, and the membership row
  // that ties that user to the home tenant.
  run("INSERT INTO tenants VALUES ('net-1', 'net-one', 'Net One', 'active', "
      "'2025-03-01T09:00:00.000000Z');"
      "INSERT INTO users VALUES ('net-1', '" +
      uid +
      "', 'ada@example.org', 'Ada', 'admin', 'active', "
      "'2025-03-01T09:00:00.000000Z');"
      "INSERT INTO owner_memberships VALUES ('net-1', '" +
      uid + "', '" + p.tenant_id + "')");
  // The principal keeps its session and changes only its tenant, so the session still belongs to
  // the home tenant.
  SessionPrincipal scoped = p;
  scoped.tenant_id = "net-1";
  EXPECT_EQ(check(scoped, Capability::MANAGE), "<accepted>");
  run("DELETE FROM owner_memberships");
  // The user's row in net-1 is still an active administrator. Without the membership that is not
  // enough to act there.
  EXPECT_EQ(check(scoped, Capability::MANAGE), "platform owner authority is inactive");
  run("UPDATE users SET role = 'responder' WHERE tenant_id = '" + p.tenant_id + "'");
  // The principal claims admin while the home tenant now says responder. The mismatch asks for a
  // new sign-in instead of quietly applying the lower role.
  EXPECT_EQ(check(p, Capability::MANAGE), "administrator authority changed; sign in again");
  // This copy agrees with the database, so the role itself decides: approving is allowed, and
  // managing is refused with the ordinary message rather than the one about changed authority.
  SessionPrincipal responder = p;
  responder.role = "responder";
  EXPECT_EQ(check(responder, Capability::APPROVE_RESPONSE), "<accepted>");
  EXPECT_EQ(check(responder, Capability::MANAGE), "principal is not authorized for this operation");
  // The revocation at 2 s lies before the check at 3 s. Role and database still agree, so the
  // ended session is what refuses even the viewing right.
  service_.revoke_session(p, at(2));
  EXPECT_EQ(check(responder, Capability::VIEW), "administrator authority changed; sign in again");
}

}  // namespace
}  // namespace varnholt::identity
