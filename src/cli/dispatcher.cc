#include "cli/dispatcher.h"

namespace varnholt::cli {

int main(int, char**) { return 2; }

}  // namespace varnholt::cli
