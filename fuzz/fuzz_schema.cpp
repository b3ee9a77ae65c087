// A caller's JSON Schema: the converter either refuses it with a status or returns a grammar that keeps
// the plug-in's limits and that llama.cpp's parser accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/grammar_limits.h"
#include "grammar_run.h"
#include "schema_grammar/schema_grammar.h"
#include "zelko/common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view schema(reinterpret_cast<const char*>(data), size);
    int status = -1;
    const std::string gbnf = zelko::llama_plugin::schema_to_gbnf(schema, status);
    if (status != ZELKO_SUCCESS) {
        if (!gbnf.empty() || status != ZELKO_ERROR_INVALID_INPUT) {
            std::fprintf(stderr, "fuzz: a refused schema gave status %d and %zu grammar bytes\n", status,
                         gbnf.size());
            std::abort();
        }
        return 0;
    }
    // A converted grammar over the limits is refused later with a status: allowed, not run here.
    if (!zelko::llama_plugin::grammar_limit_breach(gbnf).empty()) return 0;
    if (!zelko_fuzz::run_grammar(gbnf, "\x01\x07\x03\x02\x05\x0b")) {
        std::fprintf(stderr, "fuzz: llama.cpp refused the grammar converted from the schema:\n%s\n", gbnf.c_str());
        std::abort();
    }
    return 0;
}
