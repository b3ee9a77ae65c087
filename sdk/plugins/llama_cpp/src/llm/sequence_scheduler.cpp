// Sequence assignment and the shared decode step of concurrent generate calls.
#include "llm/sequence_scheduler.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/sampler_chain.h"
#include "common/stop_reasons.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Tokens of `cached` that `prompt` repeats, leaving at least the last prompt token to evaluate so fresh
// logits exist for sampling.
std::size_t shared_prefix(const std::vector<llama_token>& cached, const std::vector<llama_token>& prompt) {
    if (cached.empty() || prompt.size() < 2) return 0;
    const std::size_t limit = std::min(prompt.size() - 1, cached.size());
    std::size_t same = 0;
    while (same < limit && prompt[same] == cached[same]) ++same;
    return same;
}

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

int status_of_decode(std::int32_t rc) {
    if (rc == 1) return ZELKO_ERROR_CONTEXT_LENGTH;
    if (rc == 2) return ZELKO_ERROR_CANCELLED;
    return ZELKO_ERROR_GENERATION;
}

}  // namespace

SequenceScheduler::SequenceScheduler(llama_context* context, std::int32_t n_seq, std::int32_t n_ctx_seq,
                                     bool can_shift)
    : context(context),
      memory(llama_get_memory(context)),
      n_ctx_seq(n_ctx_seq),
      n_batch(static_cast<std::int32_t>(llama_n_batch(context))),
      can_shift(can_shift),
      batch(static_cast<std::int32_t>(llama_n_batch(context)), 0, 1),
      slots(static_cast<std::size_t>(n_seq)) {
    for (Slot& slot : slots) slot.cached.reserve(static_cast<std::size_t>(n_ctx_seq));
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
    const std::size_t best = pick_slot(call.prompt, best_shared);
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
        gathered_tokens += call.prompt.size() - best_shared;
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
        std::size_t shared = shared_prefix(slot.cached, prompt);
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
        Slot& slot = slots[static_cast<std::size_t>(call.seq)];
        slot.busy = false;
        slot.used_at = ++clock;
        last_seq = call.seq;
    }
    changed.notify_all();
    wake.notify_one();  // the others may all be waiting now
}

bool SequenceScheduler::next_token(ScheduledCall& call, llama_token& token) {
    std::unique_lock<std::mutex> lock(lock_);
    call.wants = true;
    wake.notify_one();
    changed.wait(lock, [&] { return call.ready || call.finished; });
    call.wants = false;
    const bool got = call.ready;
    if (got) {
        call.ready = false;
        call.has_last = true;
        token = call.token;
    }
    std::vector<logging::HeldLine> logged = std::exchange(lines, {});
    lock.unlock();
    // Held by the caller's generate, so delivered once its call ends.
    for (const logging::HeldLine& line : logged) {
        if (!logging::hold_line(line.level, line.text.c_str())) logging::deliver(line.level, line.text.c_str());
    }
    return got;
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
                       [](const ScheduledCall* call) { return !call->finished && call->wants && !call->ready; });
}

