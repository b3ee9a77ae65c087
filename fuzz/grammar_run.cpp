#include "grammar_run.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <llama.h>

#include "common/grammar_budget.h"
#include "fuzz_support.h"

namespace zelko_fuzz {
namespace {

const llama_vocab* tiny_vocab() {
    static const llama_vocab* vocab = [] {
        if (std::getenv("ZELKO_FUZZ_LOG") == nullptr) {
            llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        }
        llama_backend_init();
        llama_model_params params = llama_model_default_params();
        params.vocab_only = true;
        // The ChatML-vocabulary model: its special tokens are the ones a grammar's <...> references name.
        llama_model* model = llama_model_load_from_file(fixture("llm-bpe.gguf").c_str(), params);
        if (model == nullptr) {
            std::fprintf(stderr, "fuzz: cannot load the vocabulary of llm-bpe.gguf\n");
            std::abort();
        }
        return llama_model_get_vocab(model);
    }();
    return vocab;
}

}  // namespace

bool run_grammar(const std::string& gbnf, const std::string& choices) {
    const llama_vocab* vocab = tiny_vocab();
    llama_sampler* grammar = llama_sampler_init_grammar(vocab, gbnf.c_str(), "root");
    if (grammar == nullptr) return false;
    const int n_vocab = llama_vocab_n_tokens(vocab);
    std::vector<llama_token_data> cells(static_cast<size_t>(n_vocab));
    // The plug-in stops a generation once checking one token takes longer than its budget. Here the same
    // budget covers all steps of an input: an ambiguous grammar's cost grows from step to step, and the
    // steps together must stay well inside libFuzzer's timeout under the sanitizers.
    using zelko::llama_plugin::kGrammarStepBudgetUs;
    const std::int64_t started = zelko::llama_plugin::now_us();
    for (unsigned char choice : choices) {
        for (int id = 0; id < n_vocab; ++id) cells[static_cast<size_t>(id)] = {id, 0.0f, 0.0f};
        llama_token_data_array candidates{cells.data(), cells.size(), -1, false};
        if (!zelko::llama_plugin::apply_grammar_within(grammar, candidates, started, kGrammarStepBudgetUs)) break;
        std::vector<llama_token> allowed;
        for (size_t i = 0; i < candidates.size; ++i) {
            if (std::isfinite(candidates.data[i].logit)) allowed.push_back(candidates.data[i].id);
        }
        if (allowed.empty()) break;  // the plug-in stops here with a status
        const llama_token token = allowed[choice % allowed.size()];
        llama_sampler_accept(grammar, token);
        if (llama_vocab_is_eog(vocab, token)) break;
        if (zelko::llama_plugin::now_us() - started > kGrammarStepBudgetUs) break;
    }
    llama_sampler_free(grammar);
    return true;
}

}  // namespace zelko_fuzz
