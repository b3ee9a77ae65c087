// Model and projector files with one metadata value or one tensor changed, used through the public
// interface as an application would (create, then a first generate or encode): each is refused at create
// with ZELKO_ERROR_INVALID_MODEL_FORMAT and an ERROR line naming the key, where llama.cpp or libmtmd would
// abort the process. The unchanged fixtures and the third-party models still load.
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_files.h"
#include "zelko/zelko.h"

using zelko_test::Logs;

namespace {

// Checks that damaged model files are turned away when a handle is created, and that good files
// still load. A Mutant copies a GGUF fixture with one change, use() opens the result through the
// public C interface and tries one piece of work, and the captured log shows which key was blamed.
// The mutations come from the table built by mutations(), which feeds one parameterised test. The
// library is initialised once around all tests, so every handle has to be closed before the
// environment is torn down.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Installed before zelko_init so that messages from initialisation are captured too.
        zelko_set_log(&Logs::sink);
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS) << zelko_last_error_message();
    }
    void TearDown() override {
        // Deinitialising doubles as a leak check: the expected success depends on use() having
        // destroyed each handle it created.
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS) << "a test left a model handle open";
        // The overload taking an error code does not throw, so a missing directory or a failed
        // removal does not disturb the teardown.
        std::error_code ec;
        std::filesystem::remove_all(zelko_test::scratch_dir("model-files"), ec);
        // The sink is removed last, after zelko_deinit has had its chance to log.
        zelko_set_log(nullptr);
    }
};

// GoogleTest takes ownership of the environment, so it is not deleted here. Initialising this
// variable registers it before main starts, and nothing reads the pointer afterwards.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

std::string fixture(const char* name) { return zelko_test::model_file("ZELKO_FIXTURES_DIR", name); }
std::string shared_model(const char* name) { return zelko_test::model_file("ZELKO_SHARED_MODELS", name); }

// ---- A GGUF file rewritten with changes ------------------------------------------------------------------

class Mutant {
public:
    explicit Mutant(const std::string& source) {
        gguf_init_params params{};
        // With no_alloc false and ctx set, the tensor data is read into data_ along with the
        // metadata. write() needs those bytes to copy, and to_f16() needs them to convert.
        params.no_alloc = false;
        params.ctx = &data_;
        source_ = gguf_init_from_file(source.c_str(), params);
        out_ = gguf_init_empty();
        // Copies the key-value pairs only. The tensors join out_ in write(), which is what lets
        // drop() and store_as_f16() act on them. A source that failed to open leaves out_ empty.
        if (source_ != nullptr) gguf_set_kv(out_, source_);
    }
    ~Mutant() {
        gguf_free(out_);
        gguf_free(source_);
        if (data_ != nullptr) ggml_free(data_);
        // The contexts go after out_, because its tensor entries point to data held in data_ and
        // extra_.
        for (ggml_context* context : extra_) ggml_free(context);
    }
    // The class owns raw library contexts, and a copy would free them twice.
    Mutant(const Mutant&) = delete;
    Mutant& operator=(const Mutant&) = delete;

    // Has to be checked before write(), which reads the tensor list from source_.
    bool loaded() const { return source_ != nullptr; }

    // An integer key keeps its stored type (u32 when new).
    void set_int(const std::string& key, std::int64_t value) {
        const std::int64_t id = gguf_find_key(out_, key.c_str());
        const gguf_type type = id < 0 ? GGUF_TYPE_UINT32 : gguf_get_kv_type(out_, id);
        switch (type) {
        case GGUF_TYPE_INT32: gguf_set_val_i32(out_, key.c_str(), static_cast<std::int32_t>(value)); break;
        case GGUF_TYPE_UINT64: gguf_set_val_u64(out_, key.c_str(), static_cast<std::uint64_t>(value)); break;
        case GGUF_TYPE_INT64: gguf_set_val_i64(out_, key.c_str(), value); break;
        default: gguf_set_val_u32(out_, key.c_str(), static_cast<std::uint32_t>(value)); break;
        }
    }
    void set_float(const std::string& key, float value) { gguf_set_val_f32(out_, key.c_str(), value); }
    void set_text(const std::string& key, const char* value) { gguf_set_val_str(out_, key.c_str(), value); }
    // Vocabulary entry `to` gets the text of entry `from`.
    void copy_token(std::size_t from, std::size_t to) {
        const std::int64_t id = gguf_find_key(out_, "tokenizer.ggml.tokens");
        ASSERT_GE(id, 0);
        std::vector<std::string> texts(gguf_get_arr_n(out_, id));
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = gguf_get_arr_str(out_, id, i);
        texts.at(to) = texts.at(from);
        std::vector<const char*> pointers;
        for (const std::string& text : texts) pointers.push_back(text.c_str());
        gguf_set_arr_str(out_, "tokenizer.ggml.tokens", pointers.data(), pointers.size());
    }
    void store_as_f16(const std::string& tensor) { f16_.push_back(tensor); }
    void drop(const std::string& tensor) { dropped_.push_back(tensor); }
    // The tensor takes the shape `ne` (ggml order), its data rewritten as F32; a name the file does not
    // have adds a tensor. ggml's GGUF writer keeps a zero extent only in dimension 0 (it counts the
    // dimensions up to the last one above 1).
    void reshape(const std::string& tensor, std::vector<std::int64_t> ne) {
        shapes_.emplace_back(tensor, std::move(ne));
    }
    // Every tensor keeps its shape but for dimension 0, which becomes 0.
    void empty_every_tensor() {
        for (std::int64_t i = 0; i < gguf_get_n_tensors(source_); ++i) {
            const ggml_tensor* tensor = ggml_get_tensor(data_, gguf_get_tensor_name(source_, i));
            std::vector<std::int64_t> ne(tensor->ne, tensor->ne + ggml_n_dims(tensor));
            ne[0] = 0;
            reshape(tensor->name, ne);
        }
    }

