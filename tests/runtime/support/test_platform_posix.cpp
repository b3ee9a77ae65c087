/*
 * Implements the zt::sys calls with the POSIX environment functions and the dynamic loader. A
 * successful open_library holds a reference until close_library, while library_loaded returns the
 * one it takes.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "test_platform.h"

namespace zt::sys {

const std::string_view kLibrarySuffix = ".so";

void set_env(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

std::filesystem::path get_env(const char* name, bool* present) {
    const char* value = std::getenv(name);
    if (present != nullptr) *present = value != nullptr;
    return value ? std::filesystem::path(value) : std::filesystem::path();
}

int process_id() { return static_cast<int>(::getpid()); }

void* open_library(const std::filesystem::path& path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols out of the search in program_symbol.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr) {
        const char* reason = ::dlerror();
        *error = reason ? reason : "unknown error";
    }
    return library;
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

void close_library(void* library) { ::dlclose(library); }

void* program_symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

bool library_loaded(const std::filesystem::path& path) {
    // RTLD_NOLOAD yields a handle only for a library already loaded, but still adds a reference,
    // so it must be closed again.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

std::filesystem::path module_file(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace zt::sys
