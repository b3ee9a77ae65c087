// Shared pieces of the runtime tests: the fake plug-in libraries and the folders the tests lay them out
// in, a log sink that keeps every line, and a fixture that starts from a stopped runtime and leaves one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_hooks.h"
#include "test_platform.h"
#include "zelko/plugin_abi.h"
#include "zelko/zelko.h"

namespace zt {

namespace fs = std::filesystem;

// ---- Fake plug-in libraries ----------------------------------------------------------------------

// The built library of one fake variant ("fake", "fake_abi3", ...), named <variant>.so (.dll on Windows).
fs::path fake_library(const std::string& variant);

fake::Hooks& hooks();

// Calls that a plug-in library received for `op`, optionally only from the library at `library`.
std::vector<fake::Call> calls_of(const std::string& op, const fs::path& library = {});
// Events `what` reported by the library at `library` (all libraries when empty).
int event_count(const std::string& what, const fs::path& library = {});
// Forgets the calls recorded so far.
void forget_calls();
// Every "violation: ..." event reported so far.
std::vector<std::string> violations();

// ---- Plug-in roots -------------------------------------------------------------------------------

// A fresh, empty folder under the build tree, unique per test and process; removed when the test passed.
class PluginRoot {
public:
    PluginRoot();
    ~PluginRoot();
    PluginRoot(const PluginRoot&) = delete;
    PluginRoot& operator=(const PluginRoot&) = delete;

    const fs::path& path() const { return path_; }
    // Copies a fake variant to <root>/<dir>/zelko_plugin.so (.dll) and returns the copy's path.
    fs::path add_folder_plugin(const std::string& variant, const std::string& dir) const;
    // Copies a fake variant to <root>/<file_name> and returns the copy's path.
    fs::path add_file_plugin(const std::string& variant, const std::string& file_name) const;
    fs::path add_text_file(const fs::path& relative, const std::string& content) const;
    fs::path add_folder(const fs::path& relative) const;
    // Points ZELKO_PLUGIN_PATH at this folder.
    void use() const;

private:
    fs::path path_;
};

// `stem` with this system's library suffix: lib("zelko_plugin_a") is "zelko_plugin_a.so" or ".dll".
inline std::string lib(std::string_view stem) { return sys::library_name(stem); }

// A folder path under the build tree that does not exist.
fs::path missing_folder();

// True while the dynamic loader holds the library at `path` (checked without loading it).
bool library_loaded(const fs::path& path);

// A plug-in library that the test itself loads, for zelko_register_plugin.
class StaticPlugin {
public:
    explicit StaticPlugin(const fs::path& library);
    ~StaticPlugin();
    StaticPlugin(const StaticPlugin&) = delete;
    StaticPlugin& operator=(const StaticPlugin&) = delete;

    const fs::path& path() const { return path_; }
    zelko_PluginIdFn id_fn() const { return id_fn_; }
    zelko_PluginOpenFn open_fn() const { return open_fn_; }
    int register_now() const { return zelko_register_plugin(id_fn_, open_fn_); }

private:
    fs::path path_;
    void* library_ = nullptr;
    zelko_PluginIdFn id_fn_ = nullptr;
    zelko_PluginOpenFn open_fn_ = nullptr;
};

// ---- Log capture ----------------------------------------------------------------------------------

struct LogLine {
    zelko_LogLevel level;
    std::string text;      // the whole line as the sink got it
    std::string file;      // the four fields of "[file:line:function] message"
    int line_number = 0;
    std::string function;
    std::string message;
};

LogLine parse_log_line(zelko_LogLevel level, const std::string& text);

// Stores any int as the threshold, as a C application assigns it: values outside the enumerators
// (below 0, above 4) are part of the contract.
void set_log_threshold(int value);

// Installs a sink that keeps every line, and lets every level through.
void capture_log();
void clear_log();
std::vector<LogLine> log_lines();
// Lines whose message is exactly `message` (any level, or only `level`).
std::vector<LogLine> logged(const std::string& message);
std::vector<LogLine> logged(zelko_LogLevel level, const std::string& message);
std::string dump_log();

// ---- Records and handles ---------------------------------------------------------------------------

// Fills a record with a byte pattern, so that a test can see which fields the callee cleared.
template <class T>
void scribble(T& record) {
    std::memset(static_cast<void*>(&record), 0xA5, sizeof record);
}

bool cleared(const zelko_LlmGenerateOutput& o);
bool cleared(const zelko_GetDeviceListOutput& o);
bool cleared(const zelko_EmbeddingEncodeOutput& o);

// The pointer text of the logging front end: "0x" and lowercase hex digits without leading zeros.
std::string pointer_text(const void* p);

inline uint64_t handle_value(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
template <class H>
H* forged_handle(uint64_t value) {
    return reinterpret_cast<H*>(static_cast<uintptr_t>(value));
}

// Leaves a known text in this thread's last error ("llm.reset: handle is NULL") and returns it.
std::string plant_last_error();
std::string last_error();

zelko_LlmCreateInput llm_input(const char* plugin_id, const char* model_path = "model.gguf");
zelko_EmbeddingCreateInput embedding_input(const char* plugin_id, const char* model_path = "model.gguf");

// Starts every test from a stopped runtime with a capturing sink and fresh hooks, and stops the runtime
// again afterwards, destroying the handles that the test made through it.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Points ZELKO_PLUGIN_PATH at `root` and starts the runtime, expecting success.
    void start(const PluginRoot& root);

    zelko_LLM* open_llm(const char* plugin_id, const char* model_path = "model.gguf");
    zelko_VLM* open_vlm(const char* plugin_id, const char* model_path = "model.gguf");
    zelko_Embedding* open_embedding(const char* plugin_id, const char* model_path = "model.gguf");
    // Loads a plug-in library for static registration; it stays loaded until the fixture has stopped
    // the runtime, so the directory never holds functions of an unloaded library.
    StaticPlugin& load_static(const fs::path& library);

    std::vector<zelko_LLM*> llms_;
    std::vector<zelko_VLM*> vlms_;
    std::vector<zelko_Embedding*> embeddings_;
    std::vector<std::unique_ptr<StaticPlugin>> statics_;
};

}  // namespace zt
