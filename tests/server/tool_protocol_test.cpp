// The tool-call side of chat requests and answers, without HTTP: tool definitions, tool_choice, tool
// messages and past calls are read strictly into what the runtime's chat call takes, and its results
// come back in the shapes the official clients accumulate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openai_json.h"

namespace {

using namespace zelko::cli::serve;

// A complete, valid definition shared by the cases below. Tests rely on its name, get_weather, for
// named choices and for the refusal of a repeated name.
const char* const kTool =
    R"({"type":"function","function":{"name":"get_weather","description":"d","strict":true,
        "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}})";

// A chat body with `messages` (a JSON array's inside) and further fields.
std::string body(const std::string& messages, const std::string& extra = "") {
    // `messages` is one or more objects joined by commas, without the brackets. `extra` must be
    // empty or start with a comma, as kTools does.
    return std::string(R"({"model":"m","messages":[)") + messages + "]" + extra + "}";
}

const std::string kUser = R"({"role":"user","content":"weather?"})";
// The arguments are JSON text inside a JSON string, hence the backslashes; decoded they read
// {"city":"Oslo"}. Null content is accepted because the message has calls. An assistant message
// with neither is refused.
const std::string kCall =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]})";
// Its tool_call_id repeats the id in kCall, which ties the result to that call.
const std::string kResult = R"({"role":"tool","tool_call_id":"call_1","content":"sunny"})";
// Starts with a comma so that it can be passed to body() directly, or with further fields
// appended.
const std::string kTools = std::string(R"(,"tools":[)") + kTool + "]";

struct Refusal {
    const char* what;
    // An owned string, since rows build their bodies by joining pieces. A pointer into such a
    // temporary would dangle once the table is built.
    std::string body;
    const char* param;
    const char* code;
};

