// JSON Schemas nested as deep as a caller likes, through zelko_llm_generate on a thread with the smallest
// stack an application may give (256 KiB): beyond the documented limits each is refused with a status and
// one ERROR line naming the limit, never by overflowing the stack; at the limits the schema still
// constrains the output on that stack.
#include <cstddef>
#include <string>
#include <string_view>

#include "llm_support.h"
#include "small_stack.h"

using namespace llmtest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's red zones make every frame about ten times larger than in the built library.
constexpr std::size_t kStack = 16 * zelko_test::kSmallStackBytes;
#else
constexpr std::size_t kStack = zelko_test::kSmallStackBytes;
#endif

// The limits of docs/json-schema.md.
constexpr int kSchemaDepth = 32;
constexpr int kTextDepth = 256;

std::string repeated(std::string_view part, int times) {
    std::string out;
    out.reserve(part.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// `levels` objects, each the member "a" of the one outside it, around `inner`.
std::string nested_objects(int levels, const std::string& inner) {
    return repeated(R"({"type":"object","properties":{"a":)", levels) + inner + repeated("}}", levels);
}

std::string nested_items(int levels, const std::string& inner) {
    return repeated(R"({"type":"array","items":)", levels) + inner + repeated("}", levels);
}

std::string nested_arrays(int levels) { return repeated("[", levels) + repeated("]", levels); }

// A string pattern whose one character sits in `groups` nested groups.
std::string nested_groups(int groups) {
    return R"({"type":"string","pattern":"^)" + repeated("(", groups) + "a" + repeated(")", groups) + R"($"})";
}

struct Outcome {
    Result result;
    std::string last_error;  // read on the thread that made the call
};

Outcome generate_on_small_stack(zelko_LLM* handle, const std::string& schema, int max_tokens) {
    zelko_SamplerConfig sampler{};
    sampler.json_schema = schema.c_str();
    Request request;
    request.prompt = "hello";
    request.max_tokens = max_tokens;
    request.sampler = &sampler;
    Outcome outcome;
    const bool ran = zelko_test::run_on_stack(kStack, [&] {
        outcome.result = generate(handle, request);
        outcome.last_error = zelko_last_error_message();
    });
    EXPECT_TRUE(ran) << "no thread with a stack of " << kStack << " bytes";
    return outcome;
}

}  // namespace

TEST(DeepJsonSchema, BeyondTheLimitsIsRefusedWithAStatusOnASmallStack) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    const std::string text_limit = "nesting depth limit (256 levels of JSON) exceeded at offset ";
    const std::string schema_limit = "nesting depth limit (" + std::to_string(kSchemaDepth) + ") exceeded at ";
    const struct {
        const char* what;
        std::string schema;
        std::string message;
    } cases[] = {
        {"objects 30000 deep", nested_objects(30000, "{}"), text_limit},
        {"arrays 200000 deep", nested_items(200000, "{}"), text_limit},
        {"an enum value 100000 deep", R"({"enum":[)" + nested_arrays(100000) + "]}", text_limit},
        {"an annotation one level too deep", R"({"default":)" + nested_arrays(kTextDepth) + "}", text_limit},
        {"schemas one level too deep", nested_objects(kSchemaDepth + 1, R"({"type":"integer"})"),
         schema_limit + "/properties/a/properties/a/"},
        {"pattern groups one level too deep", nested_groups(kSchemaDepth), "nesting depth limit (" +
                                                                               std::to_string(kSchemaDepth) + ")"},
        {"a const value one level too deep", R"({"const":)" + nested_arrays(kSchemaDepth + 2) + "}",
         schema_limit + "/const"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Logs::clear();
        const Outcome o = generate_on_small_stack(llm.get(), c.schema, 8);
        EXPECT_EQ(o.result.status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_FALSE(o.result.has_text);
        const auto lines = Logs::with_prefix("llama_cpp: JSON Schema rejected: ");
        ASSERT_EQ(lines.size(), 1u) << Logs::dump();
        EXPECT_EQ(lines[0].level, ZELKO_LOG_ERROR);
        EXPECT_NE(lines[0].message.find(c.message), std::string::npos) << lines[0].message;
        // Never the text of an earlier failure.
        EXPECT_TRUE(o.last_error.empty() || o.last_error.find(c.message) != std::string::npos) << o.last_error;
    }
}

TEST(DeepJsonSchema, AtTheLimitsConstrainsTheOutputOnASmallStack) {
    LLMTEST_REQUIRE(model, fixture, "llm-bpe.gguf");
    Llm llm;
    ASSERT_EQ(llm.create(model), ZELKO_SUCCESS);
    // Members named by patterns and unevaluatedProperties take the largest frames of the converter.
    std::string named = R"({"type":"integer"})";
    for (int i = 0; i < kSchemaDepth / 2; ++i) {
        named = R"({"type":"object","unevaluatedProperties":false,"required":["ab"],"patternProperties":{"^a":)"
                R"({"type":"object","required":["a"],"properties":{"a":)" + named + "}}}}";
    }
    const struct {
        const char* what;
        std::string schema;
        char first;  // what the output must start with
    } cases[] = {
        {"objects as deep as allowed", nested_objects(kSchemaDepth, R"({"type":"integer"})"), '{'},
        {"arrays as deep as allowed", nested_items(kSchemaDepth, R"({"type":"integer"})"), '['},
        {"pattern groups as deep as allowed inside objects as deep as allowed",
         nested_objects(kSchemaDepth - 1, nested_groups(kSchemaDepth - 1)), '{'},
        {"a const value as deep as allowed inside objects as deep as allowed",
         nested_objects(kSchemaDepth - 1, R"({"const":)" + nested_arrays(kSchemaDepth + 1) + "}"), '{'},
        {"an annotation as deep as allowed", R"({"type":"integer","default":)" + nested_arrays(kTextDepth - 1) + "}",
         '-'},
        {"members named by patterns at every level", named, '{'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Logs::clear();
        const Outcome o = generate_on_small_stack(llm.get(), c.schema, 8);
        ASSERT_EQ(o.result.status, ZELKO_SUCCESS) << Logs::dump();
        const auto first = o.result.text.find_first_not_of(" \t\n");
        ASSERT_NE(first, std::string::npos) << o.result.text;
        if (c.first == '-') {
            EXPECT_TRUE(o.result.text[first] == '-' || (o.result.text[first] >= '0' && o.result.text[first] <= '9'))
                << o.result.text;
        } else {
            EXPECT_EQ(o.result.text[first], c.first) << o.result.text;
        }
    }
}
