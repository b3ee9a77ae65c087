// What only Windows does: the loader's error numbers, where a plug-in's own dependencies are searched,
// UTF-8 paths handed to a UTF-16 system, the runtime's own folder behind long and non-ASCII paths, and
// the working set as resident memory. Run under Wine by the Windows build.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "harness.h"

#ifndef ZT_WINDOWS_LIBRARY_DIR
#error "ZT_WINDOWS_LIBRARY_DIR must name the folder of zt_dependency.dll and the dependent plug-in"
#endif
#ifndef ZT_RUNTIME_DLL
#error "ZT_RUNTIME_DLL must name the built zelko.dll"
#endif

namespace {

using namespace zt;
using Ids = std::vector<std::string>;

const fs::path kLibraryDir = ZT_WINDOWS_LIBRARY_DIR;

std::vector<std::string> plugin_ids() {
    zelko_GetPluginListOutput out{};
    EXPECT_EQ(zelko_get_plugin_list(&out), ZELKO_SUCCESS) << last_error();
    std::vector<std::string> ids(out.plugin_ids, out.plugin_ids + out.plugin_count);
    zelko_free(out.plugin_ids);
    return ids;
}

// The reason the runtime logged for refusing `candidate`.
std::string rejection(const fs::path& candidate) {
    const std::string prefix = "plugin " + sys::utf8(candidate) + " rejected: ";
    for (const auto& line : log_lines())
        if (line.level == ZELKO_LOG_ERROR && line.message.rfind(prefix, 0) == 0) return line.message.substr(prefix.size());
    return "<not rejected>";
}

// Puts the plug-in that imports from zt_dependency.dll at <folder>/zelko_plugin.dll.
fs::path add_dependent_plugin(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(kLibraryDir / "zt_dependent_plugin.dll", folder / "zelko_plugin.dll");
    return folder / "zelko_plugin.dll";
}

// Puts back the current folder and PATH that a test changes.
class SavedProcessState {
public:
    SavedProcessState() : folder_(fs::current_path()), path_(sys::get_env("PATH")) {}
    ~SavedProcessState() {
        std::error_code ignored;
        fs::current_path(folder_, ignored);
        sys::set_env("PATH", path_);
    }

private:
    fs::path folder_;
    fs::path path_;
};

class WindowsLoader : public RuntimeTest {};

// The loader's own error numbers reach the log: 193 (ERROR_BAD_EXE_FORMAT) for a file that is no
// library, 126 (ERROR_MOD_NOT_FOUND) for a library whose dependency cannot be found.
TEST_F(WindowsLoader, RejectionsCarryTheSystemErrorNumber) {
    PluginRoot root;
    const fs::path garbage = root.add_text_file(fs::path("garbage") / "zelko_plugin.dll", "this is not a library\n");
    const fs::path dependent = add_dependent_plugin(root.path() / "dependent");
    root.add_folder_plugin("fake", "alpha");
    start(root);
    EXPECT_EQ(plugin_ids(), Ids{"alpha"});
    EXPECT_EQ(rejection(garbage), "LoadLibraryExW failed: 193") << dump_log();
    EXPECT_EQ(rejection(dependent), "LoadLibraryExW failed: 126") << dump_log();
}

// A dependency is found beside the plug-in (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR), never through the
// current folder or PATH: whatever folder the user stands in must not supply code.
TEST_F(WindowsLoader, DependenciesResolveBesideThePluginOnly) {
    PluginRoot elsewhere;
    const fs::path side = elsewhere.add_folder("side");
    fs::copy_file(kLibraryDir / "zt_dependency.dll", side / "zt_dependency.dll");

    enum class Place { CurrentFolder, Path, BesidePlugin };
    struct Row {
        const char* what;
        Place place;
        bool found;
    };
    const Row rows[] = {
        {"only in the current folder", Place::CurrentFolder, false},
        {"only on PATH", Place::Path, false},
        {"beside the plug-in", Place::BesidePlugin, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SavedProcessState saved;
        PluginRoot root;
        const fs::path plugin = add_dependent_plugin(root.path() / "dependent");
        switch (row.place) {
            case Place::CurrentFolder: fs::current_path(side); break;
            case Place::Path: sys::set_env("PATH", side.native() + L";" + sys::get_env("PATH").native()); break;
            case Place::BesidePlugin: fs::copy_file(side / "zt_dependency.dll", plugin.parent_path() / "zt_dependency.dll"); break;
        }
        clear_log();
        start(root);
        EXPECT_EQ(plugin_ids(), row.found ? Ids{"needs_dependency"} : Ids{}) << dump_log();
        if (!row.found) {
            EXPECT_EQ(rejection(plugin), "LoadLibraryExW failed: 126") << dump_log();
        }
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
    }
}

// ---- UTF-8 in, UTF-16 to the system ------------------------------------------------------------------

class WindowsPaths : public RuntimeTest {};

// A plug-in folder under a non-ASCII path, named in ZELKO_PLUGIN_PATH, is scanned and loaded, the log
// names it in UTF-8, and a non-ASCII model path reaches the plug-in byte for byte.
TEST_F(WindowsPaths, NonAsciiPluginFolderAndModelPath) {
    PluginRoot scratch;
    const std::string tail = "\xd0\xbc\xd0\xbe\xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb8/\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac";  // модели/ü 日本
    const fs::path folder = scratch.path() / sys::from_utf8(tail);
    fs::create_directories(folder / "alpha");
    fs::copy_file(fake_library("fake"), folder / "alpha" / "zelko_plugin.dll");
    sys::set_env("ZELKO_PLUGIN_PATH", folder);
    ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << last_error();
    EXPECT_EQ(plugin_ids(), Ids{"alpha"}) << dump_log();
    EXPECT_EQ(logged(ZELKO_LOG_TRACE, "loading plugin candidate " + sys::utf8(folder / "alpha" / "zelko_plugin.dll")).size(), 1u)
        << dump_log();

    const std::string model = sys::utf8(folder / "model.gguf");
    const zelko_LlmCreateInput in = llm_input("alpha", model.c_str());
    zelko_LLM* llm = nullptr;
    ASSERT_EQ(zelko_llm_create(&in, &llm), ZELKO_SUCCESS) << last_error();
    llms_.push_back(llm);
    const auto creates = calls_of("llm.create");
    ASSERT_EQ(creates.size(), 1u);
    ASSERT_EQ(creates[0].input, &in);
    EXPECT_EQ(std::string(in.model_path), model);
}

// The C runtime's own file functions stop at MAX_PATH; a path that starts with \\?\ reaches the whole tree.
void remove_long_tree(const fs::path& top) {
    std::error_code ignored;
    fs::remove_all(L"\\\\?\\" + fs::absolute(top).make_preferred().native(), ignored);
}

// With no ZELKO_PLUGIN_PATH the runtime scans its own folder, found from its own module, not from the
// program's: here a copy of zelko.dll in a folder whose path is non-ASCII and longer than MAX_PATH (260)
// characters, loaded by this program from its own folder elsewhere.

TEST_F(WindowsPaths, RuntimeFolderBehindALongNonAsciiPath) {
    PluginRoot scratch;
    const fs::path top = scratch.path() / sys::from_utf8("\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac");  // ü 日本
    fs::path folder = top;
    while (folder.native().size() <= 300) folder /= L"long-folder-name-part";
    fs::create_directories(folder / "alpha");
    struct Cleanup {
        fs::path top;
        ~Cleanup() { remove_long_tree(top); }
    } cleanup{top};
    ASSERT_GT(folder.native().size(), static_cast<size_t>(MAX_PATH));
    fs::copy_file(ZT_RUNTIME_DLL, folder / "zelko_relocated.dll");
    fs::copy_file(fake_library("fake"), folder / "alpha" / "zelko_plugin.dll");

    HMODULE runtime = ::LoadLibraryExW((folder / "zelko_relocated.dll").c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(runtime, nullptr) << "LoadLibraryExW failed: " << ::GetLastError();
    void* library = reinterpret_cast<void*>(runtime);
    auto init = reinterpret_cast<int (*)()>(sys::library_symbol(library, "zelko_init"));
    auto deinit = reinterpret_cast<int (*)()>(sys::library_symbol(library, "zelko_deinit"));
    auto list = reinterpret_cast<int (*)(zelko_GetPluginListOutput*)>(sys::library_symbol(library, "zelko_get_plugin_list"));
    auto release = reinterpret_cast<void (*)(void*)>(sys::library_symbol(library, "zelko_free"));
    auto error = reinterpret_cast<const char* (*)()>(sys::library_symbol(library, "zelko_last_error_message"));
    ASSERT_TRUE(init && deinit && list && release && error);

    sys::unset_env("ZELKO_PLUGIN_PATH");
    ASSERT_EQ(init(), ZELKO_SUCCESS) << error();
    EXPECT_EQ(sys::get_env("ZELKO_PLUGIN_PATH"), folder) << "the published plug-in root is the copy's folder";
    zelko_GetPluginListOutput out{};
    ASSERT_EQ(list(&out), ZELKO_SUCCESS) << error();
    const Ids ids(out.plugin_ids, out.plugin_ids + out.plugin_count);
    release(out.plugin_ids);
    EXPECT_EQ(ids, Ids{"alpha"});
    EXPECT_EQ(deinit(), ZELKO_SUCCESS);
    ::FreeLibrary(runtime);
}

// ---- Resident memory -----------------------------------------------------------------------------

class WindowsMemory : public RuntimeTest {};

// resident_bytes is the process's working set: compared with the system's own figure read just before
// and after, within the growth of a few pages.
TEST_F(WindowsMemory, ResidentBytesIsTheWorkingSet) {
    PluginRoot root;
    root.add_folder_plugin("fake", "alpha");
    start(root);
    zelko_LLM* llm = open_llm("alpha");
    ASSERT_NE(llm, nullptr);
    auto working_set = [] {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        EXPECT_TRUE(::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters));
        return static_cast<int64_t>(counters.WorkingSetSize);
    };
    const int64_t before = working_set();
    zelko_LlmRuntimeStats stats{};
    ASSERT_EQ(zelko_llm_get_runtime_stats(llm, &stats), ZELKO_SUCCESS) << last_error();
    const int64_t after = working_set();
    EXPECT_GT(stats.resident_bytes, 1 << 20) << "a running test program holds more than a megabyte";
    EXPECT_GE(stats.resident_bytes, std::min(before, after) - (1 << 20));
    EXPECT_LE(stats.resident_bytes, std::max(before, after) + (1 << 20));
}

}  // namespace
