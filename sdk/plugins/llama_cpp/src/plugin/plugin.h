// The "llama_cpp" package: the object behind the plug-in's package table. It makes empty LLM, VLM and
// embedding back-ends and owns the process-wide llama.cpp back-end: the first live package starts it and
// routes llama.cpp's log into the runtime's log, the last one shuts it down.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>

#include "zelko/internal/backend.h"

namespace zelko::build_config {

// The id the plug-in reports through zelko_plugin_id.
inline constexpr char kPluginIdLlamaCpp[] = "llama_cpp";

}  // namespace zelko::build_config

namespace zelko::llama_plugin {

// Safe to create, use and destroy from any thread; version, modalities and get_device_list take no lock.
class LlamaCppPlugin final : public BackendPackage {
public:
    // Acquires the shared llama.cpp back-end (the first user starts it); may throw.
    LlamaCppPlugin();
    // Releases it (the last user ends it); never throws.
    ~LlamaCppPlugin() override;

    LlamaCppPlugin(const LlamaCppPlugin&) = delete;
    LlamaCppPlugin& operator=(const LlamaCppPlugin&) = delete;

    // "llama.cpp-public-api/1", static.
    const char* version() override;
    // LLM, VLM and embedding.
    std::uint32_t modalities() override;
    // Every registered compute device with a name or a description. The arrays are heap blocks for the
    // caller; the strings belong to ggml. ZELKO_SUCCESS, ZELKO_ERROR_INVALID_INPUT (null record),
    // ZELKO_ERROR_OUT_OF_MEMORY, ZELKO_ERROR_UNKNOWN (more devices than the count can hold).
    int get_device_list(const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output) override;
    // ggml's figures for the listed device of that name, or for "RPC[host:port]" the sum over the devices
    // of that server (attached first when it is not yet). ZELKO_SUCCESS, ZELKO_ERROR_INVALID_INPUT (no
    // such device, logged), ZELKO_ERROR_NETWORK (a remote server that cannot be reached, logged).
    int get_device_memory(const zelko_GetDeviceMemoryInput* input, zelko_GetDeviceMemoryOutput* output) override;
    // Fresh back-ends without a model, owned by the caller; null when construction failed.
    LlmBackend* create_llm() override;
    VlmBackend* create_vlm() override;
    EmbeddingBackend* create_embedding() override;
};

// The ggml log callback installed into llama.cpp and the multimodal library; callable from any thread.
void llama_log_bridge(ggml_log_level level, const char* text, void* user_data);

// "description (registry)" of a compute device; `fallback` (else "CPU" / "device") stands in for a
// missing device or description.
std::string device_label(ggml_backend_dev_t device, const char* fallback);

}  // namespace zelko::llama_plugin
