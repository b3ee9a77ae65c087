/*
 * Carries a command from its raw arguments to a running session and back to an exit code.
 * parse_command yields the parsed arguments, and apply_common turns them into a Context and sets
 * up logging, which is process-wide state: the colour flag, the log level and the sink. The sink
 * also remembers the last error line per thread, for take_logged_error to collect. Runtime,
 * LoadTicker and Vocabulary each tie a resource to an object's lifetime, so their scopes decide
 * when it is released.
 */
#include "cli_common.h"

#include <llama.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelko::cli {

namespace {

bool g_colour = false;

// Per thread, so an error logged by one thread is not picked up by another; code that wants the
// text must ask on the thread that logged it.
thread_local std::string t_logged_error;

void cli_log_sink(zelko_LogLevel level, const char* line) {
    if (level == ZELKO_LOG_ERROR) {
        // Kept without the "[file:line:function] " the runtime puts first.
        const char* text = line;
        // "[a.cpp:10:f] no such file" is kept as "no such file". Without a closing "] " the whole
        // line stays.
        if (*text == '[')
            if (const char* end = std::strstr(text, "] ")) text = end + 2;
        t_logged_error = text;
    }
    static const char* const kLabels[] = {"trace", "debug", "info", "warn", "error"};
    static const char* const kColours[] = {"\033[90m", "\033[34m", "\033[32m", "\033[33m", "\033[31m"};
    const int index = static_cast<int>(level);
    // Guards both tables: their order must follow the numeric values of zelko_LogLevel, and any
    // other level is not printed.
    if (index < 0 || index > 4) return;
    if (g_colour)
        std::fprintf(stderr, "%s%s: %s\033[0m\n", kColours[index], kLabels[index], line);
    else
        std::fprintf(stderr, "%s: %s\n", kLabels[index], line);
}

}  // namespace

std::vector<OptionSpec> common_options() {
    return {
        {"help", 'h', false, false, "", "show this help"},
        {"json", 0, false, false, "", "machine-readable output on standard output"},
        {"verbose", 'v', false, true, "", "more log output: warnings (-v), info (-v -v), debug, trace"},
        {"quiet", 'q', false, false, "", "no log output at all"},
        {"plugin", 0, true, false, "ID", "plug-in that serves the model (default llama_cpp)"},
    };
}

