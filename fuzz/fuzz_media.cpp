// Bytes offered as an image or an audio clip. The plug-in's sniffing either names a format it lets
// through or refuses them; what it lets through then goes down the VLM's real media path (decode,
// projector, one generated token) on the tiny models, which must end with a status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vlm/media_format.h"
#include "zelko/zelko.h"

namespace {

zelko_VLM* g_vlm = nullptr;
std::string g_media;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelko_fuzz::init_runtime();
    const std::string model = zelko_fuzz::fixture("llm-bpe.gguf");
    const std::string mmproj = zelko_fuzz::fixture("mmproj-omni.gguf");
    zelko_VlmCreateInput create{};
    create.model_path = model.c_str();
    create.mmproj_path = mmproj.c_str();
    create.plugin_id = "llama_cpp";
    create.n_ctx = 512;
    create.n_threads = 1;
    create.n_threads_batch = 1;
    if (zelko_vlm_create(&create, &g_vlm) != ZELKO_SUCCESS) {
        std::fprintf(stderr, "fuzz: vlm create failed: %s\n", zelko_last_error_message());
        std::abort();
    }
    g_media = zelko_fuzz::scratch_path("media");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelko::llama_plugin;
    std::string why;
    const MediaFormat format = sniff_media(data, size, why);
    if (format == MediaFormat::Unknown) return 0;
    if (!is_image_format(format) && !is_audio_format(format)) std::abort();

    zelko_fuzz::write_file(g_media, data, size);
    const char* paths[] = {g_media.c_str()};
    zelko_GenerationConfig config{};
    config.max_tokens = 1;
    if (is_image_format(format)) {
        config.image_paths = paths;
        config.image_count = 1;
    } else {
        config.audio_paths = paths;
        config.audio_count = 1;
    }
    zelko_VlmGenerateInput input{};
    input.prompt = "<__media__> what is it?";
    input.config = &config;
    zelko_VlmGenerateOutput output{};
    zelko_vlm_generate(g_vlm, &input, &output);
    zelko_free(output.text);
    zelko_vlm_reset(g_vlm);
    return 0;
}
