// Concurrent generate calls on one handle with several sequences against llama.cpp's own
// llama-batched-bench on the same file, threads, batch and micro-batch: the aggregate decode rate of 1, 2
// and 4 calls started together, and the time to first token of the last of them.
//
//   llm_parallel_bench --model FILE [--threads 2] [--batch 512] [--ubatch 512] [-p 128] [-n 64]
//                      [--counts 1,2,4] [--reps 3] [--batched-bench llama-batched-bench | --no-batched-bench]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelko/zelko.h"

namespace {

using Clock = std::chrono::steady_clock;

// `counts` lists how many calls to start together in each round, and its largest entry sets the
// number of sequences and the context size. An empty `batched_bench` turns the comparison off.
struct Options {
    std::string model;
    int threads = 2;
    int batch = 512;
    int ubatch = 512;
    int n_prompt = 128;
    int n_gen = 64;
    std::vector<int> counts = {1, 2, 4};
    int reps = 3;
    std::string batched_bench = "llama-batched-bench";
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: llm_parallel_bench --model FILE [--threads N] [--batch N] [--ubatch N] [-p N] [-n N]\n"
                 "                          [--counts 1,2,4] [--reps N] [--batched-bench PATH | --no-batched-bench]\n",
                 why);
    std::exit(2);
}

// "1,2,4" becomes {1, 2, 4}. Empty text gives an empty list, which parse rejects.
std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> counts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) counts.push_back(std::stoi(item));
    return counts;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's index on to the value it returns, so that the value is not read as an
        // option of its own.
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
        else if (a == "--counts") o.counts = parse_counts(value());
        else if (a == "--reps" || a == "-r") o.reps = std::stoi(value());
        else if (a == "--batched-bench") o.batched_bench = value();
        else if (a == "--no-batched-bench") o.batched_bench.clear();
        else usage(("unknown argument " + a).c_str());
    }
    if (o.model.empty()) usage("--model is required");
    // At least two tokens must be generated, because the decode rate counts only those after the
    // first of each call; with one there would be nothing to measure.
    if (o.counts.empty() || o.reps < 1 || o.n_prompt < 1 || o.n_gen < 2 || o.threads < 1) usage("bad counts");
    for (int c : o.counts) {
        if (c < 1) usage("counts must be positive");
    }
    return o;
}

void quiet_sink(zelko_LogLevel level, const char* line) {
    if (level >= ZELKO_LOG_WARN) std::fprintf(stderr, "%s\n", line);
}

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

// For rates, where higher is better; least() is its counterpart for times. Both give 0 for an
// empty list.
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The result of one set of simultaneous calls. Times are in milliseconds and count from the moment
// just before the waiting threads are released.
struct Round {
    // Aggregate decode rate: the tokens after each call's first one, over the time from the earliest first
    // token to the last end (prompt work of later calls inside that window counts against it).
    double decode_tps = 0;
    double last_ttft_ms = 0; // first token of the last call to get one, from the common start
    double first_spread_ms = 0; // from the first call's first token to the last call's
    double total_ms = 0;     // common start to the last end: all prompts and all answers
    // Summed over the calls of the round; main compares it with count * n_gen to notice calls that
    // ended early.
    long long generated = 0;
};

