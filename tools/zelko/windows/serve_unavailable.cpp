// zelko serve on Windows: the root's cpp-httplib is a Linux library (its implementation is compiled into
// libcpp-httplib.so, not in the header), so the cross build has no HTTP server to link.
#include <cstdio>

#include "cli_common.h"
#include "commands.h"

namespace zelko::cli {

int run_serve(const Argv&) {
    std::fprintf(stderr, "zelko: serve is not available in this Windows build\n");
    return kExitUsage;
}

}  // namespace zelko::cli
