// Model files whose metadata was changed, through the public C API: create, then a first generate (LLM,
// and a projector for the VLM) or encode/rerank (embedding). Every file must end in a status, never in a
// crash inside llama.cpp.
//
// The input is not a file but a short edit script applied to one of the tiny test models, so nearly every
// input is a well-formed GGUF file whose values are the hostile part:
//   byte 0          the base model: kBases[byte % 6], or for the values 234 and up kMoreBases[byte - 234]
//   then edits      op byte, then the op's operands; an edit that runs out of bytes is dropped
// Ops: set a number (from a table of edge values or raw bytes, in the key's own type), set a float edge
// value, give a key another type, remove a key, copy one array element over another (two vocabulary
// entries with the same text), cut an array short, drop a tensor, store a tensor as F16 / F32 instead,
// change one dimension of a tensor's shape (the data rewritten as F32 to fit, zero elements included).
// The op byte picks one of the first nine ops by its value modulo 9, as it did before the reshape op was
// added, except the values 234 to 242, which pick the reshape op (the committed inputs use none of them).
//
// ZELKO_FUZZ_GGUF_BASES=a.gguf,b.gguf makes the target skip every input whose base is not named, for a
// campaign on one kind of file; what it finds replays without it. The real mmproj-tinygemma3.gguf is read
// from $ZELKO_SHARED_MODELS (default: shared/models beside the checkout); without it, inputs on that base
// are skipped.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

#include "fuzz_support.h"
#include "zelko/zelko.h"

namespace {

enum class Use { Llm, Embedding, Rerank, Vision, Audio, Omni };

struct Base {
    const char* file;
    Use use;
    const char* text_model = "llm-bpe.gguf";  // paired with a projector
    bool shared = false;                      // a third-party file from $ZELKO_SHARED_MODELS
    gguf_context* meta = nullptr;
    ggml_context* tensors = nullptr;
};

// Byte 0 picks kBases[byte % 6] or, from 234 on, kMoreBases[byte - 234]: committed inputs keep their base
// as long as kBases stays as it is and kMoreBases only grows at its end (to 9 entries).
Base kBases[] = {
        {"llm-bpe.gguf", Use::Llm},
        {"llm-spm.gguf", Use::Llm},
        {"bert-mean.gguf", Use::Embedding},
        {"rerank-template.gguf", Use::Rerank},
        {"mmproj-vision.gguf", Use::Vision},
        {"mmproj-audio.gguf", Use::Audio},
};
Base kMoreBases[] = {
        {"mmproj-omni.gguf", Use::Omni},
        {"mmproj-tinygemma3.gguf", Use::Vision, "llm-128.gguf", true},
};
constexpr uint8_t kMoreBasesFirst = 234;

// The base byte 0 picks, or null for a byte past kMoreBases.
Base* base_of(uint8_t byte) {
    if (byte < kMoreBasesFirst) return &kBases[byte % std::size(kBases)];
    const size_t more = byte - kMoreBasesFirst;
    return more < std::size(kMoreBases) ? &kMoreBases[more] : nullptr;
}

// The bases ZELKO_FUZZ_GGUF_BASES names (all when it is not set).
std::set<std::string> g_allowed;

std::string g_out;
std::string g_image;
std::string g_audio;

// Loads a base; a third-party file that is not there leaves the base unloaded (its inputs are skipped).
void load_base(Base& base) {
    std::string path;
    if (base.shared) {
        const char* dir = std::getenv("ZELKO_SHARED_MODELS");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : ZELKO_FUZZ_SHARED_MODELS_DIR) + "/" + base.file;
        if (!std::ifstream(path)) {
            std::fprintf(stderr, "fuzz: %s not found: inputs on that base are skipped\n", path.c_str());
            return;
        }
    } else {
        path = zelko_fuzz::fixture(base.file);
    }
    gguf_init_params params{false, &base.tensors};
    base.meta = gguf_init_from_file(path.c_str(), params);
    if (base.meta == nullptr) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
        std::abort();
    }
}