bool SequenceScheduler::everyone_waits() const {
    for (const ScheduledCall* call : running) {
        if (!call->finished && (!call->wants || call->ready)) return false;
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
    std::vector<llama_token>& cached = slots[static_cast<std::size_t>(call.seq)].cached;
    if (call.n_past < 0 || static_cast<std::size_t>(call.n_past) > cached.size()) {
        ZELKO_ERROR("llama_cpp: n_past={} is invalid for {} cached tokens", call.n_past, cached.size());
        finish(call, ZELKO_ERROR_INVALID_INPUT, nullptr);
        return;
    }
    if (call.n_past > 0 && static_cast<std::size_t>(call.n_past) < cached.size()) {
        if (!llama_memory_seq_rm(memory, call.seq, call.n_past, -1)) {
            ZELKO_ERROR("llama_cpp: backend cannot trim KV cache to n_past={}", call.n_past);
            finish(call, ZELKO_ERROR_NOT_SUPPORTED, nullptr);
            return;
        }
        cached.resize(static_cast<std::size_t>(call.n_past));
    }

    const std::size_t reuse = shared_prefix(cached, call.prompt);
    if (!borrow_prefix(call, reuse) && reuse < cached.size()) {
        if (!llama_memory_seq_rm(memory, call.seq, static_cast<llama_pos>(reuse), -1)) {
            llama_memory_seq_rm(memory, call.seq, -1, -1);
            cached.clear();
        }
        cached.resize(std::min(reuse, cached.size()));
    }
    call.fed = cached.size();
    if (!cached.empty()) {
        ZELKO_DEBUG("llama_cpp: prefix cache reused {} tokens, evaluating {}", cached.size(),
                    call.prompt.size() - cached.size());
    }
    if (!can_shift && call.prompt.size() > static_cast<std::size_t>(n_ctx_seq)) {
        ZELKO_ERROR("llama_cpp: prompt would exceed context (used={}, prompt={}, capacity={})", cached.size(),
                    call.prompt.size(), n_ctx_seq);
        finish(call, ZELKO_ERROR_CONTEXT_LENGTH, nullptr);
    }
}

bool SequenceScheduler::borrow_prefix(ScheduledCall& call, std::size_t own) {
    // Another sequence must hold this many more prompt tokens than the call's own one: the copy moves
    // the source's whole buffer, which only pays for a good stretch of prompt.
    constexpr std::size_t kLeastGain = 32;
    const llama_batch& b = batch.batch;
    std::size_t best = own;
    std::size_t source = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (static_cast<llama_seq_id>(i) == call.seq || slots[i].update_pending) continue;
        // Tokens already put in the step being built are not in memory yet: they cannot be copied.
        std::size_t in_memory = slots[i].cached.size();
        for (std::int32_t t = 0; t < b.n_tokens; ++t) {
            if (b.seq_id[t][0] == static_cast<llama_seq_id>(i)) --in_memory;
        }
        const std::size_t shared = std::min(shared_prefix(slots[i].cached, call.prompt), in_memory);
        if (shared >= best + kLeastGain) {
            best = shared;
            source = i;
        }
    }
    if (source == slots.size()) return false;

    // Between the per-sequence buffers of a non-unified cache llama.cpp copies whole sequences only (a
    // partial range aborts), and applies the copy at the next decode, before that step's tokens: copy it
    // all, then cut the tail.
    const auto seq = call.seq;
    std::vector<llama_token>& cached = slots[static_cast<std::size_t>(seq)].cached;
    llama_memory_seq_rm(memory, seq, -1, -1);
    cached.clear();
    llama_memory_seq_cp(memory, static_cast<llama_seq_id>(source), seq, -1, -1);
    slots[static_cast<std::size_t>(seq)].update_pending = true;
    if (!llama_memory_seq_rm(memory, seq, static_cast<llama_pos>(best), -1)) {
        llama_memory_seq_rm(memory, seq, -1, -1);
        return true;
    }
    const std::vector<llama_token>& lent = slots[source].cached;
    cached.assign(lent.begin(), lent.begin() + static_cast<std::ptrdiff_t>(best));
    ZELKO_DEBUG("llama_cpp: prefix of {} tokens copied from sequence {} to sequence {}", best, source, seq);
    return true;
}

