// The appliance served over real TLS: a hand-signed batch through curl, the
// replay and resend answers, detection in the background, the middleware's
// answers and the lifespan of the supervisor and the operation lock.
#include <functional>

#include <nlohmann/json.hpp>

#include "appliance/data/operation_lock.h"
#include "http_test_support.h"

namespace varnholt::appliance::testing {
namespace {

// The entries are in lower case because the fixture lower-cases an answer's header block before it
// is searched. An entry added with capitals, such as "includeSubDomains", would not be found.
const char* const kSecurityHeaders[] = {
    "x-content-type-options: nosniff",
    "x-frame-options: deny",
    "referrer-policy: no-referrer",
    "permissions-policy: camera=(), microphone=(), geolocation=()",
    "strict-transport-security: max-age=63072000; includesubdomains; preload",
    "cache-control: no-store",
    "content-security-policy: default-src 'none'; frame-ancestors 'none'; base-uri 'none'",
};

// Uses EXPECT rather than ASSERT, so one run names all the missing headers and prints the block
// that was received. The HTML pages send a policy with a nonce in place of the last entry, so
// their helper checks that policy itself.
void expect_security_headers(const HttpAnswer& answer) {
  for (const char* header : kSecurityHeaders) {
    EXPECT_TRUE(answer.has_header(header)) << header << "\n" << answer.headers;
  }
}

using ServedApplianceTest = ServedAppliance;

TEST_F(ServedApplianceTest, HandSignedBatchIsAcceptedReplayRefusedAndResendCountedAsDuplicates) {
  const std::string body = batch("evt", 3);
  auto signature = sign("POST", "/v1/ingest/events", body);
  // Signature, headers and body are built once and kept, so that the second call below can send
  // exactly the same signed request.
  auto request = joined(signed_headers(signature), body_arguments(body));

  HttpAnswer accepted = curl("POST", "/v1/ingest/events", request);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.body,
            R"({"accepted":3,"duplicates":0,"event_ids":["evt-0","evt-1","evt-2"]})");
  expect_security_headers(accepted);

  // The signature is still valid here, but its nonce was spent by the first call. The answer is
  // therefore a 409 about the request, not a count of duplicate events.
  HttpAnswer replayed = curl("POST", "/v1/ingest/events", request);
  EXPECT_EQ(replayed.status, 409);
  EXPECT_EQ(replayed.body, R"({"error":"collector request replayed"})");

