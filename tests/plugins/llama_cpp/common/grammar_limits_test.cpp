// The GBNF limits against what they must let through: what llama.cpp would build from small grammars,
// counted as its parser writes them out, and every grammar the JSON Schema converter writes for the largest
// schemas its documentation allows, with the built-in JSON grammar: each keeps every limit and loads in
// llama.cpp. The refusals themselves are tested through the interface (llm/hostile_test.cpp).
#include <gtest/gtest.h>
#include <llama.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/grammar_limits.h"
#include "common/grammar_shape.h"
#include "common/sampler_chain.h"
#include "schema_grammar/schema_grammar.h"
#include "test_files.h"
#include "zelko/common.h"

namespace {

using nlohmann::json;
using zelko::llama_plugin::grammar_limit_breach;
using zelko::llama_plugin::GrammarShape;
using zelko::llama_plugin::measure_grammar;

GrammarShape unbounded() {
    GrammarShape most;
    most.rules = most.elements = most.alternatives = UINT64_MAX;
    return most;
}

TEST(GrammarShape, CountsWhatLlamaCppWritesOut) {
    struct Row {
        std::string grammar;
        std::uint64_t rules, elements, alternatives, widest_step, deepest_chain;
    };
    // Elements: one per character, one more per range's top, one per reference, one per alternative's end.
    const Row rows[] = {
        {"root ::= \"abc\"", 1, 4, 1, 1, 1},
        {"root ::= \"a\" | \"b\" | \"c\"", 1, 6, 3, 3, 1},
        {"root ::= [a-z0-9_] \"\\x41\\u00e9\xc3\xa9\"  # a comment", 1, 9, 1, 1, 1},
        // S{2,4}: S twice, then "S' ::= S |" and "S'' ::= S S' |".
        {"root ::= \"ab\"{2,4}", 3, 15, 5, 1, 1},
        // S+: S, then "S' ::= S S' |"; after a letter, another or the "!".
        {"root ::= [a-z]+ \"!\"", 2, 10, 3, 2, 1},
        // A repetition repeats everything since its symbol began: "a"{3}{2} is six copies.
        {"root ::= \"a\"{3}{2}", 1, 7, 1, 1, 1},
        // Groups are rules; the first one opens at the start of "root".
        {"root ::= (\"a\" | \"b\") (\"c\" | \"d\")", 3, 11, 5, 2, 2},
        // x matches the empty text, so both copies open at the start: two ways, a chain of two rules.
        {"root ::= x x\nx ::= \"a\" | \"\"", 2, 6, 3, 2, 2},
        // "root" reaches itself through x, which can match the empty text, as the last symbol of its
        // alternative: llama.cpp comes back to a stack it has seen and stops. The count is from above (the
        // way through x and "root" back to "a" is counted again).
        {"root ::= x root | \"y\"\nx ::= \"\" | \"a\"", 2, 8, 4, 3, 2},
        // A later definition replaces an earlier one; the text ends at its first NUL, as in llama.cpp.
        {"root ::= \"a\"\nroot ::= \"b\" | \"c\"", 1, 4, 2, 2, 1},
        {std::string("root ::= \"a\"\0 | \"b\" | \"c\"", 25), 1, 2, 1, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.grammar);
        const GrammarShape shape = measure_grammar(row.grammar, unbounded());
        EXPECT_EQ(shape.rules, row.rules);
        EXPECT_EQ(shape.elements, row.elements);
        EXPECT_EQ(shape.alternatives, row.alternatives);
        EXPECT_EQ(shape.widest_step, row.widest_step);
        EXPECT_EQ(shape.deepest_chain, row.deepest_chain);
        EXPECT_EQ(shape.left_recursive, "");
    }
}

// ---- The converter's largest schemas ---------------------------------------------------------------------

json nested(const char* kind, int levels) {
    json schema = {{"type", "integer"}};
    for (int i = 0; i < levels; ++i) {
        schema = std::string(kind) == "object" ? json{{"type", "object"}, {"properties", {{"a", schema}}}}
                                               : json{{"type", "array"}, {"items", schema}};
    }
    return schema;
}

// "^(a(a(...)))$", `levels` groups deep.
std::string nested_groups(int levels) {
    std::string pattern = "^";
    for (int i = 0; i < levels; ++i) pattern += "(a";
    return pattern + std::string(static_cast<std::size_t>(levels), ')') + "$";
}

json members(int count, bool required) {
    json properties = json::object();
    json names = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string name = "p" + std::to_string(i);
        properties[name] = json{{"type", i % 3 == 0 ? "integer" : i % 3 == 1 ? "string" : "boolean"}};
        names.push_back(name);
    }
    json schema = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    if (required) schema["required"] = names;
    return schema;
}

