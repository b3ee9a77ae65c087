// The process-wide log sink and the built-in standard-error sink.
#include <cstdio>
#include <iterator>

#include "zelko/common.h"

namespace {

struct LevelStyle {
    const char* label;
    const char* colour;
};

// Indexed by level; labels are fixed-width so messages line up.
constexpr LevelStyle kStyles[] = {
    {"[TRACE] ", "\x1b[90m"},
    {"[DEBUG] ", "\x1b[34m"},
    {"[ INFO] ", "\x1b[32m"},
    {"[ WARN] ", "\x1b[33m"},
    {"[ERROR] ", "\x1b[31m"},
};
constexpr const char* kReset = "\x1b[0m";

// No lock: lines from several threads may interleave, which is cheaper than serialising every caller.
void stderr_log_sink(zelko_LogLevel level, const char* line) {
    const auto index = static_cast<unsigned>(level);
    if (index >= std::size(kStyles)) return;
    const LevelStyle& style = kStyles[index];
    std::fputs(style.colour, stderr);
    std::fputs(style.label, stderr);
    if (line != nullptr) std::fputs(line, stderr);
    std::fputs(kReset, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

extern "C" {
zelko_LogSink zelko_log = &stderr_log_sink;
zelko_LogLevel zelko_log_level = ZELKO_LOG_TRACE;
}

int zelko_set_log(zelko_LogSink sink) {
    zelko_log = sink != nullptr ? sink : &stderr_log_sink;
    return ZELKO_SUCCESS;
}
