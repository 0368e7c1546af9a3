// Credential rotation across both sides, in random orders: the appliance's
// real services on a real database, and the real collector run with its
// spool, a keychain stand-in and a transport that hands each signed request
// to the appliance in-process at the simulated time. Whatever happens
// between two steps (answers lost, runs killed before or after the keychain
// write, a keychain that refuses, days offline, cancels, revocations, new
// rotations), the Mac must keep a credential the appliance accepts, and a
// few undisturbed runs must always leave it with exactly one active
// credential and no rotation in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/data/authenticator.h"
#include "appliance/data/store.h"
#include "appliance/enrollment/credential_cipher.h"
#include "appliance/enrollment/credential_rotation.h"
#include "appliance/enrollment/enrollment_service.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "collector/agent.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using enrollment::EnrollmentError;

const Timestamp kT0 = Timestamp::parse("2031-03-01T08:00:00Z");
constexpr int64_t kMinute = int64_t{60} * 1'000'000;
constexpr int64_t kDay = 1440 * kMinute;

// The collector process dying at some point of a run. Whatever the run
// does after it never reaches the keychain or the appliance.
struct Killed : std::runtime_error {
  Killed() : std::runtime_error("the collector process was killed") {}
};

struct ProcessState {
  bool killed = false;
  void check() const {
    if (killed) throw Killed();
  }
  [[noreturn]] void kill() {
    killed = true;
    throw Killed();
  }
};

// The System keychain's one collector pair, with the two ways its write can
// go wrong: refused (nothing changed), or done with the process killed
// before it learns so.
class SimulatedKeychain : public collector::CredentialPairStore {
 public:
  enum class Fault { none, refuse, kill_after_write };

  explicit SimulatedKeychain(ProcessState& process) : process_(process) {}

  void replace_pair(const std::string& expected, const std::string& id,
                    std::string_view secret) override {
    process_.check();
    const Fault fault = next_fault;
    next_fault = Fault::none;
    if (fault == Fault::refuse || expected != credential_id) {
      throw ValueError("collector credential pair could not be rotated");
    }
    credential_id = id;
    credential_secret = std::string(secret);
    if (fault == Fault::kill_after_write) process_.kill();
  }

  std::string credential_id;
  std::string credential_secret;
  Fault next_fault = Fault::none;

 private:
  ProcessState& process_;
};

// The appliance's collector routes the rotation needs, in-process: each
// request is authenticated by the real authenticator from the headers the
// collector signed, at the simulated time.
class InProcessAppliance : public collector::CollectorTransport {
 public:
  InProcessAppliance(const appliance::DeviceHmacAuthenticator& authenticator,
                     const enrollment::DeviceCredentialRotationService& rotation,
                     const Timestamp& now, ProcessState& process)
      : authenticator_(authenticator), rotation_(rotation), now_(now), process_(process) {}

  collector::TransportResponse request(const std::string& method, const std::string& target,
                                       const collector::TransportHeaders& headers,
                                       const std::string& body, double) override {
    process_.check();
    if (offline) throw OsError("connection refused");
    const std::string path = target.substr(0, target.find('?'));
    appliance::SignedCollectorRequest request{method, path, body, "", "", "", ""};
    for (const auto& [name, value] : headers) {
      if (name == "x-varnholt-credential-id") request.credential_id = value;
      if (name == "x-varnholt-timestamp") request.timestamp = value;
      if (name == "x-varnholt-nonce") request.nonce = value;
      if (name == "x-varnholt-signature") request.signature = value;
    }
    collector::TransportResponse answer = dispatch(request, target);
    // The appliance has committed; the collector dies before the answer.
    if (--requests_until_kill == 0) process_.kill();
    return answer;
  }

  bool offline = false;
  // Counts down over the requests that reach the appliance; the one that
  // takes it to zero is answered into a dead process.
  int requests_until_kill = -1;

 private:
  collector::TransportResponse dispatch(const appliance::SignedCollectorRequest& request,
                                        const std::string& target) {
    try {
      if (request.path == "/v1/agent/credential-rotation") {
        const std::string device = target.substr(target.find("device_id=") + 10);
        std::optional<Json> envelope = rotation_.poll(request, device, now_);
        return {200, Json{{"rotation", envelope ? *envelope : Json(nullptr)}}.dump()};
      }
      if (request.path == "/v1/agent/credential-rotation/ack") {
        auto state = rotation_.acknowledge(request, now_);
        Json answer = Json{{"rotation_id", nullptr}, {"status", "none"}, {"changed", false}};
        if (state) {
          answer = Json{{"rotation_id", state->rotation_id},
                        {"status", state->status},
                        {"changed", state->changed}};
        }
        return {200, answer.dump()};
      }
      authenticator_.authenticate(request, now_);
      if (request.path == "/v1/ingest/events") return {202, R"({"accepted":true})"};
      return {404, R"({"error":"not found"})"};
    } catch (const appliance::CollectorAuthenticationError&) {
      return {401, R"({"error":"collector authentication failed"})"};
    } catch (const EnrollmentError&) {
      return {409, R"({"error":"device enrollment failed"})"};
    }
  }

