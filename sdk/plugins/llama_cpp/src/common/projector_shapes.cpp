#include "common/projector_shapes.h"

#include <ggml.h>
#include <gguf.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/gguf_metadata.h"

namespace zelko::llama_plugin {
namespace {

using Dims = std::array<std::int64_t, GGML_MAX_DIMS>;  // ggml order (ne), unused dimensions 1
constexpr std::int64_t kAny = -1;                      // a dimension the rule leaves free

// Whisper-style encoders run on 30 s windows: 3000 mel frames, halved by the stride-2 convolution.
constexpr std::int64_t kWhisperPositions = 1500;

std::string shape_text(const std::int64_t* ne, int dims) {
    std::string text = "[";
    for (int d = 0; d < dims; ++d) {
        if (d > 0) text += ", ";
        text += ne[d] == kAny ? std::string("*") : std::to_string(ne[d]);
    }
    return text + "]";
}

// The dimensions worth printing: up to the last one that is neither 1 nor free.
int used_dims(const Dims& ne) {
    int dims = GGML_MAX_DIMS;
    while (dims > 1 && (ne[dims - 1] == 1 || ne[dims - 1] == kAny)) --dims;
    return dims;
}

std::string shape_of(const ggml_tensor* tensor) {
    Dims ne{};
    for (int d = 0; d < GGML_MAX_DIMS; ++d) ne[d] = tensor->ne[d];
    return shape_text(ne.data(), used_dims(ne));
}

// The shapes of one file's tensors, and the first fault found.
class Checker {
public:
    explicit Checker(const ggml_context* tensors) : tensors_(tensors) {}

    const ggml_tensor* find(const std::string& name) const {
        return ggml_get_tensor(const_cast<ggml_context*>(tensors_), name.c_str());
    }

    // The tensor's dimension `d`, or `fallback` when the file has no such tensor.
    std::int64_t dim(const std::string& name, int d, std::int64_t fallback) const {
        const ggml_tensor* tensor = find(name);
        return tensor == nullptr ? fallback : tensor->ne[d];
    }

    // When present, the tensor has exactly the shape `want` (kAny dimensions aside); `from` says where
    // the required shape comes from.
    void exact(const std::string& name, Dims want, const std::string& from) {
        if (fault) return;
        const ggml_tensor* tensor = find(name);
        if (tensor == nullptr) return;
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            if (want[d] != kAny && want[d] != tensor->ne[d]) {
                const int dims = std::max(used_dims(want), ggml_n_dims(tensor));
                fail(tensor, fmt::format("must be {} ({})", shape_text(want.data(), dims), from));
                return;
            }
        }
    }

    // When present, dimension `d` is at least `least`.
    void at_least(const std::string& name, int d, std::int64_t least, const std::string& from) {
        if (fault) return;
        const ggml_tensor* tensor = find(name);
        if (tensor != nullptr && tensor->ne[d] < least) {
            fail(tensor, fmt::format("must have at least {} in dimension {} ({})", least, d, from));
        }
    }

    // When present, stored as F32: ggml's CPU backend adds onto F32 activations only from F32
    // ("binary_op: unsupported types").
    void f32(const std::string& name) {
        if (fault) return;
        const ggml_tensor* tensor = find(name);
        if (tensor != nullptr && tensor->type != GGML_TYPE_F32) {
            fault = ShapeFault{tensor->name, ggml_type_name(tensor->type),
                               "must be stored as f32: it is added onto the activations"};
        }
    }

    void absent(const std::string& name, const std::string& why) {
        if (fault) return;
        if (const ggml_tensor* tensor = find(name)) fail(tensor, why);
    }

    void fail(const ggml_tensor* tensor, std::string why) {
        fault = ShapeFault{tensor->name, shape_of(tensor), std::move(why)};
    }

