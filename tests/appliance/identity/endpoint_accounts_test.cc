// Endpoint accounts on a real SQLite file with the real password hasher:
// creation and its limits, sign-in that spends the same work whether or not
// the name exists, the first password change, resets, grants, and a
// state-machine property test of one account against a small model.
#include <gtest/gtest.h>

#include <random>

#include "appliance/enrollment/credential_cipher.h"
#include "appliance/enrollment/enrollment_service.h"
#include "appliance/identity/network_test_support.h"

namespace varnholt::identity {
namespace {

using testing::network_time;
using testing::NetworkWorld;
using testing::refusal;

// An owner, a second network "north" with its login namespace, the owner
// scoped into it, and a second administrator of it.
class EndpointAccountsTest : public ::testing::Test {
 protected:
  // The order matters: the network must exist before the owner can be scoped into it, and the
  // scoped principal is the one that invites the second administrator. owner_ itself stays in the
  // home network, which one test relies on.
  void SetUp() override {
    owner_ = world_.bootstrap_owner().principal;
    CreatedNetwork north =
        world_.networks().create_network(owner_, "north", "North", network_time(0));
    tenant_ = north.tenant_id;
    admin_ = world_.networks().scope(owner_, tenant_);
    second_admin_ = world_.invite(admin_, "bea@example.org", "admin", 1).principal;
  }

  EndpointAccountService& accounts() { return world_.accounts(); }

  // A created account: {username, initial password}.
  std::pair<std::string, std::string> create(const std::string& alias, int64_t when = 10) {
    // Times are offsets in seconds from 2026-06-01T09:00:00Z, so the default of 10 gives a
    // created_at of 09:00:10. Tests that measure password age pass 0 to keep the arithmetic
    // simple.
    Json created = accounts().create_account(admin_, alias, "Person " + alias, network_time(when));
    return {created["username"].get<std::string>(), created["initial_password"].get<std::string>()};
  }

  std::string session(const std::string& username, const std::string& password, int64_t when) {
    // A refused sign-in throws out of this helper, so it suits only steps that are expected to
    // succeed or that are wrapped in an expectation of their own.
    return accounts().login(username, password, network_time(when))["token"].get<std::string>();
  }

  int64_t audit_count(const std::string& action) {
    // scalar returns the count as text, hence the conversion. The action is pasted into the SQL,
    // so it must be a plain literal without quotes.
    return std::stoll(
        world_.scalar("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'"));
  }

