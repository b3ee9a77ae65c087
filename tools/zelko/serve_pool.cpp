/*
 * Lends each slot to one caller at a time and queues callers while none is free. acquire marks a
 * slot busy and fills a Lease; releasing or destroying that Lease goes through give_back, which
 * frees the slot and stores its text for later prefix matching. mutex_ guards the slots' changing
 * state, the queue and the shutdown flag.
 */
#include "serve_pool.h"

#include <algorithm>

namespace zelko::cli::serve {

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = other.pool_;
        slot_ = other.slot_;
        text_ = std::move(other.text_);
        // Empties the source, so its destructor doesn't give the same slot back a second time.
        other.pool_ = nullptr;
    }
    return *this;
}

zelko_LLM* Lease::handle() const { return pool_ ? pool_->slots_[slot_].handle : nullptr; }

void Lease::release() {
    if (pool_ == nullptr) return;
    pool_->give_back(slot_, std::move(text_));
    pool_ = nullptr;
}

HandlePool::HandlePool(std::vector<zelko_LLM*> handles, std::size_t max_waiting) : max_waiting_(max_waiting) {
    for (zelko_LLM* handle : handles) {
        Slot slot;
        slot.handle = handle;
        slots_.push_back(std::move(slot));
    }
}

std::size_t HandlePool::best_free_slot(const std::string& prompt) const {
    std::size_t best = std::string::npos, best_shared = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (slot.busy) continue;
        // Prompt "abcd" against cached "abxy" stops at 'c', so shared is 2.
        const auto end = std::mismatch(prompt.begin(), prompt.end(), slot.cached.begin(), slot.cached.end()).first;
        const auto shared = static_cast<std::size_t>(end - prompt.begin());
        // Ties go to the handle unused the longest, whose cache is the least likely to be wanted again.
        if (best == std::string::npos || shared > best_shared ||
            (shared == best_shared && slot.last_used < slots_[best].last_used)) {
            best = i;
            best_shared = shared;
        }
    }
    return best;
}

HandlePool::Outcome HandlePool::acquire(const std::string& prompt, Lease& lease) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutdown_) return Outcome::kShutdown;
    // A newcomer joins existing waiters even if a slot is free, so it can't overtake them.
    std::size_t slot = queue_.empty() ? best_free_slot(prompt) : std::string::npos;
    if (slot == std::string::npos) {
        if (queue_.size() >= max_waiting_) return Outcome::kQueueFull;
        const uint64_t ticket = next_ticket_++;
        queue_.push_back(ticket);
        changed_.wait(lock, [&] {
            return shutdown_ || (queue_.front() == ticket && (slot = best_free_slot(prompt)) != std::string::npos);
        });
        // On shutdown waiters wake in any order, so this ticket may not be at the front.
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        changed_.notify_all();  // the next in line may find a free handle too
        if (shutdown_) return Outcome::kShutdown;
    }
    slots_[slot].busy = true;
    slots_[slot].last_used = ++clock_;
    // lease must not already hold a slot of this pool: assigning releases it, and give_back would
    // lock mutex_ again.
    lease = Lease(this, slot);
    return Outcome::kAcquired;
}

void HandlePool::give_back(std::size_t slot, std::string cached) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[slot].busy = false;
        slots_[slot].cached = std::move(cached);
    }
    // Wakes all, since only the front ticket may proceed and notify_one could pick another.
    changed_.notify_all();
}

void HandlePool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown_ = true;
    }
    changed_.notify_all();
}

std::size_t HandlePool::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

}  // namespace zelko::cli::serve