  const appliance::DeviceHmacAuthenticator& authenticator_;
  const enrollment::DeviceCredentialRotationService& rotation_;
  const Timestamp& now_;
  ProcessState& process_;
};

// One appliance and one Mac on it.
struct RotationWorld {
  RotationWorld() {
    database.initialize();
    store.create_tenant("t1", "t1", "Network One", kT0);
    auto enrolled =
        enrollment.claim_grant(enrollment.issue_grant("t1", "admin", kT0).token, "mac-1", "Mac One",
                               "macos", kT0, std::chrono::hours(24 * 365));
    keychain->credential_id = enrolled.credential_id;
    keychain->credential_secret = std::string(enrolled.secret.view());

    definition.api_host = "localhost";
    definition.device_id = "mac-1";
    definition.access_proxy_required = false;
    definition.action_polling_enabled = false;
    definition.credential_rotation_enabled = true;
    definition.controls_path = (dir / "agents.yml").string();
    varnholt::testing::write_file(
        dir / "agents.yml",
        "agents:\n  - {agent_id: santa, display_name: Santa, process_names: [santad]}\n");
    definition.spool_path = (dir / "spool.db").string();
    definition.response_state_path = (dir / "no-pf-state.json").string();
    observation.hostname = "mac-1";
    observation.platform = "darwin";
    observation.running_processes = {"santad"};
  }

