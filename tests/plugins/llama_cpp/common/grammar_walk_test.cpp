// The ordered grammar check against llama.cpp's own full check: over many grammars (the JSON grammar,
// converted schemas, the hostile-grammar rows that load, a lazy grammar, random small ones), many random
// token sequences and random logits (ties included), what the walk hands on, with and without the
// vocabulary's prefix forest, must be exactly what masking every candidate would leave for greedy, top-k
// and min-p, and the forest's mask must agree with every verdict; and sampled draws keep the masked chain's
// distribution (the same draw per seed where the walk hands on the same array, the same frequencies where
// it draws and checks).
#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/grammar_walk.h"
#include "common/sampler_chain.h"
#include "schema_grammar/schema_grammar.h"
#include "test_files.h"

namespace {

using zelko::llama_plugin::GrammarReach;
using zelko::llama_plugin::GrammarWalk;
using zelko::llama_plugin::kJsonGrammar;
using zelko::llama_plugin::TokenTree;
using zelko::llama_plugin::TokenTreeCache;
using zelko::llama_plugin::WalkOutcome;
using Kind = GrammarReach::Kind;

struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
using ModelHandle = std::unique_ptr<llama_model, ModelFree>;
struct SamplerFree {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerFree>;

class GrammarWalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        llama_backend_init();
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    }
    static void TearDownTestSuite() { llama_backend_free(); }

    // Vocabulary-only models: the byte-level BPE fixture and, when present, the real 32,000-token one.
    static std::vector<std::pair<std::string, ModelHandle>> vocabularies() {
        std::vector<std::pair<std::string, ModelHandle>> out;
        const std::string paths[] = {zelko_test::model_file("ZELKO_FIXTURES_DIR", "llm-bpe.gguf"),
                                     zelko_test::model_file("ZELKO_FIXTURES_DIR", "llm-spm.gguf"),
                                     zelko_test::model_file("ZELKO_SHARED_MODELS", "llama-2-tiny-random.gguf")};
        for (const std::string& path : paths) {
            if (path.empty()) continue;
            llama_model_params params = llama_model_default_params();
            params.vocab_only = true;
            if (llama_model* m = llama_model_load_from_file(path.c_str(), params)) out.emplace_back(path, m);
        }
        return out;
    }
};

bool before(const llama_token_data& a, const llama_token_data& b) {
    return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

// The small grammars of a seeded generator: sequences and alternatives of literals, classes and groups,
// with repetitions, never a repetition of a repetition (the limits refuse those).
std::string random_grammar(std::mt19937& rng) {
    const char* literals[] = {"\"a\"", "\"ab\"", "\"the\"", "\" \"", "\"{\"", "\"}\"", "\"1\"", "\"\\n\"",
                              "\"he\"", "\"ll\"", "\"lo\"", "\"é\"", "\"\\\"\""};
    const char* classes[] = {"[a-z]", "[0-9]", "[^a-z]", "[ \\t]", "[a-fA-F0-9]", "[^\"\\\\]", "[\\x80-\\xff]",
                             "[h-o]"};
    const char* repeats[] = {"", "", "?", "*", "+", "{1,3}", "{2}"};
    std::uniform_int_distribution<int> pick(0, 99);
    std::string out = "root ::= ";
    const int alternatives = 1 + pick(rng) % 3;
    for (int a = 0; a < alternatives; ++a) {
        if (a) out += " | ";
        const int items = 1 + pick(rng) % 4;
        for (int i = 0; i < items; ++i) {
            const int kind = pick(rng) % 3;
            if (kind == 0) out += literals[pick(rng) % std::size(literals)];
            else if (kind == 1) out += classes[pick(rng) % std::size(classes)];
            else out += "(" + std::string(literals[pick(rng) % std::size(literals)]) + " | item)";
            out += repeats[pick(rng) % std::size(repeats)];
            out += " ";
        }
    }
    out += "\nitem ::= [a-z] [0-9]*\n";
    return out;
}

std::vector<std::string> schema_grammars() {
    const char* schemas[] = {
        R"({"type":"object","properties":{"n":{"type":"integer","minimum":3,"maximum":120},"s":{"enum":["red","green"]}},"required":["n","s"]})",
        R"({"type":"array","items":{"type":"number"},"maxItems":4})",
        R"({"type":"string","pattern":"^[a-c]{2,5}$"})",
        R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"boolean"}}}},"additionalProperties":false})",
    };
    std::vector<std::string> out;
    for (const char* schema : schemas) {
        int status = 0;
        std::string gbnf = zelko::llama_plugin::schema_to_gbnf(schema, status);
        if (!gbnf.empty()) out.push_back(std::move(gbnf));
    }
    return out;
}

