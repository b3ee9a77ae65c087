// Encoding through the C interface with the real plug-in on generated BERT models.
#include <gguf.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstdlib>

#include "embedding_support.h"

namespace embedding_test {
namespace {

// Largest absolute difference allowed in a single component. Batching may change the order of the
// floating-point work, so results need not agree bit for bit.
constexpr float kTolerance = 1e-5f;
constexpr int64_t kSmallVocab = 104;  // the generated WordPiece vocabulary
constexpr int64_t kBgeVocab = 30522;
constexpr int64_t kTrainedLength = 512;

std::vector<int64_t> random_row(std::mt19937& rng, size_t length, int64_t vocab) {
    // Both bounds are inclusive, hence vocab - 1. The standard leaves the algorithm of this
    // distribution to the library, so a fixed seed need not give the same ids everywhere; the
    // tests compare results within one run and store no expected vectors.
    std::uniform_int_distribution<int64_t> pick(0, vocab - 1);
    std::vector<int64_t> row(length);
    for (auto& id : row) id = pick(rng);
    return row;
}

std::vector<llama_token> as_tokens(const std::vector<int64_t>& ids) {
    return std::vector<llama_token>(ids.begin(), ids.end());
}

float length_of(const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(sum));
}

// ---- pooling ---------------------------------------------------------------------------------------

enum class Expect { First, Mean, Last };

// One row for one model: pooling is what the handle is asked for, expect is the pooling that the
// result must then equal.
struct PoolingCase {
    const char* model;
    int32_t pooling;
    Expect expect;
    std::vector<int64_t> row;
};

// Pools by hand from unpooled token vectors, so the expected value does not rest on llama.cpp's
// own pooling. Needs at least one state. For Mean, states {1, 3} and {3, 5} give {2, 4}.
std::vector<float> expected_vector(const std::vector<std::vector<float>>& states, Expect expect) {
    if (expect == Expect::First) return states.front();
    if (expect == Expect::Last) return states.back();
    std::vector<float> mean(states.front().size(), 0.0f);
    for (const auto& state : states) {
        for (size_t e = 0; e < mean.size(); ++e) mean[e] += state[e];
    }
    for (float& x : mean) x /= static_cast<float>(states.size());
    return mean;
}

TEST(EmbeddingEncode, PoolingFollowsTheModelOrTheRequest) {
    const std::vector<int64_t> small = {101, 85, 86, 5, 40, 102};
    const std::vector<int64_t> bge = {101, 7592, 2088, 1010, 2023, 2003, 1037, 3231, 1012, 102};
    const PoolingCase cases[] = {
        {"bert-cls.gguf", ZELKO_POOLING_DEFAULT, Expect::First, small},
        {"bert-mean.gguf", ZELKO_POOLING_DEFAULT, Expect::Mean, small},
        // no pooling type in the file: the back-end averages the token vectors itself
        {"bert-none.gguf", ZELKO_POOLING_DEFAULT, Expect::Mean, small},
        {"bert-mean.gguf", ZELKO_POOLING_CLS, Expect::First, small},
        {"bert-cls.gguf", ZELKO_POOLING_MEAN, Expect::Mean, small},
        {"bert-mean.gguf", ZELKO_POOLING_LAST, Expect::Last, small},
        {"bert-bge.gguf", ZELKO_POOLING_DEFAULT, Expect::Mean, bge},
    };
    for (const PoolingCase& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " pooling " + std::to_string(c.pooling));
        const std::string path = fixture(c.model);
        // Skipping returns from the whole test, so the cases after the first missing fixture do
        // not run either.
        if (path.empty()) GTEST_SKIP() << "fixture " << c.model << " not found in ZELKO_FIXTURES_DIR";
        Reference reference(path);
        ASSERT_TRUE(reference.loaded());
        const std::vector<float> expected = expected_vector(reference.token_states(as_tokens(c.row)), c.expect);

        CreateOptions options;
        options.pooling = c.pooling;
        Embedder model(path, options);
        ASSERT_EQ(model.status(), ZELKO_SUCCESS);
        // The same row again behind a masked entry: the pooled vector must ignore that entry.
        std::vector<int64_t> holed = c.row;
        // With the six-token row, holed becomes 101, 85, 7, 86, 5, 40, 102 and padded sets seq_len
        // to 7. Mask index 7 + 2 = 9 is then column 2 of the second row, the inserted 7. The first
        // row gets one padding column, so the request covers a masked entry at the end of a row
        // and one inside.
        holed.insert(holed.begin() + 2, 7);
        Rows rows = padded({c.row, holed});
        rows.mask[rows.seq_len + 2] = 0;
        const Encoded got = encode(model, rows);
        ASSERT_EQ(got.status, ZELKO_SUCCESS);
        ASSERT_EQ(got.vectors.size(), 2u);
        ASSERT_EQ(got.vectors[0].size(), expected.size());
        EXPECT_LE(max_abs_diff(got.vectors[0], expected), kTolerance);
        EXPECT_LE(max_abs_diff(got.vectors[1], expected), kTolerance);
    }
}

