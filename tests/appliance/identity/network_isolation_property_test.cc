// Tenant isolation under random operations: the owner, two network
// administrators and a viewer act on people, accounts, invitations, names
// and routes across three networks, each aiming at a random network's
// objects. After every step: a change touched only the networks the actor
// may change (rows compared network by network), an operation on another
// network's objects was refused with nothing written, every success was
// audited exactly once in each chain it belongs to, and every chain
// verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "appliance/identity/network_lifecycle.h"
#include "appliance/identity/network_service.h"
#include "network_test_support.h"

namespace varnholt::identity {
namespace {

using testing::network_time;
using testing::NetworkWorld;

// The owner flag drives the expectations of the test and is not passed to the services. It
// defaults to false, so the entries for the other actors leave it out.
struct Actor {
  std::string name;
  SessionPrincipal principal;  // as signed in, in the home network
  bool owner = false;
};

// Builds the three networks and their actors once, then offers the reads the property test needs:
// a text snapshot, an audit count and current revisions per network. The test reaches into the
// members directly, so they are public.
class IsolationWorld {
 public:
  // The order matters: the owner must exist before the networks, and each network before anyone is
  // invited into it. The owner's principal belongs to the home network, so it is scoped to north
  // or south before inviting there.
  IsolationWorld() {
    SessionIssue owner = world_.bootstrap_owner();
    home_ = owner.principal.tenant_id;
    north_ = world_.networks()
                 .create_network(owner.principal, "north", "North", network_time(1))
                 .tenant_id;
    south_ = world_.networks()
                 .create_network(owner.principal, "south", "South", network_time(2))
                 .tenant_id;
    actors_.push_back({"owner", owner.principal, true});
    SessionIssue nadia =
        world_.invite(scope(owner.principal, north_), "nadia@n.example", "admin", 3);
    actors_.push_back({"nadia", nadia.principal});
    SessionIssue sven = world_.invite(scope(owner.principal, south_), "sven@s.example", "admin", 4);
    actors_.push_back({"sven", sven.principal});
    SessionIssue vera = world_.invite(nadia.principal, "vera@n.example", "responder", 5);
    // The arguments are the new role and status, then the role and status the caller believes are
    // stored, then the expected revision. Vera has not been changed before, so that revision is 1.
    world_.lifecycle().update_member(nadia.principal, vera.principal.user_id, "viewer", "active",
                                     "responder", "active", 1, network_time(6));
    // The change ended her session; she signs in again as a viewer.
    AuthCeremony ceremony =
        world_.identity().begin_authentication("north", "vera@n.example", network_time(7));
    Json assertion = world_.key("vera@n.example").get(ceremony.options);
    actors_.push_back(
        {"vera", world_.identity()
                     .complete_authentication(ceremony.challenge_id, assertion, network_time(7))
                     .principal});
    // What the actors aim at: two further members, an endpoint account and
    // an open invitation in every network.
    int64_t when = 10;
    // The clock value rises with each invitation, nine times from 10 to 19, so all of the setup
    // lies before the first random step at 100.
    for (const std::string& tenant : tenants()) {
      const SessionPrincipal admin = scope(owner.principal, tenant);
      for (int i = 0; i < 2; ++i) {
        const std::string email = "member" + std::to_string(i) + "@" + tenant + ".example";
        members_[tenant].push_back(
            world_.invite(admin, email, "responder", ++when).principal.user_id);
      }
      // The account is written straight into the table, so it has neither an audit entry nor a
      // revision row; identity_revision then reports 1 for its first change.
      world_.run(
          "INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, "
          "password_hash, status, created_at) VALUES ('" +
          tenant + "', 'acct-" + tenant + "', 'person@" + tenant +
          ".example', 'Person', 'hash', 'active', "
          "'2026-06-01T09:00:00Z')");
      accounts_[tenant] = "acct-" + tenant;
      invites_[tenant] = world_.identity()
                             .issue_human_invite(admin, "guest@" + tenant + ".example", "Guest",
                                                 "responder", network_time(++when), 3600)
                             .invite_id;
    }
  }

  std::vector<std::string> tenants() const { return {home_, north_, south_}; }

  SessionPrincipal scope(const SessionPrincipal& principal, const std::string& tenant) {
    return world_.networks().scope(principal, tenant);
  }

