// The sampler chain: grammar, penalties, top-k, top-p, min-p, temperature and a seeded draw, or greedy.
#include "common/sampler_chain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/caller_text.h"
#include "common/clock.h"
#include "common/chat_generation.h"
#include "common/grammar_limits.h"
#include "common/text_file.h"
#include "schema_grammar/schema_grammar.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

// The root admits only an object, so a bare array or string at the top level is refused. Each
// repetition of blanks is bounded: ws is nothing, one space, or a newline with at most 20 tabs or
// spaces, which keeps a model from emitting blanks forever. Integers stop at 16 digits and take no
// leading zero: 10 matches, 010 does not.
const char kJsonGrammar[] = R"GBNF(
root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws (string ":" ws value ("," ws string ":" ws value)*)? "}" ws
array  ::= "[" ws (value ("," ws value)*)? "]" ws
string ::= "\"" ([^"\\\x7F\x00-\x1F] | "\\" (["\\bfnrt] | "u" [0-9a-fA-F]{4}))* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9] [0-9]{0,15})? ws
ws     ::= | " " | "\n" [ \t]{0,20}
)GBNF";

// sizeof counts the terminating null, hence the + 1. The newline right after the opening delimiter
// is part of the text too. An edit to the grammar must change this figure, or the build stops
// here.
static_assert(sizeof(kJsonGrammar) == 443 + 1, "the built-in JSON grammar is 443 bytes");

namespace {

// Look-back of the penalty stage, in tokens.
constexpr std::int32_t kPenaltyLastN = 64;
// Seed value by which llama.cpp draws a fresh random seed.
constexpr std::uint32_t kRandomSeed = 0xFFFFFFFFu;

// Infinity would pass the plain ">= 0" tests, and a NaN presence or frequency penalty would
// compare unequal to zero and add the penalty stage, so finiteness is tested on each float. Zero
// is accepted throughout and mostly switches a stage off.
bool valid(const zelko_SamplerConfig& config) {
    const auto within_unit = [](float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; };
    // A negative zero compares equal to zero and passes the "not negative" tests.
    return config.top_k >= 0 && std::isfinite(config.temperature) && config.temperature >= 0.0f &&
           within_unit(config.top_p) && within_unit(config.min_p) && std::isfinite(config.repeat_penalty) &&
           config.repeat_penalty >= 0.0f && std::isfinite(config.presence_penalty) &&
           std::isfinite(config.frequency_penalty);
}

// The grammar stage for `gbnf`, lazy when `patterns` are given; null with an ERROR line and `status` set
// when the text breaks a limit or llama.cpp refuses it.
llama_sampler* grammar_stage(const llama_vocab* vocab, const std::string& gbnf, const std::vector<std::string>& patterns,
                             int& status) {
    const std::string breach = grammar_limit_breach(gbnf);
    if (!breach.empty()) {
        ZELKO_ERROR("llama_cpp: GBNF grammar refused: {}", breach);
        status = ZELKO_ERROR_INVALID_INPUT;
        return nullptr;
    }
    std::vector<const char*> triggers;
    for (const std::string& pattern : patterns) triggers.push_back(pattern.c_str());
    llama_sampler* stage = patterns.empty() ? llama_sampler_init_grammar(vocab, gbnf.c_str(), "root")
                                            : llama_sampler_init_grammar_lazy_patterns(vocab, gbnf.c_str(), "root",
                                                                                       triggers.data(), triggers.size(),
                                                                                       nullptr, 0);
    if (stage == nullptr) {
        ZELKO_ERROR("llama_cpp: invalid GBNF grammar");
        status = ZELKO_ERROR_INVALID_INPUT;
    }
    return stage;
}

}  // namespace

