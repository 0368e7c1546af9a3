/*
 * Drives the collector agent through complete runs against an appliance kept in memory and checks
 * what was sent, what stayed queued and what the status snapshot says. Each run builds a new
 * client and agent, so anything that carries over does so through the spool file, the snapshot
 * file and the shared fakes, much as it would between separate launches. Time moves when a test
 * changes the fixture's clock, which is how back-off and reporting intervals are reached without
 * waiting. A last test checks the snapshot's consistency rules without running an agent.
 */
#include "collector/agent.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "collector_test_support.h"

namespace varnholt::collector {
namespace {

using testing::read_file;
using testing::ScratchDirectory;

const std::string kId = "0123abcd-0123-4567-89ab-0123456789ab";
// Used by the client in run() and again to encrypt the rotation offers. Both sides have to hold
// the same secret, or the agent could not open an offer.
const std::string kSecret = "c2SfkgI7GY0pASWwlqsxNO6ojeEyDm6rRRIkb0OgCd5";
// Starting point of the fixture's clock. The expiry times in the tests are set relative to it.
const Timestamp kNow = Timestamp::parse("2030-01-01T00:00:00Z");

// An appliance in memory: answers by path, records every request, and can be
// taken down.
class FakeAppliance : public CollectorTransport {
 public:
  // Records the request first and decides on the answer afterwards, so attempts that end in a
  // connection error are counted too. The unnamed last parameter is ignored.
  TransportResponse request(const std::string& method, const std::string& path,
                            const TransportHeaders& headers, const std::string& body,
                            double) override {
    // Stays empty when the header is missing. One entry is added to both lists for every request,
    // so the same index in calls and credentials belongs to the same request.
    std::string credential;
    for (const auto& [name, value] : headers) {
      if (name == "x-varnholt-credential-id") credential = value;
    }
    // The query is cut off, so tests can compare fixed texts. Without a question mark, find
    // returns npos and substr keeps the whole path.
    calls.push_back(method + " " + path.substr(0, path.find('?')));
    credentials.push_back(credential);
    if (down) throw OsError("connection refused");
    if (path == "/v1/ingest/events") {
      // Takes one scripted answer per request. Status 0 becomes a connection error and any status
      // but 202 is returned without reading the body; a scripted 202 falls through to normal
      // acceptance, so its events are still checked and recorded.
      if (!ingest_answers.empty()) {
        TransportResponse answer = ingest_answers.front();
        ingest_answers.pop_front();
        if (answer.status == 0) throw OsError("connection reset");
        if (answer.status != 202) return answer;
      }
      Json batch = parse_json(body);
      // Refuses a batch of more than 1000 events or a body of more than 8,000,000 bytes. This is
      // what makes the splitting test meaningful: a batch of 1003 events would be turned away
      // here.
      if (batch["events"].size() > 1000 || body.size() > 8'000'000) return {422, "{}"};
      for (const auto& e : batch["events"]) ingested.push_back(e);
      return {202, "{}"};
    }
    if (path.starts_with("/v1/agent/actions?")) {
      // The pending actions are handed out once and then emptied, so a later run does not receive
      // them again.
      Json answer = Json{{"actions", actions}};
      actions = Json::array();
      return {200, answer.dump()};
    }
    if (path.ends_with("/result")) {
      results.push_back(parse_json(body));
      return {200, "{}"};
    }
    // Unlike actions, the offered rotation is kept and given out again on every poll until a test
    // replaces it or sets it to null.
    if (path.starts_with("/v1/agent/credential-rotation?")) {
      if (rotation_status != 200) return {rotation_status, "{}"};
      return {200, Json{{"rotation", rotation}}.dump()};
    }
    // An acknowledgement does not withdraw the offer. The resume test depends on this when it goes
    // back to the old credential and expects the same rotation to be offered again.
    if (path == "/v1/agent/credential-rotation/ack") return {200, "{}"};
    return {404, "{}"};
  }

