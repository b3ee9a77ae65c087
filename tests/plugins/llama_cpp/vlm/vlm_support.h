// Helpers of the VLM back-end tests: the runtime started once per process with a capturing log sink,
// fixture lookup with skip messages, an owning handle, a generate call that records every streamed
// chunk, and a reference greedy decoder written directly on libllama and libmtmd.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_files.h"
#include "zelko/zelko.h"

namespace vlmtest {

// ---- Files -----------------------------------------------------------------------------------------
// Full path of a generated fixture in ZELKO_FIXTURES_DIR, or "" when it is not there.
std::string fixture(const char* name);
// Full path of a third-party file in ZELKO_SHARED_MODELS ("media/jfk.wav" and the like), or "".
std::string shared_model(const char* name);
// A folder for files the test writes (unique per process, removed at the end).
std::string scratch_dir();
using zelko_test::write_file;

#define VLMTEST_REQUIRE(var, lookup, name)                                                      \
    const std::string var = lookup(name);                                                       \
    if (!var.empty()) {                                                                         \
    } else                                                                                      \
        GTEST_SKIP() << "file " << (name) << " not found (" #lookup "): skipped"

// The projector's media marker, as mtmd reports it for every projector used here.
inline constexpr char kMarker[] = "<__media__>";

// ---- Log capture -------------------------------------------------------------------------------------
// The sink installed for the whole process records every line; tests clear it and search it.
using zelko_test::Logs;

// ---- Handles -------------------------------------------------------------------------------------------
struct CreateOptions {
    int32_t n_ctx = 1024;
    int32_t n_seq_max = 0;
    int32_t n_threads = 2;
    const char* chat_template = nullptr;
    const char* chat_template_path = nullptr;
    const char* device = nullptr;
};

class Vlm {
public:
    Vlm() = default;
    Vlm(const Vlm&) = delete;
    Vlm& operator=(const Vlm&) = delete;
    ~Vlm();
    int create(const std::string& model, const std::string& mmproj, const CreateOptions& options = {});
    zelko_VLM* get() const { return handle_; }

private:
    zelko_VLM* handle_ = nullptr;
};

// ---- Generation ----------------------------------------------------------------------------------------
struct Request {
    std::string prompt;
    std::vector<std::string> images{};
    std::vector<std::string> audio{};
    int32_t max_tokens = 16;
    std::vector<std::string> stops{};
    const zelko_SamplerConfig* sampler = nullptr;
    bool null_config = false;
    bool stream = true;
    int stop_after_chunks = -1; // the callback answers false on this chunk (1-based); -1 never
    int32_t n_past = 0;
    int32_t n_keep = 0;
    int32_t reserved_i32 = 0;
    bool reserved_flag1 = false;
};

struct Result {
    int status = 0;
    bool has_text = false;
    std::string text;
    std::string reason;            // "" when stop_reason was null
    zelko_VlmGenerateOutput out{}; // figures; out.text already released
    std::vector<std::string> chunks;
    std::string streamed() const;
};

Result generate(zelko_VLM* handle, const Request& request);
// True when every byte and every figure of a failed call reads as zero.
bool all_zero(const zelko_VlmGenerateOutput& out);

// ---- Reference on libllama and libmtmd -------------------------------------------------------------------
struct ReferenceResult {
    std::string text;      // concatenated pieces up to a NUL byte, incomplete UTF-8 tail dropped
    int64_t prompt_tokens = 0;
    int generated = 0;
    bool eos = false;
};

// Greedy decoding of `prompt` (bare markers) with `media` bound to the markers in this order, done the
// way mtmd's own command-line tool does it.
ReferenceResult reference_greedy(const std::string& model, const std::string& mmproj, const std::string& prompt,
                                 const std::vector<std::string>& media, int max_tokens, uint32_t n_ctx = 1024);

} // namespace vlmtest
