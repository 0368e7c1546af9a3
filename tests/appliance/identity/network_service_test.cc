/*
 * Exercises creating, selecting, pausing and resuming networks, and changing their members,
 * invitations and endpoint accounts, against a real database. Most steps call a service and then
 * read the tables directly, so a refusal is checked by its message and a success by the rows and
 * audit entries it leaves. Changes carry the revision the caller last saw: a stale one is refused
 * and an accepted change raises it by one, so the calls within a test depend on their order. The
 * lifecycle tests share a fixture in which the owner has created one network with an administrator
 * and a responder.
 */
#include "appliance/identity/network_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "appliance/data/authenticator.h"
#include "appliance/data/store.h"
#include "appliance/identity/network_lifecycle.h"
#include "base/crypto.h"
#include "network_test_support.h"

namespace varnholt::identity {
namespace {

using testing::network_time;
using testing::NetworkWorld;
using testing::refusal;

// Returns one "action actor_type resource_type" text per entry of a network's chain, ordered by
// sequence, so a test can compare the whole history or search it. It opens its own connection and
// therefore sees what has been committed.
std::vector<std::string> audit_actions(NetworkWorld& world, const std::string& tenant_id) {
  sqlite::Connection connection = world.database().connect();
  sqlite::Statement query = connection.prepare(
      "SELECT action || ' ' || actor_type || ' ' || resource_type FROM audit_log "
      "WHERE tenant_id = ?1 ORDER BY sequence");
  query.bind(1, tenant_id);
  std::vector<std::string> out;
  while (query.step()) out.push_back(query.text(0));
  return out;
}

TEST(NetworkNames, SlugsAndDisplayNames) {
  for (const char* good : {"abc", "north-2", "a1-b2-c3", "x23"})
    EXPECT_TRUE(is_valid_network_slug(good)) << good;
  // "admin" and "www" are well formed but refused as names. The long entry has 4 * 10 + 9 = 49
  // characters, one more than the limit of 48.
  for (const char* bad : {"ab", "admin", "www", "Abc", "-abc", "abc-", "a--b", "a_b", "ab c",
                          "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghi"}) {
    EXPECT_FALSE(is_valid_network_slug(bad)) << bad;
  }
  // Blanks at the ends are removed, a tab inside is refused, and blanks alone leave no name. The
  // limit is 120 characters: 120 pass and 121 do not.
  EXPECT_EQ(valid_network_display_name("  North  "), "North");
  EXPECT_FALSE(valid_network_display_name("North\tSouth"));
  EXPECT_FALSE(valid_network_display_name("   "));
  EXPECT_EQ(valid_network_display_name(std::string(120, 'n')), std::string(120, 'n'));
  EXPECT_FALSE(valid_network_display_name(std::string(121, 'n')));
}

TEST(Networks, TheOwnerCreatesNetworksAndActsInThemThroughAVerifiedSelection) {
  NetworkWorld world;
  SessionIssue owner = world.bootstrap_owner();
  NetworkService& networks = world.networks();
  EXPECT_TRUE(networks.is_owner(owner.principal));

  // Returns the message of the expected NetworkError, so each refusal below fits on one line. None
  // of these attempts may leave a network behind; the list of two networks further down would show
  // it.
  const auto create = [&](const std::string& slug, const std::string& name) {
    return refusal<NetworkError>(
        [&] { networks.create_network(owner.principal, slug, name, network_time(5)); });
  };
  EXPECT_EQ(create("admin", "Admin"),
            "Choose a 3-48 character network name using letters and hyphens.");
  EXPECT_EQ(create("ab", "Ab"), "Choose a 3-48 character network name using letters and hyphens.");
  EXPECT_EQ(create("north", "North\tEast"), "Enter a network display name of 1-120 characters.");
  EXPECT_EQ(create("acme", "Again"), "That network name is already in use.");

  CreatedNetwork north =
      networks.create_network(owner.principal, "north", " North Site ", network_time(6));
  // Comparing the dumped text fixes the field order as well as the values. The display name has
  // lost its outer blanks, and the login domain is the slug in front of the configured base
  // domain.
  EXPECT_EQ(
      north.to_json().dump(),
      R"({"tenant_id":")" + north.tenant_id +
          R"(","slug":"north","display_name":"North Site","login_domain":"north.corp.example","routing_status":"namespace_only","revision":1})");
  // The new chain must hold exactly this one entry. The home chain has earlier entries from the
  // setup, so there it is enough that the creation is among them.
  EXPECT_EQ(audit_actions(world, north.tenant_id),
            std::vector<std::string>{"network.created platform_owner network"});
  EXPECT_THAT(audit_actions(world, owner.principal.tenant_id),
              ::testing::Contains("network.created platform_owner network"));
  EXPECT_TRUE(world.audit().verify(north.tenant_id).valid);
  EXPECT_TRUE(world.audit().verify(owner.principal.tenant_id).valid);

