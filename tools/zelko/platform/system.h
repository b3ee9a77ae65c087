// The program's system-specific parts: signals, the heap's return of memory, and running another program
// (llama-bench) for its output.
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

// The server's heap after large requests (a prompt of megabytes, its tokens, the parsed body): blocks of
// a megabyte or more come from the system and go back to it when freed (glibc's sliding threshold would
// keep them in the heap after the first large request), and return_free_memory gives the free pages left
// inside the heaps back. Nothing where the C library has no such controls.
void map_large_blocks();
void return_free_memory();

// Runs command[0], found on PATH, with the other items as its arguments, without any shell (a model
// path is never parsed as command text); appends its standard output to `output`. True when it ran
// and exited with status 0.
bool run_capture(const std::vector<std::string>& command, std::string& output);

}  // namespace zelko::cli
