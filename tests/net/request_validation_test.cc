/*
 * Checks record validation by parsing JSON text against one sample rule set and comparing the
 * result, or the error text, character for character. The rule set mixes required, optional,
 * defaulted and nullable members, so one record can show how they differ. The first test parses a
 * good record directly; the second sends a table of bodies through problems, which turns a thrown
 * ValueError into a string and returns an empty one on success.
 */
#include "net/request_validation.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace varnholt::net {
namespace {

// Builds the rules once, on first use, and hands out the same object after that. Rule order
// matters: filled records and lists of failures both follow it.
const RecordRules& enrollment_claim() {
  static const RecordRules rules(
      "EnrollmentClaimInput",
      {
          FieldRule::text("token", 32, 128),
          FieldRule::text("device_id", 1, 128).characters("._:-"),
          FieldRule::text("display_name", 1, 100),
          FieldRule::text("platform", 0, std::nullopt).values({"macos"}),
          FieldRule::boolean("include_account_context").optional(false),
          FieldRule::text_list("evidence", 2).items(1, 3).optional(Json::array()),
          FieldRule::integer("count", 0, 10).optional(),
          FieldRule::text("note", 1, 5).optional().or_null(),
      });
  return rules;
}

// Only ValueError is caught, so another exception type fails the test instead of passing as a
// validation message.
std::string problems(const std::string& body) {
  try {
    enrollment_claim().parse(body);
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

TEST(RecordRules, AcceptsAValidRecordAndFillsDefaultsInRuleOrder) {
  std::string token(32, 't');
  Json record = enrollment_claim().parse(R"({"platform":"macos","display_name":"Café ☕",)"
                                         R"("device_id":"mac-1.a_b:c","token":")" +
                                         token + R"(","note":null})");
  // Input order differs from rule order, and the output follows the rules. Absent members with a
  // default are added, the explicit null of note is kept, and count, optional with no default,
  // stays out.
  EXPECT_EQ(compact_json(record),
            R"({"token":")" + token +
                R"(","device_id":"mac-1.a_b:c","display_name":"Café ☕","platform":"macos",)"
                R"("include_account_context":false,"evidence":[],"note":null})");
}

TEST(RecordRules, NamesEveryFailingMember) {
  const std::string token = "\"token\":\"" + std::string(32, 't') + "\"";
  const std::string base = token + R"(,"device_id":"d","display_name":"n","platform":"macos")";
  struct Case {
    std::string body;
    // Empty means the body parses. Lengths count characters, not bytes: five é take 10 bytes in
    // UTF-8 and still fit the limit of 5 on note, while six do not.
    std::string message;
  } cases[] = {
      {"{" + base + R"(,"extra":1})", "invalid EnrollmentClaimInput: extra: unknown member"},
      {R"({"device_id":"d","display_name":"n","platform":"macos"})",
       "invalid EnrollmentClaimInput: token: field required"},
      {"{" + base + R"(,"include_account_context":1})",
       "invalid EnrollmentClaimInput: include_account_context: must be a boolean"},
      {"{" + base + R"(,"count":1.0})", "invalid EnrollmentClaimInput: count: must be an integer"},
      {"{" + base + R"(,"count":"1"})", "invalid EnrollmentClaimInput: count: must be an integer"},
      {"{" + base + R"(,"count":11})", "invalid EnrollmentClaimInput: count: must be at most 10"},
      {"{" + base + R"(,"note":"ééééé"})", ""},
      {"{" + base + R"(,"note":"éééééé"})",
       "invalid EnrollmentClaimInput: note: must be at most 5 characters"},
      {"{" + base + R"(,"evidence":["a","b","c"]})",
       "invalid EnrollmentClaimInput: evidence: must have at most 2 items"},
      {"{" + base + R"(,"evidence":["abcd"]})",
       "invalid EnrollmentClaimInput: evidence: item 0 must be at most 3 characters"},
      {"{" + base + R"(,"evidence":[1]})",
       "invalid EnrollmentClaimInput: evidence: must be a list of strings"},
      {R"({"token":"short","device_id":"d/1","display_name":"","platform":"macOS"})",
       "invalid EnrollmentClaimInput: token: must be at least 32 characters; device_id: contains "
       "a character that is not permitted; display_name: must be at least 1 characters; "
       "platform: must be one of the permitted values"},
      {"{" + base + R"(,"display_name":null})", ""},  // duplicate key: the last one wins
      {"[]", "invalid EnrollmentClaimInput: (record): must be a JSON object"},
      {"{", "invalid EnrollmentClaimInput: (body): must be a JSON document"},
      {"{\"token\":\"\xff\"}", "invalid EnrollmentClaimInput: (body): must be a JSON document"},
  };
  for (const auto& c : cases) {
    if (c.body.find("\"display_name\":null") != std::string::npos) {
      // The duplicate key is compared here, not through the table: null replaces the earlier "n",
      // and display_name does not accept null.
      EXPECT_EQ(problems(c.body), "invalid EnrollmentClaimInput: display_name: must be a string");
      continue;
    }
    EXPECT_EQ(problems(c.body), c.message) << c.body;
  }
}

}  // namespace
}  // namespace varnholt::net