  NetworkWorld world_;
  SessionPrincipal owner_;
  SessionPrincipal admin_;
  SessionPrincipal second_admin_;
  std::string tenant_;
};

// 28 characters long, which is inside the accepted range of 15 to 128.
constexpr const char* kChosen = "correct horse battery staple";

TEST_F(EndpointAccountsTest, CreationAnswersAOneTimePasswordAndRefusesWhatItMust) {
  Json created = accounts().create_account(admin_, "ada", "  Ada Lovelace ", network_time(10));
  EXPECT_EQ(created["username"], "ada@north.corp.example");
  EXPECT_EQ(created["initial_password"].get<std::string>().size(), 32u);
  EXPECT_EQ(created["must_change_password"], true);
  // Seven days after creation to the second: created at 09:00:10 on 1 June, expiring at 09:00:10
  // on 8 June.
  EXPECT_EQ(created["expires_at"], "2026-06-08T09:00:10.000000Z");
  EXPECT_EQ(audit_count("endpoint_account.created"), 1);

  Json listed = accounts().list_accounts(admin_);
  ASSERT_EQ(listed.size(), 1u);
  // The name was passed in with spaces around it and is stored trimmed. The same trimming turns
  // the two-space name in the table below into an empty one, which is refused.
  EXPECT_EQ(listed[0]["display_name"], "Ada Lovelace");
  EXPECT_EQ(listed[0]["status"], "active");
  EXPECT_EQ(listed[0]["created_at"], "2026-06-01T09:00:10.000000Z");
  EXPECT_TRUE(listed[0]["setup_completed_at"].is_null());
  EXPECT_EQ(listed[0]["revision"], 1);

  struct Case {
    const char* alias;
    const char* name;
    const char* message;
  };
  // Apart from the taken name, each row breaks one rule: a domain suffix, a capital, a leading
  // hyphen, a blank name, a control character. "ada" is well formed and fails only because the
  // account above exists.
  for (const Case& c : std::vector<Case>{
           {"ada@north", "Ada", "Use a lowercase account name without an @domain suffix."},
           {"Ada", "Ada", "Use a lowercase account name without an @domain suffix."},
           {"-ada", "Ada", "Use a lowercase account name without an @domain suffix."},
           {"ada", "Ada", "That account name is already in use."},
           {"bob", "  ", "Enter a display name of 1-120 characters."},
           {"bob", "Bob\x01", "Enter a display name of 1-120 characters."}}) {
    EXPECT_EQ(refusal<NetworkError>(
                  [&] { accounts().create_account(admin_, c.alias, c.name, network_time(11)); }),
              c.message)
        << c.alias;
  }
  // The owner's home network has no login namespace yet; only an
  // administrator may create.
  EXPECT_EQ(refusal<NetworkError>(
                [&] { accounts().create_account(owner_, "ada", "Ada", network_time(12)); }),
            "This network needs a login namespace before adding people.");
  // The responder belongs to the right network and asks for a valid name, so the role is the only
  // ground for refusal.
  SessionPrincipal responder = world_.invite(admin_, "rui@example.org", "responder", 13).principal;
  EXPECT_EQ(refusal<HumanAuthorizationError>(
                [&] { accounts().create_account(responder, "rui", "Rui", network_time(14)); }),
            "principal is not authorized for this operation");
  // Still the one entry from the first creation: none of the refused attempts left a "created"
  // entry in the audit log.
  EXPECT_EQ(audit_count("endpoint_account.created"), 1);
}

TEST_F(EndpointAccountsTest, TheThousandthAccountIsTheLastEvenWithSomeDisabled) {
  // 998 written directly (hashing each would take minutes), then the real
  // service for the 999th and 1000th; one of them disabled.
  world_.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 998) "
      "INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, "
      "password_hash, status, created_at) SELECT '" +
      tenant_ +
      "', 'bulk-' || i, 'bulk' || i || '@north.corp.example', 'Bulk', 'x', "
      "CASE WHEN i = 1 THEN 'disabled' ELSE 'active' END, '2026-06-01T09:00:00.000000Z' FROM n");
  // These two bring the total from 998 to 1000. The first bulk account is disabled, so if disabled
  // accounts were left out of the limit, the next creation would wrongly succeed.
  create("nine");
  create("ten");
  EXPECT_EQ(refusal<NetworkError>(
                [&] { accounts().create_account(admin_, "eleven", "E", network_time(20)); }),
            "This network has reached its 1,000-account safety limit.");
  // The refused account left no row behind, and the listing includes the disabled account.
  EXPECT_EQ(accounts().list_accounts(admin_).size(), 1000u);
}