struct GrammarCase {
    std::string name;
    std::string text;
    bool lazy = false;
};

std::vector<GrammarCase> grammar_table() {
    std::vector<GrammarCase> out = {
        {"json", kJsonGrammar},
        {"integer array", "root ::= \"[\" ws int (\",\" ws int)* \"]\"\nint ::= \"-\"? ([0-9] | [1-9] [0-9]{0,15})\n"
                          "ws ::= | \" \" | \"\\n\" [ \\t]{0,20}\n"},
        {"yes or no", "root ::= \"yes\" | \"no\""},
        // Rows of the hostile-grammar table that load.
        {"repetition after optional", "root ::= ([a-z]+)? [a-z]{3}+ \"b\""},
        {"nested repetitions", "root ::= ([a-z]+ \",\")+ (\"x\" | \"yz\")*"},
        {"128 nested groups", "root ::= " + std::string(128, '(') + "\"a\"" + std::string(128, ')')},
        {"bounded repetition", "root ::= \"a\"{0,1000}"},
        {"counted repetitions", "root ::= \"a\"{2,2} \"b\"{1,} \"c\"{0,}"},
        {"utf-8 classes", "root ::= [\\u00e0-\\u00ff]+ \" \" [\\u4e00-\\u4e10]*"},
        {"lazy", kJsonGrammar, true},
    };
    for (std::string& s : schema_grammars()) out.push_back({"schema " + std::to_string(out.size()), s});
    std::mt19937 rng(2024);
    for (int i = 0; i < 24; ++i) out.push_back({"random " + std::to_string(i), random_grammar(rng)});
    return out;
}

Sampler make_grammar(const llama_vocab* vocab, const GrammarCase& c) {
    if (!c.lazy) return Sampler(llama_sampler_init_grammar(vocab, c.text.c_str(), "root"));
    // Free until the output holds "{", then the JSON grammar from there.
    const char* patterns[] = {"[^{]*(\\{[\\s\\S]*)"};
    return Sampler(llama_sampler_init_grammar_lazy_patterns(vocab, c.text.c_str(), "root", patterns, 1, nullptr, 0));
}

// llama.cpp's own verdict on every candidate: the grammar stage applied to the whole vocabulary.
std::vector<bool> full_check(llama_sampler* grammar, int n_vocab) {
    Sampler copy(llama_sampler_clone(grammar));
    std::vector<llama_token_data> all(static_cast<std::size_t>(n_vocab));
    for (int id = 0; id < n_vocab; ++id) all[static_cast<std::size_t>(id)] = {id, 0.0f, 0.0f};
    llama_token_data_array array{all.data(), all.size(), -1, false};
    llama_sampler_apply(copy.get(), &array);
    std::vector<bool> allowed(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) allowed[i] = all[i].logit != -INFINITY;
    return allowed;
}

std::vector<llama_token_data> random_logits(std::mt19937& rng, int n_vocab, bool ties) {
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<llama_token_data> out(static_cast<std::size_t>(n_vocab));
    for (int id = 0; id < n_vocab; ++id) {
        float logit = normal(rng);
        if (ties) logit = std::round(logit);  // many equal logits: the order among equals matters
        out[static_cast<std::size_t>(id)] = {id, logit, 0.0f};
    }
    return out;
}

// What each reach must hand on, from the full mask.
std::vector<llama_token> expected(const std::vector<llama_token_data>& logits, const std::vector<bool>& allowed,
                                  const GrammarReach& reach) {
    std::vector<llama_token_data> kept;
    for (const auto& d : logits)
        if (allowed[static_cast<std::size_t>(d.id)]) kept.push_back(d);
    std::sort(kept.begin(), kept.end(), before);
    const std::size_t keep = reach.kind == Kind::kFirst  ? 1
                             : reach.kind == Kind::kTopK ? static_cast<std::size_t>(reach.top_k)
                                                         : kept.size();
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(std::min(keep, kept.size())), kept.end());
    if (reach.kind == Kind::kMinP && !kept.empty()) {
        const float min_logit = kept.front().logit + std::log(reach.min_p);
        kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const auto& d) { return d.logit < min_logit; }),
                   kept.end());
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    }
    std::vector<llama_token> ids;
    for (const auto& d : kept) ids.push_back(d.id);
    return ids;
}

