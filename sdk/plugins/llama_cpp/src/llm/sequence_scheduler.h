// The sequences of one LLM context shared by concurrent generate calls. Each call takes a sequence of its
// own (the free one whose cached tokens share the longest prefix with its prompt, else the one beside the
// running ones; first come, first served when none is free; a long stretch of prompt that another sequence
// holds is copied over), and the calls decode together: one llama_decode per step carries the prompt
// chunks of new calls and one token of every running call.
//
// Steps: the scheduler's own thread runs every step, once every running call waits for its next token, or
// once the last step's length has passed with some calls still busy in their callbacks (they join the step
// after). It builds the batch, decodes, samples each sequence with that call's own chain and hands each
// call its token; every caller then turns its token into text, stop strings and callbacks on its own
// thread and asks for the next one. One thread for all steps, rather than whichever caller comes first:
// llama.cpp's CPU back-end gives each thread that computes a graph its own team of OpenMP workers, which
// spin for a while after each graph, so steps led by changing callers kept several teams busy against
// each other. Only that thread touches the llama.cpp context while calls run; lines it logs are delivered
// on the callers' threads.
//
// Each slot owns its sequence's cache (SequenceCache); the stepping thread edits a cache only while its
// call waits, the owner only while paused.
//
// Thread-safety: enter, next_token and leave may be called from any number of threads, one call object
// per thread. pause blocks new calls and waits until none runs; while paused, the owner may use the
// context and the slots (reset, session files) from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/llama_handles.h"
#include "common/sampler_chain.h"
#include "llm/sequence_cache.h"
#include "llm/token_loop.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

// One generate call while the scheduler knows it. The caller fills the request fields before enter and
// reads the outcome fields once next_token answers `ended`.
struct ScheduledCall {
    // Request.
    const std::vector<llama_token>* prompt = nullptr;  // the caller's
    SamplerChain* sampler = nullptr;  // the caller's, sampled on the scheduler's thread
    std::int32_t n_past = 0;  // > 0: keep only that many cached positions of the chosen sequence
    std::int32_t n_keep = 4;  // tokens a context shift keeps
    bool heartbeats = false;  // next_token answers heartbeat while a long prompt is evaluated

    // Outcome when next_token answers `ended`: a failure status, or ZELKO_SUCCESS with the stop reason.
    int status = 0;
    const char* end_reason = nullptr;

    // Scheduler state, under the scheduler's mutex.
    llama_seq_id seq = -1;
    bool prepared = false;     // the sequence was trimmed for this prompt
    std::size_t fed = 0;       // prompt tokens already in the sequence's cache
    bool wants = false;        // the caller waits for its next token
    bool ready = false;        // `token` was sampled and not yet taken
    bool finished = false;     // ended by the scheduler (end of generation, full context, failure)
    bool has_last = false;     // `token` was taken and continues the sequence at the next step
    bool beat = false;         // a heartbeat is due and not yet taken
    std::size_t since_beat = 0;  // prompt tokens evaluated since the last heartbeat
    llama_token token = LLAMA_TOKEN_NULL;
    std::int32_t batch_index = -1;
    const llama_token* step_tokens = nullptr;  // what the step being run decodes for the call
    std::size_t step_count = 0;
};

class SequenceScheduler {
public:
    // `devices`: the model's devices; a step whose remote server has gone fails its calls with
    // ZELKO_ERROR_NETWORK instead of being decoded.
    SequenceScheduler(llama_context* context, std::int32_t n_seq, std::int32_t n_ctx_seq, bool can_shift,
                      std::vector<ggml_backend_dev_t> devices);
    // Stops the stepping thread; no call may run.
    ~SequenceScheduler();
    SequenceScheduler(const SequenceScheduler&) = delete;
    SequenceScheduler& operator=(const SequenceScheduler&) = delete;

