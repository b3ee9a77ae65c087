// The llama_cpp plug-in library as a package: discovery with no setting, its entry points and exports,
// independent package tables, the device list, and the bridge that carries llama.cpp's log lines into
// the runtime's sink at mapped levels.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"
#include "zelko/plugin_abi.h"

namespace {

// Runs the plug-in both through the runtime's public calls and through the raw tables its library
// hands out, and checks that the two agree. A global environment starts the runtime once and
// points its log at a sink that collects lines in one shared list. Log tests clear that list,
// trigger a load and then read a copy of it, so the clearing must come right before the step being
// judged. The log threshold is also shared by the process, so the log bridge tests put it back
// when they end. Raw tables are destroyed before the library object they came from goes out of
// scope.
struct Line {
    zelko_LogLevel level;
    std::string text;
};

std::mutex g_mutex;
std::vector<Line> g_lines;

// Copies the text into a std::string, so nothing here depends on how long the caller keeps the
// pointer valid. A null line is stored as an empty string, because building a std::string from
// null is undefined.
void sink(zelko_LogLevel level, const char* line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({level, line ? line : ""});
}

void clear_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

// Returns a copy made under the lock, so a caller can loop over it without holding the mutex while
// sink appends more lines.
std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

// Lines of the llama.cpp log bridge, split into their parts.
struct BridgeLine {
    zelko_LogLevel level;
    std::string file;
    std::string message; // after "llama.cpp: "
    std::string text;
};

std::vector<BridgeLine> bridge_lines() {
    // For "[plugins/llama_cpp/src/x.cpp:12:llama_log_bridge] llama.cpp: hello" the groups are the
    // path, 12, the function name and "hello". The last group uses [\s\S] because a plain dot does
    // not match a line feed: a badly trimmed message must still match here so that the trimming
    // test can see it.
    static const std::regex pattern(R"(^\[([^:\]]+):(\d+):([^\]]+)\] llama\.cpp: ([\s\S]*)$)");
    std::vector<BridgeLine> found;
    for (const auto& line : lines()) {
        std::smatch m;
        // The function name is checked as well as the pattern, so a line with the same prefix
        // written from another function does not count as coming from the bridge.
        if (std::regex_match(line.text, m, pattern) && m[3] == "llama_log_bridge")
            found.push_back({line.level, m[1], m[4], line.text});
    }
    return found;
}

// Loads a model through the runtime with a small context and one thread; fields not set here stay
// zero. On success the caller owns the handle and passes it to zelko_llm_destroy.
int create_llm(const std::string& path, zelko_LLM** handle) {
    zelko_LlmCreateInput in{};
    in.model_path = path.c_str();
    in.n_ctx = 256;
    in.n_threads = 1;
    in.n_threads_batch = 1;
    in.plugin_id = "llama_cpp";
    return zelko_llm_create(&in, handle);
}

class Runtime : public ::testing::Environment {
public:
    // The sink and the level are set before zelko_init, so that lines written during start-up,
    // including those about finding the plug-in, can reach the list.
    void SetUp() override {
        unsetenv("ZELKO_PLUGIN_PATH"); // discovery must find the plug-in with no setting
        zelko_set_log(&sink);
        zelko_log_level = ZELKO_LOG_TRACE;
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << zelko_last_error_message();
    }
    // The sink is removed only after zelko_deinit, so lines written while the runtime shuts down
    // still have somewhere to go.
    void TearDown() override {
        zelko_log_level = ZELKO_LOG_TRACE;
        zelko_deinit();
        zelko_set_log(nullptr);
    }
};

// Registration happens while globals are initialised, before the tests run, so no main function is
// needed here. GoogleTest takes ownership of the object and deletes it, so it must not be deleted
// by hand; nothing reads the pointer, hence maybe_unused.
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Runtime);

// Remembers the threshold when it is constructed and restores it when the scope ends, which
// includes the early return of a failed ASSERT. Create it before changing the level, otherwise it
// saves the changed value.
struct LevelGuard {
    zelko_LogLevel saved = zelko_log_level;
    ~LevelGuard() { zelko_log_level = saved; }
};