TEST_F(GrammarWalkTest, HandsOnWhatTheFullMaskLeavesOverManyGrammarsAndSequences) {
    const auto models = vocabularies();
    if (models.empty()) GTEST_SKIP() << "no vocabulary found: skipped";
    const GrammarReach reaches[] = {{Kind::kFirst, 0, 0.0f},  {Kind::kTopK, 1, 0.0f}, {Kind::kTopK, 7, 0.0f},
                                    {Kind::kTopK, 200, 0.0f}, {Kind::kMinP, 0, 0.05f}, {Kind::kMinP, 0, 0.5f}};
    int steps = 0, refusals_seen = 0;
    for (const auto& [path, model] : models) {
        const llama_vocab* vocab = llama_model_get_vocab(model.get());
        const int n_vocab = llama_vocab_n_tokens(vocab);
        const TokenTree tree(vocab);
        // Fewer steps on the large vocabulary keep the sanitizer builds' run within minutes.
        const int sequences = n_vocab > 1000 ? 2 : 3;
        const int last_step = n_vocab > 1000 ? 10 : 16;
        std::mt19937 rng(7);
        for (const GrammarCase& c : grammar_table()) {
            for (int sequence = 0; sequence < sequences; ++sequence) {
                Sampler grammar = make_grammar(vocab, c);
                ASSERT_TRUE(grammar) << c.name;
                GrammarWalk walk;
                for (int step = 0; step < last_step; ++step) {
                    SCOPED_TRACE(path + ", " + c.name + ", sequence " + std::to_string(sequence) + ", step " +
                                 std::to_string(step));
                    const std::vector<bool> allowed = full_check(grammar.get(), n_vocab);
                    const auto count = std::count(allowed.begin(), allowed.end(), true);
                    refusals_seen += count < n_vocab;
                    const auto logits = random_logits(rng, n_vocab, step % 3 == 2);
                    // Every verdict of the forest's mask.
                    {
                        std::vector<llama_token_data> candidates = logits;
                        llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
                        const WalkOutcome outcome =
                            walk.narrow(grammar.get(), GrammarReach{}, array, 0, INT64_MAX / 2, &tree);
                        ASSERT_EQ(outcome, count > 0 ? WalkOutcome::kDone : WalkOutcome::kNone);
                        int disagree = 0;
                        for (int id = 0; id < n_vocab; ++id) {
                            const bool kept = candidates[static_cast<std::size_t>(id)].logit != -INFINITY;
                            if (kept != allowed[static_cast<std::size_t>(id)] && disagree++ < 5) {
                                ADD_FAILURE() << "token " << id << ": full check " << allowed[static_cast<std::size_t>(id)]
                                              << ", forest " << kept;
                            }
                        }
                    }
                    // Greedy from raw logits through the forest alone.
                    {
                        std::vector<float> raw;
                        for (const auto& d : logits) raw.push_back(d.logit);
                        llama_token token = -1;
                        const WalkOutcome outcome =
                            walk.first_by_tree(grammar.get(), tree, raw.data(), 0, INT64_MAX / 2, token);
                        const auto want = expected(logits, allowed, GrammarReach{Kind::kFirst, 0, 0.0f});
                        ASSERT_EQ(outcome, want.empty() ? WalkOutcome::kNone : WalkOutcome::kDone);
                        if (!want.empty()) {
                            EXPECT_EQ(token, want.front());
                        }
                    }
                    const TokenTree* const forests[] = {nullptr, &tree};
                    for (const GrammarReach& reach : reaches) for (const TokenTree* with : forests) {
                        std::vector<llama_token_data> candidates = logits;
                        llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
                        const WalkOutcome outcome = walk.narrow(grammar.get(), reach, array, 0, INT64_MAX / 2, with);
                        const std::vector<llama_token> want = expected(logits, allowed, reach);
                        if (want.empty()) {
                            EXPECT_EQ(outcome, WalkOutcome::kNone);
                            continue;
                        }
                        ASSERT_EQ(outcome, WalkOutcome::kDone);
                        std::vector<llama_token> got;
                        for (std::size_t i = 0; i < array.size; ++i) got.push_back(array.data[i].id);
                        EXPECT_EQ(got, want) << "reach " << static_cast<int>(reach.kind) << " " << reach.top_k << " "
                                             << reach.min_p << (with ? " with" : " without") << " the forest";
                        // The verdicts themselves: whatever was handed on is allowed.
                        for (llama_token id : got) EXPECT_TRUE(allowed[static_cast<std::size_t>(id)]) << id;
                    }
                    ++steps;
                    // Continue with a random allowed non-final token (a lazy grammar sees text before its trigger).
                    std::vector<llama_token> next;
                    for (int id = 0; id < n_vocab; ++id)
                        if (allowed[static_cast<std::size_t>(id)] && !llama_vocab_is_eog(vocab, id)) next.push_back(id);
                    if (next.empty()) break;
                    if (c.lazy && step == 2) {
                        const llama_token trigger = [&] {
                            std::vector<llama_token> t(8);
                            const int n = llama_tokenize(vocab, "{", 1, t.data(), 8, false, true);
                            return n > 0 ? t[static_cast<std::size_t>(n - 1)] : next.front();
                        }();
                        llama_sampler_accept(grammar.get(), trigger);
                        continue;
                    }
                    llama_sampler_accept(grammar.get(), next[rng() % next.size()]);
                }
            }
        }
    }
    EXPECT_GT(steps, 1000);
    EXPECT_GT(refusals_seen, steps / 2) << "most steps must refuse something, or nothing was tested";
}

