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

#include <stdexcept>
#include <string>
#include <vector>

#include "platform.h"

namespace zelko {

namespace platform {

namespace {

constexpr const wchar_t* kPluginPathVariableW = L"ZELKO_PLUGIN_PATH";

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | APPLICATION_DIR | USER_DIRS | SYSTEM32: a plug-in's dependencies are
// found beside it, beside the application, in added folders or in System32, never through PATH.
constexpr DWORD kPluginLoadFlags = 0xF00;

}  // namespace

ModuleHandle load_library(const std::filesystem::path& absolute_path) {
    HMODULE module = ::LoadLibraryExW(absolute_path.c_str(), nullptr, kPluginLoadFlags);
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
    if (_wgetenv_s(&needed, nullptr, 0, kPluginPathVariableW) != 0 || needed == 0) return {};
    std::vector<wchar_t> buffer(needed, L'\0');
    if (_wgetenv_s(&needed, buffer.data(), buffer.size(), kPluginPathVariableW) != 0) return {};
    return std::filesystem::path(std::wstring(buffer.data()));
}

void set_plugin_path_environment(const std::filesystem::path& value) {
    _wputenv_s(kPluginPathVariableW, value.c_str());
}

void set_console_output_utf8() noexcept { ::SetConsoleOutputCP(65001); }

}  // namespace platform

std::filesystem::path module_directory() {
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&module_directory), &self)) {
        return {};
    }
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(self, buffer, MAX_PATH);
    // A truncated name would name the wrong folder.
    if (length == 0 || length >= MAX_PATH) return {};
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

std::int64_t resident_set_bytes() noexcept {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) return -1;
    return static_cast<std::int64_t>(counters.WorkingSetSize);
}

}  // namespace zelko

#endif  // _WIN32
