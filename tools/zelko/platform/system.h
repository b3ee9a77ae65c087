// The program's system-specific parts: signals, and running another program (llama-bench) for its output.
// system_posix.cpp and system_windows.cpp implement them; exactly one is compiled.
#pragma once

#include <string>
#include <vector>

namespace zelko::cli {

// Ctrl-C handling of the subcommands: the first SIGINT asks the current generation to stop (the
// streaming callback answers false).
void install_interrupt_handler();
bool interrupt_requested();
void clear_interrupt();

// Calls `on_stop(signal)` on Ctrl-C and on a termination request, and keeps a client that hangs up on a
// socket from ending the process (the server).
void install_stop_handlers(void (*on_stop)(int));

// Runs command[0], found on PATH, with the other items as its arguments, without any shell (a model
// path is never parsed as command text); appends its standard output to `output`. True when it ran
// and exited with status 0.
bool run_capture(const std::vector<std::string>& command, std::string& output);

}  // namespace zelko::cli
