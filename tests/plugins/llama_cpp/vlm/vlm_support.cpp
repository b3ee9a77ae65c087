/*
 * Brackets the whole test process with one runtime start and stop, and offers two independent
 * routes for the same prompt so that tests can compare them. On the API route a test looks up its
 * files, fills a Vlm through create and passes the raw handle to generate, which copies the
 * outcome into a Result and frees the C buffer. The reference route loads its own model, context
 * and projector on each call and needs no Vlm. Every handle must be gone before the environment's
 * teardown, where stopping the runtime has to succeed.
 */
#include "vlm_support.h"

#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vlmtest {
namespace {

using zelko_test::drop_incomplete_tail;

// One runtime per test process; stopping it at the end also proves that no test left a handle open.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Sink and threshold are set before the runtime starts, so lines logged by zelko_init are
        // captured too.
        zelko_set_log(&Logs::sink);
        // INFO keeps llama.cpp's chatter out (it arrives at DEBUG and below) and the back-end's lines in.
        zelko_log_level = ZELKO_LOG_INFO;
        // A fatal failure in a global environment makes GoogleTest skip the tests, so none runs on
        // a runtime that did not start.
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << zelko_last_error_message();
    }
    void TearDown() override {
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS) << "a test left a model handle open";
        // The error_code overload does not report failures by throwing; a folder that cannot be
        // removed does not fail the run.
        std::error_code ec;
        std::filesystem::remove_all(scratch_dir(), ec);
        zelko_set_log(nullptr);
    }
};

// The constant exists for its initialiser, which registers the environment before the tests run.
// GoogleTest takes ownership and deletes the object.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

} // namespace

std::string fixture(const char* name) { return zelko_test::model_file("ZELKO_FIXTURES_DIR", name); }
std::string shared_model(const char* name) { return zelko_test::model_file("ZELKO_SHARED_MODELS", name); }
std::string scratch_dir() { return zelko_test::scratch_dir("zelko-vlm-test"); }

// A failed destroy fails the running test. When no create succeeded, the handle is null and no
// call is made.
Vlm::~Vlm() {
    if (handle_ != nullptr) {
        EXPECT_EQ(zelko_vlm_destroy(handle_), ZELKO_SUCCESS);
    }
}

// Hands back the API's status unchanged, so tests can check refusals as well as successes. The
// input struct borrows its strings from the arguments, which outlive the call.
int Vlm::create(const std::string& model, const std::string& mmproj, const CreateOptions& options) {
    zelko_VlmCreateInput input{};
    input.model_path = model.c_str();
    input.mmproj_path = mmproj.c_str();
    input.n_ctx = options.n_ctx;
    input.n_threads = options.n_threads;
    input.n_threads_batch = options.n_threads;
    input.n_seq_max = options.n_seq_max;
    input.n_gpu_layers = 0;
    input.chat_template = options.chat_template;
    input.chat_template_path = options.chat_template_path;
    input.plugin_id = "llama_cpp";
    input.device = options.device;
    zelko_VLM* handle = nullptr;
    const int status = zelko_vlm_create(&input, &handle);
    if (status == ZELKO_SUCCESS) {
        // The old handle goes only once the new one exists: a failed create leaves the object as
        // it was, and a successful second create has both models open for a moment.
        if (handle_ != nullptr) zelko_vlm_destroy(handle_);
        handle_ = handle;
    }
    return status;
}

std::string Result::streamed() const { return zelko_test::ChunkCollector{chunks}.joined(); }

