/*
 * run() posts a pointer to the work under `lock`; serve() takes it, runs it unlocked, then sets
 * `done`, both sides waiting on the same condition variable.
 */
#include "common/compute_thread.h"

namespace zelko::llama_plugin {

ComputeThread::ComputeThread() = default;

ComputeThread::~ComputeThread() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock so serve() cannot miss it between testing its condition and going to
        // sleep.
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void ComputeThread::run(const std::function<void()>& work) {
    std::lock_guard<std::mutex> my_turn(turn);
    if (!shared) {
        const std::thread::id me = std::this_thread::get_id();
        if (only_caller == std::thread::id()) only_caller = me;
        if (only_caller == me) {
            work();
            return;
        }
        shared = true;
        thread = std::thread([this] { serve(); });
    }
    std::unique_lock<std::mutex> guard(lock);
    // A pointer is enough because run() does not return, keeping `work` alive, until `done` is
    // set.
    pending = &work;
    done = false;
    changed.notify_all();
    changed.wait(guard, [&] { return done; });
}

void ComputeThread::serve() {
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        changed.wait(guard, [&] { return stopping || pending != nullptr; });
        if (pending == nullptr) return;  // stopping, nothing left to run
        const std::function<void()>* work = pending;
        // Cleared before running, or the next pass would run the same work again.
        pending = nullptr;
        guard.unlock();
        (*work)();
        guard.lock();
        done = true;
        changed.notify_all();
    }
}

}  // namespace zelko::llama_plugin
