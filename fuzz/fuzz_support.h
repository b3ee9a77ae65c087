// What the fuzz targets share: where the tiny models are, a scratch file per process, and a runtime that
// stays initialised and quiet for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelko/llm.h"

namespace zelko_fuzz {

// A generated test model or media file: $ZELKO_FIXTURES_DIR/NAME, else the folder baked in at configure
// time. Aborts with a message when the file is missing (the fixtures were not made).
std::string fixture(const char* name);

// A path in the temporary folder, private to this process; `tag` keeps two files of one target apart.
std::string scratch_path(const char* tag);

// Writes `size` bytes to `path`, replacing it. Aborts when the write fails (the run could prove nothing).
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// zelko_init once, with the runtime's and llama.cpp's lines silenced unless ZELKO_FUZZ_LOG is set.
void init_runtime();

// An LLM handle on a generated test model with one thread, made once per process. Aborts when the model
// does not load (the run could prove nothing).
zelko_LLM* open_tiny_llm(const char* fixture_name, int n_ctx);

}  // namespace zelko_fuzz
