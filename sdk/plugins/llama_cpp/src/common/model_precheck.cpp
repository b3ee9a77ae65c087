#include "common/model_precheck.h"

#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/gguf_metadata.h"
#include "common/projector_shapes.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// What is wrong with a file: the key (or tensor) and its value, and why the value cannot be used.
struct Refusal {
    std::string key;
    std::string value;
    std::string why;
};
using Finding = std::optional<Refusal>;

struct GgufDeleter {
    void operator()(gguf_context* context) const { gguf_free(context); }
};

Refusal refuse(const std::string& key, const std::string& value, const std::string& why) { return {key, value, why}; }

// A count that must be at least 1 when the key is there.
Finding positive(const Metadata& meta, const std::string& key) {
    const auto value = meta.integer(key);
    if (value && *value < 1) return refuse(key, std::to_string(*value), "must be at least 1");
    return std::nullopt;
}

// Layers: at least one, and no more than llama.cpp's per-layer tables hold.
constexpr std::int64_t kMaxLayers = 512;

Finding layer_count(const Metadata& meta, const std::string& key) {
    const auto value = meta.integer(key);
    if (value && (*value < 1 || *value > kMaxLayers)) {
        return refuse(key, std::to_string(*value), "must be between 1 and " + std::to_string(kMaxLayers));
    }
    return std::nullopt;
}

// Every normalisation epsilon (any key ending in "epsilon") is a finite number above zero.
Finding epsilons(const Metadata& meta) {
    const std::int64_t n = gguf_get_n_kv(meta.get());
    for (std::int64_t id = 0; id < n; ++id) {
        const std::string_view key = gguf_get_key(meta.get(), id);
        if (key.size() < 7 || key.substr(key.size() - 7) != "epsilon") continue;
        const auto value = meta.real(id);
        if (value && !(std::isfinite(*value) && *value > 0.0)) {
            return refuse(std::string(key), fmt::format("{}", *value), "must be a finite number above 0");
        }
    }
    return std::nullopt;
}

// Widths and heads of one model or encoder under `prefix`: positive, and heads that divide the width and
// are divided by the key/value heads. Per-layer arrays are left to llama.cpp. A zero head or feed-forward
// count is legal for layers without attention or feed-forward (state-space models), so it is refused only
// when the file also holds the first layer's attention or feed-forward tensors.
Finding widths(const Metadata& meta, const std::string& prefix, const std::string& layer_tensors) {
    for (const char* name : {".embedding_length", ".context_length"}) {
        if (Finding finding = positive(meta, prefix + name)) return finding;
    }
    const std::string heads_key = prefix + ".attention.head_count";
    const std::string kv_key = prefix + ".attention.head_count_kv";
    const auto heads = meta.integer(heads_key);
    const auto kv_heads = meta.integer(kv_key);
    const auto width = meta.integer(prefix + ".embedding_length");
    const bool attention = meta.has_tensor(layer_tensors + "attn_q.weight") ||
                           meta.has_tensor(layer_tensors + "attn_qkv.weight");
    if (heads && (*heads < 0 || (*heads == 0 && attention))) {
        return refuse(heads_key, std::to_string(*heads), "must be at least 1 for a model with attention");
    }
    if (heads && *heads > 0) {
        if (kv_heads && (*kv_heads < 1 || *heads % *kv_heads != 0)) {
            return refuse(kv_key, std::to_string(*kv_heads),
                          "must be at least 1 and divide " + heads_key + " " + std::to_string(*heads));
        }
        if (width && *width % *heads != 0 && !meta.integer(prefix + ".attention.key_length")) {
            return refuse(heads_key, std::to_string(*heads),
                          "must divide " + prefix + ".embedding_length " + std::to_string(*width));
        }
    }
    const std::string ff_key = prefix + ".feed_forward_length";
    const auto ff = meta.integer(ff_key);
    if (ff && (*ff < 0 || (*ff == 0 && meta.has_tensor(layer_tensors + "ffn_up.weight")))) {
        return refuse(ff_key, std::to_string(*ff), "must be at least 1 for a model with feed-forward layers");
    }
    return std::nullopt;
}

