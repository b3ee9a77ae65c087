// Constrained generation against free generation through the public C API, and against llama-completion
// given the same GBNF text, on the same file and threads: greedy, N tokens from one prompt, the programs
// taking turns round by round so that a change in machine load hits all alike. Then the grammar's own cost
// per token: the plug-in's sampler chain driven directly on libllama, each sampling step timed.
//
//   grammar_bench --model FILE [--model FILE ...] [--threads 2] [-n 128] [--reps 3] [--prompt TEXT]
//                 [--work DIR] [--llama-completion PATH | --no-llama-completion]
//
// Wall time per token: zelko's is the generate call's time after prompt evaluation over the tokens it
// sampled; llama-completion's is its "total time" less "prompt eval time" over the tokens it sampled
// (its own eval figure leaves out the sampling, where the grammar is).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <llama.h>

#include "common/sampler_chain.h"
#include "schema_grammar/schema_grammar.h"
#include "zelko/zelko.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelko::llama_plugin::kJsonGrammar;

// Both programs get this same text: the plug-in as a grammar string, llama-completion as a file.
// An array needs at least one integer, and each integer has at most 16 digits with no leading
// zero. Blanks may stand before an integer but not before a comma or the closing bracket, so "[1,
// -20]" fits while "[]" and "[1 ,2]" do not.
const char kIntArrayGrammar[] = R"GBNF(root ::= "[" ws int ("," ws int)* "]"
int  ::= "-"? ([0-9] | [1-9] [0-9]{0,15})
ws   ::= | " " | "\n" [ \t]{0,20}
)GBNF";

// Nested objects, enums, integers and numbers with bounds, an array of objects.
const char kSchema[] = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "maxLength": 24},
    "kind": {"enum": ["person", "place", "thing"]},
    "age": {"type": "integer", "minimum": 0, "maximum": 150},
    "score": {"type": "number"},
    "address": {
      "type": "object",
      "properties": {
        "city": {"type": "string"},
        "zip": {"type": "integer"},
        "country": {"enum": ["FR", "DE", "IT", "ES"]}
      },
      "required": ["city", "zip", "country"],
      "additionalProperties": false
    },
    "tags": {"type": "array", "items": {"type": "object",
             "properties": {"label": {"type": "string"}, "weight": {"type": "number"}},
             "required": ["label", "weight"], "additionalProperties": false}, "maxItems": 3}
  },
  "required": ["name", "kind", "age", "score", "address", "tags"],
  "additionalProperties": false
})";

// Defaults are the values used when a flag is absent. The same threads, n_gen and prompt go to
// both programs, so a change here moves both sides of the comparison together.
struct Options {
    std::vector<std::string> models;
    int threads = 2;
    int n_gen = 128;
    int reps = 3;
    std::string prompt = "Once upon a time";
    std::string work = ".";
    // Handed to the shell, so a bare name is looked up in PATH. An empty string switches the
    // comparison off, which is how --no-llama-completion is stored.
    std::string llama_completion = "llama-completion";
};

// Exits with 2, which keeps a wrong command line apart from the 1 that main returns when a run
// fails. The noreturn mark lets callers go on without a return value after calling it.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: grammar_bench --model FILE [--model FILE ...] [--threads N] [-n N] [--reps N]\n"
                 "                     [--prompt TEXT] [--work DIR] [--llama-completion PATH | --no-llama-completion]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value it returns, so the loop's own ++i lands on the next flag. With
        // "--threads 4" at i = 1 it returns argv[2] and leaves i at 2, and the loop goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--model" || a == "-m") o.models.push_back(value());
        else if (a == "--threads" || a == "-t") o.threads = std::stoi(value());
        else if (a == "-n") o.n_gen = std::stoi(value());
        else if (a == "--reps" || a == "-r") o.reps = std::stoi(value());
        else if (a == "--prompt") o.prompt = value();
        else if (a == "--work") o.work = value();
        else if (a == "--llama-completion") o.llama_completion = value();
        else if (a == "--no-llama-completion") o.llama_completion.clear();
        else usage(("unknown argument " + a).c_str());
    }
    if (o.models.empty()) usage("--model is required");
    // Later code leans on these bounds: one round at least gives each median a value, and one
    // token at least gives the sampling loop in measure_cost a step to time.
    if (o.reps < 1 || o.n_gen < 1 || o.threads < 1) usage("counts must be positive");
    return o;
}

