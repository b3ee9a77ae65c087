/*
 * Hands out a bounded number of running places and keeps a first-come queue of tickets for the
 * rest. enter() either takes a place at once, is refused, or waits until its ticket is at the
 * front and a place is free; the AdmissionPass returns the place through give_back(), which wakes
 * the waiters. One mutex guards the count, the queue and the shutdown flag.
 */
#include "admission_gate.h"

#include <algorithm>

namespace zelko::cli::serve {

AdmissionPass& AdmissionPass::operator=(AdmissionPass&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

void AdmissionPass::release() {
    if (gate_ == nullptr) return;
    gate_->give_back();
    gate_ = nullptr;
}

AdmissionGate::AdmissionGate(std::size_t running, std::size_t waiting)
    : max_running_(std::max<std::size_t>(running, 1)), max_waiting_(waiting) {}

AdmissionGate::Outcome AdmissionGate::enter(AdmissionPass& pass, const std::function<bool()>& gone) {
    // The pass must be emptied before the lock is taken: give_back() locks the same non-recursive
    // mutex, and the assignments to `pass` below call release() while it is held.
    pass.release();
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutdown_) return Outcome::kShutdown;
    // Testing the queue too keeps a newcomer from overtaking those already in line.
    if (queue_.empty() && running_ < max_running_) {
        ++running_;
        pass = AdmissionPass(this);
        return Outcome::kAdmitted;
    }
    if (queue_.size() >= max_waiting_) return Outcome::kFull;
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    Outcome outcome = Outcome::kAdmitted;
    for (;;) {
        if (shutdown_) {
            outcome = Outcome::kShutdown;
            break;
        }
        if (queue_.front() == ticket && running_ < max_running_) break;
        if (gone) {
            // The question may touch a socket: never ask it under the lock.
            lock.unlock();
            const bool left = gone();
            lock.lock();
            if (left) {
                outcome = Outcome::kCancelled;
                break;
            }
            // A notification sent while the lock was open for gone() is missed, but the time limit
            // bounds the delay to one interval.
            changed_.wait_for(lock, kPollInterval);
        } else {
            changed_.wait(lock);
        }
    }
    // Searched by value, as a cancelled ticket may stand anywhere in the queue.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    if (outcome == Outcome::kAdmitted) {
        ++running_;
        pass = AdmissionPass(this);
    }
    changed_.notify_all();  // the next in line may be admitted too, or move to the front
    return outcome;
}

void AdmissionGate::give_back() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
    }
    changed_.notify_all();
}

void AdmissionGate::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown_ = true;
    }
    changed_.notify_all();
}

std::size_t AdmissionGate::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::size_t AdmissionGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

}  // namespace zelko::cli::serve
