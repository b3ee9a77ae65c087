// What the runtime's log dispatcher tells the rest of the runtime.
#pragma once

#include <string>

namespace zelko {

// Whether the calling thread is inside the application's log sink.
bool inside_log_sink() noexcept;

// While one lives, the ERROR lines dispatched on this thread are watched and the message of the last one
// is kept: a back-end explains a failure in its log, and the call shield stores that explanation when the
// back-end returned a status without one. Captures nest: a call made from inside a callback watches its
// own lines, and the outer call's capture resumes when it ends.
class ErrorLineCapture {
public:
    ErrorLineCapture() noexcept;
    ~ErrorLineCapture();
    ErrorLineCapture(const ErrorLineCapture&) = delete;
    ErrorLineCapture& operator=(const ErrorLineCapture&) = delete;

    // The message of the last ERROR line (without the "[unit:line:function] " prefix); "" if none.
    const std::string& last() const noexcept { return last_; }

private:
    friend void capture_error_line(const char* line) noexcept;
    ErrorLineCapture* outer_;
    std::string last_;
};

// The dispatcher's side: hands an ERROR line to the calling thread's innermost capture, if any.
void capture_error_line(const char* line) noexcept;

}  // namespace zelko