  bool down = false;
  // Answers to the next ingest requests, in order (status 0: the connection
  // fails); when empty, the batch is accepted.
  std::deque<TransportResponse> ingest_answers;
  int rotation_status = 200;
  Json rotation = nullptr;
  Json actions = Json::array();
  std::vector<std::string> calls;
  std::vector<std::string> credentials;
  std::vector<Json> ingested;
  std::vector<Json> results;
};

class RecordingPairStore : public CredentialPairStore {
 public:
  // Notes the attempt before failing, as "old>new" credential ids, so an update that throws is
  // recorded as well. The secret is not recorded.
  void replace_pair(const std::string& expected, const std::string& id, std::string_view) override {
    replaced.push_back(expected + ">" + id);
    if (fail) throw ValueError("collector credential pair could not be rotated");
  }
  std::vector<std::string> replaced;
  bool fail = false;
};

// A Santa line as Santa writes it, around the first execution of the
// repository's own telemetry (tests/fixtures/santa).
std::string santa_line(int id) {
  // Read from the fixture once and reused for every line, which matters for the test that writes a
  // thousand of them. The first record with an execution is taken; if there were none, the payload
  // would be null.
  static const Json payload = [] {
    std::istringstream in(read_file(VARNHOLT_SOURCE_DIR "/tests/fixtures/santa/telemetry.jsonl"));
    for (std::string line; std::getline(in, line);) {
      Json record = parse_json(line);
      if (record.contains("execution")) return record["execution"];
    }
    return Json();
  }();
  // Room for 32 hexadecimal digits and the terminating zero. The id is padded with zeros, so 1
  // gives 31 zeros followed by a 1, and different ids give different events.
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", id);
  return Json{{"event_time", "2026-01-01T00:00:00Z"}, {"event_id", hex}, {"execution", payload}}
             .dump() +
         "\n";
}

class AgentTest : public ::testing::Test {
 protected:
  // Describes an endpoint with three controls, of which two are healthy. The process fwd is not
  // among the running ones and the firewall's install path does not exist, so that control counts
  // as failed and missing.
  AgentTest() {
    definition_.api_host = "localhost";
    definition_.device_id = "mac-1";
    definition_.access_proxy_required = false;
    definition_.controls_path =
        dir_.write("agents.yml",
                   "agents:\n"
                   "  - {agent_id: santa, display_name: Santa, process_names: [santad]}\n"
                   "  - {agent_id: edr, display_name: EDR, process_names: [edrd]}\n"
                   "  - {agent_id: fw, display_name: Firewall, process_names: [fwd],"
                   " install_paths: [/nonexistent/fw]}\n");
    definition_.spool_path = dir_.file("spool.db");
    // The status directory is not created here. A run that writes a snapshot has to make it, and
    // the test without a snapshot path checks that it stays absent.
    definition_.status_snapshot_path = dir_.file("status/agent-status.json");
    definition_.response_state_path = dir_.file("no-pf-state.json");
    observation_.hostname = "host";
    observation_.platform = "darwin";
    observation_.running_processes = {"santad", "edrd"};
  }

  // Performs one run as a newly started agent would. The client takes its credential id from the
  // fixture each time, so a test can imitate an updated keychain by changing that member between
  // runs.
  AgentRunResult run(std::shared_ptr<MacOSResponseAdapter> adapter = nullptr) {
    SignedVarnholtClient client(definition_, credential_id_, kSecret, std::nullopt, std::nullopt,
                                appliance_);
    EndpointCollectorAgent::Parts parts;
    // Reads the member when it is called, not when it is created, so the agent sees whatever time
    // the test has set.
    parts.clock = [this] { return now_; };
    parts.probe = std::make_shared<FixtureSystemProbe>(observation_);
    parts.response_adapter = adapter;
    parts.credential_store = pair_store_;
    EndpointCollectorAgent agent(definition_, std::move(client), parts);
    return agent.run_once();
  }

  // Reads the file that the last run wrote. It dereferences the optional path, so it must not be
  // called after a test has reset that path.
  Json snapshot() { return parse_json(read_file(*definition_.status_snapshot_path)); }
  // Opens the spool file anew, so the tests see what is stored on disk and not the state of an
  // agent that has already gone.
  AgentSpool spool() { return AgentSpool(definition_.spool_path); }