// ---- batch invariance and masks ----------------------------------------------------------------

struct ModelVocab {
    const char* model;
    int64_t vocab;
};

// Compares one mixed batch with one request per row on the same handle, once raw and once
// normalised.
TEST(EmbeddingEncode, RowsEncodedTogetherEqualRowsEncodedAlone) {
    const ModelVocab models[] = {
        {"bert-mean.gguf", kSmallVocab}, {"bert-cls.gguf", kSmallVocab},
        {"bert-none.gguf", kSmallVocab}, {"bert-bge.gguf", kBgeVocab}};
    for (const ModelVocab& m : models) {
        for (const bool normalize : {false, true}) {
            SCOPED_TRACE(std::string(m.model) + (normalize ? " normalized" : ""));
            const std::string path = fixture(m.model);
            if (path.empty()) GTEST_SKIP() << "fixture " << m.model << " not found in ZELKO_FIXTURES_DIR";
            CreateOptions options;
            options.normalize = normalize;
            Embedder model(path, options);
            ASSERT_EQ(model.status(), ZELKO_SUCCESS);

            std::mt19937 rng(17);
            std::vector<std::vector<int64_t>> kept;
            for (size_t length : {1u, 7u, 3u, 12u, 5u, 30u}) kept.push_back(random_row(rng, length, m.vocab));
            // Together: padded to the longest row, plus masked holes inside two rows.
            Rows rows = padded(kept);
            // The longest row has 30 tokens, so there are 32 columns: room for the inserted entry
            // and at least one masked column after each row.
            const size_t columns = static_cast<size_t>(rows.seq_len) + 2;
            Rows holed;
            holed.batch_size = rows.batch_size;
            holed.seq_len = static_cast<int32_t>(columns);
            for (size_t r = 0; r < kept.size(); ++r) {
                std::vector<int64_t> ids = kept[r], mask(kept[r].size(), 1);
                // Rows 1 and 3 have 7 and 12 tokens, so inserting at index 1 puts the hole between
                // kept tokens. The inserted id is a valid one: if the mask were ignored, the
                // request would not be refused, and the comparison of vectors has to notice it.
                if (r == 1 || r == 3) {
                    ids.insert(ids.begin() + 1, m.vocab - 1);
                    mask.insert(mask.begin() + 1, 0);
                }
                ids.resize(columns, 0);
                mask.resize(columns, 0);
                holed.ids.insert(holed.ids.end(), ids.begin(), ids.end());
                holed.mask.insert(holed.mask.end(), mask.begin(), mask.end());
            }
            const Encoded together = encode(model, holed);
            ASSERT_EQ(together.status, ZELKO_SUCCESS);
            ASSERT_EQ(together.vectors.size(), kept.size());
            for (size_t r = 0; r < kept.size(); ++r) {
                const Encoded alone = encode(model, std::vector<std::vector<int64_t>>{kept[r]});
                ASSERT_EQ(alone.status, ZELKO_SUCCESS);
                EXPECT_LE(max_abs_diff(together.vectors[r], alone.vectors[0]), kTolerance) << "row " << r;
            }
        }
    }
}

