/*
 * Gives the fuzz targets their common groundwork, and ends the process through abort when a step
 * it depends on fails. Opening a model first starts the runtime, then resolves the fixture path,
 * then creates the handle. Scratch paths gather in one process-wide list that an exit handler
 * walks to delete the files.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "zelko/zelko.h"

namespace zelko_fuzz {

std::string fixture(const char* name) {
    const char* env = std::getenv("ZELKO_FIXTURES_DIR");
    // An empty variable counts as unset.
    std::string dir = env != nullptr && *env != '\0' ? env : ZELKO_FUZZ_FIXTURES_DIR;
    std::string path = dir + "/" + name;
    if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "fuzz: fixture %s is missing; make the fixtures first (scripts/fuzz.sh does)\n",
                                  path.c_str());
        std::abort();
    }
    return path;
}

std::vector<std::string>& scratch_files() {
    static std::vector<std::string> files;
    return files;
}

std::string scratch_path(const char* tag) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("zelko-fuzz-" + std::to_string(getpid()) + "-" + tag)).string();
    // A run that ends normally (time limit, replay) leaves no file behind; a crash keeps its input anyway.
    if (scratch_files().empty()) {
        // The emptiness test above has already constructed the static list, so this handler,
        // registered later, runs before the list is destroyed. Registering before the push keeps
        // it to one handler.
        std::atexit([] {
            std::error_code ignored;
            for (const std::string& file : scratch_files()) std::filesystem::remove(file, ignored);
        });
    }
    scratch_files().push_back(path);
    return path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes buffered bytes, so the check below also catches a write that fails only at
    // that point.
    out.close();
    if (!out) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
        std::abort();
    }
}

void init_runtime() {
    static const bool ready = [] {
        // 5 lies above ZELKO_LOG_ERROR (4), so no level passes; set before zelko_init to cover its
        // lines too.
        if (std::getenv("ZELKO_FUZZ_LOG") == nullptr) zelko_log_level = static_cast<zelko_LogLevel>(5);
        if (zelko_init() != ZELKO_SUCCESS) {
            std::fprintf(stderr, "fuzz: zelko_init failed: %s\n", zelko_last_error_message());
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

zelko_LLM* open_tiny_llm(const char* fixture_name, int n_ctx) {
    init_runtime();
    const std::string model = fixture(fixture_name);
    // Zeroed fields keep their defaults, n_gpu_layers 0 meaning CPU only.
    zelko_LlmCreateInput create{};
    create.model_path = model.c_str();
    create.plugin_id = "llama_cpp";
    create.n_ctx = n_ctx;
    create.n_threads = 1;
    create.n_threads_batch = 1;
    zelko_LLM* llm = nullptr;
    if (zelko_llm_create(&create, &llm) != ZELKO_SUCCESS) {
        std::fprintf(stderr, "fuzz: cannot open %s: %s\n", model.c_str(), zelko_last_error_message());
        std::abort();
    }
    return llm;
}

}  // namespace zelko_fuzz
