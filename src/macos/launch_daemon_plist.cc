/*
 * Parses the bytes with libplist and compares a few nodes of the tree with fixed values, answering
 * false for whatever does not match. The helpers test a node's type before reading it, so a
 * missing key and a value of the wrong type end the same way. One handle owns the tree until the
 * check returns.
 */
#include "macos/launch_daemon_plist.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace varnholt::macos {
namespace {

// Freeing the root frees its children, so nodes fetched from a dictionary or array are borrowed
// and must not be freed on their own.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

bool string_value(plist_t node, std::string* out) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
  // libplist hands back an allocated copy, which has to be freed once `out` holds the text.
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return false;
  *out = value;
  std::free(value);
  return true;
}

bool bool_value_is_true(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// libplist keeps every integer, negative ones included, as a 64-bit
// unsigned node; 60 has one reading either way.
bool integer_value_is(plist_t node, uint64_t expected) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return false;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value == expected;
}

}  // namespace

bool valid_collector_launch_daemon(std::string_view bytes, const ExpectedCollectorDaemon& expected,
                                   const std::function<std::string(std::string_view)>& resolve) {
  // The bound also keeps the cast to uint32_t below from truncating; 16384 bytes pass and 16385 do
  // not.
  if (bytes.empty() || bytes.size() > kMaxLaunchDaemonPlistBytes) return false;
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  PlistHandle root(parsed);
  if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) return false;

  std::string label;
  if (!string_value(plist_dict_get_item(parsed, "Label"), &label) || label != "com.varnholt.agent") {
    return false;
  }
  plist_t arguments = plist_dict_get_item(parsed, "ProgramArguments");
  if (!arguments || plist_get_node_type(arguments) != PLIST_ARRAY ||
      plist_array_get_size(arguments) != 4) {
    return false;
  }
  std::vector<std::string> values(4);
  for (uint32_t i = 0; i < 4; ++i) {
    if (!string_value(plist_array_get_item(arguments, i), &values[i])) return false;
  }
  // The text as written is tried first, so an empty `resolve` is acceptable. With a resolver that
  // prefixes /r, a written /a/b matches a configured /r/a/b.
  auto names = [&resolve](const std::string& written, const std::string& configured) {
    return written == configured || (resolve && resolve(written) == configured);
  };
  if (!names(values[0], expected.launcher_path) || values[1] != "agent" ||
      values[2] != "--config" || !names(values[3], expected.definition_path)) {
    return false;
  }
  return bool_value_is_true(plist_dict_get_item(parsed, "RunAtLoad")) &&
         bool_value_is_true(plist_dict_get_item(parsed, "Disabled")) &&
         integer_value_is(plist_dict_get_item(parsed, "StartInterval"), 60);
}

}  // namespace varnholt::macos