// Relies on the log levels being ordered by severity. Lines below the warning level are dropped,
// so they do not mix with the progress lines on stderr.
void quiet_sink(zelko_LogLevel level, const char* line) {
    if (level >= ZELKO_LOG_WARN) std::fprintf(stderr, "%s\n", line);
}

// Turns a status code into an exception that main reports before returning 1. The message joins
// the general text for the code with the library's last error text, so call it directly on the
// result, before another library call can replace that text.
void check(int status, const char* what) {
    if (status != ZELKO_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + zelko_get_error_message(status) + " " +
                                 zelko_last_error_message());
}

// Takes a copy because sorting would otherwise reorder the caller's rounds. An even count averages
// the middle pair: 1, 3, 5, 9 gives 4. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Picks one measured value instead of averaging neighbours. With 128 steps, q = 0.5 reads index 64
// and q = 0.99 reads index 126 (126.72 cut down). The cap at the last index matters for q = 1, and
// an empty list gives 0, which the free row uses for its full-check column.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One way of constraining the output: how zelko is asked, and the GBNF text llama-completion gets.
struct Row {
    std::string name;
    // Value-initialised, so the free row passes a config with no constraint set; main fills in one
    // constraint field for each other row.
    zelko_SamplerConfig sampler{};
    std::string gbnf;  // empty: unconstrained
    std::string file;  // where gbnf is written for llama-completion
};

// The result of one generation by either program. A failed llama-completion run hands it back with
// a time of 0.
struct Run {
    double us_per_token = 0;
    long long tokens = 0;
    std::string text;
};

// The reset comes first so that a row does not go on from the text of the row before it. Failures
// leave through check as exceptions, so a returned Run is a finished generation.
Run run_zelko(zelko_LLM* llm, const Options& o, const Row& row) {
    check(zelko_llm_reset(llm), "reset");
    zelko_GenerationConfig config{};
    config.max_tokens = o.n_gen;
    // The config and input records hold plain pointers to row, o.prompt and these locals, so all
    // of them have to live until the generate call has returned.
    config.sampler = &row.sampler;
    zelko_LlmGenerateInput in{};
    in.prompt = o.prompt.c_str();
    in.config = &config;
    zelko_LlmGenerateOutput out{};
    const auto start = Clock::now();
    check(zelko_llm_generate(llm, &in, &out), "generate");
    const double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    Run r;
    // Counts at least one token, which keeps the division below defined when the generation stops
    // at once.
    r.tokens = std::max<long long>(1, out.generated_tokens);
    // Takes the prompt's share out of the measured wall time, leaving decoding and sampling. A
    // call of 130000 us with 2000 us of prompt and 128 tokens gives 1000 us per token.
    r.us_per_token = (wall_us - static_cast<double>(out.prompt_time_us)) / static_cast<double>(r.tokens);
    if (out.text) r.text = out.text;
    // The text is copied into the Run first, because the buffer is gone after this call.
    zelko_free(out.text);
    return r;
}

// Reads one number from llama-completion's timing report: the last occurrence of the label, then
// the number after the next '='. From "total time = 254.00 ms / 127 runs" it returns 254 and, when
// asked, the count 127 after the slash. A missing label or '=' gives -1 and leaves the count
// untouched.
double figure(const std::string& log, const std::string& label, long long* count = nullptr) {
    const auto at = log.rfind(label);
    if (at == std::string::npos) return -1;
    const auto eq = log.find('=', at);
    if (eq == std::string::npos) return -1;
    char* end = nullptr;
    const double value = std::strtod(log.c_str() + eq + 1, &end);
    if (count) {
        const char* slash = std::strchr(end, '/');
        *count = slash ? std::atoll(slash + 1) : 0;
    }
    return value;
}