    std::optional<ShapeFault> fault;

private:
    const ggml_context* tensors_;
};

std::string key_value(const std::string& key, std::int64_t value) {
    return key + (value == kAny ? std::string(" (not set)") : " " + std::to_string(value));
}

// a * b for the counts of a file, which may be anything up to 2^64: saturated instead of overflowing
// (no tensor matches the result then).
std::int64_t times(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::int64_t>::max() : product;
}

// What an encoder's keys say about its shapes. A key that is absent leaves its dimensions free.
struct Encoder {
    std::string tag;     // tensor name prefix: "v" or "a"
    std::string prefix;  // key prefix: "clip.vision" or "clip.audio"
    std::int64_t width = kAny;
    std::int64_t layers = 0;
    std::int64_t feed_forward = kAny;
    std::string width_from;  // "clip.vision.embedding_length 32"

    Encoder(const Metadata& meta, std::string tag_, std::string prefix_)
        : tag(std::move(tag_)), prefix(std::move(prefix_)) {
        width = meta.integer(prefix + ".embedding_length").value_or(kAny);
        width_from = key_value(prefix + ".embedding_length", width);
        layers = meta.integer(prefix + ".block_count").value_or(0);
        feed_forward = meta.integer(prefix + ".feed_forward_length").value_or(kAny);
    }
    std::string name(const std::string& suffix) const { return tag + "." + suffix; }
    std::string block(std::int64_t layer, const std::string& suffix) const {
        return tag + ".blk." + std::to_string(layer) + "." + suffix;
    }
};

// What holds for every encoder whatever its graph: the tensors that meet the residual stream have its
// width, a vision encoder's patch kernel is the patch size, an audio encoder's first convolution reads
// the mel bins. All a projector type whose graph is not known gets.
void width_rules(Checker& check, const Metadata& meta, const Encoder& enc) {
    if (enc.width == kAny) return;
    const std::int64_t e = enc.width;
    const std::int64_t patch = meta.integer("clip.vision.patch_size").value_or(kAny);
    const std::int64_t mels = meta.integer("clip.audio.num_mel_bins").value_or(kAny);
    // ggml_conv_2d / ggml_conv_1d_ph and the reshape to the width: ggml_nelements(a) == ne0*ne1.
    check.exact(enc.name("patch_embd.weight"), {patch, patch, kAny, e},
                key_value("clip.vision.patch_size", patch) + ", " + enc.width_from);
    check.exact(enc.name("conv1d.1.weight"), {kAny, mels, e, 1},
                key_value("clip.audio.num_mel_bins", mels) + ", " + enc.width_from);
    check.exact(enc.name("conv1d.2.weight"), {kAny, kAny, e, 1}, enc.width_from);
    // ggml_add of the position rows: ggml_can_repeat(b, a).
    check.exact(enc.name("position_embd.weight"), {e, kAny, kAny, kAny}, enc.width_from);
    for (std::int64_t layer = 0; layer < enc.layers; ++layer) {
        // ggml_mul_mat: ggml_can_mul_mat(a, b); ggml_mul by the norms: ggml_can_repeat(b, a).
        for (const char* name : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight", "ln1.weight",
                                 "ln2.weight", "ffn_up.weight"}) {
            check.exact(enc.block(layer, name), {e, kAny, kAny, kAny}, enc.width_from);
        }
        check.exact(enc.block(layer, "ffn_down.weight"), {kAny, e, kAny, kAny}, enc.width_from);
    }
}

