// Text-generation speed through the public C API against llama.cpp's own llama-bench on the same file,
// threads and batch sizes, and the time to first token of a follow-up turn with and without the reuse
// of a long shared prefix.
//
//   llm_bench --model FILE [--threads 2] [--batch 512] [--ubatch 512] [-p 512] [-n 128] [--reps 3]
//             [--prefix 1024] [--llama-bench llama-bench | --no-llama-bench]
//             [--device NAMES --gpu-layers N --llama-bench-devices 'ARGS']
// By default both sides run on the CPU. --device and --gpu-layers go into zelko's create record,
// --llama-bench-devices replaces llama-bench's "-ngl 0" (say the same placement there, e.g. "-ngl 99 -dev Vulkan0").
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace {

// One record feeds both zelko's create call and llama-bench's command line, which keeps the two
// configurations equal. An empty llama_bench turns the comparison off.
struct Options {
    std::string model;
    int threads = 2;
    int batch = 512;
    int ubatch = 512;
    int n_prompt = 512;
    int n_gen = 128;
    int reps = 3;
    int prefix = 1024;
    std::string llama_bench = "llama-bench";
    std::string device;
    int gpu_layers = 0;
    // Put into the command without quotes, so the shell splits it into separate arguments.
    std::string llama_bench_devices = "-ngl 0";
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: llm_bench --model FILE [--threads N] [--batch N] [--ubatch N] [-p N] [-n N] [--reps N]\n"
                 "                 [--prefix N] [--llama-bench PATH | --no-llama-bench]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i onto the value, and the loop's ++i then moves past it. A flag at the end of the
        // line has no value and ends the program through usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--model" || a == "-m") o.model = value();
        else if (a == "--threads" || a == "-t") o.threads = std::stoi(value());
        else if (a == "--batch" || a == "-b") o.batch = std::stoi(value());
        else if (a == "--ubatch" || a == "-ub") o.ubatch = std::stoi(value());
        else if (a == "-p") o.n_prompt = std::stoi(value());
        else if (a == "-n") o.n_gen = std::stoi(value());
        else if (a == "--reps" || a == "-r") o.reps = std::stoi(value());
        else if (a == "--prefix") o.prefix = std::stoi(value());
        else if (a == "--llama-bench") o.llama_bench = value();
        else if (a == "--no-llama-bench") o.llama_bench.clear();
        else if (a == "--device") o.device = value();
        else if (a == "--gpu-layers") o.gpu_layers = std::stoi(value());
        else if (a == "--llama-bench-devices") o.llama_bench_devices = value();
        else usage(("unknown argument " + a).c_str());
    }
    if (o.model.empty()) usage("--model is required");
    // n_prompt of at least 1 keeps prompt[0] valid in main, and reps of at least 1 keeps the lists
    // behind the best and ratio columns from being empty.
    if (o.reps < 1 || o.n_prompt < 1 || o.n_gen < 1 || o.threads < 1) usage("counts must be positive");
    return o;
}

// The last "evaluating" figure of the prefix-reuse line, to show how much of a follow-up was evaluated.
long g_last_evaluated = -1;

// Besides printing warnings, this reads a measurement out of the log: the plug-in's prefix-reuse
// line is the source of the evaluated-token count. It is caught whatever its level, so main sets
// the log level to debug to let it through.
void quiet_sink(zelko_LogLevel level, const char* line) {
    if (level >= ZELKO_LOG_WARN) std::fprintf(stderr, "%s\n", line);
    if (const char* at = std::strstr(line, "llama_cpp: prefix cache reused ")) {
        // 13 is the length of ", evaluating ", so the conversion starts at the number. A line with
        // "reused 1000, evaluating 29" stores 29; a line without that part leaves the old value.
        if (const char* eval = std::strstr(at, ", evaluating ")) g_last_evaluated = std::atol(eval + 13);
    }
}

