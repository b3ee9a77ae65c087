/*
 * Turns the JSON bodies of OpenAI-style requests into request structs, and builds parts of the
 * replies: error bodies, ids, usage figures and base64 vectors. parse_body checks the raw text and
 * yields the JSON object that the endpoint parsers take. Each of those reads its fields through a
 * Fields reader, throws at the first bad value and calls finish() after its last read. Chat and
 * completion requests share read_sampling, which is told which of the two it serves. The id
 * generator is the only state kept between calls, one per thread.
 */
#include "openai_json.h"

#include "openai_tools.h"
#include "request_fields.h"

#include "zelko/zelko.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace zelko::cli::serve {

namespace {

using namespace request_fields;


// Options the server does not act on, each paired with a test of its value. read_sampling passes
// this list for both kinds of request, then the list of the kind at hand.
const std::vector<Neutral> kGenerationNeutral = {
    {"n", off_n},
    {"user", [](const json& v) { return v.is_string(); }},  // an end-user label: nothing to act on
};

const std::vector<Neutral> kCompletionNeutral = {
    {"best_of", off_n},
    {"echo", off_false},
    {"suffix", off_never},
    {"logprobs", off_never},
};

// "logprobs" has a different test here than in the completion list because it is a boolean in chat
// requests and a count in completions.
const std::vector<Neutral> kChatNeutral = {
    {"logprobs", off_false},   {"top_logprobs", off_never}, {"functions", off_empty},  {"function_call", off_never},
    {"modalities", off_never}, {"audio", off_never},         {"prediction", off_never},
    {"service_tier", off_never}, {"store", off_false},
    {"metadata", off_empty},   {"web_search_options", off_never}, {"verbosity", off_never},
};

// Folds any 64-bit seed into 1..2147483646, which fits int32_t. The cast to unsigned makes the
// remainder non-negative: 0 gives 1, 42 gives 43, and -1 becomes 2^64-1, whose remainder 15 gives
// 16. Different seeds can share a result, as 0 and 2147483646 both give 1.
int32_t runtime_seed(int64_t seed) {
    // The runtime reads a seed below 1 as "fresh every call"; every client seed must stay reproducible.
    const uint64_t spread = static_cast<uint64_t>(seed) % 2147483646u;
    return static_cast<int32_t>(spread + 1);
}

// Reads the options common to chat and completion requests. A field that is absent leaves the
// member of `sampling` as it was, so the struct's defaults hold.
void read_sampling(Fields& fields, SamplingRequest& sampling, bool chat) {
    if (chat) {
        // Chat knows two names for the same limit. Both may be given if they agree: 256 and 256
        // pass, 256 and 512 are refused. Completions read only max_tokens, in the branch below.
        const auto a = fields.integer("max_tokens", 1, std::numeric_limits<int32_t>::max());
        const auto b = fields.integer("max_completion_tokens", 1, std::numeric_limits<int32_t>::max());
        if (a && b && *a != *b)
            throw bad("max_completion_tokens", "Give either 'max_tokens' or 'max_completion_tokens', not two values.");
        if (a || b) sampling.max_tokens = static_cast<int>(a ? *a : *b);
    } else if (const auto n = fields.integer("max_tokens", 1, std::numeric_limits<int32_t>::max())) {
        sampling.max_tokens = static_cast<int>(*n);
    }
    if (const auto t = fields.number("temperature", 0.0, 2.0)) sampling.temperature = static_cast<float>(*t);
    if (const auto p = fields.number("top_p", 0.0, 1.0)) sampling.top_p = static_cast<float>(*p);
    if (const auto p = fields.number("presence_penalty", -2.0, 2.0)) sampling.presence_penalty = static_cast<float>(*p);
    if (const auto p = fields.number("frequency_penalty", -2.0, 2.0))
        sampling.frequency_penalty = static_cast<float>(*p);
    // The whole int64_t range is accepted, negatives included, because runtime_seed folds it
    // afterwards.
    if (const auto s = fields.integer("seed", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()))
        sampling.seed = runtime_seed(*s);
    if (const json* stop = fields.get("stop")) {
        if (stop->is_string()) {
            sampling.stop.push_back(stop->get<std::string>());
        } else if (stop->is_array()) {
            // The limit of four applies to the array form; a lone string counts as one sequence.
            // Errors name the item, such as stop[2].
            if (stop->size() > 4) throw bad("stop", "Invalid value for 'stop': at most 4 sequences are allowed.");
            for (std::size_t i = 0; i < stop->size(); ++i) {
                if (!(*stop)[i].is_string()) throw wrong_type("stop[" + std::to_string(i) + "]", (*stop)[i], "a string");
                sampling.stop.push_back((*stop)[i].get<std::string>());
            }
        } else {
            throw wrong_type("stop", *stop, "a string or an array of strings");
        }
    }
    // `stream` has to be read before `stream_options`, whose check depends on it. Absent means
    // false, so stream options without `stream` are refused.
    sampling.stream = fields.boolean("stream").value_or(false);
    if (const json* options = fields.get("stream_options")) {
        if (!sampling.stream) throw bad("stream_options", "'stream_options' is only allowed when 'stream' is true.");
        Fields inner(*options, "stream_options");
        sampling.include_usage = inner.boolean("include_usage").value_or(false);
        inner.finish();
    }
    // A map of token ids to biases: only the empty map means "no bias".
    if (const json* bias = fields.get("logit_bias")) {
        if (!bias->is_object()) throw wrong_type("logit_bias", *bias, "an object");
        if (!bias->empty())
            throw bad("logit_bias", "'logit_bias' is not supported by this server.", "unsupported_parameter");
    }
    fields.neutral(kGenerationNeutral);
    fields.neutral(chat ? kChatNeutral : kCompletionNeutral);
}

// Sets at most one of json_mode and json_schema. An absent format and the type "text" both leave
// the two untouched, which means unconstrained text.
void read_response_format(Fields& fields, SamplingRequest& sampling) {
    const json* format = fields.get("response_format");
    if (format == nullptr) return;
    Fields inner(*format, "response_format");
    const std::string type = inner.required_string("type");
    if (type == "json_object") {
        sampling.json_mode = true;
    } else if (type == "json_schema") {
        Fields spec(inner.required("json_schema"), "response_format.json_schema");
        const std::string name = spec.required_string("name");
        if (name.empty()) throw bad(spec.param("name"), "Invalid value for 'response_format.json_schema.name': empty.");
        spec.get("description");
        spec.boolean("strict");  // the grammar enforces the schema either way
        // The schema travels on as serialized text. A missing one becomes {}, the JSON Schema that
        // accepts any value; a boolean passes as well, since true and false are valid schemas.
        const json* schema = spec.get("schema");
        if (schema != nullptr && !schema->is_object() && !schema->is_boolean())
            throw wrong_type(spec.param("schema"), *schema, "an object");
        sampling.json_schema = schema == nullptr ? std::string("{}") : schema->dump();
        spec.finish();
    } else if (type != "text") {
        throw bad("response_format.type", "Invalid value for 'response_format.type': '" + type +
                                              "'. Supported values are: 'text', 'json_object' and 'json_schema'.");
    }
    inner.finish();
}

// Splits a message's content into its text and its image URLs. Text parts are joined without a
// separator and images go to a list of their own, so "Look: ", an image and "done" give the text
// "Look: done" and one URL. Where an image stood between the texts is not kept. Whether the role
// may carry images is checked by parse_chat_request.
void read_content(const json& content, const std::string& path, ChatMessage& message) {
    if (content.is_string()) {
        message.content = content.get<std::string>();
        return;
    }
    if (!content.is_array()) throw wrong_type(path, content, "a string or an array of content parts");
    for (std::size_t j = 0; j < content.size(); ++j) {
        Fields part(content[j], path + "[" + std::to_string(j) + "]");
        const std::string type = part.required_string("type");
        if (type == "text") {
            message.content += part.required_string("text");
        } else if (type == "image_url") {
            const json& image = part.required("image_url");
            Fields inner(image, part.param("image_url"));
            const std::string url = inner.required_string("url");
            // The projector fixes the resolution: only "auto" describes what happens.
            if (const json* detail = inner.get("detail"); detail != nullptr && *detail != "auto")
                throw bad(inner.param("detail"), "'" + inner.param("detail") + "' other than 'auto' is not supported by this server.",
                          "unsupported_parameter");
            inner.finish();
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // does not scan a long data URL. It is case-sensitive.
            if (url.rfind("data:", 0) != 0)
                throw bad(inner.param("url"), "Only data: URLs are accepted for images; this server fetches nothing.");
            message.image_urls.push_back(url);
        } else {
            throw bad(part.param("type"), "Content parts of type '" + type + "' are not supported by this server.",
                      "unsupported_parameter");
        }
        part.finish();
    }
}

}  // namespace

