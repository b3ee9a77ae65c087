#include "common/grammar_walk.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "common/grammar_budget.h"

namespace zelko::llama_plugin {

namespace {

// Pick order: the higher logit first, the lower id first among equals (llama.cpp's greedy stage keeps the
// first of equal logits in an array in id order).
bool before(const llama_token_data& a, const llama_token_data& b) {
    return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

// The first batch holds the candidates a walk usually needs; each next one is four times larger.
constexpr std::size_t kFirstBatch = 64;
// Checks per grammar call at the start of a batch: one call costs about a microsecond of set-up.
constexpr std::size_t kFirstChunk = 8;
// Past this share of the vocabulary, selecting in pick order costs more than checking in id order.
constexpr std::size_t kWalkShare = 16;
// Candidates per grammar call when checking in id order, between two looks at the clock.
constexpr std::size_t kSlice = 1024;

}  // namespace

bool GrammarWalk::check(llama_sampler* grammar, const llama_token_data* from, std::size_t count,
                        std::int64_t started_us, std::int64_t budget_us) {
    probe_.assign(from, from + count);
    // The grammar stage only marks refused candidates with -inf; a logit that already was -inf must not
    // read as a refusal.
    for (llama_token_data& d : probe_) d.logit = 0.0f;
    llama_token_data_array array{probe_.data(), probe_.size(), -1, false};
    llama_sampler_apply(grammar, &array);
    verdicts_.resize(count);
    for (std::size_t i = 0; i < count; ++i) verdicts_[i] = probe_[i].logit != -INFINITY;
    checked_ += count;
    return now_us() - started_us <= budget_us;
}

bool GrammarWalk::allows(llama_sampler* grammar, llama_token token, std::int64_t started_us, std::int64_t budget_us,
                         bool& too_costly) {
    const llama_token_data one{token, 0.0f, 0.0f};
    too_costly = !check(grammar, &one, 1, started_us, budget_us);
    return !too_costly && verdicts_[0];
}

void GrammarWalk::next_batch(const llama_token_data_array& candidates, std::size_t size) {
    batch_.clear();
    float worst = -INFINITY;  // lowest logit kept once the batch is full
    for (std::size_t i = 0; i < candidates.size; ++i) {
        const llama_token_data& c = candidates.data[i];
        if (batch_.size() == size && c.logit < worst) continue;
        if (has_floor_ && !before(floor_, c)) continue;  // handed out in an earlier batch
        if (batch_.size() < size) {
            batch_.push_back(c);
            std::push_heap(batch_.begin(), batch_.end(), before);
        } else if (before(c, batch_.front())) {
            std::pop_heap(batch_.begin(), batch_.end(), before);
            batch_.back() = c;
            std::push_heap(batch_.begin(), batch_.end(), before);
        } else {
            continue;
        }
        if (batch_.size() == size) worst = batch_.front().logit;
    }
    std::sort_heap(batch_.begin(), batch_.end(), before);
    taken_ += batch_.size();
    if (!batch_.empty()) {
        floor_ = batch_.back();
        has_floor_ = true;
    }
}

bool GrammarWalk::mask_by_tree(llama_sampler* grammar, const TokenTree& tree, std::int64_t started_us,
                               std::int64_t budget_us) {
    mask_.assign(tree.size(), false);
    allowed_ids_.clear();
    level_.clear();
    for (const llama_token id : tree.roots()) level_.push_back({id, 0.0f, 0.0f});
    while (!level_.empty()) {
        rest_.clear();  // the next level
        for (std::size_t begin = 0; begin < level_.size(); begin += kSlice) {
            const std::size_t count = std::min(kSlice, level_.size() - begin);
            if (!check(grammar, level_.data() + begin, count, started_us, budget_us)) return false;
            for (std::size_t j = 0; j < count; ++j) {
                if (!verdicts_[j]) continue;
                const llama_token id = level_[begin + j].id;
                mask_[static_cast<std::size_t>(id)] = true;
                allowed_ids_.push_back(id);
                for (const llama_token* c = tree.children_begin(id); c != tree.children_end(id); ++c) {
                    rest_.push_back({*c, 0.0f, 0.0f});
                }
            }
        }
        level_.swap(rest_);
    }
    return true;
}

WalkOutcome GrammarWalk::first_by_tree(llama_sampler* grammar, const TokenTree& tree, const float* logits,
                                       std::int64_t started_us, std::int64_t budget_us, llama_token& token) {
    checked_ = 0;
    if (!mask_by_tree(grammar, tree, started_us, budget_us)) return WalkOutcome::kTooCostly;
    if (allowed_ids_.empty()) return WalkOutcome::kNone;
    token = allowed_ids_.front();
    for (const llama_token id : allowed_ids_) {
        if (logits[id] > logits[token] || (logits[id] == logits[token] && id < token)) token = id;
    }
    return WalkOutcome::kDone;
}

WalkOutcome GrammarWalk::narrow(llama_sampler* grammar, const GrammarReach& reach, llama_token_data_array& candidates,
                                std::int64_t started_us, std::int64_t budget_us, const TokenTree* tree) {
    if (tree != nullptr && tree->size() != candidates.size) tree = nullptr;
    checked_ = 0;
    taken_ = 0;
    has_floor_ = false;
    allowed_.clear();
    const std::size_t n = candidates.size;

    if (reach.kind == GrammarReach::Kind::kAll && tree != nullptr) {
        if (!mask_by_tree(grammar, *tree, started_us, budget_us)) return WalkOutcome::kTooCostly;
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            llama_token_data& d = candidates.data[i];
            if (!mask_[static_cast<std::size_t>(d.id)]) d.logit = -INFINITY;
            else any = true;
        }
        return any ? WalkOutcome::kDone : WalkOutcome::kNone;
    }
    if (reach.kind == GrammarReach::Kind::kAll) {
        checked_ = n;
        if (!apply_grammar_within(grammar, candidates, started_us, budget_us)) return WalkOutcome::kTooCostly;
        const bool any = std::any_of(candidates.data, candidates.data + n,
                                     [](const llama_token_data& d) { return d.logit != -INFINITY; });
        return any ? WalkOutcome::kDone : WalkOutcome::kNone;
    }

