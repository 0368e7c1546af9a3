/*
 * Checks how a collector definition is read from YAML, validated and written back as JSON. Inline
 * cases go through from_yaml(), which parses the text and hands the result to
 * CollectorDefinition::from_json(); the file loader is tested separately with real files in a
 * scratch directory. Refusals in the table are matched by substring, usually the offending field's
 * name, so the rest of their wording is free to change. The host rules are also tested directly
 * through is_valid_api_host().
 */
#include "collector/definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/yaml.h"
#include "collector_test_support.h"

namespace varnholt::collector {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDirectory;

CollectorDefinition from_yaml(const std::string& text) {
  return CollectorDefinition::from_json(load_yaml(text, "collector.yml"));
}

// Returns "" when the document is accepted. That contains none of the expected substrings, so a
// missing refusal fails the HasSubstr check.
std::string message_of(const std::string& yaml) {
  try {
    from_yaml(yaml);
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

TEST(CollectorDefinitionTest, MinimalDocumentTakesEveryDefault) {
  // These two are the only keys given. The values below are what an existing configuration gets
  // for the keys it omits, so changing one changes the behaviour of such files.
  CollectorDefinition d = from_yaml("api_host: appliance.example.com\ndevice_id: mac-1\n");
  EXPECT_EQ(d.api_host, "appliance.example.com");
  EXPECT_EQ(d.api_port, 443);
  EXPECT_EQ(d.controls_path, "config/agents.yml");
  EXPECT_EQ(d.spool_path, "varnholt-agent-spool.db");
  EXPECT_FALSE(d.status_snapshot_path.has_value());
  EXPECT_FALSE(d.santa.enabled);
  EXPECT_EQ(d.credential_source, CredentialSource::kEnvironment);
  EXPECT_TRUE(d.access_proxy_required);
  EXPECT_TRUE(d.action_polling_enabled);
  EXPECT_FALSE(d.credential_rotation_enabled);
  EXPECT_EQ(d.control_snapshot_interval_seconds, 3600);
  EXPECT_EQ(d.delivery_flush_batch_limit, 10);
  EXPECT_EQ(d.retry_backoff_initial_seconds, 60);
  EXPECT_EQ(d.retry_backoff_max_seconds, 3600);
  EXPECT_DOUBLE_EQ(d.retry_backoff_jitter_ratio, 0.2);
  EXPECT_FALSE(d.response_adapter_enabled);
  EXPECT_EQ(d.response_state_path, "/Library/Application Support/Varnholt/response/pf-state.json");
  EXPECT_EQ(d.keychain_service, "com.varnholt.collector");
}

TEST(CollectorDefinitionTest, EveryFieldReadsAndRoundTripsInOrder) {
  // Several values sit on an accepted limit whose neighbour is refused in the next test: interval
  // 60 against 59, and batch limit 100 against 101. Equal initial and maximum backoff, 5 and 5, is
  // allowed. The unquoted "no" must read as boolean false.
  const std::string yaml =
      "api_host: localhost\napi_port: 8443\ndevice_id: 'mac:7_a.b-c'\ncontrols_path: a.yml\n"
      "spool_path: s.db\nstatus_snapshot_path: /tmp/status.json\n"
      "santa: {enabled: true, log_path: /var/db/santa/santa.log, max_events_per_run: 1000}\n"
      "credential_source: macos_system_keychain\naccess_proxy_required: no\n"
      "action_polling_enabled: false\ncredential_rotation_enabled: true\n"
      "control_snapshot_interval_seconds: 60\ndelivery_flush_batch_limit: 100\n"
      "retry_backoff_initial_seconds: 5\nretry_backoff_max_seconds: 5\n"
      "retry_backoff_jitter_ratio: 0\nresponse_adapter_enabled: true\n"
      "response_state_path: /tmp/pf.json\nkeychain_service: com.varnholt.collector.v2\n";
  CollectorDefinition d = from_yaml(yaml);
  EXPECT_EQ(d.credential_source, CredentialSource::kMacosSystemKeychain);
  EXPECT_FALSE(d.access_proxy_required);
  EXPECT_TRUE(d.santa.enabled);
  EXPECT_EQ(d.santa.max_events_per_run, 1000);
  EXPECT_EQ(d.status_snapshot_path, "/tmp/status.json");
  Json written = d.to_json();
  std::vector<std::string> keys;
  // Collects the keys in the order they were written, which the front and back checks rely on.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "api_host");
  EXPECT_EQ(keys.back(), "keychain_service");
  // Counts top-level keys, so the nested santa mapping is one of the 19. A new field in the
  // definition has to raise this number.
  EXPECT_EQ(keys.size(), 19u);
  CollectorDefinition again = CollectorDefinition::from_json(written);
  // Compares the JSON forms, so a field that to_json() left out would not be noticed here; the key
  // count above covers that.
  EXPECT_EQ(again.to_json(), written);
}

TEST(CollectorDefinitionTest, RefusalsNameTheField) {
  // A valid device_id, so that rows built on it have one defect each. The two rows about device_id
  // itself do without it. A quoted '443' and a bare true are both refused as a port rather than
  // converted.
  const std::string base = "device_id: mac-1\n";
  struct Case {
    std::string yaml;
    std::string expected;
  } cases[] = {
      {base + "api_host: 127.0.0.1\n", "api_host"},
      {base + "api_host: Appliance.example.com\n", "api_host"},
      {base + "api_host: appliance.example.com.\n", "api_host"},
      {base + "api_host: a.b\n", "api_host"},
      {base + "api_host: -bad.example.com\n", "api_host"},
      {base + "api_host: appliance.example.c0m\n", "api_host"},
      {base + "api_host: localhost\napi_port: 0\n", "api_port"},
      {base + "api_host: localhost\napi_port: 65536\n", "api_port"},
      {base + "api_host: localhost\napi_port: '443'\n", "api_port"},
      {base + "api_host: localhost\napi_port: true\n", "api_port"},
      {"api_host: localhost\ndevice_id: 'mac 1'\n", "device_id"},
      {"api_host: localhost\n", "device_id: field required"},
      {base + "api_host: localhost\nunknown: 1\n", "unknown: extra fields not permitted"},
      {base + "api_host: localhost\ncredential_source: file\n", "credential_source"},
      {base + "api_host: localhost\ncontrol_snapshot_interval_seconds: 59\n",
       "control_snapshot_interval_seconds"},
      {base + "api_host: localhost\ndelivery_flush_batch_limit: 101\n",
       "delivery_flush_batch_limit"},
      {base + "api_host: localhost\nretry_backoff_jitter_ratio: 0.51\n",
       "retry_backoff_jitter_ratio"},
      {base + "api_host: localhost\nkeychain_service: 'a b'\n", "keychain_service"},
      {base + "api_host: localhost\nsanta: {max_events_per_run: 0}\n", "santa"},
      {base + "api_host: localhost\nretry_backoff_initial_seconds: 100\nretry_backoff_max_seconds: "
              "99\n",
       "retry backoff maximum must not be below its initial delay"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(message_of(c.yaml), HasSubstr(c.expected)) << c.yaml;
  }
}

TEST(CollectorDefinitionTest, HostPattern) {
  // Besides plain localhost, a host needs at least two labels, and digits are fine before the last
  // one, as in x1.y2.zz.
  for (const char* good : {"localhost", "ab.cd", "a-b.example.com", "x1.y2.zz"}) {
    EXPECT_TRUE(is_valid_api_host(good)) << good;
  }
  // Covers upper case, a single label, an empty label, a trailing hyphen, a one-letter last label,
  // an IPv6 address, a hyphen in the last label and the empty string.
  for (const char* bad : {"LOCALHOST", "example", "a..com", "a-.com", "ab.c", "::1", "a.b-c", ""}) {
    EXPECT_FALSE(is_valid_api_host(bad)) << bad;
  }
  // 63 characters is the DNS limit for one label, so 64 must fail.
  EXPECT_TRUE(is_valid_api_host(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(is_valid_api_host(std::string(64, 'a') + ".com"));
}

TEST(CollectorDefinitionTest, LoaderRefusesNonMappingsAndReportsMissingFiles) {
  ScratchDirectory dir;
  // Given a list directly, from_json() reports it as a record error; the loader below has its own
  // message for the same mistake.
  EXPECT_THAT(message_of("[]"), HasSubstr("(record)"));
  try {
    load_collector_definition(dir.write("list.yml", "- a\n- b\n"));
    // Reached only if the loader accepted the list. FAIL() records the failure and returns from
    // the test.
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "collector configuration must be a YAML mapping");
  }
  // A missing file surfaces as a file system error, so callers can tell it from a bad document.
  EXPECT_THROW(load_collector_definition(dir.file("absent.yml")), FileSystemError);
  CollectorDefinition d =
      load_collector_definition(dir.write("ok.yml", "api_host: localhost\ndevice_id: d\n"));
  EXPECT_EQ(d.device_id, "d");
}

}  // namespace
}  // namespace varnholt::collector