  // post_signed signs the same body anew, so the request passes the replay check and the three
  // event ids are recognised instead. The answer is again 202, with nothing accepted and an empty
  // id list.
  HttpAnswer resent = post_signed("/v1/ingest/events", body);
  EXPECT_EQ(resent.status, 202);
  EXPECT_EQ(resent.body, R"({"accepted":0,"duplicates":3,"event_ids":[]})");
  EXPECT_EQ(count("events"), 3);
  // One nonce comes from the accepted request and one from the resent request. The refused replay
  // stores none, or the count would be 3.
  EXPECT_EQ(count("device_auth_nonces"), 2);
}

TEST_F(ServedApplianceTest, FailedControlEventBecomesAlertAndCaseWithinSeconds) {
  const std::string body =
      batch("ctl", 1, "endpoint_control_status",
            R"({"control":"santa","installed":true,"running":false,"status":"failed"})");
  // The clock starts before the batch is posted, so the ten seconds cover ingestion as well as
  // detection.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(post_signed("/v1/ingest/events", body).status, 202);
  std::string rule = "<none>";
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    rule = scalar("SELECT rule_id FROM alerts");
    // Waits for the link between case and alert as well as for the alert. Leaving as soon as the
    // alert appears could let the counts below run before the case is written.
    if (rule != "<none>" && count("case_alerts") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rule, "VH-CONTROL-001");
  EXPECT_EQ(count("cases"), 1);
  EXPECT_EQ(count("case_alerts"), 1);
  EXPECT_EQ(scalar("SELECT detector_version FROM alerts"), "varnholt-0.5.0");

  HttpAnswer health = curl("GET", "/health");
  ASSERT_EQ(health.status, 200);
  auto document = nlohmann::json::parse(health.body);
  EXPECT_EQ(document["status"], "ok");
  EXPECT_EQ(document["service"], "varnholt-standalone");
  EXPECT_EQ(document["version"], "0.5.0");
  EXPECT_EQ(document["worker"]["running"], true);
  EXPECT_TRUE(document["worker"]["last_error"].is_null());
  // The conversion to a string throws if the value is null, so this line also requires that the
  // worker has finished a cycle. The suffix checked next is the UTC offset.
  std::string cycle = document["worker"]["last_cycle_at"];
  EXPECT_TRUE(cycle.ends_with("+00:00")) << cycle;
}

// A browser that negotiated HTTP/2 would send ":authority" and no Host,
// which the host check refuses: TLS settles on HTTP/1.1 whatever is offered.
TEST_F(ServedApplianceTest, ClientsOfferingHttp2AreAnsweredInHttp11) {
  for (const char* option : {"--http2", "--http2-prior-knowledge"}) {
    HttpAnswer health = curl("GET", "/health", {option});
    EXPECT_EQ(health.status, 200) << option;
    // The version is read from the status line, in lower case like the rest of the header block. A
    // 200 alone would not show which protocol was settled on.
    EXPECT_TRUE(health.headers.starts_with("http/1.1 200")) << option << health.headers;
  }
}

TEST_F(ServedApplianceTest, MiddlewareAnswersCarrySecurityHeaders) {
  struct Case {
    std::string method, target;
    std::vector<std::string> extra;
    int status;
    std::string body;
  };
  // 9000 bytes is over the limit of the two account routes in the table, which answer 413. The
  // ingestion route takes the same body further, as the last request of this test shows.
  const std::string big(9000, 'x');
  // The host rows show that the port counts (9443 is refused) and that letter case does not
  // (LOCALHOST:8443 is accepted). The row with a foreign host and a huge content-length expects
  // 421, so the host refusal must win over anything said about size.
  const std::vector<Case> cases = {
      {"GET",
       "/health",
       {"-H", "Host: evil.example"},
       421,
       R"({"error":"This host is not an available entry point."})"},
      {"GET",
       "/health",
       {"-H", "Host: localhost:9443"},
       421,
       R"({"error":"This host is not an available entry point."})"},
      {"GET", "/health", {"-H", "Host: LOCALHOST:8443"}, 200, ""},
      {"POST",
       "/v1/ingest/events",
       {"-H", "Host: evil.example", "-H", "content-length: 99999999"},
       421,
       R"({"error":"This host is not an available entry point."})"},
      {"GET", "/no/such/route", {}, 404, R"({"error":"Not Found"})"},
      {"DELETE", "/health", {}, 405, R"({"error":"Method Not Allowed"})"},
      {"POST", "/v1/network/accounts", body_arguments(big), 413,
       R"({"error":"Account request is too large."})"},
      {"POST", "/v1/networks", body_arguments(big), 413,
       R"({"error":"Account request is too large."})"},
      {"GET", "/", {}, 307, ""},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = curl(c.method, c.target, c.extra);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << answer.body;
    // An empty body in the table means that the body is not compared, as for the health answer and
    // the redirect. It does not mean that the answer must be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.target;
    }
    // Runs for all rows, so refusals, unknown routes and the redirect must carry the same headers
    // as a successful answer.
    expect_security_headers(answer);
  }
  EXPECT_TRUE(curl("GET", "/").has_header("location: /admin"));
  // The same 9000 bytes to the ingestion route reach the ingestion service,
  // which authenticates before it reads the batch.
  HttpAnswer ingest = curl("POST", "/v1/ingest/events", body_arguments(big));
  EXPECT_EQ(ingest.status, 401);
  EXPECT_EQ(ingest.body, R"({"error":"collector authentication failed"})");
}

TEST_F(ServedApplianceTest, UntranslatedFailuresAreABare500AndHealthTurnsDegraded) {
  // A database file that is no longer private fails every connection.
  const fs::path database = config().settings.database_path;
  fs::permissions(database, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  // The batch is correctly signed, so the failure comes from opening the database. The client gets
  // only the generic text, with no path or cause in it.
  HttpAnswer failed = post_signed("/v1/ingest/events", batch("e", 1));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Internal Server Error"})");
  expect_security_headers(failed);

  nlohmann::json document;
  // The worker meets the bad permissions in its own cycle, not through the request above, so
  // health is polled up to 100 times with a pause of 100 ms, about ten seconds.
  for (int i = 0; i < 100; ++i) {
    document = nlohmann::json::parse(curl("GET", "/health").body);
    if (document["status"] == "degraded") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(document["status"], "degraded");
  EXPECT_TRUE(document["worker"]["last_error"].is_string());
  // A failing cycle is recorded in last_error but does not end the worker, so running stays true
  // while the status is degraded.
  EXPECT_EQ(document["worker"]["running"], true);
  // Replaces the whole mode instead of removing the two added bits, which leaves the file readable
  // and writable by its owner alone before the fixture is torn down.
  fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
}

TEST_F(ServedApplianceTest, StoppingTheServerStopsTheSupervisorAndCloseReleasesTheLock) {
  ASSERT_TRUE(runtime_->supervisor().status().running);
  server_->stop();
  EXPECT_FALSE(runtime_->supervisor().status().running);

  // A second lock object on the same database path plays the part of a restore, which needs the
  // lock exclusively.
  ApplianceOperationLock restore(config().settings.database_path);
  // The server and supervisor have stopped, yet the runtime still holds its share of the lock.
  // Only close() gives it up, so the same call succeeds two lines further on.
  EXPECT_THROW(restore.acquire_exclusive(), RestoreOfflineError);
  runtime_->close();
  EXPECT_NO_THROW(restore.acquire_exclusive());
  restore.release();
}

}  // namespace
}  // namespace varnholt::appliance::testing