void load_bases() {
    for (Base& base : kBases) load_base(base);
    for (Base& base : kMoreBases) load_base(base);
    const char* names = std::getenv("ZELKO_FUZZ_GGUF_BASES");
    if (names == nullptr || *names == '\0') return;
    const std::string list = std::string(names) + ",";
    for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        const std::string name = list.substr(start, comma - start);
        bool known = false;
        for (uint16_t byte = 0; byte < 256; ++byte) known = known || (base_of(byte) && name == base_of(byte)->file);
        if (!name.empty() && !known) {
            std::fprintf(stderr, "fuzz: ZELKO_FUZZ_GGUF_BASES names no base %s\n", name.c_str());
            std::abort();
        }
        g_allowed.insert(name);
    }
}

// Bool counts as no number here, so ops 0 to 2 leave bool keys alone. Only op 3 can change the
// value under one, and op 4 can remove it.
bool is_scalar_number(gguf_type type) {
    return type != GGUF_TYPE_STRING && type != GGUF_TYPE_ARRAY && type != GGUF_TYPE_BOOL;
}

// Stores `value` in the key's own numeric type (wrapping as a C cast does).
void set_number(gguf_context* ctx, const char* key, gguf_type type, int64_t value, double real) {
    // Integer types take `value` and float types take `real`, so a caller must pass something
    // sensible for both. As an example, 65535 becomes 255 in a UINT8 key and -1 in an INT8 key,
    // but stays 65535 in a UINT32 key.
    switch (type) {
        case GGUF_TYPE_UINT8: gguf_set_val_u8(ctx, key, static_cast<uint8_t>(value)); break;
        case GGUF_TYPE_INT8: gguf_set_val_i8(ctx, key, static_cast<int8_t>(value)); break;
        case GGUF_TYPE_UINT16: gguf_set_val_u16(ctx, key, static_cast<uint16_t>(value)); break;
        case GGUF_TYPE_INT16: gguf_set_val_i16(ctx, key, static_cast<int16_t>(value)); break;
        case GGUF_TYPE_UINT32: gguf_set_val_u32(ctx, key, static_cast<uint32_t>(value)); break;
        case GGUF_TYPE_INT32: gguf_set_val_i32(ctx, key, static_cast<int32_t>(value)); break;
        case GGUF_TYPE_UINT64: gguf_set_val_u64(ctx, key, static_cast<uint64_t>(value)); break;
        case GGUF_TYPE_INT64: gguf_set_val_i64(ctx, key, value); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32(ctx, key, static_cast<float>(real)); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, key, real); break;
        default: break;
    }
}

int64_t edge_integer(FuzzedDataProvider& in) {
    static const int64_t kEdges[] = {0, 1, -1, 2, 3, 7, 13, 64, 255, 65535, 2147483647, 4294967295LL,
                                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    // The range includes its upper end, which is one past the last index. With 14 entries, picks 0
    // to 13 return a table value and pick 14 draws a raw 64-bit number instead.
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges));
    return pick < std::size(kEdges) ? kEdges[pick] : in.ConsumeIntegral<int64_t>();
}

// Works like edge_integer: one pick past the table draws a raw value. That value is drawn as a
// float, so it also fits a FLOAT32 key without overflowing. NaN and the infinities come from the
// table.
double edge_real(FuzzedDataProvider& in) {
    static const double kEdges[] = {0.0, -1.0, 1e-30, 1e30, -0.0, std::nan(""),
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges));
    return pick < std::size(kEdges) ? kEdges[pick] : static_cast<double>(in.ConsumeFloatingPoint<float>());
}

using Shape = std::array<int64_t, GGML_MAX_DIMS>;

struct Edited {
    gguf_context* meta = nullptr;
    ggml_context* scratch = nullptr;  // tensors whose type or shape the script changed
    std::set<std::string> dropped;
    std::set<std::string> retyped;
    std::map<std::string, Shape> reshaped;
};

