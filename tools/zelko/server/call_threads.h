// The threads that make one served model's calls. llama.cpp's CPU back-end keeps a team of compute
// threads for each thread that calls into it, for as long as that thread lives; calls made from whichever
// connection worker happened to take the request would leave a team behind on each of them. A model's
// calls run on its own few threads instead, as many as its gate lets run at once, so the process holds a
// fixed number of threads however many clients come and go.
//
// Thread-safety: post and run may be called from any thread. Jobs must not throw out (run carries a
// job's exception back to its caller).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelko::cli::serve {

class CallThreads {
public:
    explicit CallThreads(std::size_t count);
    ~CallThreads();  // runs what is queued, then joins
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    // Queues `job` and returns at once.
    void post(std::function<void()> job);
    // Runs `job` on one of the threads and waits for it; rethrows what it threw.
    void run(const std::function<void()>& job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zelko::cli::serve