TEST(EmbeddingEncode, MaskKeepsEveryNonZeroEntryAndLeavesNoPositionGap) {
    REQUIRE_FIXTURE(path, "bert-mean.gguf");
    Embedder model(path);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);

    Rows plain;
    plain.ids = {5, 6, 7, 8, 9, 10, 11, 12};
    plain.batch_size = 2;
    plain.seq_len = 4;
    const Encoded unmasked = encode(model, plain);
    ASSERT_EQ(unmasked.status, ZELKO_SUCCESS);

    Rows ones = plain;
    ones.mask.assign(8, 1);
    Rows twos = plain;
    // Values such as 2 and -3 count as kept: an entry is dropped for zero and for nothing else.
    twos.mask = {2, 1, 2, -3, 1, 2, 1, 7};
    for (const Rows* rows : {&ones, &twos}) {
        const Encoded got = encode(model, *rows);
        ASSERT_EQ(got.status, ZELKO_SUCCESS);
        // Exact equality, without a tolerance: the three requests describe the same kept tokens in
        // the same layout.
        EXPECT_EQ(got.vectors, unmasked.vectors);
    }

    // [5, 6, 7] and [5, 6, 0] under [1, 1, 1] and [1, 1, 0]: the second row is [5, 6] at positions 0, 1.
    Rows example;
    example.ids = {5, 6, 7, 5, 6, 0};
    example.mask = {1, 1, 1, 1, 1, 0};
    example.batch_size = 2;
    example.seq_len = 3;
    const Encoded both = encode(model, example);
    ASSERT_EQ(both.status, ZELKO_SUCCESS);
    const Encoded first = encode(model, std::vector<std::vector<int64_t>>{{5, 6, 7}});
    const Encoded second = encode(model, std::vector<std::vector<int64_t>>{{5, 6}});
    EXPECT_LE(max_abs_diff(both.vectors[0], first.vectors[0]), kTolerance);
    EXPECT_LE(max_abs_diff(both.vectors[1], second.vectors[0]), kTolerance);

    // A hole in the middle: the tokens after it keep counting from where the kept ones stopped. The
    // masked id is out of range, and masked entries are not checked.
    Rows hole;
    // 1000000 lies far beyond the 104 ids of this model; with a non-zero mask entry it would be
    // refused as outside the vocabulary.
    hole.ids = {5, 1000000, 6, 7};
    hole.mask = {1, 0, 1, 1};
    hole.batch_size = 1;
    hole.seq_len = 4;
    const Encoded holed = encode(model, hole);
    ASSERT_EQ(holed.status, ZELKO_SUCCESS);
    // The kept ids are 5, 6, 7, so the vector must equal the one for the plain row. Were the hole
    // counted, 6 and 7 would sit at positions 2 and 3 instead of 1 and 2.
    EXPECT_LE(max_abs_diff(holed.vectors[0], first.vectors[0]), kTolerance);
}

// ---- normalisation ------------------------------------------------------------------------------

