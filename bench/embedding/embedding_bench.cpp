// Embedding throughput through the C interface: many rows (documents) in one call against one call per
// row (document), on the same model.
//
// usage: embedding_bench ENCODER.gguf RERANKER.gguf [repeats]
//   ENCODER is an embedding model, RERANKER a cross-encoder; both with the 30,522-token WordPiece vocab.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zelko/zelko.h"

namespace {

using Clock = std::chrono::steady_clock;

// Common English WordPiece ids of the vocabulary (1996 "the" to 7000), so rows look like text.
constexpr int64_t kFirstWordId = 1996;
// Both ends of the range are inclusive, so 7000 itself can be drawn.
constexpr int64_t kLastWordId = 7000;

const char* const kWords[] = {"the", "cat", "sat", "on", "a", "mat", "while", "dog", "ran", "across", "green",
                              "field", "under", "bright", "sun", "river", "flows", "past", "old", "town",
                              "people", "walk", "along", "quiet", "streets", "every", "morning", "before", "work"};

// Reports a failed call and hands back false instead of ending the program, so that a failure can
// travel through best_of and the bench functions to the exit status of main.
bool check(int status, const char* what) {
    if (status == ZELKO_SUCCESS) return true;
    std::fprintf(stderr, "%s failed: %d %s (%s)\n", what, status, zelko_get_error_message(status),
                 zelko_last_error_message());
    return false;
}

// Returns null after the failure has been printed. Otherwise the caller owns the handle and has to
// pass it to zelko_embedding_destroy.
zelko_Embedding* open_model(const char* path) {
    zelko_EmbeddingCreateInput input{};
    input.model_path = path;
    input.plugin_id = "llama_cpp";
    input.device = "cpu";
    input.normalize = true;
    zelko_Embedding* handle = nullptr;
    return check(zelko_embedding_create(&input, &handle), "create") ? handle : nullptr;
}

// Seconds of the fastest of `repeats` runs (after one warm-up run).
double best_of(int repeats, const std::function<bool()>& run) {
    // The warm-up run is not timed, which keeps one-off costs of the first call out of the result.
    if (!run()) return -1.0;
    // Larger than any real duration, so the first timed run replaces it. This needs `repeats` to
    // be at least 1, which main ensures.
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        // A negative result marks failure. Times from a steady clock can't be negative, so callers
        // only have to test for less than zero.
        if (!run()) return -1.0;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// `ids` holds the rows one after another, rows * length values in total. The vectors are released
// inside the timed call and only the status is kept, so both ways of calling pay for the release
// too.
bool encode_rows(zelko_Embedding* handle, const std::vector<int64_t>& ids, int32_t rows, int32_t length) {
    zelko_EmbeddingEncodeInput input{};
    input.input_ids = ids.data();
    input.batch_size = rows;
    input.seq_len = length;
    zelko_EmbeddingEncodeOutput output{};
    const bool ok = check(zelko_embedding_encode(handle, &input, &output), "encode");
    zelko_free(output.vectors);
    return ok;
}

// `documents` points at the first of `count` C strings, so a caller can pass an address in the
// middle of a larger array to rank just part of it.
bool rerank_documents(zelko_Embedding* handle, const std::string& query, const char* const* documents,
                      int32_t count) {
    zelko_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = documents;
    input.document_count = count;
    zelko_EmbeddingRerankOutput output{};
    const bool ok = check(zelko_embedding_rerank(handle, &input, &output), "rerank");
    zelko_free(output.scores);
    return ok;
}

void report(const char* what, int items, double together, double one_by_one) {
    // Times come in as seconds for all items. With 64 items, 0.5 s together and 2 s one at a time,
    // this prints 500 ms (128/s), 2000 ms (32/s) and a speed-up of 4.00x.
    std::printf("%-34s one call %9.2f ms (%8.0f/s)   one at a time %9.2f ms (%8.0f/s)   speed-up %6.2fx\n", what,
                together * 1e3, items / together, one_by_one * 1e3, items / one_by_one, one_by_one / together);
}

bool bench_encode(const char* path, int rows, int length, int repeats) {
    // Seeded from the row count, so a given size gets the same ids on each run of the program.
    std::mt19937 rng(static_cast<unsigned>(rows));
    std::uniform_int_distribution<int64_t> word(kFirstWordId, kLastWordId);
    std::vector<int64_t> ids(static_cast<size_t>(rows) * length);
    for (int r = 0; r < rows; ++r) {
        ids[static_cast<size_t>(r) * length] = 101;  // [CLS]
        // Fills positions 1 to length - 2, between the two markers: 30 words for a length of 32.
        // The length must be at least 2, or the markers would share a position.
        for (int j = 1; j < length - 1; ++j) ids[static_cast<size_t>(r) * length + j] = word(rng);
        ids[static_cast<size_t>(r) * length + length - 1] = 102;  // [SEP]
    }
    // Separate handles, so each path keeps the session its own requests made.
    zelko_Embedding* batched = open_model(path);
    zelko_Embedding* single = open_model(path);
    if (batched == nullptr || single == nullptr) return false;
    const double together = best_of(repeats, [&] { return encode_rows(batched, ids, rows, length); });
    const double one_by_one = best_of(repeats, [&] {
        for (int r = 0; r < rows; ++r) {
            // Row r covers the ids from r * length up to, but not including, (r + 1) * length; for
            // r = 2 and length 32 that is 64 to 95.
            const std::vector<int64_t> row(ids.begin() + static_cast<ptrdiff_t>(r) * length,
                                           ids.begin() + static_cast<ptrdiff_t>(r + 1) * length);
            if (!encode_rows(single, row, 1, length)) return false;
        }
        return true;
    });
    zelko_embedding_destroy(batched);
    zelko_embedding_destroy(single);
    // Tested only after both handles are destroyed, and before report, which divides by both
    // times.
    if (together < 0 || one_by_one < 0) return false;
    const std::string what = "encode " + std::to_string(rows) + " rows x " + std::to_string(length) + " tokens";
    report(what.c_str(), rows, together, one_by_one);
    return true;
}

bool bench_rerank(const char* path, int count, int repeats) {
    std::mt19937 rng(static_cast<unsigned>(count));
    // The upper bound is inclusive, hence the minus one: 29 words give indexes 0 to 28.
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    // Documents differ in length, from 12 to 40 words, unlike the equal rows of bench_encode.
    std::uniform_int_distribution<int> words(12, 40);
    std::vector<std::string> documents(static_cast<size_t>(count));
    for (std::string& d : documents) {
        // `n` is drawn once, in the loop's initialiser, so the length of a document is settled
        // before its first word. The space goes before each word except the first.
        for (int i = 0, n = words(rng); i < n; ++i) d += (i ? " " : "") + std::string(kWords[pick(rng)]);
    }
    std::vector<const char*> texts;
    // These pointers refer into `documents`, which must not be changed or resized while `texts` is
    // in use.
    for (const std::string& d : documents) texts.push_back(d.c_str());
    const std::string query = "where does the dog run every morning";

    zelko_Embedding* batched = open_model(path);
    zelko_Embedding* single = open_model(path);
    if (batched == nullptr || single == nullptr) return false;
    const double together = best_of(repeats, [&] { return rerank_documents(batched, query, texts.data(), count); });
    const double one_by_one = best_of(repeats, [&] {
        for (int i = 0; i < count; ++i) {
            // The address of entry i serves as an array of one document, so no strings are copied.
            if (!rerank_documents(single, query, texts.data() + i, 1)) return false;
        }
        return true;
    });
    zelko_embedding_destroy(batched);
    zelko_embedding_destroy(single);
    if (together < 0 || one_by_one < 0) return false;
    const std::string what = "rerank " + std::to_string(count) + " documents";
    report(what.c_str(), count, together, one_by_one);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ENCODER.gguf RERANKER.gguf [repeats]\n", argv[0]);
        return 2;
    }
    // Text that is not a number makes atoi return 0, which is raised to 1 so that best_of has at
    // least one timed run.
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    zelko_log_level = ZELKO_LOG_ERROR;
    if (!check(zelko_init(), "init")) return 1;
    bool ok = bench_encode(argv[1], 64, 32, repeats);
    // A failed step skips the ones after it, but zelko_deinit still runs.
    ok = ok && bench_rerank(argv[2], 40, repeats);
    ok = ok && bench_encode(argv[1], 300, 32, repeats);
    zelko_deinit();
    return ok ? 0 : 1;
}
