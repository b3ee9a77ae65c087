// Helpers of the LLM back-end tests: the runtime started once per process with a capturing log sink,
// model lookup with skip messages, an owning handle, a generate call that records every streamed chunk,
// and a reference greedy decoder written directly on libllama.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_files.h"
#include "zelko/zelko.h"

namespace llmtest {

// ---- Models ------------------------------------------------------------------------------------------
// Full path of a third-party model in ZELKO_SHARED_MODELS, or "" when it is not there.
std::string shared_model(const char* name);
// Full path of a generated fixture in ZELKO_FIXTURES_DIR, or "" when it is not there.
std::string fixture(const char* name);
// A folder for files the test writes (unique per process).
std::string scratch_dir();
// Standard output of a shell command (its standard error is dropped).
std::string output_of(const std::string& command);

#define LLMTEST_REQUIRE(var, lookup, name)                                                       \
    const std::string var = lookup(name);                                                        \
    if (var.empty()) GTEST_SKIP() << "model " << (name) << " not found (" #lookup "): skipped"

// ---- Log capture ---------------------------------------------------------------------------------------
// The sink installed for the whole process records every line; tests clear it and search it.
using zelko_test::LogLine;
using zelko_test::Logs;

// ---- Handles -----------------------------------------------------------------------------------------
struct CreateOptions {
    int32_t n_ctx = 512;
    int32_t n_batch = 0;
    int32_t n_ubatch = 0;
    int32_t n_seq_max = 0;
    int32_t n_threads = 1; // tests run side by side on small machines: no spinning thread pools
    int32_t n_gpu_layers = 0;
    const char* chat_template = nullptr;
    const char* chat_template_path = nullptr;
    const char* device = nullptr;
};

zelko_LlmCreateInput create_input(const std::string& path, const CreateOptions& options);

class Llm {
public:
    Llm() = default;
    Llm(const Llm&) = delete;
    Llm& operator=(const Llm&) = delete;
    ~Llm();
    int create(const std::string& path, const CreateOptions& options = {});
    zelko_LLM* get() const { return handle_; }
    int reset() { return zelko_llm_reset(handle_); }
    int save(const std::string& path);
    int load(const std::string& path);

private:
    zelko_LLM* handle_ = nullptr;
};

// ---- Generation ----------------------------------------------------------------------------------------
struct Request {
    std::string prompt;
    bool null_prompt = false;
    std::vector<int32_t> tokens;
    int32_t max_tokens = 32;
    std::vector<std::string> stops;
    int32_t n_past = 0;
    int32_t n_keep = 0;
    const zelko_SamplerConfig* sampler = nullptr;
    bool null_config = false;
    bool stream = true;
    int stop_after_chunks = -1; // the callback answers false on this chunk (1-based); -1 never
};

struct Result {
    int status = 0;
    bool has_text = false;
    std::string text;
    bool has_reason = false;
    std::string reason;
    zelko_LlmGenerateOutput out{}; // figures; out.text already released
    std::vector<std::string> chunks;
    std::string streamed() const;
};

Result generate(zelko_LLM* handle, const Request& request);
// Generate, expect success, return the text.
std::string greedy(zelko_LLM* handle, const std::string& prompt, int32_t max_tokens);

// ---- Reference on libllama -----------------------------------------------------------------------------
struct ReferenceOptions {
    uint32_t n_ctx = 512;
    uint32_t n_batch = 0;
    uint32_t n_ubatch = 0;
    int32_t n_threads = 1; // tests run side by side on small machines: no spinning thread pools
    int32_t n_keep = -1; // >= 0: shift the context when it is full, as the back-end does
};

struct ReferenceResult {
    std::string text;              // concatenated pieces, incomplete UTF-8 tail dropped
    std::vector<int32_t> prompt;   // prompt tokens as tokenized (special tokens added, parsed)
    int generated = 0;
    bool eos = false;
    int shifts = 0;
};

// Greedy decoding of `prompt` done the way llama.cpp's own simple example does it.
ReferenceResult reference_greedy(const std::string& model, const std::string& prompt, int max_tokens,
                                 const ReferenceOptions& options = {});
ReferenceResult reference_greedy_tokens(const std::string& model, const std::vector<int32_t>& prompt,
                                        int max_tokens, const ReferenceOptions& options = {});
std::vector<int32_t> reference_tokenize(const std::string& model, const std::string& text, bool add_special);

// ---- Text ------------------------------------------------------------------------------------------------
bool valid_utf8(const std::string& text);
using zelko_test::drop_incomplete_tail;
using zelko_test::read_file;
using zelko_test::write_file;
std::string hex(const std::string& bytes);

// "reused" and "evaluating" figures of the last prefix-reuse line, when there is one.
struct Reuse {
    int reused;
    int evaluating;
};
std::optional<Reuse> last_reuse();
std::vector<Reuse> all_reuse();

} // namespace llmtest
