/*
 * Runs posted jobs first in, first out on a fixed set of threads, at least one. Callers add to a
 * mutex-guarded queue that the threads sleep on; run() posts a wrapper and blocks until it has
 * finished.
 */
#include "call_threads.h"

#include <exception>

namespace zelko::cli::serve {

CallThreads::CallThreads(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.emplace_back([this] { work(); });
}

CallThreads::~CallThreads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void CallThreads::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
}

void CallThreads::run(const std::function<void()>& job) {
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr failure;
    post([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        done = true;
        // The caller's stack holds done_changed, so the notification is sent under the lock: run()
        // cannot wake, return and destroy it while this call still uses it.
        done_changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done_changed.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

void CallThreads::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means stopping_ is set, so jobs queued before destruction still
            // run before the threads end.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace zelko::cli::serve