  // Declared first, so it exists before the members that follow and is destroyed after them.
  ScratchDirectory dir_;
  CollectorDefinition definition_;
  model::EndpointSnapshot observation_;
  // Shared with the client of each run, so requests and events add up over several runs until a
  // test puts in a new appliance.
  std::shared_ptr<FakeAppliance> appliance_ = std::make_shared<FakeAppliance>();
  std::shared_ptr<RecordingPairStore> pair_store_ = std::make_shared<RecordingPairStore>();
  std::string credential_id_ = kId;
  Timestamp now_ = kNow;
};

// Three controls give three events in one batch. One minute later nothing is due and nothing is
// sent; an hour after the first run the three are reported again.
TEST_F(AgentTest, HealthyUnchangedEndpointSendsControlsOnlyWhenDue) {
  AgentRunResult first = run();
  EXPECT_EQ(first.events_collected, 3);
  EXPECT_EQ(first.batches_delivered, 1);
  ASSERT_EQ(appliance_->ingested.size(), 3u);
  // Refers into the appliance's vector, so it must not be used after a later run has added events:
  // growing the vector may move its elements.
  const Json& event = appliance_->ingested[0];
  EXPECT_EQ(event["event_type"], "endpoint_control_status");
  EXPECT_EQ(event["actor"], "device:mac-1");
  EXPECT_EQ(event["target"], "santa");
  EXPECT_EQ(event["attributes"]["running"], true);
  EXPECT_TRUE(event["attributes"]["heartbeat_age_seconds"].is_null());
  // Compares the whole text, which fixes the order of the fields as well as their values.
  EXPECT_EQ(
      first.to_json().dump(),
      R"({"events_collected":3,"batches_delivered":1,"batches_pending":0,"batches_pending_is_lower_bound":false,"actions_processed":0,"santa_events_collected":0,"santa_lines_rejected":0})");

  Json status = snapshot();
  EXPECT_EQ(status["run_status"], "completed");
  EXPECT_TRUE(status["failure_stage"].is_null());
  // The firewall appears twice, under failed and under missing. Missing describes why a control
  // failed, so the numbers overlap and do not add up to the total.
  EXPECT_EQ(status["controls"].dump(),
            R"({"evaluated":true,"total":3,"failed":1,"degraded":0,"missing":1,"not_running":0})");
  EXPECT_EQ(status["delivery"]["status"], "succeeded");
  EXPECT_EQ(status["containment"]["state"], "not_configured");
  struct stat info {};
  ::stat(definition_.status_snapshot_path->c_str(), &info);
  // The mask keeps the permission and special bits and drops the file type. Mode 0644 lets other
  // local users read the status.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  std::string text = read_file(*definition_.status_snapshot_path);
  // Fixes the indentation of two spaces and the schema version as the first field.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": \"varnholt-agent-status-v3\",\n"));
  EXPECT_EQ(text.back(), '\n');

  now_ = kNow.plus_micros(60'000'000);
  AgentRunResult second = run();
  EXPECT_EQ(second.events_collected, 0);
  EXPECT_EQ(snapshot()["delivery"]["status"], "not_attempted");
  EXPECT_EQ(appliance_->ingested.size(), 3u);

  // Counted from the first run, not from the second: the run in between sent nothing and so did
  // not restart the interval.
  now_ = kNow.plus_micros(3600'000'000);
  EXPECT_EQ(run().events_collected, 3);
}

// The 250 queued batches and one for the controls make 251. One run delivers ten and leaves 241,
// but the report stops at 100 and says that this is a lower bound.
TEST_F(AgentTest, BacklogIsReportedAtTheCap) {
  {
    // The block closes this spool before the run opens the same file.
    AgentSpool s = spool();
    model::SecurityEvent e;
    e.event_type = "x";
    e.actor = "a";
    for (int i = 0; i < 250; ++i) {
      e.event_id = "e" + std::to_string(i);
      // Each call queues a batch of its own, so 250 events become 250 batches and not a single
      // large one.
      s.enqueue({e});
    }
  }
  AgentRunResult result = run();
  EXPECT_EQ(result.batches_delivered, 10);
  EXPECT_EQ(result.batches_pending, 100);
  EXPECT_TRUE(result.batches_pending_is_lower_bound);
  Json status = snapshot();
  EXPECT_EQ(status["run_status"], "completed");
  EXPECT_EQ(status["delivery"]["status"], "backlogged");
  // The oldest went first.
  EXPECT_EQ(appliance_->ingested[0]["event_id"], "e0");
}

TEST_F(AgentTest, OutageOpensTheCircuitAndNothingIsLost) {
  appliance_->down = true;
  AgentRunResult failed = run();
  // The three control events stay in the spool as one batch, although the delivery failed.
  EXPECT_EQ(failed.batches_pending, 1);
  Json status = snapshot();
  EXPECT_EQ(status["run_status"], "failed");
  // Delivery fails as well, but the stage reported for this run is the polling of actions; the
  // failed delivery shows up in its own status above.
  EXPECT_EQ(status["failure_stage"], "action_polling");
  EXPECT_EQ(status["delivery"]["status"], "failed");

  // Within the back-off nothing is tried.
  size_t calls = appliance_->calls.size();
  // One second later the back-off still holds. The number of calls must stay the same, since the
  // fake would have recorded even an attempt that failed.
  now_ = kNow.plus_micros(1'000'000);
  run();
  EXPECT_EQ(appliance_->calls.size(), calls);
  status = snapshot();
  // The delivery is now backlogged and not failed, because this run tried nothing and the batch is
  // merely waiting.
  EXPECT_EQ(status["delivery"]["status"], "backlogged");
  EXPECT_EQ(status["failure_stage"], "action_polling");

  appliance_->down = false;
  // Three hours are well past the back-off. The queue empties, and the three events accepted in
  // total show that nothing was lost or sent twice.
  now_ = kNow.plus_micros(3 * 3600'000'000LL);
  AgentRunResult recovered = run();
  EXPECT_EQ(recovered.batches_pending, 0);
  EXPECT_EQ(appliance_->ingested.size(), 3u);
  EXPECT_EQ(snapshot()["run_status"], "completed");
}

// What the appliance refuses for good is never waited on; everything that
// may pass later is retried behind the back-off, holding the queue.
TEST_F(AgentTest, OnlyPermanentRefusalsLetTheQueueMoveOn) {
  // The two cases with status 409 differ just in their error text: an identity conflict is
  // permanent, a replayed request is not. The status alone therefore cannot decide whether the
  // queue moves on.
  struct Case {
    int status;
    std::string body;
    bool permanent;
  } cases[] = {
      {400, R"({"error":"collector ingestion failed"})", true},
      {403, R"({"error":"collector device binding failed"})", true},
      {409, R"({"error":"event identity conflict"})", true},
      {422, R"({"error":"request validation failed"})", true},
      {409, R"({"error":"collector request replayed"})", false},
      {401, R"({"error":"collector authentication failed"})", false},
      {500, "{}", false},
      {503, "", false},
      {0, "", false},
  };
  // Each case gets its own spool, clock and appliance, so neither dead letters nor back-off carry
  // over from the case before.
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    definition_.spool_path = scratch.file("spool.db");
    now_ = kNow;
    appliance_ = std::make_shared<FakeAppliance>();
    // Puts an empty batch at the head of the queue, before the batch of controls that the first
    // run adds. It is the one that meets the scripted refusal.
    std::string refused = AgentSpool(definition_.spool_path).enqueue({});
    const std::string label = std::to_string(c.status) + " " + c.body;
    for (int refusal = 1; refusal <= kRefusalsBeforeDeadLetter; ++refusal) {
      // One answer for each run: the first ingest request is refused, and any further one in the
      // same run is accepted.
      appliance_->ingest_answers = {TransportResponse{c.status, c.body}};
      now_ = now_.plus_micros(int64_t{3600} * 1'000'000);  // past any back-off
      run();
      Json delivery = snapshot()["delivery"];
      EXPECT_EQ(delivery["status"], "failed") << label;
      // The control snapshot behind it goes out at once only when the
      // refused batch does not hold the queue.
      EXPECT_EQ(appliance_->ingested.empty(), !c.permanent) << label;
      // A permanently refused batch is given up on the last round, not on the first. Until then it
      // counts as one pending batch, and afterwards as none. A temporary refusal leaves two
      // pending, itself and the controls behind it, and gives up nothing.
      bool gone = c.permanent && refusal == kRefusalsBeforeDeadLetter;
      EXPECT_EQ(delivery["batches_dead_lettered"], gone ? 1 : 0) << label << " #" << refusal;
      // Held behind it, the snapshot batch waits too.
      EXPECT_EQ(delivery["batches_pending"], c.permanent ? (gone ? 0 : 1) : 2)
          << label << " #" << refusal;
    }
    // A stored back-off remains after temporary refusals alone, since a permanent one gives no
    // reason to wait.
    EXPECT_EQ(AgentSpool(definition_.spool_path).retry_state("delivery").has_value(), !c.permanent)
        << label;
  }
}

TEST_F(AgentTest, ActionsAreAnsweredWithTheirResultTexts) {
  // The actions expire one hour after the fixture's start time, so they are valid when the run
  // sees them. The target defaults to this device.
  auto action = [](std::string type, std::string risk, std::string target = "mac-1") {
    return Json{{"action_id", random_uuid4()},
                {"action_type", type},
                {"target_type", "device"},
                {"target_id", target},
                {"rationale", "r"},
                {"risk_level", risk},
                {"expires_at", "2030-01-01T01:00:00Z"}};
  };
  // Covers three outcomes in order: an action for another device is rejected, a read-only one
  // succeeds, and an isolation is turned down because this run has no response adapter. The
  // results are expected in the same order.
  appliance_->actions = Json::array({action("isolate_endpoint", "active", "mac-2"),
                                     action("collect_diagnostics", "read_only"),
                                     action("isolate_endpoint", "active")});
  AgentRunResult result = run();
  EXPECT_EQ(result.actions_processed, 3);
  ASSERT_EQ(appliance_->results.size(), 3u);
  EXPECT_EQ(
      appliance_->results[0].dump(),
      R"({"evidence":["endpoint-action:rejected"],"status":"failed","summary":"Action was expired or targeted another endpoint; no active change was performed."})");
  // One entry for each control, in the order of the controls file, made of its id, its health and
  // whether it is running.
  EXPECT_EQ(appliance_->results[1]["evidence"],
            Json::array({"santa:healthy:running=True", "edr:healthy:running=True",
                         "fw:failed:running=False"}));
  EXPECT_EQ(appliance_->results[1]["status"], "succeeded");
  EXPECT_EQ(appliance_->results[2]["evidence"], Json::array({"macos-pf-adapter:disabled"}));
  EXPECT_EQ(snapshot()["actions_processed"], 3);

  // An adapter that refuses on this platform: the refusal goes back as a result.
  appliance_->actions = Json::array({action("isolate_endpoint", "active")});
  MacOSPfResponseAdapter::Options options;
  // The platform name is supplied by the test, so the refusal is the same when the tests
  // themselves run on a Mac.
  options.platform_name = [] { return std::string("Linux"); };
  auto pf = std::make_shared<MacOSPfResponseAdapter>(true, "mac-1", "localhost", 443,
                                                     dir_.file("pf/state.json"), options);
  run(pf);
  EXPECT_EQ(appliance_->results.back()["summary"], "Endpoint response is supported only on macOS.");
  EXPECT_EQ(appliance_->results.back()["evidence"],
            Json::array({"macos-pf-adapter:platform-rejected"}));
  // With an adapter present the containment is reported as released. Without one, as in the first
  // test, it is not_configured.
  EXPECT_EQ(snapshot()["containment"]["state"], "released");
}

TEST_F(AgentTest, SantaLinesAreQueuedBeforeTheCursorMoves) {
  definition_.santa.enabled = true;
  definition_.santa.log_path = dir_.file("santa.log");
  // One good line and one that is not JSON: one event and one rejection. Together with the three
  // controls this makes four collected events.
  dir_.write("santa.log", santa_line(1) + "not json\n");
  AgentRunResult first = run();
  EXPECT_EQ(first.santa_events_collected, 1);
  EXPECT_EQ(first.santa_lines_rejected, 1);
  EXPECT_EQ(first.events_collected, 4);
  // The earlier lines stay in the file. That the next run counts one event shows that it continues
  // after them and does not read them again.
  dir_.append("santa.log", santa_line(2));
  now_ = kNow.plus_micros(60'000'000);
  EXPECT_EQ(run().santa_events_collected, 1);

  ::unlink(definition_.santa.log_path.c_str());
  // A log that has disappeared counts as one rejected line, and the run still finishes.
  AgentRunResult gone = run();
  EXPECT_EQ(gone.santa_lines_rejected, 1);
  EXPECT_EQ(gone.santa_events_collected, 0);
}

TEST_F(AgentTest, OneRunsCollectionTooLargeForOneRequestIsSplit) {
  definition_.santa.enabled = true;
  definition_.santa.log_path = dir_.file("santa.log");
  // Both limits are raised so that a single run can take in all thousand lines. With the three
  // controls that is 1003 events, more than one request may carry, so two batches have to be
  // delivered.
  definition_.santa.max_events_per_run = 1000;
  definition_.santa.max_read_bytes = 8'000'000;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += santa_line(i + 1);
  dir_.write("santa.log", text);
  AgentRunResult result = run();
  EXPECT_EQ(result.santa_events_collected, 1000);
  EXPECT_EQ(result.batches_delivered, 2);
  EXPECT_EQ(result.batches_pending, 0);
  EXPECT_EQ(appliance_->ingested.size(), 1003u);
}

TEST_F(AgentTest, UnreachableRotationPollDoesNotStopTheRun) {
  definition_.credential_rotation_enabled = true;
  // A server error while polling for a rotation marks the run as failed, but the controls are
  // still evaluated and their batch is delivered.
  appliance_->rotation_status = 503;
  AgentRunResult result = run();
  EXPECT_EQ(result.batches_delivered, 1);
  Json status = snapshot();
  EXPECT_EQ(status["run_status"], "failed");
  EXPECT_EQ(status["failure_stage"], "credential_rotation");
  EXPECT_EQ(status["controls"]["evaluated"], true);

  // A refusal other than 5xx is still fatal, before anything is collected.
  appliance_->rotation_status = 409;
  size_t ingested = appliance_->ingested.size();
  EXPECT_THROW(run(), CollectorError);
  status = snapshot();
  EXPECT_EQ(status["failure_stage"], "credential_rotation");
  // The run ended before the controls were looked at. The unchanged number of ingested events
  // below confirms that nothing was sent either.
  EXPECT_EQ(status["controls"]["evaluated"], false);
  EXPECT_EQ(appliance_->ingested.size(), ingested);
}

// A rotation whose keychain write kept failing, then was cancelled by the
// appliance (or replaced by a newer one), is stale: the run clears it, says
// so in the snapshot and goes on, and the newer rotation completes.
TEST_F(AgentTest, AStalePendingRotationIsClearedAndNeverBlocksTheNext) {
  definition_.credential_rotation_enabled = true;
  // Makes a rotation from the current credential to the given one. The device and the predecessor
  // match the agent's own, and every call draws a new rotation id, so two results count as
  // different rotations.
  auto material_for = [](const std::string& replacement) {
    protocol::CredentialRotationMaterial material;
    material.rotation_id = random_uuid4();
    material.device_id = "mac-1";
    material.predecessor_credential_id = kId;
    material.replacement_credential_id = replacement;
    material.replacement_secret = std::string(43, 'n');
    material.replacement_expires_at = kNow.plus_micros(86400'000'000LL);
    return material;
  };
  const protocol::CredentialRotationMaterial first =
      material_for("eeeeeeee-0123-4567-89ab-0123456789ab");
  appliance_->rotation =
      protocol::encrypt_rotation_material(first, kSecret, kNow.plus_micros(600'000'000)).to_json();
  // The rotation is recorded before the credential store is asked, so it is still pending in the
  // spool when the store's error ends the run.
  pair_store_->fail = true;
  EXPECT_THROW(run(), ValueError);
  ASSERT_TRUE(spool().pending_credential_rotation());
  pair_store_->fail = false;

  // The appliance cancelled it: nothing is offered any more.
  appliance_->rotation = nullptr;
  run();
  EXPECT_FALSE(spool().pending_credential_rotation());
  EXPECT_EQ(snapshot()["run_status"], "completed");
  // Names the rotation that was dropped, so the removal can be seen outside the agent although the
  // run counts as completed.
  EXPECT_EQ(snapshot()["stale_credential_rotation_cleared"], first.rotation_id);

  // Stale again, and this time a newer rotation is offered: it completes.
  appliance_->rotation =
      protocol::encrypt_rotation_material(first, kSecret, kNow.plus_micros(600'000'000)).to_json();
  pair_store_->fail = true;
  EXPECT_THROW(run(), ValueError);
  pair_store_->fail = false;
  const protocol::CredentialRotationMaterial second =
      material_for("dddddddd-0123-4567-89ab-0123456789ab");
  appliance_->rotation =
      protocol::encrypt_rotation_material(second, kSecret, kNow.plus_micros(600'000'000)).to_json();
  run();
  // A single run does both: it clears the first rotation and carries out the second, whose new id
  // is the last one given to the store.
  EXPECT_EQ(snapshot()["stale_credential_rotation_cleared"], first.rotation_id);
  EXPECT_EQ(pair_store_->replaced.back(), kId + ">" + second.replacement_credential_id);
  EXPECT_FALSE(spool().pending_credential_rotation());

  // The same rotation id with other credentials is no stale rotation but a
  // contradiction, and still stops the run.
  appliance_->rotation =
      protocol::encrypt_rotation_material(first, kSecret, kNow.plus_micros(600'000'000)).to_json();
  pair_store_->fail = true;
  EXPECT_THROW(run(), ValueError);
  pair_store_->fail = false;
  protocol::CredentialRotationMaterial contradiction =
      material_for("cccccccc-0123-4567-89ab-0123456789ab");
  // Reuses the id of the recorded rotation with a different replacement credential. The agent
  // cannot tell which of the two is right, so it must not treat the recorded one as stale.
  contradiction.rotation_id = first.rotation_id;
  appliance_->rotation =
      protocol::encrypt_rotation_material(contradiction, kSecret, kNow.plus_micros(600'000'000))
          .to_json();
  // The store no longer fails here, so the error comes from the agent's own check. Its type also
  // differs from the ValueError that the store throws.
  EXPECT_THROW(run(), CollectorError);
  EXPECT_EQ(snapshot()["failure_stage"], "credential_rotation");
}

TEST_F(AgentTest, RotationReplacesThePairAndResumesAfterAnInterruption) {
  definition_.credential_rotation_enabled = true;
  protocol::CredentialRotationMaterial material;
  material.rotation_id = random_uuid4();
  material.device_id = "mac-1";
  material.predecessor_credential_id = kId;
  material.replacement_credential_id = "ffffffff-0123-4567-89ab-0123456789ab";
  material.replacement_secret = std::string(43, 'n');
  material.replacement_expires_at = kNow.plus_micros(86400'000'000LL);
  appliance_->rotation =
      protocol::encrypt_rotation_material(material, kSecret, kNow.plus_micros(600'000'000))
          .to_json();

  // The keychain update fails: the run stops, the rotation stays recorded.
  pair_store_->fail = true;
  EXPECT_THROW(run(), ValueError);
  EXPECT_EQ(snapshot()["failure_stage"], "credential_rotation");
  ASSERT_TRUE(spool().pending_credential_rotation());

  // The keychain was updated but the acknowledgement never arrived: the next
  // run starts with the new pair and only acknowledges.
  pair_store_->fail = false;
  // Stands for a start after the keychain was updated: the agent signs in with the replacement
  // while the spool still lists the rotation as pending.
  credential_id_ = material.replacement_credential_id;
  // The lists are emptied so that their first entries belong to the next run.
  appliance_->calls.clear();
  appliance_->credentials.clear();
  run();
  EXPECT_EQ(appliance_->calls.front(), "POST /v1/agent/credential-rotation/ack");
  EXPECT_EQ(appliance_->credentials.front(), material.replacement_credential_id);
  EXPECT_FALSE(spool().pending_credential_rotation());

  // A fresh rotation from the old pair: replaced, acknowledged with the new one.
  credential_id_ = kId;
  appliance_->calls.clear();
  appliance_->credentials.clear();
  run();
  EXPECT_EQ(pair_store_->replaced.back(), kId + ">" + material.replacement_credential_id);
  // The request at index 0 is the poll that brought the offer. The acknowledgement follows
  // directly and already carries the new credential id, within the same run.
  EXPECT_EQ(appliance_->calls[1], "POST /v1/agent/credential-rotation/ack");
  EXPECT_EQ(appliance_->credentials[1], material.replacement_credential_id);
  // The remaining requests of the run also use the new pair, so the agent does not go back to the
  // old one after the exchange.
  EXPECT_EQ(appliance_->credentials.back(), material.replacement_credential_id);
}

TEST_F(AgentTest, NoSnapshotWithoutAPath) {
  definition_.status_snapshot_path.reset();
  // The missing controls file makes the run fail. Even then no status directory may appear,
  // because no snapshot path is set.
  definition_.controls_path = dir_.file("absent.yml");
  EXPECT_THROW(run(), OsError);
  EXPECT_NE(::access(dir_.file("status").c_str(), F_OK), 0);
}

TEST(AgentStatusSnapshotTest, Rules) {
  // Starts from a snapshot that passes, applies one change and returns the text of the refusal, or
  // an empty string when it is accepted. The first check below confirms that the starting point
  // itself is valid.
  auto message = [](const std::function<void(AgentStatusSnapshot&)>& change) {
    AgentStatusSnapshot s;
    s.generated_at = kNow;
    s.device_id = "mac-1";
    change(s);
    try {
      s.validate();
    } catch (const ValueError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(message([](auto&) {}), "");
  EXPECT_EQ(message([](auto& s) { s.run_status = "failed"; }),
            "failure_stage must be present exactly when the run failed");
  // The values are evaluated, total, failed, degraded, missing and not running. Here two controls
  // failed out of one.
  EXPECT_EQ(message([](auto& s) { s.controls = {true, 1, 2, 0, 0, 0}; }),
            "failed control count cannot exceed total control count");
  // One failed and two degraded make three, more than the two controls in total, although neither
  // count exceeds it alone.
  EXPECT_EQ(message([](auto& s) { s.controls = {true, 2, 1, 2, 0, 0}; }),
            "failed and degraded counts cannot exceed total control count");
  // One missing and one stopped make two, but just one control is reported as failed.
  EXPECT_EQ(message([](auto& s) { s.controls = {true, 2, 1, 0, 1, 1}; }),
            "missing and stopped counts cannot exceed failed control count");
  EXPECT_EQ(message([](auto& s) { s.controls = {false, 1, 0, 0, 0, 0}; }),
            "unevaluated control status must not contain counts");
  // The values are status, delivered, pending and the lower-bound flag. With 99 pending the count
  // is exact, because the report is cut off at 100.
  EXPECT_EQ(message([](auto& s) {
              s.delivery = {"backlogged", 0, 99, true};
            }),
            "pending lower bound is valid only at the reporting cap");
  EXPECT_EQ(message([](auto& s) {
              s.delivery = {"succeeded", 1, 1, false};
            }),
            "succeeded delivery cannot retain pending batches");
  EXPECT_EQ(message([](auto& s) {
              s.delivery = {"backlogged", 0, 0, false};
            }),
            "backlogged delivery requires a pending batch");
  EXPECT_EQ(message([](auto& s) {
              s.delivery = {"not_attempted", 1, 0, false};
            }),
            "unattempted delivery cannot report delivered batches");
  // The values are all collected events, Santa events and rejected lines. The Santa events are
  // part of the total, so two out of one cannot be right.
  EXPECT_EQ(message([](auto& s) {
              s.telemetry = {1, 2, 0};
            }),
            "Santa event count cannot exceed total collected events");
  EXPECT_EQ(message([](auto& s) {
              s.containment = {"isolated", std::nullopt};
            }),
            "only isolated containment must include an expiry");
  // Just over an upper limit on collected events. The test asks for a refusal and leaves its
  // wording open.
  EXPECT_NE(message([](auto& s) { s.telemetry = {10001, 0, 0}; }), "");
}

}  // namespace
}  // namespace varnholt::collector