  // Selecting a network: the same session and user, the network's tenant,
  // the administrator role.
  SessionPrincipal scoped = networks.scope(owner.principal, north.tenant_id);
  EXPECT_EQ(scoped.tenant_id, north.tenant_id);
  EXPECT_EQ(scoped.session_id, owner.principal.session_id);
  EXPECT_EQ(scoped.role, "admin");
  // Ownership goes with the home network, so the scoped principal is no longer the owner even
  // though session and user are the same. It passes as administrator of the selected network,
  // while network-wide calls need the original principal.
  EXPECT_FALSE(networks.is_owner(scoped));
  EXPECT_NO_THROW(networks.require_admin(scoped));
  EXPECT_EQ(networks.scope(owner.principal, "").tenant_id, owner.principal.tenant_id);
  // An unknown network gives the same message as one the identity may not enter, as Nadia's
  // attempt below shows, so the answer does not reveal whether a network exists.
  EXPECT_EQ(
      refusal<HumanAuthorizationError>([&] { networks.scope(owner.principal, "no-such-network"); }),
      "network is not available to this identity");

  // An administrator of the new network stays inside it.
  SessionIssue nadia = world.invite(scoped, "nadia@example.org", "admin", 10);
  EXPECT_FALSE(networks.is_owner(nadia.principal));
  EXPECT_EQ(refusal<HumanAuthorizationError>(
                [&] { networks.scope(nadia.principal, owner.principal.tenant_id); }),
            "network is not available to this identity");
  EXPECT_EQ(networks.scope(nadia.principal, north.tenant_id).role, "admin");
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] {
              networks.create_network(nadia.principal, "south", "South", network_time(11));
            }),
            "only the platform owner can create networks");
  // The size is asserted first, because indexing an empty list would be undefined behaviour.
  ASSERT_EQ(networks.list_networks(nadia.principal).size(), 1u);
  EXPECT_EQ(networks.list_networks(nadia.principal)[0].tenant_id, north.tenant_id);
  auto all = networks.list_networks(owner.principal);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].is_owner_home);
  EXPECT_EQ(all[1].login_domain, "north.corp.example");

  // Once the owner's home account is no longer an administrator, the
  // selection and the management checks are refused.
  world.run("UPDATE users SET role = 'responder' WHERE tenant_id = '" + owner.principal.tenant_id +
            "' AND user_id = '" + owner.principal.user_id + "'");
  EXPECT_EQ(
      refusal<HumanAuthorizationError>([&] { networks.scope(owner.principal, north.tenant_id); }),
      "network is not available to this identity");
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] { networks.require_admin(scoped); }),
            "network administrator authority is inactive");
  // This variant checks on a connection the caller supplies, and it reports the lost owner
  // authority with a message of its own.
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] {
              sqlite::Connection connection = world.database().connect();
              networks.require_admin_in(connection, scoped, network_time(12));
            }),
            "platform owner authority is inactive");
}