// The chain itself: greedy through SamplerChain, with and without a penalty stage, picks what the same
// chain's stages pick in order on the whole vocabulary (grammar first, then penalties, then argmax).
TEST_F(GrammarWalkTest, GreedyChainPicksTheFullMaskArgmax) {
    const auto models = vocabularies();
    if (models.empty()) GTEST_SKIP() << "no vocabulary found: skipped";
    for (const auto& [path, model] : models) {
        const llama_vocab* vocab = llama_model_get_vocab(model.get());
        const int n_vocab = llama_vocab_n_tokens(vocab);
        std::mt19937 rng(11);
        for (const GrammarCase& c : grammar_table()) {
            if (c.lazy) continue;
            for (const float penalty : {0.0f, 1.5f}) {
                SCOPED_TRACE(path + ", " + c.name + ", repeat penalty " + std::to_string(penalty));
                zelko_SamplerConfig config{};
                config.grammar = c.text.c_str();
                config.repeat_penalty = penalty;
                config.frequency_penalty = penalty / 2;
                int status = 0;
                TokenTreeCache trees;
                auto chain = zelko::llama_plugin::make_sampler_chain(vocab, &config, status, &trees);
                ASSERT_TRUE(chain) << status;
                auto oracle = zelko::llama_plugin::make_sampler_chain(vocab, &config, status, nullptr);
                for (int step = 0; step < 24; ++step) {
                    const auto logits = random_logits(rng, n_vocab, step % 2 == 1);
                    std::vector<llama_token_data> masked = logits;
                    llama_token_data_array full{masked.data(), masked.size(), -1, false};
                    for (int s = 0; s < llama_sampler_chain_n(oracle.get()); ++s) {
                        llama_sampler_apply(llama_sampler_chain_get(oracle.get(), s), &full);
                    }
                    const bool none = std::all_of(masked.begin(), masked.end(),
                                                  [](const auto& d) { return d.logit == -INFINITY; });
                    std::vector<llama_token_data> candidates = logits;
                    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
                    const llama_token token = chain.sample(array);
                    // The ambiguous rows grow with every accepted token, and a loaded machine can push a
                    // step past the check budget (tested on its own elsewhere): that ends the sequence
                    // whatever the timing, never the test.
                    if (token == zelko::llama_plugin::kGrammarTooCostly) break;
                    if (none) {
                        EXPECT_EQ(token, zelko::llama_plugin::kNoTokenAllowed);
                        break;
                    }
                    ASSERT_EQ(token, full.data[full.selected].id) << "step " << step;
                    llama_sampler_accept(oracle.get(), token);
                    if (llama_vocab_is_eog(vocab, token)) break;
                }
            }
        }
    }
}

