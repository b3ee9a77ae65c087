// Sequence assignment and the shared decode step of concurrent generate calls.
#include "llm/sequence_scheduler.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/remote_devices.h"
#include "common/sampler_chain.h"
#include "common/stop_reasons.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// How long calls that start together on an idle handle are waited for. Missing the first step costs a
// late call that whole step (its prompt waits for another's). The wait is a fiftieth of the step's
// measured cost, which a lone call does not notice, or, once calls were seen to come late, half as long
// again as the latest came: threads started together reach the handle up to a scheduler time slice
// apart when there are more of them than cores (up to 4 ms seen on two cores), whatever a step costs.
// At least half a millisecond, at most 25; 3 ms before any step was measured. Each group of calls that
// came in time forgets a sixty-fourth of the lateness: slowly, since late arrivals are rare but each one
// costs a whole step, yet a handle later used by one call at a time gets back to short waits.
constexpr int kGatherShare = 50;
constexpr std::chrono::microseconds kLeastGather{500};
constexpr std::chrono::milliseconds kMostGather{25};
constexpr std::chrono::milliseconds kUnmeasuredGather{3};
// Steps with fewer tokens say little about the cost of one: their fixed part dominates.
constexpr std::int32_t kTokensToMeasure = 32;

using Duration = std::chrono::steady_clock::duration;

Duration gather_window(std::size_t tokens, Duration token_cost, Duration late_by) {
    const auto step_tokens = static_cast<std::int64_t>(std::max<std::size_t>(tokens, 1));
    const Duration by_cost =
        token_cost.count() == 0 ? Duration(kUnmeasuredGather) : token_cost * step_tokens / kGatherShare;
    return std::clamp<Duration>(std::max(by_cost, late_by + late_by / 2), kLeastGather, kMostGather);
}

}  // namespace

SequenceScheduler::SequenceScheduler(llama_context* context, std::int32_t n_seq, std::int32_t n_ctx_seq,
                                     bool can_shift, std::vector<ggml_backend_dev_t> devices)
    : context(context),
      devices(std::move(devices)),
      n_ctx_seq(n_ctx_seq),
      n_batch(static_cast<std::int32_t>(llama_n_batch(context))),
      batch(static_cast<std::int32_t>(llama_n_batch(context)), 0, 1) {
    slots.reserve(static_cast<std::size_t>(n_seq));
    for (llama_seq_id seq = 0; seq < n_seq; ++seq) {
        slots.emplace_back(SequenceCache(context, seq, n_ctx_seq, can_shift, false));
    }
    stepper = std::thread([this] { work(); });
}

SequenceScheduler::~SequenceScheduler() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping = true;
    }
    wake.notify_all();
    stepper.join();
}

SequenceScheduler::Pause::Pause(SequenceScheduler* owner) : owner(owner) {
    if (owner == nullptr) return;
    std::unique_lock<std::mutex> lock(owner->lock_);
    ++owner->pauses;
    owner->changed.wait(lock, [&] { return owner->running.empty() && !owner->stepping; });
}

SequenceScheduler::Pause::~Pause() {
    if (owner == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(owner->lock_);
        --owner->pauses;
    }
    owner->changed.notify_all();
}

void SequenceScheduler::enter(ScheduledCall& call) {
    std::unique_lock<std::mutex> lock(lock_);
    queue.push_back(&call);
    changed.wait(lock, [&] {
        return pauses == 0 && queue.front() == &call &&
               std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return !slot.busy; });
    });
    queue.pop_front();

    std::size_t best_shared = 0;
    const std::size_t best = pick_slot(*call.prompt, best_shared);
    slots[best].busy = true;
    slots[best].used_at = ++clock;
    call.seq = static_cast<llama_seq_id>(best);
    ZELKO_DEBUG("llama_cpp: the call runs on sequence {}", call.seq);
    running.push_back(&call);
    const auto now = std::chrono::steady_clock::now();
    if (running.size() == 1) {
        if (!came_late) late_by -= late_by / 64;
        came_late = false;
        gathering = true;
        gathered_tokens = 0;
        gather_started = now;
    } else if (first_step_running && now - gather_started < kMostGather) {
        late_by = std::max<Duration>(late_by, now - gather_started);
        came_late = true;
    }
    if (gathering) {
        gathered_tokens += call.prompt->size() - best_shared;
        gather_until = gather_started + gather_window(gathered_tokens, token_cost, late_by);
    }
    lock.unlock();
    changed.notify_all();
}

