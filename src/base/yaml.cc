#include "base/yaml.h"

namespace varnholt {

Json load_yaml(std::string_view, const std::string& source_name) {
  throw YamlError(source_name + ": YAML loading is not built yet");
}

}  // namespace varnholt