// The plug-in file opened a second time by the test itself, for its raw entry points.
class PluginLibrary {
public:
    PluginLibrary() {
        // RTLD_NOW resolves every function reference at once, so an unresolved one makes the open
        // fail here and not at some later call. RTLD_LOCAL keeps the library's symbols out of the
        // lookup for libraries loaded afterwards.
        handle_ = dlopen(ZELKO_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            // ASSERT macros contain a return and cannot be used in a constructor, so the failure
            // is recorded and handle_ stays null. The getter then returns null, which the tests
            // assert on before calling anything.
            ADD_FAILURE() << "dlopen " << ZELKO_PLUGIN_FILE << ": " << dlerror();
        }
    }
    ~PluginLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // Gives null both when the library did not open and when the name is not found. The caller
    // must name the exact function type, since dlsym returns an untyped address, and must not use
    // the pointer after this object has closed the library.
    template <typename F>
    F get(const char* name) const {
        return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }

private:
    void* handle_ = nullptr;
};

// Names of the symbols a shared object defines for others (functions and data of global or weak
// binding and default or protected visibility), read from its dynamic symbol table.
std::set<std::string> exported_symbols(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that cannot be opened reads as zero bytes and ends here with an empty set. The caller
    // treats an empty set as a failure to read, not as a library without exports.
    if (data.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data.data());
    // The structures used below are the 64-bit ones, so a 32-bit object would be read with the
    // wrong field sizes; it is turned away with an empty set.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol section, sh_link holds the index of the string table section with
        // its names.
        const Elf64_Shdr& strtab = sections[sections[i].sh_link];
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(data.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        // Entry 0 of an ELF symbol table is a reserved empty entry, so the real symbols start at
        // 1.
        for (size_t k = 1; k < count; ++k) {
            const Elf64_Sym& s = symbols[k];
            const int bind = ELF64_ST_BIND(s.st_info);
            const int type = ELF64_ST_TYPE(s.st_info);
            const int vis = ELF64_ST_VISIBILITY(s.st_other);
            // An undefined section index marks a symbol the library imports from elsewhere, such
            // as a C library function, which is not an export. Absolute symbols have no place in a
            // section and are left out too.
            if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_ABS) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
            if (type == STT_NOTYPE || type == STT_SECTION || type == STT_FILE) continue;
            // st_name is a byte offset into the string table, where the name ends at a zero byte.
            // The set sorts the names and drops repeats, so the result can be compared directly
            // with the expected set.
            names.insert(data.data() + strtab.sh_offset + s.st_name);
        }
    }
    return names;
}

} // namespace

TEST(Discovery, FoundBesideTheRuntimeWithNoSetting) {
    zelko_GetPluginListOutput list{};
    ASSERT_EQ(zelko_get_plugin_list(&list), ZELKO_SUCCESS);
    // The ids are copied into strings before the array is released, so the search below does not
    // touch freed memory.
    std::vector<std::string> ids(list.plugin_ids, list.plugin_ids + list.plugin_count);
    zelko_free(list.plugin_ids);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "llama_cpp"), ids.end());
    EXPECT_STREQ(zelko_get_plugin_version("llama_cpp"), "llama.cpp-public-api/1");
    uint32_t modalities = 0;
    ASSERT_EQ(zelko_get_plugin_modalities("llama_cpp", &modalities), ZELKO_SUCCESS);
    EXPECT_EQ(modalities, 7u);
}

