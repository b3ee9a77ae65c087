/*
 * Splits each incoming log line into a message and a function name and appends it to one
 * process-wide list. Queries copy that list under the same mutex and search their own snapshot, so
 * other threads may keep logging meanwhile. Streamed pieces are gathered apart from this, by a
 * callback that finds its collector through the user-data pointer and takes no lock.
 */
#include "log_capture.h"

#include <mutex>
#include <sstream>

namespace zelko_test {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;

}  // namespace

void Logs::sink(zelko_LogLevel level, const char* line) {
    LogLine entry{level, line != nullptr ? line : "", "", ""};
    const auto close = entry.line.find("] ");
    if (!entry.line.empty() && entry.line.front() == '[' && close != std::string::npos) {
        entry.message = entry.line.substr(close + 2);
        const std::string location = entry.line.substr(1, close - 1);
        // The last colon splits off the function: "[a.cpp:12:run] ready" gives location
        // "a.cpp:12:run", function "run" and message "ready".
        const auto colon = location.rfind(':');
        if (colon != std::string::npos) entry.function = location.substr(colon + 1);
    } else {
        entry.message = entry.line;
    }
    // Parsing is done by now, so the lock covers just the append.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(std::move(entry));
}

void Logs::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

std::vector<LogLine> Logs::all() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

int Logs::count_exact(const std::string& message) {
    int n = 0;
    for (const auto& line : all()) n += line.message == message ? 1 : 0;
    return n;
}

std::vector<LogLine> Logs::with_prefix(const std::string& prefix) {
    std::vector<LogLine> found;
    for (const auto& line : all()) {
        if (line.message.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

std::string Logs::dump() {
    std::ostringstream out;
    for (const auto& line : all()) {
        if (line.message.rfind("llama_cpp", 0) == 0) out << "  [" << line.level << "] " << line.line << "\n";
    }
    return out.str();
}

bool ChunkCollector::on_token(const char* piece, void* user_data) {
    auto* self = static_cast<ChunkCollector*>(user_data);
    self->chunks.emplace_back(piece != nullptr ? piece : "");
    // The piece is stored before the comparison, so the one that stops generation is kept too; the
    // default of -1 never matches a size.
    return static_cast<int>(self->chunks.size()) != self->stop_after;
}

std::string ChunkCollector::joined() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
}

}  // namespace zelko_test
