/*
 * Checks domain normalisation, the client's reading of breach and stealer-log answers, and the
 * turning of exposure records into stored events and alerts. An in-memory transport serves canned
 * answers by path and notes each request, so a test can compare both the records returned and what
 * was asked for. A failure is compared by its exact message, which makes the wording part of what
 * is pinned here. The service test starts from a hand-built record and an in-memory store, so it
 * does not depend on the client.
 */
#include "exposure/hibp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/digest.h"
#include "base/error.h"

namespace varnholt::exposure {
namespace {

// Has 32 digits and mixes lower and upper case on purpose, so a check that took only one case
// would refuse it.
const char* kKey = "0123456789abcdefABCDEF0123456789";

// Answers each path from a table and remembers what was asked.
class FakeTransport : public HibpTransport {
 public:
  std::map<std::string, HibpResponse> answers;
  std::vector<std::string> paths;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  bool fail_stealer = false;

  HibpResponse get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& h,
                   double timeout_seconds) override {
    // Checked on every request, so each test that reaches the transport also pins the ten-second
    // limit.
    EXPECT_EQ(timeout_seconds, 10.0);
    paths.push_back(path);
    headers.push_back(h);
    // Thrown after the path and headers are noted, so a failed request still shows in the record.
    if (fail_stealer && path.find("stealer") != std::string::npos) throw OsError("HIBP transport failed: timed out");
    auto it = answers.find(path);
    // A path without an entry answers 404, which the client takes as no exposures. A mistyped path
    // in a test therefore shows up as missing records, not as an error.
    return it == answers.end() ? HibpResponse{404, ""} : it->second;
  }
};

HibpClient client(const std::shared_ptr<FakeTransport>& transport) {
  return HibpClient(SecretBuffer(std::string_view(kKey)), transport);
}

// Turns the outcome into a string, so one table column can hold both refusals and the "(no error)"
// of a success.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(HibpClient, RequiresA32DigitHexKey) {
  auto transport = std::make_shared<FakeTransport>();
  // Besides the empty key, these are 31 digits, 33 digits, and 32 characters ending in g, which is
  // not a hexadecimal digit.
  for (std::string key : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789abcdef0123456789abcdeg"}) {
    EXPECT_EQ(error_of([&] { HibpClient(SecretBuffer(std::string_view(key)), transport); }),
              "HIBP API key must be a 32-character hexadecimal value");
  }
  EXPECT_NO_THROW(client(transport));
}

TEST(HibpClient, NormalisesAndChecksTheDomain) {
  // An empty second member marks a name that must be refused. The long rows sit on both sides of
  // two limits. A label may have 63 characters but not 64. A whole name may have 253 but not 254:
  // three labels of 62 with their dots make 189, and 60 more plus ".com" gives 253, while 61 gives
  // 254.
  const std::pair<std::string, std::string> cases[] = {
      {"  Example.COM.. ", "example.com"},
      {"mail.example-corp.co", "mail.example-corp.co"},
      {"localhost", ""},
      {"a.b", ""},
      {"-bad.example.com", ""},
      {"bad-.example.com", ""},
      {"ex_ample.com", ""},
      {"example.c0m", ""},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {std::string(64, 'a') + ".com", ""},
      {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(61, 'd') + ".com",
       ""},  // 254 characters
      {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(60, 'd') + ".com",
       std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(60, 'd') + ".com"},
      {"bücher.de", ""},
  };
  for (const auto& [input, expected] : cases) {
    if (expected.empty()) {
      // The message is the same for each refusal, so the input is printed to tell which row
      // failed.
      EXPECT_EQ(error_of([&] { normalize_monitored_domain(input); }), "domain must be a valid DNS name") << input;
    } else {
      EXPECT_EQ(normalize_monitored_domain(input), expected);
    }
  }
}

TEST(HibpClient, BuildsRecordsWithDigestsAndSortsBreachFirst) {
  auto transport = std::make_shared<FakeTransport>();
  // The second Adobe has a leading space. It is trimmed in the source name, yet the two entries
  // stay separate records with different IDs, so this answer yields three records.
  transport->answers["/api/v3/breacheddomain/example.com"] = {200, R"({"Alice":["Adobe"," Adobe"],"alice":["Zynga"]})"};
  transport->answers["/api/v3/stealerlogsbyemaildomain/example.com"] = {200, R"({"bob":["netflix.com"]})"};
  // The answers are keyed by the normalised name. If the spaces, capitals or final dot reached the
  // path, both requests would get 404 and no record would come back.
  auto records = client(transport).scan_verified_domain(" EXAMPLE.com.", true);
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(records.size(), 4u);
  const std::string alice = sha256_hex("alice@example.com");
  EXPECT_EQ(records[0].identity_sha256, alice);
  EXPECT_EQ(records[0].source_name, "Adobe");
  EXPECT_EQ(records[1].source_name, "Adobe");
  EXPECT_NE(records[0].exposure_id, records[1].exposure_id);
  EXPECT_EQ(records[2].source_name, "Zynga");
  EXPECT_EQ(records[2].identity_sha256, alice);  // aliases differing in case are one identity
  EXPECT_EQ(records[3].kind, ExposureKind::INFOSTEALER);
  // The ID is the first 24 hex digits of a digest over kind, identity digest and source, so
  // scanning the same exposure again gives the same ID.
  EXPECT_EQ(records[3].exposure_id, sha256_hex("infostealer:" + sha256_hex("bob@example.com") + ":netflix.com").substr(0, 24));
  for (const auto& r : records) EXPECT_EQ(r.monitored_domain, "example.com");

  EXPECT_EQ(transport->paths, (std::vector<std::string>{"/api/v3/breacheddomain/example.com",
                                                        "/api/v3/stealerlogsbyemaildomain/example.com"}));
  // Vectors compare in order, so the sequence and the lower-case names of the headers are pinned
  // too.
  EXPECT_EQ(transport->headers[0], (std::vector<std::pair<std::string, std::string>>{
                                       {"accept", "application/json"}, {"hibp-api-key", kKey},
                                       {"user-agent", "Varnholt-Security/0.2"}}));
}

