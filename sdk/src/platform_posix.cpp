/*
 * Implements the platform layer with dlopen, the C environment functions and /proc, and is empty
 * on Windows. Plug-in modules pass from load_library through find_symbol to free_library as opaque
 * pointers. Loading and listing report failure by throwing, while the lookups return null, an
 * empty path or -1. The functions share no state of their own; the plug-in path lives in the
 * process environment.
 */
#ifndef _WIN32

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform.h"

namespace zelko {

namespace platform {

// RTLD_NOW resolves every undefined function at load time, so a plug-in with a missing one fails
// here, with a reason, and not at its first call.
ModuleHandle load_library(const std::filesystem::path& absolute_path) {
    // RTLD_LOCAL keeps one plug-in's symbols from resolving another's.
    void* module = ::dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // Reading dlerror also clears it, so the text is fetched once and kept; a second call
        // would give null.
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("dlopen failed: ") + (reason ? reason : "unknown error"));
    }
    return module;
}

void* find_symbol(ModuleHandle module, const char* name) noexcept {
    if (module == nullptr || name == nullptr) return nullptr;
    return ::dlsym(module, name);
}

void free_library(ModuleHandle module) noexcept {
    if (module != nullptr) ::dlclose(module);
}

std::filesystem::path long_path_form(const std::filesystem::path& path) { return path; }

std::vector<std::filesystem::path> list_directory(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> entries;
    // The iterator skips the dot entries itself and throws filesystem_error if the folder can't be
    // opened.
    for (std::filesystem::directory_iterator it(root), end; it != end; ++it) entries.push_back(it->path());
    return entries;
}

std::filesystem::file_status file_status(const std::filesystem::path& path, std::error_code& ec) {
    return std::filesystem::status(path, ec);
}

std::filesystem::path plugin_path_from_environment() {
    const char* value = std::getenv(kPluginPathVariable);
    // An empty value counts as unset, so setting an empty path has the same effect as having none.
    if (value == nullptr || *value == '\0') return {};
    return std::filesystem::path(value);
}

void set_plugin_path_environment(const std::filesystem::path& value) {
    ::setenv(kPluginPathVariable, value.c_str(), 1);
}

void set_console_output_utf8() noexcept {}

}  // namespace platform

std::filesystem::path module_directory() {
    Dl_info info{};
    // Any function of this library locates its file; the application's executable is not wanted.
    if (::dladdr(reinterpret_cast<const void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr ||
        *info.dli_fname == '\0') {
        return {};
    }
    std::error_code ec;
    // The loader may report a relative name, which is resolved against the current folder. If that
    // fails, the name is used as reported.
    std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) file = info.dli_fname;
    return file.parent_path();
}

std::int64_t resident_set_bytes() noexcept {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    unsigned long long total_pages = 0;
    unsigned long long resident_pages = 0;
    // The first field is read only to reach the second, the resident page count.
    const int fields = std::fscanf(statm, "%llu %llu", &total_pages, &resident_pages);
    std::fclose(statm);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (fields != 2 || page_size <= 0) return -1;
    // Pages become bytes: 2560 pages of 4096 bytes give 10485760.
    return static_cast<std::int64_t>(resident_pages * static_cast<unsigned long long>(page_size));
}

}  // namespace zelko

#endif  // !_WIN32
