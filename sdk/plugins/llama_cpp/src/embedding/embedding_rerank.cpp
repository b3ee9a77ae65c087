// Embedding back-end: cross-encoder scores of (query, document) pairs.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "embedding/embedding.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Scores documents against one query with a cross-encoder. Each document is joined with the query
// into one token sequence, either through the model's own rerank template or, without one, with
// the vocabulary's special tokens between and around the texts. All pairs are tokenized and
// checked before the session is prepared, because the longest pair decides its size. Groups of
// pairs are then evaluated in turn, and one value per sequence is copied into a block that reaches
// the caller only when every group has succeeded.
struct FreeDeleter {
    void operator()(float* block) const noexcept { std::free(block); }
};
using FloatBlock = std::unique_ptr<float[], FreeDeleter>;

// Tokenizes in two passes: one call without a buffer to learn the count, a second to fill it. An
// empty result covers oversized text, text without tokens and a failed call alike, so callers
// cannot tell these apart.
std::vector<llama_token> tokenize_text(const llama_vocab* vocab, const std::string& text, bool add_special,
                                       bool parse_special) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
    const auto length = static_cast<std::int32_t>(text.size());
    const std::int32_t needed = llama_tokenize(vocab, text.data(), length, nullptr, 0, add_special, parse_special);
    // A count that does not fit comes back negated; INT32_MIN reports an overflow.
    if (needed >= 0 || needed == std::numeric_limits<std::int32_t>::min()) return {};
    // A text of five tokens came back as -5 from the counting call and gets five slots here.
    std::vector<llama_token> ids(static_cast<std::size_t>(-needed));
    const std::int32_t got = llama_tokenize(vocab, text.data(), length, ids.data(),
                                            static_cast<std::int32_t>(ids.size()), add_special, parse_special);
    if (got < 1) return {};
    ids.resize(static_cast<std::size_t>(got));
    return ids;
}

// The model's rerank template filled in token by token: its own text with special-token text parsed
// (it holds the separators), each "{query}" and "{document}" of the template replaced by the caller's text
// tokenized as plain text, and the tokens the vocabulary adds around a text (found by tokenizing a
// single letter both ways) around the whole. Caller text is never searched for placeholders, and
// separator text in it stays text.
std::vector<llama_token> fill_rerank_template(const llama_vocab* vocab, const std::string& pattern,
                                              const std::string& query, const std::string& document) {
    // The two probes differ only in the added tokens. If the vocabulary puts one token before and
    // one after a text, bare is {a} and wrapped {x, a, y}: prefix becomes 1, and the tail appended
    // at the end is {y}.
    const std::vector<llama_token> bare = tokenize_text(vocab, "a", false, false);
    const std::vector<llama_token> wrapped = tokenize_text(vocab, "a", true, false);
    std::size_t prefix = 0;
    const auto found = std::search(wrapped.begin(), wrapped.end(), bare.begin(), bare.end());
    // An empty bare would match at the very start, hence the separate test. When the probe fails,
    // prefix stays 0 and the template is filled without surrounding tokens.
    if (!bare.empty() && found != wrapped.end()) prefix = static_cast<std::size_t>(found - wrapped.begin());
    std::vector<llama_token> out(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(prefix));
    const auto append = [&](const std::string& text, bool parse_special) {
        // Pieces are tokenized one by one, so special tokens must stay off here; otherwise each
        // piece would bring its own set into the middle of the sequence.
        const std::vector<llama_token> ids = tokenize_text(vocab, text, false, parse_special);
        out.insert(out.end(), ids.begin(), ids.end());
    };
    static const std::string kQuery = "{query}";
    static const std::string kDocument = "{document}";
    // For the pattern "Q:{query} D:{document}" the first round finds q at 2 and d at 12, appends
    // "Q:" and the query, and moves to 9. The second appends " D:" and the document and moves to
    // 22, the pattern's length, which ends the loop.
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t q = pattern.find(kQuery, at);
        const std::size_t d = pattern.find(kDocument, at);
        // npos is the largest value of its type, so the minimum picks the nearer placeholder and
        // is npos only when neither is left; the rest of the pattern is then appended as it is.
        const std::size_t next = std::min(q, d);
        append(pattern.substr(at, next == std::string::npos ? std::string::npos : next - at), true);
        if (next == std::string::npos) break;
        append(next == q ? query : document, false);
        at = next + (next == q ? kQuery.size() : kDocument.size());
    }
    // Must test the same condition as the prefix: found is wrapped.end() after a failed search,
    // and stepping past it would be invalid.
    if (!bare.empty() && found != wrapped.end()) {
        out.insert(out.end(), found + static_cast<std::ptrdiff_t>(bare.size()), wrapped.end());
    }
    return out;
}

}  // namespace

