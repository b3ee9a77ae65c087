// Embedding back-end: model loading, session sizing and statistics. Encoding and reranking live in
// embedding_encode.cpp and embedding_rerank.cpp.
#include "embedding/embedding.h"

#include <gguf.h>

#include <algorithm>
#include <limits>

#include "common/caller_text.h"
#include "common/remote_devices.h"
#include "common/model_setup.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// llama.cpp refuses a context with more sequences than this; one of them carries the alignment filler.
constexpr std::int64_t kMaxSequences = 256;

// Batch slots (rows x aligned row length) that one evaluation may hold. Every row of a micro-batch
// attends over the whole micro-batch before the sequence mask applies, so compute and the attention
// scores (slots squared, per head) grow with the square of this figure. 512 slots keep the compute buffer
// of a 12-head, 384-wide model at 18 MiB (2048 would take 230 MiB) and, on a CPU, cost per row about what
// rows evaluated alone cost; larger micro-batches are slower there. A longer row goes through alone.
constexpr std::int64_t kEvaluationTokenBudget = 512;

// ggml's CPU kernels work through a batch in blocks of up to 16 token rows, and a row's result depends
// on where it starts within those blocks: rounding differences that a deep model amplifies to 1e-4.
// Starting every row at a multiple of 16 makes it agree with the row evaluated alone to the last bits.
constexpr std::int64_t kRowAlignment = 16;

// Only the tensor list is read (no data), to learn whether the file carries a classifier output.
bool file_has_classifier_output(const char* path) {
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context* file = gguf_init_from_file(path, params);
    if (file == nullptr) return false;
    const bool found = gguf_find_tensor(file, "cls.output.weight") >= 0;
    gguf_free(file);
    return found;
}

}  // namespace

LlamaCppEmbedding::~LlamaCppEmbedding() {
    if (remote_memory_lost("llama_cpp embedding", devices)) {
        (void)rerank_session.release();
        (void)session.release();
        (void)model.release();
    }
}

int LlamaCppEmbedding::create(const zelko_EmbeddingCreateInput* input) {
    if (input == nullptr || !non_empty(input->model_path)) {
        ZELKO_ERROR("llama_cpp embedding: create input/model_path missing");
        return ZELKO_ERROR_INVALID_INPUT;
    }
    if (non_empty(input->output_name)) {
        ZELKO_ERROR("llama_cpp embedding: output_name selects an ONNX graph output; GGUF has none");
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }

    ModelRequest request;
    request.log_prefix = "llama_cpp embedding";
    request.load_failure = "cannot load";
    request.model_path = input->model_path;
    request.device = input->device;
    request.n_gpu_layers = llama_model_default_params().n_gpu_layers;
    request.labels = DeviceLabels::Plain;
    DevicePlan plan;
    if (const int status = plan_device(request, plan); status != ZELKO_SUCCESS) return status;
    device_label = plan.label;

    // Sessions are sized per request, so no context is made here and there is nothing to retry.
    ModelPtr loaded;
    if (const int status = load_model(request, plan, loaded); status != ZELKO_SUCCESS) return status;
    const std::int32_t width = llama_model_n_embd(loaded.get());
    if (width < 1) {
        ZELKO_ERROR("llama_cpp embedding: model reports no embedding width");
        return ZELKO_ERROR_INVALID_MODEL_FORMAT;
    }
    const std::int64_t classifiers = file_has_classifier_output(input->model_path)
                                         ? static_cast<std::int64_t>(llama_model_n_cls_out(loaded.get()))
                                         : 0;

    // Contexts go before the model they were made from.
    rerank_session.reset();
    rerank_tokens = rerank_rows = 0;
    session.reset();
    session_tokens = session_rows = 0;
    model = std::move(loaded);
    switch (input->pooling) {
        case ZELKO_POOLING_CLS: pooling_type = LLAMA_POOLING_TYPE_CLS; break;
        case ZELKO_POOLING_MEAN: pooling_type = LLAMA_POOLING_TYPE_MEAN; break;
        case ZELKO_POOLING_LAST: pooling_type = LLAMA_POOLING_TYPE_LAST; break;
        default: pooling_type = LLAMA_POOLING_TYPE_UNSPECIFIED; break;
    }
    normalize = input->normalize;
    max_tokens = llama_model_n_ctx_train(model.get());
    classifier_outputs = classifiers;
    devices = std::move(plan.devices);

    ZELKO_INFO("llama_cpp embedding: loaded {} (width {}, max tokens {})", input->model_path, width, max_tokens);
    return ZELKO_SUCCESS;
}

int LlamaCppEmbedding::get_runtime_stats(zelko_EmbeddingRuntimeStats* output) {
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->model_bytes = -1;
    output->aux_memory_bytes = -1;
    output->resident_bytes = -1;
    output->device_label = device_label.c_str();
    if (model) output->model_bytes = static_cast<std::int64_t>(llama_model_size(model.get()));
    return ZELKO_SUCCESS;
}