// Runs llama-completion once as a child process and takes the text from its stdout and the times
// from its stderr. The flag ok is written on failure alone, so the caller sets it to true
// beforehand and, once it is false, it stays false.
Run run_llama(const Options& o, const std::string& model, const Row& row, bool& ok) {
    // The flags mirror the other side: temperature 0 for greedy choice, no GPU layers, the same
    // thread and token counts. Leaving the prompt out of the output matters for main's text
    // comparison, since zelko's text is compared from its first character.
    std::string command = o.llama_completion + " -m '" + model + "' -t " + std::to_string(o.threads) +
                          " -ngl 0 --temp 0 -n " + std::to_string(o.n_gen) + " -p '" + o.prompt +
                          "' -no-cnv --no-warmup --no-display-prompt";
    if (!row.gbnf.empty()) command += " --grammar-file '" + row.file + "'";
    const std::string log_path = o.work + "/llama-completion.log";
    // Stderr goes to a file of its own so that the timing report does not mix with the generated
    // text. Each run overwrites the log of the run before.
    command += " 2>'" + log_path + "'";
    Run r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ok = false;
        return r;
    }
    char buf[4096];
    // The pipe is read to its end before pclose, so the child cannot stall on a full pipe while
    // this side waits for it to exit.
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.text.append(buf, n);
    // Waits for the child to exit, so the log is complete when it is opened on the next line.
    const int rc = pclose(pipe);
    std::ifstream in(log_path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long long runs = 0;
    const double total_ms = figure(log, "total time");
    const double prompt_ms = figure(log, "prompt eval time");
    // This label also occurs inside "prompt eval time". Since figure takes the last match, the
    // count comes from the generation's line as long as that line follows the prompt's.
    figure(log, " eval time", &runs);
    // A figure that could not be found is -1 and counts as a failure too, even when the exit code
    // is 0.
    if (rc != 0 || total_ms < 0 || prompt_ms < 0) {
        std::fprintf(stderr, "llama-completion failed (rc %d): %s\n", rc, log.c_str());
        ok = false;
        return r;
    }
    r.tokens = runs + 1;  // the first token is sampled after the prompt, the last is not evaluated
    // Milliseconds become microseconds here. With a total of 300 ms, a prompt of 44 ms and 127
    // evaluated runs, 256 ms over 128 tokens gives 2000 us per token.
    r.us_per_token = (total_ms - prompt_ms) * 1000.0 / static_cast<double>(r.tokens);
    return r;
}

// The sampling steps of one constrained greedy generation, timed: the plug-in's chain on libllama.
struct Cost {
    std::vector<double> step_us;  // SamplerChain::sample, all of it
    std::vector<double> full_us;  // what checking every candidate costs at the same step
    double checks = 0;            // candidates judged per step
    double tree_ms = 0;           // making the vocabulary's prefix forest
};

// Repeats the greedy generation without the C API: decode the prompt, then sample and decode one
// token at a time, with the clock around the sampling alone. A null sampler gives the free row.
// The model is borrowed and stays loaded, so main can use it for each row in turn.
Cost measure_cost(llama_model* model, const Options& o, const zelko_SamplerConfig* sampler, bool with_full) {
    Cost cost;
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_context_params cp = llama_context_default_params();
    // The same context size as main gives zelko. Prompt and generated tokens have to fit in it;
    // once llama_decode refuses a token the loop ends and the figures cover the steps done so far.
    cp.n_ctx = 512;
    cp.n_threads = o.threads;
    cp.n_threads_batch = o.threads;
    llama_context* ctx = llama_init_from_model(model, cp);
    if (ctx == nullptr) throw std::runtime_error("context");
    int status = 0;
    // Declared before the chain, which is given its address, so that it is destroyed after the
    // chain.
    zelko::llama_plugin::TokenTreeCache trees;
    const auto made = Clock::now();
    trees.get(vocab);  // made once per model in the plug-in, before the first constrained step
    cost.tree_ms = std::chrono::duration<double, std::milli>(Clock::now() - made).count();
    zelko::llama_plugin::SamplerChain chain = zelko::llama_plugin::make_sampler_chain(vocab, sampler, status, &trees);
    if (!chain) throw std::runtime_error("sampler chain");
    // Room for one token per byte of the prompt plus eight more for special tokens that the
    // tokenizer adds. A negative count, which reports too small a buffer, becomes an empty list
    // below.
    std::vector<llama_token> tokens(o.prompt.size() + 8);
    const int n = llama_tokenize(vocab, o.prompt.c_str(), static_cast<int>(o.prompt.size()), tokens.data(),
                                 static_cast<int>(tokens.size()), true, true);
    tokens.resize(static_cast<std::size_t>(std::max(0, n)));
    if (llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size()))) != 0) {
        throw std::runtime_error("decode");
    }
    const int n_vocab = llama_vocab_n_tokens(vocab);
    // Allocated once, outside the clock, but refilled at each step, because applying the grammar
    // overwrites the logits of rejected candidates.
    std::vector<llama_token_data> all(static_cast<std::size_t>(n_vocab));
    double checks = 0;
    for (int i = 0; i < o.n_gen; ++i) {
        // Runs before chain.sample so that both checks judge the same position. The grammar has to
        // be the first sampler of the chain, as index 0 is what gets cloned; the clone is freed at
        // once and the chain's own state is left alone.
        if (with_full && chain.has_grammar()) {
            // The old way, on a copy of the grammar's state: every candidate at once.
            llama_sampler* grammar = llama_sampler_clone(llama_sampler_chain_get(chain.get(), 0));
            const float* logits = llama_get_logits_ith(ctx, -1);
            for (int id = 0; id < n_vocab; ++id) all[static_cast<std::size_t>(id)] = {id, logits[id], 0.0f};
            llama_token_data_array array{all.data(), all.size(), -1, false};
            // The clock starts after cloning and filling the array, so full_us holds the grammar's
            // check alone.
            const auto a = Clock::now();
            llama_sampler_apply(grammar, &array);
            cost.full_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            llama_sampler_free(grammar);
        }
        const auto a = Clock::now();
        llama_token token = chain.sample(ctx, -1);
        cost.step_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        checks += static_cast<double>(chain.grammar_checks());
        // A step that yields an end token has already been added to step_us and checks, so it
        // counts as a sampling step although it is not decoded.
        if (token < 0 || llama_vocab_is_eog(vocab, token)) break;
        if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) break;
    }
    // Divides by the steps taken, not by n_gen, since a finished document ends the loop early:
    // 2560 checks over 64 steps are 40 per step.
    cost.checks = cost.step_us.empty() ? 0 : checks / static_cast<double>(cost.step_us.size());
    llama_free(ctx);
    return cost;
}