TEST(Devices, CpuIsListedWithDescriptions) {
    zelko_GetDeviceListInput in{"llama_cpp"};
    zelko_GetDeviceListOutput out{};
    ASSERT_EQ(zelko_get_device_list(&in, &out), ZELKO_SUCCESS) << zelko_last_error_message();
    ASSERT_GT(out.device_count, 0u);
    ASSERT_NE(out.device_names, nullptr);
    ASSERT_NE(out.device_descriptions, nullptr);
    bool cpu = false;
    for (uint32_t i = 0; i < out.device_count; ++i) {
        ASSERT_NE(out.device_names[i], nullptr);
        ASSERT_NE(out.device_descriptions[i], nullptr);
        EXPECT_TRUE(*out.device_names[i] != '\0' || *out.device_descriptions[i] != '\0');
        if (std::string(out.device_names[i]) == "CPU") {
            cpu = true;
            // The text is compared with what ggml itself reports for its CPU device, so the test
            // holds no fixed description that would differ between machines.
            EXPECT_STREQ(out.device_descriptions[i],
                         ggml_backend_dev_description(ggml_backend_dev_by_name("CPU")));
        }
    }
    EXPECT_TRUE(cpu) << "no device named CPU";
    // Every listed name is accepted by create.
    const std::string model = zelko_test::model_file("ZELKO_SHARED_MODELS", "stories260K.gguf");
    // Without the model file only this loop is skipped; the checks on the list above still count.
    if (!model.empty()) {
        for (uint32_t i = 0; i < out.device_count; ++i) {
            zelko_LlmCreateInput ci{};
            ci.model_path = model.c_str();
            ci.n_ctx = 256;
            ci.n_threads = 1;
            ci.n_threads_batch = 1;
            ci.plugin_id = "llama_cpp";
            ci.device = out.device_names[i];
            zelko_LLM* handle = nullptr;
            // A plain EXPECT lets the loop go on, so one run names each device that create
            // refuses. The name is passed as a pointer into the list, which is why the arrays are
            // freed only after the loop.
            EXPECT_EQ(zelko_llm_create(&ci, &handle), ZELKO_SUCCESS) << out.device_names[i];
            if (handle) zelko_llm_destroy(handle);
        }
    }
    zelko_free(out.device_names);
    zelko_free(out.device_descriptions);
}

TEST(EntryPoints, ExactlyTheThreeAreExported) {
    const std::set<std::string> expected = {"zelko_plugin_abi_version", "zelko_plugin_id", "zelko_plugin_open"};
    const auto names = exported_symbols(ZELKO_PLUGIN_FILE);
    ASSERT_FALSE(names.empty()) << "cannot read the dynamic symbols of " << ZELKO_PLUGIN_FILE;
    std::string listed;
    for (const auto& n : names) listed += n + "\n";
    // Comparing whole sets catches a missing entry point as well as an extra symbol that leaked
    // out. The joined list makes the failure message show every exported name.
    EXPECT_EQ(names, expected) << listed;

    PluginLibrary library;
    auto id = library.get<const char* (*)()>("zelko_plugin_id");
    auto abi = library.get<uint32_t (*)()>("zelko_plugin_abi_version");
    ASSERT_NE(id, nullptr);
    ASSERT_NE(abi, nullptr);
    EXPECT_STREQ(id(), "llama_cpp");
    EXPECT_EQ(abi(), ZELKO_PLUGIN_ABI_VERSION);
}