TEST(Networks, CreationStopsAtTwoHundredNetworksAndNeedsABaseDomain) {
  NetworkWorld world;
  SessionIssue owner = world.bootstrap_owner();
  // The home network and 198 fillers make 199, so the next creation is the 200th and still
  // allowed, and the one after it is refused. The fillers go in by SQL and skip the service's own
  // work.
  for (int i = 0; i < 198; ++i) {
    world.run(
        "INSERT INTO tenants (tenant_id, slug, display_name, status, created_at) VALUES "
        "('filler-" +
        std::to_string(i) + "', 'filler-" + std::to_string(i) +
        "', 'Filler', 'active', '2026-01-01T00:00:00Z')");
  }
  world.networks().create_network(owner.principal, "two-hundredth", "Last", network_time(1));
  EXPECT_EQ(refusal<NetworkError>([&] {
              world.networks().create_network(owner.principal, "one-more", "Over", network_time(2));
            }),
            "This appliance has reached its 200-network safety limit.");
  // Still 200, so the refused creation left no row behind.
  EXPECT_EQ(world.networks().list_networks(owner.principal).size(), 200u);

  // A world without a base domain: no login domain could be formed for a new network, so creation
  // is refused before any limit matters.
  NetworkWorld bare(std::nullopt);
  SessionIssue bare_owner = bare.bootstrap_owner();
  EXPECT_EQ(refusal<NetworkError>([&] {
              bare.networks().create_network(bare_owner.principal, "north", "North",
                                             network_time(1));
            }),
            "Configure VARNHOLT_NETWORK_BASE_DOMAIN on the appliance first.");
}

// Shared starting point: the owner, one network and two people in it. The network and its members
// begin at revision 1, which is why the first accepted change in each test passes 1.
class NetworkLifecycle : public ::testing::Test {
 protected:
  // Each step uses what the one before returned. Nadia is invited through the owner's scoped
  // principal, Rick by Nadia herself, so both belong to north.
  void SetUp() override {
    owner_ = world_.bootstrap_owner();
    north_ = world_.networks().create_network(owner_.principal, "north", "North", network_time(1));
    scoped_ = world_.networks().scope(owner_.principal, north_.tenant_id);
    nadia_ = world_.invite(scoped_, "nadia@example.org", "admin", 2);
    rick_ = world_.invite(nadia_.principal, "rick@example.org", "responder", 3);
  }

  // Gives "1" when the session has been revoked and "0" when it has not, because SQLite returns IS
  // NOT NULL as a number and the helper hands it over as text.
  std::string session_revoked(const SessionIssue& issue) {
    return world_.scalar("SELECT revoked_at IS NOT NULL FROM sessions WHERE session_id = '" +
                         issue.principal.session_id + "'");
  }

  NetworkWorld world_;
  SessionIssue owner_;
  CreatedNetwork north_;
  SessionPrincipal scoped_;
  SessionIssue nadia_;
  SessionIssue rick_;
};