    void write(const std::string& path) {
        const std::int64_t n = gguf_get_n_tensors(source_);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::string name = gguf_get_tensor_name(source_, i);
            if (listed(dropped_, name)) continue;
            ggml_tensor* tensor = ggml_get_tensor(data_, name.c_str());
            ASSERT_NE(tensor, nullptr) << name;
            if (listed(f16_, name)) tensor = to_f16(tensor);
            if (const auto* shape = shape_of(name)) tensor = filled(name, *shape);
            gguf_add_tensor(out_, tensor);
        }
        for (const auto& [name, shape] : shapes_) {
            if (gguf_find_tensor(source_, name.c_str()) < 0) gguf_add_tensor(out_, filled(name, shape));
        }
        ASSERT_TRUE(gguf_write_to_file(out_, path.c_str(), false)) << path;
    }

private:
    static bool listed(const std::vector<std::string>& names, const std::string& name) {
        for (const std::string& entry : names) {
            if (entry == name) return true;
        }
        return false;
    }

    const std::vector<std::int64_t>* shape_of(const std::string& name) const {
        for (const auto& [tensor, shape] : shapes_) {
            if (tensor == name) return &shape;
        }
        return nullptr;
    }

    // An F32 tensor of shape `ne` holding small values.
    ggml_tensor* filled(const std::string& name, const std::vector<std::int64_t>& ne) {
        std::int64_t count = 1;
        for (const std::int64_t extent : ne) count *= extent;
        ggml_init_params params{ggml_tensor_overhead() + static_cast<std::size_t>(count) * 4 + 64, nullptr, false};
        ggml_context* context = ggml_init(params);
        extra_.push_back(context);
        ggml_tensor* tensor = ggml_new_tensor(context, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(tensor, name.c_str());
        // ggml gives a tensor without elements no data, and the GGUF writer wants some even for zero bytes.
        static float no_elements = 0.0f;
        if (tensor->data == nullptr) tensor->data = &no_elements;
        auto* values = static_cast<float*>(tensor->data);
        for (std::int64_t i = 0; i < count; ++i) values[i] = 0.01f * static_cast<float>(i % 7);
        return tensor;
    }

    ggml_tensor* to_f16(const ggml_tensor* tensor) {
        // The tensor must be stored as f32, because its data is read as floats below without a
        // check of its type.
        const auto count = ggml_nelements(tensor);
        // Room for one tensor header, two bytes per f16 element and 64 bytes of slack for
        // alignment. A tensor of 64 elements gets 128 bytes of data space plus the slack and the
        // header. The null buffer makes ggml allocate the memory itself.
        ggml_init_params params{ggml_tensor_overhead() + static_cast<std::size_t>(count) * 2 + 64, nullptr, false};
        ggml_context* context = ggml_init(params);
        // Kept until the destructor, since out_ refers to the copy's data when the file is
        // written.
        extra_.push_back(context);
        ggml_tensor* copy = ggml_new_tensor(context, GGML_TYPE_F16, ggml_n_dims(tensor), tensor->ne);
        // The name has to be carried over, because gguf_add_tensor stores the tensor under the
        // name it finds in it.
        ggml_set_name(copy, tensor->name);
        ggml_fp32_to_fp16_row(static_cast<const float*>(tensor->data), static_cast<ggml_fp16_t*>(copy->data), count);
        return copy;
    }

    ggml_context* data_ = nullptr;
    gguf_context* source_ = nullptr;
    gguf_context* out_ = nullptr;
    std::vector<ggml_context*> extra_;
    std::vector<std::string> f16_;
    std::vector<std::string> dropped_;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes_;
};

// ---- Using a file as an application does --------------------------------------------------------------

enum class Family { Llm, Embedding, Vlm };

// The text model paired with the projector fixtures (64 wide).
constexpr const char* kVlmText = "llm-bpe.gguf";