std::size_t SequenceScheduler::pick_slot(const std::vector<llama_token>& prompt, std::size_t& shared_out) const {
    std::size_t busy_low = slots.size();
    std::size_t busy_high = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].busy) continue;
        busy_low = std::min(busy_low, i);
        busy_high = i;
    }
    // How many sequences the busy ones would lie across with sequence i.
    const auto span = [&](std::size_t i) {
        return busy_low == slots.size() ? 1 : std::max(busy_high, i) - std::min(busy_low, i) + 1;
    };

    // The free sequence sharing the longest prefix, so a conversation that comes back finds its cache; a
    // start shared by every prompt (the BOS token, a word) is no reason to overwrite another
    // conversation. Among equals, the one closest to the busy sequences: llama.cpp decodes the
    // sequences of a step in one pass only when they lie side by side, and splits the step otherwise
    // (each part reading all the weights again: two calls on sequences 0 and 2 decoded 30% slower than
    // on 0 and 1). Then the one used least recently.
    const std::size_t least_worth = std::max<std::size_t>(2, prompt.size() / 10);
    std::size_t best = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.busy) continue;
        std::size_t shared = slot.cache.shared_with(prompt);
        if (shared < least_worth) shared = 0;
        if (best != slots.size()) {
            if (shared < shared_out) continue;
            if (shared == shared_out) {
                if (span(i) > span(best)) continue;
                if (span(i) == span(best) && slot.used_at >= slots[best].used_at) continue;
            }
        }
        best = i;
        shared_out = shared;
    }
    return best;
}

void SequenceScheduler::leave(ScheduledCall& call) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        running.erase(std::remove(running.begin(), running.end(), &call), running.end());
        Slot& slot = slot_of(call);
        if (call.has_last) slot.cache.end_with(call.token);
        slot.busy = false;
        slot.used_at = ++clock;
        last_seq = call.seq;
    }
    changed.notify_all();
    wake.notify_one();  // the others may all be waiting now
}

TokenTurn SequenceScheduler::next_token(ScheduledCall& call, llama_token& token) {
    std::unique_lock<std::mutex> lock(lock_);
    call.wants = true;
    wake.notify_one();
    changed.wait(lock, [&] { return call.ready || call.finished || call.beat; });
    call.wants = false;
    TokenTurn turn = TokenTurn::ended;
    if (call.ready) {
        call.ready = false;
        call.has_last = true;
        token = call.token;
        turn = TokenTurn::token;
    } else if (call.beat && !call.finished) {
        call.beat = false;
        turn = TokenTurn::heartbeat;
    }
    std::vector<logging::HeldLine> logged = std::exchange(lines, {});
    lock.unlock();
    // Held by the caller's generate, so delivered once its call ends.
    for (const logging::HeldLine& line : logged) {
        if (!logging::hold_line(line.level, line.text.c_str())) logging::deliver(line.level, line.text.c_str());
    }
    return turn;
}

void SequenceScheduler::work() {
    // Everything this thread logs is held, then handed to the callers.
    const logging::HoldLines hold;
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping) {
        if (!someone_waits()) {
            wake.wait(lock);
            continue;
        }
        // Calls that arrive together share their first step; a call still busy with its last token (in
        // its callback) joins the next step, holding the others back no longer than one step takes.
        const auto now = std::chrono::steady_clock::now();
        if (gathering && now < gather_until && (running.size() < slots.size() || !everyone_waits())) {
            wake.wait_until(lock, gather_until);
            continue;
        }
        const auto deadline = step_ended + step_length;
        if (!everyone_waits() && now < deadline) {
            wake.wait_until(lock, deadline);
            continue;
        }
        run_step(lock);
        std::vector<logging::HeldLine> logged = logging::take_held_lines();
        lines.insert(lines.end(), std::make_move_iterator(logged.begin()), std::make_move_iterator(logged.end()));
        stepping = false;
        lock.unlock();
        changed.notify_all();
        lock.lock();
    }
}