// A copy of a fixture whose last layer norm has zero gain (and zero bias), so every output is zero.
std::string zero_output_copy(const std::string& source) {
    // The fixture itself stays untouched; the changes go into this copy, which the caller removes.
    const std::string target = ::testing::TempDir() + "embedding-zero-output.gguf";
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_context* file = gguf_init_from_file(source.c_str(), params);
    if (file == nullptr) return {};
    const int64_t tensor = gguf_find_tensor(file, "blk.1.layer_output_norm.weight");
    if (tensor < 0) {
        gguf_free(file);
        return {};
    }
    // A tensor offset counts from the start of the data section, so the section's own offset is
    // added. The numbers come from source but hold for target, which is a byte-for-byte copy.
    const size_t offset = gguf_get_data_offset(file) + gguf_get_tensor_offset(file, tensor);
    const std::vector<char> zeros(gguf_get_tensor_size(file, tensor), 0);
    gguf_free(file);
    // Opening with both in and out keeps the existing content; out alone would truncate the model.
    std::fstream out(target, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    return out ? target : std::string();
}

// Two handles on the same file differ only in normalize, so dividing the raw vector by its length
// must reproduce the normalised one.
TEST(EmbeddingEncode, NormalizeGivesUnitLengthAndKeepsZeroVectorsZero) {
    REQUIRE_FIXTURE(path, "bert-mean.gguf");
    std::mt19937 rng(5);
    std::vector<std::vector<int64_t>> rows;
    for (size_t length : {1u, 4u, 9u, 20u}) rows.push_back(random_row(rng, length, kSmallVocab));

    Embedder raw(path);
    CreateOptions options;
    options.normalize = true;
    Embedder unit(path, options);
    ASSERT_EQ(raw.status(), ZELKO_SUCCESS);
    ASSERT_EQ(unit.status(), ZELKO_SUCCESS);
    const Encoded plain = encode(raw, rows);
    const Encoded scaled = encode(unit, rows);
    ASSERT_EQ(plain.status, ZELKO_SUCCESS);
    ASSERT_EQ(scaled.status, ZELKO_SUCCESS);
    for (size_t r = 0; r < rows.size(); ++r) {
        EXPECT_NEAR(length_of(scaled.vectors[r]), 1.0f, 1e-6f) << "row " << r;
        const float n = length_of(plain.vectors[r]);
        // Guards the division below, where a zero length would give NaN or infinity.
        ASSERT_GT(n, 0.0f);
        std::vector<float> expected = plain.vectors[r];
        for (float& x : expected) x /= n;
        EXPECT_LE(max_abs_diff(scaled.vectors[r], expected), 1e-6f) << "row " << r;
    }

    const std::string zero_path = zero_output_copy(path);
    ASSERT_FALSE(zero_path.empty());
    // Opened with normalize on. Dividing a zero vector by its length is 0 / 0, which is NaN, and
    // NaN fails the comparison with 0.0f below, so the check holds only if the back-end treats
    // zero length separately.
    Embedder zero(zero_path, options);
    ASSERT_EQ(zero.status(), ZELKO_SUCCESS);
    const Encoded zeros = encode(zero, rows);
    ASSERT_EQ(zeros.status, ZELKO_SUCCESS);
    for (const auto& v : zeros.vectors) {
        for (float x : v) EXPECT_EQ(x, 0.0f);
    }
    std::filesystem::remove(zero_path);
}

// ---- refusals ----------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    Rows rows;
    int status;
    std::string log;  // the back-end's line; "" when it logs nothing
};

// The shape is taken as given and not checked against the number of ids, which lets a test state a
// shape far larger than its data.
Rows rows_of(std::vector<int64_t> ids, std::vector<int64_t> mask, int32_t batch, int32_t seq) {
    Rows rows;
    rows.ids = std::move(ids);
    rows.mask = std::move(mask);
    rows.batch_size = batch;
    rows.seq_len = seq;
    return rows;
}