// Create and, when that succeeds, a first generate or encode. Returns the create status.
int use(Family family, const std::string& path, const std::string& mmproj = {}) {
    // Each branch returns the create status, and what the later generate or encode returns does
    // not change it. That second step is there because a bad value may come to light only when the
    // model runs, where an abort would end the whole test process.
    switch (family) {
    case Family::Llm: {
        zelko_LlmCreateInput input{};
        input.model_path = path.c_str();
        input.plugin_id = "llama_cpp";
        input.n_ctx = 256;
        input.n_threads = 1;
        zelko_LLM* handle = nullptr;
        const int status = zelko_llm_create(&input, &handle);
        if (status != ZELKO_SUCCESS) return status;
        zelko_GenerationConfig config{};
        config.max_tokens = 4;
        zelko_LlmGenerateInput request{};
        request.prompt = "hello";
        request.config = &config;
        zelko_LlmGenerateOutput output{};
        // The status is ignored on purpose of the check: the model has loaded and the process must
        // survive the call. The output starts zeroed, so the text freed next is not a stray
        // pointer.
        zelko_llm_generate(handle, &request, &output);
        zelko_free(output.text);
        zelko_llm_destroy(handle);
        return status;
    }
    case Family::Embedding: {
        zelko_EmbeddingCreateInput input{};
        input.model_path = path.c_str();
        input.plugin_id = "llama_cpp";
        zelko_Embedding* handle = nullptr;
        const int status = zelko_embedding_create(&input, &handle);
        if (status != ZELKO_SUCCESS) return status;
        // Token ids are passed directly, one sequence of four, so batch_size times seq_len matches
        // the array and no text has to be tokenised.
        const std::int64_t ids[] = {1, 2, 3, 4};
        zelko_EmbeddingEncodeInput request{};
        request.input_ids = ids;
        request.batch_size = 1;
        request.seq_len = 4;
        zelko_EmbeddingEncodeOutput output{};
        zelko_embedding_encode(handle, &request, &output);
        zelko_free(output.vectors);
        zelko_embedding_destroy(handle);
        return status;
    }
    case Family::Vlm: {
        zelko_VlmCreateInput input{};
        // For this family path is the text model and mmproj the projector, the file that the
        // mutations change.
        input.model_path = path.c_str();
        input.mmproj_path = mmproj.c_str();
        input.plugin_id = "llama_cpp";
        input.n_ctx = 2048;
        input.n_threads = 1;
        zelko_VLM* handle = nullptr;
        const int status = zelko_vlm_create(&input, &handle);
        if (status != ZELKO_SUCCESS) return status;
        // These strings must outlive both generate calls, because the config holds pointers to
        // their characters.
        const std::string image = fixture("image.png");
        const std::string audio = fixture("audio.wav");
        const char* images[] = {image.c_str()};
        const char* audios[] = {audio.c_str()};
        zelko_GenerationConfig config{};
        config.max_tokens = 2;
        zelko_VlmGenerateInput request{};
        request.prompt = "describe";
        request.config = &config;
        zelko_VlmGenerateOutput output{};
        // Each modality the projector has, on its own.
        config.image_paths = images;
        config.image_count = 1;
        // Failure is accepted here, as a projector for audio alone has no use for an image. The
        // text is freed only when the call succeeded.
        if (zelko_vlm_generate(handle, &request, &output) == ZELKO_SUCCESS) {
            zelko_free(output.text);
            }
        // Clears the pointer freed above before the struct is used for the second request.
        output = {};
        // The image fields are emptied so that the second request carries audio alone.
        config.image_paths = nullptr;
        config.image_count = 0;
        config.audio_paths = audios;
        config.audio_count = 1;
        if (zelko_vlm_generate(handle, &request, &output) == ZELKO_SUCCESS) {
            zelko_free(output.text);
            }
        zelko_vlm_destroy(handle);
        return status;
    }
    }
    // Not reached for the three enumerators, which all return inside the switch.
    return ZELKO_ERROR_UNKNOWN;
}

// ---- The mutations -----------------------------------------------------------------------------------

struct Mutation {
    const char* name;     // test name
    const char* fixture;  // the file changed (the projector for Family::Vlm)
    Family family;
    std::function<void(Mutant&)> change;
    const char* key;      // named in the ERROR line
    int status = ZELKO_ERROR_INVALID_MODEL_FORMAT;
    bool shared = false;                 // `fixture` is one of the third-party models
    const char* text_model = kVlmText;   // paired with the projector
};

// GoogleTest finds this function by its name and parameter type and prints the row's name instead
// of a dump of the struct's bytes.
void PrintTo(const Mutation& mutation, std::ostream* out) { *out << mutation.name; }

// NaN compares false with every number, so a test such as value <= 0 lets it through. Infinity is
// positive and passes that test as well, which is why both have rows next to the zero and negative
// ones.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

Mutation set_int(const char* name, const char* file, Family family, const char* key, std::int64_t value) {
    // The key serves twice, as the value to change and as the text expected in the log. The lambda
    // captures the pointer, not the characters, so the key must be a string that stays alive.
    return {name, file, family, [key, value](Mutant& m) { m.set_int(key, value); }, key};
}
Mutation set_float(const char* name, const char* file, Family family, const char* key, float value) {
    return {name, file, family, [key, value](Mutant& m) { m.set_float(key, value); }, key};
}
Mutation as_f16(const char* name, const char* file, Family family, const char* tensor) {
    // Here the log is expected to name the tensor, as there is no metadata key to blame.
    return {name, file, family, [tensor](Mutant& m) { m.store_as_f16(tensor); }, tensor};
}
Mutation without(const char* name, const char* file, const char* tensor) {
    // The family is always Vlm, because the dropped tensors belong to projector files.
    return {name, file, Family::Vlm, [tensor](Mutant& m) { m.drop(tensor); }, tensor};
}

