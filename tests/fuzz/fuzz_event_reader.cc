// Any bytes as an event line: the direct reader and the document route must
// give the same record or the same error.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "support/event_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using varnholt::model::SecurityEvent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string direct = varnholt::testing::event_outcome(SecurityEvent::from_json_text, text);
  std::string document = varnholt::testing::event_outcome(SecurityEvent::from_json_text_via_document, text);
  if (direct != document) {
    std::fprintf(stderr, "direct:   %s\ndocument: %s\n", direct.c_str(), document.c_str());
    std::abort();
  }
  return 0;
}