// Two opens give two tables with their own package object; destroying one leaves the other whole.
TEST(PackageTables, TwoOpensAreIndependent) {
    // Declared before the tables so that the library stays open while their function pointers are
    // in use; closing it could unmap the code they point to.
    PluginLibrary library;
    auto open = library.get<zelko_PluginTable* (*)()>("zelko_plugin_open");
    ASSERT_NE(open, nullptr);
    zelko_PluginTable* first = open();
    zelko_PluginTable* second = open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->self, second->self);
    for (zelko_PluginTable* t : {first, second}) {
        EXPECT_EQ(t->struct_size, sizeof(zelko_PluginTable));
        EXPECT_EQ(t->modalities, 7u);
        ASSERT_NE(t->version, nullptr);
        EXPECT_STREQ(t->version(t->self), "llama.cpp-public-api/1");
        // The members have different function types, so each is cast to void* to fit in one list
        // for the null check.
        for (auto fn : {(void*)t->get_device_list, (void*)t->create_llm, (void*)t->create_vlm,
                        (void*)t->create_embedding, (void*)t->destroy, (void*)t->get_device_memory})
            EXPECT_NE(fn, nullptr);
    }
    first->destroy(nullptr); // harmless
    // From here on the first package is gone, and every later call goes through the second. State
    // shared by mistake between the two would show up in the device, memory and model checks
    // below.
    first->destroy(first->self);

    zelko_GetDeviceListInput in{"llama_cpp"};
    zelko_GetDeviceListOutput out{};
    ASSERT_EQ(second->get_device_list(second->self, &in, &out), ZELKO_SUCCESS);
    EXPECT_GT(out.device_count, 0u);
    zelko_free(out.device_names);
    zelko_free(out.device_descriptions);
    EXPECT_EQ(second->get_device_list(second->self, nullptr, &out), ZELKO_ERROR_INVALID_INPUT);
    const zelko_GetDeviceMemoryInput cpu{"llama_cpp", "CPU"}, unknown{"llama_cpp", "NoSuchDevice"};
    zelko_GetDeviceMemoryOutput memory{};
    ASSERT_EQ(second->get_device_memory(second->self, &cpu, &memory), ZELKO_SUCCESS);
    EXPECT_GT(memory.total_bytes, 0u);
    EXPECT_LE(memory.free_bytes, memory.total_bytes);
    EXPECT_EQ(second->get_device_memory(second->self, &unknown, &memory), ZELKO_ERROR_INVALID_INPUT);

    // An instance table straight from the second package still loads and generates.
    zelko_LlmTable* llm = second->create_llm(second->self);
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->struct_size, sizeof(zelko_LlmTable));
    const std::string model = zelko_test::model_file("ZELKO_SHARED_MODELS", "stories260K.gguf");
    if (!model.empty()) {
        zelko_LlmCreateInput ci{};
        ci.model_path = model.c_str();
        ci.n_ctx = 256;
        ci.n_threads = 1;
        ci.n_threads_batch = 1;
        ci.plugin_id = "llama_cpp";
        ASSERT_EQ(llm->create(llm->self, &ci), ZELKO_SUCCESS);
        zelko_GenerationConfig config{};
        config.max_tokens = 8;
        zelko_LlmGenerateInput gi{};
        gi.prompt = "Once upon a time";
        gi.config = &config;
        zelko_LlmGenerateOutput go{};
        ASSERT_EQ(llm->generate(llm->self, &gi, &go), ZELKO_SUCCESS);
        ASSERT_NE(go.text, nullptr);
        EXPECT_GT(std::strlen(go.text), 0u);
        // The limit is 8 tokens and exactly 8 are expected, so the count would also fail if
        // generation stopped early, for example at an end token.
        EXPECT_EQ(go.generated_tokens, 8);
        zelko_free(go.text);
    }
    // An instance without a model refuses its operations instead of crashing.
    zelko_LlmTable* empty = second->create_llm(second->self);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->reset(empty->self), ZELKO_ERROR_NOT_INITIALIZED);
    zelko_LlmModelInfo info{};
    EXPECT_EQ(empty->get_model_info(empty->self, &info), ZELKO_ERROR_NOT_INITIALIZED);
    zelko_LlmRuntimeStats stats{};
    EXPECT_EQ(empty->get_runtime_stats(empty->self, &stats), ZELKO_ERROR_NOT_INITIALIZED);
    zelko_LlmGenerateInput gi{};
    // A usable prompt is given so that the missing model is the only thing wrong with the call,
    // and the error code can be tied to it.
    gi.prompt = "x";
    zelko_LlmGenerateOutput go{};
    EXPECT_EQ(empty->generate(empty->self, &gi, &go), ZELKO_ERROR_NOT_INITIALIZED);
    empty->destroy(empty->self);
    llm->destroy(nullptr);
    // Both instances are destroyed before the package that made them.
    llm->destroy(llm->self);
    second->destroy(second->self);
}

