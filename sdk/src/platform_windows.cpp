/*
 * Implements the platform layer with the wide-character Windows API, and is empty elsewhere.
 * Loading, listing and status checks pass their paths through long_path_form, so that paths beyond
 * MAX_PATH work. Loading and listing throw on failure, while the lookups return null, an empty
 * path or -1. The plug-in path is read and written through the C runtime's environment, which both
 * functions must keep using to see the same value.
 */
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform.h"

namespace zelko {

namespace platform {

namespace {

// Wide copy of kPluginPathVariable; the two must name the same variable.
constexpr const wchar_t* kPluginPathVariableW = L"ZELKO_PLUGIN_PATH";

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | APPLICATION_DIR | USER_DIRS | SYSTEM32: a plug-in's dependencies are
// found beside it, beside the application, in added folders or in System32, never through PATH.
constexpr DWORD kPluginLoadFlags = 0xF00;

}  // namespace

}  // namespace platform

namespace {

// The longest path Windows handles, in UTF-16 code units, with its terminating null.
constexpr std::size_t kLongestPath = 32768;

}  // namespace

namespace platform {

std::filesystem::path long_path_form(const std::filesystem::path& path) {
    // MAX_PATH is 260, so a path of 247 units stays as it is and one of 248 gets the prefix.
    // Relative paths are returned unchanged because the prefix is valid only on absolute ones.
    const std::wstring& text = path.native();
    // Directories stop at MAX_PATH - 12 characters (room for an 8.3 file name) without the prefix.
    if (text.size() < MAX_PATH - 12 || text.starts_with(L"\\\\?\\") || !path.is_absolute()) return path;
    // The prefix turns off the system's own clean-up of the path: separators and dot segments go first.
    std::wstring clean = path.lexically_normal().make_preferred().native();
    // A network path swaps its two leading backslashes for the UNC form: \\server\share becomes
    // \\?\UNC\server\share.
    if (clean.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + clean.substr(2));
    return std::filesystem::path(L"\\\\?\\" + clean);
}

std::vector<std::filesystem::path> list_directory(const std::filesystem::path& root) {
    WIN32_FIND_DATAW found{};
    // The root is made absolute first, since a long relative one would get no prefix. The wildcard
    // is added last, so that the path clean-up never sees it.
    const std::filesystem::path pattern = long_path_form(std::filesystem::absolute(root)) / L"*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        throw std::filesystem::filesystem_error("directory iterator cannot open directory", root,
                                                std::error_code(static_cast<int>(error), std::system_category()));
    }
    std::vector<std::filesystem::path> entries;
    // The opening call has already filled in the first entry, so it is handled before the next one
    // is fetched.
    do {
        const std::wstring_view name = found.cFileName;
        // Entries are built on the root as the caller gave it, so they don't show the absolute or
        // prefixed form used for the search.
        if (name != L"." && name != L"..") entries.push_back(root / std::wstring(name));
    } while (::FindNextFileW(search, &found));
    // Read before the search is closed, because FindClose may overwrite the error code.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    // A normal end is also reported as an error code. Any other code means the listing broke off,
    // and the partial result is dropped.
    if (error != ERROR_NO_MORE_FILES) {
        throw std::filesystem::filesystem_error("directory iterator cannot read directory", root,
                                                std::error_code(static_cast<int>(error), std::system_category()));
    }
    return entries;
}

std::filesystem::file_status file_status(const std::filesystem::path& path, std::error_code& ec) {
    using std::filesystem::file_type;
    ec.clear();
    const DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // These codes mean that nothing is there, so the caller gets not_found. Other errors, such
        // as denied access, give none with the system's code, as the path may well exist.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return std::filesystem::file_status(file_type::not_found);
        }
        ec = std::error_code(static_cast<int>(error), std::system_category());
        return std::filesystem::file_status(file_type::none);
    }
    // Only two types are told apart: whatever is not a directory is reported as a regular file.
    return std::filesystem::file_status((attributes & FILE_ATTRIBUTE_DIRECTORY) ? file_type::directory : file_type::regular);
}

ModuleHandle load_library(const std::filesystem::path& absolute_path) {
    // The search flags need a full path, because the plug-in's own folder is taken from it.
    HMODULE module = ::LoadLibraryExW(long_path_form(absolute_path).c_str(), nullptr, kPluginLoadFlags);
    if (module == nullptr) {
        throw std::runtime_error("LoadLibraryExW failed: " + std::to_string(::GetLastError()));
    }
    return reinterpret_cast<ModuleHandle>(module);
}

void* find_symbol(ModuleHandle module, const char* name) noexcept {
    if (module == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void free_library(ModuleHandle module) noexcept {
    if (module != nullptr) ::FreeLibrary(static_cast<HMODULE>(module));
}

std::filesystem::path plugin_path_from_environment() {
    size_t needed = 0;
    // The first call only asks for the size, which includes the terminating null and is 0 when the
    // variable is unset. If the value outgrows the buffer before the second call, that call fails
    // and the result is empty.
    if (_wgetenv_s(&needed, nullptr, 0, kPluginPathVariableW) != 0 || needed == 0) return {};
    std::vector<wchar_t> buffer(needed, L'\0');
    if (_wgetenv_s(&needed, buffer.data(), buffer.size(), kPluginPathVariableW) != 0) return {};
    return std::filesystem::path(std::wstring(buffer.data()));
}

// An empty value removes the variable, which the reader then sees as unset.
void set_plugin_path_environment(const std::filesystem::path& value) {
    _wputenv_s(kPluginPathVariableW, value.c_str());
}

void set_console_output_utf8() noexcept { ::SetConsoleOutputCP(65001); }

}  // namespace platform

std::filesystem::path module_directory() {
    HMODULE self = nullptr;
    // The flags make the second argument an address inside this library instead of a name, and
    // leave the reference count alone, so the handle must not be freed.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&module_directory), &self)) {
        return {};
    }
    // The path may be longer than MAX_PATH (up to 32767 characters): a name that fills the buffer was
    // truncated, so the buffer grows until the whole name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
        if (buffer.size() >= kLongestPath) return {};
        // The size doubles from 260 to 16640 and is then capped at 32768. The test above ends the
        // loop if even that is too small.
        buffer.resize(std::min<std::size_t>(buffer.size() * 2, kLongestPath));
    }
}

std::int64_t resident_set_bytes() noexcept {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) return -1;
    return static_cast<std::int64_t>(counters.WorkingSetSize);
}

}  // namespace zelko

#endif  // _WIN32