  // Everything a network holds that these operations could touch, as text.
  std::string snapshot(const std::string& tenant) {
    std::string out;
    // Each query yields at most one value, because group_concat folds several rows into one text.
    // The audit count is part of the snapshot, so even a lone extra audit entry makes two
    // snapshots differ.
    for (const char* sql :
         {"SELECT group_concat(user_id || role || status, ',') FROM (SELECT * FROM users "
          "WHERE tenant_id = ?1 ORDER BY user_id)",
          "SELECT group_concat(session_id || COALESCE(revoked_at, '-'), ',') FROM (SELECT * FROM "
          "sessions WHERE tenant_id = ?1 ORDER BY session_id)",
          "SELECT group_concat(account_id || display_name || status || password_version, ',') "
          "FROM endpoint_accounts WHERE tenant_id = ?1",
          "SELECT group_concat(invite_id || COALESCE(revoked_at, '-'), ',') FROM (SELECT * FROM "
          "human_invites WHERE tenant_id = ?1 ORDER BY invite_id)",
          "SELECT display_name || status FROM tenants WHERE tenant_id = ?1",
          "SELECT revision FROM network_revisions WHERE tenant_id = ?1",
          "SELECT group_concat(kind || identity_id || revision, ',') FROM management_revisions "
          "WHERE tenant_id = ?1",
          "SELECT enabled FROM network_routes WHERE tenant_id = ?1",
          "SELECT COUNT(*) FROM audit_log WHERE tenant_id = ?1"}) {
      sqlite::Statement& query = reader_.cached(sql);
      query.bind(1, tenant);
      // A missing row and a NULL both become "-", and "|" closes each field, so a value cannot
      // slide into its neighbour unnoticed. A network without a route row contributes "-|".
      out += (query.step() && !query.is_null(0) ? query.text(0) : "-") + std::string("|");
      // The statement is cached and used again for the next network; it has to be reset before
      // SQLite accepts a new binding.
      query.reset();
    }
    return out;
  }

  int64_t audit_entries(const std::string& tenant) {
    return std::stoll(
        world_.scalar("SELECT COUNT(*) FROM audit_log WHERE tenant_id = '" + tenant + "'"));
  }

  // A network without a revision row counts as revision 1, the same number a newly created network
  // reports. The first stored change then moves it to 2.
  int64_t network_revision(const std::string& tenant) {
    return std::stoll(
        world_.scalar("SELECT COALESCE((SELECT revision FROM network_revisions WHERE "
                      "tenant_id = '" +
                      tenant + "'), 1)"));
  }
  // An id from another network finds no row under this tenant and also gives 1. The call therefore
  // carries a plausible revision, and the refusal has to come from the service.
  int64_t identity_revision(const std::string& tenant, const std::string& kind,
                            const std::string& id) {
    return std::stoll(world_.scalar(
        "SELECT COALESCE((SELECT revision FROM management_revisions WHERE tenant_id = '" + tenant +
        "' AND kind = '" + kind + "' AND identity_id = '" + id + "'), 1)"));
  }

