// A session file from anywhere: loading it into a tiny model's handle either succeeds or fails with a
// status, quickly, and the handle still generates afterwards.
//
// With ZELKO_FUZZ_SAVE_SEED=PATH the target first saves a real session file to PATH (the seed corpus is
// made this way) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "zelko/zelko.h"

namespace {

zelko_LLM* g_llm = nullptr;
std::string g_session;

void check(int status, const char* what) {
    if (status != ZELKO_SUCCESS) {
        std::fprintf(stderr, "fuzz: %s failed (%d): %s\n", what, status, zelko_last_error_message());
        std::abort();
    }
}

void generate(const char* prompt, int max_tokens) {
    zelko_GenerationConfig config{};
    config.max_tokens = max_tokens;
    zelko_LlmGenerateInput input{};
    input.prompt = prompt;
    input.config = &config;
    zelko_LlmGenerateOutput output{};
    check(zelko_llm_generate(g_llm, &input, &output), "generate");
    zelko_free(output.text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_llm = zelko_fuzz::open_tiny_llm("llm-bpe.gguf", 256);
    g_session = zelko_fuzz::scratch_path("session.bin");
    if (const char* seed = std::getenv("ZELKO_FUZZ_SAVE_SEED")) {
        generate("The quick brown fox", 3);
        zelko_KvCacheSaveInput save{seed};
        zelko_KvCacheSaveOutput saved{};
        check(zelko_llm_save_kv_cache(g_llm, &save, &saved), "save_kv_cache");
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zelko_fuzz::write_file(g_session, data, size);
    zelko_KvCacheLoadInput load{g_session.c_str()};
    zelko_KvCacheLoadOutput loaded{};
    const int status = zelko_llm_load_kv_cache(g_llm, &load, &loaded);
    // Whatever the file did to the cache, the handle must still take a prompt.
    if (status != ZELKO_SUCCESS) check(zelko_llm_reset(g_llm), "reset after a refused file");
    generate(" jumps", 2);
    return 0;
}