  // One launchd run: the launcher reads the pair from the keychain, the
  // agent runs once. How it ends is the run's business; the property looks
  // only at what it leaves behind.
  std::string run_mac() {
    process.killed = false;
    try {
      collector::SignedVarnholtClient client(definition, keychain->credential_id,
                                             keychain->credential_secret, std::nullopt,
                                             std::nullopt, appliance);
      client.use_clock([this] { return now; });
      collector::EndpointCollectorAgent::Parts parts;
      parts.clock = [this] { return now; };
      parts.probe = std::make_shared<collector::FixtureSystemProbe>(observation);
      parts.santa_reader = nullptr;
      parts.status_store = nullptr;
      parts.response_adapter = nullptr;
      parts.credential_store = keychain;
      collector::EndpointCollectorAgent agent(definition, std::move(client), parts);
      agent.run_once();
      return "completed";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  bool authenticates(const std::string& path) {
    const bool ack = path.ends_with("/ack");
    appliance::SignedCollectorRequest request{ack ? "POST" : "GET",
                                              path,
                                              ack ? "{}" : "",
                                              keychain->credential_id,
                                              now.iso_text(),
                                              hex_encode(random_bytes(16)),
                                              ""};
    request.signature =
        hmac_sha256_hex(keychain->credential_secret,
                        appliance::DeviceHmacAuthenticator::canonical_request(request));
    try {
      authenticator.authenticate(request, now);
      return true;
    } catch (const appliance::CollectorAuthenticationError&) {
      return false;
    }
  }

  // The Mac can go on: its pair signs ordinary requests, or it is the
  // replacement of a delivered rotation that the spool remembers, which the
  // next run acknowledges and so activates.
  bool mac_holds_an_accepted_credential() {
    if (authenticates("/v1/agent/actions")) return true;
    auto pending = collector::AgentSpool(definition.spool_path).pending_credential_rotation();
    return pending && pending->replacement_credential_id == keychain->credential_id &&
           authenticates("/v1/agent/credential-rotation/ack");
  }

  std::vector<std::string> column(const std::string& sql) {
    sqlite::Connection connection = database.connect();
    sqlite::Statement query = connection.prepare(sql);
    std::vector<std::string> out;
    while (query.step()) out.push_back(query.text(0));
    return out;
  }

  // The device's live rotation: its id and its replacement credential.
  std::optional<std::pair<std::string, std::string>> live_rotation() {
    auto rows = column(
        "SELECT rotation_id || ' ' || replacement_credential_id FROM device_credential_rotations"
        " WHERE status IN ('pending', 'delivered')");
    if (rows.empty()) return std::nullopt;
    return std::make_pair(rows[0].substr(0, 36), rows[0].substr(37));
  }

  varnholt::testing::TempDir dir;
  appliance::StandaloneDatabase database{(dir / "appliance.db").string(), 2000};
  appliance::StandaloneStore store{database};
  enrollment::AesGcmDeviceCredentialCipher cipher{std::string(32, 'K')};
  enrollment::DeviceEnrollmentService enrollment{database, cipher};
  appliance::DeviceHmacAuthenticator authenticator{database, cipher, 900};
  enrollment::DeviceCredentialRotationService rotation{database, cipher, authenticator};
  Timestamp now = kT0;
  ProcessState process;
  std::shared_ptr<InProcessAppliance> appliance =
      std::make_shared<InProcessAppliance>(authenticator, rotation, now, process);
  std::shared_ptr<SimulatedKeychain> keychain = std::make_shared<SimulatedKeychain>(process);
  collector::CollectorDefinition definition;
  model::EndpointSnapshot observation;
};

unsigned seed_from_environment() {
  const char* text = std::getenv("VARNHOLT_PROPERTY_SEED");
  return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

// Each trial takes one Mac and its appliance through a random history; the
// seed and the trace printed on failure replay it.
TEST(CredentialRotationProperty, TheMacAlwaysKeepsACredentialTheApplianceAccepts) {
  const unsigned seed = seed_from_environment();
  constexpr int kTrials = 40;
  constexpr int kSteps = 60;
  int rotations_completed = 0;
  int macs_cut_off = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    RotationWorld world;
    std::seed_seq seeds{seed, static_cast<unsigned>(trial)};
    std::mt19937 random(seeds);
    auto between = [&](int64_t low, int64_t high) {
      return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    auto chance = [&](int percent) { return between(0, 99) < percent; };
    std::ostringstream trace;
    auto context = [&] {
      return "seed " + std::to_string(seed) + " trial " + std::to_string(trial) + "\n" +
             trace.str();
    };
    bool cut_off = false;

    for (int step = 0; step < kSteps && !cut_off; ++step) {
      const int choice = static_cast<int>(between(0, 99));
      if (choice < 20) {
        const auto lifetime = std::chrono::hours(24 * between(30, 365));
        // Short windows half the time, so that deadlines pass within a trial.
        const auto window = std::chrono::minutes(chance(50) ? between(5, 60) : between(5, 1440));
        try {
          world.rotation.initiate("t1", "mac-1", "admin", world.now, lifetime, window);
          trace << "initiate(" << window.count() << " min); ";
        } catch (const EnrollmentError& error) {
          trace << "initiate refused: " << error.what() << "; ";
        }
      } else if (choice < 30) {
        world.now = world.now.plus_micros(between(1, 4) * kDay);
        trace << "offline for days; ";
      } else if (choice < 35) {
        if (auto live = world.live_rotation()) {
          try {
            trace << "cancel: " << world.rotation.cancel("t1", live->first, world.now) << "; ";
          } catch (const EnrollmentError& error) {
            trace << "cancel refused: " << error.what() << "; ";
          }
        }
      } else if (choice < 40) {
        if (auto live = world.live_rotation()) {
          try {
            world.enrollment.revoke_credential("t1", "mac-1", live->second, world.now);
            trace << "revoke the replacement; ";
            // Revoking the very credential the Mac now holds is an
            // administrator cutting this Mac off, which it may do; the
            // property covers everything else.
            cut_off = live->second == world.keychain->credential_id;
          } catch (const EnrollmentError& error) {
            trace << "revoke refused: " << error.what() << "; ";
          }
        }
      } else {
        world.now = world.now.plus_micros(between(1, 90) * kMinute);
        const int fault = static_cast<int>(between(0, 7));
        world.appliance->offline = fault == 0;
        world.appliance->requests_until_kill = fault == 1 || fault == 2 ? int(between(1, 3)) : -1;
        if (fault == 3) world.keychain->next_fault = SimulatedKeychain::Fault::refuse;
        if (fault == 4) world.keychain->next_fault = SimulatedKeychain::Fault::kill_after_write;
        trace << "run[fault " << fault << "]: " << world.run_mac() << "; ";
        world.appliance->offline = false;
        world.appliance->requests_until_kill = -1;
        world.keychain->next_fault = SimulatedKeychain::Fault::none;
      }
      if (cut_off) {
        // Its runs fail, visibly, rather than carry on half-rotated.
        EXPECT_NE(world.run_mac(), "completed") << context();
        ++macs_cut_off;
        break;
      }
      ASSERT_TRUE(world.mac_holds_an_accepted_credential()) << "step " << step << ", " << context();
    }
    if (cut_off) continue;

    // Left alone and online, the Mac settles whatever is in flight.
    for (int run = 0; run < 3; ++run) {
      world.now = world.now.plus_micros(kMinute);
      trace << "settling run: " << world.run_mac() << "; ";
    }
    EXPECT_TRUE(world.authenticates("/v1/agent/actions")) << context();
    EXPECT_FALSE(world.live_rotation()) << context();
    EXPECT_FALSE(collector::AgentSpool(world.definition.spool_path).pending_credential_rotation())
        << context();
    EXPECT_EQ(world.column("SELECT credential_id FROM device_credentials WHERE activated_at IS NOT"
                           " NULL AND revoked_at IS NULL"),
              std::vector<std::string>{world.keychain->credential_id})
        << context();
    ASSERT_FALSE(::testing::Test::HasFailure());
    rotations_completed += std::stoi(world.column(
        "SELECT COUNT(*) FROM device_credential_rotations WHERE status = 'acknowledged'")[0]);
  }
  // The histories must actually exercise the exchange, not only refuse it.
  EXPECT_GT(rotations_completed, kTrials);
  RecordProperty("rotations_completed", rotations_completed);
  RecordProperty("macs_cut_off", macs_cut_off);
}

}  // namespace
}  // namespace varnholt