SamplerChain make_sampler_chain(const llama_vocab* vocab, const zelko_SamplerConfig* config, int& status,
                                TokenTreeCache* trees) {
    status = ZELKO_SUCCESS;
    if (config != nullptr && !valid(*config)) {
        status = ZELKO_ERROR_INVALID_INPUT;
        return {};
    }

    llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
    chain_params.no_perf = false;
    SamplerChain made;
    made.chain_.reset(llama_sampler_chain_init(chain_params));
    llama_sampler* const chain = made.chain_.get();
    if (chain == nullptr) {
        status = ZELKO_ERROR_OUT_OF_MEMORY;
        return {};
    }
    if (config == nullptr) {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        made.greedy_only_ = true;
        return made;
    }

    const int sources = (non_empty(config->grammar) ? 1 : 0) + (non_empty(config->grammar_path) ? 1 : 0) +
                        (config->json_mode ? 1 : 0) + (non_empty(config->json_schema) ? 1 : 0);
    if (sources > 1) {
        status = ZELKO_ERROR_INVALID_INPUT;
        return {};
    }

    std::string grammar;
    bool has_source = sources == 1;
    if (non_empty(config->grammar)) {
        grammar = config->grammar;
    } else if (non_empty(config->grammar_path)) {
        if (!read_text_file(config->grammar_path, grammar)) {
            status = ZELKO_ERROR_FILE_NOT_FOUND;
            return {};
        }
    } else if (config->json_mode) {
        grammar = kJsonGrammar;
    } else if (non_empty(config->json_schema)) {
        int schema_status = ZELKO_SUCCESS;
        grammar = schema_to_gbnf(config->json_schema, schema_status);
        if (grammar.empty()) {
            status = schema_status != ZELKO_SUCCESS ? schema_status : ZELKO_ERROR_INVALID_INPUT;
            return {};
        }
    }

    // A chat call's lazy grammar, unless the settings name a grammar of their own.
    const LazyGrammar* lazy = has_source ? nullptr : chat_lazy_grammar();
    if (lazy != nullptr) {
        llama_sampler* stage = grammar_stage(vocab, lazy->gbnf, lazy->trigger_patterns, status);
        if (stage == nullptr) return {};
        llama_sampler_chain_add(chain, stage);
        // No prefix forest: until a trigger matches, the grammar allows every token.
        made.grammar_ = true;
    }

    if (has_source) {
        // llama.cpp takes an empty text for "no grammar"; here it is a grammar without a root, as one
        // made of comments only.
        if (grammar.empty()) {
            ZELKO_ERROR("llama_cpp: invalid GBNF grammar");
            status = ZELKO_ERROR_INVALID_INPUT;
            return {};
        }
        llama_sampler* stage = grammar_stage(vocab, grammar, {}, status);
        if (stage == nullptr) return {};
        llama_sampler_chain_add(chain, stage);
        made.grammar_ = true;
        if (trees != nullptr && !names_tokens(grammar)) made.tree_ = trees->get(vocab);
    }

    if (config->repeat_penalty > 0.0f || config->presence_penalty != 0.0f || config->frequency_penalty != 0.0f) {
        const float repeat = config->repeat_penalty > 0.0f ? config->repeat_penalty : 1.0f;
        made.penalties_ = llama_sampler_chain_n(chain);
        llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyLastN, repeat,
                                                                    config->frequency_penalty, config->presence_penalty));
    }
    using Kind = GrammarReach::Kind;
    if (config->temperature > 0.0f) {
        const bool top_p = config->top_p > 0.0f && config->top_p < 1.0f;
        if (config->top_k > 0) {
            llama_sampler_chain_add(chain, llama_sampler_init_top_k(config->top_k));
            made.reach_ = {Kind::kTopK, config->top_k, 0.0f};
        } else if (top_p) {
            made.reach_ = {Kind::kAll, 0, 0.0f};  // its cut depends on the mass of every allowed candidate
        } else if (config->min_p > 0.0f) {
            made.reach_ = {Kind::kMinP, 0, config->min_p};
        } else {
            made.draw_ = true;
        }
        if (top_p) llama_sampler_chain_add(chain, llama_sampler_init_top_p(config->top_p, 1));
        if (config->min_p > 0.0f) llama_sampler_chain_add(chain, llama_sampler_init_min_p(config->min_p, 1));
        llama_sampler_chain_add(chain, llama_sampler_init_temp(config->temperature));
        const std::uint32_t seed = config->seed >= 1 ? static_cast<std::uint32_t>(config->seed) : kRandomSeed;
        llama_sampler_chain_add(chain, llama_sampler_init_dist(seed));
    } else {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        made.reach_ = {Kind::kFirst, 0, 0.0f};
        made.greedy_only_ = !made.grammar_ && made.penalties_ < 0;
    }
    return made;
}

