#include "llm/session_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>
#include <string>

#include "common/mapped_file.h"
#include "common/text_file.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Longest architecture name accepted in a whole-context file (llama.cpp's names are a few letters).
constexpr std::uint32_t kMaxArchitectureName = 256;
// Bytes each KV cell takes at least in the file: its position and its sequence count.
constexpr std::uint64_t kMinCellBytes = 8;

// Reads fixed-size little-endian fields from the start of a file and knows how many bytes are left.
class FieldReader {
public:
    explicit FieldReader(const char* path) : file_(path_from_utf8(path), std::ios::binary) {
        if (!file_) return;
        file_.seekg(0, std::ios::end);
        const std::streamoff end = file_.tellg();
        file_.seekg(0, std::ios::beg);
        size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }

    bool open() const { return static_cast<bool>(file_); }
    std::uint64_t remaining() const { return size_ - offset_; }

    template <typename T>
    std::optional<T> read() {
        T value{};
        if (remaining() < sizeof value || !file_.read(reinterpret_cast<char*>(&value), sizeof value)) {
            return std::nullopt;
        }
        offset_ += sizeof value;
        return value;
    }

    // Skips `bytes`; false when the file is shorter.
    bool skip(std::uint64_t bytes) {
        if (bytes > remaining()) return false;
        offset_ += bytes;
        file_.seekg(static_cast<std::streamoff>(offset_), std::ios::beg);
        return static_cast<bool>(file_);
    }

private:
    std::ifstream file_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
};

int refuse(const char* path, const std::string& why) {
    ZELKO_ERROR("llama_cpp: session file {} refused: {}", path, why);
    return ZELKO_ERROR_INVALID_MODEL_FORMAT;
}

std::string too_short(const char* what, std::uint64_t count, std::uint64_t each, std::uint64_t left) {
    return fmt::format("{} {} need {} bytes, but only {} remain", count, what, count * each, left);
}

// Both files continue, after the tokens (and the architecture name of a whole-context file), with the
// memory's state: for a KV cache, the stream count and then each stream's cell count and cells.

// The architecture name that starts the whole-context part.
std::optional<std::string> architecture_name(FieldReader& reader) {
    const auto name_length = reader.read<std::uint32_t>();
    if (!name_length) return "the file ends inside the architecture name";
    if (*name_length > kMaxArchitectureName || *name_length > reader.remaining()) {
        return fmt::format("architecture name length {} (at most {}, and {} bytes remain)", *name_length,
                           kMaxArchitectureName, reader.remaining());
    }
    reader.skip(*name_length);
    return std::nullopt;
}

// The first stream of a KV cache: its cell count against the context and the bytes left.
std::optional<std::string> memory_part(FieldReader& reader, llama_context* context) {
    const llama_model* model = llama_get_model(context);
    // Recurrent and hybrid memories lay their state out differently.
    if (llama_model_is_recurrent(model) || llama_model_is_hybrid(model)) return std::nullopt;
    const auto streams = reader.read<std::uint32_t>();
    if (!streams) return "the file ends before the KV cache";
    if (*streams == 0) return std::nullopt;
    const auto cells = reader.read<std::uint32_t>();
    if (!cells) return "the file ends before the KV cell count";
    const std::uint32_t n_ctx = llama_n_ctx(context);
    if (*cells > n_ctx) return fmt::format("KV cell count {} (the context holds {})", *cells, n_ctx);
    if (*cells * kMinCellBytes > reader.remaining()) {
        return too_short("KV cells", *cells, kMinCellBytes, reader.remaining());
    }
    return std::nullopt;
}

}  // namespace

int check_session_file(const char* path, SessionKind kind, llama_context* context) {
    FieldReader reader(path);
    if (!reader.open()) return ZELKO_SUCCESS;
    const auto magic = reader.read<std::uint32_t>();
    const auto version = reader.read<std::uint32_t>();
    const bool whole = kind == SessionKind::Context;
    if (!magic || !version || *magic != (whole ? LLAMA_SESSION_MAGIC : LLAMA_STATE_SEQ_MAGIC) ||
        *version != (whole ? LLAMA_SESSION_VERSION : LLAMA_STATE_SEQ_VERSION)) {
        return ZELKO_SUCCESS;
    }
    const auto tokens = reader.read<std::uint32_t>();
    if (!tokens) return refuse(path, "the file ends before the token count");
    if (static_cast<std::uint64_t>(*tokens) * 4 > reader.remaining()) {
        return refuse(path, too_short("tokens", *tokens, 4, reader.remaining()));
    }
    reader.skip(static_cast<std::uint64_t>(*tokens) * 4);
    std::optional<std::string> fault;
    if (whole) fault = architecture_name(reader);
    if (!fault) fault = memory_part(reader, context);
    return fault ? refuse(path, *fault) : ZELKO_SUCCESS;
}

