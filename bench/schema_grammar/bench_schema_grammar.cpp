// Speed of the JSON Schema converter and of sampling under its grammars.
//
//   bench_schema_grammar [model.gguf ...]
//
// 1. Converts a 100-property schema many times and prints microseconds per conversion (closed object,
//    the same object open to additional properties, whose names must avoid the declared ones, the
//    closed object with numeric bounds on its integer and number members, the closed object with a
//    bounded member count), and a oneOf of 20 object variants whose pairs are all proved apart.
// 2. For each model (default: $ZELKO_FIXTURES_DIR/llm-bpe.gguf and $ZELKO_SHARED_MODELS/llama-2-tiny-random.gguf),
//    samples tokens with a grammar + dist chain and with dist alone (restarting at the same positions),
//    and prints the time per token spent in the sampler and in total (sampling + decoding), and their
//    constrained/unconstrained ratios.
#include <llama.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "schema_grammar/schema_grammar.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// `bounded`: the integer and number members carry minimum/maximum bounds (digit-level grammars).
std::string hundred_properties(bool closed, bool bounded = false) {
    std::string properties, required;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "field_" + std::to_string(i);
        std::string schema;
        switch (i % 6) {
            case 0: schema = R"({"type":"string","maxLength":32})"; break;
            case 1: schema = bounded ? R"({"type":"integer","minimum":-40,"maximum":125})" : R"({"type":"integer"})"; break;
            case 2:
                schema = bounded ? R"({"type":"number","exclusiveMinimum":0,"maximum":99.95})"
                                 : R"({"type":"number","description":"a measurement"})";
                break;
            case 3: schema = R"({"type":"boolean"})"; break;
            case 4: schema = R"({"enum":["low","medium","high"]})"; break;
            default: schema = R"({"type":"array","items":{"type":"string","format":"date"},"maxItems":4})"; break;
        }
        properties += (i ? "," : "") + ("\"" + name + "\":") + schema;
        if (i % 2 == 0) required += (required.empty() ? "\"" : ",\"") + name + "\"";
    }
    return R"({"type":"object","properties":{)" + properties + R"(},"required":[)" + required + "]" +
           (closed ? R"(,"additionalProperties":false})" : "}");
}

// A closed 100-property object whose member count is bounded (a rule per member and count).
std::string hundred_counted() {
    const std::string schema = hundred_properties(true);
    return schema.substr(0, schema.size() - 1) + R"(,"minProperties":60,"maxProperties":80})";
}

// The 100-property object whose other members are judged by a pattern and a name length (an automaton
// over the names, with the declared ones left out), or closed by unevaluatedProperties.
std::string hundred_patterned() {
    const std::string schema = hundred_properties(false);
    return schema.substr(0, schema.size() - 1) +
           R"(,"patternProperties":{"^x-[a-z]+$":{"type":"string","maxLength":8}},"propertyNames":{"maxLength":16},"additionalProperties":false})";
}

std::string hundred_unevaluated() {
    const std::string schema = hundred_properties(false);
    return schema.substr(0, schema.size() - 1) + R"(,"unevaluatedProperties":false})";
}

// oneOf of `variants` objects of ten members each, told apart by a required "kind" const: every pair of
// alternatives is proved apart.
std::string discriminated_union(int variants) {
    std::string alternatives;
    for (int v = 0; v < variants; ++v) {
        std::string properties = R"("kind":{"const":"variant_)" + std::to_string(v) + "\"}";
        for (int i = 0; i < 9; ++i) properties += ",\"f" + std::to_string(i) + R"(":{"type":"integer","multipleOf":5})";
        alternatives += (v ? "," : "") + (R"({"type":"object","properties":{)" + properties +
                                          R"(},"required":["kind","f0"],"additionalProperties":false})");
    }
    return R"({"oneOf":[)" + alternatives + "]}";
}

void bench_conversion(const char* label, const std::string& schema) {
    int status = 0;
    const std::string grammar = zelko::llama_plugin::schema_to_gbnf(schema, status);
    if (status != 0) {
        std::printf("%s: conversion failed (%d)\n", label, status);
        return;
    }
    constexpr int kIterations = 2000;
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    std::size_t bytes = 0;
    for (int i = 0; i < kIterations; ++i) bytes += zelko::llama_plugin::schema_to_gbnf(schema, status).size();
    const double cpu_us = 1e6 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / kIterations;
    const double us = micros(Clock::now() - start) / kIterations;
    // Processor time too: on a busy machine the wall time also counts the waits for a core.
    std::printf("%-44s %8.1f us per conversion (%.1f us processor time; schema %zu bytes, grammar %zu bytes)\n",
                label, us, cpu_us, schema.size(), bytes / kIterations);
}

struct Timing {
    double sampler_us = 0;  // per token
    double total_us = 0;
    long tokens = 0;
};

