// Request parsing and response shapes of the OpenAI-compatible HTTP interface. Parsing is strict: a field
// this server does not act on is refused by name rather than ignored, so a client never believes a
// setting took effect when it did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelko::cli::serve {

using json = nlohmann::ordered_json;  // keeps fields in the order the API documents them

// An error answered as {"error": {"message", "type", "param", "code"}} with an HTTP status.
struct ApiError {
    int status = 400;
    std::string message;
    std::string type = "invalid_request_error";
    std::string param;  // empty: null
    std::string code;   // empty: null
};

json error_body(const ApiError& error);

// The HTTP answer for a failed runtime call: its status text and the last-error text, read on the thread
// that made the call (the last-error text is per thread). Client faults (a prompt longer than the context,
// bad input) are 400, a busy or cancelled handle 503, anything else 500.
ApiError status_error(int status);

// Sampling and limits shared by chat and text completions.
struct SamplingRequest {
    std::optional<int> max_tokens;  // unset: the server's default
    float temperature = 1.0f;
    float top_p = 1.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    int32_t seed = 0;  // 0: fresh randomness (the runtime's "below 1")
    std::vector<std::string> stop;
    bool json_mode = false;
    std::string json_schema;  // compact schema text, empty for none
    bool stream = false;
    bool include_usage = false;
};

struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<std::string> image_urls;  // data: URLs, in order of appearance
};

// What a chat with tools takes beyond the plain messages: it runs through the runtime's chat call, which
// renders the conversation as JSON and reads the model's calls back.
struct ChatTools {
    bool used = false;            // tools, tool calls or results, reasoning or template variables were given
    json messages;                // the conversation in the runtime's shape (OpenAI's, content as text)
    std::string tools;            // JSON array text; empty: none
    std::string tool_choice;      // "none", "auto", "required" or a function's name; empty: "auto"
    bool single_tool_call = false;  // parallel_tool_calls false
    std::string template_variables;  // JSON object text; empty: none
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    SamplingRequest sampling;
    ChatTools tools;
};

struct CompletionRequest {
    std::string model;
    std::string prompt;                // used when prompt_tokens is empty
    std::vector<int32_t> prompt_tokens;
    SamplingRequest sampling;
};

struct EmbeddingInput {
    std::string text;                 // used when tokens is empty
    std::vector<int64_t> tokens;
};

struct EmbeddingRequest {
    std::string model;
    std::vector<EmbeddingInput> inputs;
    bool base64 = false;
};

struct RerankRequest {
    std::string model;
    std::string query;
    std::vector<std::string> documents;
    std::optional<int> top_n;
    bool return_documents = false;
};

// The shape a request body may have. Parsing is iterative, but copying, comparing and printing a parsed
// value recurse once per level (the schema of a response_format is printed again for the runtime), and an
// object of the insertion-ordered type finds each new member by a linear search; a body beyond either limit
// is refused while it is parsed, before anything walks it.
inline constexpr int kMaxBodyDepth = 512;              // nested arrays and objects
inline constexpr std::size_t kMaxBodyMembers = 4096;  // members of one object

// Each throws ApiError (400) naming the offending field; parse_body names the limit a body breaks.
json parse_body(const std::string& body);
ChatRequest parse_chat_request(const json& body);
CompletionRequest parse_completion_request(const json& body);
EmbeddingRequest parse_embedding_request(const json& body);
RerankRequest parse_rerank_request(const json& body);

// Throws the 400 "context_length_exceeded" when a prompt of `prompt_tokens` leaves no room for one
// generated token in a context of `context_length` (0: unknown, nothing is checked).
void check_context_length(int64_t context_length, int64_t prompt_tokens, const std::string& param);
// The same for an embedding input, which must fit whole: `param` names it ("input[3]").
void check_embedding_length(int64_t context_length, int64_t input_tokens, const std::string& param);

// The message of a chat call's answer: content (null when the model only called tools), tool_calls in
// OpenAI's shape from the runtime's [{"id", "name", "arguments"}], and reasoning_content when it reasoned.
json tool_chat_message(const std::string& content, const std::string& reasoning, const std::string& calls_json);
// The two stream deltas of one call event {"index", "id", "name", "arguments"}: the call's head with empty
// arguments, then its arguments, as the official clients accumulate them.
std::vector<json> tool_call_deltas(const std::string& event_json);

// "stop" for an end-of-sequence token, a stop string or a stopped generation; "length" for the token
// limit and the context length.
// "tool_calls" when the model called tools.
const char* finish_reason(const char* stop_reason);

// A request id: PREFIX followed by 24 random hexadecimal digits.
std::string new_id(const char* prefix);

json usage_json(int64_t prompt_tokens, int64_t completion_tokens);

// Little-endian float32 bytes in standard base64, as the official clients decode them.
std::string base64_floats(const float* values, std::size_t count);
// Standard base64 decoding; false on a character outside the alphabet or a bad length.
bool base64_decode(const std::string& text, std::string& bytes);

// JSON text that never throws on invalid UTF-8 in generated text (such bytes become U+FFFD).
std::string dump(const json& value);

}  // namespace zelko::cli::serve
