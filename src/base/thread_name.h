#pragma once

#include <string_view>

namespace varnholt {

// Names the calling thread as `top -H`, `ps -L` and profilers show it. The
// kernel keeps 15 bytes; longer names are cut. Failure is ignored: a name is
// an aid, never a requirement.
void name_this_thread(std::string_view name);

}  // namespace varnholt