TEST_F(NetworkLifecycle, PausingEndsEveryWayInAndResumingRestoresNone) {
  NetworkLifecycleService& lifecycle = world_.lifecycle();
  HumanInviteIssue pending = world_.identity().issue_human_invite(
      nadia_.principal, "pat@example.org", "Pat", "responder", network_time(4), 900);
  // An unused enrollment grant, inserted by SQL, gives the pause something to revoke besides
  // sessions and the invitation.
  world_.run(
      "INSERT INTO enrollment_tokens (token_id, tenant_id, token_hash, created_by, "
      "created_at, expires_at) VALUES ('grant-1', '" +
      north_.tenant_id + "', 'hash-1', '" + nadia_.principal.user_id +
      "', '2026-06-01T09:00:00Z', '2026-06-02T09:00:00Z')");

  // Nadia administers this network, yet its name and status are the owner's to change. The same
  // call succeeds for the owner below.
  EXPECT_EQ(refusal<HumanAuthorizationError>([&] {
              lifecycle.update_network(nadia_.principal, north_.tenant_id, "North", "suspended", 1,
                                       network_time(5));
            }),
            "only the platform owner can configure networks");
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_network(owner_.principal, north_.tenant_id, "North", "paused", 1,
                                       network_time(5));
            }),
            "enter a valid network name and status");
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_network(owner_.principal, owner_.principal.tenant_id, "Acme",
                                       "suspended", 1, network_time(5));
            }),
            "the platform owner's home network must remain active");
  // The home network may be renamed while it stays active. This raises its own revision to 2 and
  // leaves north at 1, since each network counts separately.
  EXPECT_EQ(
      lifecycle
          .update_network(owner_.principal, owner_.principal.tenant_id, "Acme Renamed", "active", 1,
                          network_time(5))
          .dump(),
      R"({"tenant_id":")" + owner_.principal.tenant_id + R"(","revision":2,"status":"active"})");

  Json paused = lifecycle.update_network(owner_.principal, north_.tenant_id, "North", "suspended",
                                         1, network_time(6));
  EXPECT_EQ(paused["revision"], 2);
  EXPECT_EQ(session_revoked(nadia_), "1");
  EXPECT_EQ(session_revoked(rick_), "1");
  // The owner's session belongs to the home network, so the pause does not reach it, and the same
  // principal can resume the network later.
  EXPECT_EQ(session_revoked(owner_), "0");
  EXPECT_EQ(world_.scalar("SELECT revoked_at IS NOT NULL FROM human_invites WHERE invite_id = '" +
                          pending.invite_id + "'"),
            "1");
  // The counts follow from the setup: the sessions of Nadia and Rick make 2, the pending
  // invitation 1 and "grant-1" 1. The other two are 0 because the fixture has no endpoint sessions
  // or responses.
  EXPECT_EQ(
      world_.scalar("SELECT payload_json FROM audit_log WHERE tenant_id = '" + north_.tenant_id +
                    "' AND action = 'network.updated'"),
      R"({"display_name":"North","previous_name":"North","previous_status":"active",)"
      R"("revision":2,"revoked":{"endpoint_sessions":0,"enrollment_grants":1,)"
      R"("human_sessions":2,"invitations":1,"undelivered_responses":0},"status":"suspended"})");
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM audit_log WHERE tenant_id = '" +
                          owner_.principal.tenant_id + "' AND action = 'network.updated'"),
            "2");  // the rename of the home, and this pause
  // Nobody signs in to a paused network.
  EXPECT_THROW(
      world_.identity().begin_authentication("north", "nadia@example.org", network_time(7)),
      ChallengeError);

  // The same change again is no change; a stale revision is refused.
  EXPECT_EQ(lifecycle.update_network(owner_.principal, north_.tenant_id, "North", "suspended", 2,
                                     network_time(8))["revision"],
            2);
  // Revision 1 was current before the pause. Accepting it would let a console that had not seen
  // the pause undo it.
  EXPECT_EQ(refusal<NetworkConflictError>([&] {
              lifecycle.update_network(owner_.principal, north_.tenant_id, "North", "active", 1,
                                       network_time(8));
            }),
            "the network changed; refresh before trying again");
  lifecycle.update_network(owner_.principal, north_.tenant_id, "North", "active", 2,
                           network_time(9));
  // Resuming restores nothing that the pause ended.
  EXPECT_EQ(session_revoked(nadia_), "1");
  EXPECT_THROW(world_.identity().begin_human_invite(pending.token, network_time(10)),
               HumanInviteError);
  // The grant stays revoked after resuming. The query needs no filter, as the table holds this one
  // row.
  EXPECT_EQ(world_.scalar("SELECT revoked_at IS NOT NULL FROM enrollment_tokens"), "1");
  for (const std::string& tenant : {north_.tenant_id, owner_.principal.tenant_id}) {
    EXPECT_TRUE(world_.audit().verify(tenant).valid);
  }
}

// Stored credential ciphertexts are the secrets themselves here.
class PlainSecrets : public appliance::CredentialSecretResolver {
 public:
  // Returns the stored text as the secret and ignores the other two arguments, so a test can store
  // a known secret and sign with the same value.
  SecretBuffer resolve(const std::string&, const std::string& ciphertext,
                       const std::string&) const override {
    return SecretBuffer(ciphertext);
  }
};