llama_token SamplerChain::sample(llama_context* context, std::int32_t index) {
    const float* logits = llama_get_logits_ith(context, index);
    const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(context));
    if (logits == nullptr || vocab == nullptr) return LLAMA_TOKEN_NULL;
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    if (greedy_only_) {
        // The highest logit, the first of equals as llama.cpp's greedy stage picks it, without building
        // the candidate list: on a large vocabulary that list costs more than a small model's step.
        const llama_token token = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
        llama_sampler_accept(chain_.get(), token);
        return token;
    }
    if (grammar_ && reach_.kind == GrammarReach::Kind::kFirst && penalties_ < 0) {
        // Greedy under a grammar: most steps allow the highest logit, which one check settles without
        // building the candidate list (the first of equals, as everywhere).
        const std::int64_t started = now_us();
        const llama_token best = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
        bool too_costly = false;
        const bool allowed = walk_.allows(llama_sampler_chain_get(chain_.get(), 0), best, started,
                                          kGrammarStepBudgetUs, too_costly);
        if (too_costly) return kGrammarTooCostly;
        llama_token token = best;
        if (!allowed && tree_) {
            // Refused: the grammar admits few tokens, found from the tree without the list either.
            const WalkOutcome outcome = walk_.first_by_tree(llama_sampler_chain_get(chain_.get(), 0), *tree_, logits,
                                                            started, kGrammarStepBudgetUs, token);
            if (outcome == WalkOutcome::kTooCostly) return kGrammarTooCostly;
            if (outcome == WalkOutcome::kNone) return kNoTokenAllowed;
        }
        if (allowed || tree_) {
            checks_ = 1 + (allowed ? 0 : walk_.checked());
            llama_sampler_accept(chain_.get(), token);
            return now_us() - started > kGrammarStepBudgetUs ? kGrammarTooCostly : token;
        }
    }
    candidates_.resize(static_cast<std::size_t>(n_vocab));
    for (llama_token id = 0; id < n_vocab; ++id) candidates_[static_cast<std::size_t>(id)] = {id, logits[id], 0.0f};
    llama_token_data_array array{candidates_.data(), candidates_.size(), -1, false};
    return sample(array);
}

llama_token SamplerChain::sample(llama_token_data_array& candidates) {
    llama_sampler* const chain = chain_.get();
    const std::int32_t stages = llama_sampler_chain_n(chain);
    std::int32_t first = 0;
    checks_ = 0;
    const std::int64_t started = now_us();
    if (grammar_) {
        // The penalty stage only lowers the logits of recent tokens, and leaves a refused one at -inf: it
        // may run before the grammar, so that the walk orders the candidates as the later stages see them.
        if (penalties_ >= 0) llama_sampler_apply(llama_sampler_chain_get(chain, penalties_), &candidates);
        first = std::max(1, penalties_ + 1);
        if (draw_) return draw_checked(candidates, first, started);
        // Narrowed before the later stages run: when the grammar rejects every token they would draw one
        // anyway, and accepting it makes llama.cpp abort.
        const WalkOutcome outcome = walk_.narrow(llama_sampler_chain_get(chain, 0), reach_, candidates, started,
                                                 kGrammarStepBudgetUs, tree_.get());
        checks_ = walk_.checked();
        if (outcome == WalkOutcome::kTooCostly) return kGrammarTooCostly;
        if (outcome == WalkOutcome::kNone) return kNoTokenAllowed;
    }
    for (std::int32_t i = first; i < stages; ++i) llama_sampler_apply(llama_sampler_chain_get(chain, i), &candidates);
    if (candidates.selected < 0 || static_cast<std::size_t>(candidates.selected) >= candidates.size) {
        return LLAMA_TOKEN_NULL;
    }
    const llama_token token = candidates.data[candidates.selected].id;
    llama_sampler_accept(chain, token);
    // Accepting walks the chosen token through every match kept so far; when that alone ran over, the
    // next check would too.
    if (grammar_ && now_us() - started > kGrammarStepBudgetUs) return kGrammarTooCostly;
    return token;
}

