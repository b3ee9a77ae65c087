// bench: prompt and decode speed through the C interface, optionally beside llama-bench on the same file.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "model_handles.h"
#include "model_options.h"
#include "system.h"

namespace zelko::cli {

namespace {

using nlohmann::ordered_json;

// Takes a copy, so sorting leaves the caller's samples in run order. For an even count it picks
// the upper of the two middle values: {10, 20, 30, 40} gives values[2], which is 30.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Loads the model once, then times a prompt test and a decode test in every repetition and keeps
// one sample of each. The medians go into one JSON object, to which --compare adds the reference
// figures and ratios; both output forms are printed from the same measurements.
int run_bench(const Argv& argv) {
    std::vector<OptionSpec> specs = model_option_specs();
    specs.push_back({"prompt-tokens", 'p', true, false, "N", "prompt length for the prompt test (default 512)"});
    specs.push_back({"gen-tokens", 'n', true, false, "N", "tokens for the decode test (default 128)"});
    specs.push_back({"repetitions", 'r', true, false, "N", "runs of each test (default 3; the median counts)"});
    specs.push_back({"compare", 0, false, false, "", "also run llama-bench on the same file and print the ratios"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko bench -m MODEL [--compare] [options]",
                       "Measures prompt and decode tokens per second through zelko_llm_generate.", specs, args, code))
        return code;
    const Context context = apply_common(*args);
    ModelSettings model;
    int prompt_tokens = 0, gen_tokens = 0, repetitions = 0;
    // All options are read before the runtime starts, so a bad value ends with the usage exit code
    // without waiting for a model load.
    try {
        read_model_settings(*args, context, model);
        prompt_tokens = args->get_int("prompt-tokens").value_or(512);
        gen_tokens = args->get_int("gen-tokens").value_or(128);
        repetitions = args->get_int("repetitions").value_or(3);
        if (prompt_tokens < 1 || gen_tokens < 1 || repetitions < 1)
            throw UsageError{"--prompt-tokens, --gen-tokens and --repetitions must be positive"};
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    // The whole prompt goes into one decode call, as llama-bench does.
    if (model.create.n_batch == 0) model.create.n_batch = 2048;
    // Room for both tests in one context: the defaults give 512 + 128 + 16 = 656.
    if (model.create.n_ctx == 0) model.create.n_ctx = prompt_tokens + gen_tokens + 16;

    // Declared before `owner`, so on every return path the model handle is destroyed first and the
    // runtime after it.
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    LlmModel owner;
    {
        // The inner scope ends the ticker's life as soon as loading is over, before anything is
        // timed.
        LoadTicker ticker(context, model.model_path);
        if (const int status = zelko_llm_create(&model.create, owner.out()); status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_llm_create");
    }
    zelko_LLM* const llm = owner.get();
    zelko_LlmModelInfo info{};
    zelko_llm_get_model_info(llm, &info);
    // Random ids as llama-bench uses, below the special tokens that sit at the top of small vocabularies;
    // generation starts from the beginning-of-sequence token, where a model rarely ends at once.
    std::mt19937 random(42);
    // Both bounds are inclusive: a vocabulary of 32000 gives ids 0 to 255, one of 100 gives 0 to
    // 99. The max keeps the upper bound at 0 or more, since the distribution requires it not to
    // fall below the lower one.
    std::uniform_int_distribution<int32_t> pick(0, std::max(1, std::min(info.vocab_size, 256)) - 1);
    std::vector<int32_t> prompt(static_cast<std::size_t>(prompt_tokens));
    for (auto& token : prompt) token = pick(random);
    // Index 0 exists because prompt_tokens was checked to be at least 1. This first token is also
    // the entire prompt of the decode test.
    if (info.add_bos && info.bos_token >= 0) prompt[0] = info.bos_token;
    long long short_runs = 0;

    std::vector<double> pp, tg;
    int status = ZELKO_SUCCESS;
    for (int run = 0; run < repetitions && status == ZELKO_SUCCESS; ++run) {
        zelko_GenerationConfig config{};
        zelko_LlmGenerateInput in{};
        zelko_LlmGenerateOutput out{};
        // One generated token keeps decoding to a minimum, so the call is nearly all prompt work.
        config.max_tokens = 1;
        in.config = &config;
        in.tokens = prompt.data();
        in.token_count = prompt_tokens;
        zelko_llm_reset(llm);
        status = zelko_llm_generate(llm, &in, &out);
        // The speed figures are plain members of `out`, so they can still be read once the text is
        // freed. Freeing before the status check covers the failure path too.
        zelko_free(out.text);
        if (status != ZELKO_SUCCESS) break;
        pp.push_back(out.prompt_tokens_per_second);

        // `in` holds a pointer to `config`, so the new limit reaches the second call without
        // setting it again.
        config.max_tokens = gen_tokens;
        // `in.tokens` still points at the full prompt; the count alone cuts it to its first token.
        in.token_count = 1;
        // Drops the text pointer that was just freed, along with the prompt test's figures.
        out = {};
        zelko_llm_reset(llm);
        status = zelko_llm_generate(llm, &in, &out);
        zelko_free(out.text);
        tg.push_back(out.decode_tokens_per_second);
        // The comparison adds 1 for a run that stopped early, for example at 100 of 128 tokens. A
        // failed call may add a sample and a count here as well, but the check after the loop
        // returns before either is used.
        short_runs += out.generated_tokens < gen_tokens;
    }
    if (status != ZELKO_SUCCESS) return report_failure(status, "zelko_llm_generate");

    ordered_json result{{"model", model.model_path},
                        {"threads", model.create.n_threads},
                        {"batch", model.create.n_batch},
                        {"prompt_tokens", prompt_tokens},
                        {"gen_tokens", gen_tokens},
                        {"zelko", {{"pp_tokens_per_second", median(pp)}, {"tg_tokens_per_second", median(tg)}}}};
    // With JSON output the note is left out, and the short_decode_runs field carries the count
    // instead.
    if (short_runs > 0 && !context.json)
        std::fprintf(stderr, "zelko: the model ended %lld decode run(s) early; decode speed counts what it made\n",
                     short_runs);
    result["short_decode_runs"] = short_runs;
    if (args->has("compare")) {
        std::string output;
        // Passes on the thread, batch, length, repetition and GPU layer settings used above, so
        // that both programs measure the same work.
        const std::vector<std::string> command = {
            "llama-bench", "-m", model.model_path, "-t", std::to_string(model.create.n_threads), "-b",
            std::to_string(model.create.n_batch), "-p", std::to_string(prompt_tokens), "-n", std::to_string(gen_tokens),
            "-r", std::to_string(repetitions), "-ngl", std::to_string(model.create.n_gpu_layers), "-o", "json"};
        // Failing here returns before any result is printed, including the figures already
        // measured.
        if (!run_capture(command, output)) {
            std::fprintf(stderr, "zelko: llama-bench failed or is not installed\n");
            return kExitFailed;
        }
        double reference_pp = 0, reference_tg = 0;
        try {
            for (const auto& test : nlohmann::json::parse(output)) {
                // Each entry of the array is one test: prompt-only entries have n_gen 0 and
                // decode-only entries have n_prompt 0. avg_ts is a mean over the repetitions,
                // whereas the figures on this side are medians.
                if (test.value("n_prompt", 0) > 0 && test.value("n_gen", 0) == 0) reference_pp = test.value("avg_ts", 0.0);
                if (test.value("n_gen", 0) > 0 && test.value("n_prompt", 0) == 0) reference_tg = test.value("avg_ts", 0.0);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelko: cannot read llama-bench output: %s\n", e.what());
            return kExitFailed;
        }
        result["llama_bench"] = {{"pp_tokens_per_second", reference_pp}, {"tg_tokens_per_second", reference_tg}};
        // Above 1 means this runtime was faster: 90 against a reference of 100 gives 0.9. A
        // reference that was not found stays 0, and its ratio is then reported as 0 instead of
        // dividing by zero.
        result["ratio"] = {{"pp", reference_pp > 0 ? median(pp) / reference_pp : 0.0},
                           {"tg", reference_tg > 0 ? median(tg) / reference_tg : 0.0}};
    }
    if (context.json) {
        std::cout << json_text(result, true) << "\n";
    } else {
        std::printf("model %s, %d threads, batch %d\n", model.model_path.c_str(), model.create.n_threads,
                    model.create.n_batch);
        std::printf("  zelko        pp%-5d %10.1f tok/s   tg%-5d %10.1f tok/s\n", prompt_tokens, median(pp), gen_tokens,
                    median(tg));
        // The key is present just when --compare ran and its output was parsed, so it serves as
        // the flag for the two extra rows.
        if (result.contains("llama_bench")) {
            std::printf("  llama-bench  pp%-5d %10.1f tok/s   tg%-5d %10.1f tok/s\n", prompt_tokens,
                        result["llama_bench"]["pp_tokens_per_second"].get<double>(), gen_tokens,
                        result["llama_bench"]["tg_tokens_per_second"].get<double>());
            std::printf("  ratio        pp %.3f   tg %.3f\n", result["ratio"]["pp"].get<double>(),
                        result["ratio"]["tg"].get<double>());
        }
    }
    return kExitOk;
}

}  // namespace zelko::cli
