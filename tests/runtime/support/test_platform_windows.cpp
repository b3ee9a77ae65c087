/*
 * Implements the zt::sys calls with the wide-character Win32 functions, so paths and values
 * outside the ANSI code page survive. Module handles travel as void*, and a successful
 * open_library needs a matching close_library. The two lookups by GetModuleHandleExW leave
 * reference counts alone.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "test_platform.h"

namespace zt::sys {

namespace {

// Widens char by char, which is right for ASCII only; that is enough for variable names but not
// for values.
std::wstring wide(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

}  // namespace

const std::string_view kLibrarySuffix = ".dll";

// The C runtime keeps its own copy of the environment (which _wgetenv reads) and passes changes on
// to the process block; _wputenv_s with an empty value would remove the variable, so the empty value
// is written to both by hand.
void set_env(const char* name, const std::filesystem::path& value) {
    const std::wstring key = wide(name);
    if (value.empty()) {
        ::_wputenv_s(key.c_str(), L"");
        ::SetEnvironmentVariableW(key.c_str(), L"");
        return;
    }
    ::_wputenv_s(key.c_str(), value.c_str());
}

void unset_env(const char* name) {
    const std::wstring key = wide(name);
    ::_wputenv_s(key.c_str(), L"");
    ::SetEnvironmentVariableW(key.c_str(), nullptr);
}

std::filesystem::path get_env(const char* name, bool* present) {
    const std::wstring key = wide(name);
    // With no buffer the call returns the size including the terminator, and the second call
    // returns the length without it: "abc" gives 4, then 3.
    const DWORD needed = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    // Zero alone does not prove the variable is missing, so the error code decides. It has to be
    // read before another system call can change it.
    if (present != nullptr) *present = needed != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (needed == 0) return {};
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(key.c_str(), buffer.data(), needed);
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

void* open_library(const std::filesystem::path& path, std::string* error) {
    // These flags search the library's own folder for its dependencies and leave out the current
    // directory and PATH. Windows requires a full path with the first flag.
    HMODULE library = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr && error != nullptr) *error = "LoadLibraryExW failed: " + std::to_string(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

void* program_symbol(const char* name) {
    // A null name means the program's own executable, so exports of loaded DLLs are not found
    // here.
    return reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), name));
}

bool library_loaded(const std::filesystem::path& path) {
    HMODULE module = nullptr;
    // Looks only at modules already in the process; the reference count stays as it is.
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &module) && module;
}

std::filesystem::path module_file(const void* address) {
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the second argument an address inside the module instead of a name.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length is complete. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace zt::sys
