// plugins, devices, resolve: what is installed and where it runs.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "commands.h"
#include "model_options.h"

namespace zelko::cli {

namespace {

using nlohmann::ordered_json;

// Changes the environment of this process only, replacing a value that is already set. It has to
// run before the plug-in reads the variable, which run_devices ensures by calling it ahead of
// Runtime.
void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// Owns the two arrays that zelko_get_device_list hands out and frees them on the ways out of
// run_devices that follow, the failed call included. It must not be copied, since both copies
// would free the same arrays.
struct DeviceList {
    zelko_GetDeviceListOutput out{};
    ~DeviceList() {
        zelko_free(static_cast<void*>(out.device_names));
        zelko_free(static_cast<void*>(out.device_descriptions));
    }
};

// One device's entry; the memory figures are null when the plug-in cannot give them.
ordered_json device_entry(const std::string& plugin, const char* name, const char* description) {
    // The memory keys start as null and are filled in only after a successful query, so the entry
    // has the same four keys either way.
    ordered_json device{{"name", name}, {"description", description}, {"memory_total", nullptr}, {"memory_free", nullptr}};
    const zelko_GetDeviceMemoryInput in{plugin.c_str(), name};
    zelko_GetDeviceMemoryOutput memory{};
    if (zelko_get_device_memory(&in, &memory) == ZELKO_SUCCESS) {
        device["memory_total"] = memory.total_bytes;
        device["memory_free"] = memory.free_bytes;
    }
    return device;
}

std::string memory_text(const ordered_json& device) {
    // Total and free are set together in device_entry, so testing one is enough.
    if (device["memory_total"].is_null()) return "";
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Whole MiB, rounded down: 8589934592 bytes give 8192 MiB.
    return "  " + std::to_string(device["memory_total"].get<std::uint64_t>() / kMiB) + " MiB total, " +
           std::to_string(device["memory_free"].get<std::uint64_t>() / kMiB) + " MiB free";
}

}  // namespace

// Gathers the list into JSON first and prints it from there in both modes, so the library's array
// can be freed before any output.
int run_plugins(const Argv& argv) {
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko plugins [--json]", "Lists the registered plug-ins, their versions and model kinds.", {},
               args, code))
        return code;
    const Context context = apply_common(*args);
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");

    zelko_GetPluginListOutput list{};
    if (const int status = zelko_get_plugin_list(&list); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_get_plugin_list");
    ordered_json plugins = ordered_json::array();
    for (std::uint32_t i = 0; i < list.plugin_count; ++i) {
        const char* id = list.plugin_ids[i];
        // Starts at zero, so a query that fails without writing to it leaves a plug-in with no
        // kinds.
        std::uint32_t modalities = 0;
        const int status = zelko_get_plugin_modalities(id, &modalities);
        const char* version = zelko_get_plugin_version(id);
        ordered_json kinds = ordered_json::array();
        // The modalities are bits, tested one by one, so a plug-in can have several kinds. A bit
        // without a test here adds no name but still shows in the "modalities" number.
        if (modalities & ZELKO_MODALITY_LLM) kinds.push_back("llm");
        if (modalities & ZELKO_MODALITY_VLM) kinds.push_back("vlm");
        if (modalities & ZELKO_MODALITY_EMBEDDING) kinds.push_back("embedding");
        plugins.push_back({{"id", id},
                           {"version", version ? version : ""},
                           {"modalities", modalities},
                           {"kinds", kinds},
                           {"usable", status == ZELKO_SUCCESS}});
    }
    // The ids were copied into the JSON, so nothing reads the array from here on.
    zelko_free(static_cast<void*>(list.plugin_ids));
    if (context.json) {
        std::cout << json_text(ordered_json{{"plugins", plugins}}, true) << "\n";
    } else if (plugins.empty()) {
        std::cout << "no plug-ins found (looked in ZELKO_PLUGIN_PATH, else beside libzelko)\n";
    } else {
        for (const auto& plugin : plugins) {
            std::string kinds;
            // The first name gets no separator: "llm" and "vlm" become "llm, vlm". An empty result
            // prints as "unusable", decided by the missing kinds and not by the "usable" field.
            for (const auto& kind : plugin["kinds"]) kinds += (kinds.empty() ? "" : ", ") + kind.get<std::string>();
            std::cout << plugin["id"].get<std::string>() << "  " << plugin["version"].get<std::string>() << "  ("
                      << (kinds.empty() ? "unusable" : kinds) << ")\n";
        }
    }
    return kExitOk;
}