namespace varnholt::appliance::testing {
namespace {

// A page: its own nonce on its one style and one script element, a policy
// that allows nothing else, and a fresh nonce per answer. `expected` are
// texts the page must hold exactly once.
void expect_page_with_own_nonce(const std::function<HttpAnswer()>& fetch,
                                const std::vector<std::string>& expected) {
  std::vector<std::string> nonces;
  // Two fetches are needed to compare nonces. A failed ASSERT returns from this helper, so the
  // comparison at the end is reached only with both entries filled.
  for (int i = 0; i < 2; ++i) {
    HttpAnswer page = fetch();
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.has_header("content-type: text/html; charset=utf-8")) << page.headers;
    size_t at = page.headers.find("content-security-policy: ");
    ASSERT_NE(at, std::string::npos);
    // Cuts the policy at the carriage return that ends its header line, so the comparison below
    // covers the full value and nothing after it.
    std::string policy = page.headers.substr(at, page.headers.find('\r', at) - at);
    size_t start = policy.find("'nonce-");
    ASSERT_NE(start, std::string::npos);
    // The marker 'nonce- with its opening quote is 7 characters long, and the nonce is the 32
    // characters after it.
    std::string nonce = policy.substr(start + 7, 32);
    // Rebuilding the whole policy from the one nonce proves that style and script share it and
    // that no further source is allowed. A nonce longer than 32 characters would also fail here,
    // since the closing quote would be out of place.
    EXPECT_EQ(policy, "content-security-policy: default-src 'none'; style-src 'nonce-" + nonce +
                          "'; script-src 'nonce-" + nonce +
                          "'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                          "form-action 'self'");
    // The answer's header was lower-cased by the fixture; the body was not.
    std::string body = page.body;
    size_t body_nonce = body.find("nonce=\"");
    ASSERT_NE(body_nonce, std::string::npos);
    nonce = body.substr(body_nonce + 7, 32);
    // The body keeps the nonce's real letter case while the header copy is in lower case, so the
    // two can only be compared after lowering this one.
    EXPECT_EQ(lower(nonce), policy.substr(start + 7, 32));
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(
        nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    auto occurrences = [&](const std::string& needle) {
      size_t n = 0;
      for (size_t p = body.find(needle); p != std::string::npos; p = body.find(needle, p + 1)) ++n;
      return n;
    };
    // These four counts work together: one style and one script in total, and one of each with the
    // exact nonce, so no element without a nonce can be hidden in the page.
    EXPECT_EQ(occurrences("<style"), 1u);
    EXPECT_EQ(occurrences("<script"), 1u);
    EXPECT_EQ(occurrences("<style nonce=\"" + nonce + "\">"), 1u);
    EXPECT_EQ(occurrences("<script type=\"module\" nonce=\"" + nonce + "\">"), 1u);
    EXPECT_EQ(occurrences("@VARNHOLT_"), 0u) << "every marker is filled";
    // A nonce covers elements, not attributes, so the browser would block inline handlers and
    // style attributes under this policy.
    EXPECT_EQ(occurrences(" onclick="), 0u);
    EXPECT_EQ(occurrences(" style=\""), 0u);
    for (const std::string& text : expected) EXPECT_EQ(occurrences(text), 1u) << text;
    EXPECT_EQ(occurrences("src=\"http"), 0u);
    EXPECT_EQ(occurrences("href=\"http"), 0u);
    // Server values reach the document as text only: no markup sinks.
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "eval(", "new Function"}) {
      EXPECT_EQ(occurrences(sink), 0u) << sink;
    }
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ServedApplianceTest, DashboardPageCarriesOnlyItsOwnNonceAndChangesItPerAnswer) {
  // The two constants must appear exactly once with these values, which ties the test to the text
  // of the served script as well as to its policy.
  expect_page_with_own_nonce([this] { return curl("GET", "/admin"); },
                             {"const NETWORK_SUPPORT = true;", "const NETWORK_CONSOLE = true;"});
}

// The console is served whether or not the appliance has networks.
TEST_F(ServedApplianceTest, ConsolePageCarriesOnlyItsOwnNonceAndChangesItPerAnswer) {
  expect_page_with_own_nonce([this] { return curl("GET", "/console"); },
                             {"<title>Varnholt network console</title>",
                              "const NETWORK_STORAGE_KEY = 'varnholt-network';"});
}

}  // namespace
}  // namespace varnholt::appliance::testing
