// vlm: generation from a prompt plus image and audio files.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "model_handles.h"
#include "model_options.h"
#include "system.h"

namespace zelko::cli {

namespace {

// Here user_data points to a plain bool that says whether to print. The interrupt test runs in
// both cases, so Ctrl-C also stops a --json run.
bool stream_piece(const char* piece, void* user_data) {
    if (*static_cast<bool*>(user_data)) {
        std::fputs(piece, stdout);
        std::fflush(stdout);
    }
    return !interrupt_requested();
}

}  // namespace

int run_vlm(const Argv& argv) {
    std::vector<OptionSpec> specs = model_option_specs();
    for (auto& spec : sampling_option_specs()) specs.push_back(spec);
    specs.push_back({"mmproj", 0, true, false, "FILE", "multimodal projector file (required)"});
    specs.push_back({"image", 0, true, true, "FILE", "image file"});
    specs.push_back({"audio", 0, true, true, "FILE", "audio file"});
    specs.push_back({"prompt", 'p', true, false, "TEXT", "prompt text; media markers are optional"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko vlm -m MODEL --mmproj FILE (--image F | --audio F)... -p TEXT [options]",
                       "Generates text from a prompt and media files; without markers in the prompt the media\n"
                       "come first.",
                       specs, args, code))
        return code;
    const Context context = apply_common(*args);
    ModelSettings model;
    SamplingSettings sampling;
    std::string projector;
    try {
        read_model_settings(*args, context, model);
        read_sampling_settings(*args, sampling);
        // A missing --mmproj and an empty one end up the same and are both refused.
        projector = args->get("mmproj").value_or("");
        if (projector.empty()) throw UsageError{"--mmproj FILE is required"};
        if (!args->has("prompt")) throw UsageError{"-p TEXT is required"};
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    // Borrows the text of `projector`, which must stay unchanged until zelko_vlm_create has
    // returned.
    model.create.mmproj_path = projector.c_str();
    // These lists own the path strings that the pointer arrays below refer to, so they must live
    // until the generation ends.
    const std::vector<std::string> images = args->all("image");
    const std::vector<std::string> audio = args->all("audio");
    std::vector<const char*> image_paths, audio_paths;
    for (const auto& path : images) image_paths.push_back(path.c_str());
    for (const auto& path : audio) audio_paths.push_back(path.c_str());
    // Taken only after the arrays are full, since a later push_back could move them. Two --image
    // and no --audio give an image count of 2, an audio count of 0 and a null audio pointer.
    sampling.config.image_paths = image_paths.empty() ? nullptr : image_paths.data();
    sampling.config.image_count = static_cast<int32_t>(image_paths.size());
    sampling.config.audio_paths = audio_paths.empty() ? nullptr : audio_paths.data();
    sampling.config.audio_count = static_cast<int32_t>(audio_paths.size());

    // Declared before `owner` so that it is destroyed after it, on the early returns as well.
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    VlmModel owner;
    {
        // Confined to this block so that the ticker is gone before the first piece of text is
        // streamed.
        LoadTicker ticker(context, model.model_path);
        if (const int status = zelko_vlm_create(&model.create, owner.out()); status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_vlm_create");
    }
    install_interrupt_handler();
    const std::string prompt = *args->get("prompt");
    // Lives to the end of the function, so the pointer given to the callback stays valid during
    // the call.
    bool print = !context.json;
    zelko_VlmGenerateInput in{prompt.c_str(), &sampling.config, stream_piece, &print};
    zelko_VlmGenerateOutput out{};
    const int status = zelko_vlm_generate(owner.get(), &in, &out);
    // From here on there is one way out, so that out.text is freed after a failed call too.
    int exit_code = kExitOk;
    if (status != ZELKO_SUCCESS) {
        exit_code = report_failure(status, "zelko_vlm_generate");
    } else {
        print_generation_figures(context, out);
        if (context.json) {
            const nlohmann::ordered_json result{
                {"text", out.text ? out.text : ""},
                {"stop_reason", out.stop_reason ? out.stop_reason : ""},
                {"prompt_tokens", out.prompt_tokens},
                {"generated_tokens", out.generated_tokens},
                {"prompt_tokens_per_second", out.prompt_tokens_per_second},
                {"decode_tokens_per_second", out.decode_tokens_per_second},
                {"time_to_first_token_ms", static_cast<double>(out.time_to_first_token_us) / 1000.0}};
            std::cout << json_text(result, true) << "\n";
        }
        // Looked at only after a successful call: a run stopped by Ctrl-C still prints its figures
        // and the text it has, but exits with kExitInterrupted.
        if (interrupt_requested()) exit_code = kExitInterrupted;
    }
    zelko_free(out.text);
    return exit_code;
}

}  // namespace zelko::cli
