// Every collector route against malformed input: the fixed answer, nothing
// stored, and a nonce consumed only where authentication ran.
#include "http_test_support.h"

namespace varnholt::appliance::testing {
namespace {

using BadInputTest = ServedAppliance;

// These texts are compared with the whole response body, so a change of one character in the
// server's wording fails the cases that use them.
constexpr const char* kValidation = R"({"error":"Check the required fields and their format."})";
constexpr const char* kAuthFailed = R"({"error":"collector authentication failed"})";
constexpr const char* kIngestFailed = R"({"error":"collector ingestion failed"})";
constexpr const char* kNoAction = R"({"error":"response action is unavailable"})";
constexpr const char* kEnrollFailed = R"({"error":"device enrollment failed"})";

// The id has the form of a UUID, so a well-formed signed record gets through validation and
// authentication and ends in the 404 of kNoAction.
const std::string kResultPath = "/v1/agent/actions/0b6c2a1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b/result";

TEST_F(BadInputTest, CollectorRoutesAnswerBadInputWithTheirFixedTexts) {
  // Shared by the cases that break one thing around a good body. The lambdas hold it by reference
  // and run in the loop below, so it must outlive the table, and those that alter the body work on
  // a copy.
  const std::string good_batch = batch("ok", 1);
  // The loop calls send, so a request is signed only after the counters have been read.
  // nonces_consumed is the growth of device_auth_nonces: 0 with 401, 413 or 422, and 1 with 200,
  // 202, 403 or 404. A 400 from ingestion gives 1 when the signed body was malformed and 0 when
  // its size stopped it first.
  struct Case {
    std::string name;
    std::function<HttpAnswer()> send;
    int status;
    std::string body;
    int64_t nonces_consumed;
  };
  const std::vector<Case> cases = {
      // The ingestion body is raw bytes: its declared type is not read.
      {"ingest, text/plain",
       [&] { return post_signed("/v1/ingest/events", batch("plain", 1), "text/plain"); }, 202,
       R"({"accepted":1,"duplicates":0,"event_ids":["plain-0"]})", 1},
      {"ingest, malformed JSON", [&] { return post_signed("/v1/ingest/events", R"({"events":[)"); },
       400, kIngestFailed, 1},
      {"ingest, unknown member",
       [&] { return post_signed("/v1/ingest/events", R"({"events":[],"x":1})"); }, 400,
       kIngestFailed, 1},
      {"ingest, event of another device",
       [&] {
         // The device id is swapped before signing, so the signature matches the bytes sent. The
         // request therefore passes authentication, spends its nonce and fails with 403 at the
         // device binding instead of 401.
         std::string body = good_batch;
         body.replace(body.find("mac-1"), 5, "mac-2");
         return post_signed("/v1/ingest/events", body);
       },
       403, R"({"error":"collector device binding failed"})", 1},
      {"ingest, no signature headers",
       [&] { return curl("POST", "/v1/ingest/events", body_arguments(good_batch)); }, 401,
       kAuthFailed, 0},
      {"ingest, one header missing",
       [&] {
         auto s = sign("POST", "/v1/ingest/events", good_batch);
         auto headers = signed_headers(s);
         // The list holds curl arguments, a -H and its value for each header, so six entries keep
         // three headers and drop the last pair.
         headers.resize(6);  // no signature
         return curl("POST", "/v1/ingest/events", joined(headers, body_arguments(good_batch)));
       },
       401, kAuthFailed, 0},
      {"ingest, doubled signature header",
       [&] {
         auto s = sign("POST", "/v1/ingest/events", good_batch);
         // The second copy carries the same correct value as the first. The refusal thus comes
         // from the repetition and not from a mismatch.
         auto headers = joined(signed_headers(s), {"-H", "x-varnholt-signature: " + s.signature});
         return curl("POST", "/v1/ingest/events", joined(headers, body_arguments(good_batch)));
       },
       401, kAuthFailed, 0},
      {"ingest, body differs from what was signed",
       [&] {
         // Signing has to come before the change, otherwise the signature would cover the altered
         // bytes. The replacement also has five letters, so the body keeps its length and stays
         // valid JSON, and only the signature check can notice it.
         auto s = sign("POST", "/v1/ingest/events", good_batch);
         std::string altered = good_batch;
         altered.replace(altered.find("alice"), 5, "alicf");
         return curl("POST", "/v1/ingest/events",
                     joined(signed_headers(s), body_arguments(altered)));
       },
       401, kAuthFailed, 0},
      {"ingest, declared length over the limit",
       [&] {
         // One byte is sent under a declared length of 8000001. The request is unsigned and still
         // gets 400, not 401, which shows that the size is checked before authentication. The
         // ten-second limit ends curl if the server waits for the missing bytes.
         return curl("POST", "/v1/ingest/events",
                     {"-H", "content-length: 8000001", "--data-binary", "x", "--max-time", "10"});
       },
       400, kIngestFailed, 0},
      {"ingest, streamed body over the limit",
       [&] {
         fs::path big = dir() / "big.json";
         // The temporary stream is destroyed at the end of this statement, which flushes and
         // closes the file before curl reads it. With chunked encoding no length is announced, so
         // the server has to count the bytes as they arrive.
         std::ofstream(big, std::ios::binary) << std::string(8'000'001, ' ');
         return curl("POST", "/v1/ingest/events",
                     {"-H", "transfer-encoding: chunked", "--data-binary", "@" + big.string()});
       },
       400, kIngestFailed, 0},
      {"result, wrong content type",
       [&] {
         // The JSON is acceptable and the request is signed, yet no nonce is spent: this route
         // validates type and body before it authenticates. Ingestion works the other way round,
         // where malformed signed JSON costs a nonce.
         return post_signed(kResultPath, R"({"status":"failed","summary":"x"})", "text/plain");
       },
       422, kValidation, 0},
      {"result, malformed JSON", [&] { return post_signed(kResultPath, R"({"status":)"); }, 422,
       kValidation, 0},
      {"result, unknown member",
       [&] { return post_signed(kResultPath, R"({"status":"failed","summary":"x","extra":1})"); },
       422, kValidation, 0},
      {"result, 21 evidence items",
       [&] {
         std::string items;
         // The comma goes before each item but the first, giving "e","e" and so on up to 21 items,
         // so the array is well formed and only its size is wrong.
         for (int i = 0; i < 21; ++i) items += std::string(i ? "," : "") + "\"e\"";
         return post_signed(kResultPath,
                            R"({"status":"failed","summary":"x","evidence":[)" + items + "]}");
       },
       422, kValidation, 0},
      {"result, valid record",
       [&] { return post_signed(kResultPath, R"({"status":"succeeded","summary":"done"})"); }, 404,
       kNoAction, 1},
      {"result, body over the default limit",
       [&] { return post_signed(kResultPath, std::string(1024 * 1024 + 1, ' ')); }, 413,
       R"({"error":"Request body is too large."})", 0},
      {"action poll without device_id", [&] { return curl("GET", "/v1/agent/actions"); }, 422,
       kValidation, 0},
      {"action poll, unsigned", [&] { return curl("GET", "/v1/agent/actions?device_id=mac-1"); },
       401, R"({"error":"collector authentication failed"})", 0},
      {"rotation poll without device_id",
       [&] { return curl("GET", "/v1/agent/credential-rotation"); }, 422, kValidation, 0},
      {"rotation poll, unsigned",
       [&] { return curl("GET", "/v1/agent/credential-rotation?device_id=mac-1"); }, 401,
       R"({"error":"collector authentication failed"})", 0},
      {"rotation acknowledgement with no rotation",
       [&] { return post_signed("/v1/agent/credential-rotation/ack", "{}"); }, 200,
       R"({"rotation_id":null,"status":"none","changed":false})", 1},
      {"enroll, wrong content type",
       [&] {
         // Enrollment is sent without signature headers, so no nonce can be spent. The token of 43
         // letters is well formed: with the right content type the same claim gets 409 in the next
         // test.
         return curl(
             "POST", "/v1/devices/enroll",
             body_arguments(R"({"token":")" + std::string(43, 'a') +
                                R"(","device_id":"mac-9","display_name":"Mac","platform":"macos"})",
                            "text/plain"));
       },
       422, kValidation, 0},
      {"enroll, platform in the wrong case",
       [&] {
         // Apart from "macOS" this equals the claim of the next test, which passes validation, so
         // the 422 here is due to the capital letters alone.
         return curl(
             "POST", "/v1/devices/enroll",
             body_arguments(R"({"token":")" + std::string(43, 'a') +
                            R"(","device_id":"mac-9","display_name":"Mac","platform":"macOS"})"));
       },
       422, kValidation, 0},
      {"enroll, malformed JSON",
       [&] { return curl("POST", "/v1/devices/enroll", body_arguments("{")); }, 422, kValidation,
       0},
  };
  for (const auto& c : cases) {
    // The counters are read anew for each case because all cases share one server and database,
    // and earlier ones have already left nonces and an event behind.
    int64_t nonces = count("device_auth_nonces");
    int64_t events = count("events");
    HttpAnswer answer = c.send();
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(count("device_auth_nonces") - nonces, c.nonces_consumed) << c.name;
    // Only the text/plain batch is answered with 202 and may add an event. The acknowledgement's
    // 200 is held to the unchanged count as well.
    if (c.status != 202) {
      EXPECT_EQ(count("events"), events) << c.name;
    }
    // Looks for SQL text that an error message might have carried into the answer.
    EXPECT_EQ(answer.body.find("SELECT"), std::string::npos) << c.name;
  }
}

