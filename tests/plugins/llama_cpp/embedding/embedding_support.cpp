/*
 * Drives the embedding part of the zelko C interface from tests and obtains comparison numbers
 * straight from llama.cpp. A global test environment starts the runtime and installs a log sink
 * before the first test, and takes both down after the last. Embedder holds a handle; encode and
 * rerank send it requests, copy the results into vectors and free the C buffers. Reference loads a
 * model on its own and evaluates one sequence per fresh context. The sink and LogCapture share one
 * mutex, one flag and one list of lines, so captures must not overlap.
 */
#include "embedding_support.h"

#include "test_files.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace embedding_test {
namespace {

std::mutex g_log_mutex;
bool g_recording = false;
std::vector<std::string> g_lines;

// llama.cpp may log from its worker threads, so the sink locks.
void capture_sink(zelko_LogLevel, const char* line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // A null line is stored as an empty string, because building a std::string from a null pointer
    // is undefined. The flag is read under the same lock that LogCapture takes to change it.
    if (g_recording) g_lines.emplace_back(line ? line : "");
}

// Starts the runtime once for the whole binary; the real plug-in is found beside the runtime library.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(zelko_init(), ZELKO_SUCCESS);
        zelko_set_log(capture_sink);
        // Opening the package routes llama.cpp's own log into the sink before any reference runs.
        uint32_t modalities = 0;
        ASSERT_EQ(zelko_get_plugin_modalities("llama_cpp", &modalities), ZELKO_SUCCESS);
        ASSERT_NE(modalities & ZELKO_MODALITY_EMBEDDING, 0u);
        // DEBUG admits llama.cpp's own context-construction lines, which show how sessions are sized.
        zelko_log_level = ZELKO_LOG_DEBUG;
        // The reference computations call libllama directly; a repeated init is harmless.
        llama_backend_init();
    }
    void TearDown() override {
        EXPECT_EQ(zelko_deinit(), ZELKO_SUCCESS);
        zelko_set_log(nullptr);
    }
};

// Registration happens during static initialisation, before the tests run, and GoogleTest takes
// ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

}  // namespace

std::string fixture(const char* name) { return zelko_test::model_file("ZELKO_FIXTURES_DIR", name); }

// Starts from an empty list and so drops the lines of a capture that is still alive; keep one
// instance at a time.
LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_lines.clear();
    g_recording = true;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_recording = false;
    g_lines.clear();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Returns a copy made under the lock, so callers can walk the lines while other threads keep
    // logging.
    return g_lines;
}

