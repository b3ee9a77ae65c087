// What every subcommand of the zelko program shares: exit codes, error reports, the runtime session,
// terminal handling, thread defaults and the tokenizer used for embedding input.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_args.h"
#include "zelko/zelko.h"

struct llama_model;

namespace zelko::cli {

// Exit codes of the program (documented in the README).
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,       // a runtime call failed; its status message and last error are printed
    kExitUsage = 2,        // bad command line
    kExitNotFound = 3,     // a model, media or other input file is missing or unreadable
    kExitBadModel = 4,     // the file exists but cannot be loaded as that kind of model
    kExitNoPlugin = 5,     // the plug-in is missing or was rejected
    kExitInterrupted = 130 // stopped with Ctrl-C
};

// Options every subcommand accepts.
std::vector<OptionSpec> common_options();

struct Context {
    bool json = false;
    bool stdout_tty = false;
    bool stderr_tty = false;
    std::string plugin = "llama_cpp";
};

// Parses a subcommand's arguments with the common options added. Returns false when the command is done
// already (--help printed: exit 0; usage error printed: exit 2), with `exit_code` set.
bool parse_command(const std::vector<std::string>& argv, const std::string& usage, const std::string& summary,
                   std::vector<OptionSpec> specs, std::unique_ptr<Args>& args, int& exit_code);

// Applies -v/-q/--json/--plugin and installs the program's log sink (colour only on a terminal).
Context apply_common(const Args& args);

// The last ERROR line logged on this thread, without its source location, and forgotten: what a plug-in
// said about a failure whose last-error text is empty. Take it once before a call to start afresh.
std::string take_logged_error();
// Prints "zelko: CALL failed: MESSAGE (CODE)" and the last-error text; returns the exit code for STATUS.
int report_failure(int status, const char* call);

// Starts the runtime for one command and stops it at the end.
class Runtime {
public:
    Runtime();
    ~Runtime();
    int status() const { return status_; }

private:
    int status_;
};

// Physical cores of this machine (hyper-threads not counted); at least 1.
int physical_cores();

// While alive and stderr is a terminal, shows "loading NAME ... 1.4 s" and clears it at the end.
class LoadTicker {
public:
    LoadTicker(const Context& context, std::string name);
    ~LoadTicker();

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The model's own tokenizer, loaded vocabulary-only through libllama.
class Vocabulary {
public:
    // Empty on failure (the message goes to stderr).
    static std::unique_ptr<Vocabulary> load(const std::string& model_path);
    ~Vocabulary();
    std::vector<std::int64_t> tokenize(const std::string& text, bool add_special) const;
    // The context length the model was trained with; 0 when the file does not say.
    std::int32_t trained_context() const;

private:
    explicit Vocabulary(llama_model* model) : model_(model) {}
    llama_model* model_;
};

// A JSON value as text, compact or indented. Generated text may hold invalid UTF-8 (random or small
// models write arbitrary bytes): such bytes become U+FFFD instead of failing the output.
std::string json_text(const nlohmann::ordered_json& value, bool indented);

}  // namespace zelko::cli
