// Any bytes as a rule file: load, validate, digest and evaluate. Only the
// system's own error kinds may come out, never a crash or a hang.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/yaml.h"
#include "detection/sigma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnholt;
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    Json document = load_yaml(text, "fuzz.yml");
    if (!document.is_object()) return 0;
    detection::SigmaRule rule = detection::SigmaRule::from_json(document);
    (void)detection::sigma_rule_digest(rule);
    model::SecurityEvent event;
    event.event_id = "e1";
    event.event_type = "process_start";
    event.actor = "alice";
    event.source_ip = "10.1.2.3";
    event.attributes = Json{{"Image", "/usr/bin/curl"}, {"CommandLine", "curl -o x http://h"}, {"n", 5},
                            {"list", Json::array({"a", 1, nullptr})}};
    (void)detection::SigmaSubsetEvaluator().evaluate(rule, event);
  } catch (const varnholt::Error&) {
    // ValueError, YamlError and RegexError are the expected refusals.
  }
  return 0;
}