std::vector<std::string> LogCapture::matching(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The status is kept instead of asserted, so a test can expect a refused creation and look at
// status() and get() afterwards.
Embedder::Embedder(const std::string& path, const CreateOptions& options) {
    zelko_EmbeddingCreateInput input{};
    input.model_path = path.c_str();
    input.plugin_id = "llama_cpp";
    input.device = options.device;
    input.pooling = options.pooling;
    input.normalize = options.normalize;
    input.output_name = options.output_name;
    create_status = zelko_embedding_create(&input, &handle);
}

Embedder::~Embedder() {
    if (handle != nullptr) {
        EXPECT_EQ(zelko_embedding_destroy(handle), ZELKO_SUCCESS);
    }
}

// Rows {5, 6, 7} and {8, 9} give batch_size 2, seq_len 3, ids 5 6 7 8 9 0 and mask 1 1 1 1 1 0,
// stored row after row.
Rows padded(const std::vector<std::vector<int64_t>>& rows) {
    Rows out;
    size_t longest = 0;
    for (const auto& row : rows) longest = std::max(longest, row.size());
    out.batch_size = static_cast<int32_t>(rows.size());
    out.seq_len = static_cast<int32_t>(longest);
    for (const auto& row : rows) {
        for (size_t j = 0; j < longest; ++j) {
            out.ids.push_back(j < row.size() ? row[j] : 0);
            out.mask.push_back(j < row.size() ? 1 : 0);
        }
    }
    return out;
}

Encoded encode(const Embedder& model, const Rows& rows) {
    zelko_EmbeddingEncodeInput input{};
    input.input_ids = rows.ids.data();
    input.attention_mask = rows.mask.empty() ? nullptr : rows.mask.data();
    input.batch_size = rows.batch_size;
    input.seq_len = rows.seq_len;
    // Zeroed before the call, so the failure branch below can check that a refused request leaves
    // no buffer and no sizes behind.
    zelko_EmbeddingEncodeOutput output{};
    Encoded result;
    result.status = zelko_embedding_encode(model.get(), &input, &output);
    if (result.status == ZELKO_SUCCESS) {
        EXPECT_EQ(output.rows, rows.batch_size);
        for (int32_t r = 0; r < output.rows; ++r) {
            // Row r covers values r * dim up to (r + 1) * dim: with dim 32, row 2 is values 64 to
            // 95. The cast comes first so that the product is formed in size_t and not in 32 bits.
            result.vectors.emplace_back(output.vectors + static_cast<size_t>(r) * output.dim,
                                        output.vectors + static_cast<size_t>(r + 1) * output.dim);
        }
    } else {
        EXPECT_EQ(output.vectors, nullptr);
        EXPECT_EQ(output.rows, 0);
        EXPECT_EQ(output.dim, 0);
    }
    zelko_free(output.vectors);
    return result;
}

Encoded encode(const Embedder& model, const std::vector<std::vector<int64_t>>& rows) {
    return encode(model, padded(rows));
}

Ranked rerank(const Embedder& model, const std::string& query, const std::vector<std::string>& documents) {
    std::vector<const char*> texts;
    for (const std::string& document : documents) texts.push_back(document.c_str());
    zelko_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = texts.data();
    input.document_count = static_cast<int32_t>(texts.size());
    zelko_EmbeddingRerankOutput output{};
    Ranked result;
    result.status = zelko_embedding_rerank(model.get(), &input, &output);
    if (result.status == ZELKO_SUCCESS) {
        EXPECT_EQ(output.count, input.document_count);
        result.scores.assign(output.scores, output.scores + output.count);
    } else {
        EXPECT_EQ(output.scores, nullptr);
        EXPECT_EQ(output.count, 0);
    }
    zelko_free(output.scores);
    return result;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different length count as infinitely far apart, so a wrong width fails the
    // tolerance instead of reading past the shorter vector.
    if (a.size() != b.size()) return INFINITY;
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

Reference::Reference(const std::string& path) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    model = llama_model_load_from_file(path.c_str(), params);
}

Reference::~Reference() {
    if (model != nullptr) llama_model_free(model);
}

// Evaluates tokens as sequence 0 in a context made for this one call. With states given it fills
// them token by token and returns an empty vector; with null states it returns the first pooled
// value.
std::vector<float> Reference::run(const std::vector<llama_token>& tokens, enum llama_pooling_type pooling,
                                  std::vector<std::vector<float>>* states) const {
    const auto n = static_cast<uint32_t>(tokens.size());
    llama_context_params params = llama_context_default_params();
    // Context, batch and micro-batch are sized to the whole sequence, because an encoder's
    // attention needs its tokens together in one micro-batch.
    params.n_ctx = params.n_batch = params.n_ubatch = n;
    params.n_seq_max = 1;
    params.embeddings = true;
    params.pooling_type = pooling;
    // full-precision attention, as the back-end uses
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    llama_context* context = llama_init_from_model(model, params);
    if (context == nullptr) {
        ADD_FAILURE() << "reference context not created";
        return {};
    }
    llama_batch batch = llama_batch_init(static_cast<int32_t>(n), 0, 1);
    for (uint32_t i = 0; i < n; ++i) {
        batch.token[i] = tokens[i];
        batch.pos[i] = static_cast<llama_pos>(i);
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = 1;
    }
    batch.n_tokens = static_cast<int32_t>(n);
    std::vector<float> pooled;
    const int32_t width = llama_model_n_embd(model);
    if (llama_decode(context, batch) != 0) {
        ADD_FAILURE() << "reference evaluation failed";
    } else if (states != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            const float* v = llama_get_embeddings_ith(context, static_cast<int32_t>(i));
            if (v == nullptr) {
                ADD_FAILURE() << "no reference token vector " << i;
                break;
            }
            states->emplace_back(v, v + width);
        }
    } else if (const float* v = llama_get_embeddings_seq(context, 0); v != nullptr) {
        // One value is enough: rank_score, the one caller that passes null states, uses nothing
        // more.
        pooled.assign(v, v + 1);
    } else {
        ADD_FAILURE() << "no reference pooled output";
    }
    llama_batch_free(batch);
    llama_free(context);
    return pooled;
}

std::vector<std::vector<float>> Reference::token_states(const std::vector<llama_token>& tokens) const {
    std::vector<std::vector<float>> states;
    run(tokens, LLAMA_POOLING_TYPE_NONE, &states);
    return states;
}

float Reference::rank_score(const std::vector<llama_token>& tokens) const {
    const std::vector<float> value = run(tokens, LLAMA_POOLING_TYPE_RANK, nullptr);
    // After a failed run the score is NaN, for which a check such as "difference <= tolerance" is
    // false, so it cannot pass as a match.
    return value.empty() ? NAN : value[0];
}

std::vector<llama_token> Reference::tokenize(const std::string& text, bool add_special, bool parse_special) const {
    // Leaves one slot per byte of text plus 8 for added special tokens, so a two-byte text gets 10
    // slots. llama_tokenize returns a negative number when the buffer is too small; that ends as
    // an empty list here.
    std::vector<llama_token> ids(text.size() + 8);
    const int32_t n = llama_tokenize(vocab(), text.data(), static_cast<int32_t>(text.size()), ids.data(),
                                     static_cast<int32_t>(ids.size()), add_special, parse_special);
    ids.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return ids;
}

std::string Reference::rerank_template() const {
    const char* text = llama_model_chat_template(model, "rerank");
    return text ? text : "";
}

}  // namespace embedding_test
