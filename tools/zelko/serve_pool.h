// The server's LLM handles: a request takes a free handle whose cached text shares the longest prefix
// with its prompt, so a conversation lands on the handle that already holds its earlier turns. When every
// handle is busy, requests wait in a bounded first-in first-out queue. Several slots may hold the same
// handle (one handle with a sequence per slot): the pool then only bounds and orders the requests, and
// the handle picks each call's sequence by its own cache.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace zelko::cli::serve {

class HandlePool;

// A handle taken from the pool; gives it back when destroyed. Move-only.
class Lease {
public:
    Lease() = default;
    Lease(HandlePool* pool, std::size_t slot) : pool_(pool), slot_(slot) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(other.slot_), text_(std::move(other.text_)) {
        other.pool_ = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const { return pool_ != nullptr; }
    zelko_LLM* handle() const;
    std::size_t slot() const { return slot_; }
    // What the handle holds in its cache after this request (prompt and answer); the default keeps
    // nothing, for a request that failed part-way.
    void set_cached_text(std::string text) { text_ = std::move(text); }
    void release();

private:
    HandlePool* pool_ = nullptr;
    std::size_t slot_ = 0;
    std::string text_;
};

class HandlePool {
public:
    enum class Outcome { kAcquired, kQueueFull, kShutdown };

    // Does not own the handles: the server destroys them after the pool is gone. Handles may be any
    // non-null values in tests.
    HandlePool(std::vector<zelko_LLM*> handles, std::size_t max_waiting);

    // Blocks in the queue while every handle is busy. Thread-safe.
    Outcome acquire(const std::string& prompt, Lease& lease);
    // Wakes every waiter with kShutdown and refuses new requests.
    void shutdown();

    std::size_t size() const { return slots_.size(); }
    std::size_t waiting() const;

private:
    friend class Lease;
    struct Slot {
        zelko_LLM* handle = nullptr;
        bool busy = false;
        std::string cached;
        uint64_t last_used = 0;
    };

    void give_back(std::size_t slot, std::string cached);
    std::size_t best_free_slot(const std::string& prompt) const;  // caller holds the lock; npos when none

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::deque<uint64_t> queue_;  // tickets of waiting requests, oldest first
    std::size_t max_waiting_;
    uint64_t next_ticket_ = 0;
    uint64_t clock_ = 0;
    bool shutdown_ = false;
};

}  // namespace zelko::cli::serve
