// Runs test code on a thread with a small stack: the smallest an application may give a thread that calls
// the interface, where a walk that recurses once per level of caller-given input would overflow.
#pragma once

#include <cstddef>
#include <functional>

namespace zelko_test {

// Runs `body` on a new thread whose stack is `bytes` long and waits for it. An exception thrown by `body`
// is rethrown on the calling thread; a failure to create the thread fails the current test.
void run_on_small_stack(std::size_t bytes, std::function<void()> body);

}  // namespace zelko_test
