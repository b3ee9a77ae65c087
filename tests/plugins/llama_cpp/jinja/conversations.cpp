#include "conversations.h"

namespace jinjatest {

namespace {

using json = nlohmann::ordered_json;

json message(const char* role, json content) { return json{{"role", role}, {"content", std::move(content)}}; }

json tools() {
    return json::parse(R"([{"type": "function", "function": {"name": "get_weather",
        "description": "Get the current weather in a city",
        "parameters": {"type": "object", "properties": {
            "city": {"type": "string", "description": "The city, e.g. Paris"},
            "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}},
        "required": ["city"]}}},
        {"type": "function", "function": {"name": "get_time", "description": "Current time in a time zone",
        "parameters": {"type": "object", "properties": {"zone": {"type": "string"}}, "required": ["zone"]}}}])");
}

json call(const char* id, const char* name, json arguments) {
    return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

json tool_result(const char* id, const char* name, const char* content) {
    return json{{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}};
}


} // namespace

std::vector<Conversation> conversations() {
    const json user = message("user", "What is the weather in Paris?");
    const json system = message("system", "You are a helpful assistant.");
    json string_call = message("assistant", nullptr);
    string_call["tool_calls"] = json::array({call("call12345", "get_weather", "{\"city\": \"Paris\"}")});
    json object_call = message("assistant", "");
    object_call["tool_calls"] = json::array({call("call12345", "get_weather", {{"city", "Paris"}, {"unit", "celsius"}})});
    json two_calls = message("assistant", "");
    two_calls["tool_calls"] = json::array({call("call12345", "get_weather", {{"city", "Paris"}}),
                                           call("call67890", "get_time", {{"zone", "Europe/Paris"}})});
    json thought = message("assistant", "It is sunny.");
    thought["reasoning_content"] = "The user wants the weather.";

    std::vector<Conversation> list = {
        {"plain", {{"messages", {user}}, {"add_generation_prompt", true}}},
        {"system", {{"messages", {system, user}}, {"add_generation_prompt", true}}},
        {"several_turns",
         {{"messages", {system, message("user", "Hello!"), message("assistant", "Hi, how can I help?"), user}},
          {"add_generation_prompt", true}}},
        {"tools_offered", {{"messages", {system, user}}, {"tools", tools()}, {"add_generation_prompt", true}}},
        {"call_string_arguments",
         {{"messages", {user, string_call, tool_result("call12345", "get_weather", "{\"temperature\": 21}")}},
          {"tools", tools()},
          {"add_generation_prompt", true}}},
        {"call_object_arguments",
         {{"messages", {system, user, object_call, tool_result("call12345", "get_weather", "21 degrees, sunny")}},
          {"tools", tools()},
          {"add_generation_prompt", true}}},
        {"tool_result_then_answer",
         {{"messages", {user, object_call, tool_result("call12345", "get_weather", "21 degrees"),
                        message("assistant", "It is 21 degrees in Paris."), message("user", "Thanks!")}},
          {"tools", tools()},
          {"add_generation_prompt", true}}},
        {"two_calls_one_turn",
         {{"messages", {user, two_calls, tool_result("call12345", "get_weather", "21 degrees"),
                        tool_result("call67890", "get_time", "14:00")}},
          {"tools", tools()},
          {"add_generation_prompt", true}}},
        {"thinking_on",
         {{"messages", {user, thought, message("user", "And tomorrow?")}},
          {"enable_thinking", true},
          {"add_generation_prompt", true}}},
        {"thinking_off", {{"messages", {user}}, {"enable_thinking", false}, {"add_generation_prompt", true}}},
        {"no_generation_prompt",
         {{"messages", {user, message("assistant", "It is sunny.")}}, {"add_generation_prompt", false}}},
        {"typed_parts",
         {{"messages", {message("user", json::array({{{"type", "text"}, {"text", "Describe this:"}},
                                                      {{"type", "image"}},
                                                      {{"type", "text"}, {"text", "briefly"}}}))}},
          {"add_generation_prompt", true}}},
        {"unicode_and_quotes",
         {{"messages", {message("user", "Héllo 世界 \"quoted\" it's\ttab\\")}},
          {"tools", tools()},
          {"add_generation_prompt", true}}},
    };
    for (Conversation& c : list) c.context["date_string"] = "26 Jul 2024";
    return list;
}

} // namespace jinjatest