// Throws on failure, so the measuring code below reads straight on and main's handler does the
// reporting.
void check(int status, const char* what) {
    if (status != ZELKO_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + zelko_get_error_message(status) + " " +
                                 zelko_last_error_message());
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Works on a copy because it sorts, while main needs the rounds in their original order to pair
// them. Two middle values are averaged: 2, 4, 6, 10 gives 5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Keeps its own copy of the text beside the figures, so it can be copied and kept after the
// library's buffer has been released.
struct Generation {
    std::string text;
    zelko_LlmGenerateOutput out{};
};

// Generates from text or from token ids: an empty id list is passed as null, and a null prompt
// becomes an empty string. It does not reset the model, so the caller decides whether a run starts
// afresh; the follow-up measurement depends on that.
Generation run(zelko_LLM* llm, const char* prompt, const std::vector<int32_t>& tokens, int max_tokens) {
    zelko_GenerationConfig config{};
    config.max_tokens = max_tokens;
    zelko_LlmGenerateInput in{};
    in.prompt = prompt ? prompt : "";
    in.config = &config;
    in.tokens = tokens.empty() ? nullptr : tokens.data();
    in.token_count = static_cast<int32_t>(tokens.size());
    Generation g;
    check(zelko_llm_generate(llm, &in, &g.out), "generate");
    if (g.out.text) g.text = g.out.text;
    zelko_free(g.out.text);
    // Cleared so that copies of the record do not carry a pointer to freed memory.
    g.out.text = nullptr;
    return g;
}

// Rates are in tokens per second, pp for the prompt and tg for generation. ok stays false until
// both have been read, so an early return already means failure.
struct LlamaBench {
    double pp = 0, pp_sd = 0, tg = 0, tg_sd = 0;
    bool ok = false;
};

// One llama-bench run of `reps` repetitions (plus its own warm-up).
LlamaBench run_llama_bench(const Options& o, int reps) {
    LlamaBench r;
    // Stderr is thrown away and the format set to JSON, so that the pipe carries nothing but the
    // document parsed below.
    const std::string command = o.llama_bench + " -m '" + o.model + "' -t " + std::to_string(o.threads) + " -b " +
                                std::to_string(o.batch) + " -ub " + std::to_string(o.ubatch) + " -p " +
                                std::to_string(o.n_prompt) + " -n " + std::to_string(o.n_gen) + " -r " +
                                std::to_string(reps) + " " + o.llama_bench_devices + " -o json 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int rc = pclose(pipe);
    // The last argument turns parse exceptions off. Broken or empty output gives a discarded
    // value, which the next test reports together with the exit code.
    const auto json = nlohmann::json::parse(output, nullptr, false);
    if (rc != 0 || json.is_discarded() || !json.is_array()) {
        std::fprintf(stderr, "llama-bench failed (rc %d): %s\n", rc, output.c_str());
        return r;
    }
    // Prompt and generation speed arrive as separate entries, told apart by their counts. With -p
    // 512 -n 128, the entry (512, 0) fills pp and the entry (0, 128) fills tg; other combinations
    // are passed over.
    for (const auto& test : json) {
        const int np = test.value("n_prompt", 0), ng = test.value("n_gen", 0);
        if (np == o.n_prompt && ng == 0) {
            r.pp = test.value("avg_ts", 0.0);
            r.pp_sd = test.value("stddev_ts", 0.0);
        } else if (np == 0 && ng == o.n_gen) {
            r.tg = test.value("avg_ts", 0.0);
            r.tg_sd = test.value("stddev_ts", 0.0);
        }
    }
    // An entry that was not found leaves its rate at 0, so this also catches output that parsed
    // but lacked one of the two tests.
    r.ok = r.pp > 0 && r.tg > 0;
    return r;
}

// Text of roughly `tokens` tokens for a small byte-level vocabulary (about one token per byte).
std::string long_text(int tokens) {
    static const char* words[] = {"the", "quiet", "river", "carried", "small", "boats", "past", "old",
                                  "stone", "houses", "while", "children", "watched", "from", "bridges"};
    // The fixed seed gives the same text on each start of the program, so results of separate runs
    // stay comparable.
    std::mt19937 rng(11);
    std::string text;
    // Counts bytes, not tokens, and stops at the first word that reaches the goal. The longest
    // word with ". " adds 10 bytes, so a goal of 1024 gives at most 1033. A vocabulary with longer
    // tokens yields fewer tokens than asked.
    while (static_cast<int>(text.size()) < tokens) {
        text += words[rng() % (sizeof words / sizeof *words)];
        text += (rng() % 9 == 0) ? ". " : " ";
    }
    return text;
}

} // namespace