TEST(EmbeddingEncode, RefusalsReportTheirStatusAndLineAndLeaveTheSessionUsable) {
    REQUIRE_FIXTURE(path, "bert-mean.gguf");
    Embedder model(path);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);
    const std::vector<std::vector<int64_t>> good = {{5, 6, 7}, {8, 9}};
    // Taken before the first refusal; each case encodes the same rows again and compares with this
    // to show that the refusal changed nothing in the session.
    const Encoded baseline = encode(model, good);
    ASSERT_EQ(baseline.status, ZELKO_SUCCESS);

    std::vector<int64_t> too_long(kTrainedLength + 1, 5);
    std::vector<int64_t> long_then_bad = too_long;
    // Two rows of 513 tokens, 1026 ids in total, with the bad id 104 as the last one. Row 1 thus
    // breaks two rules and row 0 one; the expected line names row 0, which pins the order in which
    // rows are reported.
    long_then_bad.resize(2 * too_long.size(), 5);
    long_then_bad.back() = kSmallVocab;
    // The last case claims 65536 x 32768 = 2147483648 entries, one more than a signed 32-bit
    // integer holds, with a single id behind the pointer, so reading on would leave the buffer.
    // The expected lines spell out 104, 512 and 513 and must change together with kSmallVocab and
    // kTrainedLength.
    const Refusal cases[] = {
        {"id equal to the vocabulary size", rows_of({5, kSmallVocab}, {}, 1, 2), ZELKO_ERROR_INVALID_INPUT,
         "llama_cpp embedding: token id 104 outside vocabulary of 104 (wrong tokenizer?)"},
        {"negative id", rows_of({-1, 5}, {}, 1, 2), ZELKO_ERROR_INVALID_INPUT,
         "llama_cpp embedding: token id -1 outside vocabulary of 104 (wrong tokenizer?)"},
        {"every entry of a row masked", rows_of({5, 6, 7, 8}, {1, 1, 0, 0}, 2, 2), ZELKO_ERROR_INVALID_INPUT,
         "llama_cpp embedding: row 1 has no unmasked tokens"},
        {"row longer than the trained context", rows_of(too_long, {}, 1, kTrainedLength + 1),
         ZELKO_ERROR_INVALID_INPUT, "llama_cpp embedding: row 0 has 513 tokens, model was trained for 512"},
        {"first failing row decides", rows_of(long_then_bad, {}, 2, kTrainedLength + 1),
         ZELKO_ERROR_INVALID_INPUT, "llama_cpp embedding: row 0 has 513 tokens, model was trained for 512"},
        // 65 536 x 32 768 entries: refused before a single entry is read
        {"more than 2147483647 entries", rows_of({5}, {}, 65536, 32768), ZELKO_ERROR_INVALID_INPUT, ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const Encoded got = encode(model, c.rows);  // checks that the output stays zeroed
        EXPECT_EQ(got.status, c.status);
        // The sink also receives llama.cpp's own lines, so the back-end's are picked by their
        // prefix. They are collected before the second encode below can add to the capture.
        const auto lines = log.matching("llama_cpp embedding:");
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].substr(lines[0].size() - c.log.size()), c.log);
        }
        const Encoded after = encode(model, good);
        ASSERT_EQ(after.status, ZELKO_SUCCESS);
        EXPECT_EQ(after.vectors, baseline.vectors);
    }
}

TEST(EmbeddingEncode, LimitsAcceptTheLastValidIdAndTheTrainedLength) {
    const ModelVocab models[] = {{"bert-mean.gguf", kSmallVocab}, {"bert-bge.gguf", kBgeVocab}};
    for (const ModelVocab& m : models) {
        SCOPED_TRACE(m.model);
        const std::string path = fixture(m.model);
        if (path.empty()) GTEST_SKIP() << "fixture " << m.model << " not found in ZELKO_FIXTURES_DIR";
        Embedder model(path);
        ASSERT_EQ(model.status(), ZELKO_SUCCESS);
        // Ids run from 0 to vocab - 1. With 104 entries, 103 is accepted and 104 is refused.
        EXPECT_EQ(encode(model, rows_of({0, m.vocab - 1}, {}, 1, 2)).status, ZELKO_SUCCESS);
        EXPECT_EQ(encode(model, rows_of({0, m.vocab}, {}, 1, 2)).status, ZELKO_ERROR_INVALID_INPUT);

        std::mt19937 rng(3);
        // exactly the trained length, and the same row with masked extra entries beyond it
        Rows full = padded({random_row(rng, kTrainedLength, m.vocab)});
        const Encoded at_limit = encode(model, full);
        ASSERT_EQ(at_limit.status, ZELKO_SUCCESS);
        Rows wider = full;
        // 552 columns, of which the last 40 are masked and hold the valid id 1. The length limit
        // must count kept tokens, 512 here, and not columns.
        wider.seq_len = kTrainedLength + 40;
        wider.ids.resize(wider.seq_len, 1);
        wider.mask.resize(wider.seq_len, 0);
        const Encoded masked_extra = encode(model, wider);
        ASSERT_EQ(masked_extra.status, ZELKO_SUCCESS);
        EXPECT_LE(max_abs_diff(masked_extra.vectors[0], at_limit.vectors[0]), kTolerance);
    }
}

