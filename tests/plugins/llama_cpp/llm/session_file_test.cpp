// Session files whose lengths and counts contradict their size or the context, whose cells sit at positions
// their tokens do not account for, and truncated real ones: refused with ZELKO_ERROR_INVALID_MODEL_FORMAT,
// the handle still generating as before.
#include <cstdint>
#include <cstring>
#include <string>

#include "llm_support.h"

using namespace llmtest;

namespace {

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    ASSERT_LE(at + 4, bytes.size());
    std::memcpy(&bytes[at], &value, 4);
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, &bytes[at], 4);
    return value;
}

// The offset just past the header and the token list.
std::size_t after_tokens(const std::string& bytes) { return 12 + 4 * static_cast<std::size_t>(get_u32(bytes, 8)); }

struct Crafted {
    const char* what;
    std::size_t offset; // from the end of the token list
    std::uint32_t value;
    const char* reason; // start of the refusal's reason
};

// Loads every crafted variant and every truncation of `saved`, then the intact file; the handle keeps
// generating the same text throughout.
void expect_refusals(Llm& llm, const std::string& saved, const std::vector<Crafted>& crafted) {
    const std::string original = read_file(saved);
    ASSERT_GT(original.size(), 64u);
    const std::string path = scratch_dir() + "/hostile.session";
    const std::string before = greedy(llm.get(), "Once upon", 4);
    for (const Crafted& row : crafted) {
        SCOPED_TRACE(row.what);
        std::string bytes = original;
        put_u32(bytes, after_tokens(bytes) + row.offset, row.value);
        write_file(path, bytes);
        Logs::clear();
        EXPECT_EQ(llm.load(path), ZELKO_ERROR_INVALID_MODEL_FORMAT);
        const auto lines = Logs::with_prefix("llama_cpp: session file " + path + " refused: " + row.reason);
        EXPECT_EQ(lines.size(), 1u) << Logs::dump();
        EXPECT_TRUE(Logs::has_exact("llama_cpp: failed to load session " + path)) << Logs::dump();
    }
    for (const std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{11}, std::size_t{12},
                                  after_tokens(original) - 1, after_tokens(original) + 2,
                                  after_tokens(original) + 40, original.size() / 2, original.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_file(path, original.substr(0, cut));
        EXPECT_EQ(llm.load(path), ZELKO_ERROR_INVALID_MODEL_FORMAT) << Logs::dump();
    }
    EXPECT_EQ(llm.load(saved), ZELKO_SUCCESS) << Logs::dump();
    EXPECT_EQ(greedy(llm.get(), "Once upon", 4), before);
}

}  // namespace

TEST(HostileSessionFile, WholeContextFieldsAreCheckedAgainstTheFileSize) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    greedy(llm.get(), "Once upon a time", 6);
    const std::string saved = scratch_dir() + "/whole.session";
    ASSERT_EQ(llm.save(saved), ZELKO_SUCCESS);
    // After the tokens: architecture name length, the name ("llama"), the stream count, the cell count.
    expect_refusals(llm, saved,
                    {
                        {"architecture name of 4 GiB", 0, 0xFFFFFFFFu, "architecture name length 4294967295"},
                        {"architecture name past the end", 0, 1u << 20, "architecture name length 1048576"},
                        {"4 G cells", 13, 0xFFFFFFFFu, "KV cell count 4294967295"},
                        {"more cells than the context", 13, 100000, "KV cell count 100000"},
                        // Found by fuzzing: it loaded, and the next decode failed.
                        {"a cell beyond the tokens", 17, 100, "its cache holds positions"},
                    });
    // Found by fuzzing: the last cell declares 4 G sequence ids and the file ends two bytes after its first
    // one; llama.cpp's file reader waits for the rest for ever. (After the cell count, each cell: its
    // position, its id count, its ids.)
    std::string bytes = read_file(saved);
    const std::uint32_t cells = get_u32(bytes, after_tokens(bytes) + 13);
    ASSERT_GT(cells, 1u);
    const std::size_t last_cell = after_tokens(bytes) + 17 + 12 * (cells - 1);
    ASSERT_EQ(get_u32(bytes, last_cell + 4), 1u) << "one sequence id per cell";
    put_u32(bytes, last_cell + 4, 0xFCFF0000u);
    bytes.resize(last_cell + 12 + 2);
    const std::string path = scratch_dir() + "/many-ids.session";
    write_file(path, bytes);
    Logs::clear();
    EXPECT_EQ(llm.load(path), ZELKO_ERROR_INVALID_MODEL_FORMAT);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: failed to load session " + path)) << Logs::dump();
    EXPECT_EQ(llm.load(saved), ZELKO_SUCCESS) << Logs::dump();
}

TEST(HostileSessionFile, SequenceFieldsAreCheckedAgainstTheContext) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    CreateOptions options;
    options.n_seq_max = 2;
    ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS);
    greedy(llm.get(), "Once upon a time", 6);
    const std::string saved = scratch_dir() + "/sequence.session";
    ASSERT_EQ(llm.save(saved), ZELKO_SUCCESS);
    // After the tokens: the stream count, then the first stream's cell count.
    expect_refusals(llm, saved,
                    {
                        {"4 G cells", 4, 0xFFFFFFFFu, "KV cell count 4294967295"},
                        {"more cells than the context", 4, 100000, "KV cell count 100000"},
                        {"a cell beyond the tokens", 8, 100, "its cache holds positions"},
                    });
}