// Sampled draws: the same chain with every candidate masked first is the reference. Where the walk hands
// on the masked chain's array (top-k, min-p, top-p) each seed draws the same token; where it draws from
// the unmasked distribution and checks (temperature alone), the frequencies match the masked
// probabilities within a generous bound (fixed seeds: the outcome never changes from run to run).
TEST_F(GrammarWalkTest, SampledDrawsKeepTheMaskedDistribution) {
    const auto models = vocabularies();
    if (models.empty()) GTEST_SKIP() << "no vocabulary found: skipped";
    const llama_vocab* vocab = llama_model_get_vocab(models.front().second.get());
    const int n_vocab = llama_vocab_n_tokens(vocab);
    const char* grammar = "root ::= [a-m] [a-z]*";  // 13 single letters and the merges that start with one
    std::mt19937 rng(5);
    const auto logits = random_logits(rng, n_vocab, false);
    struct Config {
        const char* name;
        int top_k;
        float top_p, min_p;
        bool exact;  // the same token per seed
    };
    const Config configs[] = {{"temperature", 0, 1.0f, 0.0f, false},
                              {"top-k 5", 5, 1.0f, 0.0f, true},
                              {"top-k 40, top-p 0.9", 40, 0.9f, 0.0f, true},
                              {"min-p 0.05", 0, 1.0f, 0.05f, true},
                              {"top-p 0.8", 0, 0.8f, 0.0f, true}};
    constexpr int kDraws = 20000;
    TokenTreeCache trees;
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        std::map<llama_token, int> ours, reference;
        int same = 0;
        for (int i = 0; i < kDraws; ++i) {
            zelko_SamplerConfig config{};
            config.grammar = grammar;
            config.temperature = 1.5f;
            config.top_k = c.top_k;
            config.top_p = c.top_p;
            config.min_p = c.min_p;
            config.seed = i + 1;
            int status = 0;
            auto chain = zelko::llama_plugin::make_sampler_chain(vocab, &config, status, &trees);
            ASSERT_TRUE(chain);
            std::vector<llama_token_data> candidates = logits;
            llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
            const llama_token token = chain.sample(array);
            ASSERT_GE(token, 0);
            ++ours[token];

            // The reference: every stage of a fresh chain of the same settings on the fully masked array.
            auto masked_chain = zelko::llama_plugin::make_sampler_chain(vocab, &config, status, nullptr);
            std::vector<llama_token_data> masked = logits;
            llama_token_data_array full{masked.data(), masked.size(), -1, false};
            for (int s = 0; s < llama_sampler_chain_n(masked_chain.get()); ++s)
                llama_sampler_apply(llama_sampler_chain_get(masked_chain.get(), s), &full);
            const llama_token want = full.data[full.selected].id;
            ++reference[want];
            same += want == token;
        }
        if (c.exact) {
            EXPECT_EQ(same, kDraws);
            continue;
        }
        // The masked probabilities, computed directly: softmax(logit / T) over the allowed candidates.
        Sampler check(llama_sampler_init_grammar(vocab, grammar, "root"));
        const std::vector<bool> allowed = full_check(check.get(), n_vocab);
        double z = 0;
        for (const auto& d : logits)
            if (allowed[static_cast<std::size_t>(d.id)]) z += std::exp(d.logit / 1.5);
        double distance = 0;  // total variation between our frequencies and the probabilities
        for (const auto& d : logits) {
            const double p = allowed[static_cast<std::size_t>(d.id)] ? std::exp(d.logit / 1.5) / z : 0.0;
            const double f = static_cast<double>(ours[d.id]) / kDraws;
            distance += std::abs(f - p) / 2;
            EXPECT_LE(std::abs(f - p), 5 * std::sqrt(p * (1 - p) / kDraws) + 1.0 / kDraws) << "token " << d.id;
            if (p == 0) {
                EXPECT_EQ(ours[d.id], 0) << "a refused token was drawn: " << d.id;
            }
        }
        EXPECT_LT(distance, 0.05);
    }
}

}  // namespace