// A transformer block as libmtmd builds it for ViT and Whisper encoders: norm, attention over the
// heads, residual, norm, feed-forward, residual. Optional tensors (biases, a gate, layer scales, a fused
// QKV) are read when the file has them, so they are checked when present.
void block_rules(Checker& check, const Encoder& enc, std::int64_t layer) {
    const std::int64_t e = enc.width;
    const std::string& w = enc.width_from;
    // ggml_mul_mat: ggml_can_mul_mat(a, b) on the input side; the output is reshaped to the heads,
    // ggml_reshape_3d: ggml_nelements(a) == ne0*ne1*ne2.
    for (const char* name : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) {
        check.exact(enc.block(layer, name), {e, e, 1, 1}, w + " in and out");
    }
    check.exact(enc.block(layer, "attn_qkv.weight"), {e, times(3, e), 1, 1}, w + " in, three times that out");
    check.exact(enc.block(layer, "attn_qkv.bias"), {times(3, e), 1, 1, 1}, "three times " + w);
    // Biases, norms and layer scales added to or multiplied into the stream: ggml_can_repeat(b, a).
    for (const char* name : {"attn_q.bias", "attn_k.bias", "attn_v.bias", "attn_out.bias", "ln1.weight", "ln1.bias",
                             "ln2.weight", "ln2.bias", "ls1.weight", "ls2.weight", "ffn_down.bias"}) {
        check.exact(enc.block(layer, name), {e, 1, 1, 1}, w);
    }
    // The feed-forward width: the key when the file has it, else the up projection's own.
    const std::int64_t ff =
        enc.feed_forward != kAny ? enc.feed_forward : check.dim(enc.block(layer, "ffn_up.weight"), 1, kAny);
    const std::string f = enc.feed_forward != kAny ? key_value(enc.prefix + ".feed_forward_length", ff)
                                                   : enc.block(layer, "ffn_up.weight") + " dimension 1";
    // ggml_mul_mat up and down (ggml_can_mul_mat), the gate multiplied into the up projection and the
    // up bias added to it (ggml_can_repeat).
    check.exact(enc.block(layer, "ffn_up.weight"), {e, ff, 1, 1}, w + ", " + f);
    check.exact(enc.block(layer, "ffn_gate.weight"), {e, ff, 1, 1}, w + ", " + f);
    check.exact(enc.block(layer, "ffn_up.bias"), {ff, 1, 1, 1}, f);
    check.exact(enc.block(layer, "ffn_gate.bias"), {ff, 1, 1, 1}, f);
    check.exact(enc.block(layer, "ffn_down.weight"), {ff, e, 1, 1}, f + ", " + w);
}

void encoder_rules(Checker& check, const Encoder& enc) {
    if (enc.width == kAny) return;
    for (const char* name : {"pre_ln.weight", "pre_ln.bias", "post_ln.weight", "post_ln.bias"}) {
        check.exact(enc.name(name), {enc.width, 1, 1, 1}, enc.width_from);  // ggml_can_repeat(b, a)
    }
    for (std::int64_t layer = 0; layer < enc.layers; ++layer) block_rules(check, enc, layer);
}

// The ViT front of the `mlp` and `gemma3` projectors: the image cut into patches by a convolution with
// the patch size as kernel and stride, one row of the position table per patch (and one for the class
// embedding, which llava-style graphs put beside the patches).
void vit_rules(Checker& check, const Metadata& meta, const Encoder& enc, bool class_row) {
    const auto image = meta.integer("clip.vision.image_size");
    const auto patch = meta.integer("clip.vision.patch_size");
    if (!image || !patch || *patch < 1 || enc.width == kAny) return;
    const std::int64_t e = enc.width;
    const std::string p = key_value("clip.vision.patch_size", *patch);
    // ggml_conv_2d over the RGB image: a->ne[2] == b->ne[2]; a kernel other than the stride makes a patch
    // grid that no longer matches the position table (ggml_can_repeat).
    check.exact("v.patch_embd.weight", {*patch, *patch, 3, e}, p + ", 3 colours, " + enc.width_from);
    check.exact("v.patch_embd.bias", {e, 1, 1, 1}, enc.width_from);  // ggml_can_repeat(b, a)
    check.exact("v.class_embd", {e, 1, 1, 1}, enc.width_from);       // ggml_concat: a->ne[d] == b->ne[d]
    const std::int64_t side = *image / *patch;
    const bool with_class = class_row && check.find("v.class_embd") != nullptr;
    const std::int64_t patches = std::min(times(side, side), std::numeric_limits<std::int64_t>::max() - 1);
    const std::int64_t rows = patches + (with_class ? 1 : 0);
    // llava: ggml_get_rows by patch index (i01 >= 0 && i01 < ne01); SigLIP: ggml_add (ggml_can_repeat).
    check.exact("v.position_embd.weight", {e, rows, 1, 1},
                fmt::format("{}, (clip.vision.image_size {} / {})^2 patches{}", enc.width_from, *image, p,
                            with_class ? " + the class embedding" : ""));
    // SigLIP adds the table itself; llava picks its rows with ggml_get_rows, which takes any type.
    if (!class_row) check.f32("v.position_embd.weight");
}