// Bytes per array element. Strings and nested arrays have no fixed width and give 0, which
// edit_array takes as a sign to leave the array alone.
size_t width_of(gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

// Copies array element `from` over element `to` of an array key, or cuts it to `keep` elements.
void edit_array(gguf_context* ctx, int64_t id, size_t from, size_t to, size_t keep, bool cut) {
    // Copied, not kept as a pointer, because the setters below replace the entry that owns the key
    // text.
    const std::string key = gguf_get_key(ctx, id);
    const gguf_type type = gguf_get_arr_type(ctx, id);
    const size_t n = gguf_get_arr_n(ctx, id);
    // Keeps the modulo operations below from dividing by zero.
    if (n == 0) return;
    from %= n;
    to %= n;
    // A cut always removes at least one element and may leave none: with n = 10, keep = 25 leaves
    // 5 and keep = 20 leaves 0. Without a cut, count equals n, so `from` and `to` are both valid
    // indexes into items.
    const size_t count = cut ? keep % n : n;
    if (type == GGUF_TYPE_STRING) {
        std::vector<std::string> items;
        for (size_t i = 0; i < count; ++i) items.emplace_back(gguf_get_arr_str(ctx, id, i));
        if (!cut) items[to] = items[from];
        // Collected only after the element copy above, since assigning to a string can move its
        // buffer and leave an earlier pointer dangling.
        std::vector<const char*> ptrs;
        for (auto& s : items) ptrs.push_back(s.c_str());
        gguf_set_arr_str(ctx, key.c_str(), ptrs.data(), ptrs.size());
    } else if (type != GGUF_TYPE_ARRAY) {
        const size_t width = width_of(type);
        if (width == 0) return;
        const auto* data = static_cast<const uint8_t*>(gguf_get_arr_data(ctx, id));
        // Worked on in a separate buffer because `data` points into the entry that
        // gguf_set_arr_data replaces.
        std::vector<uint8_t> items(data, data + count * width);
        if (!cut) std::memcpy(items.data() + to * width, data + from * width, width);
        gguf_set_arr_data(ctx, key.c_str(), type, items.data(), count);
    }
}

// With ZELKO_FUZZ_LOG set, each edit is printed before it is made, to read a reproducer.
const bool g_verbose = std::getenv("ZELKO_FUZZ_LOG") != nullptr;

const char* op_name(int op) {
    static const char* const kNames[] = {"set number",  "set number",    "set float",     "change type",
                                         "remove",      "edit",          "drop tensor",   "retype tensor",
                                         "retype tensor", "reshape tensor"};
    return kNames[op];
}

constexpr uint8_t kReshapeFirst = 234;
constexpr uint8_t kReshapeLast = 242;

// A reshaped tensor holds at most this many elements (4 MiB of F32).
constexpr int64_t kMaxReshapedElements = int64_t{1} << 20;

// Changes one dimension of `shape`: to 0, 1 or 2, one more or less, half, double, or a raw value.
void reshape(FuzzedDataProvider& in, Shape& shape) {
    const int dim = in.ConsumeIntegralInRange(0, GGML_MAX_DIMS - 1);
    const int64_t now = shape[dim];
    int64_t next = now;
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: next = 0; break;
        case 1: next = 1; break;
        case 2: next = 2; break;
        case 3: next = now + 1; break;
        case 4: next = now - 1; break;
        case 5: next = now / 2; break;
        case 6: next = now * 2; break;
        default: next = in.ConsumeIntegralInRange<int64_t>(0, 4096); break;
    }
    if (next < 0) return;
    Shape changed = shape;
    // ggml's GGUF writer counts the dimensions up to the last one above 1, so only dimension 0 keeps a
    // zero extent.
    changed[next == 0 ? 0 : dim] = next;
    int64_t elements = 1;
    for (int64_t extent : changed) elements = extent == 0 ? 0 : std::min(elements * extent, kMaxReshapedElements + 1);
    if (elements <= kMaxReshapedElements) shape = changed;
}