Result generate(zelko_VLM* handle, const Request& request) {
    // These arrays borrow from request and must be full before data() is taken below, because a
    // later push_back could move the storage and leave config with dangling pointers.
    std::vector<const char*> images, audio, stops;
    for (const auto& path : request.images) images.push_back(path.c_str());
    for (const auto& path : request.audio) audio.push_back(path.c_str());
    for (const auto& stop : request.stops) stops.push_back(stop.c_str());

    zelko_GenerationConfig config{};
    config.max_tokens = request.max_tokens;
    config.stop = stops.empty() ? nullptr : stops.data();
    config.stop_count = static_cast<int32_t>(stops.size());
    config.n_past = request.n_past;
    config.sampler = request.sampler;
    config.image_paths = images.empty() ? nullptr : images.data();
    config.image_count = static_cast<int32_t>(images.size());
    config.reserved_i32 = request.reserved_i32;
    config.audio_paths = audio.empty() ? nullptr : audio.data();
    config.audio_count = static_cast<int32_t>(audio.size());
    config.reserved_flag1 = request.reserved_flag1;
    config.n_keep = request.n_keep;

    Result result;
    zelko_test::ChunkCollector collector{{}, request.stop_after_chunks};
    zelko_VlmGenerateInput input{};
    input.prompt = request.prompt.c_str();
    // With null_config set, the limits, stops and media filled in above do not reach the call at
    // all.
    input.config = request.null_config ? nullptr : &config;
    input.on_token = request.stream ? &zelko_test::ChunkCollector::on_token : nullptr;
    input.user_data = request.stream ? &collector : nullptr;

    zelko_VlmGenerateOutput out{};
    result.status = zelko_vlm_generate(handle, &input, &out);
    result.chunks = std::move(collector.chunks);
    // Kept apart from text, because a null pointer and an empty C string would both leave an empty
    // std::string.
    result.has_text = out.text != nullptr;
    if (out.text != nullptr) result.text = out.text;
    if (out.stop_reason != nullptr) result.reason = out.stop_reason;
    result.out = out;
    zelko_free(out.text);
    // The struct copy still points at the freed buffer, so its pointer is cleared. Whether the
    // call returned text is therefore to be read from has_text, not from out.
    result.out.text = nullptr;
    return result;
}

// Compares field by field, so a field added to the struct has to be added here as well.
bool all_zero(const zelko_VlmGenerateOutput& out) {
    return out.text == nullptr && out.stop_reason == nullptr && out.time_to_first_token_us == 0 &&
           out.prompt_time_us == 0 && out.decode_time_us == 0 && out.prompt_tokens == 0 &&
           out.generated_tokens == 0 && out.reserved_count == 0 && out.prompt_tokens_per_second == 0.0 &&
           out.decode_tokens_per_second == 0.0 && out.decode_us_per_count == 0.0;
}