namespace {

// The whole file mapped, or nothing: refused (with an ERROR line) when it is far larger than a full
// context could have written — tokens, and per cell its bookkeeping and keys and values of every layer
// four times as wide as the model at 32 bits — or shorter than a header.
std::optional<MappedFile> map_bounded(llama_context* context, const char* path, std::size_t capacity) {
    MappedFile file;
    if (!file.open(path)) return std::nullopt;
    const llama_model* model = llama_get_model(context);
    const auto n_layer = static_cast<std::uint64_t>(std::max(llama_model_n_layer(model), 0));
    const auto n_embd = static_cast<std::uint64_t>(std::max(llama_model_n_embd(model), 0));
    const std::uint64_t per_cell = 64 + n_layer * 2 * n_embd * 4 * 4;
    const std::uint64_t limit = 12 + 4 * static_cast<std::uint64_t>(capacity) +
                                static_cast<std::uint64_t>(llama_n_ctx(context)) * per_cell + (1u << 20);
    if (file.size() < 12 || static_cast<std::uint64_t>(file.size()) > limit) {
        ZELKO_ERROR("llama_cpp: session file {} refused: {} bytes (at most {} for this context)", path, file.size(),
                    limit);
        return std::nullopt;
    }
    return file;
}

// The token count of a mapped file whose header carries `magic` and `version`, with its tokens
// copied to `tokens`; nullopt when the header is another one or the tokens do not fit.
std::optional<std::size_t> read_tokens(const MappedFile& file, std::uint32_t magic, std::uint32_t version,
                                       llama_token* tokens, std::size_t capacity) {
    std::uint32_t header[3];
    std::memcpy(header, file.data(), sizeof header);
    if (header[0] != magic || header[1] != version || header[2] > capacity) return std::nullopt;
    const std::size_t token_bytes = static_cast<std::size_t>(header[2]) * sizeof(llama_token);
    if (token_bytes > file.size() - 12) return std::nullopt;
    std::memcpy(tokens, file.data() + 12, token_bytes);
    return header[2];
}

}  // namespace

bool load_context_file(llama_context* context, const char* path, llama_token* tokens, std::size_t capacity,
                       std::size_t* count) {
    *count = 0;
    const std::optional<MappedFile> file = map_bounded(context, path, capacity);
    if (!file) return false;
    const std::optional<std::size_t> n_tokens =
        read_tokens(*file, LLAMA_SESSION_MAGIC, LLAMA_SESSION_VERSION, tokens, capacity);
    if (!n_tokens) return false;
    // After the tokens the file holds the context's state as llama_state_get_data writes it.
    const std::size_t state_at = 12 + *n_tokens * sizeof(llama_token);
    const std::size_t state_bytes = file->size() - state_at;
    const std::size_t read = llama_state_set_data(context, file->data() + state_at, state_bytes);
    if (read == 0 || read != state_bytes) return false;
    *count = *n_tokens;
    return true;
}

std::size_t load_sequence_file(llama_context* context, const char* path, SequenceCache& cache, llama_token* tokens,
                               std::size_t capacity, std::size_t* count) {
    const llama_seq_id seq = cache.sequence();
    *count = 0;
    std::optional<MappedFile> file = map_bounded(context, path, capacity);
    if (!file) return 0;
    const std::optional<std::size_t> n_tokens =
        read_tokens(*file, LLAMA_STATE_SEQ_MAGIC, LLAMA_STATE_SEQ_VERSION, tokens, capacity);
    if (!n_tokens) return 0;
    const std::size_t token_bytes = *n_tokens * sizeof(llama_token);
    // llama.cpp's in-memory form of a sequence's state starts with a header of its own where the file has
    // its magic, version and tokens. Its length is read off the (cleared) sequence's own state: the
    // header, then the stream count and an empty cell count per stream.
    cache.forget();
    std::vector<std::uint8_t> empty(llama_state_seq_get_size(context, seq));
    if (llama_state_seq_get_data(context, empty.data(), empty.size(), seq) != empty.size()) return 0;
    std::size_t prefix = 0;
    for (std::size_t at = 0; at + 4 <= empty.size() && prefix == 0; at += 4) {
        std::uint32_t streams = 0;
        std::memcpy(&streams, empty.data() + at, 4);
        if (at + 4 + 4 * static_cast<std::size_t>(streams) == empty.size() && streams > 0) prefix = at;
    }
    if (prefix == 0 || prefix > 12 + token_bytes) {
        // A memory whose empty state looks otherwise: llama.cpp's own reader, as before.
        return llama_state_seq_load_file(context, path, seq, tokens, capacity, count);
    }
    const std::size_t state_at = 12 + token_bytes - prefix;
    // Written over the mapping's private copy of the first page: the file stays as it is.
    std::memcpy(file->data() + state_at, empty.data(), prefix);
    const std::size_t state_bytes = file->size() - state_at;
    const std::size_t read = llama_state_seq_set_data(context, file->data() + state_at, state_bytes, seq);
    if (read == 0 || read != state_bytes) return 0;
    *count = *n_tokens;
    return file->size();
}

}  // namespace zelko::llama_plugin