json strings_enum(int count, int length) {
    json values = json::array();
    for (int i = 0; i < count; ++i) {
        values.push_back(std::string(static_cast<std::size_t>(length), 'x') + std::to_string(i));
    }
    return json{{"enum", values}};
}

json reference_chain(int length) {
    json defs = json::object();
    for (int i = 0; i < length; ++i) defs["d" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(length)] = {{"type", "integer"}};
    return json{{"$defs", defs}, {"$ref", "#/$defs/d0"}};
}

json alternatives(const char* keyword, int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"type", "object"},
                        {"properties", {{"kind", {{"const", "k" + std::to_string(i)}}}, {"v", {{"type", "integer"}}}}},
                        {"required", {"kind"}}});
    }
    return json{{keyword, list}};
}

const llama_vocab* vocab() {
    static llama_model* model = [] {
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        llama_backend_init();
        std::string path = zelko_test::model_file("ZELKO_SHARED_MODELS", "llama-2-tiny-random.gguf");
        if (path.empty()) path = zelko_test::model_file("ZELKO_FIXTURES_DIR", "llm-bpe.gguf");
        if (path.empty()) return static_cast<llama_model*>(nullptr);
        llama_model_params params = llama_model_default_params();
        params.vocab_only = true;
        return llama_model_load_from_file(path.c_str(), params);
    }();
    return model != nullptr ? llama_model_get_vocab(model) : nullptr;
}