// Load failures are recorded as test failures and return the result as filled so far, with no
// text.
ReferenceResult reference_greedy(const std::string& model_path, const std::string& mmproj_path,
                                 const std::string& prompt, const std::vector<std::string>& media, int max_tokens,
                                 uint32_t n_ctx) {
    ReferenceResult result;
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    // The device list ends with a null entry. Naming just the CPU device keeps other devices out
    // of the load.
    ggml_backend_dev_t devices[2] = {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr};
    if (devices[0] != nullptr) mp.devices = devices;
    // Declared before the context and the projector, so it is destroyed after them; both refer to
    // the model.
    std::unique_ptr<llama_model, decltype(&llama_model_free)> model(
        llama_model_load_from_file(model_path.c_str(), mp), &llama_model_free);
    EXPECT_NE(model, nullptr) << "reference cannot load " << model_path;
    if (!model) return result;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    cp.offload_kqv = false;
    cp.op_offload = false;
    std::unique_ptr<llama_context, decltype(&llama_free)> context(llama_init_from_model(model.get(), cp),
                                                                  &llama_free);
    EXPECT_NE(context, nullptr);
    if (!context) return result;
    mtmd_context_params pp = mtmd_context_params_default();
    pp.use_gpu = false;
    pp.print_timings = false;
    pp.n_threads = 2;
    std::unique_ptr<mtmd_context, decltype(&mtmd_free)> projector(
        mtmd_init_from_file(mmproj_path.c_str(), model.get(), pp), &mtmd_free);
    EXPECT_NE(projector, nullptr) << "reference cannot load " << mmproj_path;
    if (!projector) return result;

    std::vector<std::unique_ptr<mtmd_bitmap, decltype(&mtmd_bitmap_free)>> bitmaps;
    // Unowned pointers in media order, which is the order in which the markers are bound; bitmaps
    // keeps the objects alive.
    std::vector<const mtmd_bitmap*> views;
    for (const auto& path : media) {
        const auto loaded =
            mtmd_helper_bitmap_init_from_file(projector.get(), path.c_str(), false, mtmd_helper_init_opt_default());
        EXPECT_NE(loaded.bitmap, nullptr) << path;
        if (loaded.bitmap == nullptr) return result;
        bitmaps.emplace_back(loaded.bitmap, &mtmd_bitmap_free);
        views.push_back(loaded.bitmap);
    }
    std::unique_ptr<mtmd_input_chunks, decltype(&mtmd_input_chunks_free)> chunks(mtmd_input_chunks_init(),
                                                                               &mtmd_input_chunks_free);
    const mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    EXPECT_EQ(mtmd_tokenize(projector.get(), chunks.get(), &text, views.empty() ? nullptr : views.data(),
                            views.size()),
              0);
    result.prompt_tokens = static_cast<int64_t>(mtmd_helper_get_n_tokens(chunks.get()));
    // Chunk by chunk; a media chunk at the very end is decoded here in one batch that asks for the logits
    // of its last row, a path of its own next to the back-end's.
    const auto n_batch = static_cast<int32_t>(llama_n_batch(context.get()));
    const size_t n_chunks = mtmd_input_chunks_size(chunks.get());
    llama_pos n_past = 0;
    for (size_t i = 0; i < n_chunks; ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
        const bool last = i + 1 == n_chunks;
        // The helper advances n_past itself. Only the final chunk asks for logits, since sampling
        // starts from its last row.
        if (!last || mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            EXPECT_EQ(mtmd_helper_eval_chunk_single(projector.get(), context.get(), chunk, n_past, 0, n_batch, last,
                                                    &n_past),
                      0);
            continue;
        }
        EXPECT_EQ(mtmd_encode_chunk(projector.get(), chunk), 0);
        const float* embd = mtmd_get_output_embd(projector.get());
        const auto rows = static_cast<int32_t>(mtmd_input_chunk_get_n_tokens(chunk));
        const int32_t width = llama_model_n_embd_inp(model.get());
        // A non-zero width makes llama_batch_init allocate embd instead of token ids, with room
        // for rows * width floats.
        llama_batch batch = llama_batch_init(rows, width, 1);
        std::memcpy(batch.embd, embd, sizeof(float) * static_cast<size_t>(rows) * static_cast<size_t>(width));
        batch.n_tokens = rows;
        for (int32_t r = 0; r < rows; ++r) {
            // With n_past 10 and 4 rows the positions are 10 to 13, and only row 3 asks for
            // logits.
            batch.pos[r] = n_past + r;
            batch.n_seq_id[r] = 1;
            batch.seq_id[r][0] = 0;
            batch.logits[r] = r + 1 == rows;
        }
        const bool non_causal = mtmd_decode_use_non_causal(projector.get(), chunk);
        // Switched off for this one decode and then restored, because the generated tokens that
        // follow need causal attention.
        if (non_causal) llama_set_causal_attn(context.get(), false);
        EXPECT_EQ(llama_decode(context.get(), batch), 0);
        if (non_causal) llama_set_causal_attn(context.get(), true);
        llama_batch_free(batch);
        n_past += rows;
    }

    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)> greedy(
        llama_sampler_chain_init(llama_sampler_chain_default_params()), &llama_sampler_free);
    // The chain takes ownership of the greedy sampler, so only the chain is freed.
    llama_sampler_chain_add(greedy.get(), llama_sampler_init_greedy());
    for (int i = 0; i < max_tokens; ++i) {
        // Index -1 means the last logits row: the prompt's on the first pass, then that of the
        // token decoded at the end of the previous pass.
        llama_token token = llama_sampler_sample(greedy.get(), context.get(), -1);
        // The end token sets eos but adds neither to the text nor to the generated count.
        if (llama_vocab_is_eog(vocab, token)) {
            result.eos = true;
            break;
        }
        char buf[256];
        const int32_t n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
        if (n > 0) result.text.append(buf, static_cast<size_t>(n));
        ++result.generated;
        if (llama_decode(context.get(), llama_batch_get_one(&token, 1)) != 0) break;
    }
    // A C string ends at its first NUL byte, and a byte-level vocabulary can generate one.
    result.text = drop_incomplete_tail(result.text);
    // Without a NUL, find returns npos and min keeps the full size. For five bytes "ab", NUL, "cd"
    // it returns 2, leaving "ab".
    result.text.resize(std::min(result.text.size(), result.text.find('\0')));
    return result;
}

} // namespace vlmtest