TEST(HibpClient, AnswersOutsideTheContractAreErrors) {
  // The 404 row carries a body that is not JSON and still succeeds, so the status must be looked
  // at before the body is parsed. The \xff row is well-formed except for a byte that is not UTF-8,
  // and the row of two spaces is empty once trimmed.
  const std::pair<HibpResponse, std::string> cases[] = {
      {{404, "ignored"}, "(no error)"},
      {{500, ""}, "HIBP request failed with HTTP 500"},
      {{401, "{}"}, "HIBP request failed with HTTP 401"},
      {{200, "{not json"}, "HIBP returned malformed JSON"},
      {{200, "{\"a\":[\"\xff\"]}"}, "HIBP returned malformed JSON"},
      {{200, "[]"}, "HIBP alias response must be an object"},
      {{200, R"({"a":"Adobe"})"}, "HIBP alias response has an invalid shape"},
      {{200, R"({"a":["  "]})"}, "HIBP exposure source must be a non-empty string"},
      {{200, R"({"a":[7]})"}, "HIBP exposure source must be a non-empty string"},
  };
  for (const auto& [response, expected] : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answers["/api/v3/breacheddomain/example.com"] = response;
    EXPECT_EQ(error_of([&] { client(transport).scan_verified_domain("example.com", false); }), expected);
  }
}

TEST(HibpClient, TenThousandRecordsPerRequestAndNoMore) {
  // The last accepted count and the first refused one.
  for (size_t count : {10000u, 10001u}) {
    std::string body = "{\"a\":[";
    // Each entry but the first brings its own comma, so three entries would give "s0","s1","s2"
    // with no trailing comma to spoil the JSON.
    for (size_t i = 0; i < count; ++i) body += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    body += "]}";
    auto transport = std::make_shared<FakeTransport>();
    transport->answers["/api/v3/breacheddomain/example.com"] = {200, body};
    std::string error = error_of([&] { client(transport).scan_verified_domain("example.com", false); });
    EXPECT_EQ(error, count == 10000 ? "(no error)" : "HIBP response exceeds the 10,000-record safety limit");
  }
}

TEST(HibpClient, FailedStealerRequestDiscardsBreachRecords) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answers["/api/v3/breacheddomain/example.com"] = {200, R"({"a":["Adobe"]})"};
  // The breach request still succeeds. Returning its records alone would look like a domain
  // without stealer-log entries, so the whole scan has to throw.
  transport->fail_stealer = true;
  EXPECT_THROW(client(transport).scan_verified_domain("example.com", true), OsError);
}

class MemoryStore : public model::EventAlertStore {
 public:
  // Mutable because the interface's save methods are const.
  mutable std::vector<model::SecurityEvent> events;
  mutable std::vector<model::DetectionAlert> alerts;
  void save_event(const model::SecurityEvent& e) const override { events.push_back(e); }
  void save_alerts(const std::vector<model::DetectionAlert>& a) const override {
    alerts.insert(alerts.end(), a.begin(), a.end());
  }
};

TEST(ExposureService, StoresAnEventAndAnAlertPerRecord) {
  ExposureRecord record;
  record.identity_sha256 = sha256_hex("alice@example.com");
  record.exposure_id = sha256_hex("x").substr(0, 24);
  record.monitored_domain = "example.com";
  record.source_name = "Adobe";
  record.kind = ExposureKind::INFOSTEALER;
  MemoryStore store;
  auto result = ExposureService(store).process({record});
  EXPECT_EQ(result.exposures_processed, 1);
  ASSERT_EQ(store.events.size(), 1u);
  EXPECT_EQ(store.events[0].event_type, "external_infostealer_exposure");
  // The actor carries only the first 12 hex digits of the identity digest.
  EXPECT_EQ(store.events[0].actor, "identity:" + record.identity_sha256.substr(0, 12));
  EXPECT_EQ(store.events[0].target, "example.com");
  ASSERT_EQ(result.alerts.size(), 1u);
  const auto& alert = result.alerts[0];
  EXPECT_EQ(alert.rule_id, "VH-EXPOSURE-002");
  EXPECT_EQ(alert.severity, model::Severity::HIGH);
  // Derived from rule and exposure alone, so the same exposure under the same rule has the same
  // alert ID.
  EXPECT_EQ(alert.alert_id, sha256_hex("VH-EXPOSURE-002:" + record.exposure_id).substr(0, 20));
  EXPECT_EQ(alert.reasons, (std::vector<std::string>{"infostealer exposure reported by Have I Been Pwned",
                                                     "Adobe includes an account on example.com",
                                                     "account alias retained only as a SHA-256 digest"}));
  EXPECT_EQ(alert.tags, (std::vector<std::string>{"exposure-intelligence", "infostealer", "credential-risk"}));
  // The alert must reach the store as well as the returned result.
  EXPECT_EQ(store.alerts.size(), 1u);
}

}  // namespace
}  // namespace varnholt::exposure