Finding pooling(const Metadata& meta, const std::string& arch) {
    const std::string key = arch + ".pooling_type";
    const auto value = meta.integer(key);
    if (value && (*value < LLAMA_POOLING_TYPE_NONE || *value > LLAMA_POOLING_TYPE_RANK)) {
        return refuse(key, std::to_string(*value),
                      "is not a pooling type (" + std::to_string(LLAMA_POOLING_TYPE_NONE) + " to " +
                          std::to_string(LLAMA_POOLING_TYPE_RANK) + ")");
    }
    return std::nullopt;
}

// llama.cpp maps each token text to one id and asserts that no two entries share a text.
Finding vocabulary(const Metadata& meta) {
    const char* key = "tokenizer.ggml.tokens";
    const std::int64_t id = gguf_find_key(meta.get(), key);
    if (id < 0 || gguf_get_kv_type(meta.get(), id) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(meta.get(), id) != GGUF_TYPE_STRING) {
        return std::nullopt;
    }
    const std::size_t n = gguf_get_arr_n(meta.get(), id);
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view token = gguf_get_arr_str(meta.get(), id, i);
        if (!seen.insert(token).second) {
            return refuse(std::string(key) + "[" + std::to_string(i) + "]", "'" + std::string(token) + "'",
                          "repeats an earlier entry");
        }
    }
    return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Normalisation weights, every bias and the token-type rows are added to or multiplied into 32-bit
// activations; ggml's CPU operations abort on any other storage type for them.
Finding norm_tensor_types(const Metadata& meta) {
    const std::int64_t n = gguf_get_n_tensors(meta.get());
    for (std::int64_t id = 0; id < n; ++id) {
        const std::string_view name = gguf_get_tensor_name(meta.get(), id);
        if (!ends_with(name, "norm.weight") && !ends_with(name, ".bias") && name != "token_types.weight") continue;
        const ggml_type type = gguf_get_tensor_type(meta.get(), id);
        if (type != GGML_TYPE_F32) return refuse(std::string(name), ggml_type_name(type), "must be stored as f32");
    }
    return std::nullopt;
}

int report(const char* log_prefix, const char* kind, const char* path, const Refusal& refusal) {
    ZELKO_ERROR("{}: {} {} refused: {} {} {}", log_prefix, kind, path, refusal.key, refusal.value, refusal.why);
    return ZELKO_ERROR_INVALID_MODEL_FORMAT;
}

Finding model_findings(const Metadata& meta) {
    // llama.cpp refuses a file without a textual architecture itself, but leaks its loader on the way.
    const auto arch = meta.text("general.architecture");
    if (!arch) return refuse("general.architecture", "(missing or not text)", "must name the architecture");
    if (Finding finding = layer_count(meta, *arch + ".block_count")) return finding;
    if (Finding finding = epsilons(meta)) return finding;
    if (Finding finding = widths(meta, *arch, "blk.0.")) return finding;
    if (Finding finding = pooling(meta, *arch)) return finding;
    if (Finding finding = vocabulary(meta)) return finding;
    return norm_tensor_types(meta);
}

// Image and patch sides of a vision encoder: the image is cut into whole patches.
Finding image_sides(const Metadata& meta) {
    if (Finding finding = positive(meta, "clip.vision.image_size")) return finding;
    if (Finding finding = positive(meta, "clip.vision.patch_size")) return finding;
    const auto image = meta.integer("clip.vision.image_size");
    const auto patch = meta.integer("clip.vision.patch_size");
    if (image && patch && *patch > *image) {
        return refuse("clip.vision.patch_size", std::to_string(*patch),
                      "is larger than clip.vision.image_size " + std::to_string(*image));
    }
    return std::nullopt;
}

Finding missing(const std::string& tensor) { return refuse(tensor, "(tensor)", "is missing"); }