TEST(ToolRequests, RefusesMalformedShapesByName) {
    // kUser is message 0 where it comes first, so the message under test is messages[1]. A
    // repeated tool name is reported at the second definition, tools[1], not at the first. Past
    // call arguments are checked in three steps with their own rows: they must be a string, the
    // string must parse as JSON, and the result must be an object, so "[1]" is still refused.
    const std::vector<Refusal> cases = {
        {"tools not an array", body(kUser, R"(,"tools":{})"), "tools", "invalid_type"},
        {"tool type", body(kUser, R"(,"tools":[{"type":"code","function":{"name":"f"}}])"), "tools[0].type",
         "invalid_value"},
        {"tool name missing", body(kUser, R"(,"tools":[{"type":"function","function":{}}])"), "tools[0].function.name",
         "missing_required_parameter"},
        {"tool name with a space", body(kUser, R"(,"tools":[{"type":"function","function":{"name":"a b"}}])"),
         "tools[0].function.name", "invalid_value"},
        {"tool parameters not an object",
         body(kUser, R"(,"tools":[{"type":"function","function":{"name":"f","parameters":"{}"}}])"),
         "tools[0].function.parameters", "invalid_type"},
        {"tool strict not a boolean",
         body(kUser, R"(,"tools":[{"type":"function","function":{"name":"f","strict":"yes"}}])"),
         "tools[0].function.strict", "invalid_type"},
        {"unknown tool field", body(kUser, R"(,"tools":[{"type":"function","function":{"name":"f","x":1}}])"),
         "tools[0].function.x", "unknown_parameter"},
        {"the same name twice", body(kUser, std::string(R"(,"tools":[)") + kTool + "," + kTool + "]"),
         "tools[1].function.name", "invalid_value"},
        {"tool_choice word", body(kUser, kTools + R"(,"tool_choice":"any")"), "tool_choice", "invalid_value"},
        {"tool_choice number", body(kUser, kTools + R"(,"tool_choice":1)"), "tool_choice", "invalid_type"},
        {"tool_choice unknown name",
         body(kUser, kTools + R"(,"tool_choice":{"type":"function","function":{"name":"other"}})"),
         "tool_choice.function.name", "invalid_value"},
        {"tool_choice without function", body(kUser, kTools + R"(,"tool_choice":{"type":"function"})"),
         "tool_choice.function", "missing_required_parameter"},
        {"named choice without tools",
         body(kUser, R"(,"tool_choice":{"type":"function","function":{"name":"get_weather"}})"),
         "tool_choice.function.name", "invalid_value"},
        {"parallel_tool_calls as text", body(kUser, kTools + R"(,"parallel_tool_calls":"no")"), "parallel_tool_calls",
         "invalid_type"},
        {"template kwargs not an object", body(kUser, R"(,"chat_template_kwargs":[1])"), "chat_template_kwargs",
         "invalid_type"},
        {"reasoning effort word", body(kUser, R"(,"reasoning_effort":"max")"), "reasoning_effort", "invalid_value"},
        {"tool message without id", body(kUser + "," + R"({"role":"tool","content":"x"})"), "messages[1].tool_call_id",
         "missing_required_parameter"},
        {"tool message without content", body(kUser + "," + R"({"role":"tool","tool_call_id":"c"})"),
         "messages[1].content", "missing_required_parameter"},
        {"tool_call_id on a user message", body(R"({"role":"user","content":"x","tool_call_id":"c"})"),
         "messages[0].tool_call_id", "invalid_value"},
        {"tool_calls on a user message",
         body(R"({"role":"user","content":"x","tool_calls":[]})"), "messages[0].tool_calls", "invalid_value"},
        {"reasoning on a user message", body(R"({"role":"user","content":"x","reasoning_content":"r"})"),
         "messages[0].reasoning_content", "invalid_value"},
        {"assistant without content or calls", body(kUser + "," + R"({"role":"assistant"})"), "messages[1].content",
         "missing_required_parameter"},
        {"empty tool_calls", body(kUser + "," + R"({"role":"assistant","tool_calls":[]})"), "messages[1].tool_calls",
         "invalid_value"},
        {"past call without id",
         body(kUser + "," + R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]})"),
         "messages[1].tool_calls[0].id", "missing_required_parameter"},
        {"past call arguments as an object",
         body(kUser + "," + R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]})"),
         "messages[1].tool_calls[0].function.arguments", "invalid_type"},
        {"past call arguments not JSON",
         body(kUser + "," + R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{city:"}}]})"),
         "messages[1].tool_calls[0].function.arguments", "invalid_value"},
        {"past call arguments not an object",
         body(kUser + "," + R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"[1]"}}]})"),
         "messages[1].tool_calls[0].function.arguments", "invalid_value"},
        {"images with tools",
         body(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]})",
              kTools),
         "messages[0].content", "unsupported_parameter"},
    };
    for (const auto& c : cases) {
        try {
            parse_chat_request(parse_body(c.body));
            ADD_FAILURE() << c.what << ": accepted " << c.body;
        } catch (const ApiError& error) {
            EXPECT_EQ(error.status, 400) << c.what;
            // The exact path matters as much as the code: a body refused for some other flaw would
            // carry a different one and fail here.
            EXPECT_EQ(error.param, c.param) << c.what << ": " << error.message;
            EXPECT_EQ(error.code, c.code) << c.what << ": " << error.message;
        }
    }
}

