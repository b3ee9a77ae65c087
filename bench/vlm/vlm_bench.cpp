// Multimodal generation speed through the public C API: for one image and one audio file, the time to first
// token split into media encoding and prompt evaluation, and decode tokens/s compared with the LLM back-end
// on the same text model, with a prompt of the same length (so both decode over as many cached positions).
//
// The encoding share is timed apart, with libmtmd alone on the same projector and threads: mtmd_encode_chunk
// of the media chunk. Prompt evaluation is the rest of the time to first token (text and embedding decoding).
//
//   vlm_bench [--fixtures DIR] [--threads 2] [-n 256] [--reps 7] [--image FILE] [--audio FILE]
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace {

// Measures how much multimodal generation costs next to plain text generation on the same text
// model, and prints one table row for the image and one for the audio file. main opens a
// multimodal and a text handle per media file, learns the prompt length from a short probe run,
// and then alternates vlm_run and llm_run with equal prompt and output lengths. Both runners
// return Figures, so the medians are built alike for the two sides. encode_time_us runs afterwards
// on a model and projector of its own, and its result is subtracted from the time to first token.
// A failing call throws, and main turns that into exit code 1.
struct Options {
    std::string fixtures;
    std::string image;
    std::string audio;
    int threads = 2;
    int n_gen = 256;
    int reps = 7;
};

// Ends the process with code 2, which keeps a bad command line apart from a benchmark failure,
// where main returns 1. Because it never returns, parse needs no error path after calling it.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: vlm_bench [--fixtures DIR] [--threads N] [-n N] [--reps N] [--image FILE] [--audio FILE]\n"
                 "       DIR defaults to $ZELKO_FIXTURES_DIR and must hold llm-bpe.gguf, mmproj-vision.gguf,\n"
                 "       mmproj-audio.gguf, image.png and audio.wav (tests/fixtures/make_fixtures.py makes them)\n",
                 why);
    std::exit(2);
}

// The environment variable is read before the arguments, so --fixtures overrides it. When an
// option is repeated, the last one wins.
Options parse(int argc, char** argv) {
    Options o;
    if (const char* dir = std::getenv("ZELKO_FIXTURES_DIR")) o.fixtures = dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the argument after the current option by advancing the loop's own index, so the
        // value is not parsed as an option itself. With "-n 64", i moves from "-n" to "64", and
        // the loop's ++i then steps to the next option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--fixtures") o.fixtures = value();
        else if (a == "--threads" || a == "-t") o.threads = std::stoi(value());
        else if (a == "-n") o.n_gen = std::stoi(value());
        else if (a == "--reps" || a == "-r") o.reps = std::stoi(value());
        else if (a == "--image") o.image = value();
        else if (a == "--audio") o.audio = value();
        else usage(("unknown argument " + a).c_str());
    }
    if (o.fixtures.empty()) usage("--fixtures (or ZELKO_FIXTURES_DIR) is required");
    // The media defaults are filled in after the loop because they depend on the final fixtures
    // directory. This lets --image, --audio and --fixtures come in any order.
    if (o.image.empty()) o.image = o.fixtures + "/image.png";
    if (o.audio.empty()) o.audio = o.fixtures + "/audio.wav";
    // Zero repetitions would leave the sample vectors empty, and main takes max_element of them
    // and dereferences the result, so reps has to be at least 1.
    if (o.reps < 1 || o.n_gen < 1 || o.threads < 1) usage("counts must be positive");
    return o;
}

// Writes to stderr, which keeps log lines out of the result table on stdout.
void quiet_sink(zelko_LogLevel level, const char* line) {
    if (level >= ZELKO_LOG_WARN) std::fprintf(stderr, "%s\n", line);
}

// Turns a status code into an exception, so the first failing call abandons the remaining
// measurements. The message joins the general text for the code with the library's last error
// detail.
void check(int status, const char* what) {
    if (status != ZELKO_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + zelko_get_error_message(status) + " " +
                                 zelko_last_error_message());
}

