/*
 * Defines the model and sampling flags and turns their parsed values into the C records the
 * runtime takes. The records hold bare pointers into strings of the settings objects, so the texts
 * are stored first and the pointers taken afterwards, and those objects must stay in place and
 * unchanged while a record is in use. Bad values are reported by throwing UsageError, which can
 * leave the settings partly filled.
 */
#include "model_options.h"

#include <cstdio>

namespace zelko::cli {

// read_model_settings looks these up by name. A name changed only here would make its lookup find
// nothing and silently use the default.
std::vector<OptionSpec> model_option_specs() {
    return {
        {"model", 'm', true, false, "FILE", "GGUF model file (required)"},
        {"ctx", 0, true, false, "N", "context length in tokens (default: the model's trained length)"},
        {"threads", 't', true, false, "N", "threads (default: physical cores)"},
        {"batch", 'b', true, false, "N", "logical batch size"},
        {"gpu-layers", 0, true, false, "N", "layers to offload (0: CPU only, -1: all)"},
        {"device", 0, true, false, "NAME", "compute device, as `zelko devices` lists it (or NAME[=WEIGHT],NAME[=WEIGHT],...)"},
        {"rpc", 0, true, false, "HOST:PORT[=WEIGHT],...", "also use these ggml-rpc-server machines (--gpu-layers default -1)"},
        {"template", 0, true, false, "FILE", "chat template file"},
    };
}

// Paired by name with read_sampling_settings in the same way. Only --stop may be repeated; giving
// any other of these twice is a usage error.
std::vector<OptionSpec> sampling_option_specs() {
    return {
        {"temp", 0, true, false, "T", "temperature (0: greedy, the default)"},
        {"top-k", 0, true, false, "K", "top-k"},
        {"top-p", 0, true, false, "P", "nucleus sampling"},
        {"min-p", 0, true, false, "P", "min-p"},
        {"repeat-penalty", 0, true, false, "X", "repetition penalty over the last 64 tokens"},
        {"presence-penalty", 0, true, false, "X", "presence penalty"},
        {"frequency-penalty", 0, true, false, "X", "frequency penalty"},
        {"seed", 0, true, false, "N", "random seed (below 1: fresh each call)"},
        {"max-tokens", 'n', true, false, "N", "most tokens to generate (default 512)"},
        {"stop", 0, true, true, "TEXT", "stop string"},
        {"grammar", 0, true, false, "GBNF", "constrain output to a GBNF grammar"},
        {"grammar-file", 0, true, false, "FILE", "constrain output to a GBNF grammar file"},
        {"json-mode", 0, false, false, "", "constrain output to a JSON object"},
        {"json-schema", 0, true, false, "FILE", "constrain output to a JSON Schema (file)"},
    };
}

std::vector<RemoteServer> remote_servers(const std::string& servers) {
    std::vector<RemoteServer> entries;
    std::size_t start = 0;
    // The "<=" lets a trailing comma be seen: for "a:1," the next start is 4, equal to the size,
    // which yields an empty entry that is rejected below. An empty list gives no entries.
    while (start <= servers.size() && !servers.empty()) {
        const std::size_t comma = servers.find(',', start);
        const std::string entry = servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t equals = entry.find('=');
        // "gpu1:5000=3" splits into "gpu1:5000" and "=3". The weight is passed on as written,
        // without a check that it is a number.
        RemoteServer server{entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals)};
        if (server.endpoint.empty() || server.endpoint.find(':') == std::string::npos)
            throw UsageError{"--rpc takes HOST:PORT[=WEIGHT][,HOST:PORT[=WEIGHT]...], not '" + servers + "'"};
        entries.push_back(std::move(server));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return entries;
}

std::string with_remote_servers(const std::string& servers, const std::string& device) {
    std::string devices;
    // A weight ("HOST:PORT=3") stays behind the device name it belongs to.
    for (const RemoteServer& server : remote_servers(servers))
        devices += (devices.empty() ? "RPC[" : ",RPC[") + server.endpoint + "]" + server.weight;
    // The local device goes last: "a:1=2,b:3" with "cpu" becomes "RPC[a:1]=2,RPC[b:3],cpu". With
    // neither option the result is empty.
    if (!device.empty()) devices += (devices.empty() ? "" : ",") + device;
    return devices;
}

void read_model_settings(const Args& args, const Context& context, ModelSettings& settings) {
    const auto model = args.get("model");
    if (!model) throw UsageError{"-m/--model FILE is required"};
    settings.model_path = *model;
    settings.template_path = args.get("template").value_or("");
    settings.device = with_remote_servers(args.get("rpc").value_or(""), args.get("device").value_or(""));
    auto& create = settings.create;
    // Resets the record, so nothing from an earlier use survives and optional pointers start out
    // null.
    create = zelko_LlmCreateInput{};
    // The record borrows this text from settings, and the plug-in name below from context. Both
    // must outlive it, and a copy of settings would still point into the original's strings.
    create.model_path = settings.model_path.c_str();
    create.plugin_id = context.plugin.c_str();
    create.n_ctx = args.get_int("ctx").value_or(0);
    // The same number serves single-token decoding and batch processing; 0 is rejected rather than
    // read as "choose for me".
    const int threads = args.get_int("threads").value_or(physical_cores());
    if (threads < 1) throw UsageError{"--threads must be at least 1"};
    create.n_threads = threads;
    create.n_threads_batch = threads;
    create.n_batch = args.get_int("batch").value_or(0);
    // With --rpc everything is offloaded by default, as remote machines would otherwise get no
    // layers. An explicit --gpu-layers, even 0, takes precedence.
    create.n_gpu_layers = args.get_int("gpu-layers").value_or(args.get("rpc") ? -1 : 0);
    // Left null when not given, so the runtime sees an absent option and not an empty path; the
    // device below follows the same rule.
    if (!settings.template_path.empty()) create.chat_template_path = settings.template_path.c_str();
    if (!settings.device.empty()) create.device = settings.device.c_str();
    // -1 is the one negative value allowed, as it means all layers.
    if (create.n_ctx < 0 || create.n_batch < 0 || create.n_gpu_layers < -1)
        throw UsageError{"--ctx and --batch must not be negative, --gpu-layers not below -1"};
}

void read_sampling_settings(const Args& args, SamplingSettings& settings) {
    auto& sampler = settings.sampler;
    sampler = zelko_SamplerConfig{};
    sampler.temperature = args.get_float("temp").value_or(0.0f);
    sampler.top_k = args.get_int("top-k").value_or(0);
    // The one default that is not zero: 1.0 keeps the whole probability mass, so nucleus sampling
    // cuts nothing.
    sampler.top_p = args.get_float("top-p").value_or(1.0f);
    sampler.min_p = args.get_float("min-p").value_or(0.0f);
    sampler.repeat_penalty = args.get_float("repeat-penalty").value_or(0.0f);
    sampler.presence_penalty = args.get_float("presence-penalty").value_or(0.0f);
    sampler.frequency_penalty = args.get_float("frequency-penalty").value_or(0.0f);
    sampler.seed = args.get_int("seed").value_or(0);
    settings.grammar = args.get("grammar").value_or("");
    settings.grammar_path = args.get("grammar-file").value_or("");
    // Cleared first because the file is appended chunk by chunk; text from an earlier call would
    // otherwise remain in front of it.
    settings.json_schema.clear();
    if (const auto schema_file = args.get("json-schema")) {
        std::FILE* file = std::fopen(schema_file->c_str(), "rb");
        if (file == nullptr) throw UsageError{"cannot read JSON Schema file " + *schema_file};
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) settings.json_schema.append(buffer, n);
        std::fclose(file);
    }
    sampler.json_mode = args.has("json-mode");
    // Each test adds 0 or 1, so --grammar together with --json-mode gives 2 and is refused. The
    // check needs all four values already stored.
    const int sources = !settings.grammar.empty() + !settings.grammar_path.empty() + sampler.json_mode +
                        !settings.json_schema.empty();
    if (sources > 1) throw UsageError{"give at most one of --grammar, --grammar-file, --json-mode, --json-schema"};

