// The process-wide log sink and the built-in standard-error sink.
//
// `zelko_log` holds the runtime's dispatcher, which forwards to the application's sink. Every line of the
// runtime and of the plug-ins passes through it, so it is the one place that knows, for the whole process,
// whether a thread is already inside the sink (the line is dropped) or whether the runtime holds one of
// its locks (a plug-in's line then waits, like the runtime's own, until the lock is released).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "log_dispatch.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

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

std::atomic<zelko_LogSink> application_sink{&stderr_log_sink};
thread_local bool t_dispatching = false;
thread_local zelko::ErrorLineCapture* t_error_capture = nullptr;

void dispatch(zelko_LogLevel level, const char* line) {
    if (t_dispatching) return;
    if (level == ZELKO_LOG_ERROR) zelko::capture_error_line(line);
    if (zelko::logging::hold_line(level, line)) return;
    t_dispatching = true;
    try {
        application_sink.load()(level, line);
    } catch (...) {
        // A sink that throws breaks its contract; the line is lost, the caller is not.
    }
    t_dispatching = false;
}

}  // namespace

extern "C" {
zelko_LogSink zelko_log = &dispatch;
zelko_LogLevel zelko_log_level = ZELKO_LOG_TRACE;
}

int zelko_set_log(zelko_LogSink sink) {
    // Handing back the value read from zelko_log keeps the application's sink as it is.
    if (sink != &dispatch) application_sink = sink != nullptr ? sink : &stderr_log_sink;
    zelko_log = &dispatch;
    return ZELKO_SUCCESS;
}

namespace zelko {

bool inside_log_sink() noexcept { return t_dispatching; }

ErrorLineCapture::ErrorLineCapture() noexcept : outer_(std::exchange(t_error_capture, this)) {}

ErrorLineCapture::~ErrorLineCapture() { t_error_capture = outer_; }

void capture_error_line(const char* line) noexcept {
    ErrorLineCapture* capture = t_error_capture;
    if (capture == nullptr || line == nullptr) return;
    // Every line starts with "[unit:line:function] "; the message is what follows.
    const char* message = line;
    if (*line == '[') {
        if (const char* end = std::strstr(line, "] ")) message = end + 2;
    }
    try {
        capture->last_.assign(message);
    } catch (...) {
        capture->last_.clear();
    }
}

}  // namespace zelko