void apply_edit(FuzzedDataProvider& in, Edited& out, const Base& base) {
    gguf_context* ctx = out.meta;
    const uint8_t op_byte = in.ConsumeIntegral<uint8_t>();
    const int op = op_byte >= kReshapeFirst && op_byte <= kReshapeLast ? 9 : op_byte % 9;

    const int64_t n_kv = gguf_get_n_kv(ctx);
    const int64_t n_tensors = gguf_get_n_tensors(base.meta);
    if (op <= 5) {
        if (n_kv == 0) return;
        const int64_t id = in.ConsumeIntegralInRange<int64_t>(0, n_kv - 1);
        const std::string key = gguf_get_key(ctx, id);
        if (key == "general.alignment") return;  // the writer itself divides by it
        const gguf_type type = gguf_get_kv_type(ctx, id);
        if (g_verbose) std::fprintf(stderr, "fuzz_gguf: %s: %s %s\n", base.file, op_name(op), key.c_str());
        switch (op) {
            case 0:
            case 1:
                if (is_scalar_number(type)) {
                    const int64_t v = edge_integer(in);
                    set_number(ctx, key.c_str(), type, v, static_cast<double>(v));
                }
                break;
            case 2:
                if (is_scalar_number(type)) set_number(ctx, key.c_str(), type, 0, edge_real(in));
                break;
            case 3:  // another type under the same key
                switch (in.ConsumeIntegralInRange(0, 3)) {
                    case 0: gguf_set_val_str(ctx, key.c_str(), in.ConsumeRandomLengthString(16).c_str()); break;
                    case 1: gguf_set_val_bool(ctx, key.c_str(), in.ConsumeBool()); break;
                    case 2: gguf_set_val_i8(ctx, key.c_str(), in.ConsumeIntegral<int8_t>()); break;
                    default: gguf_set_val_f64(ctx, key.c_str(), edge_real(in)); break;
                }
                break;
            case 4: gguf_remove_key(ctx, key.c_str()); break;
            case 5:
                if (type == GGUF_TYPE_ARRAY) {
                    const size_t from = in.ConsumeIntegral<uint16_t>();
                    const size_t to = in.ConsumeIntegral<uint16_t>();
                    const bool cut = in.ConsumeIntegralInRange(0, 3) == 0;
                    edit_array(ctx, id, from, to, in.ConsumeIntegral<uint16_t>(), cut);
                } else if (type == GGUF_TYPE_STRING) {
                    gguf_set_val_str(ctx, key.c_str(), in.ConsumeRandomLengthString(24).c_str());
                }
                break;
        }
    } else if (n_tensors > 0) {
        const int64_t id = in.ConsumeIntegralInRange<int64_t>(0, n_tensors - 1);
        const std::string name = gguf_get_tensor_name(base.meta, id);
        if (g_verbose) std::fprintf(stderr, "fuzz_gguf: %s: %s %s\n", base.file, op_name(op), name.c_str());
        if (op == 6) {
            out.dropped.insert(name);
        } else if (op == 9) {
            const ggml_tensor* tensor = ggml_get_tensor(base.tensors, name.c_str());
            auto [entry, added] = out.reshaped.try_emplace(name);
            if (added) std::copy(std::begin(tensor->ne), std::end(tensor->ne), entry->second.begin());
            reshape(in, entry->second);
        } else {
            out.retyped.insert(name);
        }
    }
}