// Each named tensor dropped from its own copy of a projector fixture.
void add_drops(std::vector<Mutation>& rows, const char* file, const char* tag, const std::vector<std::string>& names) {
    static std::list<std::string> keep;  // the rows point into these (a list never moves them)
    for (const std::string& tensor : names) {
        // GoogleTest allows only letters, digits and underscores in a test name, so the dots are
        // replaced. The tag Vision and the tensor v.blk.0.attn_q.weight give
        // VisionWithout_v_blk_0_attn_q_weight.
        std::string test = std::string(tag) + "Without_" + tensor;
        for (char& c : test) {
            if (c == '.') c = '_';
        }
        keep.push_back(test);
        const char* test_name = keep.back().c_str();
        // The tensor's own name is kept unaltered beside the test name, because it must match both
        // the file and the log line.
        keep.push_back(tensor);
        const char* tensor_name = keep.back().c_str();
        rows.push_back(without(test_name, file, tensor_name));
    }
}

constexpr Family kLlm = Family::Llm;
constexpr Family kEmb = Family::Embedding;
constexpr Family kVlm = Family::Vlm;
constexpr const char* kLlama = "llm-bpe.gguf";
constexpr const char* kBert = "bert-mean.gguf";
constexpr const char* kVision = "mmproj-vision.gguf";
constexpr const char* kAudio = "mmproj-audio.gguf";
constexpr const char* kGemma3 = "mmproj-tinygemma3.gguf";  // the real projector (128 wide)

// The same change made to the real gemma3 projector, paired with the 128-wide text model.
Mutation on_gemma3(Mutation row) {
    row.fixture = kGemma3;
    row.shared = true;
    row.text_model = "llm-128.gguf";
    return row;
}
// A projector tensor given the shape `ne` (ggml order), or added with it.
Mutation reshaped(const char* name, const char* file, const char* tensor, std::vector<std::int64_t> ne) {
    return {name, file, Family::Vlm, [tensor, ne](Mutant& m) { m.reshape(tensor, ne); }, tensor};
}

