/*
 * Shares one process-wide llama.cpp back-end among package objects by counting them under a lock,
 * answers questions about compute devices, and makes model back-ends. Both device queries attach
 * the configured remote servers first and then read ggml's device registry. The log bridge is
 * installed before llama.cpp starts and removed after it stops. The factory methods turn
 * exceptions into null, while the constructor rethrows after undoing its count.
 */
#include "plugin/plugin.h"

#include <llama.h>
#include <mtmd-helper.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller_text.h"
#include "common/remote_devices.h"
#include "embedding/embedding.h"
#include "llm/llm.h"
#include "vlm/vlm.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Held through the whole start or shutdown, not just the count, so a second package cannot leave
// its constructor while the first is still starting llama.cpp.
std::mutex backend_mutex;
std::uint64_t backend_users = 0;

// Ordinary messages land one step lower than they were sent, INFO as DEBUG and DEBUG as TRACE,
// while warnings and errors keep their rank.
zelko_LogLevel zelko_level_of(ggml_log_level level) {
    switch (level) {
        case GGML_LOG_LEVEL_DEBUG:
            return ZELKO_LOG_TRACE;
        case GGML_LOG_LEVEL_INFO:
            return ZELKO_LOG_DEBUG;
        case GGML_LOG_LEVEL_WARN:
            return ZELKO_LOG_WARN;
        case GGML_LOG_LEVEL_ERROR:
            return ZELKO_LOG_ERROR;
        default:
            return ZELKO_LOG_TRACE;
    }
}

// The device of that name among those get_device_list shows, or null.
ggml_backend_dev_t listed_device(std::string_view name) {
    const std::size_t total = ggml_backend_dev_count();
    for (std::size_t i = 0; i < total; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (device == nullptr) continue;
        const char* device_name = ggml_backend_dev_name(device);
        // The null test comes first because comparing a string_view with a null pointer is
        // undefined. Of devices with the same name, the lowest index wins.
        if (device_name != nullptr && name == device_name) return device;
    }
    return nullptr;
}

}  // namespace

LlamaCppPlugin::LlamaCppPlugin() {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(backend_mutex);
    if (backend_users++ == 0) {
        try {
            // Hooks first, so the start-up messages already reach the runtime's log.
            llama_log_set(llama_log_bridge, nullptr);
            mtmd_helper_log_set(llama_log_bridge, nullptr);
            llama_backend_init();
        } catch (...) {
            // No destructor runs for an object whose constructor threw, so the count is taken back
            // here. Left at 1, it would make the next package skip the start.
            --backend_users;
            throw;
        }
    }
}

LlamaCppPlugin::~LlamaCppPlugin() {
    ::zelko::logging::HoldLines hold_lines;
    std::lock_guard<std::mutex> lock(backend_mutex);
    if (backend_users == 0) return;
    if (--backend_users == 0) {
        // The log hooks go last, so messages written during shutdown still reach the runtime's
        // log.
        llama_backend_free();
        mtmd_helper_log_set(nullptr, nullptr);
        llama_log_set(nullptr, nullptr);
    }
}

const char* LlamaCppPlugin::version() { return "llama.cpp-public-api/1"; }

std::uint32_t LlamaCppPlugin::modalities() {
    return ZELKO_MODALITY_LLM | ZELKO_MODALITY_VLM | ZELKO_MODALITY_EMBEDDING;
}