int run_devices(const Argv& argv) {
    std::unique_ptr<Args> args;
    int code = 0;
    const std::vector<OptionSpec> specs = {
        {"rpc", 0, true, false, "HOST:PORT,...", "also list the devices of these ggml-rpc-server machines (weights are ignored)"}};
    if (!parse_command(argv, "zelko devices [--rpc HOST:PORT[=WEIGHT],...] [--plugin ID] [--json]",
               "Lists the compute devices a plug-in can use.", specs, args, code))
        return code;
    const Context context = apply_common(*args);
    // The llama_cpp plug-in attaches the servers this variable names when it lists its devices; a weight
    // given for a generation's split means nothing to a list.
    if (const auto servers = args->get("rpc")) {
        // Rebuilt from the endpoints alone, without the weights: "a:1000=2,b:1000=1" becomes
        // "a:1000,b:1000".
        std::string endpoints;
        try {
            for (const RemoteServer& server : remote_servers(*servers))
                endpoints += (endpoints.empty() ? "" : ",") + server.endpoint;
        } catch (const UsageError& error) {
            std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
            return kExitUsage;
        }
        // Set before Runtime is created, so the variable is in place ahead of the library calls
        // below.
        set_environment("ZELKO_RPC_SERVERS", endpoints);
    }
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");

    const zelko_GetDeviceListInput in{context.plugin.c_str()};
    DeviceList devices;
    if (const int status = zelko_get_device_list(&in, &devices.out); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_get_device_list");
    ordered_json list = ordered_json::array();
    for (std::uint32_t i = 0; i < devices.out.device_count; ++i)
        list.push_back(device_entry(context.plugin, devices.out.device_names[i], devices.out.device_descriptions[i]));
    if (context.json) {
        std::cout << json_text(ordered_json{{"plugin", context.plugin}, {"devices", list}}, true) << "\n";
    } else {
        for (const auto& device : list)
            std::cout << device["name"].get<std::string>() << "  " << device["description"].get<std::string>()
                      << memory_text(device) << "\n";
    }
    return kExitOk;
}

// Works without a model: it asks the library what an alias means for the chosen plug-in and the
// wanted layer count.
int run_resolve(const Argv& argv) {
    std::unique_ptr<Args> args;
    int code = 0;
    const std::vector<OptionSpec> specs = {
        {"gpu-layers", 0, true, false, "N", "layers you want on the GPU (default -1: all)"}};
    if (!parse_command(argv, "zelko resolve ALIAS [--gpu-layers N] [--json]",
               "Shows what a device alias (cpu, gpu, npu, hybrid, auto) resolves to.", specs, args, code))
        return code;
    const Context context = apply_common(*args);
    if (args->positionals().size() != 1) {
        std::fprintf(stderr, "zelko: resolve takes exactly one ALIAS\n");
        return kExitUsage;
    }
    // -1 stands for all layers and is used when --gpu-layers is absent. Reading the number can
    // throw a UsageError, hence the try around a single line.
    int layers = -1;
    try {
        layers = args->get_int("gpu-layers").value_or(-1);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    const std::string& alias = args->positionals()[0];
    const zelko_ResolveDeviceInput in{context.plugin.c_str(), alias.c_str(), layers};
    zelko_ResolveDeviceOutput out{};
    const int status = zelko_resolve_device(&in, &out);
    if (status != ZELKO_SUCCESS) {
        std::fprintf(stderr, "zelko: unknown device alias '%s': %s\n", alias.c_str(), zelko_get_error_message(status));
        // An unknown alias is the user's mistake and gets the usage code; other errors count as a
        // failure.
        return status == ZELKO_ERROR_UNKNOWN_DEVICE ? kExitUsage : kExitFailed;
    }
    // Taken before out.device is freed. It keeps a null device, shown as null in JSON, apart from
    // an empty name; the text output shows both as the back-end default.
    const bool has_device = out.device != nullptr;
    const std::string device = has_device ? out.device : "";
    const std::string note = out.note ? out.note : "";
    zelko_free(out.device);
    zelko_free(out.note);
    if (context.json) {
        ordered_json result{{"alias", alias},
                            {"device", has_device ? ordered_json(device) : ordered_json(nullptr)},
                            {"n_gpu_layers", out.n_gpu_layers},
                            {"note", note.empty() ? ordered_json(nullptr) : ordered_json(note)}};
        std::cout << json_text(result, true) << "\n";
    } else {
        std::cout << "device: " << (device.empty() ? "(back-end default)" : device) << "\n"
                  << "gpu layers: " << out.n_gpu_layers << "\n";
        if (!note.empty()) std::cout << "note: " << note << "\n";
    }
    return kExitOk;
}

}  // namespace zelko::cli