// The limits of docs/json-schema.md, each at its largest, and the converter's outputs that are largest
// in each measure: the most alternatives open at once (an enum, a pattern's alternation), the most
// elements (long enum values), the most rules (counts of members), the longest chains (optional members).
TEST(GrammarLimits, ConverterGrammarsAtTheDocumentedLimitsKeepThem) {
    const llama_vocab* words = vocab();
    if (words == nullptr) GTEST_SKIP() << "neither llama-2-tiny-random.gguf nor llm-bpe.gguf is available";
    json dependent = {{"type", "object"}, {"properties", json::object()}, {"dependentRequired", json::object()}};
    for (int i = 0; i < 16; ++i) dependent["properties"]["p" + std::to_string(i)] = {{"type", "integer"}};
    for (int i = 0; i < 8; ++i) dependent["dependentRequired"]["p" + std::to_string(i)] = {"p" + std::to_string(i + 8)};
    json counted = members(100, false);
    counted["minProperties"] = 60;
    counted["maxProperties"] = 80;
    json formats = {{"type", "object"}, {"properties", json::object()}};
    for (const char* format : {"date", "time", "date-time", "uuid", "ipv4", "ipv6", "hostname", "email", "uri",
                               "uri-reference", "duration"}) {
        formats["properties"][format] = {{"type", "string"}, {"format", format}};
    }
    json optional_open = members(192, false);
    optional_open.erase("additionalProperties");
    json optional_deep = reference_chain(31);
    optional_deep["$defs"]["d31"] = optional_open;
    optional_deep = {{"$defs", optional_deep["$defs"]}, {"anyOf", {{{"$ref", "#/$defs/d0"}}, {{"type", "string"}}}}};
    const json prefix_items = {{"type", "array"}, {"prefixItems", json::array()}};
    json prefix = prefix_items;
    for (int i = 0; i < 2000; ++i) prefix["prefixItems"].push_back({{"type", "integer"}});
    json integers_enum = {{"enum", json::array()}};
    for (int i = 0; i < 8192; ++i) integers_enum["enum"].push_back(i);
    std::string alternation = "^(";
    for (int i = 0; i < 3000; ++i) alternation += (i ? "|w" : "w") + std::to_string(i) + "x";
    alternation += ")$";
    const struct {
        const char* what;
        std::string schema;
    } rows[] = {
        {"objects nested 32 deep", nested("object", 31).dump()},
        {"arrays nested 32 deep", nested("array", 31).dump()},
        {"a const nested 32 deep", "{\"const\":" + std::string(31, '[') + "1" + std::string(31, ']') + "}"},
        {"pattern groups nested 31 deep", json{{"type", "string"}, {"pattern", nested_groups(31)}}.dump()},
        {"schema text nested 256 deep", "{\"type\":\"integer\",\"default\":" + std::string(255, '[') +
                                            std::string(255, ']') + "}"},
        {"4096 required members", members(4096, true).dump()},
        {"192 optional members", members(192, false).dump()},
        {"192 optional members, other members allowed", optional_open.dump()},
        {"192 optional members behind 31 references in an anyOf", optional_deep.dump()},
        {"prefixItems of 2000 elements", prefix.dump()},
        {"32 references in a row", reference_chain(31).dump()},
        {"an enum of 8192 values", strings_enum(8192, 1).dump()},
        {"an enum near the 1 MiB grammar size", strings_enum(1500, 600).dump()},
        {"anyOf of 256 alternatives", alternatives("anyOf", 256).dump()},
        {"oneOf of 256 alternatives", alternatives("oneOf", 256).dump()},
        {"8 dependencies (256 alternatives)", dependent.dump()},
        {"100 counted members", counted.dump()},
        {"minLength 2000", R"({"type":"string","minLength":2000})"},
        {"maxLength 2000", R"({"type":"string","maxLength":2000})"},
        {"minLength 10 maxLength 2000", R"({"type":"string","minLength":10,"maxLength":2000})"},
        {"maxLength unbounded", R"({"type":"string","maxLength":2147483648})"},
        {"an enum of 8192 integers", integers_enum.dump()},
        {"minItems 2000", R"({"type":"array","minItems":2000})"},
        {"items 2000 to 2000", R"({"type":"array","items":{"type":"string","maxLength":8},"minItems":2000,"maxItems":2000})"},
        {"maxItems 1000", R"({"type":"array","maxItems":1000})"},
        {"items 1000 to 2000", R"({"type":"array","minItems":1000,"maxItems":2000})"},
        {"maxItems 1000 of objects", R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"integer"}}},"maxItems":1000})"},
        {"maxItems 1002 beyond 2 prefixItems", R"({"type":"array","prefixItems":[{},{}],"maxItems":1002})"},
        {"maxProperties 1000", R"({"type":"object","maxProperties":1000})"},
        {"a pattern count of 2000", R"({"type":"string","pattern":"^[a-z]{2000}$"})"},
        {"a pattern range up to 2000", R"({"type":"string","pattern":"^[a-z0-9]{0,2000}$"})"},
        {"a pattern of 3000 alternatives", json{{"type", "string"}, {"pattern", alternation}}.dump()},
        {"patternProperties at the automaton limit",
         R"({"type":"object","patternProperties":{"^[ab]*a[ab]{8}$":{},"^[cd]*c[cd]{8}$":{"type":"integer"}},"additionalProperties":false})"},
        {"multipleOf at 20000 digit states", R"({"type":"integer","multipleOf":125})"},
        {"multipleOf of a fraction", R"({"type":"number","multipleOf":0.0097})"},
        {"uniqueItems over 8 values", R"({"type":"array","items":{"enum":[0,1,2,3,4,5,6,7]},"uniqueItems":true})"},
        {"every format", formats.dump()},
        {"16-digit bounds", R"({"type":"integer","minimum":-1234567890123456,"maximum":1234567890123456})"},
        {"a recursive tree",
         R"({"$defs":{"node":{"type":"object","properties":{"value":{"type":"integer"},"children":{"type":"array","items":{"$ref":"#/$defs/node"}}},"required":["value"]}},"$ref":"#/$defs/node"})"},
    };
    std::vector<std::pair<std::string, std::string>> grammars = {
        {"the built-in JSON grammar", zelko::llama_plugin::kJsonGrammar}};
    for (const auto& row : rows) {
        int status = 1;
        grammars.emplace_back(row.what, zelko::llama_plugin::schema_to_gbnf(row.schema, status));
        EXPECT_EQ(status, ZELKO_SUCCESS) << row.what;
    }
    for (const auto& [what, grammar] : grammars) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(grammar.empty());
        EXPECT_EQ(grammar_limit_breach(grammar), "");
        llama_sampler* sampler = llama_sampler_init_grammar(words, grammar.c_str(), "root");
        EXPECT_NE(sampler, nullptr);
        llama_sampler_free(sampler);
    }
}

}  // namespace