std::vector<Mutation> mutations() {
    std::vector<Mutation> rows = {
        set_int("LayersZero", kLlama, kLlm, "llama.block_count", 0),
        set_int("LayersHuge", kLlama, kLlm, "llama.block_count", 100000),
        set_float("RmsEpsilonNegative", kLlama, kLlm, "llama.attention.layer_norm_rms_epsilon", -1.0f),
        set_float("RmsEpsilonZero", kLlama, kLlm, "llama.attention.layer_norm_rms_epsilon", 0.0f),
        set_float("RmsEpsilonNaN", kLlama, kLlm, "llama.attention.layer_norm_rms_epsilon", kNaN),
        set_float("RmsEpsilonInf", kLlama, kLlm, "llama.attention.layer_norm_rms_epsilon", kInf),
        set_int("WidthZero", kLlama, kLlm, "llama.embedding_length", 0),
        set_int("ContextZero", kLlama, kLlm, "llama.context_length", 0),
        set_int("HeadsZero", kLlama, kLlm, "llama.attention.head_count", 0),
        set_int("HeadsNotDividingWidth", kLlama, kLlm, "llama.attention.head_count", 3),
        set_int("KvHeadsZero", kLlama, kLlm, "llama.attention.head_count_kv", 0),
        set_int("KvHeadsNotDividingHeads", kLlama, kLlm, "llama.attention.head_count_kv", 3),
        set_int("FeedForwardZero", kLlama, kLlm, "llama.feed_forward_length", 0),
        {"DuplicateToken", kLlama, kLlm, [](Mutant& m) { m.copy_token(10, 11); }, "tokenizer.ggml.tokens"},
        as_f16("AttnNormF16", kLlama, kLlm, "blk.0.attn_norm.weight"),
        as_f16("FfnNormF16", kLlama, kLlm, "blk.0.ffn_norm.weight"),
        as_f16("OutputNormF16", kLlama, kLlm, "output_norm.weight"),
        set_int("PoolingOutOfRange", kBert, kEmb, "bert.pooling_type", 13),
        set_int("BertLayersZero", kBert, kEmb, "bert.block_count", 0),
        set_float("BertEpsilonNaN", kBert, kEmb, "bert.attention.layer_norm_epsilon", kNaN),
        set_int("BertHeadsZero", kBert, kEmb, "bert.attention.head_count", 0),
        {"BertDuplicateToken", kBert, kEmb, [](Mutant& m) { m.copy_token(5, 6); }, "tokenizer.ggml.tokens"},
        as_f16("BertEmbeddingNormF16", kBert, kEmb, "token_embd_norm.weight"),
        as_f16("BertLayerNormF16", kBert, kEmb, "blk.0.attn_output_norm.weight"),
        as_f16("BertTokenTypesF16", kBert, kEmb, "token_types.weight"),
        set_int("ImageSizeZero", kVision, kVlm, "clip.vision.image_size", 0),
        set_int("PatchSizeZero", kVision, kVlm, "clip.vision.patch_size", 0),
        set_int("PatchLargerThanImage", kVision, kVlm, "clip.vision.patch_size", 64),
        set_int("PatchSizeOtherThanKernel", kVision, kVlm, "clip.vision.patch_size", 7),
        set_int("VisionWidthOtherThanTensors", kVision, kVlm, "clip.vision.embedding_length", 48),
        set_int("MelBinsOtherThanConvolution", kAudio, kVlm, "clip.audio.num_mel_bins", 80),
        set_int("AudioWidthOtherThanTensors", kAudio, kVlm, "clip.audio.embedding_length", 64),
        set_int("VisionLayersZero", kVision, kVlm, "clip.vision.block_count", 0),
        set_int("VisionWidthZero", kVision, kVlm, "clip.vision.embedding_length", 0),
        set_int("VisionHeadsZero", kVision, kVlm, "clip.vision.attention.head_count", 0),
        set_int("VisionHeadsNotDividingWidth", kVision, kVlm, "clip.vision.attention.head_count", 3),
        set_float("VisionEpsilonNegative", kVision, kVlm, "clip.vision.attention.layer_norm_epsilon", -1.0f),
        set_int("AudioLayersZero", kAudio, kVlm, "clip.audio.block_count", 0),
        set_int("AudioHeadsZero", kAudio, kVlm, "clip.audio.attention.head_count", 0),
        set_float("AudioEpsilonNaN", kAudio, kVlm, "clip.audio.attention.layer_norm_epsilon", kNaN),
        // Found by fuzzing: a bias outside f32, keys of another type than the libraries read them as.
        as_f16("ProjectorBiasF16", kVision, kVlm, "mm.0.bias"),
        as_f16("AudioBiasF16", kAudio, kVlm, "a.blk.0.attn_q.bias"),
        as_f16("ClassEmbeddingF16", kVision, kVlm, "v.class_embd"),
        set_float("ImageSizeAsFloat", kVision, kVlm, "clip.vision.image_size", 32.0f),
        {"ProjectorTypeAsNumber", kVision, kVlm, [](Mutant& m) { m.set_int("clip.projector_type", 7); },
         "clip.projector_type"},
        {"HasVisionAsText", kVision, kVlm, [](Mutant& m) { m.set_text("clip.has_vision_encoder", "yes"); },
         "clip.has_vision_encoder"},
        {"ProjectorNameAsNumber", kVision, kVlm, [](Mutant& m) { m.set_int("general.name", 3); }, "general.name"},
        {"ArchitectureAsNumber", kLlama, kLlm, [](Mutant& m) { m.set_int("general.architecture", 1); },
         "general.architecture"},
    };
    // Tensors whose shape the projector's graph cannot take, one of each class that aborted inside ggml or
    // libmtmd (the assert hit without the check in the comment), and the crash CI's fuzzing found.
    const std::vector<Mutation> shapes = {
        // ggml_add / ggml_mul: GGML_ASSERT(ggml_can_repeat(b, a)): a bias or norm that does not broadcast.
        reshaped("VisionBiasLongerThanWidth", kVision, "v.blk.0.ln1.bias", {33}),
        reshaped("VisionNormWithAnExtraDimension", kVision, "v.pre_ln.weight", {32, 2}),
        reshaped("VisionProjectorBiasOfAnotherWidth", kVision, "mm.0.bias", {65}),
        reshaped("AudioConvolutionBiasOfAnotherWidth", kAudio, "a.conv1d.1.bias", {1, 33}),
        reshaped("AudioConvolutionKernelOfFour", kAudio, "a.conv1d.2.weight", {4, 32, 32}),
        reshaped("AudioLayerScaleAdded", kAudio, "a.blk.0.ls1.weight", {7}),
        on_gemma3(reshaped("Gemma3SoftEmbeddingNormOfAnotherWidth", kVision, "mm.soft_emb_norm.weight", {129})),
        on_gemma3(reshaped("Gemma3KeyBiasOfAnotherWidth", kVision, "v.blk.3.attn_k.bias", {100})),
        on_gemma3(set_int("Gemma3ImageLargerThanPositionTable", kVision, kVlm, "clip.vision.image_size", 64)),
        // ggml_concat: GGML_ASSERT(a->ne[d] == b->ne[d]): a class embedding of another width.
        reshaped("VisionClassEmbeddingOfAnotherWidth", kVision, "v.class_embd", {33}),
        // ggml_mul_mat: GGML_ASSERT(ggml_can_mul_mat(a, b)).
        reshaped("VisionFeedForwardWiderThanDownProjection", kVision, "v.blk.0.ffn_up.weight", {32, 65}),
        reshaped("VisionSecondProjectorInputOfAnotherWidth", kVision, "mm.2.weight", {65, 64}),
        reshaped("VisionGateOfAnotherWidthAdded", kVision, "v.blk.0.ffn_gate.weight", {7}),
        on_gemma3(reshaped("Gemma3InputProjectionOfAnotherWidth", kVision, "mm.input_projection.weight", {128, 129})),
        // ggml_reshape_3d to the heads: GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2).
        reshaped("VisionQueryOutputOfAnotherWidth", kVision, "v.blk.0.attn_q.weight", {32, 33}),
        // ggml_conv_2d over the RGB image: GGML_ASSERT(a->ne[2] == b->ne[2]).
        reshaped("VisionPatchKernelOfFourChannels", kVision, "v.patch_embd.weight", {8, 8, 4, 32}),
        // ggml_get_rows: GGML_ASSERT(i01 >= 0 && i01 < ne01): fewer position rows than patches; the second
        // row is CI's fuzz_gguf input (fuzz/regressions/fuzz_gguf/get-rows-position-ids).
        reshaped("VisionPositionTableShort", kVision, "v.position_embd.weight", {32, 8}),
        set_int("VisionImageLargerThanPositionTable", kVision, kVlm, "clip.vision.image_size", 64),
        // The patch count of the largest image and the smallest patch overflows 64 bits (found by fuzzing:
        // undefined behaviour in the check itself).
        {"VisionPatchGridBeyond64Bits", kVision, kVlm,
         [](Mutant& m) {
             m.set_int("clip.vision.image_size", 4294967295);
             m.set_int("clip.vision.patch_size", 1);
         },
         "clip.vision.patch_size"},
        // libmtmd's Whisper encoder: GGML_ASSERT(model.position_embeddings->ne[1] >= n_pos) and
        // GGML_ASSERT(!model.layers[0].k_b).
        reshaped("AudioPositionTableShorterThanAWindow", kAudio, "a.position_embd.weight", {32, 750}),
        reshaped("AudioKeyBiasAdded", kAudio, "a.blk.0.attn_k.bias", {32}),
        reshaped("AudioProjectorBiasOfAnotherWidth", kAudio, "mm.a.fc.bias", {65}),
        // libmtmd's gemma3 pooling: "Invalid number of output tokens"; a factor stored as text:
        // GGML_ASSERT(type_to_gguf_type<T>::value == type) in gguf's getter.
        on_gemma3(set_int("Gemma3PoolingFactorNotDividingThePatchGrid", kVision, kVlm,
                          "clip.vision.projector.scale_factor", 3)),
        on_gemma3({"Gemma3PoolingFactorAsText", kVision, kVlm,
                   [](Mutant& m) { m.set_text("clip.vision.projector.scale_factor", "4"); },
                   "clip.vision.projector.scale_factor"}),
        // A position table that is added onto the activations, stored as F16: "binary_op: unsupported
        // types: dst: f32, src0: f32, src1: f16" in ggml's CPU backend (found by fuzzing).
        as_f16("AudioPositionTableF16", kAudio, kVlm, "a.position_embd.weight"),
        on_gemma3(as_f16("Gemma3PositionTableF16", kVision, kVlm, "v.position_embd.weight")),
        // Tensors without elements: GGML_ASSERT(ggml_can_mul_mat(a, b)) (or !ggml_is_transposed(a)) in
        // ggml_mul_mat; when all of them are, ggml allocates no buffer for the weights: GGML_ASSERT(buffer)
        // in ggml-backend.
        reshaped("VisionTensorWithoutElements", kVision, "v.blk.0.ffn_up.weight", {0, 64}),
        {"VisionEveryTensorWithoutElements", kVision, kVlm, [](Mutant& m) { m.empty_every_tensor(); },
         "v.patch_embd.weight"},
        reshaped("AudioTensorWithoutElements", kAudio, "a.conv1d.1.weight", {0, 128, 32}),
    };
    rows.insert(rows.end(), shapes.begin(), shapes.end());
    // The tensors whose absence crashed libmtmd (found by dropping each tensor of the fixtures in turn),
    // and the second block's attention, which every block of an encoder must have.
    const std::vector<std::string> vision = {"v.patch_embd.weight", "v.position_embd.weight", "mm.0.weight", "mm.0.bias",
                                             "mm.2.weight", "mm.2.bias", "v.blk.0.attn_q.weight", "v.blk.0.attn_k.weight",
                                             "v.blk.0.attn_v.weight", "v.blk.1.attn_q.weight"};
    const std::vector<std::string> audio = {"a.position_embd.weight", "a.blk.0.attn_q.weight", "a.blk.0.attn_k.weight",
                                            "a.blk.0.attn_v.weight", "a.blk.1.attn_q.weight", "a.blk.1.attn_k.weight",
                                            "a.blk.1.attn_v.weight", "a.blk.0.attn_q.bias", "a.blk.0.attn_v.bias",
                                            "a.blk.0.ln1.weight", "a.blk.0.ln1.bias", "a.blk.0.ln2.weight",
                                            "a.blk.0.ln2.bias"};
    add_drops(rows, kVision, "Vision", vision);
    add_drops(rows, kAudio, "Audio", audio);
    return rows;
}