  NetworkWorld world_;
  // Initialised from world_, so it must stay declared after it: members are constructed in
  // declaration order.
  sqlite::Connection reader_ = world_.database().connect();
  std::string home_, north_, south_;
  std::vector<Actor> actors_;
  std::map<std::string, std::vector<std::string>> members_;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, std::string> invites_;
};

TEST(NetworkIsolationProperty, NobodyReadsOrChangesAnotherNetwork) {
  // Setting the variable replays a failed run, since every random choice below comes from this one
  // generator. Adding, removing or reordering pick calls changes what an old seed produces.
  const char* seed_text = std::getenv("VARNHOLT_PROPERTY_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                  : std::random_device{}();
  std::mt19937 random(seed);
  // Gives an index from 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest
  // size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  IsolationWorld w;
  const std::vector<std::string> tenants = w.tenants();
  std::ostringstream trace;
  int successes = 0;

  for (int step = 0; step < 160; ++step) {
    const Actor& actor = w.actors_[pick(w.actors_.size())];
    const std::string target = tenants[pick(tenants.size())];
    const Timestamp now = network_time(100 + step);
    // Where the actor works: the owner selects the target network, the
    // others stay in their own, and aim at the target's objects from there.
    const SessionPrincipal acting =
        actor.owner ? w.scope(actor.principal, target) : actor.principal;
    // True on every step for the owner, whose acting principal was just scoped to the target. For
    // the others it holds only when the random target happens to be their own network.
    const bool own_network = acting.tenant_id == target;

    // All three networks are recorded before the operation runs, not just the target, so a stray
    // write to a bystander shows up as well.
    std::map<std::string, std::string> before;
    std::map<std::string, int64_t> entries_before;
    for (const auto& tenant : tenants) {
      before[tenant] = w.snapshot(tenant);
      entries_before[tenant] = w.audit_entries(tenant);
    }

    // Each operation: its name, the call, and the chains a success audits.
    std::string name;
    std::vector<std::string> audited;
    // The switch only prepares the call; it runs later inside the try block, so every operation
    // shares the same outcome handling and checks.
    std::function<void()> call;
    NetworkLifecycleService& lifecycle = w.world_.lifecycle();
    switch (pick(6)) {
      case 0: {
        name = "list";
        call = [&] {
          // Listing uses the principal as signed in, while the team is read through the acting
          // one. The ASSERT macros in this lambda return from the lambda alone, which is why the
          // loop tests HasFatalFailure after the call.
          auto rows = w.world_.networks().list_networks(actor.principal);
          for (const auto& row : rows) {
            ASSERT_TRUE(actor.owner || row.tenant_id == actor.principal.tenant_id)
                << actor.name << " sees " << row.slug;
          }
          auto team = lifecycle.team(acting, now);
          for (const auto& member : team["members"]) {
            ASSERT_EQ(w.world_.scalar("SELECT COUNT(*) FROM users WHERE tenant_id = '" +
                                      acting.tenant_id + "' AND user_id = '" +
                                      member["user_id"].get<std::string>() + "'"),
                      "1");
          }
        };
        break;
      }
      case 1: {
        const std::string member = w.members_[target][pick(2)];
        name = "update_member";
        audited = {acting.tenant_id};
        // The member id is captured by copy because its case block ends before the call runs. What
        // is captured by reference lives until the end of the step.
        call = [&, member] {
          // Looks the member up in the actor's network, where a foreign id has no row. If the text
          // holds no blank, find returns npos, npos + 1 wraps to 0, and both halves are the whole
          // text instead of an exception.
          const std::string role_status =
              w.world_.scalar("SELECT role || ' ' || status FROM users WHERE tenant_id = '" +
                              acting.tenant_id + "' AND user_id = '" + member + "'");
          const std::string role = role_status.substr(0, role_status.find(' '));
          const std::string status = role_status.substr(role_status.find(' ') + 1);
          // Toggling between analyst and responder makes every accepted update a real change,
          // which is what the audit check expects to count.
          lifecycle.update_member(acting, member, role == "analyst" ? "responder" : "analyst",
                                  status, role, status,
                                  w.identity_revision(acting.tenant_id, "user", member), now);
        };
        break;
      }
      case 2: {
        const std::string account = w.accounts_[target];
        name = "update_account";
        audited = {acting.tenant_id};
        call = [&, account] {
          // The step number makes the display name new each time, so a success cannot be an update
          // that changes nothing.
          lifecycle.update_account(acting, account, "Person " + std::to_string(step), "active",
                                   w.identity_revision(acting.tenant_id, "account", account), now);
        };
        break;
      }
      case 3: {
        const std::string invite = w.invites_[target];
        name = "revoke_invite";
        audited = {acting.tenant_id};
        call = [&, invite] { lifecycle.revoke_invite(acting, invite, now); };
        break;
      }
      case 4: {
        name = "rename_network";
        // A network change belongs to the target's chain and the owner's home chain. The list is
        // searched for membership later, so a home target still counts as one expected entry. For
        // other actors the list has no effect, as their call must fail.
        audited = owner_audit_chains(actor.principal, target);
        call = [&] {
          lifecycle.update_network(actor.principal, target, "Name " + std::to_string(step),
                                   "active", w.network_revision(target), now);
        };
        break;
      }
      default: {
        name = "select";
        call = [&] { (void)w.scope(actor.principal, target); };
        break;
      }
    }

    bool succeeded = false;
    std::string outcome;
    try {
      call();
      succeeded = true;
      outcome = "ok";
    } catch (const std::exception& error) {
      outcome = error.what();
    }
    trace << step << ": " << actor.name << " " << name << " in " << target << " -> " << outcome
          << "\n";
    const std::string context = "seed " + std::to_string(seed) + "\n" + trace.str();
    // A failed ASSERT inside the call does not throw, so the operation would look successful; the
    // step stops here with the seed and the trace.
    if (::testing::Test::HasFatalFailure()) FAIL() << context;

    // Reads never change anything, and a change needs the actor to work in
    // the target network (for network-wide changes: to be the owner).
    const bool reads = name == "list" || name == "select";
    const bool network_wide = name == "rename_network";
    if (succeeded && !reads) {
      ASSERT_TRUE(network_wide ? actor.owner : own_network) << context;
      ++successes;
    }
    if (name == "select") {
      ASSERT_EQ(succeeded, actor.owner || own_network) << context;
    }
    // An invitation can only be revoked once; the rest must succeed when
    // the actor is entitled.
    if (!reads && name != "revoke_invite" && actor.name != "vera") {
      ASSERT_EQ(succeeded, network_wide ? actor.owner : own_network) << context;
    }

    for (const auto& tenant : tenants) {
      // A refused operation expects no change anywhere, whatever chains it had listed.
      const bool may_change =
          succeeded && std::find(audited.begin(), audited.end(), tenant) != audited.end();
      if (!may_change) {
        ASSERT_EQ(w.snapshot(tenant), before[tenant]) << tenant << "\n" << context;
      }
      ASSERT_EQ(w.audit_entries(tenant) - entries_before[tenant], may_change ? 1 : 0)
          << tenant << "\n"
          << context;
      ASSERT_TRUE(w.world_.audit().verify(tenant).valid) << tenant << "\n" << context;
    }
  }
  // Guards against a run that passes because nearly everything was refused.
  EXPECT_GT(successes, 20) << trace.str();
}

}  // namespace
}  // namespace varnholt::identity
