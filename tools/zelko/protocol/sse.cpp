/*
 * Frames a payload as one server-sent event, escaping line breaks because a raw one would end the
 * data line early, and supplies the closing [DONE] event.
 */
#include "sse.h"

namespace zelko::cli::serve {

std::string sse_event(const std::string& data) {
    std::string event;
    event.reserve(data.size() + 8);
    event += "data: ";
    for (const char c : data) {
        if (c == '\n')
            event += "\\n";
        else if (c == '\r')
            event += "\\r";
        else
            event += c;
    }
    event += "\n\n";
    return event;
}

std::string sse_done() { return "data: [DONE]\n\n"; }

}  // namespace zelko::cli::serve
