/*
 * Runs the plug-in under test through its C interface and, beside it, a separate greedy loop
 * written directly on llama.cpp, so that a test can compare the two outputs. The runtime is
 * started once per process by a global test environment, and handles are created, used and
 * destroyed between its set-up and tear-down. A generation turns a request into the C structs,
 * collects streamed chunks and copies the output into owned strings before freeing it. The
 * reference side loads its own model and context for each call, tokenizes, decodes the prompt and
 * picks tokens one by one. Cache reuse is read back from the captured log lines, so those checks
 * depend on the log level and on the exact wording of one message.
 */
#include "llm_support.h"

#include <llama.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

namespace llmtest {
namespace {

// One runtime per test process: started before the first test, and stopped after the last one, which
// also proves that no test left a model handle open.
class RuntimeEnvironment : public ::testing::Environment {
public:
    // The sink and level are set before zelko_init so that lines logged during start-up are
    // captured too.
    void SetUp() override {
        zelko_set_log(&Logs::sink);
        zelko_log_level = ZELKO_LOG_TRACE;
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << zelko_last_error_message();
    }
    void TearDown() override {
        // Set again in case a test changed the level, so that the shutdown is logged in full. The
        // sink is removed last for the same reason: lines from zelko_deinit still reach it.
        zelko_log_level = ZELKO_LOG_TRACE;
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS) << "a test left a model handle open";
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, and ec
        // is ignored: leftover scratch files do not fail the run.
        std::filesystem::remove_all(scratch_dir(), ec);
        zelko_set_log(nullptr);
    }
};

// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Writes the text of one token to out. llama.cpp returns the negated size it needs when the buffer
// is too small, so a result of -90 leads to a second call with 90 bytes. The piece may hold part
// of a multi-byte character, which is why it is handled as raw bytes with an explicit length.
bool piece_of(const llama_vocab* vocab, llama_token token, std::string& out) {
    char buf[64];
    int32_t n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
    if (n >= 0) {
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }
    std::string big(static_cast<size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, false);
    if (n < 0) return false;
    big.resize(static_cast<size_t>(n));
    out = big;
    return true;
}

// Owns the reference model and context. The context refers to the model, so it has to be freed
// first; either pointer may be null after a load that failed or that asked for no context.
struct RefModel {
    llama_model* model = nullptr;
    llama_context* context = nullptr;
    ~RefModel() {
        if (context) llama_free(context);
        if (model) llama_model_free(model);
    }
};

// Fills ref, on the CPU. The ASSERT macros return from this function only, not from its caller, so
// callers have to check ref.context or ref.model before going on.
void load_reference(RefModel& ref, const std::string& path, const ReferenceOptions& options, bool with_context) {
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    // The device list ends with a null pointer. If no CPU device is registered, the first entry
    // would already be that terminator, so the default list is kept instead.
    ggml_backend_dev_t devices[2] = {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr};
    if (devices[0] != nullptr) mp.devices = devices;
    ref.model = llama_model_load_from_file(path.c_str(), mp);
    ASSERT_NE(ref.model, nullptr) << "reference cannot load " << path;
    if (!with_context) return;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = options.n_ctx;
    if (options.n_batch > 0) cp.n_batch = options.n_batch;
    if (options.n_ubatch > 0) cp.n_ubatch = options.n_ubatch;
    cp.n_threads = options.n_threads;
    cp.n_threads_batch = options.n_threads;
    // Together with the zero GPU layers, this keeps the cache and the operations on the host, so
    // the reference does not depend on an accelerator.
    cp.offload_kqv = false;
    cp.op_offload = false;
    cp.no_perf = false;
    ref.context = llama_init_from_model(ref.model, cp);
    ASSERT_NE(ref.context, nullptr) << "reference cannot create a context for " << path;
}

// Tokenizes with special tokens parsed from the text. The first guess is one token per byte plus
// eight for added ones; if that is too small, llama.cpp returns the negated count and the second
// call has exactly that room. A second failure gives an empty vector.
std::vector<int32_t> tokenize_with(const llama_vocab* vocab, const std::string& text, bool add_special) {
    std::vector<int32_t> tokens(text.size() + 8);
    int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), add_special, true);
    if (n < 0) {
        tokens.resize(static_cast<size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), add_special, true);
    }
    tokens.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return tokens;
}