bool SequenceScheduler::someone_waits() const {
    return std::any_of(running.begin(), running.end(),
                       [](const ScheduledCall* call) { return !call->finished && call->wants && !call->ready && !call->beat; });
}

bool SequenceScheduler::everyone_waits() const {
    for (const ScheduledCall* call : running) {
        if (!call->finished && (!call->wants || call->ready || call->beat)) return false;
    }
    return true;
}

void SequenceScheduler::finish(ScheduledCall& call, int status, const char* reason) {
    call.finished = true;
    call.status = status;
    call.end_reason = reason;
}

void SequenceScheduler::prepare(ScheduledCall& call) {
    call.prepared = true;
    SequenceCache& cache = slot_of(call).cache;
    const int status =
        cache.prepare(*call.prompt, call.n_past, [&](std::size_t own) { return borrow_prefix(call, own); });
    if (status != ZELKO_SUCCESS) finish(call, status, nullptr);
    call.fed = cache.size();
}

bool SequenceScheduler::borrow_prefix(ScheduledCall& call, std::size_t own) {
    // Another sequence must hold this many more prompt tokens than the call's own one: the copy moves
    // the source's whole buffer, which only pays for a good stretch of prompt.
    constexpr std::size_t kLeastGain = 32;
    std::size_t best = own;
    std::size_t source = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (static_cast<llama_seq_id>(i) == call.seq || slots[i].update_pending) continue;
        // Tokens put in the step being built are not in the source's cache yet: only what it holds is copied.
        const std::size_t shared = slots[i].cache.shared_with(*call.prompt);
        if (shared >= best + kLeastGain) {
            best = shared;
            source = i;
        }
    }
    if (source == slots.size()) return false;

    // llama.cpp applies the copy at the next decode, before that step's tokens.
    Slot& slot = slot_of(call);
    slot.cache.copy_prefix_from(slots[source].cache, best);
    slot.update_pending = true;
    ZELKO_DEBUG("llama_cpp: prefix of {} tokens copied from sequence {} to sequence {}", slot.cache.size(), source,
                call.seq);
    return true;
}