// A paused network's Macs are refused at once and accepted again after
// resuming, with the same credential: nothing about a Mac changes.
TEST_F(NetworkLifecycle, PausingRefusesTheNetworksMacsAndResumingLetsThemBackUnchanged) {
  // The same 40 characters are stored as the ciphertext and used as the signing key, which matches
  // because PlainSecrets hands the ciphertext back.
  const std::string secret(40, 's');
  appliance::StandaloneStore store(world_.database());
  store.register_device(north_.tenant_id, "mac-1", "Mac", "macos", network_time(1));
  // The credential runs for 30 days, 86400 * 30 = 2592000 seconds, far beyond the times used
  // below, so expiry cannot explain a refusal.
  store.register_device_credential("cred-1", north_.tenant_id, "mac-1", "initial enrollment",
                                   secret, "iv", network_time(1), network_time(86400 * 30));
  PlainSecrets secrets;
  appliance::DeviceHmacAuthenticator authenticator(world_.database(), secrets);
  int nonce = 0;
  // Builds, signs and authenticates one request and returns the device id. The counter gives every
  // request a fresh nonce, and the request time equals the checking time, so neither a repeat nor
  // clock distance can cause the refusal during the pause.
  auto collector_request = [&](int64_t when) {
    appliance::SignedCollectorRequest request{
        "GET",
        "/v1/agent/actions",
        "",
        "cred-1",
        network_time(when).iso_text(),
        "nonce-" + std::to_string(++nonce) + "-0123456789abcdef",
        ""};
    // Signed last, because the signature covers the canonical text made from the fields already
    // filled in. A field changed after this point would no longer match.
    request.signature =
        hmac_sha256_hex(secret, appliance::DeviceHmacAuthenticator::canonical_request(request));
    return authenticator.authenticate(request, network_time(when)).device_id;
  };
  // The row is kept as one text, with "-" for a credential that is not revoked, and compared after
  // the resume to show that neither change rewrote it.
  const std::string credential_row = world_.scalar(
      "SELECT credential_id || secret_ciphertext || expires_at || COALESCE(revoked_at, '-') FROM "
      "device_credentials");
  EXPECT_EQ(collector_request(10), "mac-1");
  world_.lifecycle().update_network(owner_.principal, north_.tenant_id, "North", "suspended", 1,
                                    network_time(11));
  EXPECT_THROW(collector_request(12), appliance::CollectorAuthenticationError);
  world_.lifecycle().update_network(owner_.principal, north_.tenant_id, "North", "active", 2,
                                    network_time(13));
  // The network's status is what changed between the refusal and this success; device, credential
  // and secret are the same.
  EXPECT_EQ(collector_request(14), "mac-1");
  EXPECT_EQ(world_.scalar("SELECT credential_id || secret_ciphertext || expires_at || "
                          "COALESCE(revoked_at, '-') FROM device_credentials"),
            credential_row);
}

// Two consoles with the same revision: exactly one change lands, the other
// is told to refresh, and nothing is half-written.
TEST_F(NetworkLifecycle, TwoConsolesWithOneRevisionChangeItOnce) {
  for (int round = 0; round < 8; ++round) {
    // Read before the threads start, so both hold the same number. In the first round there may be
    // no revision row yet, which counts as 1; after a win in every round the eighth starts from 8.
    const int64_t revision = std::stoll(world_.scalar(
        "SELECT COALESCE((SELECT revision FROM network_revisions WHERE tenant_id = '" +
        north_.tenant_id + "'), 1)"));
    std::atomic<int> won{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> consoles;
    for (int console = 0; console < 2; ++console) {
      // The thread takes its console number by copy because the loop variable moves on. The other
      // locals are shared by reference and outlive the threads, which are joined within the round.
      consoles.emplace_back([&, console] {
        try {
          // The two names differ and the status alternates between rounds, so neither call asks
          // for what is already stored. The loser must therefore meet the revision check and
          // cannot pass as an unchanged update.
          world_.lifecycle().update_network(
              owner_.principal, north_.tenant_id,
              "North " + std::to_string(round) + "-" + std::to_string(console),
              round % 2 == 0 ? "suspended" : "active", revision, network_time(20 + round));
          ++won;
        } catch (const NetworkConflictError& error) {
          EXPECT_STREQ(error.what(), "the network changed; refresh before trying again");
          ++conflicts;
        }
      });
    }
    // Joining first makes both counters final and ends the use of the round's locals.
    for (auto& console : consoles) console.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(conflicts.load(), 1);
    // One step up from the common revision: if both updates had landed, it would be two.
    EXPECT_EQ(world_.scalar("SELECT revision FROM network_revisions WHERE tenant_id = '" +
                            north_.tenant_id + "'"),
              std::to_string(revision + 1));
  }
  // One entry per round, so the eight losing calls left no trace in the audit log.
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM audit_log WHERE tenant_id = '" + north_.tenant_id +
                          "' AND action = 'network.updated'"),
            "8");
  EXPECT_TRUE(world_.audit().verify(north_.tenant_id).valid);
}

