// Who runs, who waits and who is turned away, for one served model: at most `running` requests hold a
// pass at once, at most `waiting` more wait for one in arrival order, and a request beyond both is refused
// at once (the server answers 503 with Retry-After). A waiting request whose client has gone leaves the
// queue. Every model the server serves (text, vision, embedding, rerank) has a gate of its own; the gate
// knows nothing of sockets or models, so it is tested alone.
//
// Thread-safety: every member may be called from any thread. A Pass must not outlive its gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace zelko::cli::serve {

class AdmissionGate;

// The right to run one request; gives its place back when destroyed or released. Move-only.
class AdmissionPass {
public:
    AdmissionPass() = default;
    AdmissionPass(AdmissionPass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    AdmissionPass& operator=(AdmissionPass&& other) noexcept;
    AdmissionPass(const AdmissionPass&) = delete;
    AdmissionPass& operator=(const AdmissionPass&) = delete;
    ~AdmissionPass() { release(); }

    explicit operator bool() const { return gate_ != nullptr; }
    void release();

private:
    friend class AdmissionGate;
    explicit AdmissionPass(AdmissionGate* gate) : gate_(gate) {}
    AdmissionGate* gate_ = nullptr;
};

class AdmissionGate {
public:
    enum class Outcome { kAdmitted, kFull, kCancelled, kShutdown };

    // running >= 1.
    AdmissionGate(std::size_t running, std::size_t waiting);
    AdmissionGate(const AdmissionGate&) = delete;
    AdmissionGate& operator=(const AdmissionGate&) = delete;

    // Admits at once when a place is free and nobody waits, else waits in line. `gone`, when given, is
    // asked about every kPollInterval while waiting; true leaves the queue with kCancelled. On kAdmitted
    // `pass` holds the place.
    Outcome enter(AdmissionPass& pass, const std::function<bool()>& gone = {});
    // Wakes every waiter with kShutdown and refuses new requests; passes already given stay valid.
    void shutdown();

    std::size_t width() const { return max_running_; }
    std::size_t running() const;
    std::size_t waiting() const;

    static constexpr std::chrono::milliseconds kPollInterval{100};

private:
    friend class AdmissionPass;
    void give_back();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> queue_;  // tickets of waiting requests, oldest first
    const std::size_t max_running_;
    const std::size_t max_waiting_;
    std::size_t running_ = 0;
    std::uint64_t next_ticket_ = 0;
    bool shutdown_ = false;
};

}  // namespace zelko::cli::serve
