// A model or projector file's metadata and tensor table, read before llama.cpp or libmtmd see the file,
// for the values those libraries assert on instead of reporting: a process must get a status for a bad
// file, not an abort. Only what is certainly invalid is refused; a file that passes can still be slow,
// huge or produce nonsense, and tensor data is never looked at.
#pragma once

namespace zelko::llama_plugin {

// Checks a GGUF model file: layer count, normalisation epsilons, widths and head counts, pooling type,
// duplicate vocabulary entries, and the storage type of the normalisation tensors. ZELKO_SUCCESS (also
// when the file cannot be read as GGUF at all: llama.cpp reports that itself), or
// ZELKO_ERROR_INVALID_MODEL_FORMAT with an ERROR line "<prefix>: model file <path> refused: <key> <value>
// <why>".
int precheck_model_file(const char* log_prefix, const char* path);

// Checks a multimodal projector file the same way: each encoder's widths, layer count, epsilon, image and
// patch sizes, the tensors libmtmd uses without checking that they exist, and the shape of every tensor
// its graph reads (projector_shapes.h), for the projector types whose graphs are known. For another type
// only the encoder width and patch size are compared with the tensors, and a WARN line says so.
int precheck_projector_file(const char* log_prefix, const char* path);

}  // namespace zelko::llama_plugin
