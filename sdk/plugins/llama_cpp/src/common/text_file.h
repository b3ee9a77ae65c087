// Chat-template and grammar files: read whole, with a size limit; caller paths as file-system paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelko::llama_plugin {

// Largest chat-template or grammar file the plug-in reads.
inline constexpr std::uint64_t kMaxTextFileBytes = 4u * 1024u * 1024u;

// A caller's path (UTF-8, as the C interface carries text) as a file-system path. Opening the narrow
// text directly would read it in the ANSI code page on Windows.
std::filesystem::path path_from_utf8(const char* path);

// Reads a whole file (at most kMaxTextFileBytes) into `out` without any conversion. False for an empty
// path, an unreadable or oversized file; `out` is untouched then.
bool read_text_file(const char* path, std::string& out);

// The chat template a create record gives: its text when non-empty, else the file's content, else empty
// (the model's own template is used then). ZELKO_SUCCESS, or ZELKO_ERROR_FILE_NOT_FOUND with an ERROR line
// "<log_prefix>: cannot read chat template <path>".
int read_chat_template(const char* log_prefix, const char* text, const char* path, std::string& out);

// The same for a create record's `chat_template` and `chat_template_path`.
template <typename CreateRecord>
int read_chat_template(const char* log_prefix, const CreateRecord& input, std::string& out) {
    return read_chat_template(log_prefix, input.chat_template, input.chat_template_path, out);
}

}  // namespace zelko::llama_plugin