void SequenceScheduler::run_step(std::unique_lock<std::mutex>& lock) {
    stepping = true;
    first_step_running = std::exchange(gathering, false);
    std::vector<ScheduledCall*> in_step;
    llama_batch& b = batch.batch;
    b.n_tokens = 0;
    auto add = [&](ScheduledCall& call, llama_token token, bool logits) {
        std::vector<llama_token>& cached = slots[static_cast<std::size_t>(call.seq)].cached;
        const std::int32_t i = b.n_tokens++;
        b.token[i] = token;
        b.pos[i] = static_cast<llama_pos>(cached.size());
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = call.seq;
        b.logits[i] = logits ? 1 : 0;
        cached.push_back(token);
    };

    // Sequences in ascending order: llama.cpp splits a batch of separate sequences into equal parts of
    // consecutive sequences.
    std::vector<ScheduledCall*> order;
    for (ScheduledCall* call : running) {
        if (!call->finished && call->wants) order.push_back(call);
    }
    std::sort(order.begin(), order.end(),
              [](const ScheduledCall* x, const ScheduledCall* y) { return x->seq < y->seq; });

    // The running calls' tokens first, one each (the context was made with room for one token of every
    // sequence); the prompts share what is left of the batch.
    for (ScheduledCall* call : order) {
        if (!call->prepared || call->fed < call->prompt.size() || !call->has_last) continue;
        if (b.n_tokens >= n_batch) break;
        call->batch_index = b.n_tokens;
        add(*call, call->token, true);
        call->has_last = false;
        in_step.push_back(call);
    }
    for (ScheduledCall* call : order) {
        if (!call->prepared) prepare(*call);
        if (call->finished || call->fed >= call->prompt.size()) continue;
        const std::int32_t room = n_batch - b.n_tokens;
        if (room <= 0) break;
        std::vector<llama_token>& cached = slots[static_cast<std::size_t>(call->seq)].cached;
        auto count = static_cast<std::int32_t>(std::min<std::size_t>(call->prompt.size() - call->fed,
                                                                      static_cast<std::size_t>(room)));
        if (static_cast<std::int32_t>(cached.size()) + count > n_ctx_seq) {
            evict_for_space(call->seq, call->n_keep, count);
            count = std::min(count, n_ctx_seq - static_cast<std::int32_t>(cached.size()));
            if (count <= 0) {
                ZELKO_ERROR("llama_cpp: decode failed with code {}", 1);
                finish(*call, ZELKO_ERROR_CONTEXT_LENGTH, nullptr);
                continue;
            }
        }
        const std::size_t end = call->fed + static_cast<std::size_t>(count);
        const bool last = end == call->prompt.size();
        for (std::size_t t = call->fed; t < end; ++t) add(*call, call->prompt[t], last && t + 1 == end);
        call->fed = end;
        call->batch_index = last ? b.n_tokens - 1 : -1;
        in_step.push_back(call);
    }

    std::int32_t rc = 0;
    const auto started = std::chrono::steady_clock::now();
    if (b.n_tokens > 0) {
        lock.unlock();
        rc = llama_decode(context, b);
        lock.lock();
    }
    first_step_running = false;
    if (b.n_tokens > 0 && rc == 0) {
        for (Slot& slot : slots) slot.update_pending = false;
    }
    step_ended = std::chrono::steady_clock::now();
    step_length = std::max<std::chrono::steady_clock::duration>(step_ended - started, std::chrono::milliseconds(1));
    if (rc == 0 && b.n_tokens >= kTokensToMeasure) token_cost = (step_ended - started) / b.n_tokens;

    if (rc != 0) {
        // The batch's tokens are not (or not all) in memory: every call of the step fails, and each
        // sequence is cut back to the tokens it held before.
        ZELKO_ERROR("llama_cpp: decode failed with code {}", rc);
        for (ScheduledCall* call : in_step) {
            std::vector<llama_token>& cached = slots[static_cast<std::size_t>(call->seq)].cached;
            std::int32_t added = 0;
            for (std::int32_t i = 0; i < b.n_tokens; ++i) added += b.seq_id[i][0] == call->seq ? 1 : 0;
            cached.resize(cached.size() - static_cast<std::size_t>(added));
            trim_to_cache(call->seq);
            finish(*call, status_of_decode(rc), nullptr);
        }
    } else {
        const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(context));
        for (ScheduledCall* call : in_step) {
            if (call->batch_index < 0) continue;  // more of its prompt comes next step
            std::vector<llama_token>& cached = slots[static_cast<std::size_t>(call->seq)].cached;
            if (cached.size() >= static_cast<std::size_t>(n_ctx_seq) &&
                evict_for_space(call->seq, call->n_keep, 1) == 0) {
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

std::int32_t SequenceScheduler::evict_for_space(llama_seq_id seq, std::int32_t n_keep, std::int32_t needed) {
    if (!can_shift) return 0;
    std::vector<llama_token>& cached_tokens = slots[static_cast<std::size_t>(seq)].cached;
    const auto cached = static_cast<std::int32_t>(cached_tokens.size());
    const std::int32_t keep = std::min(n_keep, cached);
    const std::int32_t avail = cached - keep;
    const std::int32_t need = needed + cached - n_ctx_seq + 1;
    const std::int32_t evict = std::min(avail, std::max(avail / 2, need));
    if (evict <= 0) return 0;
    // A refused removal changes nothing; shifting or erasing anyway would desynchronise the token list.
    if (!llama_memory_seq_rm(memory, seq, keep, keep + evict)) return 0;
    llama_memory_seq_add(memory, seq, keep + evict, cached, -evict);
    slots[static_cast<std::size_t>(seq)].update_pending = true;
    cached_tokens.erase(cached_tokens.begin() + keep, cached_tokens.begin() + keep + evict);
    ZELKO_INFO("llama_cpp: context shift evicted {} tokens (head {}, cached {} -> {})", evict, keep, cached,
               cached_tokens.size());
    return evict;
}

void SequenceScheduler::trim_to_cache(llama_seq_id seq) {
    std::vector<llama_token>& cached = slots[static_cast<std::size_t>(seq)].cached;
    if (!llama_memory_seq_rm(memory, seq, static_cast<llama_pos>(cached.size()), -1)) {
        llama_memory_seq_rm(memory, seq, -1, -1);
        cached.clear();
    }
}

void SequenceScheduler::forget_all() {
    llama_memory_clear(memory, true);
    for (Slot& slot : slots) slot.cached.clear();
}

}  // namespace zelko::llama_plugin