TEST_F(NetworkLifecycle, MembersChangeUnderTheirRevisionAndLoseWhatTheyHeld) {
  NetworkLifecycleService& lifecycle = world_.lifecycle();
  Json team = lifecycle.team(nadia_.principal, network_time(4));
  // Nadia, Rick and the owner: the owner has a member entry in north as well, marked as platform
  // owner.
  ASSERT_EQ(team["members"].size(), 3u);
  for (const Json& member : team["members"]) {
    EXPECT_EQ(member["is_platform_owner"], member["user_id"] == owner_.principal.user_id);
  }
  // Nadia's role, status and revision are all given correctly here, so the refusal comes from her
  // trying to change herself. The next call does the same with the owner as the target.
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_member(nadia_.principal, nadia_.principal.user_id, "viewer",
                                      "active", "admin", "active", 1, network_time(5));
            }),
            "your own sign-in and platform owner identities cannot be changed here");
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_member(nadia_.principal, owner_.principal.user_id, "viewer",
                                      "active", "admin", "active", 1, network_time(5));
            }),
            "your own sign-in and platform owner identities cannot be changed here");
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_member(nadia_.principal, rick_.principal.user_id, "boss", "active",
                                      "responder", "active", 1, network_time(5));
            }),
            "select a valid network role and sign-in state");
  // Revision 1 is right, but Rick is a responder and not an analyst. The role the caller believed
  // in is checked as well as the revision.
  EXPECT_EQ(refusal<NetworkConflictError>([&] {
              lifecycle.update_member(nadia_.principal, rick_.principal.user_id, "viewer", "active",
                                      "analyst", "active", 1, network_time(5));
            }),
            "this team member changed; refresh before trying again");
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_member(nadia_.principal, "nobody", "viewer", "active", "responder",
                                      "active", 1, network_time(5));
            }),
            "that team member is not in this network");

  // The new role and status come first, then the ones expected in the database. This is the first
  // accepted change to Rick, so his revision goes from 1 to 2 and his session ends with it.
  Json changed = lifecycle.update_member(nadia_.principal, rick_.principal.user_id, "viewer",
                                         "disabled", "responder", "active", 1, network_time(6));
  EXPECT_EQ(changed["revision"], 2);
  EXPECT_EQ(session_revoked(rick_), "1");
  // Now the expected role and status are right and the revision is one behind. The conflict has
  // its own message, which tells it apart from the mismatch above.
  EXPECT_EQ(refusal<NetworkConflictError>([&] {
              lifecycle.update_member(nadia_.principal, rick_.principal.user_id, "viewer", "active",
                                      "viewer", "disabled", 1, network_time(7));
            }),
            "this account changed; refresh before trying again");
  // Rick held one session and had issued no grants or invitations, so one count is 1 and the rest
  // are 0.
  EXPECT_EQ(world_.scalar("SELECT payload_json FROM audit_log WHERE action = "
                          "'team.member_updated'"),
            R"({"expired_undelivered_responses":0,"previous_role":"responder",)"
            R"("previous_status":"active","revoked_enrollment_grants":0,"revoked_invitations":0,)"
            R"("revoked_sessions":1,"role":"viewer","status":"disabled"})");

  HumanInviteIssue invite = world_.identity().issue_human_invite(
      nadia_.principal, "pat@example.org", "Pat", "responder", network_time(8), 900);
  EXPECT_EQ(lifecycle.team(nadia_.principal, network_time(9))["invitations"].size(), 1u);
  EXPECT_EQ(lifecycle.revoke_invite(nadia_.principal, invite.invite_id, network_time(9)).dump(),
            R"({"status":"revoked"})");
  // The second attempt is reported as a conflict instead of repeating "revoked", so the caller
  // learns that its list was out of date.
  EXPECT_EQ(refusal<NetworkConflictError>([&] {
              lifecycle.revoke_invite(nadia_.principal, invite.invite_id, network_time(10));
            }),
            "this invitation was already used or revoked; refresh the team list");
  // Another network's invitation is not this administrator's to revoke.
  HumanInviteIssue home_invite = world_.identity().issue_human_invite(
      owner_.principal, "hank@example.org", "Hank", "responder", network_time(11), 900);
  // The invitation is open, but in the home network. It is refused with the same exception type as
  // a used one, and the lookup is thereby bound to the caller's network.
  EXPECT_THROW(lifecycle.revoke_invite(nadia_.principal, home_invite.invite_id, network_time(12)),
               NetworkConflictError);
  EXPECT_TRUE(world_.audit().verify(north_.tenant_id).valid);
}