// An empty `param` or `code` is written as JSON null, so the four keys are present in every error
// body.
json error_body(const ApiError& error) {
    return json{{"error",
                 {{"message", error.message},
                  {"type", error.type},
                  {"param", error.param.empty() ? json(nullptr) : json(error.param)},
                  {"code", error.code.empty() ? json(nullptr) : json(error.code)}}}};
}

namespace {

// Checks a body's shape before any value is built: nesting depth and members per object. A separate pass,
// as nlohmann's parser with a callback looks through the whole enclosing array each time an object ends
// (for values it may have discarded), which turns an array of many objects into quadratic work.
class ShapeCheck final : public nlohmann::json_sax<json> {
public:
    // Scalars need no check here; returning true tells the parser to go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(0); }
    // Called once for each key in the text, so a repeated key counts each time although the parsed
    // object would keep one. back() is the innermost open object, because close() has already
    // removed the finished ones.
    bool key(string_t&) override {
        if (++members_.back() > kMaxBodyMembers)
            throw ApiError{400, "An object of the request body has more than " + std::to_string(kMaxBodyMembers) +
                                    " members.",
                           "invalid_request_error", "", "request_too_large"};
        return true;
    }
    bool end_object() override { return close(); }
    // The parser reports keys only inside objects, so an array's entry is never incremented; it is
    // there to count as a level of depth.
    bool start_array(std::size_t) override { return open(SIZE_MAX); }  // arrays are not counted
    bool end_array() override { return close(); }
    // Returning false makes sax_parse return false, which parse_body reports as invalid_json. The
    // ApiErrors thrown by key() and open() instead pass straight through the parser with their own
    // codes.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open(std::size_t members) {
        // Tested before the push, so exactly kMaxBodyDepth levels may be open at once and the next
        // one throws.
        if (members_.size() >= static_cast<std::size_t>(kMaxBodyDepth))
            throw ApiError{400, "The request body nests arrays and objects deeper than " +
                                    std::to_string(kMaxBodyDepth) + " levels.",
                           "invalid_request_error", "", "request_too_deep"};
        members_.push_back(members);
        return true;
    }
    bool close() {
        members_.pop_back();
        return true;
    }