namespace {

// A context that holds `rows` aligned rows of `tokens_per_row` tokens plus the filler sequence in one
// micro-batch.
ContextPtr make_session(llama_model* model, std::int64_t slot, std::int32_t rows, std::int32_t pooling) {
    const std::int64_t sequences = static_cast<std::int64_t>(rows) + 1;
    // llama.cpp's reservation for mean pooling splits the micro-batch evenly over the sequences.
    const std::int64_t slots = slot * sequences;
    if (rows < 1 || sequences > kMaxSequences || slots > std::numeric_limits<std::int32_t>::max()) return nullptr;
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(slots);
    params.n_batch = static_cast<std::uint32_t>(slots);
    params.n_ubatch = static_cast<std::uint32_t>(slots);
    params.n_seq_max = static_cast<std::uint32_t>(sequences);
    params.embeddings = true;
    params.pooling_type = static_cast<enum llama_pooling_type>(pooling);
    // Without a KV cache, flash attention rounds keys and values to half precision and makes a row's
    // vector depend on the other rows of its batch (by up to 1e-3); plain attention keeps rows exact.
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    return ContextPtr(llama_init_from_model(model, params));
}

}  // namespace

int LlamaCppEmbedding::ensure_session(std::int32_t tokens_per_row, std::int32_t rows) {
    if (session && session_tokens >= tokens_per_row && session_rows >= rows) return 0;
    session.reset();
    session_tokens = session_rows = 0;
    session = make_session(model.get(), row_slot(tokens_per_row), rows, pooling_type);
    if (!session) {
        ZELKO_ERROR("llama_cpp embedding: cannot create a context for {} x {} tokens", tokens_per_row, rows);
        return ZELKO_ERROR_EMBEDDING_INFERENCE;
    }
    session_tokens = tokens_per_row;
    session_rows = rows;
    return 0;
}

int LlamaCppEmbedding::ensure_rerank_session(std::int32_t tokens_per_row, std::int32_t rows) {
    if (rerank_session && rerank_tokens >= tokens_per_row && rerank_rows >= rows) return 0;
    rerank_session.reset();
    rerank_tokens = rerank_rows = 0;
    rerank_session = make_session(model.get(), row_slot(tokens_per_row), rows, LLAMA_POOLING_TYPE_RANK);
    if (!rerank_session) {
        ZELKO_ERROR("llama_cpp embedding: cannot create a rerank context for {} x {} tokens", tokens_per_row,
                    rows);
        return ZELKO_ERROR_EMBEDDING_INFERENCE;
    }
    rerank_tokens = tokens_per_row;
    rerank_rows = rows;
    return 0;
}

int LlamaCppEmbedding::evaluate(llama_context* context, const llama_batch& batch) const {
    if (llama_model_has_encoder(model.get()) && !llama_model_has_decoder(model.get())) {
        return llama_encode(context, batch);
    }
    return llama_decode(context, batch);
}

std::int64_t LlamaCppEmbedding::row_slot(std::int64_t tokens_per_row) {
    return (std::max<std::int64_t>(1, tokens_per_row) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

std::int64_t LlamaCppEmbedding::rows_per_evaluation(std::int64_t tokens_per_row, std::int64_t rows) {
    const std::int64_t by_budget = std::max<std::int64_t>(1, kEvaluationTokenBudget / row_slot(tokens_per_row));
    return std::max<std::int64_t>(1, std::min({rows, kMaxSequences - 1, by_budget}));
}

std::vector<LlamaCppEmbedding::RowGroup> LlamaCppEmbedding::plan_groups(const std::vector<std::int64_t>& row_tokens,
                                                                        std::int64_t rows_per_group) {
    std::vector<RowGroup> groups;
    const auto rows = static_cast<std::int64_t>(row_tokens.size());
    for (std::int64_t first = 0; first < rows; first += rows_per_group) {
        groups.push_back(RowGroup{first, std::min(rows_per_group, rows - first)});
    }
    return groups;
}

std::int32_t LlamaCppEmbedding::append_row(llama_batch& batch, const llama_token* tokens, std::int64_t count,
                                           llama_seq_id sequence, llama_seq_id filler) {
    const auto put = [&batch](llama_token token, llama_pos position, llama_seq_id owner) {
        const std::int32_t at = batch.n_tokens++;
        batch.token[at] = token;
        batch.pos[at] = position;
        batch.n_seq_id[at] = 1;
        batch.seq_id[at][0] = owner;
        // pooled outputs need every token of the batch as an output, filler included
        batch.logits[at] = 1;
    };
    while (batch.n_tokens % kRowAlignment != 0) put(tokens[0], 0, filler);
    const std::int32_t first = batch.n_tokens;
    for (std::int64_t k = 0; k < count; ++k) put(tokens[k], static_cast<llama_pos>(k), sequence);
    return first;
}

}  // namespace zelko::llama_plugin