    settings.stops = args.all("stop");
    settings.config = zelko_GenerationConfig{};
    // Stays 0 without the flag; the 512 named in the help is not filled in here.
    settings.config.max_tokens = args.get_int("max-tokens").value_or(0);
    if (settings.config.max_tokens < 0) throw UsageError{"--max-tokens must not be negative"};
    // Comes last, since assigning to a string or to the stop list after this point could leave the
    // records with dangling pointers.
    settings.link();
}

// Can be called again, and must be after any change to the texts. An empty text becomes a null
// pointer, which marks that source as not used.
void SamplingSettings::link() {
    sampler.grammar = grammar.empty() ? nullptr : grammar.c_str();
    sampler.grammar_path = grammar_path.empty() ? nullptr : grammar_path.c_str();
    sampler.json_schema = json_schema.empty() ? nullptr : json_schema.c_str();
    stop_pointers_.clear();
    for (const auto& stop : stops) stop_pointers_.push_back(stop.c_str());
    // Taken after the loop, because push_back may move the array while it grows. The pointers
    // refer to the strings in stops, so that list must not change either.
    config.stop = stop_pointers_.empty() ? nullptr : stop_pointers_.data();
    config.stop_count = static_cast<int32_t>(stop_pointers_.size());
    config.sampler = &sampler;
}

// Goes to stderr so that the generated text on standard output stays free of it. Time arrives in
// microseconds and is shown in milliseconds: 12500 prints as 12.5. A null stop reason prints as
// empty, since %s must not receive null.
void print_generation_figures(const Context& context, const zelko_LlmGenerateOutput& out) {
    if (context.json) return;
    std::fprintf(stderr,
                 "\n[prompt %lld tokens, %.1f tok/s | generated %lld tokens, %.1f tok/s | first token %.1f ms | "
                 "stop: %s]\n",
                 static_cast<long long>(out.prompt_tokens), out.prompt_tokens_per_second,
                 static_cast<long long>(out.generated_tokens), out.decode_tokens_per_second,
                 static_cast<double>(out.time_to_first_token_us) / 1000.0, out.stop_reason ? out.stop_reason : "");
}

}  // namespace zelko::cli