// The last package table removes the log hooks; the next one installs them again.
TEST(PackageTables, LastPackageUninstallsTheLogHooks) {
    // The runtime's own package would keep the hooks: stop it first.
    ASSERT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    {
        PluginLibrary library;
        auto open = library.get<zelko_PluginTable* (*)()>("zelko_plugin_open");
        ASSERT_NE(open, nullptr);
        // The loads below call llama.cpp directly, not through zelko, so a bridge line can appear
        // only if the hooks are installed in the library at that moment.
        llama_model_params mp = llama_model_default_params();
        // A missing file makes llama.cpp log errors at once, so the test needs no model and can
        // run everywhere.
        const std::string missing = "/nonexistent/zelko/model.gguf";

        zelko_PluginTable* a = open();
        zelko_PluginTable* b = open();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Two packages are open and one is closed, so one remains: the hooks must depend on the
        // last close, not on the first.
        a->destroy(a->self);
        clear_lines();
        EXPECT_EQ(llama_model_load_from_file(missing.c_str(), mp), nullptr);
        EXPECT_FALSE(bridge_lines().empty()) << "one package is still open: llama.cpp must log through zelko";

        b->destroy(b->self);
        // Cleared after the destroy and before the load, so the list holds only what this load
        // produced; a line left from the step before would look like an installed bridge.
        clear_lines();
        EXPECT_EQ(llama_model_load_from_file(missing.c_str(), mp), nullptr);
        EXPECT_TRUE(bridge_lines().empty()) << "the log bridge is still installed after the last package";

        zelko_PluginTable* c = open();
        ASSERT_NE(c, nullptr);
        clear_lines();
        EXPECT_EQ(llama_model_load_from_file(missing.c_str(), mp), nullptr);
        EXPECT_FALSE(bridge_lines().empty()) << "a new package must install the bridge again";
        c->destroy(c->self);
    }
    // Other tests and the environment's TearDown expect a running runtime, so it is started again
    // once the block above has closed the library.
    ASSERT_EQ(zelko_init(), ZELKO_SUCCESS);
}

// ---- Log bridge ----------------------------------------------------------------------------------------

