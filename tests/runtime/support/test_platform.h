// The few operating-system calls the runtime tests make themselves (loading a library the way an
// application would, the environment, the process id). test_platform_posix.cpp and
// test_platform_windows.cpp implement them; exactly one is compiled.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zt::sys {

// ".so" or ".dll".
extern const std::string_view kLibrarySuffix;

// `stem` with the shared-library suffix of this system ("zelko_plugin" -> "zelko_plugin.so").
inline std::string library_name(std::string_view stem) { return std::string(stem) + std::string(kLibrarySuffix); }

// A path as UTF-8 text and back, the form the C interface and the log use on every system.
inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
inline std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Sets (empty value included) or removes an environment variable; the value goes to the system
// unchanged in its characters (UTF-16 on Windows).
void set_env(const char* name, const std::filesystem::path& value);
void unset_env(const char* name);
// The variable's value; `present` tells an empty value from a missing one.
std::filesystem::path get_env(const char* name, bool* present = nullptr);

int process_id();

// The system loader, as an application would call it. Null on failure, with the system's text in `error`.
void* open_library(const std::filesystem::path& path, std::string* error = nullptr);
void* library_symbol(void* library, const char* name);
void close_library(void* library);
// True while the loader holds the library at `path` (checked without loading it).
bool library_loaded(const std::filesystem::path& path);
// A symbol that the running program itself exports (on POSIX: any global symbol of the process).
void* program_symbol(const char* name);
// The file of the library or program that holds `address`; empty when the system does not say.
std::filesystem::path module_file(const void* address);

}  // namespace zt::sys