llama_token SamplerChain::draw_checked(llama_token_data_array& candidates, std::int32_t first, std::int64_t started) {
    // Rejection sampling: a draw from the unmasked distribution that the grammar allows is a draw from the
    // masked one. After a few refused draws everything is masked and the last stage draws again; the
    // refused ones stay -inf after the temperature stage, so the array need not be rebuilt.
    constexpr int kDraws = 3;
    llama_sampler* const chain = chain_.get();
    llama_sampler* const grammar = llama_sampler_chain_get(chain, 0);
    llama_sampler* const draw = llama_sampler_chain_get(chain, llama_sampler_chain_n(chain) - 1);
    for (std::int32_t i = first; i < llama_sampler_chain_n(chain); ++i) {
        llama_sampler_apply(llama_sampler_chain_get(chain, i), &candidates);
    }
    llama_token token = LLAMA_TOKEN_NULL;
    for (int attempt = 0; attempt < kDraws && token == LLAMA_TOKEN_NULL; ++attempt) {
        if (attempt > 0) llama_sampler_apply(draw, &candidates);
        if (candidates.selected < 0 || static_cast<std::size_t>(candidates.selected) >= candidates.size) {
            return LLAMA_TOKEN_NULL;
        }
        const llama_token drawn = candidates.data[candidates.selected].id;
        bool too_costly = false;
        if (walk_.allows(grammar, drawn, started, kGrammarStepBudgetUs, too_costly)) token = drawn;
        checks_ += 1;
        if (too_costly) return kGrammarTooCostly;
    }
    if (token == LLAMA_TOKEN_NULL) {
        const WalkOutcome outcome =
            walk_.narrow(grammar, GrammarReach{}, candidates, started, kGrammarStepBudgetUs, tree_.get());
        checks_ += walk_.checked();
        if (outcome == WalkOutcome::kTooCostly) return kGrammarTooCostly;
        if (outcome == WalkOutcome::kNone) return kNoTokenAllowed;
        llama_sampler_apply(draw, &candidates);
        if (candidates.selected < 0 || static_cast<std::size_t>(candidates.selected) >= candidates.size) {
            return LLAMA_TOKEN_NULL;
        }
        token = candidates.data[candidates.selected].id;
    }
    llama_sampler_accept(chain, token);
    if (now_us() - started > kGrammarStepBudgetUs) return kGrammarTooCostly;
    return token;
}

// LLAMA_TOKEN_NULL is not a grammar outcome: it gives false and leaves the status untouched, so a
// caller has to test for it separately.
bool grammar_stopped(llama_token token, const char* who, int no_token_status, int& status) {
    if (token == kNoTokenAllowed) {
        ZELKO_ERROR("{}: the grammar admits no next token", who);
        status = no_token_status;
        return true;
    }
    if (token == kGrammarTooCostly) {
        ZELKO_ERROR("{}: the grammar is too ambiguous to check: one token took longer than {} ms", who,
                    kGrammarStepBudgetUs / 1000);
        status = ZELKO_ERROR_INVALID_INPUT;
        return true;
    }
    return false;
}

}  // namespace zelko::llama_plugin