// The tensors libmtmd's encoders use without checking that the file has them: the patch embedding of a
// vision encoder, the attention projections of every block (separate or fused), and what the projector
// type and the encoder family need.
Finding encoder_tensors(const Metadata& meta, const std::string& tensor_prefix, const std::string& projector) {
    const auto blocks = meta.integer((tensor_prefix == "v" ? "clip.vision" : "clip.audio") + std::string(".block_count"));
    for (std::int64_t layer = 0; blocks && layer < *blocks; ++layer) {
        const std::string block = tensor_prefix + ".blk." + std::to_string(layer) + ".";
        if (meta.has_tensor(block + "attn_qkv.weight")) continue;
        for (const char* name : {"attn_q.weight", "attn_k.weight", "attn_v.weight"}) {
            if (!meta.has_tensor(block + name)) return missing(block + name);
        }
    }
    std::vector<std::string> needed;
    if (tensor_prefix == "v") {
        needed = {"v.patch_embd.weight"};
        if (projector == "mlp") {
            for (const char* name : {"v.position_embd.weight", "mm.0.weight", "mm.0.bias", "mm.2.weight", "mm.2.bias"}) {
                needed.emplace_back(name);
            }
        }
    } else if (meta.has_tensor("a.conv1d.1.weight")) {
        // The Whisper-style encoder reads its first block's norms and query and value biases, and its
        // position table.
        for (const char* name : {"a.position_embd.weight", "a.blk.0.ln1.weight", "a.blk.0.ln1.bias", "a.blk.0.ln2.weight",
                                 "a.blk.0.ln2.bias", "a.blk.0.attn_q.bias", "a.blk.0.attn_v.bias"}) {
            needed.emplace_back(name);
        }
    }
    for (const std::string& name : needed) {
        if (!meta.has_tensor(name)) return missing(name);
    }
    return std::nullopt;
}

Finding encoder_findings(const Metadata& meta, const std::string& prefix, const std::string& tensor_prefix) {
    if (Finding finding = layer_count(meta, prefix + ".block_count")) return finding;
    if (Finding finding = widths(meta, prefix, tensor_prefix + ".blk.0.")) return finding;
    const std::string projector =
        meta.text(prefix + ".projector_type").value_or(meta.text("clip.projector_type").value_or(""));
    return encoder_tensors(meta, tensor_prefix, projector);
}

// libmtmd reads its keys with gguf's typed getters, which abort on a value of another type. Only keys whose
// type is certain are listed; others are left to libmtmd.
gguf_type expected_projector_type(std::string_view key) {
    if (key == "general.architecture" || key == "general.name" || key == "general.description") {
        return GGUF_TYPE_STRING;
    }
    if (key == "general.file_type") return GGUF_TYPE_UINT32;
    if (key.substr(0, 5) != "clip.") return GGUF_TYPE_COUNT;
    if (key.substr(0, 9) == "clip.has_" || key == "clip.use_gelu" || key == "clip.use_silu") return GGUF_TYPE_BOOL;
    if (ends_with(key, "projector_type")) return GGUF_TYPE_STRING;
    if (ends_with(key, "epsilon")) return GGUF_TYPE_FLOAT32;
    for (std::string_view counted : {".image_size", ".patch_size", ".embedding_length", ".feed_forward_length",
                                     ".projection_dim", ".block_count", ".attention.head_count", ".num_mel_bins",
                                     ".scale_factor"}) {
        if (ends_with(key, counted)) return GGUF_TYPE_UINT32;
    }
    if (ends_with(key, ".image_mean") || ends_with(key, ".image_std")) return GGUF_TYPE_ARRAY;
    return GGUF_TYPE_COUNT;  // not read with a fixed type, or not known here
}

