// Every operating-system call of the runtime goes through this unit: loading plug-in libraries, finding
// the runtime's own folder, the process's resident memory, the plug-in path variable and the console.
// platform_posix.cpp and platform_windows.cpp implement it; exactly one of them is compiled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelko {

namespace platform {

#ifdef _WIN32
inline constexpr std::string_view kPluginFileName = "zelko_plugin.dll";
inline constexpr std::string_view kPluginExtension = ".dll";
#else
inline constexpr std::string_view kPluginFileName = "zelko_plugin.so";
inline constexpr std::string_view kPluginExtension = ".so";
#endif
// A root file is a candidate when its name starts with this and ends with kPluginExtension.
inline constexpr std::string_view kPluginFilePrefix = "zelko_plugin_";
inline constexpr const char* kPluginPathVariable = "ZELKO_PLUGIN_PATH";

using ModuleHandle = void*;

// Loads the library at an absolute path; its own dependencies resolve beside it. Throws std::runtime_error
// whose text names the system's reason ("dlopen failed: ..." / "LoadLibraryExW failed: <code>").
ModuleHandle load_library(const std::filesystem::path& absolute_path);
// Null when the module is null or has no such export.
void* find_symbol(ModuleHandle module, const char* name) noexcept;
void free_library(ModuleHandle module) noexcept;

// `path` in the form that the system's file functions accept at any length: on Windows an absolute
// path too long for MAX_PATH gets the "\\?\" prefix (shorter ones stay as they are); elsewhere unchanged.
std::filesystem::path long_path_form(const std::filesystem::path& path);

// The entries of the folder `root` (as root / name, without "." and ".."), in the system's order. Throws
// std::filesystem::filesystem_error when the folder cannot be listed. On Windows this does not go through
// the C runtime's directory functions, which list the current folder instead of one beyond MAX_PATH.
std::vector<std::filesystem::path> list_directory(const std::filesystem::path& root);

// What std::filesystem::status(path, ec) says, also for paths beyond MAX_PATH on Windows (where the C
// runtime's stat stops short of them).
std::filesystem::file_status file_status(const std::filesystem::path& path, std::error_code& ec);

// Value of ZELKO_PLUGIN_PATH; empty when unset or empty.
std::filesystem::path plugin_path_from_environment();
// Sets ZELKO_PLUGIN_PATH for the whole process.
void set_plugin_path_environment(const std::filesystem::path& value);

// Lets a console show the UTF-8 log lines; no-op where the console already speaks UTF-8.
void set_console_output_utf8() noexcept;

inline std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace platform

// Folder holding the runtime library file itself (not the application's); empty if it cannot be found.
std::filesystem::path module_directory();
// The process's current resident memory in bytes, or -1 when the system does not report it.
std::int64_t resident_set_bytes() noexcept;

}  // namespace zelko