void run_reference(RefModel& ref, std::vector<int32_t> prompt, int max_tokens, const ReferenceOptions& options,
                   ReferenceResult& result) {
    result.prompt = prompt;
    const llama_vocab* vocab = llama_model_get_vocab(ref.model);
    const auto n_batch = static_cast<size_t>(llama_n_batch(ref.context));
    // One decode call takes at most n_batch tokens: 1100 tokens with a batch of 512 go in as 512,
    // 512 and 76. The context carries the positions on from call to call.
    for (size_t at = 0; at < prompt.size(); at += n_batch) {
        const auto n = static_cast<int32_t>(std::min(n_batch, prompt.size() - at));
        ASSERT_EQ(llama_decode(ref.context, llama_batch_get_one(prompt.data() + at, n)), 0);
    }
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    std::string text;
    const auto n_ctx = static_cast<int32_t>(llama_n_ctx(ref.context));
    // Counts the cache cells in use. It has to follow each decode and each eviction, since the
    // shift below computes its ranges from it.
    auto cached = static_cast<int32_t>(prompt.size());
    for (int i = 0; i < max_tokens; ++i) {
        // A negative n_keep turns shifting off; decoding past a full context then fails the
        // assertion below.
        if (options.n_keep >= 0 && cached >= n_ctx) {
            // The shift the back-end makes: keep the head, drop half of the rest (at least what is needed).
            const int32_t keep = std::min(options.n_keep, cached);
            const int32_t avail = cached - keep;
            const int32_t need = 1 + cached - n_ctx + 1;
            // With n_ctx 64, n_keep 8 and 64 cached, avail is 56, need is 2 and 28 tokens go. With
            // n_keep 63, avail is 1, so one goes. If the kept head fills the cache, nothing can be
            // evicted and generation ends without eos.
            const int32_t evict = std::min(avail, std::max(avail / 2, need));
            if (evict <= 0) break;
            llama_memory_t memory = llama_get_memory(ref.context);
            ASSERT_TRUE(llama_memory_seq_rm(memory, 0, keep, keep + evict));
            // Closes the gap left by the removal: in the first example positions 36 to 63 move
            // down by 28 to 8 to 35, so the next token follows at 36.
            llama_memory_seq_add(memory, 0, keep + evict, cached, -evict);
            cached -= evict;
            ++result.shifts;
        }
        llama_token token = llama_sampler_sample(chain, ref.context, -1);
        // The end token is neither added to the text, counted nor decoded.
        if (llama_vocab_is_eog(vocab, token)) {
            result.eos = true;
            break;
        }
        std::string piece;
        ASSERT_TRUE(piece_of(vocab, token, piece));
        text += piece;
        ++result.generated;
        ASSERT_EQ(llama_decode(ref.context, llama_batch_get_one(&token, 1)), 0) << "reference decode";
        ++cached;
    }
    llama_sampler_free(chain);
    result.text = drop_incomplete_tail(text);
}

} // namespace

// ---- Models ----------------------------------------------------------------------------------------------
std::string shared_model(const char* name) { return zelko_test::model_file("ZELKO_SHARED_MODELS", name); }
std::string fixture(const char* name) { return zelko_test::model_file("ZELKO_FIXTURES_DIR", name); }
std::string scratch_dir() { return zelko_test::scratch_dir("zelko-llm-test"); }

// Returns what the command writes to standard output, or an empty string if it cannot be started;
// the exit status is not reported. The redirection is appended to the text, so in "a; b" it
// silences b but not a.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Takes the latest entry, or nullopt when no reuse line was logged, which differs from a line
// reporting 0 tokens reused.
std::optional<Reuse> last_reuse() {
    auto all = all_reuse();
    if (all.empty()) return std::nullopt;
    return all.back();
}

std::vector<Reuse> all_reuse() {
    // Must match the back-end's message word for word, since regex_match needs the whole message:
    // a reworded log line would look like no reuse at all.
    static const std::regex pattern(R"(^llama_cpp: prefix cache reused (\d+) tokens, evaluating (\d+)$)");
    std::vector<Reuse> found;
    for (const auto& line : Logs::all()) {
        std::smatch m;
        if (std::regex_match(line.message, m, pattern)) {
            EXPECT_EQ(line.level, ZELKO_LOG_DEBUG) << line.line;
            found.push_back({std::stoi(m[1]), std::stoi(m[2])});
        }
    }
    return found;
}

// ---- Handles ---------------------------------------------------------------------------------------------
zelko_LlmCreateInput create_input(const std::string& path, const CreateOptions& options) {
    zelko_LlmCreateInput in{};
    in.model_path = path.c_str();
    in.n_ctx = options.n_ctx;
    in.n_threads = options.n_threads;
    in.n_threads_batch = options.n_threads;
    in.n_batch = options.n_batch;
    in.n_ubatch = options.n_ubatch;
    in.n_seq_max = options.n_seq_max;
    in.n_gpu_layers = options.n_gpu_layers;
    in.chat_template = options.chat_template;
    in.chat_template_path = options.chat_template_path;
    in.plugin_id = "llama_cpp";
    in.device = options.device;
    return in;
}

Llm::~Llm() {
    if (handle_ != nullptr) {
        EXPECT_EQ(zelko_llm_destroy(handle_), ZELKO_SUCCESS);
    }
}

// Can be called again on the same object; the earlier handle is destroyed first. handle_ is null
// before zelko_llm_create, so the check after a failure shows whether the call left something
// there, which the destructor would otherwise try to destroy.
int Llm::create(const std::string& path, const CreateOptions& options) {
    if (handle_ != nullptr) {
        zelko_llm_destroy(handle_);
        handle_ = nullptr;
    }
    const zelko_LlmCreateInput in = create_input(path, options);
    const int status = zelko_llm_create(&in, &handle_);
    if (status != ZELKO_SUCCESS) {
        EXPECT_EQ(handle_, nullptr) << "a failed create returned a handle";
    }
    return status;
}

