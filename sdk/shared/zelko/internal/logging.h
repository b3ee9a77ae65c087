// The logging front end shared by the runtime and every plug-in built with this tree.
//
// ZELKO_LOG(level, "format {}", args...) tests the level first (a filtered statement costs one integer
// comparison), then formats "[file:line:function] message" and hands it to the sink in `zelko_log`.
// Format strings are checked at compile time. Arguments are shown as: C strings as text (null as
// "nullptr"), strings as text, pointers in {fmt} form ("0x..."; null as "nullptr"), integers in decimal.
// Nothing thrown while formatting or by the sink escapes: the line is dropped instead, because log
// statements run outside any call shield (C entry points, llama.cpp worker threads).
//
// The sink is the application's code and may call back into the interface, so it is never called with
// one of our locks held: code that takes a lock declares a `HoldLines` first, and the lines its thread
// logs meanwhile are delivered once the outermost one ends (after the lock is released). A line logged
// by a thread that is already inside the sink is dropped, so a sink that logs through the interface
// cannot recurse without end.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelko/common.h"

#ifndef ZELKO_SOURCE_ROOT
#define ZELKO_SOURCE_ROOT ""
#endif

namespace zelko::logging {

// File name as shown in a line: the part after the source root's "sdk" folder and one separator, or the
// full path when the root does not occur in it.
inline std::string_view shown_file(std::string_view path) {
    constexpr std::string_view root = ZELKO_SOURCE_ROOT;
    if (root.empty()) return path;
    const auto at = path.find(root);
    if (at == std::string_view::npos) return path;
    auto rest = path.substr(at + root.size());
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return rest;
}

inline std::string printable(const char* text) { return text ? std::string(text) : std::string("nullptr"); }
inline std::string printable(char* text) { return printable(static_cast<const char*>(text)); }
inline std::string printable(const std::string& text) { return text; }
inline std::string printable(std::string_view text) { return std::string(text); }

template <typename T>
std::string printable(const T& value) {
    if constexpr (std::is_pointer_v<T>) {
        if (value == nullptr) return "nullptr";
        return fmt::format("{}", fmt::ptr(value));
    } else if constexpr (std::is_enum_v<T>) {
        return fmt::format("{}", static_cast<std::underlying_type_t<T>>(value));
    } else {
        static_assert(std::is_arithmetic_v<T>, "log arguments are strings, pointers or numbers");
        return fmt::format("{}", value);
    }
}

inline bool enabled(zelko_LogLevel level) {
    // Any int may be stored in the variable, -1 meaning "everything": read it as the int it is, since
    // values outside the enumerators are not valid values of the C++ enum type.
    int threshold;
    std::memcpy(&threshold, &zelko_log_level, sizeof threshold);
    return threshold <= static_cast<int>(level);
}

struct HeldLine {
    zelko_LogLevel level;
    std::string text;
};

// Per thread, and per library that compiles this header. Plain pointers and counters only: a thread_local
// with a destructor would pin a plug-in library in memory until its threads end.
inline thread_local int t_hold_depth = 0;
inline thread_local std::vector<HeldLine>* t_held = nullptr;
inline thread_local bool t_in_sink = false;

// Calls the sink unless this thread is already inside it.
inline void deliver(zelko_LogLevel level, const char* text) noexcept {
    const zelko_LogSink sink = zelko_log;
    if (sink == nullptr || t_in_sink) return;
    t_in_sink = true;
    try {
        sink(level, text);
    } catch (...) {
    }
    t_in_sink = false;
}

// Keeps `text` for delivery when the thread's outermost HoldLines ends; false when nothing holds lines.
inline bool hold_line(zelko_LogLevel level, const char* text) noexcept {
    if (t_hold_depth == 0) return false;
    try {
        if (t_held == nullptr) t_held = new std::vector<HeldLine>();
        t_held->push_back(HeldLine{level, text});
    } catch (...) {
        // Dropped: a line must never fail the call that logs it.
    }
    return true;
}

// The lines this thread holds so far, taken out of its hold: a thread that works for others (a scheduler's)
// hands them to the callers it serves, which deliver them on their own threads.
inline std::vector<HeldLine> take_held_lines() {
    std::vector<HeldLine> lines;
    if (std::vector<HeldLine>* held = std::exchange(t_held, nullptr)) {
        lines = std::move(*held);
        delete held;
    }
    return lines;
}

// Declare before taking a lock (so it ends after the lock is released): lines logged meanwhile on this
// thread wait until the outermost one ends.
class HoldLines {
public:
    HoldLines() noexcept { ++t_hold_depth; }
    ~HoldLines() {
        if (--t_hold_depth != 0) return;
        // A sink may log again, and even hold lines itself: take the list before delivering any of it.
        while (std::vector<HeldLine>* held = std::exchange(t_held, nullptr)) {
            for (const HeldLine& line : *held) deliver(line.level, line.text.c_str());
            delete held;
        }
    }
    HoldLines(const HoldLines&) = delete;
    HoldLines& operator=(const HoldLines&) = delete;
};

// Every argument is formatted as the text `printable` made of it, so formats are checked against strings.
template <typename T>
struct as_text {
    using type = const std::string&;
};

template <typename... Args>
void emit(zelko_LogLevel level, const char* file, int line, const char* function,
          fmt::format_string<typename as_text<Args>::type...> format, Args&&... args) noexcept {
    if (zelko_log == nullptr || t_in_sink) return;
    try {
        const std::string texts[sizeof...(Args) + 1] = {printable(args)..., std::string()};
        std::string message;
        if constexpr (sizeof...(Args) == 0) {
            message.assign(format.get().data(), format.get().size());
        } else {
            message = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return fmt::vformat(format.get(), fmt::make_format_args(texts[I]...));
            }(std::index_sequence_for<Args...>{});
        }
        const std::string out = fmt::format("[{}:{}:{}] {}", shown_file(file), line, function, message);
        if (!hold_line(level, out.c_str())) deliver(level, out.c_str());
    } catch (...) {
        // A line that cannot be formatted or delivered is dropped; logging must never fail a call.
    }
}

}  // namespace zelko::logging

#define ZELKO_LOG(level, ...)                                                                 \
    do {                                                                                      \
        if (::zelko::logging::enabled(level))                                                 \
            ::zelko::logging::emit(level, __FILE__, __LINE__, __func__, __VA_ARGS__);         \
    } while (0)

#define ZELKO_TRACE(...) ZELKO_LOG(ZELKO_LOG_TRACE, __VA_ARGS__)
#define ZELKO_DEBUG(...) ZELKO_LOG(ZELKO_LOG_DEBUG, __VA_ARGS__)
#define ZELKO_INFO(...) ZELKO_LOG(ZELKO_LOG_INFO, __VA_ARGS__)
#define ZELKO_WARN(...) ZELKO_LOG(ZELKO_LOG_WARN, __VA_ARGS__)
#define ZELKO_ERROR(...) ZELKO_LOG(ZELKO_LOG_ERROR, __VA_ARGS__)
