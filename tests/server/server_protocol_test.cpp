// The server's request parsing and event framing, without HTTP: what a client sends is
// turned into settings or refused with the status, parameter and code a client can act on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "openai_json.h"
#include "zelko/zelko.h"
#include "sse.h"

namespace {

using namespace zelko::cli::serve;

enum class Endpoint { kChat, kCompletions, kEmbeddings, kRerank };

// Runs the same two steps for each endpoint: text to JSON, then JSON to a request. The request is
// thrown away, since callers of this helper only look at the ApiError that either step may throw.
void parse(Endpoint endpoint, const std::string& body) {
    const json value = parse_body(body);
    switch (endpoint) {
        case Endpoint::kChat: parse_chat_request(value); break;
        case Endpoint::kCompletions: parse_completion_request(value); break;
        case Endpoint::kEmbeddings: parse_embedding_request(value); break;
        case Endpoint::kRerank: parse_rerank_request(value); break;
    }
}

struct Refusal {
    const char* what;
    Endpoint endpoint;
    // Either a whole body or, when it starts with a comma, extra members that the test loop adds
    // to a valid chat body through chat().
    const char* body;
    const char* param;  // "" for null
    const char* code;
};

// The members stand without their braces so that chat() can put more of them behind. They form a
// valid request by themselves, so a refusal comes from what a case adds.
const char* const kMessages = R"("model":"m","messages":[{"role":"user","content":"hi"}])";

// `extra` must be empty or start with a comma: chat(",\"n\":2") gives
// {"model":"m","messages":[...],"n":2}.
std::string chat(const std::string& extra) { return std::string("{") + kMessages + extra + "}"; }

TEST(RequestParsing, RefusesWhatItDoesNotServeByName) {
    // The codes separate cases a client handles differently. For max_tokens, 1.5 is an
    // invalid_type but 0 an invalid_value; n = 2 is a known field with an unsupported_parameter,
    // while top_k is an unknown_parameter. Paths count from zero, so "stop[1]" names the second
    // entry. A new row needs a body with one thing wrong, or the order of the parser's checks
    // decides which error is seen.
    const std::vector<Refusal> cases = {
        {"malformed JSON", Endpoint::kChat, R"({"model":)", "", "invalid_json"},
        {"not an object", Endpoint::kChat, R"([1,2])", "body", "invalid_type"},
        {"missing model", Endpoint::kChat, R"({"messages":[]})", "model", "missing_required_parameter"},
        {"missing messages", Endpoint::kChat, R"({"model":"m"})", "messages", "missing_required_parameter"},
        {"empty messages", Endpoint::kChat, R"({"model":"m","messages":[]})", "messages", "invalid_value"},
        {"bad role", Endpoint::kChat, R"({"model":"m","messages":[{"role":"function","content":"x"}]})",
         "messages[0].role", "invalid_value"},
        {"content type", Endpoint::kChat, R"({"model":"m","messages":[{"role":"user","content":5}]})",
         "messages[0].content", "invalid_type"},
        {"unknown message field", Endpoint::kChat,
         R"({"model":"m","messages":[{"role":"user","content":"x","name":"bob"}]})", "messages[0].name",
         "unknown_parameter"},
        {"remote image", Endpoint::kChat,
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"http://x/a.png"}}]}]})",
         "messages[0].content[0].image_url.url", "invalid_value"},
        {"image detail", Endpoint::kChat,
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:,","detail":"high"}}]}]})",
         "messages[0].content[0].image_url.detail", "unsupported_parameter"},
        {"temperature type", Endpoint::kChat, ",\"temperature\":\"hot\"", "temperature", "invalid_type"},
        {"temperature range", Endpoint::kChat, ",\"temperature\":2.5", "temperature", "invalid_value"},
        {"top_p range", Endpoint::kChat, ",\"top_p\":-0.1", "top_p", "invalid_value"},
        {"max_tokens zero", Endpoint::kChat, ",\"max_tokens\":0", "max_tokens", "invalid_value"},
        {"max_tokens float", Endpoint::kChat, ",\"max_tokens\":1.5", "max_tokens", "invalid_type"},
        {"two limits", Endpoint::kChat, ",\"max_tokens\":5,\"max_completion_tokens\":6", "max_completion_tokens",
         "invalid_value"},
        {"five stops", Endpoint::kChat, ",\"stop\":[\"a\",\"b\",\"c\",\"d\",\"e\"]", "stop", "invalid_value"},
        {"stop entry type", Endpoint::kChat, ",\"stop\":[\"a\",1]", "stop[1]", "invalid_type"},
        {"n above 1", Endpoint::kChat, ",\"n\":2", "n", "unsupported_parameter"},
        {"logprobs", Endpoint::kChat, ",\"logprobs\":true", "logprobs", "unsupported_parameter"},
        {"top_logprobs", Endpoint::kChat, ",\"top_logprobs\":2", "top_logprobs", "unsupported_parameter"},
        {"tool without function", Endpoint::kChat, ",\"tools\":[{\"type\":\"function\"}]", "tools[0].function",
         "missing_required_parameter"},
        {"tool_choice without tools", Endpoint::kChat, ",\"tool_choice\":\"required\"", "tool_choice", "invalid_value"},
        {"legacy functions", Endpoint::kChat, ",\"functions\":[{\"name\":\"f\"}]", "functions", "unsupported_parameter"},
        {"logit_bias", Endpoint::kChat, ",\"logit_bias\":{\"5\":10}", "logit_bias", "unsupported_parameter"},
        {"unknown field", Endpoint::kChat, ",\"top_k\":5", "top_k", "unknown_parameter"},
        {"stream as text", Endpoint::kChat, ",\"stream\":\"true\"", "stream", "invalid_type"},
        {"logit_bias as array", Endpoint::kChat, ",\"logit_bias\":[]", "logit_bias", "invalid_type"},
        {"texts then tokens", Endpoint::kEmbeddings, R"({"model":"m","input":["a",[1,2]]})", "input[1]", "invalid_type"},
        {"tokens then text", Endpoint::kEmbeddings, R"({"model":"m","input":[[1,2],"a"]})", "input[1]", "invalid_type"},
        {"ids then text", Endpoint::kEmbeddings, R"({"model":"m","input":[1,"a"]})", "input[1]", "invalid_type"},
        {"usage without stream", Endpoint::kChat, ",\"stream_options\":{\"include_usage\":true}", "stream_options",
         "invalid_value"},
        {"unknown stream option", Endpoint::kChat, ",\"stream\":true,\"stream_options\":{\"x\":1}", "stream_options.x",
         "unknown_parameter"},
        {"response format type", Endpoint::kChat, ",\"response_format\":{\"type\":\"xml\"}", "response_format.type",
         "invalid_value"},
        {"schema without name", Endpoint::kChat, ",\"response_format\":{\"type\":\"json_schema\",\"json_schema\":{}}",
         "response_format.json_schema.name", "missing_required_parameter"},
        {"completion batch", Endpoint::kCompletions, R"({"model":"m","prompt":["a","b"]})", "prompt",
         "unsupported_parameter"},
        {"completion echo", Endpoint::kCompletions, R"({"model":"m","prompt":"a","echo":true})", "echo",
         "unsupported_parameter"},
        {"completion logprobs", Endpoint::kCompletions, R"({"model":"m","prompt":"a","logprobs":2})", "logprobs",
         "unsupported_parameter"},
        {"completion suffix", Endpoint::kCompletions, R"({"model":"m","prompt":"a","suffix":"z"})", "suffix",
         "unsupported_parameter"},
        {"negative token", Endpoint::kCompletions, R"({"model":"m","prompt":[1,-2]})", "prompt[1]", "invalid_type"},
        {"empty input", Endpoint::kEmbeddings, R"({"model":"m","input":""})", "input", "invalid_value"},
        {"input entry type", Endpoint::kEmbeddings, R"({"model":"m","input":["a",{}]})", "input[1]", "invalid_type"},
        {"encoding", Endpoint::kEmbeddings, R"({"model":"m","input":"a","encoding_format":"hex"})", "encoding_format",
         "invalid_value"},
        {"dimensions", Endpoint::kEmbeddings, R"({"model":"m","input":"a","dimensions":8})", "dimensions",
         "unsupported_parameter"},
        {"rerank documents", Endpoint::kRerank, R"({"model":"m","query":"q","documents":[]})", "documents",
         "invalid_type"},
        {"rerank top_n", Endpoint::kRerank, R"({"model":"m","query":"q","documents":["a"],"top_n":0})", "top_n",
         "invalid_value"},
    };
    for (const auto& c : cases) {
        // A whole body starts with a brace or bracket, so a leading comma is enough to tell a
        // fragment from it.
        const std::string body = c.body[0] == ',' ? chat(c.body) : c.body;
        try {
            parse(c.endpoint, body);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << c.what << ": accepted " << body;
        } catch (const ApiError& error) {
            EXPECT_EQ(error.status, 400) << c.what;
            EXPECT_EQ(error.param, c.param) << c.what << ": " << error.message;
            EXPECT_EQ(error.code, c.code) << c.what << ": " << error.message;
            EXPECT_FALSE(error.message.empty()) << c.what;
            const json body_json = error_body(error);
            // `contains` is also true for a member whose value is null, so this asks that both
            // keys are present even when there is no parameter to name, as for malformed JSON.
            EXPECT_TRUE(body_json["error"].contains("param") && body_json["error"].contains("code")) << c.what;
        }
    }
}