    // Waits (first come, first served) for a free sequence and assigns it to `call`.
    void enter(ScheduledCall& call);
    // The next sampled token of `call`; the token returned before is decoded first. `ended` when the
    // call ended instead (its status and end_reason say why); `heartbeat` (only when the call asked for
    // them) after a part of its prompt was evaluated and more remains.
    TokenTurn next_token(ScheduledCall& call, llama_token& token);
    // Frees the call's sequence for the next caller; its cached tokens stay for prefix reuse, with the
    // token the call took last (not decoded) pending.
    void leave(ScheduledCall& call);

    // Blocks new calls and waits until no call runs; the guard lets them in again.
    class Pause {
    public:
        explicit Pause(SequenceScheduler* owner);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        SequenceScheduler* owner;
    };

    // While paused: the cache of the most recent call's sequence (sequence 0 before any).
    SequenceCache& latest() { return slots[static_cast<std::size_t>(last_seq)].cache; }
    // While paused: forgets every sequence.
    void forget_all();

private:
    struct Slot {
        explicit Slot(SequenceCache cache) : cache(std::move(cache)) {}
        SequenceCache cache;
        bool busy = false;
        std::uint64_t used_at = 0;
        // A copy into it or a shift of it waits for the next decode, which applies it: no copy source.
        bool update_pending = false;
    };

    // The free sequence for a call with this prompt, and how many of its cached tokens the prompt repeats
    // (when worth keeping). Some sequence must be free.
    std::size_t pick_slot(const std::vector<llama_token>& prompt, std::size_t& shared) const;
    // The stepping thread.
    void work();
    // Some running call waits for its next token.
    bool someone_waits() const;
    // Every running call waits for its next token: the step can start at once.
    bool everyone_waits() const;
    // Runs one step; called with the lock held, which it releases while decoding.
    void run_step(std::unique_lock<std::mutex>& lock);
    void prepare(ScheduledCall& call);
    // Fills the call's sequence with a longer stretch of its prompt that another sequence holds; false
    // when none holds enough more than the call's own `own` tokens.
    bool borrow_prefix(ScheduledCall& call, std::size_t own);
    void finish(ScheduledCall& call, int status, const char* reason);
    // The context shift on the call's sequence.
    std::int32_t make_room(ScheduledCall& call, std::int32_t needed);
    Slot& slot_of(const ScheduledCall& call) { return slots[static_cast<std::size_t>(call.seq)]; }

    llama_context* context;
    const std::vector<ggml_backend_dev_t> devices;
    const std::int32_t n_ctx_seq;
    const std::int32_t n_batch;
    BatchGuard batch;

    std::mutex lock_;
    std::condition_variable changed;  // callers wait on it
    std::condition_variable wake;     // the stepping thread waits on it
    std::vector<Slot> slots;
    std::vector<ScheduledCall*> running;
    std::deque<ScheduledCall*> queue;
    bool stepping = false;  // a step is being run: the context is in use
    // When the last step ended and how long it took: a call busy in its callback for longer is left out.
    std::chrono::steady_clock::time_point step_ended{};
    std::chrono::steady_clock::duration step_length{};
    // Calls that arrive together on an idle handle share their first step: the first one waits for the
    // others a small part of what that step will cost, each arrival lengthening the wait as it adds to
    // the step, or as long as companions were seen to come late, if that is longer.
    bool gathering = false;
    std::size_t gathered_tokens = 0;  // prompt tokens the first step will evaluate
    std::chrono::steady_clock::time_point gather_started{};
    std::chrono::steady_clock::time_point gather_until{};
    bool first_step_running = false;  // a call entering now waits for the whole first step
    std::chrono::steady_clock::duration late_by{};  // how late such a call came, forgotten gradually
    bool came_late = false;  // a call came late for the current group
    // Measured cost of one token in a step that evaluated many; zero until such a step ran.
    std::chrono::steady_clock::duration token_cost{};
    int pauses = 0;
    std::uint64_t clock = 0;
    llama_seq_id last_seq = 0;
    // Lines the stepping thread logged, for the next caller that wakes to deliver.
    std::vector<logging::HeldLine> lines;
    bool stopping = false;
    std::thread stepper;  // last: starts once everything else is built
};

}  // namespace zelko::llama_plugin
