// A log sink for test processes: every line the runtime and the plug-in write is kept, split into its
// parts, for tests to clear and search.
#pragma once

#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace zelko_test {

struct LogLine {
    zelko_LogLevel level;
    std::string line;     // as the sink received it
    std::string message;  // the part after "] "
    std::string function; // the function named in the "[file:line:function]" head
};

struct Logs {
    // The sink to give zelko_set_log; callable from any thread.
    static void sink(zelko_LogLevel level, const char* line);
    static void clear();
    static std::vector<LogLine> all();
    // Lines whose message equals `message` exactly.
    static int count_exact(const std::string& message);
    static bool has_exact(const std::string& message) { return count_exact(message) > 0; }
    // Lines whose message starts with `prefix`.
    static std::vector<LogLine> with_prefix(const std::string& prefix);
    static int count_prefix(const std::string& prefix) { return static_cast<int>(with_prefix(prefix).size()); }
    // The plug-in's own lines ("llama_cpp..."), one per line with their level, for failure messages.
    static std::string dump();
};

// Collects the pieces a generation streams. As the callback of a generate call (with the collector as
// user data), it answers false on piece number `stop_after` (1-based) and true otherwise.
struct ChunkCollector {
    std::vector<std::string> chunks;
    int stop_after = -1;

    static bool on_token(const char* piece, void* user_data);
    std::string joined() const;
};

}  // namespace zelko_test
