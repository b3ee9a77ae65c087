// The C API's records filled from fuzz bytes: LLM generation (prompt or token ids, counts, stop lists,
// every sampler value, grammar, JSON mode and schema), embedding encode (ids, masks, shapes) and rerank,
// on handles of the tiny models kept for the whole run. Every call must end with a status; a success must
// come with the outputs its header promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zelko/zelko.h"

namespace {

// Opened once in LLVMFuzzerInitialize and reused by every input, so what one call leaves in a
// handle is there for the next.
zelko_LLM* g_llm = nullptr;
zelko_Embedding* g_embedding = nullptr;
zelko_Embedding* g_rerank = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s (last error: %s)\n", what, zelko_last_error_message());
    std::abort();
}

// Half the selector values (2 and 3) fall to the default, which gives tenths from 0.0 to 1.0: a
// draw of 7 becomes 0.7. That keeps many samplers in an ordinary range while the other cases try
// far values.
float any_float(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return in.ConsumeFloatingPoint<float>();                 // anything, NaN and infinities too
        case 1: return in.ConsumeFloatingPointInRange<float>(-2.0f, 2.0f);
        default: return static_cast<float>(in.ConsumeIntegralInRange(0, 10)) / 10.0f;
    }
}

struct Stop {
    int calls = 0;
    int limit = 0;
};

// Returns false from the call numbered limit onwards: with limit 3 the results are true, true,
// false. With limit 1 the first piece already gets false.
bool on_token(const char* piece, void* user_data) {
    if (piece == nullptr) fail("a streamed piece was NULL");
    auto* stop = static_cast<Stop*>(user_data);
    return ++stop->calls < stop->limit;
}

// The order of the draws is the input format: adding, removing or moving one changes what existing
// corpus files mean. The strings, vectors and structs are locals here because the records hold raw
// pointers into them until the generate call returns.
void fuzz_generate(FuzzedDataProvider& in) {
    zelko_SamplerConfig sampler{};
    sampler.temperature = any_float(in);
    sampler.top_p = any_float(in);
    sampler.top_k = in.ConsumeIntegralInRange<int32_t>(-2, 100);
    sampler.min_p = any_float(in);
    sampler.repeat_penalty = any_float(in);
    sampler.presence_penalty = any_float(in);
    sampler.frequency_penalty = any_float(in);
    // A seed below 1 asks for a fresh random one each call; the same input must take the same path on
    // every run, so the fuzzer gives only seeds of its own choosing.
    sampler.seed = in.ConsumeIntegralInRange<int32_t>(1, INT32_MAX);
    std::string grammar;
    std::string schema;
    // Each string is stored before its c_str() is taken and is not changed afterwards, so the
    // pointer in sampler stays valid. A zero byte among the drawn bytes ends the text early for a
    // reader of C strings.
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 1: grammar = in.ConsumeRandomLengthString(200); sampler.grammar = grammar.c_str(); break;
        case 2: sampler.json_mode = true; break;
        case 3: schema = in.ConsumeRandomLengthString(200); sampler.json_schema = schema.c_str(); break;
        default: break;
    }
    if (in.ConsumeBool()) sampler.json_mode = !sampler.json_mode;  // sometimes two constraints at once

    // Sized once before the loop: growing this vector later could move the strings and leave the
    // pointers in stop_ptrs dangling.
    std::vector<std::string> stops(in.ConsumeIntegralInRange<size_t>(0, 6));
    std::vector<const char*> stop_ptrs;
    for (auto& s : stops) {
        s = in.ConsumeRandomLengthString(8);
        stop_ptrs.push_back(in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : s.c_str());
    }
    zelko_GenerationConfig config{};
    // Generation is bounded by max_tokens only (a context shift keeps it going): keep the runs short.
    config.max_tokens = in.ConsumeIntegralInRange<int32_t>(-3, 12);
    config.stop = stop_ptrs.empty() ? nullptr : stop_ptrs.data();
    config.stop_count = static_cast<int32_t>(stop_ptrs.size());
    // The count may be negative or too small but never above the array's length: four stops give a
    // value from -3 to 4.
    if (in.ConsumeBool()) config.stop_count = in.ConsumeIntegralInRange<int32_t>(-3, config.stop_count);
    // The near range still reaches 300, past the context size of 128 given to open_tiny_llm; the
    // other branch draws from all of int32_t.
    config.n_past = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, 300) : in.ConsumeIntegral<int32_t>();
    config.n_keep = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, 300) : in.ConsumeIntegral<int32_t>();
    config.sampler = in.ConsumeBool() ? &sampler : nullptr;

    std::vector<int32_t> tokens;
    zelko_LlmGenerateInput input{};
    Stop stop{0, in.ConsumeIntegralInRange(1, 16)};
    input.config = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : &config;
    input.on_token = in.ConsumeBool() ? on_token : nullptr;
    input.user_data = &stop;
    std::string prompt;
    if (in.ConsumeBool()) {
        tokens.resize(in.ConsumeIntegralInRange<size_t>(1, 40));
        for (auto& t : tokens) {
            t = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 600) : in.ConsumeIntegral<int32_t>();
        }
        input.tokens = tokens.data();
        input.token_count = static_cast<int32_t>(tokens.size());
        // Flips the sign with the pointer still set, so 5 ids are declared as -5.
        if (in.ConsumeIntegralInRange(0, 7) == 0) input.token_count = -input.token_count;
    }
    // Drawn even when token ids were set, so a call can carry both inputs, or neither when the
    // pointer below is null.
    prompt = in.ConsumeRandomLengthString(300);
    input.prompt = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : prompt.c_str();

    zelko_LlmGenerateOutput output{};
    const int status = zelko_llm_generate(g_llm, &input, &output);
    if (status == ZELKO_SUCCESS && (output.text == nullptr || output.stop_reason == nullptr)) {
        fail("generate succeeded without text or stop reason");
    }
    // The output struct starts zeroed, so non-null text after a failure was put there by the call.
    if (status != ZELKO_SUCCESS && output.text != nullptr) fail("a failed generate returned text");
    zelko_free(output.text);
    // Three times in four the handle keeps its state, so the next input's n_past meets whatever
    // this call left behind.
    if (in.ConsumeIntegralInRange(0, 3) == 0) zelko_llm_reset(g_llm);
}