// Measures in two parts on one loaded model: speeds in alternation with llama-bench, then the
// first-token time of a follow-up turn. The tables are printed after the model has been destroyed,
// from values already copied out.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    zelko_set_log(&quiet_sink);
    zelko_log_level = ZELKO_LOG_DEBUG; // the sink prints warnings and errors only
    try {
        check(zelko_init(), "init");
        zelko_LlmCreateInput ci{};
        ci.model_path = o.model.c_str();
        // One context serves both parts, so it takes the larger need plus 64 spare. The defaults
        // give max(512 + 128, 1024 + 256) + 64 = 1344; the 256 leaves room for the short answer
        // and the follow-up question.
        ci.n_ctx = std::max(o.n_prompt + o.n_gen, o.prefix + 256) + 64;
        ci.n_threads = o.threads;
        ci.n_threads_batch = o.threads;
        ci.n_batch = o.batch;
        ci.n_ubatch = o.ubatch;
        ci.n_gpu_layers = o.gpu_layers;
        ci.plugin_id = "llama_cpp";
        if (!o.device.empty()) ci.device = o.device.c_str();
        zelko_LLM* llm = nullptr;
        check(zelko_llm_create(&ci, &llm), "create");
        zelko_LlmModelInfo info{};
        check(zelko_llm_get_model_info(llm, &info), "model info");
        zelko_LlmRuntimeStats stats{};
        check(zelko_llm_get_runtime_stats(llm, &stats), "stats");
        std::printf("model      %s (%.1f MiB, vocab %d, device %s)\n", o.model.c_str(),
                    static_cast<double>(stats.model_bytes) / (1 << 20), info.vocab_size, stats.device_label);
        std::printf("settings   threads %d, batch %d, ubatch %d, prompt %d, generate %d, repetitions %d\n",
                    o.threads, o.batch, o.ubatch, o.n_prompt, o.n_gen, o.reps);

        // Random prompt ids, as llama-bench uses, avoiding the special tokens at the top of small vocabularies.
        std::mt19937 rng(1234);
        // Ids are drawn below 256, or below the vocabulary size if that is smaller. The lower
        // bound of 2 keeps the modulo two lines below from dividing by zero.
        const int usable = std::max(2, std::min(info.vocab_size, 256));
        std::vector<int32_t> prompt(static_cast<size_t>(o.n_prompt));
        for (auto& t : prompt) t = static_cast<int32_t>(rng() % static_cast<unsigned>(usable));
        // Replaces the first random id instead of adding one, so the prompt keeps exactly n_prompt
        // tokens.
        if (info.add_bos && info.bos_token >= 0) prompt[0] = info.bos_token;

        // Measured as llama-bench does: prompt processing of N tokens on an empty cache, and generation of
        // M tokens one at a time from an (almost) empty cache. The two programs take turns, one repetition
        // each, so that a change in machine load hits both alike.
        // Warm-up of the whole prompt, as llama-bench's: an accelerator builds kernels for each batch shape on
        // first use.
        run(llm, nullptr, prompt, 4);
        // A prompt of one token, so the generation runs start with next to nothing in the cache.
        const std::vector<int32_t> start(1, prompt[0]);
        std::vector<double> pp, tg, lb_pp, lb_tg;
        int short_runs = 0;
        bool lb_ok = !o.llama_bench.empty();
        if (lb_ok) {
            std::fprintf(stderr, "llama-bench: %s -m MODEL -t %d -b %d -ub %d -p %d -n %d -r 1 %s -o json\n",
                         o.llama_bench.c_str(), o.threads, o.batch, o.ubatch, o.n_prompt, o.n_gen,
                         o.llama_bench_devices.c_str());
        }
        for (int r = 0; r < o.reps; ++r) {
            // Each repetition sends the same prompt ids. Without the reset, the part still in the
            // cache could be reused and the prompt speed would cover only what was left.
            check(zelko_llm_reset(llm), "reset");
            // Asks for a single token, since this run is there for its prompt speed; the decode
            // speed comes from the second run.
            const Generation p = run(llm, nullptr, prompt, 1);
            pp.push_back(p.out.prompt_tokens_per_second);
            check(zelko_llm_reset(llm), "reset");
            const Generation g = run(llm, nullptr, start, o.n_gen);
            tg.push_back(g.out.decode_tokens_per_second);
            // Adds 1 when the model stopped before n_gen tokens. Such a decode speed rests on
            // fewer tokens, which the note after the loop tells the reader.
            short_runs += g.out.generated_tokens < o.n_gen;
            std::fprintf(stderr, "  rep %d zelko:       pp %8.2f t/s, tg %7.2f t/s (%lld tokens, %s)\n", r + 1,
                         p.out.prompt_tokens_per_second, g.out.decode_tokens_per_second,
                         static_cast<long long>(g.out.generated_tokens), g.out.stop_reason);
            if (lb_ok) {
                const LlamaBench lb = run_llama_bench(o, 1);
                // One failed run ends the comparison for the rounds that follow, and the final
                // table then shows "n/a" even if earlier rounds worked.
                lb_ok = lb.ok;
                lb_pp.push_back(lb.pp);
                lb_tg.push_back(lb.tg);
                std::fprintf(stderr, "  rep %d llama-bench: pp %8.2f t/s, tg %7.2f t/s\n", r + 1, lb.pp, lb.tg);
            }
        }
        if (short_runs) std::printf("note       %d run(s) ended before %d tokens (end token)\n", short_runs, o.n_gen);

        // Follow-up turn on a long shared prefix: with the cache reused, and evaluated from scratch.
        const std::string first_turn = long_text(o.prefix);
        std::vector<double> ttft_reuse, ttft_full;
        int64_t evaluated_prompt = 0;
        long evaluated_tail = -1;
        // Each repetition fills the cache with the first turn and its answer, times the follow-up
        // on top of that, then resets and times the very same follow-up from nothing. The two
        // times therefore differ in reuse, not in prompt.
        for (int r = 0; r < o.reps; ++r) {
            check(zelko_llm_reset(llm), "reset");
            const Generation answer = run(llm, first_turn.c_str(), {}, 16);
            // Begins with the exact text of the first turn and its answer, because reuse needs the
            // new prompt to start like what the cache already holds.
            const std::string follow_up = first_turn + answer.text + "\nand then what happened next?";
            // Marks "no reuse line seen", so a count from an earlier repetition cannot pass for
            // this one.
            g_last_evaluated = -1;
            const Generation reused = run(llm, follow_up.c_str(), {}, 1);
            // Read before the next generation, which could log a line of its own and overwrite the
            // count.
            evaluated_tail = g_last_evaluated;
            check(zelko_llm_reset(llm), "reset");
            const Generation full = run(llm, follow_up.c_str(), {}, 1);
            ttft_reuse.push_back(static_cast<double>(reused.out.time_to_first_token_us) / 1000.0);
            ttft_full.push_back(static_cast<double>(full.out.time_to_first_token_us) / 1000.0);
            evaluated_prompt = full.out.prompt_tokens;
        }
        check(zelko_llm_destroy(llm), "destroy");
        check(zelko_deinit(), "deinit");

        const double zpp = mean(pp), ztg = mean(tg);
        // On a busy machine the best repetition of each program is the closest to its unloaded speed.
        std::printf("\n%-24s %10s %12s %7s %11s %11s %7s %13s\n", "", "zelko mean", "llama mean", "ratio",
                    "zelko best", "llama best", "ratio", "median ratio");
        if (lb_ok) {
            std::vector<double> pp_ratio, tg_ratio;
            // Entry i of both lists comes from the same round and thus from a similar machine
            // load. lb_ok still being true means that each round added a llama-bench entry and
            // that its rates were above 0, so the indexes match and the divisions are defined.
            for (size_t i = 0; i < pp.size(); ++i) {
                pp_ratio.push_back(pp[i] / lb_pp[i]);
                tg_ratio.push_back(tg[i] / lb_tg[i]);
            }
            // Prints three views of the same rounds. For zelko 100 and 50 against llama-bench 100
            // and 40, the ratio of means is 75 / 70 = 1.071, the ratio of the best rounds is
            // 1.000, and the median of the per-round ratios 1.0 and 1.25 is 1.125.
            auto row = [](const std::string& name, const std::vector<double>& z, const std::vector<double>& l,
                          const std::vector<double>& ratio) {
                const double zb = *std::max_element(z.begin(), z.end());
                const double lbest = *std::max_element(l.begin(), l.end());
                std::printf("%-24s %10.2f %12.2f %7.3f %11.2f %11.2f %7.3f %13.3f\n", name.c_str(), mean(z), mean(l),
                            mean(z) / mean(l), zb, lbest, zb / lbest, median(ratio));
            };
            row("prompt t/s (pp" + std::to_string(o.n_prompt) + ")", pp, lb_pp, pp_ratio);
            row("decode t/s (tg" + std::to_string(o.n_gen) + ")", tg, lb_tg, tg_ratio);
        } else {
            std::printf("%-24s %10.2f %12s\n", "prompt t/s", zpp, "n/a");
            std::printf("%-24s %10.2f %12s\n", "decode t/s", ztg, "n/a");
        }
        std::printf("\nfollow-up turn, %lld-token prompt (median of %d):\n", static_cast<long long>(evaluated_prompt),
                    o.reps);
        // The evaluated count is that of the last repetition, while the time is the median of them
        // all. A count of -1 means that no reuse line was logged.
        std::printf("  time to first token with prefix reuse    %10.2f ms (%ld tokens evaluated)\n", median(ttft_reuse),
                    evaluated_tail);
        std::printf("  time to first token without reuse        %10.2f ms\n", median(ttft_full));
        // Full time over reuse time, so 400 ms against 40 ms prints 10.0x.
        std::printf("  speed-up                                 %10.1fx\n", median(ttft_full) / median(ttft_reuse));
        // Leaving llama-bench out on request is a success. If it was asked for and failed in some
        // round, the program returns 1 although zelko's own figures have been printed.
        return lb_ok || o.llama_bench.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "llm_bench: %s\n", e.what());
        return 1;
    }
}