int LlamaCppPlugin::get_device_list(const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output) {
    if (input == nullptr || output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    // Cleared before any work, so the early returns below leave an empty list instead of stale
    // pointers.
    output->device_names = nullptr;
    output->device_descriptions = nullptr;
    output->device_count = 0;

    attach_servers_from_environment("llama_cpp");
    std::vector<ggml_backend_dev_t> kept;
    const std::size_t total = ggml_backend_dev_count();
    for (std::size_t i = 0; i < total; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (device == nullptr) continue;
        if (non_empty(ggml_backend_dev_name(device)) || non_empty(ggml_backend_dev_description(device))) {
            kept.push_back(device);
        }
    }
    if (kept.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return ZELKO_ERROR_UNKNOWN;
    }
    // No devices is a success with null arrays. Going on would call calloc with a count of zero,
    // which may return null and be taken for lack of memory.
    if (kept.empty()) return ZELKO_SUCCESS;

    auto* names = static_cast<const char**>(std::calloc(kept.size(), sizeof(const char*)));
    auto* descriptions = static_cast<const char**>(std::calloc(kept.size(), sizeof(const char*)));
    if (names == nullptr || descriptions == nullptr) {
        std::free(names);
        std::free(descriptions);
        return ZELKO_ERROR_OUT_OF_MEMORY;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const char* name = ggml_backend_dev_name(kept[i]);
        // A null name becomes an empty string and a null description repeats the name, so the
        // arrays hold no null entries. An empty but non-null description stays empty.
        names[i] = name != nullptr ? name : "";
        const char* description = ggml_backend_dev_description(kept[i]);
        descriptions[i] = description != nullptr ? description : names[i];
    }
    output->device_names = names;
    output->device_descriptions = descriptions;
    output->device_count = static_cast<std::uint32_t>(kept.size());
    return ZELKO_SUCCESS;
}

int LlamaCppPlugin::get_device_memory(const zelko_GetDeviceMemoryInput* input, zelko_GetDeviceMemoryOutput* output) {
    if (input == nullptr || output == nullptr || input->device_name == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    *output = zelko_GetDeviceMemoryOutput{};
    attach_servers_from_environment("llama_cpp");
    std::vector<ggml_backend_dev_t> devices;
    // The name is read as a remote endpoint only when no listed device has it; the figures are
    // then summed over the devices the attach returned.
    if (ggml_backend_dev_t device = listed_device(input->device_name)) devices.push_back(device);
    std::string endpoint;
    if (devices.empty() && remote_endpoint(input->device_name, endpoint)) {
        if (const int status = attach_remote_server("llama_cpp", endpoint, devices); status != ZELKO_SUCCESS) {
            return status;
        }
    }
    if (devices.empty()) {
        ZELKO_ERROR("llama_cpp: no device named '{}'", input->device_name);
        return ZELKO_ERROR_INVALID_INPUT;
    }
    for (ggml_backend_dev_t device : devices) {
        std::size_t free = 0, total = 0;
        ggml_backend_dev_memory(device, &free, &total);
        output->total_bytes += total;
        // A back-end that reports more free than total is not believed beyond its total.
        output->free_bytes += std::min(free, total);
    }
    return ZELKO_SUCCESS;
}

// Catches whatever the constructor throws, std::bad_alloc included, so callers need only test for
// null. The two factories below work the same way.
LlmBackend* LlamaCppPlugin::create_llm() {
    try {
        return new LlamaCppLlm();
    } catch (...) {
        return nullptr;
    }
}

VlmBackend* LlamaCppPlugin::create_vlm() {
    try {
        return new LlamaCppVlm();
    } catch (...) {
        return nullptr;
    }
}

EmbeddingBackend* LlamaCppPlugin::create_embedding() {
    try {
        return new LlamaCppEmbedding();
    } catch (...) {
        return nullptr;
    }
}

// Cuts trailing line breaks, so "loaded\r\n" is logged as "loaded"; null text or a bare line break
// logs nothing.
void llama_log_bridge(ggml_log_level level, const char* text, void* /*user_data*/) {
    std::string_view message = text != nullptr ? std::string_view(text) : std::string_view();
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    if (message.empty()) return;
    const zelko_LogLevel mapped = zelko_level_of(level);
    // The text is an argument, not the format, so braces in it are printed as they are.
    ZELKO_LOG(mapped, "llama.cpp: {}", message);
}

// A null device gives the fallback or "CPU" without a registry. Otherwise description "Card" in
// registry "Vulkan" gives "Card (Vulkan)", and a missing or nameless registry drops the
// parentheses.
std::string device_label(ggml_backend_dev_t device, const char* fallback) {
    if (device == nullptr) return non_empty(fallback) ? std::string(fallback) : std::string("CPU");
    const char* description = ggml_backend_dev_description(device);
    std::string label;
    if (non_empty(description)) {
        label = description;
    } else {
        label = non_empty(fallback) ? fallback : "device";
    }
    ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device);
    if (registry != nullptr) {
        const char* registry_name = ggml_backend_reg_name(registry);
        if (non_empty(registry_name)) {
            label += " (";
            label += registry_name;
            label += ")";
        }
    }
    return label;
}

}  // namespace zelko::llama_plugin