// With no bytes left the provider returns the low end of each range and false, so an empty input
// lands here with batch 1 and seq 1, a null mask and a declared shape of -2 by -2.
void fuzz_encode(FuzzedDataProvider& in) {
    const int32_t batch = in.ConsumeIntegralInRange<int32_t>(1, 4);
    const int32_t seq = in.ConsumeIntegralInRange<int32_t>(1, 24);
    std::vector<int64_t> ids(static_cast<size_t>(batch) * static_cast<size_t>(seq));
    std::vector<int64_t> mask(ids.size());
    for (auto& id : ids) {
        id = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 300) : in.ConsumeIntegral<int64_t>();
    }
    for (auto& m : mask) {
        // About one mask entry in six may be any 64-bit value; the others are 0 or 1.
        const bool any = in.ConsumeIntegralInRange(0, 5) == 0;
        m = any ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 1);
    }
    zelko_EmbeddingEncodeInput input{};
    input.input_ids = ids.data();
    input.attention_mask = in.ConsumeBool() ? mask.data() : nullptr;
    // The declared shape may be smaller than the arrays (never larger: the arrays are the caller's memory).
    input.batch_size = in.ConsumeBool() ? batch : in.ConsumeIntegralInRange<int32_t>(-2, batch);
    input.seq_len = in.ConsumeBool() ? seq : in.ConsumeIntegralInRange<int32_t>(-2, seq);
    zelko_EmbeddingEncodeOutput output{};
    const int status = zelko_embedding_encode(g_embedding, &input, &output);
    // Rows are compared with the declared batch size, not the allocated one, so a success on a
    // negative batch size fails here unless rows is equally negative.
    if (status == ZELKO_SUCCESS &&
        (output.vectors == nullptr || output.rows != input.batch_size || output.dim <= 0)) {
        fail("encode succeeded without the promised vectors");
    }
    zelko_free(output.vectors);
}

void fuzz_rerank(FuzzedDataProvider& in) {
    const std::string query = in.ConsumeRandomLengthString(120);
    // At least one document, so doc_ptrs.data() points at real entries; single entries may still
    // be null.
    std::vector<std::string> docs(in.ConsumeIntegralInRange<size_t>(1, 4));
    std::vector<const char*> doc_ptrs;
    for (auto& d : docs) {
        d = in.ConsumeRandomLengthString(120);
        doc_ptrs.push_back(in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : d.c_str());
    }
    zelko_EmbeddingRerankInput input{};
    input.query = query.c_str();
    input.documents = doc_ptrs.data();
    const auto count = static_cast<int32_t>(doc_ptrs.size());
    input.document_count = in.ConsumeBool() ? count : in.ConsumeIntegralInRange<int32_t>(-2, count);
    zelko_EmbeddingRerankOutput output{};
    const int status = zelko_embedding_rerank(g_rerank, &input, &output);
    // One score is expected per declared document: three documents declared as 2 must come back
    // with a count of 2.
    if (status == ZELKO_SUCCESS && (output.scores == nullptr || output.count != input.document_count)) {
        fail("rerank succeeded without one score per document");
    }
    zelko_free(output.scores);
}

zelko_Embedding* make_embedding(const char* name) {
    // Named rather than a temporary, because model_path points into it during the create call.
    const std::string model = zelko_fuzz::fixture(name);
    zelko_EmbeddingCreateInput create{};
    create.model_path = model.c_str();
    create.plugin_id = "llama_cpp";
    zelko_Embedding* handle = nullptr;
    if (zelko_embedding_create(&create, &handle) != ZELKO_SUCCESS) fail("embedding create failed");
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_llm = zelko_fuzz::open_tiny_llm("llm-bpe.gguf", 128);
    g_embedding = make_embedding("bert-mean.gguf");
    g_rerank = make_embedding("rerank.gguf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Values 2 and 3 both go to fuzz_generate, which has the most fields to vary, so it gets half
    // of the selector range.
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: fuzz_encode(in); break;
        case 1: fuzz_rerank(in); break;
        default: fuzz_generate(in); break;
    }
    return 0;
}