// `times` must not be negative: the cast to size_t would turn it into a huge reservation.
// Reserving first matters because some callers ask for 200000 repeats.
std::string repeated(const std::string& part, int times) {
    std::string out;
    out.reserve(part.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// The innermost array is empty and counts as a level: nested_arrays(3) is [[[]]].
std::string nested_arrays(int levels) { return repeated("[", levels) + repeated("]", levels); }

// A chat body whose response_format carries `schema`, three levels below the body's own.
std::string with_schema(const std::string& schema) {
    // The body, response_format and json_schema objects take levels 1 to 3, so the outermost brace
    // of `schema` sits at level 4. The limit cases below depend on this count. The closing "}}"
    // ends json_schema and response_format, and chat() closes the body.
    return chat(R"(,"response_format":{"type":"json_schema","json_schema":{"name":"s","schema":)" + schema + "}}");
}

// Builds an object with exactly `count` members: members(3) is {"m0":0,"m1":0,"m2":0}. The names
// differ, so no duplicates can fold together and lower the count.
std::string members(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    return "{" + out + "}";
}

// Copying, comparing or printing a value nested this deep would overflow the stack: such bodies are
// refused while they are parsed, wherever the nesting sits.
TEST(RequestParsing, DeepOrWideBodiesAreRefusedBeforeAnythingWalksThem) {
    const std::string beyond = std::to_string(kMaxBodyDepth);
    // The "one level beyond" row is exact: the schema object is level 4 and kMaxBodyDepth - 3
    // arrays follow inside it, which reaches kMaxBodyDepth + 1. Changing the wrapping in
    // with_schema() shifts this sum. The other deep rows put the nesting in different places, such
    // as message content or a member ahead of the model.
    const struct {
        const char* what;
        std::string body;
        const char* code;
        std::string limit;  // in the message
    } refused[] = {
        {"schema objects 30000 deep",
         with_schema(repeated(R"({"type":"object","properties":{"a":)", 30000) + "{}" + repeated("}}", 30000)),
         "request_too_deep", beyond},
        {"schema arrays 200000 deep",
         with_schema(repeated(R"({"type":"array","items":)", 200000) + "{}" + repeated("}", 200000)),
         "request_too_deep", beyond},
        {"an enum value 100000 deep", with_schema(R"({"enum":[)" + nested_arrays(100000) + "]}"), "request_too_deep",
         beyond},
        {"a deep value before the other members", "{\"metadata\":" + nested_arrays(100000) + "," + kMessages + "}",
         "request_too_deep", beyond},
        {"deep message content",
         R"({"model":"m","messages":[{"role":"user","content":)" + nested_arrays(100000) + "}]}", "request_too_deep",
         beyond},
        {"one level beyond the limit", with_schema(R"({"default":)" + nested_arrays(kMaxBodyDepth - 3) + "}"),
         "request_too_deep", beyond},
        {"an object with one member too many", chat(",\"metadata\":" + members(kMaxBodyMembers + 1)),
         "request_too_large", std::to_string(kMaxBodyMembers)},
    };
    for (const auto& c : refused) {
        try {
            parse(Endpoint::kChat, c.body);
            // The body is left out of the failure text, as it can run to millions of characters:
            // the array schema repeats a 24-character piece 200000 times.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ApiError& error) {
            EXPECT_EQ(error.status, 400) << c.what;
            EXPECT_EQ(error.code, c.code) << c.what << ": " << error.message;
            // The refusal concerns the body as a whole, so no parameter is named, even where the
            // nesting sits inside a known field.
            EXPECT_EQ(error.param, "") << c.what;
            // The message has to quote the limit itself, so a client learns how far it may go.
            EXPECT_NE(error.message.find(c.limit), std::string::npos) << c.what << ": " << error.message;
        }
    }

    // At the limits the body is read, and the schema passed on whole.
    const std::string deepest = R"({"default":)" + nested_arrays(kMaxBodyDepth - 4) + "}";
    // One array fewer than the refused case: level 4 for the object plus kMaxBodyDepth - 4 arrays
    // is exactly kMaxBodyDepth. The schema has a single member and no spaces, so comparing it as
    // text does not depend on member order or layout.
    EXPECT_EQ(parse_chat_request(parse_body(with_schema(deepest))).sampling.json_schema, deepest);
    try {
        // Exactly kMaxBodyMembers members must get through the size check. The chat parser then
        // refuses the metadata because it is not empty, and that different code, checked below,
        // shows the size limit was not what stopped it.
        parse_chat_request(parse_body(chat(",\"metadata\":" + members(kMaxBodyMembers))));
        ADD_FAILURE() << "non-empty metadata accepted";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.code, "unsupported_parameter") << error.message;
    }
}

TEST(RequestParsing, ReadsWhatItServes) {
    // Some fields are accepted here only at a value that asks for nothing: n is 1, logprobs is
    // false and logit_bias is empty. With n at 2, logprobs true or an entry in logit_bias, the
    // refusal table above expects an error.
    const ChatRequest request = parse_chat_request(parse_body(chat(
        R"(,"max_completion_tokens":7,"temperature":0,"top_p":0.5,"seed":0,"stop":"END","stream":true,
            "stream_options":{"include_usage":true},"n":1,"logprobs":false,"logit_bias":{},"user":"u",
            "presence_penalty":1,"frequency_penalty":-1,
            "response_format":{"type":"json_schema","json_schema":{"name":"x","strict":true,"schema":{"type":"object"}}})")));
    EXPECT_EQ(request.model, "m");
    // An ASSERT, because the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].content, "hi");
    const SamplingRequest& s = request.sampling;
    EXPECT_EQ(s.max_tokens, 7);
    // Exact comparison works for these floats: 0, 0.5 and 1 have exact binary forms. A value such
    // as 0.1 would need care about float against double.
    EXPECT_EQ(s.temperature, 0.0f);
    EXPECT_EQ(s.top_p, 0.5f);
    // The client sent 0 and must get some fixed positive seed. Which one is left open here.
    EXPECT_GE(s.seed, 1) << "seed 0 must stay reproducible, not mean 'fresh randomness'";
    // A single string becomes a list of one, so later code deals with one shape.
    EXPECT_EQ(s.stop, std::vector<std::string>{"END"});
    // include_usage is valid here because stream is true; the same option without streaming is
    // refused.
    EXPECT_TRUE(s.stream && s.include_usage);
    EXPECT_EQ(s.presence_penalty, 1.0f);
    EXPECT_EQ(s.frequency_penalty, -1.0f);
    // Only the inner schema is kept, as text. Its name and the strict flag do not appear in it.
    EXPECT_EQ(s.json_schema, R"({"type":"object"})");

    // Content parts are joined; a null field counts as absent; developer is a system message.
    const ChatRequest parts = parse_chat_request(parse_body(
        R"({"model":"m","tools":null,"messages":[{"role":"developer","content":"be brief"},
            {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})"));
    EXPECT_EQ(parts.messages[0].role, "system");
    EXPECT_EQ(parts.messages[1].content, "ab");
    EXPECT_EQ(parts.sampling.temperature, 1.0f) << "the documented default";

    // A list holding one token array is unwrapped into a single prompt. Two prompts, as in
    // ["a","b"], are a batch and refused.
    const CompletionRequest tokens = parse_completion_request(parse_body(R"({"model":"m","prompt":[[1,2,3]]})"));
    EXPECT_EQ(tokens.prompt_tokens, (std::vector<int32_t>{1, 2, 3}));

    // A list of texts or a list of token arrays (mixed lists are refused above).
    const EmbeddingRequest embed =
        parse_embedding_request(parse_body(R"({"model":"m","input":["a","b"],"encoding_format":"base64"})"));
    ASSERT_EQ(embed.inputs.size(), 2u);
    EXPECT_EQ(embed.inputs[1].text, "b");
    EXPECT_TRUE(embed.base64);
    // Each inner array is an input of its own, so [[5,6],[7]] gives two inputs with two tokens and
    // one token, not one input with three.
    const EmbeddingRequest rows = parse_embedding_request(parse_body(R"({"model":"m","input":[[5,6],[7]]})"));
    ASSERT_EQ(rows.inputs.size(), 2u);
    EXPECT_EQ(rows.inputs[0].tokens, (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(rows.inputs[1].tokens, (std::vector<int64_t>{7}));
}

TEST(ResponseShapes, FinishReasonsAndBase64) {
    // The runtime's reasons are finer than the ones clients know: two of them fold into "stop" and
    // two into "length". STREQ compares the characters; EXPECT_EQ on C strings would compare
    // pointers.
    EXPECT_STREQ(finish_reason("eos"), "stop");
    EXPECT_STREQ(finish_reason("stop_sequence"), "stop");
    EXPECT_STREQ(finish_reason("length"), "length");
    EXPECT_STREQ(finish_reason("context_length"), "length");
    EXPECT_STREQ(finish_reason("tool_calls"), "tool_calls");

    // 1.0f is 00 00 80 3F in little-endian order.
    const float one = 1.0f;
    // The first three bytes, 00 00 80, become AACA. The last one, 3F, fills only two characters,
    // Pw, and two padding signs complete the group.
    EXPECT_EQ(base64_floats(&one, 1), "AACAPw==");
    const std::vector<float> values = {0.5f, -2.25f, 3.0e-8f, 12345.678f, -0.0f};
    std::string bytes;
    // Five floats are 20 bytes, which is not a multiple of three, so this round trip also passes
    // through padding.
    ASSERT_TRUE(base64_decode(base64_floats(values.data(), values.size()), bytes));
    ASSERT_EQ(bytes.size(), values.size() * 4);
    // The bytes are compared, not the floats, because -0.0f == 0.0f is true and a lost sign bit
    // would go unnoticed.
    EXPECT_EQ(std::memcmp(bytes.data(), values.data(), bytes.size()), 0);
    // Both bad inputs are four characters long, so their length is not what gives them away: the
    // first has padding in the middle, the second a character outside the alphabet.
    EXPECT_FALSE(base64_decode("AB=C", bytes));
    EXPECT_FALSE(base64_decode("A*CD", bytes));

    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
    // the text around it is kept.
    EXPECT_EQ(dump(json("a\xff")), "\"a\xEF\xBF\xBD\"") << "invalid UTF-8 in generated text must not throw";
}

TEST(ResponseShapes, RuntimeStatusesBecomeHttpStatuses) {
    struct Case {
        int status, http;
        const char* code;  // "" for null
    };
    // Statuses that the request itself causes become 400, a busy runtime 503, and failures during
    // generation 500 without a code. The last row passes a bare number and expects the same answer
    // as ZELKO_ERROR_UNKNOWN, so a status without a mapping still yields a proper error.
    const std::vector<Case> cases = {
        {ZELKO_ERROR_CONTEXT_LENGTH, 400, "context_length_exceeded"},
        {ZELKO_ERROR_PROMPT_TOO_LONG, 400, "context_length_exceeded"},
        {ZELKO_ERROR_INVALID_INPUT, 400, "invalid_value"},
        {ZELKO_ERROR_TOKENIZATION, 400, "invalid_value"},
        {ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT, 400, "invalid_value"},
        {ZELKO_ERROR_BUSY, 503, "server_busy"},
        {ZELKO_ERROR_GENERATION, 500, ""},
        {ZELKO_ERROR_UNKNOWN, 500, ""},
        {-123456, 500, ""},
    };
    for (const auto& c : cases) {
        const ApiError error = status_error(c.status);
        EXPECT_EQ(error.status, c.http) << c.status;
        EXPECT_EQ(error.code, c.code) << c.status;
        // The type follows from the HTTP status: 400 blames the request, while 500 and 503 blame
        // the server.
        EXPECT_EQ(error.type, c.http == 400 ? "invalid_request_error" : "server_error") << c.status;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. More detail may follow the status text.
        EXPECT_EQ(error.message.rfind(zelko_get_error_message(c.status), 0), 0u) << "the status text leads: " << error.message;
    }
}

TEST(EventFraming, OneLinePerEvent) {
    // The blank line made by the two line feeds is what ends an event in the stream.
    EXPECT_EQ(sse_event(R"({"a":1})"), "data: {\"a\":1}\n\n");
    // The closing marker is plain text, not JSON, so a client has to compare it before it tries to
    // parse.
    EXPECT_EQ(sse_done(), "data: [DONE]\n\n");
    // A raw line break would end the event early and split the JSON in two.
    const std::string event = sse_event("{\"a\":\"x\ny\rz\"}");
    // The first line feed found is already the first of the closing pair, so none is left inside
    // the data.
    EXPECT_EQ(event.find('\n'), event.size() - 2);
    EXPECT_EQ(event.find('\r'), std::string::npos);
    // The 6 skips "data: ", and the parser ignores the trailing line feeds as whitespace. The
    // decoded value still has both line breaks, so they were escaped and not dropped.
    EXPECT_EQ(json::parse(event.substr(6)).at("a"), "x\ny\rz");
}

}  // namespace