// `count` calls started together, each with its own prompt, on a freshly reset handle.
Round run_round(zelko_LLM* llm, const std::vector<std::vector<int32_t>>& prompts, int count, int n_gen) {
    // Clears what earlier rounds cached, since the same prompts are used again and must be
    // evaluated in full.
    check(zelko_llm_reset(llm), "reset");
    std::mutex m;
    std::condition_variable cv;
    // A starting gate, guarded by `m`: the threads are all created first and wait here, so the
    // time to create them does not spread out the calls.
    bool go = false;
    // Sized before the threads start, and each thread writes only to its own index. The vectors
    // therefore need no lock, and are read only after the joins.
    std::vector<zelko_LlmGenerateOutput> outs(static_cast<size_t>(count));
    std::vector<int> statuses(static_cast<size_t>(count), 0);
    std::vector<Clock::time_point> starts(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // `i` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined in this function.
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                // The condition covers a thread that gets here after the notification, as well as
                // wake-ups without one.
                cv.wait(lock, [&] { return go; });
            }
            zelko_GenerationConfig config{};
            config.max_tokens = n_gen;
            zelko_LlmGenerateInput in{};
            in.config = &config;
            in.tokens = prompts[static_cast<size_t>(i)].data();
            in.token_count = static_cast<int32_t>(prompts[static_cast<size_t>(i)].size());
            // Threads don't wake at the same instant, so each notes when its own call began; the
            // delay is added to its times below.
            starts[static_cast<size_t>(i)] = Clock::now();
            // The status is stored and checked after the joins. An exception leaving a thread
            // function would end the whole program, so check() can't be used here.
            statuses[static_cast<size_t>(i)] = zelko_llm_generate(llm, &in, &outs[static_cast<size_t>(i)]);
        });
    }
    // Taken before the gate opens, so no call can begin earlier and the offsets computed below are
    // not negative.
    const Clock::time_point start = Clock::now();
    {
        // Changing the flag under the mutex keeps a thread from testing it and then missing the
        // notification.
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();

    Round r;
    // Starts beyond any real time, so that the first call's value replaces it in std::min.
    double first_first = 1e300, last_first = 0, last_end = 0;
    long long after_first = 0;
    for (int i = 0; i < count; ++i) {
        check(statuses[static_cast<size_t>(i)], "generate");
        const zelko_LlmGenerateOutput& out = outs[static_cast<size_t>(i)];
        const double begin = std::chrono::duration<double, std::micro>(starts[static_cast<size_t>(i)] - start).count();
        // The library's times are relative to each call, so they are moved to the common start. A
        // call that began 100 us late, with its first token after 50,000 us and 630,000 us of
        // decoding, has its first token at 50,100 and its end at 680,100.
        const double first = begin + static_cast<double>(out.time_to_first_token_us);
        const double end = first + static_cast<double>(out.decode_time_us);
        first_first = std::min(first_first, first);
        last_first = std::max(last_first, first);
        last_end = std::max(last_end, end);
        // The first token comes out of the prompt work, so it is left out. A call that generated
        // nothing adds 0, not -1.
        after_first += std::max<long long>(0, out.generated_tokens - 1);
        r.generated += out.generated_tokens;
        zelko_free(out.text);
    }
    r.last_ttft_ms = last_first / 1000.0;
    r.first_spread_ms = (last_first - first_first) / 1000.0;
    r.total_ms = last_end / 1000.0;
    // The window is in microseconds, hence the 1e6. Two calls of 64 tokens leave 126 after their
    // first ones; over a window of 630,000 us that is 200 tokens/s. An empty window gives 0
    // instead of a division by zero.
    r.decode_tps = last_end > first_first ? static_cast<double>(after_first) * 1e6 / (last_end - first_first) : 0;
    return r;
}

// One line of llama-batched-bench output for a given number of sequences: the decode rate, the
// time for all prompts and the total time.
struct BatchedRow {
    double speed_tg = 0;
    double t_pp_ms = 0;
    double t_ms = 0;
};