// Takes its argument by value because it sorts: the caller's vector keeps its run order. An even
// count averages the two middle values, so {3, 1, 2, 10} sorts to {1, 2, 3, 10} and gives 2.5. An
// empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Letters that no merge of the generated vocabulary contains, forever: the end token is never allowed,
// so every run decodes exactly n tokens. The same chain runs in both back-ends.
const char kLettersForever[] = "root ::= [abcdfgjkmpqsuvxyz] root\n";

// The config stores a bare pointer to the grammar. It stays valid after the return because
// kLettersForever has static storage.
zelko_SamplerConfig sampler() {
    zelko_SamplerConfig s{};
    s.grammar = kLettersForever;
    return s;
}

// One row of the table: kind is the printed label, and is_audio decides whether vlm_run passes the
// file as an audio or an image path.
struct Media {
    const char* kind;
    std::string mmproj;
    std::string file;
    bool is_audio;
};

// Time of mtmd_encode_chunk for the media chunk of `marker + "describe"`, in microseconds (median).
double encode_time_us(const std::string& model_path, const Media& media, int threads, int reps) {
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    // The device list ends with a null pointer, hence two slots for one device. Naming just the
    // CPU keeps other devices out of this measurement; if no CPU device is found, the default
    // selection stays.
    ggml_backend_dev_t devices[2] = {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr};
    if (devices[0] != nullptr) mp.devices = devices;
    std::unique_ptr<llama_model, decltype(&llama_model_free)> model(llama_model_load_from_file(model_path.c_str(), mp),
                                                                    &llama_model_free);
    if (!model) throw std::runtime_error("cannot load " + model_path);
    mtmd_context_params pp = mtmd_context_params_default();
    pp.use_gpu = false;
    pp.print_timings = false;
    pp.n_threads = threads;
    // The projector is built on top of the loaded model and must not outlive it. Locals are
    // destroyed in reverse order of declaration, so the projector goes before the model.
    std::unique_ptr<mtmd_context, decltype(&mtmd_free)> projector(
        mtmd_init_from_file(media.mmproj.c_str(), model.get(), pp), &mtmd_free);
    if (!projector) throw std::runtime_error("cannot load " + media.mmproj);
    const auto loaded =
        mtmd_helper_bitmap_init_from_file(projector.get(), media.file.c_str(), false, mtmd_helper_init_opt_default());
    std::unique_ptr<mtmd_bitmap, decltype(&mtmd_bitmap_free)> bitmap(loaded.bitmap, &mtmd_bitmap_free);
    if (!bitmap) throw std::runtime_error("cannot decode " + media.file);
    std::unique_ptr<mtmd_input_chunks, decltype(&mtmd_input_chunks_free)> chunks(mtmd_input_chunks_init(),
                                                                               &mtmd_input_chunks_free);
    // The marker shows the tokenizer where the media belongs, and the number of markers must match
    // the number of bitmaps passed below: one each here. The text is the same "describe" that
    // vlm_run sends.
    const std::string prompt = std::string(mtmd_default_marker()) + "describe";
    const mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    const mtmd_bitmap* views[] = {bitmap.get()};
    if (mtmd_tokenize(projector.get(), chunks.get(), &text, views, 1) != 0) throw std::runtime_error("tokenize");
    // Tokenizing splits the prompt into text and media chunks. The loop skips text and keeps the
    // last chunk of another type, which is the one timed below.
    const mtmd_input_chunk* media_chunk = nullptr;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT) media_chunk = chunk;
    }
    if (media_chunk == nullptr) throw std::runtime_error("no media chunk");
    std::vector<double> times;
    // Runs one pass more than asked, so that reps values remain after the first is dropped: 7
    // repetitions mean 8 encodings and 7 samples.
    for (int r = 0; r < reps + 1; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        if (mtmd_encode_chunk(projector.get(), media_chunk) != 0) throw std::runtime_error("encode");
        const auto t1 = std::chrono::steady_clock::now();
        if (r > 0) times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // first one warms up
    }
    return median(times);
}

