/*
 * Turns caller paths into file-system paths and reads small text files whole into strings. The
 * size is measured by seeking to the end and checked against the limit before any buffer is
 * allocated, and the caller's string is replaced only after a good read.
 */
#include "common/text_file.h"

#include <fstream>
#include <string_view>

#include "common/caller_text.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {

std::filesystem::path path_from_utf8(const char* path) {
    const std::string_view text = path != nullptr ? path : "";
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool read_text_file(const char* path, std::string& out) {
    if (path == nullptr || *path == '\0') return false;
    std::ifstream file(path_from_utf8(path), std::ios::binary);
    if (!file) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // A failed position query reads as -1, which as an unsigned size exceeds the limit.
    if (static_cast<std::uint64_t>(size) > kMaxTextFileBytes) return false;
    file.seekg(0, std::ios::beg);
    std::string content(static_cast<std::size_t>(size), '\0');
    file.read(content.data(), size);
    if (file.gcount() != size) content.resize(static_cast<std::size_t>(file.gcount()));
    // A file that shrank after it was measured sets both fail and eof; the shorter content is
    // accepted.
    const bool ok = !file.bad() && (!file.fail() || file.eof());
    if (ok) out = std::move(content);
    return ok;
}

// Inline text wins over the path, which is then not even opened.
int read_chat_template(const char* log_prefix, const char* text, const char* path, std::string& out) {
    out.clear();
    if (non_empty(text)) {
        out = text;
    } else if (non_empty(path) && !read_text_file(path, out)) {
        ZELKO_ERROR("{}: cannot read chat template {}", log_prefix, path);
        return ZELKO_ERROR_FILE_NOT_FOUND;
    }
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
