/*
 * Keeps Ctrl-C as one process-wide flag that a signal handler sets and ordinary code polls and
 * clears, adjusts glibc's heap, and captures a child program's output through a pipe. Both
 * installers claim SIGINT, so the later call decides whether the flag or `on_stop` hears it.
 */
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <csignal>

#include "system.h"

namespace zelko::cli {

namespace {

std::atomic<bool> g_interrupted{false};

void on_sigint(int) { g_interrupted = true; }

}  // namespace

void install_interrupt_handler() {
    // Zeroed flags mean no SA_RESTART: a blocking read that Ctrl-C interrupts fails with EINTR
    // instead of resuming.
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool interrupt_requested() { return g_interrupted.load(); }

void clear_interrupt() { g_interrupted = false; }

void install_stop_handlers(void (*on_stop)(int)) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server
}

void map_large_blocks() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

bool run_capture(const std::vector<std::string>& command, std::string& output) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        for (const auto& part : command) args.push_back(const_cast<char*>(part.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 makes the parent return false.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see end of file.
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe could not
    // exit.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zelko::cli