// Result of one run on either back-end. Both runners fill it by position, so reordering the fields
// means changing both return statements as well.
struct Figures {
    double ttft_us = 0;
    double decode_tps = 0;
    int64_t prompt_tokens = 0;
    int64_t generated = 0;
};

// Runs one generation and copies out its figures. The path fields take an array of strings; the
// address of the local pointer serves as an array of one, which is enough because the call
// finishes before this function returns.
Figures vlm_run(zelko_VLM* vlm, const Media& media, int n_gen, const zelko_SamplerConfig* s) {
    const char* path = media.file.c_str();
    zelko_GenerationConfig config{};
    config.max_tokens = n_gen;
    config.sampler = s;
    if (media.is_audio) {
        config.audio_paths = &path;
        config.audio_count = 1;
    } else {
        config.image_paths = &path;
        config.image_count = 1;
    }
    zelko_VlmGenerateInput in{};
    in.prompt = "describe";
    in.config = &config;
    zelko_VlmGenerateOutput out{};
    check(zelko_vlm_generate(vlm, &in, &out), "vlm generate");
    zelko_free(out.text);
    return {static_cast<double>(out.time_to_first_token_us), out.decode_tokens_per_second, out.prompt_tokens,
            out.generated_tokens};
}

// Text counterpart of vlm_run. The reset comes first so that a repetition starts from an empty
// conversation instead of continuing the last one. The prompt goes in as token ids, not text, so
// its length is exactly the one main chose.
Figures llm_run(zelko_LLM* llm, const std::vector<int32_t>& tokens, int n_gen, const zelko_SamplerConfig* s) {
    check(zelko_llm_reset(llm), "llm reset");
    zelko_GenerationConfig config{};
    config.max_tokens = n_gen;
    config.sampler = s;
    zelko_LlmGenerateInput in{};
    in.config = &config;
    in.tokens = tokens.data();
    in.token_count = static_cast<int32_t>(tokens.size());
    zelko_LlmGenerateOutput out{};
    check(zelko_llm_generate(llm, &in, &out), "llm generate");
    zelko_free(out.text);
    return {static_cast<double>(out.time_to_first_token_us), out.decode_tokens_per_second, out.prompt_tokens,
            out.generated_tokens};
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // The sink and the level are set before zelko_init, so that messages from initialization are
    // filtered too.
    zelko_set_log(&quiet_sink);
    zelko_log_level = ZELKO_LOG_WARN;
    const std::string model = o.fixtures + "/llm-bpe.gguf";
    const Media cases[] = {{"image", o.fixtures + "/mmproj-vision.gguf", o.image, false},
                           {"audio", o.fixtures + "/mmproj-audio.gguf", o.audio, true}};
    const zelko_SamplerConfig letters = sampler();
    try {
        check(zelko_init(), "init");
        std::printf("text model %s; threads %d, %d decoded tokens, %d repetitions (medians)\n", model.c_str(),
                    o.threads, o.n_gen, o.reps);
        std::printf("%-6s %-22s %7s %9s %10s %9s %11s %11s %7s %11s\n", "media", "file", "prompt", "ttft ms",
                    "encode ms", "eval ms", "vlm tg t/s", "llm tg t/s", "ratio", "best ratio");
        for (const Media& media : cases) {
            zelko_VlmCreateInput vi{};
            vi.model_path = model.c_str();
            vi.mmproj_path = media.mmproj.c_str();
            // The prompt, media included, and the generated tokens share these positions, so a
            // larger -n leaves less room for the prompt.
            vi.n_ctx = 2048;
            vi.n_threads = o.threads;
            vi.n_threads_batch = o.threads;
            vi.n_gpu_layers = 0;
            vi.plugin_id = "llama_cpp";
            zelko_VLM* vlm = nullptr;
            check(zelko_vlm_create(&vi, &vlm), "vlm create");
            zelko_LLM* llm = nullptr;
            check(zelko_llm_create(&vi, &llm), "llm create");  // same layout; mmproj_path is not read

            // A token prompt as long as the multimodal one, so both decode over as many cached positions.
            const Figures probe = vlm_run(vlm, media, 4, &letters);
            // A fixed seed gives the same token ids in every execution. Their content hardly
            // matters, since the grammar decides which letters may follow; the count is what has
            // to match the multimodal prompt.
            std::mt19937 rng(7);
            std::vector<int32_t> tokens(static_cast<size_t>(probe.prompt_tokens));
            for (auto& t : tokens) t = static_cast<int32_t>(rng() % 256);
            llm_run(llm, tokens, 4, &letters);  // warm-up

            std::vector<double> ttft, vlm_tg, llm_tg;
            // Each comparison in the loop adds 0 or 1, so a repetition adds at most 2. Any count
            // above zero means that some speeds were measured over fewer tokens than asked for.
            int64_t short_runs = 0;
            // Interleaved, in alternating order, so drift of the machine and the order itself hit both alike.
            for (int r = 0; r < o.reps; ++r) {
                Figures v, l;
                if (r % 2 == 0) {
                    v = vlm_run(vlm, media, o.n_gen, &letters);
                    l = llm_run(llm, tokens, o.n_gen, &letters);
                } else {
                    l = llm_run(llm, tokens, o.n_gen, &letters);
                    v = vlm_run(vlm, media, o.n_gen, &letters);
                }
                ttft.push_back(v.ttft_us);
                vlm_tg.push_back(v.decode_tps);
                llm_tg.push_back(l.decode_tps);
                short_runs += (v.generated < o.n_gen) + (l.generated < o.n_gen);
            }
            // Both handles are released before encode_time_us loads its own copy of the model, so
            // the three never occupy memory together.
            check(zelko_vlm_destroy(vlm), "vlm destroy");
            check(zelko_llm_destroy(llm), "llm destroy");

            const double encode = encode_time_us(model, media, o.threads, o.reps);
            // Medians, and the best run of each side: on a busy machine the best runs are the least disturbed.
            const double t = median(ttft), v = median(vlm_tg), l = median(llm_tg);
            const double v_best = *std::max_element(vlm_tg.begin(), vlm_tg.end());
            const double l_best = *std::max_element(llm_tg.begin(), llm_tg.end());
            // For a name without a slash, find_last_of returns npos, and adding 1 wraps it to 0,
            // so the whole name is kept.
            const std::string file = media.file.substr(media.file.find_last_of('/') + 1);
            // Evaluation time is derived, not measured: a median of 5000 us to first token and
            // 3500 us of encoding print as 5.000, 3.500 and 1.500 ms. The two medians come from
            // separate runs, so noise can make the difference negative, and it is then held at 0.
            // The ratio is multimodal speed over text speed: 95 against 100 tokens/s gives 0.950.
            // A text speed of 0 prints 0 instead of dividing.
            std::printf("%-6s %-22s %7lld %9.3f %10.3f %9.3f %11.1f %11.1f %7.3f %11.3f\n", media.kind,
                        file.c_str(), static_cast<long long>(probe.prompt_tokens), t / 1000, encode / 1000,
                        std::max(0.0, t - encode) / 1000, v, l, l > 0 ? v / l : 0.0,
                        l_best > 0 ? v_best / l_best : 0.0);
            if (short_runs) {
                std::printf("note   %lld run(s) ended before %d tokens\n", static_cast<long long>(short_runs),
                            o.n_gen);
            }
        }
        // Comes after the loop, when the handles of both media cases have been destroyed.
        check(zelko_deinit(), "deinit");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vlm_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