int Llm::save(const std::string& path) {
    zelko_KvCacheSaveInput in{path.c_str()};
    zelko_KvCacheSaveOutput out{};
    return zelko_llm_save_kv_cache(handle_, &in, &out);
}

int Llm::load(const std::string& path) {
    zelko_KvCacheLoadInput in{path.c_str()};
    zelko_KvCacheLoadOutput out{};
    return zelko_llm_load_kv_cache(handle_, &in, &out);
}

// ---- Generation ------------------------------------------------------------------------------------------
std::string Result::streamed() const { return zelko_test::ChunkCollector{chunks}.joined(); }

// Runs one request and returns copies of everything. The C structs point into request, stops and
// collector, which all stay alive until the call returns. The null_prompt and null_config switches
// pass null pointers on purpose, to test how the entry point answers them.
Result generate(zelko_LLM* handle, const Request& request) {
    Result result;
    std::vector<const char*> stops;
    for (const auto& stop : request.stops) stops.push_back(stop.c_str());
    zelko_GenerationConfig config{};
    config.max_tokens = request.max_tokens;
    config.stop = stops.empty() ? nullptr : stops.data();
    config.stop_count = static_cast<int32_t>(stops.size());
    config.n_past = request.n_past;
    config.n_keep = request.n_keep;
    config.sampler = request.sampler;
    zelko_test::ChunkCollector collector{{}, request.stop_after_chunks};
    zelko_LlmGenerateInput in{};
    in.prompt = request.null_prompt ? nullptr : request.prompt.c_str();
    in.config = request.null_config ? nullptr : &config;
    in.on_token = request.stream ? &zelko_test::ChunkCollector::on_token : nullptr;
    in.user_data = request.stream ? &collector : nullptr;
    in.tokens = request.tokens.empty() ? nullptr : request.tokens.data();
    in.token_count = static_cast<int32_t>(request.tokens.size());
    zelko_LlmGenerateOutput out;
    std::memset(&out, 0x5a, sizeof out); // the entry point must clear it
    result.status = zelko_llm_generate(handle, &in, &out);
    result.chunks = std::move(collector.chunks);
    // Recorded separately because a null pointer and an empty string both end up as an empty
    // result.text.
    result.has_text = out.text != nullptr;
    if (out.text != nullptr) result.text = out.text;
    result.has_reason = out.stop_reason != nullptr;
    if (out.stop_reason != nullptr) result.reason = out.stop_reason;
    zelko_free(out.text);
    // The struct is copied into the result, so the freed pointer is cleared to keep callers from
    // reading or freeing it again.
    out.text = nullptr;
    result.out = out;
    return result;
}

// A failed generation marks the test as failed but still returns, so the caller goes on with
// whatever text came back.
std::string greedy(zelko_LLM* handle, const std::string& prompt, int32_t max_tokens) {
    Request request;
    request.prompt = prompt;
    request.max_tokens = max_tokens;
    const Result result = generate(handle, request);
    EXPECT_EQ(result.status, ZELKO_SUCCESS) << zelko_last_error_message() << "\n" << Logs::dump();
    return result.text;
}

// ---- Reference -------------------------------------------------------------------------------------------
ReferenceResult reference_greedy(const std::string& model, const std::string& prompt, int max_tokens,
                                 const ReferenceOptions& options) {
    ReferenceResult result;
    RefModel ref;
    load_reference(ref, model, options, true);
    // A failed load has already been reported by its assertion; the empty result keeps the run
    // from touching a null context.
    if (ref.context == nullptr) return result;
    run_reference(ref, tokenize_with(llama_model_get_vocab(ref.model), prompt, true), max_tokens, options, result);
    return result;
}

ReferenceResult reference_greedy_tokens(const std::string& model, const std::vector<int32_t>& prompt,
                                        int max_tokens, const ReferenceOptions& options) {
    ReferenceResult result;
    RefModel ref;
    load_reference(ref, model, options, true);
    if (ref.context == nullptr) return result;
    run_reference(ref, prompt, max_tokens, options, result);
    return result;
}

std::vector<int32_t> reference_tokenize(const std::string& model, const std::string& text, bool add_special) {
    RefModel ref;
    // Tokenizing needs the vocabulary alone, so no context is created.
    load_reference(ref, model, {}, false);
    if (ref.model == nullptr) return {};
    return tokenize_with(llama_model_get_vocab(ref.model), text, add_special);
}

// ---- Text ------------------------------------------------------------------------------------------------
bool valid_utf8(const std::string& text) {
    size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        const unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off at the end of the text is invalid, and this test also keeps the loop
        // below inside the buffer.
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // C0 AF decodes to 0x2F, which fits in one byte, so it is refused as overlong; ED A0 80
        // decodes to 0xD800, a surrogate.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Makes bytes readable in failure messages. A backslash is escaped as well, to \x5c, so a literal
// "\x0a" in the text cannot be confused with a newline byte.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned so that the shift gives an index from 0 to 15; a negative
    // char would index before the digits.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

} // namespace llmtest
