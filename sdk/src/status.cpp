// Status messages and the per-thread last-error text.
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "last_error.h"
#include "zelko/common.h"

namespace zelko {

namespace {

struct ErrorRow {
    std::int32_t code;
    const char* message;
};

// Lookup compares codes one by one, so row order carries no meaning; if a code appeared twice, the
// first row would win.
constexpr ErrorRow kErrorTable[] = {
    {ZELKO_SUCCESS, "Success"},
    {ZELKO_ERROR_UNKNOWN, "Unknown error"},
    {ZELKO_ERROR_INVALID_INPUT, "Invalid input parameters or handle"},
    {ZELKO_ERROR_UNKNOWN_DEVICE, "Unknown device alias (expected one of: cpu, gpu, npu, hybrid)"},
    {ZELKO_ERROR_OUT_OF_MEMORY, "Memory allocation failed"},
    {ZELKO_ERROR_FILE_NOT_FOUND, "File not found or inaccessible"},
    {ZELKO_ERROR_NOT_INITIALIZED, "Library not initialized"},
    {ZELKO_ERROR_ALREADY_INITIALIZED, "Library already initialized"},
    {ZELKO_ERROR_CANCELLED, "Operation cancelled by caller"},
    {ZELKO_ERROR_NOT_SUPPORTED, "Operation not supported"},
    {ZELKO_ERROR_PARAM_NOT_SUPPORTED, "Parameter not supported by this plugin"},
    {ZELKO_ERROR_BUSY, "Runtime is busy with active model handles"},
    {ZELKO_ERROR_NETWORK, "Network failure"},
    {ZELKO_ERROR_HUB_AUTH_REQUIRED, "Hub rejected request; authentication required"},
    {ZELKO_ERROR_HUB_MODEL_NOT_FOUND, "Model not found on hub"},
    {ZELKO_ERROR_HUB_RATE_LIMITED, "Hub rate limit exceeded"},
    {ZELKO_ERROR_HUB_SERVER, "Hub server error"},
    {ZELKO_ERROR_MANIFEST_PARSE, "Manifest parse failed"},
    {ZELKO_ERROR_MODEL_LOAD, "Model loading failed"},
    {ZELKO_ERROR_INVALID_MODEL_FORMAT, "Invalid model format"},
    {ZELKO_ERROR_PLUGIN_LOAD, "Plugin loading failed"},
    {ZELKO_ERROR_INVALID_PLUGIN, "Invalid plugin"},
    {ZELKO_ERROR_TOKENIZATION, "Tokenization failed"},
    {ZELKO_ERROR_CONTEXT_LENGTH, "Context length exceeded"},
    {ZELKO_ERROR_GENERATION, "Text generation failed"},
    {ZELKO_ERROR_PROMPT_TOO_LONG, "Input prompt too long"},
    {ZELKO_ERROR_IMAGE_LOAD, "Image loading failed"},
    {ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT, "Unsupported image format"},
    {ZELKO_ERROR_AUDIO_LOAD, "Audio loading failed"},
    {ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT, "Unsupported audio format"},
    {ZELKO_ERROR_MULTIMODAL_GENERATION, "Multimodal generation failed"},
    {ZELKO_ERROR_EMBEDDING_INFERENCE, "Embedding inference failed"},
    {ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID, "Embedding model output is invalid"},
};
// Forces whoever adds or drops a row to update the count. It checks only the number of rows, not
// that every code has one.
static_assert(std::size(kErrorTable) == 33);

// For codes outside the table, and worded differently from the ZELKO_ERROR_UNKNOWN row so the two
// cases can be told apart.
constexpr const char* kUnknownCodeMessage = "Unknown error code";

// Each thread has its own text, so a failure must be read on the thread where it happened.
thread_local std::string t_last_error;

}  // namespace

// The caller's string is moved in, so storing it needs no allocation and noexcept holds.
void set_last_error(std::string message) noexcept { t_last_error = std::move(message); }

void set_last_error_text(std::string_view message) noexcept {
    try {
        t_last_error.assign(message);
    } catch (...) {
        // Copying may run out of memory. An empty text is then better than an older message that
        // would be taken for this failure.
        t_last_error.clear();
    }
}

void clear_last_error() noexcept { t_last_error.clear(); }

// Never null: without an error it is an empty string. The pointer is good only until the same
// thread changes its text or ends, so callers that keep the message must copy it.
const char* last_error_cstr() noexcept { return t_last_error.c_str(); }

namespace bridge {

// Hands the code back so a caller can record the text and return in one statement, as zelko_deinit
// does with ZELKO_ERROR_BUSY.
int fail(int code, std::string message) noexcept {
    set_last_error(std::move(message));
    return code;
}

}  // namespace bridge

}  // namespace zelko

// Returns a string literal in every case, so the result stays valid and must not be freed.
const char* zelko_get_error_message(int code) {
    for (const auto& row : zelko::kErrorTable) {
        if (row.code == code) return row.message;
    }
    return zelko::kUnknownCodeMessage;
}

const char* zelko_last_error_message(void) { return zelko::last_error_cstr(); }
