// Shared by the embedding tests: the runtime started once with a capturing log sink, handles that close
// themselves, calls that return plain vectors, and reference results computed with libllama directly.
#pragma once

#include <gtest/gtest.h>
#include <llama.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace embedding_test {

// Path of a generated fixture, or "" when ZELKO_FIXTURES_DIR does not hold it.
std::string fixture(const char* name);

// Skips the current test when a fixture is missing.
#define REQUIRE_FIXTURE(var, name)                                                        \
    const std::string var = ::embedding_test::fixture(name);                              \
    if (var.empty()) GTEST_SKIP() << "fixture " << (name) << " not found in ZELKO_FIXTURES_DIR"

// Every log line that reaches the runtime's sink while an instance lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // Lines containing `text`.
    std::vector<std::string> matching(const std::string& text) const;
    bool contains(const std::string& text) const { return !matching(text).empty(); }
};

struct CreateOptions {
    int32_t pooling = ZELKO_POOLING_DEFAULT;
    bool normalize = false;
    const char* device = nullptr;
    const char* output_name = nullptr;
};

// An embedding handle that is destroyed with its owner.
class Embedder {
public:
    Embedder() = default;
    explicit Embedder(const std::string& path, const CreateOptions& options = {});
    ~Embedder();
    Embedder(const Embedder&) = delete;
    Embedder& operator=(const Embedder&) = delete;

    int status() const { return create_status; }
    zelko_Embedding* get() const { return handle; }

private:
    zelko_Embedding* handle = nullptr;
    int create_status = ZELKO_ERROR_UNKNOWN;
};

struct Rows {
    std::vector<int64_t> ids;
    std::vector<int64_t> mask;  // empty: no mask
    int32_t batch_size = 0;
    int32_t seq_len = 0;
};

// Pads ragged rows to the longest one with token 0 under a 0 mask entry.
Rows padded(const std::vector<std::vector<int64_t>>& rows);

struct Encoded {
    int status = ZELKO_ERROR_UNKNOWN;
    std::vector<std::vector<float>> vectors;
};

Encoded encode(const Embedder& model, const Rows& rows);
Encoded encode(const Embedder& model, const std::vector<std::vector<int64_t>>& rows);

struct Ranked {
    int status = ZELKO_ERROR_UNKNOWN;
    std::vector<float> scores;
};

Ranked rerank(const Embedder& model, const std::string& query, const std::vector<std::string>& documents);

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

// Reference computations on the model file itself, without the plug-in.
class Reference {
public:
    explicit Reference(const std::string& path);
    ~Reference();
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    bool loaded() const { return model != nullptr; }
    const llama_vocab* vocab() const { return llama_model_get_vocab(model); }
    // Output vector of every token of one sequence in a context that pools nothing.
    std::vector<std::vector<float>> token_states(const std::vector<llama_token>& tokens) const;
    // First classifier value of one sequence in a rank-pooled context.
    float rank_score(const std::vector<llama_token>& tokens) const;
    std::vector<llama_token> tokenize(const std::string& text, bool add_special, bool parse_special) const;
    std::string rerank_template() const;

private:
    std::vector<float> run(const std::vector<llama_token>& tokens, enum llama_pooling_type pooling,
                           std::vector<std::vector<float>>* states) const;

    llama_model* model = nullptr;
};

}  // namespace embedding_test
