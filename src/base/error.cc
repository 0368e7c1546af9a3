/*
 * Builds the message texts for operating-system errors and the tidied form of paths shown in
 * messages.
 */
#include "base/error.h"

#include <cstring>

namespace varnholt {

OsError OsError::from_errno(int error_number, const std::string& path) {
  return OsError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) +
                 ": '" + path + "'");
}

std::string display_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  bool absolute = !text.empty() && text.front() == '/';
  std::string out = absolute ? "/" : "";
  size_t i = 0;
  while (i < text.size()) {
    size_t next = text.find('/', i);
    if (next == std::string::npos) next = text.size();
    std::string_view segment(text.data() + i, next - i);
    if (!segment.empty() && segment != ".") {
      // The root slash already ends `out`, so "/a//./b/" becomes "/a/b" with no doubled separator.
      // Segments of ".." are kept as written.
      if (!out.empty() && out.back() != '/') out += '/';
      out += segment;
    }
    i = next + 1;
  }
  // An empty path, or one made only of "." segments, reads ".", while "//" reads "/".
  return out.empty() ? "." : out;
}

}  // namespace varnholt