// llava's two-layer projector: mm.0 from the encoder width to a hidden width, GELU, mm.2 to the text
// width. libmtmd compares mm.2's output with the text model itself and refuses a mismatch.
void mlp_rules(Checker& check, const Encoder& enc) {
    const std::int64_t hidden = check.dim("mm.0.weight", 1, kAny);
    const std::int64_t out = check.dim("mm.2.weight", 1, kAny);
    check.exact("mm.0.weight", {enc.width, kAny, 1, 1}, enc.width_from);       // ggml_can_mul_mat(a, b)
    check.exact("mm.0.bias", {hidden, 1, 1, 1}, "mm.0.weight dimension 1");     // ggml_can_repeat(b, a)
    check.exact("mm.2.weight", {hidden, kAny, 1, 1}, "mm.0.weight dimension 1");  // ggml_can_mul_mat(a, b)
    check.exact("mm.2.bias", {out, 1, 1, 1}, "mm.2.weight dimension 1");        // ggml_can_repeat(b, a)
}

// Gemma 3: the SigLIP output averaged over `scale_factor` x `scale_factor` patches, RMS-normalised with
// mm.soft_emb_norm and multiplied by the transposed mm.input_projection (text width x encoder width).
void gemma3_rules(Checker& check, const Metadata& meta, const Encoder& enc) {
    check.exact("mm.soft_emb_norm.weight", {enc.width, 1, 1, 1}, enc.width_from);  // ggml_can_repeat(b, a)
    check.exact("mm.input_projection.weight", {kAny, enc.width, 1, 1}, enc.width_from);  // ggml_can_mul_mat
    const auto image = meta.integer("clip.vision.image_size");
    const auto patch = meta.integer("clip.vision.patch_size");
    // libmtmd counts (patches / factor^2) output tokens while the pooling makes (side / factor)^2, and
    // aborts ("Invalid number of output tokens") when they differ; a factor beyond the side leaves no
    // output at all (ggml_pool_2d: ne[0] > 0). It takes 4 when the file has no factor.
    const std::int64_t factor = meta.integer("clip.vision.projector.scale_factor").value_or(4);
    if (check.fault || !image || !patch || *patch < 1 || factor < 1) return;
    const std::int64_t side = *image / *patch;
    if (side % factor != 0) {
        const ggml_tensor* table = check.find("v.position_embd.weight");
        if (table == nullptr) table = check.find("v.patch_embd.weight");
        if (table == nullptr) return;
        check.fail(table, fmt::format("cannot be pooled: clip.vision.projector.scale_factor {} does not divide the "
                                      "patch grid's side {} (clip.vision.image_size {} / clip.vision.patch_size {})",
                                      factor, side, *image, *patch));
    }
}