    std::vector<std::size_t> members_;  // per open array or object: its members so far
};

}  // namespace

// Parses the text twice: the first pass only checks it and builds nothing, so an oversized shape
// is refused before memory is spent on its values. Returns an object or throws.
json parse_body(const std::string& body) {
    ShapeCheck shape;
    // The last argument asks for strict parsing: text left over after the first JSON value makes
    // the body malformed.
    const bool well_formed = json::sax_parse(body, &shape, json::input_format_t::json, true);
    // The false turns exceptions off, so a failure here gives a discarded value, the same mark
    // used for a body that failed the first pass. One test below covers both.
    json value = well_formed ? json::parse(body, nullptr, false) : json(json::value_t::discarded);
    if (value.is_discarded())
        throw ApiError{400,
                       "We could not parse the JSON body of your request. (HINT: This likely means you aren't using your "
                       "HTTP library correctly. The OpenAI API expects a JSON payload.)",
                       "invalid_request_error", "", "invalid_json"};
    if (!value.is_object()) throw wrong_type("body", value, "an object");
    return value;
}

ChatRequest parse_chat_request(const json& body) {
    Fields fields(body, "");
    ChatRequest request;
    request.model = fields.required_string("model");
    const json& messages = fields.required("messages");
    if (!messages.is_array()) throw wrong_type("messages", messages, "an array");
    if (messages.empty()) throw bad("messages", "Invalid 'messages': empty array. Expected an array with minimum length 1.");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string path = "messages[" + std::to_string(i) + "]";
        Fields item(messages[i], path);
        ChatMessage message;
        message.role = item.required_string("role");
        // Renamed before the check, so the rest of the code sees only four roles.
        if (message.role == "developer") message.role = "system";
        if (message.role != "system" && message.role != "user" && message.role != "assistant" && message.role != "tool")
            throw bad(item.param("role"), "Invalid value for '" + item.param("role") + "': '" + message.role +
                                              "'. Supported values are: 'system', 'developer', 'user', 'assistant' "
                                              "and 'tool'.");
        json record{{"role", message.role}};
        // `|=` still calls the reader for every message, and one message with such fields is
        // enough to set the flag for the request.
        request.tools.used |= read_message_tool_fields(item, message.role, record);
        // An assistant message that only calls tools has no content.
        if (const json* content = item.get("content"); content != nullptr || !record.contains("tool_calls"))
            read_content(item.required("content"), item.param("content"), message);
        if (!message.image_urls.empty() && message.role != "user")
            throw bad(item.param("content"), "Images are only accepted in user messages.");
        item.finish();
        // The text is copied into the record before `message` is moved away below. For a message
        // that only calls tools it is the empty string.
        record["content"] = message.content;
        request.tools.messages.push_back(std::move(record));
        request.messages.push_back(std::move(message));
    }
    read_tool_fields(fields, request.tools);
    // Waits until the messages and the request's own tool fields have been read, because a tool
    // field may come with any message, after one that holds an image. The error names the first
    // message with images.
    if (request.tools.used)
        for (std::size_t i = 0; i < request.messages.size(); ++i)
            if (!request.messages[i].image_urls.empty())
                throw bad("messages[" + std::to_string(i) + "].content",
                          "Images cannot be combined with tools, tool messages, reasoning or template variables.",
                          "unsupported_parameter");
    read_sampling(fields, request.sampling, true);
    read_response_format(fields, request.sampling);
    fields.finish();
    return request;
}

