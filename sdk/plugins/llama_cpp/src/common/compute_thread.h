// Runs a handle's graph computations on one thread whichever thread calls. ggml's CPU back-end gives every
// thread that computes a graph its own team of OpenMP workers, which spin for a while after each graph and
// are created anew for a thread seen for the first time: an application (or a server) that calls from a
// pool of threads, or from a new thread per request, would otherwise pay for new teams and for teams
// spinning against each other.
//
// While every call comes from one thread, the work runs right there: handing it to another thread and
// back costs two wake-ups per token (about 50 us on a small virtual machine, a tenth of a tiny model's
// step). From the first call made on another thread on, all work goes to a thread of the handle's own.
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

    // Runs `work` and returns once it is done. Callers take turns.
    void run(const std::function<void()>& work);

private:
    void serve();

    std::mutex turn;  // one caller at a time; guards the two fields below
    std::thread::id only_caller;  // while the thread has not started: the one thread that has called
    bool shared = false;          // calls came from more than one thread: the work goes to `thread`
    std::mutex lock;
    std::condition_variable changed;
    const std::function<void()>* pending = nullptr;
    bool done = false;
    bool stopping = false;
    std::thread thread;  // started by the first call from a second thread
};

}  // namespace zelko::llama_plugin