// The Whisper-style encoder of `qwen2a`: two 1-D convolutions (kernel 3, the second of stride 2) over the
// mel spectrogram, a position table covering a 30 s window, the blocks, then one linear projection.
void whisper_rules(Checker& check, const Metadata& meta, const Encoder& enc) {
    const std::int64_t e = enc.width;
    const std::int64_t mels = meta.integer("clip.audio.num_mel_bins").value_or(kAny);
    const std::string m = key_value("clip.audio.num_mel_bins", mels);
    // ggml_conv_1d_ph: a kernel other than 3 changes the frame count and the position rows no longer
    // fit (ggml_can_repeat); the input channels are the mel bins (ggml_can_mul_mat in im2col).
    check.exact("a.conv1d.1.weight", {3, mels, e, 1}, "kernel 3, " + m + ", " + enc.width_from);
    check.exact("a.conv1d.2.weight", {3, e, e, 1}, "kernel 3, " + enc.width_from + " in and out");
    // The biases are added per channel onto [frames, width]: ggml_can_repeat(b, a).
    check.exact("a.conv1d.1.bias", {1, e, 1, 1}, enc.width_from);
    check.exact("a.conv1d.2.bias", {1, e, 1, 1}, enc.width_from);
    // libmtmd: GGML_ASSERT(model.position_embeddings->ne[1] >= n_pos), then ggml_add (ggml_can_repeat).
    check.exact("a.position_embd.weight", {e, kAny, 1, 1}, enc.width_from);
    check.at_least("a.position_embd.weight", 1, kWhisperPositions, "one row per frame of a 30 s window");
    check.f32("a.position_embd.weight");
    // libmtmd: GGML_ASSERT(!model.layers[0].k_b).
    check.absent("a.blk.0.attn_k.bias", "must not be there: a Whisper encoder's key projection has no bias");
    const std::int64_t out = check.dim("mm.a.fc.weight", 1, kAny);
    check.exact("mm.a.fc.weight", {e, kAny, 1, 1}, enc.width_from);       // ggml_can_mul_mat(a, b)
    check.exact("mm.a.fc.bias", {out, 1, 1, 1}, "mm.a.fc.weight dimension 1");  // ggml_can_repeat(b, a)
}

// A tensor without elements is not allocated by ggml's backends: libmtmd then works on a tensor without
// a buffer.
void element_rules(Checker& check, const gguf_context* meta) {
    for (std::int64_t id = 0; id < gguf_get_n_tensors(meta) && !check.fault; ++id) {
        const ggml_tensor* tensor = check.find(gguf_get_tensor_name(meta, id));
        if (tensor != nullptr && ggml_nelements(tensor) == 0) check.fail(tensor, "has no elements");
    }
}

// The projector type of one encoder: its own key, else the file's.
std::string projector_type(const Metadata& meta, const std::string& modality) {
    return meta.text("clip." + modality + ".projector_type").value_or(meta.text("clip.projector_type").value_or(""));
}

}  // namespace

ShapeCheck check_projector_shapes(const gguf_context* gguf, const ggml_context* tensors) {
    const Metadata meta(gguf);
    Checker check(tensors);
    ShapeCheck result;
    element_rules(check, gguf);
    for (const char* modality : {"vision", "audio"}) {
        const std::string prefix = std::string("clip.") + modality;
        if (!meta.flag(std::string("clip.has_") + modality + "_encoder")) continue;
        const Encoder enc(meta, modality == std::string_view("vision") ? "v" : "a", prefix);
        const std::string type = projector_type(meta, modality);
        const bool vision = enc.tag == "v";
        if (vision && (type == "mlp" || type == "gemma3")) {
            vit_rules(check, meta, enc, type == "mlp");
            encoder_rules(check, enc);
            if (type == "mlp") mlp_rules(check, enc);
            else gemma3_rules(check, meta, enc);
        } else if (!vision && type == "qwen2a") {
            whisper_rules(check, meta, enc);
            encoder_rules(check, enc);
        } else {
            width_rules(check, meta, enc);
            result.unchecked.push_back(fmt::format("{} projector type '{}'", modality, type));
        }
    }
    result.fault = std::move(check.fault);
    return result;
}

std::optional<std::int64_t> projector_output_width(const gguf_context* gguf, const ggml_context* tensors,
                                                   const char* modality) {
    const Metadata meta(gguf);
    const Checker shapes(tensors);
    const std::string type = projector_type(meta, modality);
    const bool vision = modality == std::string_view("vision");
    // mm.2 of an mlp, the input projection of gemma3 (stored text width first), the fc of qwen2a.
    std::int64_t width = kAny;
    if (vision && type == "mlp") width = shapes.dim("mm.2.weight", 1, kAny);
    else if (vision && type == "gemma3") width = shapes.dim("mm.input_projection.weight", 0, kAny);
    else if (!vision && type == "qwen2a") width = shapes.dim("mm.a.fc.weight", 1, kAny);
    if (width == kAny) return std::nullopt;
    return width;
}

}  // namespace zelko::llama_plugin