// Two accepted updates, disabling and then enabling again under a new name, are checked for what
// they end and for what they leave alone.
TEST_F(NetworkLifecycle, EndpointAccountsChangeWithoutTouchingDeviceCredentials) {
  const std::string tenant = north_.tenant_id;
  world_.run(
      "INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, "
      "password_hash, status, created_at) VALUES ('" +
      tenant +
      "', 'acct-1', 'pat@north.corp.example', 'Pat', 'hash', 'active', "
      "'2026-06-01T09:00:00Z')");
  world_.run("INSERT INTO endpoint_sessions VALUES ('t1', '" + tenant +
             "', 'acct-1', 1, '2026-06-02T09:00:00Z')");
  // The request starts without a resolver, so the value found in resolved_by at the end must come
  // from the account updates.
  world_.run("INSERT INTO password_reset_requests VALUES ('r1', '" + tenant +
             "', 'acct-1', '2026-06-01T09:00:00Z', NULL, NULL)");
  NetworkLifecycleService& lifecycle = world_.lifecycle();
  // The owner's unscoped principal acts in the home network, where this account does not exist.
  // Scoping to north first would be needed to reach it.
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_account(owner_.principal, "acct-1", "Pat", "disabled", 1,
                                       network_time(5));
            }),
            "this person is not in the selected network");
  EXPECT_EQ(refusal<NetworkError>([&] {
              lifecycle.update_account(nadia_.principal, "acct-1", "Pat", "gone", 1,
                                       network_time(5));
            }),
            "enter a valid name and sign-in state");
  lifecycle.update_account(nadia_.principal, "acct-1", "Pat", "disabled", 1, network_time(5));
  // The first change moved the account from revision 1 to 2, so this one has to pass 2.
  lifecycle.update_account(nadia_.principal, "acct-1", "Pat P.", "active", 2, network_time(6));
  // Two accepted changes bring password_version to 3; the two refused calls above did not move it.
  EXPECT_EQ(world_.scalar("SELECT password_version || ' ' || status || ' ' || display_name FROM "
                          "endpoint_accounts"),
            "3 active Pat P.");
  // The session stays gone although the account is active again: the person has to sign in anew.
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM endpoint_sessions"), "0");
  EXPECT_EQ(world_.scalar("SELECT resolved_by FROM password_reset_requests"),
            nadia_.principal.user_id);
  // Both accepted updates state in their payload that the collector credentials were left
  // unchanged, and the refused calls added no such entry.
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM audit_log WHERE action = "
                          "'endpoint_account.updated' AND payload_json LIKE "
                          "'%\"collector_credentials_unchanged\":true%'"),
            "2");
}

}  // namespace
}  // namespace varnholt::identity