// Parses the command line; on --help or a usage error prints and sets `exit_code`.
bool parse_command(const std::vector<std::string>& argv, const std::string& usage, const std::string& summary, std::vector<OptionSpec> specs,
           std::unique_ptr<Args>& args, int& exit_code) {
    // Added to the by-value copy, so the common options come last in the help and are accepted by
    // the parser too.
    for (auto& spec : common_options()) specs.push_back(spec);
    try {
        args = std::make_unique<Args>(specs, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n%s", error.message.c_str(), format_help(usage, summary, specs).c_str());
        exit_code = kExitUsage;
        return false;
    }
    // Looked at only after the whole line has parsed, so an unknown option beside --help is still
    // a usage error. Options a command requires are not checked here, so --help works without
    // them.
    if (args->has("help")) {
        std::fputs(format_help(usage, summary, specs).c_str(), stdout);
        exit_code = kExitOk;
        return false;
    }
    return true;
}

Context apply_common(const Args& args) {
    Context context;
    context.json = args.has("json");
    context.stdout_tty = isatty(STDOUT_FILENO) != 0;
    context.stderr_tty = isatty(STDERR_FILENO) != 0;
    if (const auto plugin = args.get("plugin")) context.plugin = *plugin;
    g_colour = context.stderr_tty;
    const auto verbosity = static_cast<int>(args.all("verbose").size());
    // Each -v lowers the threshold by one level: one gives warnings, two give info. The clamp
    // below stops further ones at trace.
    int level = ZELKO_LOG_ERROR - verbosity;  // errors only, unless asked
    if (level < ZELKO_LOG_TRACE) level = ZELKO_LOG_TRACE;
    // Assigned last, so -q wins over any number of -v.
    if (args.has("quiet")) level = ZELKO_LOG_ERROR + 1;
    zelko_log_level = static_cast<zelko_LogLevel>(level);
    // Installed after the colour flag and the level are set, so the first line through the sink
    // already follows them.
    zelko_set_log(cli_log_sink);
    return context;
}

// Swaps in an empty string, so a second call returns nothing until another error is logged.
std::string take_logged_error() { return std::exchange(t_logged_error, std::string()); }

int report_failure(int status, const char* call) {
    std::fprintf(stderr, "zelko: %s failed: %s (%d)\n", call, zelko_get_error_message(status), status);
    const char* detail = zelko_last_error_message();
    if (detail != nullptr && *detail != '\0') std::fprintf(stderr, "  %s\n", detail);
    // Several statuses share one exit code: a missing model file and an unreadable image or audio
    // file all give 3. A status without a case gives 1.
    switch (status) {
        case ZELKO_SUCCESS: return kExitOk;
        case ZELKO_ERROR_FILE_NOT_FOUND:
        case ZELKO_ERROR_IMAGE_LOAD:
        case ZELKO_ERROR_AUDIO_LOAD: return kExitNotFound;
        case ZELKO_ERROR_MODEL_LOAD:
        case ZELKO_ERROR_INVALID_MODEL_FORMAT: return kExitBadModel;
        case ZELKO_ERROR_PLUGIN_LOAD:
        case ZELKO_ERROR_INVALID_PLUGIN: return kExitNoPlugin;
        case ZELKO_ERROR_CANCELLED: return kExitInterrupted;
        default: return kExitFailed;
    }
}

Runtime::Runtime() : status_(zelko_init()) {}

Runtime::~Runtime() {
    // Only a successful init is paired with a deinit. Objects that use the runtime must be
    // destroyed before this one.
    if (status_ == ZELKO_SUCCESS) zelko_deinit();
}

int physical_cores() {
    // Distinct (physical id, core id) pairs; a machine without them counts its logical processors.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    // Starts at "0" so that core ids without a preceding physical id count as one processor
    // package.
    std::string line, physical = "0";
    while (std::getline(cpuinfo, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Cuts the blanks before the colon: in "core id\t\t: 3" the colon is at index 9 and the
        // last other character at 6, so the key is the first 7 characters. The value starts two
        // past the colon.
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "physical id") physical = value;
        // Relies on "physical id" coming before "core id" in each processor's block. Two
        // hyper-threads of a core give the same pair, which the set keeps once.
        if (key == "core id") cores.emplace(physical, value);
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    // Also reached when /proc/cpuinfo cannot be opened. hardware_concurrency may return 0 when
    // unknown, hence the floor of 1.
    const unsigned logical = std::thread::hardware_concurrency();
    return logical > 0 ? static_cast<int>(logical) : 1;
}

LoadTicker::LoadTicker(const Context& context, std::string name) {
    if (!context.stderr_tty || context.json) return;
    // The thread uses this object's done_ flag, so it must end before the object does; the name is
    // moved into the lambda and does not depend on the caller.
    thread_ = std::thread([this, name = std::move(name)] {
        const auto start = std::chrono::steady_clock::now();
        bool shown = false;
        while (!done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (seconds < 0.5) continue;  // quick loads stay quiet
            std::fprintf(stderr, "\r\033[2Kloading %s ... %.1f s", name.c_str(), seconds);
            std::fflush(stderr);
            shown = true;
        }
        // Erases the line only if one was drawn, so a load of 0.3 s leaves no trace on the
        // terminal.
        if (shown) std::fprintf(stderr, "\r\033[2K");
    });
}

LoadTicker::~LoadTicker() {
    // The flag must be set before the join, or the loop would never end. The thread may be asleep,
    // so this can wait about 100 ms; on return the line is already cleared. Without a ticker
    // thread there is nothing to join.
    done_ = true;
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Vocabulary> Vocabulary::load(const std::string& model_path) {
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    // Skips the weights, so even a large model opens quickly and with little memory.
    params.vocab_only = true;
    llama_model* model = llama_model_load_from_file(model_path.c_str(), params);
    if (model == nullptr) {
        std::fprintf(stderr, "zelko: cannot read the vocabulary of %s\n", model_path.c_str());
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique. The new object owns the model
    // and frees it in its destructor.
    return std::unique_ptr<Vocabulary>(new Vocabulary(model));
}

Vocabulary::~Vocabulary() { llama_model_free(model_); }

std::int32_t Vocabulary::trained_context() const {
    // A vocabulary-only load leaves the model's hyper-parameters unset: the length is read from the
    // file's metadata.
    char architecture[128] = {};
    // Metadata keys carry the architecture as prefix: for "llama" the length is under
    // "llama.context_length". A missing or empty entry gives 0.
    if (llama_model_meta_val_str(model_, "general.architecture", architecture, sizeof architecture) <= 0) return 0;
    char value[32] = {};
    const std::string key = std::string(architecture) + ".context_length";
    if (llama_model_meta_val_str(model_, key.c_str(), value, sizeof value) <= 0) return 0;
    char* end = nullptr;
    const long length = std::strtol(value, &end, 10);
    // Accepts only a whole positive number that fits 32 bits; "4096" passes, while "4096x", "0" or
    // no digits count as unknown.
    if (end == value || *end != '\0' || length <= 0 || length > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(length);
}

std::vector<std::int64_t> Vocabulary::tokenize(const std::string& text, bool add_special) const {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    const auto length = static_cast<std::int32_t>(text.size());
    // A token usually covers at least one byte, so the text's size plus a few special tokens is
    // normally enough for the first try.
    std::vector<llama_token> tokens(text.size() + 8);
    std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(),
                                    static_cast<std::int32_t>(tokens.size()), add_special, false);
    // A negative result is the needed count: -20 means 20 tokens, so the buffer grows to that and
    // the call is repeated. The final false argument makes control-token text inside the input
    // count as plain text.
    if (n < 0) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                           add_special, false);
    }
    if (n < 0) return {};
    return std::vector<std::int64_t>(tokens.begin(), tokens.begin() + n);
}

std::string json_text(const nlohmann::ordered_json& value, bool indented) {
    return value.dump(indented ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelko::cli