// One llama-batched-bench run over all counts; empty on failure.
std::map<int, BatchedRow> run_batched_bench(const Options& o, int n_ctx) {
    std::string counts;
    // Joins the counts with commas, without a leading one: {1, 2, 4} becomes "1,2,4", so a single
    // run of the program covers them all.
    for (int c : o.counts) counts += (counts.empty() ? "" : ",") + std::to_string(c);
    // The options follow the create input in main: the same context size, one thread count for
    // both kinds of work, and no GPU layers. They have to change together for the comparison to
    // hold.
    const std::string command = o.batched_bench + " -m '" + o.model + "' -c " + std::to_string(n_ctx) + " -t " +
                                std::to_string(o.threads) + " -tb " + std::to_string(o.threads) + " -b " +
                                std::to_string(o.batch) + " -ub " + std::to_string(o.ubatch) + " -npp " +
                                std::to_string(o.n_prompt) + " -ntg " + std::to_string(o.n_gen) + " -npl " + counts +
                                " -ngl 0 -no-kvu --output-format jsonl 2>/dev/null";
    std::map<int, BatchedRow> rows;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return rows;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe)) {
        // Each line is a JSON object of its own. Parsing without exceptions lets other output be
        // passed over, and a result row is recognised by its "pl" key, the number of sequences.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded() || !json.is_object() || !json.contains("pl")) {
            // Shown, so that a missing row can be told from a changed output format.
            if (line[0] != '\n') std::fprintf(stderr, "llama-batched-bench printed: %s", line);
            continue;
        }
        BatchedRow row;
        row.speed_tg = json.value("speed_tg", 0.0);
        // The program reports seconds, so 0.25 becomes 250 ms, the unit that Round uses.
        row.t_pp_ms = json.value("t_pp", 0.0) * 1000.0;
        row.t_ms = json.value("t", 0.0) * 1000.0;
        rows[json.value("pl", 0)] = row;
    }
    // A failed exit discards the rows already read too, so main sees a partial run as missing
    // rows.
    if (pclose(pipe) != 0) rows.clear();
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    zelko_set_log(&quiet_sink);
    try {
        check(zelko_init(), "init");
        // The handle is created once for the largest count; rounds with fewer calls run on the
        // same handle. The list is not empty, as parse has checked.
        const int sequences = *std::max_element(o.counts.begin(), o.counts.end());
        // Each sequence gets its prompt and answer plus some room; llama.cpp rounds the share up to 256.
        const int n_ctx = sequences * (o.n_prompt + o.n_gen + 64);
        zelko_LlmCreateInput ci{};
        ci.model_path = o.model.c_str();
        // The same value goes to llama-batched-bench. With the defaults it is 4 * (128 + 64 + 64)
        // = 1024.
        ci.n_ctx = n_ctx;
        ci.n_threads = o.threads;
        ci.n_threads_batch = o.threads;
        ci.n_batch = o.batch;
        ci.n_ubatch = o.ubatch;
        // Lets the handle hold as many sequences as the largest round starts calls.
        ci.n_seq_max = sequences;
        ci.n_gpu_layers = 0;
        ci.plugin_id = "llama_cpp";
        zelko_LLM* llm = nullptr;
        check(zelko_llm_create(&ci, &llm), "create");
        zelko_LlmModelInfo info{};
        check(zelko_llm_get_model_info(llm, &info), "model info");
        std::printf("model      %s (vocab %d)\n", o.model.c_str(), info.vocab_size);
        std::printf("settings   threads %d, batch %d, ubatch %d, context %d for %d sequences, prompt %d, generate %d, "
                    "repetitions %d\n",
                    o.threads, o.batch, o.ubatch, n_ctx, sequences, o.n_prompt, o.n_gen, o.reps);

        // A different random prompt per call, as llama-batched-bench evaluates one prompt per sequence.
        std::mt19937 rng(1234);
        // Limits the ids to the first 256 of the vocabulary, or fewer if it is smaller, and keeps
        // the modulus below at 2 or more.
        const int usable = std::max(2, std::min(info.vocab_size, 256));
        // A round of `count` calls uses the first `count` prompts, so the prompt of the single
        // call also appears in the larger rounds.
        std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(sequences));
        for (auto& prompt : prompts) {
            prompt.resize(static_cast<size_t>(o.n_prompt));
            for (auto& t : prompt) t = static_cast<int32_t>(rng() % static_cast<unsigned>(usable));
            // Overwrites the first id, which keeps each prompt at n_prompt tokens.
            if (info.add_bos && info.bos_token >= 0) prompt[0] = info.bos_token;
        }
        run_round(llm, prompts, 1, 4);  // warm-up

        // Keyed by the number of calls, with one value per repetition. The z_ maps hold zelko's
        // figures and the b_ maps those of llama-batched-bench.
        std::map<int, std::vector<double>> z_tps, z_ttft, z_total, b_tps, b_tpp, b_total;
        // Stays true while the comparison is wanted and each count has had its row. Once cleared,
        // no more runs are started and the tables leave the other program's figures out.
        bool batched_ok = !o.batched_bench.empty();
        long long short_calls = 0;
        for (int r = 0; r < o.reps; ++r) {
            // The two programs take turns, so a change in machine load hits both alike.
            for (int count : o.counts) {
                const Round round = run_round(llm, prompts, count, o.n_gen);
                z_tps[count].push_back(round.decode_tps);
                z_ttft[count].push_back(round.last_ttft_ms);
                z_total[count].push_back(round.total_ms);
                // Counts rounds, not calls: four calls of 64 tokens should give 256, and a round
                // with 250 adds 1 however many of its calls were short.
                short_calls += round.generated < static_cast<long long>(count) * o.n_gen;
                std::fprintf(stderr,
                             "  rep %d zelko         x%d: decode %8.2f t/s, last first token %8.2f ms (%7.2f ms after the "
                             "first), all %9.2f ms\n",
                             r + 1, count, round.decode_tps, round.last_ttft_ms, round.first_spread_ms, round.total_ms);
            }
            // One run covers all the counts, so it follows the whole set of zelko rounds and not
            // each of them.
            if (batched_ok) {
                const auto rows = run_batched_bench(o, n_ctx);
                for (int count : o.counts) {
                    const auto it = rows.find(count);
                    if (it == rows.end()) {
                        // A single missing count drops the comparison for all counts, because the
                        // averages would otherwise cover different numbers of repetitions.
                        batched_ok = false;
                        std::fprintf(stderr, "llama-batched-bench gave no row for %d sequences\n", count);
                        break;
                    }
                    b_tps[count].push_back(it->second.speed_tg);
                    b_tpp[count].push_back(it->second.t_pp_ms);
                    b_total[count].push_back(it->second.t_ms);
                    std::fprintf(stderr,
                                 "  rep %d batched-bench x%d: decode %8.2f t/s, prompts %8.2f ms, all %9.2f ms\n",
                                 r + 1, count, it->second.speed_tg, it->second.t_pp_ms, it->second.t_ms);
                }
            }
        }
        // The threads of each round were joined in run_round, so no call is still using the handle
        // here. It is destroyed before the library is shut down.
        check(zelko_llm_destroy(llm), "destroy");
        check(zelko_deinit(), "deinit");

        if (short_calls) std::printf("note       %lld round(s) had a call end before %d tokens\n", short_calls, o.n_gen);
        std::printf("\naggregate decode tokens/s (mean and best of %d)\n", o.reps);
        std::printf("%-7s %11s %13s %7s %11s %12s %7s\n", "calls", "zelko mean", "batched mean", "ratio", "zelko best",
                    "batched best", "ratio");
        for (int count : o.counts) {
            const double zm = mean(z_tps[count]), zb = best(z_tps[count]);
            // Without a valid comparison these are 0, and the test in the print below then shows a
            // ratio of 0 instead of dividing by zero.
            const double bm = batched_ok ? mean(b_tps[count]) : 0, bb = batched_ok ? best(b_tps[count]) : 0;
            std::printf("%-7d %11.2f %13.2f %7.3f %11.2f %12.2f %7.3f\n", count, zm, bm, bm > 0 ? zm / bm : 0, zb, bb,
                        bb > 0 ? zb / bb : 0);
        }
        std::printf("\nall prompts and answers, start to last end (ms, mean and least of %d)\n", o.reps);
        std::printf("%-7s %11s %13s %7s %11s %12s %7s   (ratio: batched time / zelko time)\n", "calls",
                    "zelko mean", "batched mean", "ratio", "zelko least", "batched least", "ratio");
        for (int count : o.counts) {
            const double zm = mean(z_total[count]), zl = least(z_total[count]);
            // Times are better when lower, so the ratio is turned round compared with the decode
            // table, and above 1 means zelko was faster in both. For example, 300 ms for batched
            // and 250 ms for zelko gives 1.200.
            const double bm = batched_ok ? mean(b_total[count]) : 0, bl = batched_ok ? least(b_total[count]) : 0;
            std::printf("%-7d %11.2f %13.2f %7.3f %11.2f %12.2f %7.3f\n", count, zm, bm, zm > 0 ? bm / zm : 0, zl, bl,
                        zl > 0 ? bl / zl : 0);
        }
        std::printf("\ntime to first token of the last call to start answering (ms, mean and least of %d)\n", o.reps);
        std::printf("%-7s %11s %11s   %s\n", "calls", "zelko mean", "zelko least", "batched-bench: all prompts (mean)");
        for (int count : o.counts) {
            // The last column is the time llama-batched-bench took for all prompts, the nearest
            // figure it gives to a first-token time. It has no ratio because the two are not
            // measured the same way.
            std::printf("%-7d %11.2f %11.2f   %.2f\n", count, mean(z_ttft[count]), least(z_ttft[count]),
                        batched_ok ? mean(b_tpp[count]) : 0.0);
        }
        // Status 1 if the comparison was requested but incomplete, 0 if it succeeded or was turned
        // off.
        return batched_ok || o.batched_bench.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "llm_parallel_bench: %s\n", e.what());
        return 1;
    }
}