TEST_F(BadInputTest, EnrollmentClaimsSpendTheirPublicBudget) {
  const std::string claim = R"({"token":")" + std::string(43, 'a') +
                            R"(","device_id":"mac-9","display_name":"Mac","platform":"macos"})";
  // Refused claims count against the budget too: attempts 1 to 10 get 409 and the eleventh gets
  // 429. ASSERT stops at the first other status, since the later counts would then mean nothing.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    HttpAnswer answer = curl("POST", "/v1/devices/enroll", body_arguments(claim));
    ASSERT_EQ(answer.status, 409) << attempt;
    EXPECT_EQ(answer.body, kEnrollFailed);
  }
  HttpAnswer refused = curl("POST", "/v1/devices/enroll", body_arguments(claim));
  EXPECT_EQ(refused.status, 429);
  // Only the start is compared because the rest of the sentence states a waiting time that varies.
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"Too many attempts. Try again in )"))
      << refused.body;
  EXPECT_TRUE(refused.has_header("retry-after: ")) << refused.headers;
  // Another device id from the same address has its own budget.
  std::string other = claim;
  other.replace(other.find("mac-9"), 5, "mac-8");
  EXPECT_EQ(curl("POST", "/v1/devices/enroll", body_arguments(other)).status, 409);
}

// The per-account budget of passkey sign-in counts the account, not the
// spelling: padding or capitals never open a fresh bucket for the address
// that sign-in itself would look up.
TEST_F(BadInputTest, SignInOptionsBudgetKeysOnTheNormalisedAccount) {
  const std::vector<std::string> spellings = {"ada@example.org", " ada@example.org",
                                              "ADA@Example.org", "ada@example.org  ",
                                              "\tAda@example.ORG"};
  auto ask = [&](const std::string& slug, const std::string& email) {
    Json body = {{"tenant_slug", slug}, {"email", email}};
    return curl("POST", "/v1/auth/login/options",
                joined({"-H", "origin: https://localhost:8443"}, body_arguments(body.dump())));
  };
  // Five spellings and two slugs give ten pairs, and ten attempts cover each pair once. Attempt 0
  // sends spelling 0 with "acme" and attempt 5 sends it with " ACME", because 5 is odd.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string slug = attempt % 2 == 0 ? "acme" : " ACME";
    HttpAnswer answer = ask(slug, spellings[static_cast<size_t>(attempt) % spellings.size()]);
    ASSERT_NE(answer.status, 429) << attempt << ": " << answer.body;
  }
  EXPECT_EQ(ask("acme", " ada@example.org").status, 429);
  // Neither "Acme" nor the address in full capitals was sent before, yet the request meets the
  // spent budget.
  EXPECT_EQ(ask("Acme", "ADA@EXAMPLE.ORG").status, 429);
  EXPECT_NE(ask("acme", "bob@example.org").status, 429);  // another account, its own budget
}

}  // namespace
}  // namespace varnholt::appliance::testing