// Accepts one prompt, as text or as token ids: "Hi", ["Hi"], [1, 2] and [[1, 2]] are all valid. On
// success either `prompt` or `prompt_tokens` is filled, not both.
CompletionRequest parse_completion_request(const json& body) {
    Fields fields(body, "");
    CompletionRequest request;
    request.model = fields.required_string("model");
    const json& prompt = fields.required("prompt");
    const auto read_tokens = [&](const json& list, const std::string& path) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Ids must fit int32_t. An unsigned number of 2^63 or more turns negative in
            // get<int64_t>() and is refused by the first comparison; 1.0 is refused because it is
            // not stored as an integer.
            if (!list[i].is_number_integer() || list[i].get<int64_t>() < 0 ||
                list[i].get<int64_t>() > std::numeric_limits<int32_t>::max())
                throw wrong_type(path + "[" + std::to_string(i) + "]", list[i], "a token id");
            request.prompt_tokens.push_back(list[i].get<int32_t>());
        }
    };
    if (prompt.is_string()) {
        request.prompt = prompt.get<std::string>();
    } else if (prompt.is_array() && prompt.size() == 1 && prompt[0].is_string()) {
        request.prompt = prompt[0].get<std::string>();
    } else if (prompt.is_array() && prompt.size() == 1 && prompt[0].is_array()) {
        read_tokens(prompt[0], "prompt[0]");
    } else if (prompt.is_array() && !prompt.empty() && prompt[0].is_number()) {
        // Only the first item has been looked at: [1, "a"] comes here and fails in read_tokens
        // with prompt[1] named.
        read_tokens(prompt, "prompt");
    } else if (prompt.is_array() && prompt.size() > 1) {
        // The one-item forms were taken above, so a longer array that does not begin with a number
        // is a batch, such as ["a", "b"].
        throw bad("prompt", "One prompt per request: batches of prompts are not supported by this server.",
                  "unsupported_parameter");
    } else {
        throw wrong_type("prompt", prompt, "a string or an array of token ids");
    }
    // Catches what the branches let through empty: "", [""] and [[]].
    if (request.prompt.empty() && request.prompt_tokens.empty()) throw bad("prompt", "Invalid 'prompt': it is empty.");
    read_sampling(fields, request.sampling, false);
    fields.finish();
    return request;
}