// `source`'s values, repeated or cut to fill an F32 tensor of `shape` (small constants for a source that
// is neither F32 nor F16).
ggml_tensor* reshaped_copy(ggml_context* scratch, const ggml_tensor* source, const Shape& shape) {
    ggml_tensor* copy = ggml_new_tensor(scratch, GGML_TYPE_F32, GGML_MAX_DIMS, shape.data());
    ggml_set_name(copy, source->name);
    // ggml gives a tensor without elements no data, and the GGUF writer wants some even for zero bytes.
    static float no_elements = 0.0f;
    if (copy->data == nullptr) copy->data = &no_elements;
    auto* out = static_cast<float*>(copy->data);
    const int64_t n = ggml_nelements(copy);
    const int64_t from = ggml_nelements(source);
    const auto* f32 = static_cast<const float*>(source->data);
    const auto* f16 = static_cast<const ggml_fp16_t*>(source->data);
    for (int64_t i = 0; i < n; ++i) {
        if (from == 0) out[i] = 0.0f;
        else if (source->type == GGML_TYPE_F32) out[i] = f32[i % from];
        else if (source->type == GGML_TYPE_F16) out[i] = ggml_fp16_to_fp32(f16[i % from]);
        else out[i] = 0.01f * static_cast<float>(i % 7);
    }
    return copy;
}

// The edited model: the base's metadata with the script applied, and its tensors (minus the dropped ones,
// converted where retyped).
bool write_edited(const uint8_t* data, size_t size, Base& base) {
    FuzzedDataProvider in(data, size);
    Edited edited;
    edited.meta = gguf_init_empty();
    gguf_set_kv(edited.meta, base.meta);
    for (int edits = 0; edits < 8 && in.remaining_bytes() > 0; ++edits) apply_edit(in, edited, base);

    const size_t reshaped_bytes =
            edited.reshaped.size() * (kMaxReshapedElements * sizeof(float) + ggml_tensor_overhead());
    ggml_init_params scratch_params{(64u << 20) + reshaped_bytes, nullptr, false};
    if (!edited.retyped.empty() || !edited.reshaped.empty()) edited.scratch = ggml_init(scratch_params);
    for (int64_t i = 0; i < gguf_get_n_tensors(base.meta); ++i) {
        const char* name = gguf_get_tensor_name(base.meta, i);
        if (edited.dropped.count(name) != 0) continue;
        ggml_tensor* tensor = ggml_get_tensor(base.tensors, name);
        if (const auto shape = edited.reshaped.find(name); shape != edited.reshaped.end()) {
            tensor = reshaped_copy(edited.scratch, tensor, shape->second);
        } else if (edited.retyped.count(name) != 0 && (tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16) &&
                ggml_nbytes(tensor) < (16u << 20)) {
            const ggml_type to = tensor->type == GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            ggml_tensor* copy = ggml_new_tensor(edited.scratch, to, GGML_MAX_DIMS, tensor->ne);
            ggml_set_name(copy, name);
            const int64_t n = ggml_nelements(tensor);
            if (to == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(static_cast<const float*>(tensor->data),
                                      static_cast<ggml_fp16_t*>(copy->data), n);
            } else {
                ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(tensor->data),
                                      static_cast<float*>(copy->data), n);
            }
            tensor = copy;
        }
        gguf_add_tensor(edited.meta, tensor);
    }
    const bool ok = gguf_write_to_file(edited.meta, g_out.c_str(), false);
    gguf_free(edited.meta);
    if (edited.scratch != nullptr) ggml_free(edited.scratch);
    return ok;
}

// A refused model is a normal result, so a failed create just returns. The status of generate is
// ignored for the same reason: only a crash, hang or sanitizer report counts as a finding.
void run_llm(const char* model) {
    zelko_LlmCreateInput create{};
    create.model_path = model;
    create.plugin_id = "llama_cpp";
    create.n_ctx = 64;
    create.n_threads = 1;
    create.n_threads_batch = 1;
    zelko_LLM* llm = nullptr;
    if (zelko_llm_create(&create, &llm) != ZELKO_SUCCESS) return;
    zelko_GenerationConfig config{};
    config.max_tokens = 2;
    zelko_LlmGenerateInput input{};
    input.prompt = "hello world";
    input.config = &config;
    zelko_LlmGenerateOutput output{};
    zelko_llm_generate(llm, &input, &output);
    zelko_free(output.text);
    zelko_llm_destroy(llm);
}

