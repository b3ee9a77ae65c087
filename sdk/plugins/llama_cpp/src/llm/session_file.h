// A session file's own lengths and counts, compared with the file's size and the context before
// llama.cpp reads it: llama.cpp sizes buffers from those fields before it notices that the file is too
// short for them, so a few kilobytes that declare a 4 GiB string cost minutes and gigabytes.
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>

#include "llm/sequence_cache.h"

namespace zelko::llama_plugin {

// Which of llama.cpp's two state files: the whole context (llama_state_load_file) or one sequence
// (llama_state_seq_load_file).
enum class SessionKind { Context, Sequence };

// ZELKO_SUCCESS when nothing in the file's header contradicts its size or `context` (also when the file
// is missing or of another format or version: llama.cpp refuses those cheaply itself), else
// ZELKO_ERROR_INVALID_MODEL_FORMAT with an ERROR line "llama_cpp: session file <path> refused: <why>".
// Reads the token count, the architecture name's length and the first KV stream's cell count; never
// the tokens or the tensors.
int check_session_file(const char* path, SessionKind kind, llama_context* context);

// Does what llama_state_load_file does, but maps the file (refusing one far larger than a full context's
// cache could be) and restores the state through llama.cpp's buffer reader, which stops at the
// end of the data: its file reader loops for ever on a file that ends inside the cells it declares.
// False for a missing, short, oversized or foreign file, and for state that does not fill the file.
bool load_context_file(llama_context* context, const char* path, llama_token* tokens, std::size_t capacity,
                       std::size_t* count);

// Does what llama_state_seq_load_file does, but maps the file (refusing one far larger than a full
// context's cache could be) and restores the state through llama.cpp's buffer reader, which stops at the
// end of the data: its file reader aborts the process on a file cut short inside the KV data. Empties
// `cache` first, once the file is read (its list is the caller's to fill). Nonzero on success; 0 for a
// missing, short, oversized or foreign file.
std::size_t load_sequence_file(llama_context* context, const char* path, SequenceCache& cache, llama_token* tokens,
                               std::size_t capacity, std::size_t* count);

}  // namespace zelko::llama_plugin
