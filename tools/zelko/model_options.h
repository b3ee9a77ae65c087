// Options shared by the generating subcommands (generate, chat, vlm, bench): model loading, sampling,
// generation limits, and the Ctrl-C flag that the streaming callback reads.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_common.h"
#include "zelko/zelko.h"

namespace zelko::cli {

std::vector<OptionSpec> model_option_specs();     // -m --ctx --threads --batch --gpu-layers --device --template
std::vector<OptionSpec> sampling_option_specs();  // sampler flags, --max-tokens, --stop, grammar sources

// Everything a create record and a generation config point into, kept alive together.
struct ModelSettings {
    std::string model_path;
    std::string template_path;
    std::string device;
    zelko_LlmCreateInput create{};
};

struct SamplingSettings {
    std::vector<std::string> stops;
    std::vector<const char*> stop_pointers;
    std::string grammar, grammar_path, json_schema;
    zelko_SamplerConfig sampler{};
    bool has_sampler = false;
    zelko_GenerationConfig config{};
};

// The create record's device list for `--rpc HOST:PORT,...` and `--device NAME`: "RPC[HOST:PORT],...,NAME".
// Throws UsageError for a server that is not HOST:PORT.
std::string with_remote_servers(const std::string& servers, const std::string& device);

// Throw UsageError on bad values. Threads default to the physical core count.
void read_model_settings(const Args& args, const Context& context, ModelSettings& settings);
void read_sampling_settings(const Args& args, SamplingSettings& settings);

// Ctrl-C handling: the first SIGINT asks the current generation to stop (the callback answers false).
void install_interrupt_handler();
bool interrupt_requested();
void clear_interrupt();

// Prints the figures of a generation to stderr (or nothing with --json).
void print_generation_figures(const Context& context, const zelko_LlmGenerateOutput& out);

}  // namespace zelko::cli