// ---- creation, labels and statistics -----------------------------------------------------------

TEST(EmbeddingCreate, RefusalsAndLoadReportTheirLines) {
    // Each block has its own capture, so a line from one creation cannot satisfy the check of
    // another.
    REQUIRE_FIXTURE(path, "bert-mean.gguf");
    {
        LogCapture log;
        CreateOptions options;
        options.output_name = "last_hidden_state";
        Embedder model(path, options);
        EXPECT_EQ(model.status(), ZELKO_ERROR_PARAM_NOT_SUPPORTED);
        EXPECT_EQ(model.get(), nullptr);
        EXPECT_TRUE(log.contains(
            "llama_cpp embedding: output_name selects an ONNX graph output; GGUF has none"));
    }
    {
        LogCapture log;
        CreateOptions options;
        options.device = "no-such-device";
        Embedder model(path, options);
        EXPECT_EQ(model.status(), ZELKO_ERROR_UNKNOWN_DEVICE);
        EXPECT_EQ(model.get(), nullptr);
        EXPECT_TRUE(log.contains("llama_cpp embedding: device 'no-such-device' does not exist"));
    }
    {
        LogCapture log;
        const std::string missing = path + ".missing";
        Embedder model(missing);
        EXPECT_EQ(model.status(), ZELKO_ERROR_MODEL_LOAD);
        EXPECT_EQ(model.get(), nullptr);
        EXPECT_TRUE(log.contains("llama_cpp embedding: cannot load " + missing));
    }
    {
        LogCapture log;
        CreateOptions options;
        options.output_name = "";  // empty names nothing
        Embedder model(path, options);
        EXPECT_EQ(model.status(), ZELKO_SUCCESS);
        EXPECT_TRUE(log.contains("llama_cpp embedding: loaded " + path + " (width 32, max tokens 512)"));
    }
}

// Looks up the description of the device named CPU; the result is empty when the list cannot be
// read or holds no such name.
std::string cpu_description() {
    zelko_GetDeviceListInput in{"llama_cpp"};
    zelko_GetDeviceListOutput out{};
    std::string found;
    if (zelko_get_device_list(&in, &out) != ZELKO_SUCCESS) return found;
    for (uint32_t i = 0; i < out.device_count; ++i) {
        if (std::string(out.device_names[i]) == "CPU") found = out.device_descriptions[i];
    }
    zelko_free(out.device_names);
    zelko_free(out.device_descriptions);
    return found;
}