// Samples `budget` tokens. With a grammar, a finished document starts a new one and its length is
// recorded; without, new documents start after the recorded lengths, so that both runs decode at the
// same positions.
Timing run(llama_model* model, const std::string* grammar, int budget, std::vector<int>& lengths) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 512;
    cparams.n_batch = 512;
    cparams.n_threads = 1;  // one token per decode: more threads only wait for each other
    cparams.n_threads_batch = 1;
    llama_context* ctx = llama_init_from_model(model, cparams);
    Timing t;
    if (ctx == nullptr) return t;
    const llama_token bos = llama_vocab_bos(vocab) >= 0 ? llama_vocab_bos(vocab) : 0;
    llama_sampler* chain = nullptr;
    int length = 0;
    std::size_t document = 0;
    uint32_t seed = 1;
    Clock::duration sampling{}, total{};
    const auto restart = [&] {
        if (chain) llama_sampler_free(chain);
        chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
        if (grammar) llama_sampler_chain_add(chain, llama_sampler_init_grammar(vocab, grammar->c_str(), "root"));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(seed++));
        llama_memory_clear(llama_get_memory(ctx), true);
        llama_token token = bos;
        llama_decode(ctx, llama_batch_get_one(&token, 1));
        length = 0;
    };
    restart();
    while (t.tokens < budget) {
        const auto a = Clock::now();
        llama_token token = llama_sampler_sample(chain, ctx, -1);
        sampling += Clock::now() - a;
        ++t.tokens;
        ++length;
        const bool finished = grammar ? llama_vocab_is_eog(vocab, token) || length >= 500
                                      : length >= (lengths.empty() ? 100 : lengths[document++ % lengths.size()]);
        if (!finished) llama_decode(ctx, llama_batch_get_one(&token, 1));
        total += Clock::now() - a;
        if (finished) {
            if (grammar) lengths.push_back(length);
            restart();
        }
    }
    llama_sampler_free(chain);
    llama_free(ctx);
    t.sampler_us = micros(sampling) / t.tokens;
    t.total_us = micros(total) / t.tokens;
    return t;
}

void bench_sampling(const std::filesystem::path& path, const std::string& grammar) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(path.c_str(), params);
    if (model == nullptr) {
        std::printf("%s: cannot load, skipped\n", path.c_str());
        return;
    }
    constexpr int kTokens = 3000;
    std::vector<int> lengths;
    const Timing constrained = run(model, &grammar, kTokens, lengths);
    const Timing plain = run(model, nullptr, kTokens, lengths);
    std::printf("%s (vocabulary %d tokens), %d tokens each:\n", path.filename().c_str(),
                llama_vocab_n_tokens(llama_model_get_vocab(model)), kTokens);
    std::printf("  unconstrained: sampler %8.1f us/token, sampling+decoding %8.1f us/token\n", plain.sampler_us,
                plain.total_us);
    std::printf("  constrained:   sampler %8.1f us/token, sampling+decoding %8.1f us/token\n", constrained.sampler_us,
                constrained.total_us);
    std::printf("  ratio constrained/unconstrained: sampler %.2f, sampling+decoding %.2f\n",
                constrained.sampler_us / plain.sampler_us, constrained.total_us / plain.total_us);
    llama_model_free(model);
}

}  // namespace

int main(int argc, char** argv) {
    bench_conversion("100 properties, additionalProperties false", hundred_properties(true));
    bench_conversion("100 properties, additional properties open", hundred_properties(false));
    bench_conversion("100 properties, numeric bounds, closed", hundred_properties(true, true));
    bench_conversion("100 properties, closed, 60 to 80 members", hundred_counted());
    bench_conversion("oneOf of 20 variants by a const member", discriminated_union(20));
    bench_conversion("100 properties, patternProperties, propertyNames", hundred_patterned());
    bench_conversion("100 properties, unevaluatedProperties false", hundred_unevaluated());
    bench_conversion("uri, uri-reference, email, ipv6 members",
                     R"({"type":"object","properties":{"u":{"format":"uri"},"r":{"format":"uri-reference"},"e":{"format":"email"},"i":{"format":"ipv6"}}})");

    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    std::vector<std::filesystem::path> models;
    for (int i = 1; i < argc; ++i) models.emplace_back(argv[i]);
    if (models.empty()) {
        if (const char* dir = std::getenv("ZELKO_FIXTURES_DIR")) models.push_back(std::filesystem::path(dir) / "llm-bpe.gguf");
        if (const char* dir = std::getenv("ZELKO_SHARED_MODELS")) {
            models.push_back(std::filesystem::path(dir) / "llama-2-tiny-random.gguf");
        }
    }
    if (models.empty()) std::printf("no model given (arguments, ZELKO_FIXTURES_DIR or ZELKO_SHARED_MODELS): sampling skipped\n");
    // A realistic structured-output schema: nested object, array of objects, enum, pattern, format.
    const std::string schema = R"({"type":"object","properties":{
        "id":{"type":"string","format":"uuid"},
        "customer":{"type":"object","properties":{"name":{"type":"string","maxLength":24},"tier":{"enum":["gold","silver","none"]}},"required":["name","tier"],"additionalProperties":false},
        "lines":{"type":"array","maxItems":5,"items":{"type":"object","properties":{"sku":{"type":"string","pattern":"^[A-Z]{3}-[0-9]{4}$"},"qty":{"type":"integer"},"note":{"type":"string","maxLength":40}},"required":["sku","qty"],"additionalProperties":false}},
        "placed":{"type":"string","format":"date-time"}},
        "required":["id","customer","lines","placed"],"additionalProperties":false})";
    int status = 0;
    const std::string grammar = zelko::llama_plugin::schema_to_gbnf(schema, status);
    if (status != 0) return 1;
    for (const auto& path : models) {
        if (std::filesystem::exists(path)) bench_sampling(path, grammar);
        else std::printf("%s: not found, skipped\n", path.c_str());
    }
    return 0;
}