void run_embedding(const char* model, bool rerank) {
    zelko_EmbeddingCreateInput create{};
    create.model_path = model;
    create.plugin_id = "llama_cpp";
    zelko_Embedding* embedding = nullptr;
    if (zelko_embedding_create(&create, &embedding) != ZELKO_SUCCESS) return;
    if (rerank) {
        const char* docs[] = {"a cat", "the weather"};
        zelko_EmbeddingRerankInput input{"what is a cat", docs, 2};
        zelko_EmbeddingRerankOutput output{};
        zelko_embedding_rerank(embedding, &input, &output);
        zelko_free(output.scores);
    } else {
        // Six ids for two rows of three. The array length must stay equal to batch_size times
        // seq_len.
        const int64_t ids[] = {1, 5, 9, 2, 3, 4};
        zelko_EmbeddingEncodeInput input{};
        input.input_ids = ids;
        input.batch_size = 2;
        input.seq_len = 3;
        zelko_EmbeddingEncodeOutput output{};
        zelko_embedding_encode(embedding, &input, &output);
        zelko_free(output.vectors);
    }
    zelko_embedding_destroy(embedding);
}

void run_projector(const char* mmproj, const std::string& text_model, Use use) {
    zelko_VlmCreateInput create{};
    create.model_path = text_model.c_str();
    create.mmproj_path = mmproj;
    create.plugin_id = "llama_cpp";
    // Room for the media's tokens (750 for the audio's 30 s window, 256 for gemma3's image) and the
    // prompt: with less, generate refuses before the encoder runs.
    create.n_ctx = 1024;
    create.n_threads = 1;
    create.n_threads_batch = 1;
    zelko_VLM* vlm = nullptr;
    if (zelko_vlm_create(&create, &vlm) != ZELKO_SUCCESS) return;
    const char* image[] = {g_image.c_str()};
    const char* audio[] = {g_audio.c_str()};
    for (const bool with_audio : {false, true}) {
        if (use == (with_audio ? Use::Vision : Use::Audio)) continue;
        zelko_GenerationConfig config{};
        config.max_tokens = 1;
        if (with_audio) {
            config.audio_paths = audio;
            config.audio_count = 1;
        } else {
            config.image_paths = image;
            config.image_count = 1;
        }
        zelko_VlmGenerateInput input{};
        input.prompt = "<__media__> describe";
        input.config = &config;
        zelko_VlmGenerateOutput output{};
        const int status = zelko_vlm_generate(vlm, &input, &output);
        if (g_verbose) std::fprintf(stderr, "fuzz_gguf: %s generate: %d\n", with_audio ? "audio" : "image", status);
        zelko_free(output.text);
    }
    zelko_vlm_destroy(vlm);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelko_fuzz::init_runtime();
    load_bases();
    g_out = zelko_fuzz::scratch_path("model.gguf");
    g_image = zelko_fuzz::fixture("image.png");
    g_audio = zelko_fuzz::fixture("audio.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Base* picked = base_of(data[0]);
    if (picked == nullptr || picked->meta == nullptr) return 0;
    if (!g_allowed.empty() && g_allowed.count(picked->file) == 0) return 0;
    Base& base = *picked;
    if (!write_edited(data + 1, size - 1, base)) return 0;
    switch (base.use) {
        case Use::Llm: run_llm(g_out.c_str()); break;
        case Use::Embedding: run_embedding(g_out.c_str(), false); break;
        case Use::Rerank: run_embedding(g_out.c_str(), true); break;
        case Use::Vision:
        case Use::Audio:
        case Use::Omni: run_projector(g_out.c_str(), zelko_fuzz::fixture(base.text_model), base.use); break;
    }
    return 0;
}