TEST(EmbeddingCreate, DeviceChoiceNamesTheLabel) {
    REQUIRE_FIXTURE(path, "bert-mean.gguf");
    Embedder any(path);  // opens the package so that the device list is known
    ASSERT_EQ(any.status(), ZELKO_SUCCESS);
    const std::string cpu = cpu_description();
    ASSERT_FALSE(cpu.empty());
    // Null and the empty string both mean the default. Case matters: cpu is reported back as cpu,
    // while CPU, a name from the device list, is labelled with that device's description.
    const struct {
        const char* device;
        std::string label;
    } cases[] = {{nullptr, "default"}, {"", "default"}, {"cpu", "cpu"}, {"CPU", cpu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device ? c.device : "(null)");
        CreateOptions options;
        options.device = c.device;
        Embedder model(path, options);
        ASSERT_EQ(model.status(), ZELKO_SUCCESS);
        zelko_EmbeddingRuntimeStats stats{};
        ASSERT_EQ(zelko_embedding_get_runtime_stats(model.get(), &stats), ZELKO_SUCCESS);
        ASSERT_NE(stats.device_label, nullptr);
        EXPECT_EQ(std::string(stats.device_label), c.label);
        EXPECT_GT(stats.model_bytes, 0);
        EXPECT_EQ(stats.aux_memory_bytes, -1);
        // the vectors do not depend on where the label says they were computed
        EXPECT_EQ(encode(model, std::vector<std::vector<int64_t>>{{5, 6}}).status, ZELKO_SUCCESS);
    }
}

// ---- sessions ---------------------------------------------------------------------------------

// The number after "key ... =" in a line, or -1 when the line does not hold the key.
int number_after(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    const size_t equals = line.find('=', at + key.size());
    // atoi skips the blanks after the sign and stops at the first character that is no digit:
    // "llama_context: n_seq_max = 5" gives 5. A missing equals sign also gives -1.
    return equals == std::string::npos ? -1 : std::atoi(line.c_str() + equals + 1);
}

// Sizes of the contexts llama.cpp reported building while `log` listened: (sequences, batch tokens).
std::vector<std::pair<int, int>> contexts_built(const LogCapture& log) {
    std::vector<std::pair<int, int>> built;
    for (const std::string& line : log.lines()) {
        // An n_seq_max line opens a new entry and a later n_batch line fills in its second number,
        // which stays 0 until then. Batch lines before the first n_seq_max line are ignored, and
        // the n_batch key does not match an n_ubatch line.
        if (const int sequences = number_after(line, "llama_context: n_seq_max"); sequences >= 0) {
            built.emplace_back(sequences, 0);
        } else if (const int batch = number_after(line, "llama_context: n_batch"); batch >= 0 && !built.empty()) {
            built.back().second = batch;
        }
    }
    return built;
}

std::vector<std::vector<int64_t>> block(size_t rows, size_t length) {
    // The seed follows from the shape, 4 x 100 giving 4100, so asking for the same block twice
    // yields the same rows.
    std::mt19937 rng(static_cast<unsigned>(rows * 1000 + length));
    std::vector<std::vector<int64_t>> out;
    for (size_t r = 0; r < rows; ++r) out.push_back(random_row(rng, length, kSmallVocab));
    return out;
}

// The context made for a request of `rows` rows of `length` tokens: one more sequence for the filler that
// aligns each row to 16 batch slots, and every row's share rounded up to 16 slots.
std::pair<int, int> context_for(int rows, int length) {
    // Adding 15 before the integer division rounds up: length 100 gives 115 / 16 = 7, so 112
    // slots. For 4 rows the pair is 5 sequences and 5 x 112 = 560 batch tokens.
    const int slot = (length + 15) / 16 * 16;
    return {rows + 1, slot * (rows + 1)};
}