    const std::size_t wanted = reach.kind == GrammarReach::Kind::kFirst  ? 1
                               : reach.kind == GrammarReach::Kind::kTopK ? static_cast<std::size_t>(reach.top_k)
                                                                         : n;
    // min-p keeps what reaches max_logit + logf(min_p), the max being the best allowed logit; computed as
    // llama.cpp computes it so the boundary falls on the same candidates.
    float min_logit = -INFINITY;
    const bool by_min_p = reach.kind == GrammarReach::Kind::kMinP;
    // True once no candidate from `c` on can change the outcome.
    const auto below_reach = [&](const llama_token_data& c) { return by_min_p && !allowed_.empty() && c.logit < min_logit; };
    // Records an allowed candidate; true once enough are known.
    const auto take = [&](const llama_token_data& c) {
        if (by_min_p && allowed_.empty()) min_logit = c.logit + std::log(reach.min_p);
        allowed_.push_back(c);
        return allowed_.size() >= wanted;
    };

    if (tree != nullptr && reach.kind == GrammarReach::Kind::kFirst) {
        // Greedy: the best candidate, else the forest's mask at once.
        const llama_token_data best = *std::min_element(candidates.data, candidates.data + n, before);
        if (!check(grammar, &best, 1, started_us, budget_us)) return WalkOutcome::kTooCostly;
        llama_token token = best.id;
        if (!verdicts_[0]) {
            std::vector<float>& logits = logits_;
            logits.resize(n);
            for (std::size_t i = 0; i < n; ++i) logits[i] = candidates.data[i].logit;
            const std::size_t judged = checked_;
            const WalkOutcome outcome = first_by_tree(grammar, *tree, logits.data(), started_us, budget_us, token);
            checked_ += judged;
            if (outcome != WalkOutcome::kDone) return outcome;
        }
        allowed_.assign(1, candidates.data[static_cast<std::size_t>(token)]);
        candidates = llama_token_data_array{allowed_.data(), 1, -1, false};
        return WalkOutcome::kDone;
    }

    bool decided = false;
    std::size_t size = kFirstBatch;
    while (!decided && taken_ < n) {
        if (tree != nullptr && taken_ > 0) {
            // The best candidates are refused: the grammar admits few. The whole mask, from the tree; the
            // candidates are in id order.
            if (!mask_by_tree(grammar, *tree, started_us, budget_us)) return WalkOutcome::kTooCostly;
            batch_.clear();
            for (const llama_token id : allowed_ids_) batch_.push_back(candidates.data[static_cast<std::size_t>(id)]);
            std::sort(batch_.begin(), batch_.end(), before);
            allowed_.clear();
            for (const llama_token_data& c : batch_) {
                if (below_reach(c) || take(c)) break;
            }
            break;
        }
        if (taken_ + size > n / kWalkShare) {
            // The rest at once, in id order.
            rest_.clear();
            for (std::size_t i = 0; i < n; ++i) {
                if (!has_floor_ || before(floor_, candidates.data[i])) rest_.push_back(candidates.data[i]);
            }
            batch_.clear();
            for (std::size_t begin = 0; begin < rest_.size(); begin += kSlice) {
                const std::size_t count = std::min(kSlice, rest_.size() - begin);
                if (!check(grammar, rest_.data() + begin, count, started_us, budget_us)) return WalkOutcome::kTooCostly;
                for (std::size_t j = 0; j < count; ++j) {
                    if (verdicts_[j]) batch_.push_back(rest_[begin + j]);
                }
            }
            std::sort(batch_.begin(), batch_.end(), before);
            for (const llama_token_data& c : batch_) {
                if (below_reach(c) || take(c)) break;
            }
            taken_ = n;
            break;
        }
        next_batch(candidates, size);
        std::size_t chunk = kFirstChunk;
        for (std::size_t pos = 0; pos < batch_.size() && !decided; pos += chunk, chunk *= 2) {
            if (below_reach(batch_[pos])) {
                decided = true;
                break;
            }
            const std::size_t count = std::min(chunk, batch_.size() - pos);
            if (!check(grammar, batch_.data() + pos, count, started_us, budget_us)) return WalkOutcome::kTooCostly;
            for (std::size_t j = 0; j < count && !decided; ++j) {
                const llama_token_data& c = batch_[pos + j];
                decided = below_reach(c) || (verdicts_[j] && take(c));
            }
        }
        size *= 4;
    }

    if (allowed_.empty()) return WalkOutcome::kNone;
    if (by_min_p) {
        // The full array would hold them in id order, and min-p keeps that order.
        std::sort(allowed_.begin(), allowed_.end(),
                  [](const llama_token_data& a, const llama_token_data& b) { return a.id < b.id; });
    }
    candidates = llama_token_data_array{allowed_.data(), allowed_.size(), -1, false};
    return WalkOutcome::kDone;
}

}  // namespace zelko::llama_plugin