// A rerank template in the model takes precedence. Otherwise the order is bos, query, end, sep,
// document, end, where each special token appears only if the vocabulary defines it and asks for
// it to be added.
std::vector<llama_token> LlamaCppEmbedding::tokenize_rerank_pair(const char* query, const char* document) const {
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    if (const char* pattern = llama_model_chat_template(model.get(), "rerank"); pattern != nullptr) {
        return fill_rerank_template(vocab, pattern, query, document);
    }

    const llama_token bos = llama_vocab_bos(vocab);
    const llama_token eos = llama_vocab_eos(vocab);
    const llama_token sep = llama_vocab_sep(vocab);
    // A vocabulary without an end-of-sequence token closes both texts with its separator; the
    // add-eos setting still decides whether that happens.
    const llama_token end = eos != LLAMA_TOKEN_NULL ? eos : sep;
    const bool add_end = end != LLAMA_TOKEN_NULL && llama_vocab_get_add_eos(vocab);
    std::vector<llama_token> pair;
    if (bos != LLAMA_TOKEN_NULL && llama_vocab_get_add_bos(vocab)) pair.push_back(bos);
    const std::vector<llama_token> query_ids = tokenize_text(vocab, query, false, false);
    pair.insert(pair.end(), query_ids.begin(), query_ids.end());
    if (add_end) pair.push_back(end);
    if (sep != LLAMA_TOKEN_NULL && llama_vocab_get_add_sep(vocab)) pair.push_back(sep);
    const std::vector<llama_token> document_ids = tokenize_text(vocab, document, false, false);
    pair.insert(pair.end(), document_ids.begin(), document_ids.end());
    if (add_end) pair.push_back(end);
    return pair;
}

int LlamaCppEmbedding::rerank(const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output) {
    if (output != nullptr) *output = zelko_EmbeddingRerankOutput{};
    // Comes before the pointer checks, so an object without a model gives this answer even for
    // null arguments.
    if (!model) return ZELKO_ERROR_NOT_INITIALIZED;
    if (output == nullptr || input == nullptr || input->query == nullptr || input->documents == nullptr ||
        input->document_count < 1) {
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // With exactly one output, the first value read per sequence further down is the whole score.
    if (classifier_outputs != 1) {
        ZELKO_ERROR("llama_cpp embedding: model reports {} classifier outputs; rerank only supports exactly 1 "
                    "(no classifier head means this model cannot rerank at all)",
                    classifier_outputs);
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }

    const std::int64_t documents = input->document_count;
    std::vector<std::vector<llama_token>> pairs;
    pairs.reserve(static_cast<std::size_t>(documents));
    std::vector<std::int64_t> pair_tokens;
    pair_tokens.reserve(static_cast<std::size_t>(documents));
    std::int64_t longest = 0;
    for (std::int64_t i = 0; i < documents; ++i) {
        const char* document = input->documents[i];
        if (document == nullptr) return ZELKO_ERROR_INVALID_INPUT;
        // The query is tokenized again for every document, as its tokens may depend on the
        // template text around the pair's pieces being assembled anew.
        pairs.push_back(tokenize_rerank_pair(input->query, document));
        const auto length = static_cast<std::int64_t>(pairs.back().size());
        if (length == 0) {
            ZELKO_ERROR("llama_cpp embedding: rerank pair {} tokenized to zero tokens", i);
            return ZELKO_ERROR_INVALID_INPUT;
        }
        // One pair that is too long fails the whole request; nothing is cut to fit.
        if (max_tokens > 0 && length > max_tokens) {
            ZELKO_ERROR("llama_cpp embedding: rerank pair {} has {} tokens, model was trained for {}", i, length,
                        max_tokens);
            return ZELKO_ERROR_INVALID_INPUT;
        }
        pair_tokens.push_back(length);
        longest = std::max(longest, length);
    }

    // As for encoding: one evaluation when the pairs fit its limits, else consecutive groups of pairs.
    const std::int64_t group_rows = rows_per_evaluation(longest, documents);
    const std::vector<RowGroup> groups = plan_groups(pair_tokens, group_rows);
    if (const int status =
            ensure_rerank_session(static_cast<std::int32_t>(longest), static_cast<std::int32_t>(group_rows));
        status != 0) {
        return status;
    }

    BatchGuard guard(static_cast<std::int32_t>(row_slot(longest) * group_rows), 0, 1);
    llama_batch& batch = guard.batch;
    FloatBlock scores;
    for (const RowGroup& group : groups) {
        // Sequence ids start again at 0 in each group, so what the previous group left in memory
        // must go first.
        llama_memory_clear(llama_get_memory(rerank_session.get()), true);
        batch.n_tokens = 0;
        for (std::int64_t g = 0; g < group.count; ++g) {
            const std::vector<llama_token>& pair = pairs[static_cast<std::size_t>(group.first + g)];
            // The returned batch index is not needed here, since results are read per sequence and
            // not per token.
            append_row(batch, pair.data(), static_cast<std::int64_t>(pair.size()), static_cast<llama_seq_id>(g),
                       static_cast<llama_seq_id>(group.count));
        }
        if (const int result = evaluate(rerank_session.get(), batch); result != 0) {
            ZELKO_ERROR("llama_cpp embedding: rerank inference failed with status {}", result);
            return ZELKO_ERROR_EMBEDDING_INFERENCE;
        }
        if (!scores) {
            // Allocated once, after the first successful evaluation, with room for all documents;
            // later groups write into the same block.
            scores.reset(static_cast<float*>(std::malloc(static_cast<std::size_t>(documents) * sizeof(float))));
            if (!scores) return ZELKO_ERROR_OUT_OF_MEMORY;
        }
        for (std::int64_t g = 0; g < group.count; ++g) {
            const std::int64_t i = group.first + g;
            const float* values = llama_get_embeddings_seq(rerank_session.get(), static_cast<llama_seq_id>(g));
            if (values == nullptr) {
                ZELKO_ERROR("llama_cpp embedding: model produced no rank score for document {}", i);
                return ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID;
            }
            // The pointer belongs to the context and the next evaluation may overwrite it, so the
            // value is copied now. With first 8 and g 2 it lands in scores[10].
            scores[i] = values[0];
        }
    }

    output->scores = scores.release();
    output->count = input->document_count;
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
