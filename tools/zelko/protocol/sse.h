// Server-sent-event framing of streamed responses: each JSON chunk is one "data:" event.
#pragma once

#include <string>

namespace zelko::cli::serve {

// "data: TEXT\n\n". TEXT is one line of compact JSON; a line break inside it would split the event, so
// any CR or LF is escaped as it would be inside a JSON string.
std::string sse_event(const std::string& data);

// The event that ends a stream: "data: [DONE]\n\n".
std::string sse_done();

}  // namespace zelko::cli::serve
