// The shapes a projector file's tensors must have for the graph libmtmd builds from them. libmtmd takes
// its tensors by name and never compares their shapes: a bias one element too long, a position table too
// short for the image's patches or a weight of the wrong width reach ggml, which aborts the process while
// the graph is built or computed. The shapes are derived from the file's own hyperparameters (widths,
// image and patch sizes, layer count, feed-forward width) and from the other tensors the same operation
// reads, for the encoder types whose graphs are known here: the `mlp` and `gemma3` vision projectors and
// the Whisper-style `qwen2a` audio encoder. Only tensors that are present are checked; which ones must be
// present is model_precheck's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct gguf_context;
struct ggml_context;

namespace zelko::llama_plugin {

// A tensor whose shape its encoder's graph cannot take.
struct ShapeFault {
    std::string tensor;
    std::string shape;  // as stored, in ggml order: "[32, 17]"
    std::string why;    // the shape required and what it follows from
};

struct ShapeCheck {
    std::optional<ShapeFault> fault;
    // "vision projector type 'x'" for each encoder whose graph is not known: only its width, its patch
    // kernel and the tensors' element counts were checked.
    std::vector<std::string> unchecked;
};

// Checks every encoder the file declares (clip.has_vision_encoder, clip.has_audio_encoder). `tensors` holds
// the file's tensors without data (gguf_init_from_file with no_alloc).
ShapeCheck check_projector_shapes(const gguf_context* meta, const ggml_context* tensors);

// The width of what the encoder of `modality` ("vision" or "audio") hands the text model, taken from its
// last projection tensor as libmtmd takes it, for the projector types whose graphs are known; nullopt for
// another type or when the tensor is missing.
std::optional<std::int64_t> projector_output_width(const gguf_context* meta, const ggml_context* tensors,
                                                   const char* modality);

}  // namespace zelko::llama_plugin