// Binary mode keeps the line ends as they are in the string. The single test after writing also
// catches a file that could not be opened, since writing to such a stream leaves it failed.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// First prepares the rows and grammar files, then handles each model in two phases: alternated
// rounds through the C API and llama-completion, and after that the direct libllama measurement,
// whose figures join the medians in one table.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    zelko_set_log(&quiet_sink);
    zelko_log_level = ZELKO_LOG_DEBUG;  // the sink prints warnings and errors only
    try {
        int status = 0;
        const std::string schema_gbnf = zelko::llama_plugin::schema_to_gbnf(kSchema, status);
        // Conversion comes before zelko_init and before a model is loaded, so a schema that does
        // not convert stops the program early.
        if (schema_gbnf.empty()) throw std::runtime_error("the benchmark schema does not convert");
        // The unconstrained row must stay at index 0: the file loop below starts at 1, and the "vs
        // free" column takes rows[0] as its base. Names must differ, because they are the keys of
        // the result maps.
        std::vector<Row> rows(4);
        rows[0].name = "free";
        rows[1].name = "JSON grammar";
        rows[1].sampler.json_mode = true;
        rows[1].gbnf = kJsonGrammar;
        rows[2].name = "JSON Schema";
        // The plug-in is given the schema itself, while llama-completion gets the GBNF text
        // converted above.
        rows[2].sampler.json_schema = kSchema;
        rows[2].gbnf = schema_gbnf;
        rows[3].name = "integer array";
        rows[3].sampler.grammar = kIntArrayGrammar;
        rows[3].gbnf = kIntArrayGrammar;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            rows[i].file = o.work + "/grammar-" + std::to_string(i) + ".gbnf";
            write_text(rows[i].file, rows[i].gbnf);
        }

        check(zelko_init(), "init");
        std::printf("settings   threads %d, greedy, %d tokens from \"%s\", %d alternated rounds\n", o.threads,
                    o.n_gen, o.prompt.c_str(), o.reps);
        bool all_targets = true;
        for (const std::string& model : o.models) {
            zelko_LlmCreateInput ci{};
            ci.model_path = model.c_str();
            ci.n_ctx = 512;
            ci.n_threads = o.threads;
            ci.n_threads_batch = o.threads;
            ci.n_gpu_layers = 0;
            ci.plugin_id = "llama_cpp";
            zelko_LLM* llm = nullptr;
            check(zelko_llm_create(&ci, &llm), "create");
            zelko_LlmModelInfo info{};
            check(zelko_llm_get_model_info(llm, &info), "model info");
            std::printf("\nmodel      %s (vocabulary %d)\n", model.c_str(), info.vocab_size);

            // Warm-up, which also makes the vocabulary's prefix forest (once per loaded model).
            for (const Row& row : rows) run_zelko(llm, o, row);
            std::map<std::string, std::vector<double>> zelko_us, llama_us;
            std::map<std::string, Run> zelko_last, llama_last;
            // Set anew for each model, so a failure with one model does not switch the comparison
            // off for the next.
            bool llama_ok = !o.llama_completion.empty();
            for (int r = 0; r < o.reps; ++r) {
                for (const Row& row : rows) {
                    const Run z = run_zelko(llm, o, row);
                    zelko_us[row.name].push_back(z.us_per_token);
                    zelko_last[row.name] = z;
                    std::fprintf(stderr, "  round %d %-14s zelko %8.1f us/token (%lld tokens)", r + 1,
                                 row.name.c_str(), z.us_per_token, z.tokens);
                    if (llama_ok) {
                        // A failure clears llama_ok through the reference, which skips
                        // llama-completion for the remaining rounds. The zero stored for the
                        // failed run does not reach the table, which then shows "n/a" for the text
                        // comparison and 0 for the llama columns.
                        const Run l = run_llama(o, model, row, llama_ok);
                        llama_us[row.name].push_back(l.us_per_token);
                        llama_last[row.name] = l;
                        std::fprintf(stderr, "   llama-completion %8.1f us/token (%lld tokens)", l.us_per_token,
                                     l.tokens);
                    }
                    std::fprintf(stderr, "\n");
                }
            }
            // Released before the file is loaded again below, so that two loaded copies of the
            // model do not sit in memory together.
            check(zelko_llm_destroy(llm), "destroy");

            llama_model_params mp = llama_model_default_params();
            mp.n_gpu_layers = 0;
            llama_model* direct = llama_model_load_from_file(model.c_str(), mp);
            if (direct == nullptr) throw std::runtime_error("cannot load " + model);
            std::printf("%-14s %11s %11s %11s %12s %5s %9s %9s %9s %12s\n", "", "zelko us/t", "llama us/t",
                        "vs free", "vs llama", "same", "gram p50", "gram p99", "checks/t", "full chk p50");
            const double free_us = median(zelko_us[rows[0].name]);
            double tree_ms = 0;
            for (const Row& row : rows) {
                const double z = median(zelko_us[row.name]);
                const double l = llama_ok ? median(llama_us[row.name]) : 0;
                // Searching from position 0 alone makes this a "starts with" test: zelko's text
                // has to be the beginning of llama-completion's. Text after it is accepted, so
                // "[1,2]" against "[1,2]" plus a line end still says "yes".
                const bool same = llama_ok && llama_last[row.name].text.rfind(zelko_last[row.name].text, 0) == 0;
                const Cost cost = measure_cost(direct, o, row.gbnf.empty() ? nullptr : &row.sampler, true);
                // Both ratios are above 1 when the constrained zelko run is the faster one. With
                // 970 us free, 1000 us constrained and 1300 us for llama-completion, they are 0.97
                // and 1.3.
                const double vs_free = free_us / z;
                const double vs_llama = llama_ok ? l / z : 0;
                std::printf("%-14s %11.1f %11.1f %10.3fx %11.3fx %5s %9.1f %9.1f %9.1f %12.1f\n", row.name.c_str(), z,
                            l, vs_free, vs_llama, llama_ok ? (same ? "yes" : "NO") : "n/a",
                            percentile(cost.step_us, 0.5), percentile(cost.step_us, 0.99), cost.checks,
                            percentile(cost.full_us, 0.5));
                // One constrained row below the mark on one model is enough to print the closing
                // note. The exit code stays 0, so the note is the sole sign.
                if (!row.gbnf.empty() && vs_free < 0.97) all_targets = false;
                tree_ms = cost.tree_ms;
            }
            std::printf("prefix forest of the vocabulary: made in %.1f ms, once per loaded model\n", tree_ms);
            llama_model_free(direct);
        }
        check(zelko_deinit(), "deinit");
        std::printf("\nvs free: zelko free / zelko constrained (target >= 0.97); vs llama: llama-completion / zelko,\n"
                    "per token of wall time (targets: >= 1.0 on JSON, >= 1.3 on the integer array at 150k).\n"
                    "gram p50/p99: microseconds of one sampling step of the plug-in's chain (the free row: greedy\n"
                    "alone); full chk: checking every candidate, the cost before the ordered walk.\n");
        if (!all_targets) std::printf("note: a constrained row is below 0.97x of free generation\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "grammar_bench: %s\n", e.what());
        return 1;
    }
}
