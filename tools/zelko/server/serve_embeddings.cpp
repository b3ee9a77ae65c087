// /v1/embeddings and /v1/rerank on the embedding handles.
#include <httplib.h>

#include <algorithm>
#include <numeric>

#include "serve.h"

namespace zelko::cli::serve {

namespace {

// Owns the buffer the encode call fills in; the destructor frees it on every way out of the
// handler, a thrown ApiError included.
struct Vectors {
    zelko_EmbeddingEncodeOutput out{};
    ~Vectors() { zelko_free(out.vectors); }
};

struct Scores {
    zelko_EmbeddingRerankOutput out{};
    ~Scores() { zelko_free(out.scores); }
};

}  // namespace

void handle_embeddings(const httplib::Request& request, httplib::Response& response, ServerState& state) {
    const EmbeddingRequest parsed = parse_embedding_request(parse_body(request.body));
    check_model(state.embedder, parsed.model);
    std::vector<std::vector<int64_t>> rows;
    std::size_t width = 1, total = 0;
    // Every input is tokenized and length-checked before the gate, so a bad one is refused without
    // taking a place in line. The error names the input by its index.
    for (std::size_t i = 0; i < parsed.inputs.size(); ++i) {
        const auto& input = parsed.inputs[i];
        // Token ids sent by the client are used as they are; only an input without ids is
        // tokenized from its text.
        rows.push_back(input.tokens.empty() ? state.embedding_vocabulary->tokenize(input.text, true) : input.tokens);
        if (rows.back().empty())
            throw ApiError{400, "The input could not be tokenized.", "invalid_request_error",
                           "input[" + std::to_string(i) + "]", "invalid_value"};
        check_embedding_length(state.embedding_context, static_cast<int64_t>(rows.back().size()),
                               parsed.inputs.size() == 1 ? "input" : "input[" + std::to_string(i) + "]");
        width = std::max(width, rows.back().size());
        total += rows.back().size();
    }
    // One padded matrix, masked where a row is shorter: one call encodes the whole request.
    std::vector<int64_t> ids(rows.size() * width, 0), mask(rows.size() * width, 0);
    // Rows of 3 and 2 tokens give a width of 3: the second row starts at offset 3, and position 5
    // keeps id 0 and mask 0 as padding.
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            ids[r * width + i] = rows[r][i];
            mask[r * width + i] = 1;
        }
    // The input only points into ids and mask, so both must stay alive and unresized until the
    // encode call returns.
    zelko_EmbeddingEncodeInput in{ids.data(), mask.data(), nullptr, static_cast<int32_t>(rows.size()),
                                  static_cast<int32_t>(width)};
    Vectors vectors;
    {
        // The pass lives only for this block: the one-wide gate is free again before the answer is
        // built and sent.
        const AdmissionPass pass = admit(*state.embedder.gate, request, response);
        state.embedder.threads->run([&] {
            // The status becomes an error on the thread that made the call, because the runtime's
            // last-error text is per thread.
            const int status = zelko_embedding_encode(state.embedder.handle.get(), &in, &vectors.out);
            if (status != ZELKO_SUCCESS) throw status_error(status);
        });
    }
    json data = json::array();
    for (int r = 0; r < vectors.out.rows; ++r) {
        // Rows lie one after another, dim floats each; the cast widens the row number before the
        // multiplication.
        const float* row = vectors.out.vectors + static_cast<std::ptrdiff_t>(r) * vectors.out.dim;
        const auto dim = static_cast<std::size_t>(vectors.out.dim);
        data.push_back({{"object", "embedding"},
                        {"index", r},
                        {"embedding", parsed.base64 ? json(base64_floats(row, dim)) : json(std::vector<float>(row, row + dim))}});
    }
    // The usage counts real tokens without padding: rows of 3 and 2 report 5, not 6.
    send_json(response, 200,
              json{{"object", "list"},
                   {"data", std::move(data)},
                   {"model", parsed.model},
                   {"usage", {{"prompt_tokens", total}, {"total_tokens", total}}}});
}

void handle_rerank(const httplib::Request& request, httplib::Response& response, ServerState& state) {
    const RerankRequest parsed = parse_rerank_request(parse_body(request.body));
    check_model(state.reranker, parsed.model);
    // These pointers borrow the strings in parsed, which stays unchanged until the handler ends.
    std::vector<const char*> documents;
    for (const auto& document : parsed.documents) documents.push_back(document.c_str());
    zelko_EmbeddingRerankInput in{parsed.query.c_str(), documents.data(), static_cast<int32_t>(documents.size())};
    Scores scores;
    {
        const AdmissionPass pass = admit(*state.reranker.gate, request, response);
        state.reranker.threads->run([&] {
            const int status = zelko_embedding_rerank(state.reranker.handle.get(), &in, &scores.out);
            if (status != ZELKO_SUCCESS) throw status_error(status);
        });
    }
    std::vector<std::size_t> order(static_cast<std::size_t>(scores.out.count));
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions, not scores, best first; equal scores keep the request's order. Scores 0.2,
    // 0.9, 0.9 give 1, 2, 0, and a top_n of 2 then leaves 1, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores.out.scores[a] > scores.out.scores[b]; });
    if (parsed.top_n && static_cast<std::size_t>(*parsed.top_n) < order.size())
        order.resize(static_cast<std::size_t>(*parsed.top_n));
    json results = json::array();
    // The index is the document's place in the request, so a client can match results to what it
    // sent; the rank is the place in the array.
    for (const std::size_t index : order) {
        json item{{"index", index}, {"relevance_score", scores.out.scores[index]}};
        if (parsed.return_documents) item["document"] = {{"text", parsed.documents[index]}};
        results.push_back(std::move(item));
    }
    send_json(response, 200,
              json{{"id", new_id("rerank-")}, {"model", parsed.model}, {"results", std::move(results)}});
}

}  // namespace zelko::cli::serve