// Brings each accepted form of `input` to one list of rows, where a row has either text or tokens.
// The row order is the input order, and an empty row is refused.
EmbeddingRequest parse_embedding_request(const json& body) {
    Fields fields(body, "");
    EmbeddingRequest request;
    request.model = fields.required_string("model");
    const json& input = fields.required("input");
    const auto token_row = [](const json& list, const std::string& path) {
        EmbeddingInput row;
        if (list.empty()) throw bad(path, "Invalid '" + path + "': empty token array.");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_number_integer() || list[i].get<int64_t>() < 0)
                throw wrong_type(path + "[" + std::to_string(i) + "]", list[i], "a token id");
            row.tokens.push_back(list[i].get<int64_t>());
        }
        return row;
    };
    if (input.is_string()) {
        if (input.get<std::string>().empty()) throw bad("input", "Invalid 'input': empty string.");
        // A flat array of numbers is one input made of tokens, not many inputs: [5, 6] gives one
        // row with two tokens. It is therefore tested before the list branch and its limit of
        // 2048.
        request.inputs.push_back({input.get<std::string>(), {}});
    } else if (input.is_array() && !input.empty() && input[0].is_number()) {
        request.inputs.push_back(token_row(input, "input"));
    } else if (input.is_array() && !input.empty()) {
        if (input.size() > 2048) throw bad("input", "Invalid 'input': at most 2048 inputs per request.");
        // A list of texts or a list of token arrays, as its first item says: never the two mixed.
        const bool texts = input[0].is_string();
        for (std::size_t i = 0; i < input.size(); ++i) {
            const std::string path = "input[" + std::to_string(i) + "]";
            if (texts && input[i].is_string()) {
                if (input[i].get<std::string>().empty()) throw bad(path, "Invalid '" + path + "': empty string.");
                request.inputs.push_back({input[i].get<std::string>(), {}});
            } else if (!texts && input[i].is_array()) {
                request.inputs.push_back(token_row(input[i], path));
            } else {
                throw wrong_type(path, input[i], texts ? "a string, as input[0] is" : "an array of token ids, as input[0] is");
            }
        }
    } else {
        throw wrong_type("input", input, "a non-empty string or array");
    }
    if (const json* format = fields.get("encoding_format")) {
        if (!format->is_string()) throw wrong_type("encoding_format", *format, "a string");
        const std::string name = format->get<std::string>();
        if (name != "float" && name != "base64")
            throw bad("encoding_format", "Invalid value for 'encoding_format': '" + name +
                                             "'. Supported values are: 'float' and 'base64'.");
        // Without encoding_format the struct's default stays; "float" sets it to false.
        request.base64 = name == "base64";
    }
    fields.neutral({{"user", [](const json& v) { return v.is_string(); }}, {"dimensions", off_never}});
    fields.finish();
    return request;
}

// Takes each document as a plain string or as an object with a `text` field, and stores only the
// text. Documents keep their order, so an index into request.documents is also the client's index.
RerankRequest parse_rerank_request(const json& body) {
    Fields fields(body, "");
    RerankRequest request;
    request.model = fields.required_string("model");
    request.query = fields.required_string("query");
    if (request.query.empty()) throw bad("query", "Invalid 'query': empty string.");
    const json& documents = fields.required("documents");
    if (!documents.is_array() || documents.empty()) throw wrong_type("documents", documents, "a non-empty array");
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string path = "documents[" + std::to_string(i) + "]";
        const json& item = documents[i];
        std::string text;
        if (item.is_string()) {
            text = item.get<std::string>();
        } else if (item.is_object()) {
            Fields document(item, path);
            text = document.required_string("text");
            document.finish();
        } else {
            throw wrong_type(path, item, "a string");
        }
        if (text.empty()) throw bad(path, "Invalid '" + path + "': empty document.");
        request.documents.push_back(std::move(text));
    }
    // Without top_n the struct's default stays. The value is not compared with the number of
    // documents here.
    if (const auto n = fields.integer("top_n", 1, std::numeric_limits<int32_t>::max()))
        request.top_n = static_cast<int>(*n);
    request.return_documents = fields.boolean("return_documents").value_or(false);
    fields.finish();
    return request;
}

// Translates a library status into an HTTP error. The general message comes first, followed by ":
// " and the last error's detail if there is one. Problems with the request become 400, a busy or
// cancelled call 503, and any status not listed 500.
ApiError status_error(int status) {
    std::string message = zelko_get_error_message(status);
    const char* detail = zelko_last_error_message();
    if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
    switch (status) {
        case ZELKO_ERROR_CONTEXT_LENGTH:
        case ZELKO_ERROR_PROMPT_TOO_LONG:
            return ApiError{400, message, "invalid_request_error", "", "context_length_exceeded"};
        case ZELKO_ERROR_INVALID_INPUT:
        case ZELKO_ERROR_PARAM_NOT_SUPPORTED:
        case ZELKO_ERROR_NOT_SUPPORTED:
        case ZELKO_ERROR_TOKENIZATION:
        case ZELKO_ERROR_IMAGE_LOAD:
        case ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT:
            return ApiError{400, message, "invalid_request_error", "", "invalid_value"};
        case ZELKO_ERROR_BUSY:
        case ZELKO_ERROR_CANCELLED: return ApiError{503, message, "server_error", "", "server_busy"};
        case ZELKO_ERROR_OUT_OF_MEMORY: return ApiError{500, message, "server_error", "", ""};
        default: return ApiError{500, message, "server_error", "", ""};
    }
}

