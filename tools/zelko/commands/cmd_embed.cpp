// embed and rerank: text in, vectors or sorted scores out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>

#include <nlohmann/json.hpp>

#include "cli_common.h"
#include "commands.h"
#include "model_handles.h"

namespace zelko::cli {

namespace {

using nlohmann::ordered_json;

// The ticker lives until the create call has returned, so it is gone before the caller reports a
// failure.
int create_embedding(const Context& context, const zelko_EmbeddingCreateInput& input, EmbeddingModel& model) {
    LoadTicker ticker(context, input.model_path);
    return zelko_embedding_create(&input, model.out());
}

// Options common to embed and rerank; each command appends its own before parsing.
std::vector<OptionSpec> embedding_specs() {
    return {{"model", 'm', true, false, "FILE", "GGUF model file (required)"},
            {"device", 0, true, false, "NAME", "compute device (cpu, or a name `zelko devices` lists)"}};
}

}  // namespace

// Tokenizes every text, encodes them in a single call and prints the rows of the returned matrix.
// The text output adds a cosine for each pair; the JSON output holds the vectors without
// similarities.
int run_embed(const Argv& argv) {
    std::vector<OptionSpec> specs = embedding_specs();
    specs.push_back({"pooling", 0, true, false, "KIND", "default, cls, mean or last"});
    specs.push_back({"no-normalize", 0, false, false, "", "keep raw vector lengths"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko embed -m MODEL TEXT... [options]",
                       "Prints one embedding vector per text (tokenized with the model's own vocabulary) and,\n"
                       "for several texts, their cosine similarities.",
                       specs, args, code))
        return code;
    const Context context = apply_common(*args);
    const auto model = args->get("model");
    // A reference into `args`, which therefore has to stay alive until the last print.
    const auto& texts = args->positionals();
    static const std::vector<std::pair<std::string, int>> kPooling = {
        {"default", ZELKO_POOLING_DEFAULT}, {"cls", ZELKO_POOLING_CLS}, {"mean", ZELKO_POOLING_MEAN}, {"last", ZELKO_POOLING_LAST}};
    const std::string pooling_name = args->get("pooling").value_or("default");
    // An unknown name leaves the end iterator, which the next check must reject before
    // `pooling->second` is read.
    const auto pooling = std::find_if(kPooling.begin(), kPooling.end(), [&](const auto& p) { return p.first == pooling_name; });
    if (!model || texts.empty() || pooling == kPooling.end()) {
        std::fprintf(stderr, "zelko: embed needs -m MODEL and at least one TEXT%s\n",
                     pooling == kPooling.end() ? "; --pooling is one of default, cls, mean, last" : "");
        return kExitUsage;
    }
    // Kept in a local string because `create.device` borrows its characters; an empty or absent
    // name is passed as a null pointer.
    const std::string device = args->get("device").value_or("");

    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    zelko_EmbeddingCreateInput create{};
    create.model_path = model->c_str();
    create.plugin_id = context.plugin.c_str();
    create.device = device.empty() ? nullptr : device.c_str();
    create.pooling = pooling->second;
    create.normalize = !args->has("no-normalize");
    EmbeddingModel embedding;
    if (const int status = create_embedding(context, create, embedding); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_embedding_create");

    // One padded matrix for all texts, masked where a row is shorter: one call encodes everything.
    const auto vocabulary = Vocabulary::load(*model);
    // The vocabulary is read from the model file separately from the embedding handle, so it can
    // fail even though the model was created.
    if (!vocabulary) return kExitBadModel;
    std::vector<std::vector<std::int64_t>> rows;
    std::size_t width = 1;
    for (const auto& text : texts) {
        rows.push_back(vocabulary->tokenize(text, true));
        // A text without tokens stops the whole command, so every row of the matrix has at least
        // one unmasked position.
        if (rows.back().empty()) {
            std::fprintf(stderr, "zelko: cannot tokenize '%s'\n", text.c_str());
            return kExitFailed;
        }
        width = std::max(width, rows.back().size());
    }
    // Row-major storage, zero-filled: texts of 3 and 5 tokens give width 5 and 10 entries, and the
    // first row's mask is 1 1 1 0 0. An id of 0 could also be a real token, so only the mask tells
    // padding from text.
    std::vector<std::int64_t> ids(rows.size() * width, 0), mask(rows.size() * width, 0);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            ids[r * width + i] = rows[r][i];
            mask[r * width + i] = 1;
        }
    // The struct borrows the ids and mask buffers, so both vectors must outlive the encode call
    // and must not be resized before it.
    zelko_EmbeddingEncodeInput in{ids.data(), mask.data(), nullptr, static_cast<int32_t>(rows.size()),
                                  static_cast<int32_t>(width)};
    zelko_EmbeddingEncodeOutput out{};
    if (const int status = zelko_embedding_encode(embedding.get(), &in, &out); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_embedding_encode");
    // Vectors lie one after another: with dim 384, row 2 starts at element 768. The cast comes
    // before the multiplication so that the offset is not computed in int.
    const auto vector = [&](int r) { return out.vectors + static_cast<std::ptrdiff_t>(r) * out.dim; };
    // Divides by both lengths, so the result also holds for raw vectors from --no-normalize: (3,4)
    // and (4,3) give 24 / sqrt(25 * 25) = 0.96. A zero vector gives 0 instead of NaN.
    const auto cosine = [&](int a, int b) {
        double dot = 0, na = 0, nb = 0;
        for (int k = 0; k < out.dim; ++k) {
            dot += double(vector(a)[k]) * vector(b)[k];
            na += double(vector(a)[k]) * vector(a)[k];
            nb += double(vector(b)[k]) * vector(b)[k];
        }
        return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0.0;
    };
    if (context.json) {
        ordered_json result{{"dim", out.dim}, {"embeddings", ordered_json::array()}};
        // `r` also indexes `texts` and `rows`, so this relies on the output having one row per
        // input text, in the same order.
        for (int r = 0; r < out.rows; ++r)
            result["embeddings"].push_back(
                {{"text", texts[r]}, {"tokens", rows[r].size()}, {"vector", std::vector<float>(vector(r), vector(r) + out.dim)}});
        std::cout << json_text(result, false) << "\n";
    } else {
        for (int r = 0; r < out.rows; ++r) {
            std::printf("[%d] %s (%zu tokens): [", r, texts[r].c_str(), rows[r].size());
            // Prints at most six components; the closing part adds an ellipsis when more exist.
            for (int k = 0; k < std::min(out.dim, 6); ++k) std::printf("%s%.4f", k ? ", " : "", vector(r)[k]);
            std::printf("%s] dim %d\n", out.dim > 6 ? ", ..." : "", out.dim);
        }
        // Starting `b` after `a` lists each pair once: three texts give 0-1, 0-2 and 1-2, and a
        // single text gives none.
        for (int a = 0; a < out.rows; ++a)
            for (int b = a + 1; b < out.rows; ++b) std::printf("cosine [%d]·[%d] = %.4f\n", a, b, cosine(a, b));
    }
    // Freed only here because the `vector` and `cosine` lambdas read this buffer during printing.
    zelko_free(out.vectors);
    return kExitOk;
}

// Has the model score all documents in one call, then sorts positions instead of the scores
// themselves, so each score stays tied to its document.
int run_rerank(const Argv& argv) {
    std::vector<OptionSpec> specs = embedding_specs();
    specs.push_back({"query", 'q', true, false, "TEXT", "the query (required)"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko rerank -m MODEL -q QUERY DOC... [options]",
                       "Scores each document against the query with a reranking model and prints them sorted.",
                       specs, args, code))
        return code;
    const Context context = apply_common(*args);
    const auto model = args->get("model");
    const auto query = args->get("query");
    const auto& documents = args->positionals();
    if (!model || !query || documents.empty()) {
        std::fprintf(stderr, "zelko: rerank needs -m MODEL, -q QUERY and at least one DOC\n");
        return kExitUsage;
    }
    const std::string device = args->get("device").value_or("");
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    zelko_EmbeddingCreateInput create{};
    create.model_path = model->c_str();
    create.plugin_id = context.plugin.c_str();
    create.device = device.empty() ? nullptr : device.c_str();
    EmbeddingModel reranker;
    if (const int status = create_embedding(context, create, reranker); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_embedding_create");
    // Holds pointers into the strings owned by `args`, so no document is copied here.
    std::vector<const char*> texts;
    for (const auto& document : documents) texts.push_back(document.c_str());
    zelko_EmbeddingRerankInput in{query->c_str(), texts.data(), static_cast<int32_t>(texts.size())};
    zelko_EmbeddingRerankOutput out{};
    if (const int status = zelko_embedding_rerank(reranker.get(), &in, &out); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_embedding_rerank");
    std::vector<int> order(static_cast<std::size_t>(out.count));
    std::iota(order.begin(), order.end(), 0);
    // Scores 0.1, 2.5 and -1 give the order 1, 0, 2. The stable sort keeps documents with equal
    // scores in command-line order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return out.scores[a] > out.scores[b]; });
    if (context.json) {
        ordered_json result{{"query", *query}, {"results", ordered_json::array()}};
        // `index` is the document's zero-based position on the command line, not its rank; the
        // rank is the place in the array.
        for (int index : order)
            result["results"].push_back({{"index", index}, {"score", out.scores[index]}, {"document", documents[index]}});
        std::cout << json_text(result, true) << "\n";
    } else {
        // The plus flag prints a sign on positive scores too, so 2.5 appears as +2.5000.
        for (int index : order) std::printf("%+9.4f  [%d] %s\n", out.scores[index], index, documents[index].c_str());
    }
    zelko_free(out.scores);
    return kExitOk;
}

}  // namespace zelko::cli