void SequenceScheduler::run_step(std::unique_lock<std::mutex>& lock) {
    stepping = true;
    first_step_running = std::exchange(gathering, false);
    std::vector<ScheduledCall*> in_step;
    llama_batch& b = batch.batch;
    b.n_tokens = 0;
    // The call's tokens at the end of its sequence; its cache takes them once the decode succeeded.
    auto add = [&](ScheduledCall& call, const llama_token* tokens, std::size_t count, bool logits) {
        const std::size_t start = slot_of(call).cache.size();
        for (std::size_t k = 0; k < count; ++k) {
            const std::int32_t i = b.n_tokens++;
            b.token[i] = tokens[k];
            b.pos[i] = static_cast<llama_pos>(start + k);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = call.seq;
            b.logits[i] = logits && k + 1 == count ? 1 : 0;
        }
        call.step_tokens = tokens;
        call.step_count = count;
        in_step.push_back(&call);
    };

    // Sequences in ascending order: llama.cpp splits a batch of separate sequences into equal parts of
    // consecutive sequences.
    std::vector<ScheduledCall*> order;
    for (ScheduledCall* call : running) {
        if (!call->finished && call->wants && !call->beat) order.push_back(call);
    }
    std::sort(order.begin(), order.end(),
              [](const ScheduledCall* x, const ScheduledCall* y) { return x->seq < y->seq; });

    // The running calls' tokens first, one each (the context was made with room for one token of every
    // sequence); the prompts share what is left of the batch.
    for (ScheduledCall* call : order) {
        if (!call->prepared || call->fed < call->prompt->size() || !call->has_last) continue;
        if (b.n_tokens >= n_batch) break;
        call->batch_index = b.n_tokens;
        add(*call, &call->token, 1, true);
        call->has_last = false;
    }
    for (ScheduledCall* call : order) {
        if (!call->prepared) prepare(*call);
        const std::vector<llama_token>& prompt = *call->prompt;
        if (call->finished || call->fed >= prompt.size()) continue;
        const std::int32_t room = n_batch - b.n_tokens;
        if (room <= 0) break;
        const SequenceCache& cache = slot_of(*call).cache;
        auto count =
            static_cast<std::int32_t>(std::min<std::size_t>(prompt.size() - call->fed, static_cast<std::size_t>(room)));
        if (static_cast<std::int32_t>(cache.size()) + count > n_ctx_seq) {
            make_room(*call, count);
            count = std::min(count, n_ctx_seq - static_cast<std::int32_t>(cache.size()));
            if (count <= 0) {
                finish(*call, decode_failure(1), nullptr);
                continue;
            }
        }
        const std::size_t end = call->fed + static_cast<std::size_t>(count);
        const bool last = end == prompt.size();
        add(*call, prompt.data() + call->fed, static_cast<std::size_t>(count), last);
        call->fed = end;
        call->batch_index = last ? b.n_tokens - 1 : -1;
    }

    std::int32_t rc = 0;
    int lost = ZELKO_SUCCESS;
    const auto started = std::chrono::steady_clock::now();
    if (b.n_tokens > 0) {
        // ggml's RPC back-end aborts the process on a message to a server that is gone: look first.
        lost = check_remote_devices("llama_cpp", devices);
        if (lost == ZELKO_SUCCESS) {
            lock.unlock();
            rc = llama_decode(context, b);
            lock.lock();
        }
    }
    first_step_running = false;
    if (b.n_tokens > 0 && rc == 0 && lost == ZELKO_SUCCESS) {
        for (Slot& slot : slots) slot.update_pending = false;
    }
    step_ended = std::chrono::steady_clock::now();
    step_length = std::max<std::chrono::steady_clock::duration>(step_ended - started, std::chrono::milliseconds(1));
    if (rc == 0 && b.n_tokens >= kTokensToMeasure) token_cost = (step_ended - started) / b.n_tokens;

    if (rc != 0 || lost != ZELKO_SUCCESS) {
        // The batch's tokens are not (or not all) in memory: every call of the step fails, and each
        // sequence is cut back to the tokens it held before.
        const int status = lost != ZELKO_SUCCESS ? lost : decode_failure(rc);
        for (ScheduledCall* call : in_step) {
            slot_of(*call).cache.undo_failed_decode();
            finish(*call, status, nullptr);
        }
    } else {
        for (ScheduledCall* call : in_step) slot_of(*call).cache.appended(call->step_tokens, call->step_count);
        const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(context));
        for (ScheduledCall* call : in_step) {
            if (call->batch_index < 0) {
                // More of its prompt comes next step.
                call->since_beat += call->step_count;
                if (call->heartbeats && call->since_beat >= kHeartbeatTokens) {
                    call->since_beat = 0;
                    call->beat = true;
                }
                continue;
            }
            if (slot_of(*call).cache.full() && make_room(*call, 1) == 0) {
                finish(*call, ZELKO_SUCCESS, kStopContextLength);
                continue;
            }
            const llama_token token = call->sampler->sample(context, call->batch_index);
            int stopped = ZELKO_SUCCESS;
            if (grammar_stopped(token, "llama_cpp", ZELKO_ERROR_GENERATION, stopped)) {
                finish(*call, stopped, nullptr);
            } else if (token == LLAMA_TOKEN_NULL) {
                finish(*call, ZELKO_ERROR_GENERATION, nullptr);
            } else if (llama_vocab_is_eog(vocab, token)) {
                finish(*call, ZELKO_SUCCESS, kStopEos);
            } else {
                call->token = token;
                call->ready = true;
            }
        }
    }
}

std::int32_t SequenceScheduler::make_room(ScheduledCall& call, std::int32_t needed) {
    Slot& slot = slot_of(call);
    const std::int32_t evicted = slot.cache.make_room(needed, call.n_keep);
    // llama.cpp applies the shift at the next decode: until then the sequence is no copy source.
    if (evicted > 0) slot.update_pending = true;
    return evicted;
}

void SequenceScheduler::forget_all() {
    for (Slot& slot : slots) slot.cache.forget();
}

}  // namespace zelko::llama_plugin
