// GBNF text from a caller: the plug-in's limits first, then llama.cpp's parser and grammar sampler on
// whatever the limits let through. Input: the grammar text, then after the last 0 byte (if any) the token
// choices for a few sampling steps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/grammar_limits.h"
#include "grammar_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string choices = "\x01\x02\x03\x05";
    const std::size_t cut = input.rfind('\0');
    if (cut != std::string::npos) {
        choices = input.substr(cut + 1, 8);
        input.resize(cut);
    }
    if (!zelko::llama_plugin::grammar_limit_breach(input).empty()) return 0;
    zelko_fuzz::run_grammar(input, choices);
    return 0;
}
