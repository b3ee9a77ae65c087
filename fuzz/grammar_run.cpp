#include "grammar_run.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <llama.h>

#include "common/grammar_budget.h"
#include "common/grammar_walk.h"
#include "common/token_tree.h"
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

// The plug-in's grammar checks skip the descendants of a refused token in the vocabulary's prefix forest;
// at every step its mask must be the full check's, whatever the grammar.
void expect_forest_agrees(llama_sampler* grammar, const std::vector<llama_token_data>& full, std::int64_t started) {
    static const zelko::llama_plugin::TokenTree tree(tiny_vocab());
    std::vector<llama_token_data> cells(full.size());
    for (std::size_t id = 0; id < cells.size(); ++id) cells[id] = {static_cast<llama_token>(id), 0.0f, 0.0f};
    llama_token_data_array candidates{cells.data(), cells.size(), -1, false};
    zelko::llama_plugin::GrammarWalk walk;
    const auto outcome = walk.narrow(grammar, zelko::llama_plugin::GrammarReach{}, candidates, started,
                                     zelko::llama_plugin::kGrammarStepBudgetUs, &tree);
    if (outcome == zelko::llama_plugin::WalkOutcome::kTooCostly) return;
    for (std::size_t id = 0; id < cells.size(); ++id) {
        if (std::isfinite(cells[id].logit) != std::isfinite(full[id].logit)) {
            std::fprintf(stderr, "fuzz: the prefix forest's mask differs from the full check at token %zu\n", id);
            std::abort();
        }
    }
}

}  // namespace

bool run_grammar(const std::string& gbnf, const std::string& choices) {
    const llama_vocab* vocab = tiny_vocab();
    llama_sampler* grammar = llama_sampler_init_grammar(vocab, gbnf.c_str(), "root");
    if (grammar == nullptr) return false;
    const int n_vocab = llama_vocab_n_tokens(vocab);
    // A grammar that names tokens matches them by id: the plug-in checks it without the forest.
    const bool check_forest = !zelko::llama_plugin::names_tokens(gbnf);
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
        if (check_forest) expect_forest_agrees(grammar, cells, started);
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
