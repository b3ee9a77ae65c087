#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <csignal>

#include "system.h"

namespace zelko::cli {

namespace {

std::atomic<bool> g_interrupted{false};

// The C runtime calls this on a thread of its own and resets the handler after each signal.
void on_sigint(int) {
    g_interrupted = true;
    std::signal(SIGINT, on_sigint);
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument quoted so that the child's C runtime splits it back unchanged (backslashes double only
// in front of a quote or the closing quote).
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The program file on PATH only: CreateProcessW's own search would look in the current folder first.
std::wstring find_on_path(const std::wstring& name) {
    const DWORD path_size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (path_size == 0) return {};
    std::wstring path(path_size, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), path_size));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                           found.data(), nullptr);
        if (length == 0) return {};
        if (length < found.size()) {
            found.resize(length);
            return found;
        }
        found.resize(length);
    }
}

}  // namespace

void install_interrupt_handler() { std::signal(SIGINT, on_sigint); }

bool interrupt_requested() { return g_interrupted.load(); }

void clear_interrupt() { g_interrupted = false; }

// Windows has no SIGPIPE: a closed socket only fails the send. The C runtime resets a handler after each
// signal; a stop needs only the first.
void install_stop_handlers(void (*on_stop)(int)) {
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
}

// The C runtime's heap gives large blocks back by itself.
void map_large_blocks() {}
void return_free_memory() {}

bool run_capture(const std::vector<std::string>& command, std::string& output) {
    if (command.empty()) return false;
    const std::wstring program = find_on_path(wide(command[0]));
    if (program.empty()) return false;
    std::wstring line = quoted(program);
    for (std::size_t i = 1; i < command.size(); ++i) line += L" " + quoted(wide(command[i]));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::CloseHandle(write_end);
    if (!started) {
        ::CloseHandle(read_end);
        return false;
    }
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) output.append(buffer, n);
    ::CloseHandle(read_end);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return status == 0;
}

}  // namespace zelko::cli
