// Runs work on a thread with a small stack, as an application may give the threads that call the
// interface: whatever recurses once per level of a caller's input shows there first.
#pragma once

#include <cstddef>
#include <functional>

namespace zelko_test {

// The smallest stack the interface promises to work on.
inline constexpr std::size_t kSmallStackBytes = 256 * 1024;

// Runs `work` on a new thread whose stack is `stack_bytes` and waits for it to end. False when no such
// thread could be started (and `work` did not run). Overrunning the stack ends the process, as it would in
// the application.
bool run_on_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace zelko_test
