// A thread of a handle's own that runs its graph computations for whichever thread calls. ggml's CPU
// back-end gives every thread that computes a graph its own team of OpenMP workers, which spin for a while
// after each graph and are created anew for a thread seen for the first time: an application (or a server)
// that calls from a pool of threads, or from a new thread per request, would otherwise pay for new teams
// and for teams spinning against each other.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zelko::llama_plugin {

class ComputeThread {
public:
    ComputeThread();
    // Waits for the work in progress, if any, then ends the thread.
    ~ComputeThread();
    ComputeThread(const ComputeThread&) = delete;
    ComputeThread& operator=(const ComputeThread&) = delete;

    // Runs `work` on the thread and returns once it is done. Callers take turns.
    void run(const std::function<void()>& work);

private:
    void serve();

    std::mutex turn;  // one caller at a time
    std::mutex lock;
    std::condition_variable changed;
    const std::function<void()>* pending = nullptr;
    bool done = false;
    bool stopping = false;
    std::thread thread;  // last: starts once everything else is built
};

}  // namespace zelko::llama_plugin
