// Options shared by the generating subcommands (generate, chat, vlm, bench): model loading, sampling,
// generation limits, and the figures printed after a generation.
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

// The settings of one generation and the C records that point into them, kept together: the subcommands
// fill them from their flags, the server from a request. Fill the texts and numbers, then call link();
// not copyable, as the records point into the object itself.
struct SamplingSettings {
    std::vector<std::string> stops;
    std::string grammar, grammar_path, json_schema;  // empty: none
    zelko_SamplerConfig sampler{};
    zelko_GenerationConfig config{};

    SamplingSettings() = default;
    SamplingSettings(const SamplingSettings&) = delete;
    SamplingSettings& operator=(const SamplingSettings&) = delete;
    // Points the records at the texts above: config.sampler, the stops, the grammar sources.
    void link();

private:
    std::vector<const char*> stop_pointers_;
};

// One entry of `--rpc HOST:PORT[=WEIGHT],...`: the server, and its weight with the "=" ("" when none).
struct RemoteServer {
    std::string endpoint;
    std::string weight;
};
// The entries of an `--rpc` list; throws UsageError for a server that is not HOST:PORT.
std::vector<RemoteServer> remote_servers(const std::string& servers);

// The create record's device list for `--rpc HOST:PORT,...` and `--device NAME`: "RPC[HOST:PORT],...,NAME";
// a weight "HOST:PORT=W" becomes "RPC[HOST:PORT]=W".
// Throws UsageError for a server that is not HOST:PORT.
std::string with_remote_servers(const std::string& servers, const std::string& device);

// Throw UsageError on bad values. Threads default to the physical core count.
void read_model_settings(const Args& args, const Context& context, ModelSettings& settings);
void read_sampling_settings(const Args& args, SamplingSettings& settings);

// Prints the figures of a generation to stderr (or nothing with --json).
void print_generation_figures(const Context& context, const zelko_LlmGenerateOutput& out);

}  // namespace zelko::cli