// The blocks share one handle, and what a later block expects depends on the sessions left by the
// blocks before it, so their order matters.
TEST(EmbeddingSessions, ReusedWhileARequestFitsAndRemadeToItsSizeOtherwise) {
    REQUIRE_FIXTURE(path, "rerank.gguf");  // a reranker: both sessions on one handle
    CreateOptions options;
    options.pooling = ZELKO_POOLING_MEAN;
    Embedder model(path, options);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);
    using Sizes = std::vector<std::pair<int, int>>;
    {
        LogCapture log;
        ASSERT_EQ(encode(model, block(4, 100)).status, ZELKO_SUCCESS);
        EXPECT_EQ(contexts_built(log), Sizes{context_for(4, 100)});
    }
    {
        LogCapture log;
        // 50 tokens round up to 64 slots, so this needs 3 sequences and 192 batch tokens and fits
        // the session of 5 and 560. The second request has exactly the size that session was made
        // for.
        ASSERT_EQ(encode(model, block(2, 50)).status, ZELKO_SUCCESS);
        ASSERT_EQ(encode(model, block(4, 100)).status, ZELKO_SUCCESS);
        EXPECT_EQ(contexts_built(log), Sizes{});
    }
    {
        LogCapture log;
        ASSERT_EQ(rerank(model, "what is a cat", {"a cat", "a dog", "an animal"}).status, ZELKO_SUCCESS);
        ASSERT_EQ(contexts_built(log).size(), 1u);  // the rerank session, made beside the encode session
        ASSERT_EQ(rerank(model, "what is a cat", {"a cat"}).status, ZELKO_SUCCESS);
        ASSERT_EQ(encode(model, block(2, 50)).status, ZELKO_SUCCESS);
        // Still one: the shorter rerank and the encode both found their session, so making one
        // kind did not displace the other.
        EXPECT_EQ(contexts_built(log).size(), 1u);
    }
    {
        LogCapture log;
        // Here the sequence count is what no longer fits: 8 rows need 9 sequences against 5, while
        // 9 x 16 = 144 batch tokens would fit in 560.
        ASSERT_EQ(encode(model, block(8, 10)).status, ZELKO_SUCCESS);
        EXPECT_EQ(contexts_built(log), Sizes{context_for(8, 10)});
    }
    {
        LogCapture log;  // longer rows than the 8 x 10 session: sized to this request, not to the union
        // This time the batch size is exceeded: 3 x 64 = 192 tokens against 144, with 3 sequences
        // against 9. A union would keep 9 sequences; the expected context has 3.
        ASSERT_EQ(encode(model, block(2, 60)).status, ZELKO_SUCCESS);
        EXPECT_EQ(contexts_built(log), Sizes{context_for(2, 60)});
    }
}

// ---- requests beyond one evaluation ----------------------------------------------------------------

TEST(EmbeddingEncode, ThreeHundredRowsEqualTheRowsEncodedOneAtATime) {
    const ModelVocab models[] = {{"bert-mean.gguf", kSmallVocab}, {"bert-none.gguf", kSmallVocab},
                                 {"bert-bge.gguf", kBgeVocab}};
    for (const ModelVocab& m : models) {
        SCOPED_TRACE(m.model);
        const std::string path = fixture(m.model);
        if (path.empty()) GTEST_SKIP() << "fixture " << m.model << " not found in ZELKO_FIXTURES_DIR";
        CreateOptions options;
        options.normalize = true;
        Embedder model(path, options);
        ASSERT_EQ(model.status(), ZELKO_SUCCESS);
        // Random lengths from 1 to 40 mix short and long rows, so that results returned in another
        // order than the rows were given would show up in the comparison below.
        std::mt19937 rng(300);
        std::uniform_int_distribution<size_t> length(1, 40);
        std::vector<std::vector<int64_t>> rows;
        for (int r = 0; r < 300; ++r) rows.push_back(random_row(rng, length(rng), m.vocab));
        // Placed in the middle, with id 9 throughout: short rows come both before and after the
        // longest one.
        rows[150].assign(kTrainedLength, 9);  // one row at the trained length among them

        const Encoded together = encode(model, rows);
        ASSERT_EQ(together.status, ZELKO_SUCCESS);
        ASSERT_EQ(together.vectors.size(), rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            const Encoded alone = encode(model, std::vector<std::vector<int64_t>>{rows[r]});
            ASSERT_EQ(alone.status, ZELKO_SUCCESS);
            ASSERT_LE(max_abs_diff(together.vectors[r], alone.vectors[0]), kTolerance) << "row " << r;
        }
    }
}

}  // namespace
}  // namespace embedding_test