TEST_F(EndpointAccountsTest, SignInSpendsOneDerivationAndAnswersTheSameForEveryRefusal) {
  auto [username, password] = create("ada");
  // Returns the outcome together with the number of password derivations the attempt cost. The
  // counter is cumulative, so the cost is the difference between two readings.
  auto attempt = [&](const std::string& name, const std::string& secret) {
    const uint64_t before = PasswordDerivationSlot::derivations();
    std::string outcome =
        refusal<SessionError>([&] { accounts().login(name, secret, network_time(20)); });
    return std::make_pair(outcome, PasswordDerivationSlot::derivations() - before);
  };
  // Both halves matter: a different message, or a derivation skipped for an unknown name, would
  // tell the caller which account names exist.
  const std::pair<std::string, uint64_t> refused{"account credentials are invalid", 1};
  EXPECT_EQ(attempt("nobody@north.corp.example", password), refused);
  // This text cannot be an account name at all, yet it must cost one derivation like the others.
  // Returning early on malformed input would make it cost 0.
  EXPECT_EQ(attempt("not an account name", password), refused);
  EXPECT_EQ(attempt(username, "wrong password entirely"), refused);
  EXPECT_EQ(attempt("ada@other.corp.example", password), refused);
  // Surrounding spaces and letter case are ignored in the name, so this signs in to the same
  // account. refusal reports "<accepted>" when nothing is thrown.
  EXPECT_EQ(attempt("  ADA@North.Corp.Example ", password),
            std::make_pair(std::string("<accepted>"), uint64_t{1}));

  // A reset request costs no password work and writes one request and one
  // entry however often it is asked, and nothing for an unknown name.
  const uint64_t before = PasswordDerivationSlot::derivations();
  // The first two spellings mean the same account, so the second finds a request already open. The
  // last two match no account and are dropped without an error, which keeps the caller from
  // learning the difference.
  for (const char* name : {"ADA@north.corp.example", "ada@north.corp.example",
                           "ghost@north.corp.example", "no account"}) {
    accounts().request_reset(name, network_time(30));
  }
  EXPECT_EQ(PasswordDerivationSlot::derivations(), before);
  EXPECT_EQ(accounts().reset_requests(admin_).size(), 1u);
  EXPECT_EQ(audit_count("endpoint_account.reset_requested"), 1);
  // Whoever asks for a reset has no session, so the entry must not name the account holder as the
  // one who acted.
  EXPECT_EQ(world_.scalar("SELECT actor_id FROM audit_log WHERE action = "
                          "'endpoint_account.reset_requested'"),
            "unauthenticated");
}

TEST_F(EndpointAccountsTest, InitialPasswordLastsSevenDaysAndAResetGivesAnotherWeek) {
  auto [username, password] = create("ada", 0);
  const int64_t week = 7 * 24 * 3600;
  const std::string first = session(username, password, 5);
  const std::string second = session(username, password, 6);
  // One session per account: the second sign-in ended the first.
  EXPECT_EQ(refusal<SessionError>([&] { accounts().me(first, network_time(7)); }),
            "endpoint session is inactive");
  EXPECT_EQ(accounts().me(second, network_time(7))["network_name"], "North");
  // The password was issued at second 0 and is now one week and one second old. It is refused with
  // the same message as a wrong password, even though it worked at seconds 5 and 6.
  EXPECT_EQ(
      refusal<SessionError>([&] { accounts().login(username, password, network_time(week + 1)); }),
      "account credentials are invalid");

  // A week on, the administrators sign in afresh.
  second_admin_ = world_.sign_in("north", "bea@example.org", week).principal;
  admin_ =
      world_.networks().scope(world_.sign_in("acme", "owner@example.org", week).principal, tenant_);
  // An expired initial password does not prevent a reset request, which is the way back in for
  // someone who missed the first week.
  accounts().request_reset(username, network_time(week + 2));
  const std::string request_id =
      accounts().reset_requests(second_admin_)[0]["request_id"].get<std::string>();
  Json reset = accounts().reset_password(second_admin_, request_id, network_time(week + 3));
  // Setup was not completed before the reset, so the replacement is again a password that must be
  // changed.
  EXPECT_EQ(reset["must_change_password"], true);
  const std::string replacement = reset["password"].get<std::string>();
  // A request can be resolved once. The second administrator has already used it, so the first is
  // refused instead of replacing the password again.
  EXPECT_EQ(refusal<NetworkError>(
                [&] { accounts().reset_password(admin_, request_id, network_time(week + 4)); }),
            "That reset request is unavailable or already resolved.");
  // The new week runs from the reset at week + 3, so the password expires at 2 * week + 3. One
  // second before that it still works; at that very second it is refused, so the end is exclusive.
  EXPECT_NO_THROW(session(username, replacement, 2 * week + 2));
  EXPECT_EQ(refusal<SessionError>(
                [&] { accounts().login(username, replacement, network_time(2 * week + 3)); }),
            "account credentials are invalid");
}