// Carries the parameter and nothing else; the shared set-up lives in the global environment.
class MutatedModelFile : public ::testing::TestWithParam<Mutation> {};

TEST_P(MutatedModelFile, IsRefusedAtCreateNamingTheKey) {
    const Mutation& mutation = GetParam();
    const std::string source = mutation.shared ? shared_model(mutation.fixture) : fixture(mutation.fixture);
    if (source.empty()) GTEST_SKIP() << mutation.fixture << " not found: skipped";
    const std::string text_model = fixture(mutation.text_model);
    if (mutation.family == Family::Vlm && text_model.empty()) {
        GTEST_SKIP() << "fixture " << mutation.text_model << " not found";
    }

    const std::string path = zelko_test::scratch_dir("model-files") + "/" + mutation.name + ".gguf";
    {
        Mutant mutant(source);
        ASSERT_TRUE(mutant.loaded()) << source;
        mutation.change(mutant);
        mutant.write(path);
    }
    Logs::clear();
    const int status = mutation.family == Family::Vlm ? use(Family::Vlm, text_model, path)
                                                      : use(mutation.family, path);
    EXPECT_EQ(status, mutation.status) << Logs::dump();
    bool named = false;
    for (const auto& line : Logs::all()) {
        if (line.level == ZELKO_LOG_ERROR && line.message.find("refused") != std::string::npos &&
            line.message.find(mutation.key) != std::string::npos) {
            named = true;
        }
    }
    EXPECT_TRUE(named) << "no ERROR line names " << mutation.key << "\n" << Logs::dump();
    std::filesystem::remove(path);
}