TEST(ToolRequests, ReadsToolsChoicesAndHistory) {
    struct Case {
        const char* what;
        std::string body;
        // Whether the request needs more than the plain chat path. Defined tools, past calls or
        // reasoning, and template variables each set it. An empty tools list does not, even with a
        // tool_choice of "none".
        bool used;
        // Empty when the client sent no choice. A named function is reduced to its bare name, so
        // the object form for get_weather is stored as "get_weather".
        const char* tool_choice;
        // The reverse of parallel_tool_calls: true only when the client sent false. Leaving the
        // field out keeps several calls allowed.
        bool single;
        // JSON text, or empty when there is nothing to pass on. It is compared as text, so the
        // order of members counts. A top-level reasoning_effort is merged in here beside the
        // kwargs, unless they already carry one.
        const char* variables;
    };
    const std::vector<Case> cases = {
        {"plain chat keeps the plain path", body(kUser), false, "", false, ""},
        {"empty tools are none", body(kUser, R"(,"tools":[],"tool_choice":"none")"), false, "none", false, ""},
        {"tools with auto", body(kUser, kTools + R"(,"tool_choice":"auto")"), true, "auto", false, ""},
        {"required, one call", body(kUser, kTools + R"(,"tool_choice":"required","parallel_tool_calls":false)"), true,
         "required", true, ""},
        {"a named function",
         body(kUser, kTools + R"(,"tool_choice":{"type":"function","function":{"name":"get_weather"}})"), true,
         "get_weather", false, ""},
        {"a call and its result in history", body(kUser + "," + kCall + "," + kResult), true, "", false, ""},
        {"reasoning in history",
         body(kUser + "," + R"({"role":"assistant","content":"a","reasoning_content":"r"})"), true, "", false, ""},
        {"template variables and effort",
         body(kUser, R"(,"chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"low")"), true, "", false,
         R"({"enable_thinking":false,"reasoning_effort":"low"})"},
        {"kwargs' own effort wins",
         body(kUser, R"(,"chat_template_kwargs":{"reasoning_effort":"high"},"reasoning_effort":"low")"), true, "",
         false, R"({"reasoning_effort":"high"})"},
    };
    for (const auto& c : cases) {
        const ChatRequest request = parse_chat_request(parse_body(c.body));
        EXPECT_EQ(request.tools.used, c.used) << c.what;
        EXPECT_EQ(request.tools.tool_choice, c.tool_choice) << c.what;
        EXPECT_EQ(request.tools.single_tool_call, c.single) << c.what;
        EXPECT_EQ(request.tools.template_variables, c.variables) << c.what;
    }

    // The conversation reaches the runtime in its shape: calls with their arguments' text, results with their
    // ids, and content as text.
    const ChatRequest history = parse_chat_request(parse_body(body(kUser + "," + kCall + "," + kResult, kTools)));
    const json& messages = history.tools.messages;
    // The checks below index messages 1 and 2, so the test stops here if one was dropped or
    // merged.
    ASSERT_EQ(messages.size(), 3u);
    // The null content of kCall arrives as an empty string, so the runtime finds text in this
    // field.
    EXPECT_EQ(messages[1]["content"], "");
    // The arguments remain a string. Turning them into an object here would change the shape the
    // runtime is given.
    EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], R"({"city":"Oslo"})");
    EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_1");
    // Compared as JSON values, so the order of members does not matter, but an extra or missing
    // one would fail.
    EXPECT_EQ(messages[2], json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"sunny"})"));
    // Unlike the messages, the definitions are kept as text and have to be parsed before they can
    // be inspected.
    const json tools = json::parse(history.tools.tools);
    EXPECT_EQ(tools[0]["function"]["name"], "get_weather");
    EXPECT_EQ(tools[0]["function"]["strict"], true);
    EXPECT_EQ(tools[0]["function"]["parameters"]["required"][0], "city");
}

TEST(ToolAnswers, MessagesAndStreamDeltas) {
    // The runtime's form of a call is flat: id, name and arguments side by side. The answer to the
    // client must nest name and arguments under "function" and add the type, with the arguments
    // still a string.
    const std::string calls = R"([{"id":"call_9","name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}])";
    // The parameters are the text, the reasoning and the list of calls, in that order.
    const json called = tool_chat_message("", "", calls);
    EXPECT_TRUE(called["content"].is_null()) << "only calls: content is null, as OpenAI answers";
    // Empty reasoning leaves the key out altogether instead of sending an empty string.
    EXPECT_FALSE(called.contains("reasoning_content"));
    EXPECT_EQ(called["tool_calls"], json::parse(R"([{"id":"call_9","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}])"));

    // The text "[]" stands for no calls, and then the tool_calls key is left out as well.
    const json spoken = tool_chat_message("hello", "thought", "[]");
    EXPECT_EQ(spoken["content"], "hello");
    EXPECT_EQ(spoken["reasoning_content"], "thought");
    EXPECT_FALSE(spoken.contains("tool_calls"));
    // Content turns null only when there are calls to take its place. With the same empty text and
    // no calls it stays a string.
    EXPECT_EQ(tool_chat_message("", "", "[]")["content"], "") << "no calls: empty text stays text";

    // One finished call becomes two deltas. A client joins the argument pieces that share an
    // index, so the empty string from the first and {"a":1} from the second add up to the full
    // arguments.
    const auto deltas = tool_call_deltas(R"({"index":1,"id":"call_9","name":"f","arguments":"{\"a\":1}"})");
    ASSERT_EQ(deltas.size(), 2u);
    // The first delta introduces the call with its id, type and name. The index is 1 although this
    // is the only call passed in, so it must be taken from the input and not counted from zero.
    EXPECT_EQ(deltas[0], json::parse(R"({"tool_calls":[{"index":1,"id":"call_9","type":"function",
        "function":{"name":"f","arguments":""}}]})"));
    // The second carries just the index and the arguments. The index is what links it to the call
    // opened before, since id and name are not repeated.
    EXPECT_EQ(deltas[1], json::parse(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":1}"}}]})"));
}

}  // namespace