TEST_F(EndpointAccountsTest, TheFirstChangeCompletesSetupOnceAndGrantsNeedIt) {
  auto [username, password] = create("ada");
  const std::string token = session(username, password, 20);
  // A session opened with the initial password is enough to change it but not to connect a device.
  EXPECT_EQ(refusal<HumanAuthorizationError>(
                [&] { accounts().enrollment_grant(token, "mac-ada", network_time(21)); }),
            "change the initial password before connecting this Mac");
  // The refusals here must leave both password and session untouched, because the successful
  // change below uses the same token.
  EXPECT_EQ(
      refusal<NetworkError>([&] { accounts().change_password(token, password, network_time(22)); }),
      "Choose a different password from the one your admin supplied.");
  EXPECT_EQ(refusal<PasswordError>(
                [&] { accounts().change_password(token, "too short", network_time(22)); }),
            "Use a password or passphrase of 15-128 characters.");

  Json changed = accounts().change_password(token, kChosen, network_time(23));
  EXPECT_EQ(changed["account"]["must_change_password"], false);
  const std::string fresh = changed["token"].get<std::string>();
  // The change hands out a new token and ends the session it was made from, so a caller has to
  // switch to the token in the answer.
  EXPECT_EQ(refusal<SessionError>([&] { accounts().me(token, network_time(24)); }),
            "endpoint session is inactive");
  // A person can change the password only once, to complete setup. Later changes go through a
  // reset by an administrator, even with a live session and an acceptable passphrase.
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] {
              accounts().change_password(fresh, "another good passphrase", network_time(24));
            }),
            "ask your network admin for a password reset");
  // The identity contains a space. The session and the account are in order at this point, so only
  // the device name is at fault.
  EXPECT_EQ(refusal<NetworkError>(
                [&] { accounts().enrollment_grant(fresh, "mac ada", network_time(25)); }),
            "This Mac needs a valid device identity.");
  Json grant = accounts().enrollment_grant(fresh, "mac-ada", network_time(25));
  EXPECT_EQ(grant["device_id"], "mac-ada");
  // A grant lasts five minutes: asked for at second 25, it ends at 09:05:25.
  EXPECT_EQ(grant["expires_at"], "2026-06-01T09:05:25.000000Z");
  // The audit entry points to the grant by its id, so the two tables can be matched.
  EXPECT_EQ(world_.scalar("SELECT resource_id FROM audit_log WHERE action = "
                          "'endpoint_account.enrollment_requested'"),
            world_.scalar("SELECT token_id FROM account_enrollment_grants"));

  // A completed account keeps its completion through a reset, and the
  // reset ends its session and its unclaimed grant.
  accounts().request_reset(username, network_time(26));
  std::string request_id = accounts().reset_requests(admin_)[0]["request_id"].get<std::string>();
  // Setup was completed earlier, so the password from the reset can be used without another
  // change, unlike the reset of an account that is still pending.
  EXPECT_EQ(accounts().reset_password(admin_, request_id, network_time(27))["must_change_password"],
            false);
  EXPECT_EQ(refusal<SessionError>([&] { accounts().me(fresh, network_time(28)); }),
            "endpoint session is inactive");
  // SQLite answers a comparison with 1 or 0, and the fixture returns it as text. The grant from
  // above is the only row here.
  EXPECT_EQ(world_.scalar("SELECT revoked_at IS NOT NULL FROM enrollment_tokens"), "1");
  // A null column comes back from the fixture as the text "NULL", so this says that the completion
  // time is still set.
  EXPECT_NE(world_.scalar("SELECT setup_completed_at FROM endpoint_accounts"), "NULL");
}