Finding key_types(const Metadata& meta) {
    const std::int64_t n = gguf_get_n_kv(meta.get());
    for (std::int64_t id = 0; id < n; ++id) {
        const std::string_view key = gguf_get_key(meta.get(), id);
        const gguf_type expected = expected_projector_type(key);
        const gguf_type type = gguf_get_kv_type(meta.get(), id);
        const bool wrong = expected == GGUF_TYPE_ARRAY
                               ? type != GGUF_TYPE_ARRAY || gguf_get_arr_type(meta.get(), id) != GGUF_TYPE_FLOAT32
                               : expected != GGUF_TYPE_COUNT && type != expected;
        if (wrong) {
            return refuse(std::string(key), fmt::format("(stored as {})", gguf_type_name(type)),
                          fmt::format("must be stored as {}", expected == GGUF_TYPE_ARRAY
                                                                  ? "an array of f32"
                                                                  : gguf_type_name(expected)));
        }
    }
    return std::nullopt;
}

Finding projector_findings(const Metadata& meta) {
    if (Finding finding = key_types(meta)) return finding;
    if (Finding finding = epsilons(meta)) return finding;
    if (meta.flag("clip.has_vision_encoder")) {
        if (Finding finding = encoder_findings(meta, "clip.vision", "v")) return finding;
        if (Finding finding = image_sides(meta)) return finding;
    }
    if (meta.flag("clip.has_audio_encoder")) {
        if (Finding finding = encoder_findings(meta, "clip.audio", "a")) return finding;
    }
    return norm_tensor_types(meta);
}

// A file's metadata together with its tensors' shapes (no data).
struct Shapes {
    std::unique_ptr<gguf_context, GgufDeleter> context;
    std::unique_ptr<ggml_context, void (*)(ggml_context*)> tensors{nullptr, ggml_free};

    explicit Shapes(const char* path) {
        ggml_context* shapes = nullptr;
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = &shapes;
        context.reset(gguf_init_from_file(path, params));
        tensors.reset(shapes);
    }
    bool read() const { return context && tensors; }
};

// Vectors (biases, norms, a class embedding) join 32-bit activations, and converters always store them
// as f32; ggml's CPU operations abort on any other type there.
Finding vector_types(const Shapes& file) {
    for (std::int64_t id = 0; id < gguf_get_n_tensors(file.context.get()); ++id) {
        const ggml_tensor* tensor = ggml_get_tensor(file.tensors.get(), gguf_get_tensor_name(file.context.get(), id));
        if (tensor == nullptr || tensor->type == GGML_TYPE_F32) continue;
        if (tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1) {
            return refuse(tensor->name, ggml_type_name(tensor->type), "must be stored as f32 (a vector)");
        }
    }
    return std::nullopt;
}

// Vector types, then the shapes each encoder's graph needs of its tensors.
Finding tensor_shapes(const Shapes& file, const char* log_prefix, const char* path) {
    if (Finding finding = vector_types(file)) return finding;
    const ShapeCheck shapes = check_projector_shapes(file.context.get(), file.tensors.get());
    if (shapes.fault) return refuse(shapes.fault->tensor, shapes.fault->shape, shapes.fault->why);
    for (const std::string& encoder : shapes.unchecked) {
        ZELKO_WARN("{}: projector file {}: the graph of its {} is not known here: its tensor shapes were not checked "
                   "(beyond the encoder width and patch size)",
                   log_prefix, path, encoder);
    }
    return std::nullopt;
}

}  // namespace

int precheck_projector_file(const char* log_prefix, const char* path) {
    const Shapes file(path);
    if (!file.read()) return ZELKO_SUCCESS;
    Finding finding = projector_findings(Metadata(file.context.get()));
    if (!finding) finding = tensor_shapes(file, log_prefix, path);
    return finding ? report(log_prefix, "projector file", path, *finding) : ZELKO_SUCCESS;
}

int precheck_model_file(const char* log_prefix, const char* path) {
    const Shapes file(path);
    if (!file.read()) return ZELKO_SUCCESS;
    const Finding finding = model_findings(Metadata(file.context.get()));
    return finding ? report(log_prefix, "model file", path, *finding) : ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
