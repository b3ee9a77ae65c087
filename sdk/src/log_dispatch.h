// What the runtime's log dispatcher tells the rest of the runtime.
#pragma once

namespace zelko {

// Whether the calling thread is inside the application's log sink.
bool inside_log_sink() noexcept;

}  // namespace zelko