// One account driven by the person and two administrators in random
// orders. The model says which sessions and grants may still work; the
// service must agree after every step, and in particular nothing issued
// before a password change, reset, disable or enable works after it.
TEST_F(EndpointAccountsTest, AccountStateMachineAgreesWithItsModel) {
  // The key is 32 bytes, the size AES-256 takes.
  enrollment::AesGcmDeviceCredentialCipher cipher(std::string(32, 'c'));
  // Opened on the same database as the accounts, so a grant issued by the account service can be
  // presented to the service that would redeem it.
  enrollment::DeviceEnrollmentService enrollment(world_.database(), cipher);
  const SessionPrincipal admins[] = {admin_, second_admin_};
  // A fixed seed makes the engine give the same numbers on each run, so a failing sequence can be
  // repeated.
  std::mt19937 random(20261218);

  for (int run = 0; run < 10; ++run) {
    const std::string alias = "p" + std::to_string(run);
    // The last run starts at second 18100, and its 14 steps add at most 2800, so the clock stays
    // at or below 20900. No run comes near the seven-day limit of a password, and the model
    // therefore leaves it out.
    int64_t clock = 100 + 2000 * run;  // within the administrators' sessions
    Json created = accounts().create_account(admin_, alias, "Person", network_time(clock));
    const std::string username = created["username"].get<std::string>();
    const std::string account_id = created["account_id"].get<std::string>();

    // Holds what the service should believe about the account. session and grant are the latest
    // tokens issued and not yet withdrawn; they may have run out, which is why each has its expiry
    // beside it.
    struct Model {
      std::string password;
      bool setup = false;
      bool active = true;
      bool open_request = false;
      int64_t revision = 1;
      std::optional<std::string> session;  // the one token that may work
      int64_t session_expires = 0;
      std::optional<std::string> grant;
      int64_t grant_expires = 0;
    } model;
    model.password = created["initial_password"].get<std::string>();
    // Withdrawn tokens are kept for the rest of the run and tried again after later steps, so one
    // that came back to life, say after an enable, would be noticed.
    std::vector<std::string> old_sessions, old_grants;
    // Moves the current token to the withdrawn ones. It must run before a new token is stored in
    // the model, or the new one would be retired in place of the old.
    auto end_session = [&] {
      if (model.session) old_sessions.push_back(*model.session);
      model.session.reset();
    };
    auto end_grant = [&] {
      if (model.grant) old_grants.push_back(*model.grant);
      model.grant.reset();
    };
    // Password changes, resets, disabling and enabling share this rule: both the session and the
    // grant end. Signing in and signing out end only the session.
    auto credentials_changed = [&] {
      end_session();
      end_grant();
    };

    for (int step = 0; step < 14; ++step) {
      // Steps of 1 to 200 seconds let a grant of 300 seconds and a session of 900 run out within a
      // run, while short gaps leave many tokens still valid.
      clock += std::uniform_int_distribution<int>(1, 200)(random);
      const Timestamp now = network_time(clock);
      const SessionPrincipal& admin = admins[random() % 2];
      // There is no need to look at active here, because disabling withdraws the session from the
      // model.
      const bool live = model.session && clock < model.session_expires;
      switch (random() % 7) {
        case 0: {  // sign in
          // The model holds the current password, so only a disabled account can be refused.
          // Expiry of the previous session plays no part.
          const bool ok = model.active;
          std::string outcome = refusal<SessionError>([&] {
            Json answer = accounts().login(username, model.password, now);
            // Reached only if login did not throw, so a refused attempt leaves the model as it
            // was.
            end_session();
            model.session = answer["token"].get<std::string>();
            model.session_expires = clock + 900;
          });
          EXPECT_EQ(outcome == "<accepted>", ok) << outcome;
          break;
        }
        case 1: {  // the first password change
          const bool ok = live && !model.setup;
          // The clock is part of the text, so it differs from the password in force, and the fixed
          // part alone has 18 characters, enough for the minimum of 15.
          std::string next = "chosen passphrase " + std::to_string(clock);
          // Catches the common base type, since the refusal may be about the session or about
          // setup being complete already. The 40 x characters stand in for a token when there is
          // no session.
          std::string outcome = refusal<Error>([&] {
            Json answer =
                accounts().change_password(model.session.value_or(std::string(40, 'x')), next, now);
            credentials_changed();
            model.password = next;
            model.setup = true;
            model.session = answer["token"].get<std::string>();
            model.session_expires = clock + 900;
          });
          EXPECT_EQ(outcome == "<accepted>", ok) << outcome;
          break;
        }
        case 2:  // ask for a reset
          accounts().request_reset(username, now);
          // Asking again while a request is open adds nothing, and a disabled account gets no
          // request at all.
          model.open_request = model.open_request || model.active;
          break;
        case 3: {  // an administrator resolves it
          // Earlier runs' people share the network; only this one's counts.
          std::vector<std::string> open;
          for (const Json& request : accounts().reset_requests(admin)) {
            if (request["account_id"] == account_id) open.push_back(request["request_id"]);
          }
          // With a request open there must be exactly one, however often it was asked for. This is
          // an ASSERT because open[0] is read below.
          ASSERT_EQ(open.size(), model.open_request ? 1u : 0u);
          if (!model.open_request) break;
          Json reset = accounts().reset_password(admin, open[0], now);
          EXPECT_EQ(reset["must_change_password"], !model.setup);
          // The old password stops working and the model takes over the new one, so later sign-ins
          // test that the reset took effect.
          model.password = reset["password"].get<std::string>();
          model.open_request = false;
          credentials_changed();
          break;
        }
        case 4: {  // an administrator disables or enables
          const bool enable = !model.active;
          // The update names the revision it is based on, and the model carries the returned one
          // forward for the next toggle. The password is not changed, so after an enable the same
          // one must sign in again.
          Json changed = world_.lifecycle().update_account(
              admin, account_id, "Person", enable ? "active" : "disabled", model.revision, now);
          model.revision = changed["revision"].get<int64_t>();
          model.active = enable;
          // Disabling also closes an open reset request, and enabling does not bring it back.
          if (!enable) model.open_request = false;
          credentials_changed();
          break;
        }
        case 5: {  // a grant
          std::string outcome = refusal<Error>([&] {
            Json grant = accounts().enrollment_grant(model.session.value_or(std::string(40, 'x')),
                                                     "mac-" + alias, now);
            // A new grant withdraws the one before it, so an account has at most one that works.
            end_grant();
            model.grant = grant["token"].get<std::string>();
            model.grant_expires = clock + 300;
          });
          EXPECT_EQ(outcome == "<accepted>", live && model.setup && model.active) << outcome;
          break;
        }
        case 6:  // sign out
          // Signing out leaves the grant alone: it was issued for the device and still works until
          // it expires or the credentials change.
          if (model.session) accounts().logout(*model.session);
          end_session();
          break;
      }

      // What works now is exactly what the model holds.
      for (const std::string& token : old_sessions) {
        EXPECT_EQ(refusal<SessionError>([&] { accounts().me(token, now); }),
                  "endpoint session is inactive");
      }
      if (model.session) {
        // A session that has run out stays in the model until something replaces it, and the
        // service must refuse it. The end is exclusive: at exactly 900 seconds after sign-in it is
        // no longer valid.
        const bool valid = clock < model.session_expires && model.active;
        EXPECT_EQ(
            refusal<SessionError>([&] { accounts().me(*model.session, now); }) == "<accepted>",
            valid);
      }
      for (const std::string& grant : old_grants) {
        // Only the refusal is checked, not its text, because these grants were withdrawn for
        // different reasons.
        EXPECT_NE(refusal<enrollment::EnrollmentError>(
                      [&] { enrollment.account_context_for_grant(grant, now); }),
                  "<accepted>");
      }
      if (model.grant) {
        // The grant has its own clock: it may still work after the session that asked for it has
        // expired or signed out.
        const bool valid = clock < model.grant_expires && model.active && model.setup;
        EXPECT_EQ(refusal<enrollment::EnrollmentError>([&] {
                    enrollment.account_context_for_grant(*model.grant, now);
                  }) == "<accepted>",
                  valid);
      }
      // Setup never goes back to pending.
      EXPECT_EQ(world_.scalar("SELECT setup_completed_at IS NOT NULL FROM endpoint_accounts "
                              "WHERE account_id = '" +
                              account_id + "'"),
                model.setup ? "1" : "0");
      // Stops at the first step where service and model disagree. Going on would only report
      // consequences of the same difference.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace varnholt::identity
