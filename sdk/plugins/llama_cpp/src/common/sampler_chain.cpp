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

// Testing the count first guarantees that stage 0 exists before its name is read. A penalty stage
// ahead of the greedy one makes the count 2, so the full path runs and the penalties still apply.
bool is_greedy_only(llama_sampler* chain, bool has_grammar) {
    return !has_grammar && llama_sampler_chain_n(chain) == 1 &&
           std::strcmp(llama_sampler_name(llama_sampler_chain_get(chain, 0)), "greedy") == 0;
}

}  // namespace

// The order of the stages is a contract with sample_next: a grammar must sit at index 0, where it
// is applied apart from the rest, and the last stage must be the one that selects a token (greedy
// or the seeded draw). On an early return the smart pointer frees the chain with the stages it
// already owns.
SamplerPtr make_sampler_chain(const llama_vocab* vocab, const zelko_SamplerConfig* config, int& status,
                              bool& has_grammar) {
    status = ZELKO_SUCCESS;
    has_grammar = false;
    if (config != nullptr && !valid(*config)) {
        status = ZELKO_ERROR_INVALID_INPUT;
        return nullptr;
    }

    llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
    chain_params.no_perf = false;
    SamplerPtr chain(llama_sampler_chain_init(chain_params));
    if (!chain) {
        status = ZELKO_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    if (config == nullptr) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return chain;
    }

    // The four grammar sources exclude each other: json_mode together with a json_schema counts 2
    // and is refused rather than ranked.
    const int sources = (non_empty(config->grammar) ? 1 : 0) + (non_empty(config->grammar_path) ? 1 : 0) +
                        (config->json_mode ? 1 : 0) + (non_empty(config->json_schema) ? 1 : 0);
    if (sources > 1) {
        status = ZELKO_ERROR_INVALID_INPUT;
        return nullptr;
    }

    std::string grammar;
    // Kept apart from the text itself, because a grammar file may be read successfully and still
    // be empty; that must fail below, not turn into unconstrained output.
    bool has_source = sources == 1;
    if (non_empty(config->grammar)) {
        grammar = config->grammar;
    } else if (non_empty(config->grammar_path)) {
        if (!read_text_file(config->grammar_path, grammar)) {
            status = ZELKO_ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
    } else if (config->json_mode) {
        grammar = kJsonGrammar;
    } else if (non_empty(config->json_schema)) {
        int schema_status = ZELKO_SUCCESS;
        grammar = schema_to_gbnf(config->json_schema, schema_status);
        // An empty conversion is a failure even when the converter reports success; its own status
        // wins when it set one.
        if (grammar.empty()) {
            status = schema_status != ZELKO_SUCCESS ? schema_status : ZELKO_ERROR_INVALID_INPUT;
            return nullptr;
        }
    }

    if (has_source) {
        // llama.cpp takes an empty text for "no grammar"; here it is a grammar without a root, as one
        // made of comments only.
        if (grammar.empty()) {
            ZELKO_ERROR("llama_cpp: invalid GBNF grammar");
            status = ZELKO_ERROR_INVALID_INPUT;
            return nullptr;
        }
        // Checked before llama.cpp parses the text, so a grammar over the limits never reaches its
        // parser.
        const std::string breach = grammar_limit_breach(grammar);
        if (!breach.empty()) {
            ZELKO_ERROR("llama_cpp: GBNF grammar refused: {}", breach);
            status = ZELKO_ERROR_INVALID_INPUT;
            return nullptr;
        }
        llama_sampler* stage = llama_sampler_init_grammar(vocab, grammar.c_str(), "root");
        if (stage == nullptr) {
            ZELKO_ERROR("llama_cpp: invalid GBNF grammar");
            status = ZELKO_ERROR_INVALID_INPUT;
            return nullptr;
        }
        // The chain takes ownership of the stage. Nothing has been added before it, which puts it
        // at index 0.
        llama_sampler_chain_add(chain.get(), stage);
        has_grammar = true;
    }

    if (config->repeat_penalty > 0.0f || config->presence_penalty != 0.0f || config->frequency_penalty != 0.0f) {
        // A repeat penalty of 0 means "off", but the stage may still be needed for the other two,
        // so it becomes the neutral 1.0: repeat 0 with presence 0.5 gives a stage of 1.0 and 0.5.
        const float repeat = config->repeat_penalty > 0.0f ? config->repeat_penalty : 1.0f;
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyLastN, repeat,
                                                             config->frequency_penalty, config->presence_penalty));
    }
    // At temperature 0 the filters and the seed are ignored and the highest logit wins. With
    // temperature 0.7, top_k 40, top_p 1 and min_p 0 the stages added are top-k, temperature and
    // the draw, since a top_p of 0 or 1 filters nothing.
    if (config->temperature > 0.0f) {
        if (config->top_k > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(config->top_k));
        if (config->top_p > 0.0f && config->top_p < 1.0f) {
            llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(config->top_p, 1));
        }
        if (config->min_p > 0.0f) llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(config->min_p, 1));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(config->temperature));
        // A seed of 0 or below asks for a fresh random one; 42 is passed on as it is and makes the
        // draw repeatable.
        const std::uint32_t seed = config->seed >= 1 ? static_cast<std::uint32_t>(config->seed) : kRandomSeed;
        llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
    } else {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    }
    return chain;
}