bool any_refusal() {
    for (const auto& line : Logs::all()) {
        // Looks at lines of every level, not just errors, so a refusal logged as a warning would
        // also be noticed for a good file.
        if (line.message.find(" refused: ") != std::string::npos) return true;
    }
    return false;
}

// The files the mutants are made from, and the third-party models, pass the checks and still work.
TEST(ModelFilePrecheck, GoodFilesStillLoad) {
    struct Row {
        std::string model;
        std::string mmproj;
        Family family;
        const char* what;
    };
    const std::string llm64 = fixture("llm-bpe.gguf");
    const std::string llm128 = fixture("llm-128.gguf");
    std::vector<Row> rows = {
        {llm64, {}, kLlm, "llm-bpe.gguf"},
        {fixture("llm-spm.gguf"), {}, kLlm, "llm-spm.gguf"},
        {llm128, {}, kLlm, "llm-128.gguf"},
        {shared_model("stories260K.gguf"), {}, kLlm, "stories260K.gguf"},
        {shared_model("llama-2-tiny-random.gguf"), {}, kLlm, "llama-2-tiny-random.gguf"},
        {llm64, fixture("mmproj-vision.gguf"), kVlm, "mmproj-vision.gguf"},
        {llm64, fixture("mmproj-audio.gguf"), kVlm, "mmproj-audio.gguf"},
        {llm64, fixture("mmproj-omni.gguf"), kVlm, "mmproj-omni.gguf"},
        {llm128, shared_model("mmproj-tinygemma3.gguf"), kVlm, "mmproj-tinygemma3.gguf"},
    };
    // The names are string literals, so the pointer stored in each row stays valid after this
    // loop.
    for (const char* name : {"bert-mean.gguf", "bert-cls.gguf", "bert-none.gguf", "rerank.gguf",
                             "rerank-template.gguf", "bert-bge.gguf"}) {
        rows.push_back({fixture(name), {}, kEmb, name});
    }
    int used = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A missing file skips its own row with a printed note, and the rest still run. A Vlm row
        // needs both of its files.
        if (row.model.empty() || (row.family == kVlm && row.mmproj.empty())) {
            std::cout << "[ SKIPPED  ] " << row.what << " not found\n";
            continue;
        }
        ++used;
        Logs::clear();
        EXPECT_EQ(use(row.family, row.model, row.mmproj), ZELKO_SUCCESS) << Logs::dump();
        // Checked beside the status, so that a file which loads but was still reported as refused
        // fails the test.
        EXPECT_FALSE(any_refusal()) << Logs::dump();
    }
    // Vocabulary-only files cannot be used for generation, but pass the checks (their vocabulary too).
    for (const char* name : {"ggml-vocab-bert-bge.gguf", "ggml-vocab-phi-3.gguf"}) {
        SCOPED_TRACE(name);
        const std::string path = shared_model(name);
        if (path.empty()) {
            std::cout << "[ SKIPPED  ] " << name << " not found\n";
            continue;
        }
        ++used;
        Logs::clear();
        // Any status but the format error is accepted, since create may fail for other reasons on
        // a file without tensors to run.
        EXPECT_NE(use(kLlm, path), ZELKO_ERROR_INVALID_MODEL_FORMAT) << Logs::dump();
        EXPECT_FALSE(any_refusal()) << Logs::dump();
    }
    // Without this, a machine that has none of the models would show a pass although nothing was
    // checked.
    if (used == 0) GTEST_SKIP() << "no model found: skipped";
}

// A projector type whose graph is not known here goes to libmtmd with only its widths checked, and a WARN
// line says so: a bias no known graph could take is not refused (libmtmd refuses this file itself, for
// the tensors of its type that it lacks).
TEST(ModelFilePrecheck, ProjectorOfAnUnknownTypeIsLoadedUncheckedWithAWarning) {
    const std::string source = fixture(kVision);
    const std::string text_model = fixture(kVlmText);
    if (source.empty() || text_model.empty()) GTEST_SKIP() << "fixtures not found: skipped";
    const std::string path = zelko_test::scratch_dir("model-files") + "/unknown-type.gguf";
    {
        Mutant mutant(source);
        ASSERT_TRUE(mutant.loaded()) << source;
        mutant.set_text("clip.projector_type", "idefics3");
        mutant.reshape("v.blk.0.ln1.bias", {33});
        mutant.write(path);
    }
    Logs::clear();
    EXPECT_EQ(use(Family::Vlm, text_model, path), ZELKO_ERROR_MODEL_LOAD) << Logs::dump();
    EXPECT_FALSE(any_refusal()) << Logs::dump();
    int warnings = 0;
    for (const auto& line : Logs::all()) {
        if (line.level == ZELKO_LOG_WARN && line.message.find("vision projector type 'idefics3'") != std::string::npos &&
            line.message.find("its tensor shapes were not checked") != std::string::npos) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1) << Logs::dump();
    std::filesystem::remove(path);
}