// Everything llama.cpp says while loading a model arrives as trimmed, non-empty lines from the bridge,
// never at INFO, and its informational output is demoted to DEBUG.
TEST(LogBridge, LinesAreTrimmedAndMapped) {
    const std::string model = zelko_test::model_file("ZELKO_SHARED_MODELS", "stories260K.gguf");
    if (model.empty()) GTEST_SKIP() << "stories260K.gguf not found in ZELKO_SHARED_MODELS: skipped";
    LevelGuard guard;
    zelko_log_level = ZELKO_LOG_TRACE;
    clear_lines();
    zelko_LLM* handle = nullptr;
    ASSERT_EQ(create_llm(model, &handle), ZELKO_SUCCESS);
    // The model is destroyed before the lines are read, so what llama.cpp logs while unloading is
    // checked by the same rules.
    ASSERT_EQ(zelko_llm_destroy(handle), ZELKO_SUCCESS);
    const auto bridged = bridge_lines();
    ASSERT_FALSE(bridged.empty()) << "llama.cpp said nothing through the bridge";
    bool debug = false;
    for (const auto& line : bridged) {
        EXPECT_NE(line.level, ZELKO_LOG_INFO) << line.text;
        EXPECT_FALSE(line.message.empty()) << "a line of only line feeds must not be logged";
        // back() on an empty string is undefined, and the EXPECT above does not stop the loop, so
        // the emptiness is tested again.
        if (!line.message.empty()) {
            EXPECT_NE(line.message.back(), '\n') << line.text;
            EXPECT_NE(line.message.back(), '\r') << line.text;
        }
        // rfind with position 0 can match only at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(line.file.rfind("plugins/llama_cpp/src/", 0), 0u) << line.file;
        debug |= line.level == ZELKO_LOG_DEBUG;
    }
    EXPECT_TRUE(debug) << "llama.cpp's informational lines should arrive at DEBUG";
    // Every line the sink got at all is a whole line.
    for (const auto& line : lines()) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

// The threshold gates the bridge like any other statement: at INFO nothing informational of llama.cpp
// remains, warnings and errors do; at ERROR only errors; above ERROR nothing; below TRACE everything.
TEST(LogBridge, ThresholdGatesLlamaCppLines) {
    const std::string model = zelko_test::model_file("ZELKO_SHARED_MODELS", "stories260K.gguf");
    if (model.empty()) GTEST_SKIP() << "stories260K.gguf not found in ZELKO_SHARED_MODELS: skipped";
    LevelGuard guard;
    // A context longer than the trained one makes llama.cpp warn; a missing file makes it report errors.
    auto load_with_warning = [&] {
        zelko_LlmCreateInput in{};
        in.model_path = model.c_str();
        in.n_ctx = 4096;
        in.n_threads = 1;
        in.n_threads_batch = 1;
        in.plugin_id = "llama_cpp";
        zelko_LLM* handle = nullptr;
        ASSERT_EQ(zelko_llm_create(&in, &handle), ZELKO_SUCCESS);
        zelko_llm_destroy(handle);
    };
    auto fail_to_load = [&] {
        zelko_LLM* handle = nullptr;
        EXPECT_EQ(create_llm("/nonexistent/zelko/model.gguf", &handle), ZELKO_ERROR_MODEL_LOAD);
    };
    // Collects the distinct levels of the bridge lines, so a whole run compares against a small
    // set. An exact match then proves both that the expected levels came through and that no other
    // did.
    auto levels = [] {
        std::set<int> seen;
        for (const auto& line : bridge_lines()) seen.insert(line.level);
        return seen;
    };

    zelko_log_level = ZELKO_LOG_INFO;
    clear_lines();
    load_with_warning();
    fail_to_load();
    EXPECT_EQ(levels(), (std::set<int>{ZELKO_LOG_WARN, ZELKO_LOG_ERROR}));

    zelko_log_level = ZELKO_LOG_ERROR;
    clear_lines();
    load_with_warning();
    fail_to_load();
    EXPECT_EQ(levels(), (std::set<int>{ZELKO_LOG_ERROR}));
    bool own_error = false;
    for (const auto& line : lines()) {
        EXPECT_EQ(line.level, ZELKO_LOG_ERROR) << line.text;
        // This message starts with "llama_cpp: ", with an underscore, and comes from the plug-in
        // itself, so bridge_lines does not return it. The full list is searched instead, to show
        // that the plug-in reports its own error besides those of llama.cpp.
        own_error |= line.text.find("] llama_cpp: failed to load GGUF model /nonexistent/zelko/model.gguf") !=
                     std::string::npos;
    }
    EXPECT_TRUE(own_error);

    // The value lies above ZELKO_LOG_ERROR, so even the errors of the failing load must be held
    // back.
    zelko_log_level = static_cast<zelko_LogLevel>(5);
    clear_lines();
    load_with_warning();
    fail_to_load();
    // The streamed message is evaluated only when the check fails, and then the list has a first
    // element, so front() is never called on an empty list.
    EXPECT_TRUE(lines().empty()) << lines().front().text;

    zelko_log_level = static_cast<zelko_LogLevel>(-1);
    clear_lines();
    load_with_warning();
    EXPECT_TRUE(levels().count(ZELKO_LOG_DEBUG)) << "with -1 every line must pass";
    bool trace = false;
    // Searches the full list because the bridge sends llama.cpp's informational text at DEBUG; the
    // TRACE lines expected here are the runtime's.
    for (const auto& line : lines()) trace |= line.level == ZELKO_LOG_TRACE;
    EXPECT_TRUE(trace) << "with -1 the runtime's TRACE lines must pass";
}

// Through the plug-in's own LLM table a model can be created twice on one object: a failed second create
// leaves the loaded model answering as before; a successful one replaces it.
TEST(PackageTables, FailedCreateKeepsTheLoadedModel) {
    const std::string stories = zelko_test::model_file("ZELKO_SHARED_MODELS", "stories260K.gguf");
    if (stories.empty()) GTEST_SKIP() << "stories260K.gguf not found in ZELKO_SHARED_MODELS: skipped";
    PluginLibrary library;
    auto open = library.get<zelko_PluginTable* (*)()>("zelko_plugin_open");
    ASSERT_NE(open, nullptr);
    zelko_PluginTable* package = open();
    ASSERT_NE(package, nullptr);
    zelko_LlmTable* llm = package->create_llm(package->self);
    ASSERT_NE(llm, nullptr);

    // Each call works on the same instance, which is the point of the test. It returns the status
    // without checking it, so it serves for loads that must succeed and for those that must fail;
    // a null device or template path leaves that choice unset.
    auto create = [&](const char* path, const char* device, const char* template_path) {
        zelko_LlmCreateInput ci{};
        ci.model_path = path;
        ci.n_ctx = 256;
        ci.n_threads = 1;
        ci.n_threads_batch = 1;
        ci.plugin_id = "llama_cpp";
        ci.device = device;
        ci.chat_template_path = template_path;
        return llm->create(llm->self, &ci);
    };
    // Resets first, so the answer does not depend on text generated before. With the same prompt
    // and settings the same model must give the same 16-token text, which lets the later
    // comparison detect a disturbed model.
    auto answer = [&] {
        EXPECT_EQ(llm->reset(llm->self), ZELKO_SUCCESS);
        zelko_GenerationConfig config{};
        config.max_tokens = 16;
        zelko_LlmGenerateInput gi{};
        gi.prompt = "Once upon a time";
        gi.config = &config;
        zelko_LlmGenerateOutput go{};
        EXPECT_EQ(llm->generate(llm->self, &gi, &go), ZELKO_SUCCESS);
        std::string text = go.text ? go.text : "";
        zelko_free(go.text);
        return text;
    };
    ASSERT_EQ(create(stories.c_str(), nullptr, nullptr), ZELKO_SUCCESS);
    const std::string before = answer();
    ASSERT_FALSE(before.empty());
    zelko_LlmModelInfo info{};
    ASSERT_EQ(llm->get_model_info(llm->self, &info), ZELKO_SUCCESS);
    // The vocabulary size serves as the mark of this model: 512 here, and different after another
    // model has replaced it.
    EXPECT_EQ(info.vocab_size, 512);

    // The four calls fail for different reasons: no model file, an unknown device, a missing
    // template beside a good model, and an empty path. Whichever check refuses the call, the
    // loaded model must survive it.
    EXPECT_EQ(create("/nonexistent/zelko/model.gguf", nullptr, nullptr), ZELKO_ERROR_MODEL_LOAD);
    EXPECT_EQ(create(stories.c_str(), "NoSuchDevice", nullptr), ZELKO_ERROR_UNKNOWN_DEVICE);
    EXPECT_EQ(create(stories.c_str(), nullptr, "/nonexistent/zelko/template.jinja"), ZELKO_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(create("", nullptr, nullptr), ZELKO_ERROR_INVALID_INPUT);
    EXPECT_EQ(answer(), before) << "a failed create disturbed the loaded model";

    const std::string other = zelko_test::model_file("ZELKO_FIXTURES_DIR", "llm-bpe.gguf");
    if (!other.empty()) {
        ASSERT_EQ(create(other.c_str(), nullptr, nullptr), ZELKO_SUCCESS);
        ASSERT_EQ(llm->get_model_info(llm->self, &info), ZELKO_SUCCESS);
        EXPECT_NE(info.vocab_size, 512) << "the second create did not replace the model";
    }
    // The instance goes first, then the package that made it, and the library closes last when the
    // scope ends.
    llm->destroy(llm->self);
    package->destroy(package->self);
}