llama_token sample_next(llama_sampler* chain, llama_context* context, std::int32_t index, bool has_grammar,
                        std::vector<llama_token_data>& candidates) {
    const float* logits = llama_get_logits_ith(context, index);
    const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(context));
    if (logits == nullptr || vocab == nullptr) return LLAMA_TOKEN_NULL;
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    if (is_greedy_only(chain, has_grammar)) {
        // The highest logit, the first of equals as llama.cpp's greedy stage picks it, without building
        // the candidate list: on a large vocabulary that list costs more than a small model's step.
        const llama_token token = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
        llama_sampler_accept(chain, token);
        return token;
    }
    // The whole list is rewritten for each token, because the stages of the previous call
    // reordered, shortened and rescored it.
    candidates.resize(static_cast<std::size_t>(n_vocab));
    for (llama_token id = 0; id < n_vocab; ++id) candidates[static_cast<std::size_t>(id)] = {id, logits[id], 0.0f};
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};

    // The grammar stage runs alone first: when it rejects every token, the later stages would draw one
    // anyway, and accepting it makes llama.cpp abort.
    std::int32_t first = 0;
    // One clock covers the grammar check, the later stages and the accept below, so the budget is
    // for the whole step.
    const std::int64_t started = now_us();
    if (has_grammar) {
        if (!apply_grammar_within(llama_sampler_chain_get(chain, 0), array, started, kGrammarStepBudgetUs)) {
            return kGrammarTooCostly;
        }
        // The grammar stage rejects a token by setting its logit to minus infinity and leaves the
        // array's size alone, so an empty result shows only in the logits.
        const bool any = std::any_of(array.data, array.data + array.size,
                                     [](const llama_token_data& d) { return d.logit != -INFINITY; });
        if (!any) return kNoTokenAllowed;
        first = 1;
    }
    const std::int32_t stages = llama_sampler_chain_n(chain);
    for (std::int32_t i = first; i < stages; ++i) llama_sampler_apply(llama_sampler_chain_get(chain, i), &array);
    if (array.selected < 0 || static_cast<std::size_t>(array.selected) >= array.size) return LLAMA_TOKEN_NULL;
    // The selection is a position in the reordered array, not a token id.
    const llama_token token = array.data[array.selected].id;
    llama_sampler_accept(chain, token);
    // Accepting walks the chosen token through every match kept so far; when that alone ran over, the
    // next check would too.
    if (has_grammar && now_us() - started > kGrammarStepBudgetUs) return kGrammarTooCostly;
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