// What a projector hands the text model is as wide as its last projection tensor, whatever its
// projection_dim key says (llava's files store the vision tower's own projection width there): the
// tensor is compared with the text model before mtmd, which leaks what it has built when it refuses.
TEST(ModelFilePrecheck, ProjectorOutputWidthIsTheLastProjectionTensors) {
    struct Row {
        const char* label;
        const char* file;
        bool shared;
        const char* text_model;
        std::function<void(Mutant&)> change;
        int status;
        const char* line;  // expected ERROR line, or null
    };
    const Row rows[] = {
        {"gemma3 input projection wider than the text model", kGemma3, true, "llm-128.gguf",
         [](Mutant& m) { m.reshape("mm.input_projection.weight", {256, 128}); }, ZELKO_ERROR_MODEL_LOAD,
         "llama_cpp VLM: mmproj width 256 does not match the text model width 128"},
        {"qwen2a projection narrower than the text model", kAudio, false, kVlmText,
         [](Mutant& m) {
             m.reshape("mm.a.fc.weight", {32, 48});
             m.reshape("mm.a.fc.bias", {48});
         },
         ZELKO_ERROR_MODEL_LOAD, "llama_cpp VLM: mmproj width 48 does not match the text model width 64"},
        {"mlp with the vision tower's projection_dim", kVision, false, kVlmText,
         [](Mutant& m) { m.set_int("clip.vision.projection_dim", 768); }, ZELKO_SUCCESS, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string source = row.shared ? shared_model(row.file) : fixture(row.file);
        const std::string text_model = fixture(row.text_model);
        if (source.empty() || text_model.empty()) {
            std::cout << "[ SKIPPED  ] " << row.label << ": " << row.file << " not found\n";
            continue;
        }
        const std::string path = zelko_test::scratch_dir("model-files") + "/output-width.gguf";
        {
            Mutant mutant(source);
            ASSERT_TRUE(mutant.loaded()) << source;
            row.change(mutant);
            mutant.write(path);
        }
        Logs::clear();
        EXPECT_EQ(use(Family::Vlm, text_model, path), row.status) << Logs::dump();
        if (row.line != nullptr) {
            EXPECT_TRUE(Logs::has_exact(row.line)) << Logs::dump();
        }
        std::filesystem::remove(path);
    }
}

// gemma3's image tokens are decoded with non-causal attention, all in one micro-batch (512 tokens here):
// a consistent file that makes more of them (a 64-pixel image of 2-pixel patches, 1024 position rows) gets
// a status from generate instead of llama.cpp's assert on the batch.
TEST(ModelFilePrecheck, ImageOfMoreNonCausalTokensThanTheBatchIsRefusedAtGenerate) {
    const std::string source = shared_model(kGemma3);
    const std::string text_model = fixture("llm-128.gguf");
    const std::string image = fixture("image.png");
    if (source.empty() || text_model.empty() || image.empty()) GTEST_SKIP() << "models not found: skipped";
    const std::string path = zelko_test::scratch_dir("model-files") + "/gemma3-1024.gguf";
    {
        Mutant mutant(source);
        ASSERT_TRUE(mutant.loaded()) << source;
        mutant.set_int("clip.vision.image_size", 64);
        mutant.reshape("v.position_embd.weight", {128, 1024});
        mutant.write(path);
    }
    zelko_VlmCreateInput create{};
    create.model_path = text_model.c_str();
    create.mmproj_path = path.c_str();
    create.plugin_id = "llama_cpp";
    create.n_ctx = 2048;
    create.n_threads = 1;
    zelko_VLM* handle = nullptr;
    Logs::clear();
    ASSERT_EQ(zelko_vlm_create(&create, &handle), ZELKO_SUCCESS) << Logs::dump();
    const char* images[] = {image.c_str()};
    zelko_GenerationConfig config{};
    config.max_tokens = 2;
    config.image_paths = images;
    config.image_count = 1;
    zelko_VlmGenerateInput request{};
    request.prompt = "describe";
    request.config = &config;
    zelko_VlmGenerateOutput output{};
    EXPECT_EQ(zelko_vlm_generate(handle, &request, &output), ZELKO_ERROR_MULTIMODAL_GENERATION) << Logs::dump();
    EXPECT_TRUE(Logs::has_exact(
        "llama_cpp VLM: an image of 1024 tokens must be decoded in one batch, larger than the context's 512"))
        << Logs::dump();
    zelko_free(output.text);
    zelko_vlm_destroy(handle);
    std::filesystem::remove(path);
}

// The row's name becomes the last part of the test name, as in
// OneChange/MutatedModelFile.IsRefusedAtCreateNamingTheKey/LayersZero, so a single mutation can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(OneChange, MutatedModelFile, ::testing::ValuesIn(mutations()),
                         [](const ::testing::TestParamInfo<Mutation>& info) { return info.param.name; });

}  // namespace