// One token of room is needed for the answer: with a context of 4096, a prompt of 4095 tokens
// passes and one of 4096 throws. A context length of zero or less turns the check off.
void check_context_length(int64_t context_length, int64_t prompt_tokens, const std::string& param) {
    if (context_length <= 0 || prompt_tokens + 1 <= context_length) return;
    throw ApiError{400,
                   "This model's maximum context length is " + std::to_string(context_length) +
                       " tokens, but the prompt has " + std::to_string(prompt_tokens) +
                       " tokens (plus 1 to generate). Shorten the prompt.",
                   "invalid_request_error", param, "context_length_exceeded"};
}

// Nothing is generated for an embedding, so an input may fill the context exactly: 512 tokens pass
// in a context of 512, where check_context_length would throw.
void check_embedding_length(int64_t context_length, int64_t input_tokens, const std::string& param) {
    if (context_length <= 0 || input_tokens <= context_length) return;
    throw ApiError{400,
                   "This model's maximum context length is " + std::to_string(context_length) + " tokens, but '" +
                       param + "' has " + std::to_string(input_tokens) + " tokens. Shorten the input.",
                   "invalid_request_error", param, "context_length_exceeded"};
}

// Reduces the library's stop reason to three words for the client. Both length limits become
// "length"; null and any unlisted reason become "stop".
const char* finish_reason(const char* stop_reason) {
    if (stop_reason != nullptr &&
        (std::strcmp(stop_reason, "length") == 0 || std::strcmp(stop_reason, "context_length") == 0))
        return "length";
    if (stop_reason != nullptr && std::strcmp(stop_reason, "tool_calls") == 0) return "tool_calls";
    return "stop";
}

// Appends 24 hex digits to the prefix, four random bits each, 96 in all. The generator is
// thread_local, so threads need no lock to share this function; each seeds its own on first use.
std::string new_id(const char* prefix) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    std::string id = prefix;
    for (int i = 0; i < 24; ++i) id += kHex[generator() & 15];
    return id;
}

json usage_json(int64_t prompt_tokens, int64_t completion_tokens) {
    return json{{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}};
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Encodes the floats as little-endian 32-bit values and then as padded base64. For example 1.0f is
// 0x3F800000, its bytes are 00 00 80 3F, and the text is "AACAPw==".
std::string base64_floats(const float* values, std::size_t count) {
    std::string bytes;
    bytes.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = std::bit_cast<uint32_t>(values[i]);
        // Shifting out the lowest byte first fixes the byte order whatever the host's own order
        // is.
        for (int k = 0; k < 4; ++k) bytes += static_cast<char>((bits >> (8 * k)) & 0xff);
    }
    std::string text;
    // Each group of up to three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t chunk = 0;
        for (std::size_t k = 0; k < 3; ++k)
            chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 characters and the rest are '='. With n = 1, k = 0 and 1 give
        // characters and k = 2 and 3 give padding.
        for (std::size_t k = 0; k < 4; ++k) text += k <= n ? kBase64[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

// Decodes padded base64 and returns false on malformed text, in which case `bytes` may hold the
// part decoded so far. Whitespace and the URL-safe alphabet are refused. Empty text is valid and
// gives no bytes.
bool base64_decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    uint32_t chunk = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding may stand only in the last two places. The test after this block refuses a
            // character that follows it, as in "AA=A".
            if (i + 2 < text.size()) return false;
            ++padding;
            continue;
        }
        if (padding > 0) return false;
        const char* at = std::strchr(kBase64, c);
        // strchr also finds the terminating zero of kBase64, so a zero byte in the text needs its
        // own test.
        if (at == nullptr || c == '\0') return false;
        chunk = (chunk << 6) | static_cast<uint32_t>(at - kBase64);
        bits += 6;
        // `bits` counts the bits not yet written. In "Pw==", P is 15 and w is 48, so chunk is 15 *
        // 64 + 48 = 1008 with 12 bits; shifting out 4 leaves 63, the byte 0x3F. Old high bits may
        // fall off the top of chunk, as they are already written.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((chunk >> bits) & 0xff);
        }
    }
    return true;
}

// Compact output on one line. The replace handler writes U+FFFD for invalid UTF-8, where the
// default would throw, for example on text cut inside a multi-byte character.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace zelko::cli::serve
