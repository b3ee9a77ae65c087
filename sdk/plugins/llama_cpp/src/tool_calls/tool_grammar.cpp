// Call grammars: each family's envelope around a call's name and arguments, the arguments from the tool's
// JSON Schema through the project's converter, one rule set per tool under a prefix of its own.
#include "tool_calls/tool_grammar.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/sampler_chain.h"
#include "schema_grammar/schema_grammar.h"
#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

using Json = nlohmann::ordered_json;

// The text around the calls and around each call's name and arguments (GBNF fragments). A call is
// before_name NAME between ARGUMENTS after; several are opened, separated and closed as given.
struct Envelope {
    // Each field is pasted into a rule as GBNF source, so literal text has to go through q()
    // first, while an empty field adds nothing to the rule.
    std::string open, separator, close;
    std::string before_name, between, after;
    bool single = false;  // the family writes one call per turn
};

std::string q(const std::string& text) { return gbnf_literal(text); }

// The initialisers are positional: open, separator, close, before_name, between, after, then
// single. For kHermes, json_b opens the object and the name's quote, json_m closes that quote and
// starts the arguments, and after closes the object, so a call to f reads <tool_call>{"name": "f",
// "arguments": {...}} and then </tool_call> on its own line.
Envelope envelope_of(ToolFormat format) {
    const std::string json_b = q("{\"name\": \"");
    const std::string json_m = q("\", \"arguments\": ");
    switch (format) {
        case ToolFormat::kHermes: return {"", q("\n"), "", q("<tool_call>") + " [\\n]? " + json_b, json_m, q("}\n</tool_call>")};
        case ToolFormat::kQwen3Coder:
            return {"", q("\n"), "", q("<tool_call>") + " [\\n]? " + q("<function="), q(">\n"), q("</function>\n</tool_call>")};
        case ToolFormat::kLlama3: return {"", "", "", json_b, q("\", \"parameters\": "), q("}"), true};
        case ToolFormat::kMistralNemo:
            return {q("[TOOL_CALLS]["), q(", "), q("]"), json_b, json_m, q(", \"id\": \"") + " [a-zA-Z0-9]{9} " + q("\"}")};
        case ToolFormat::kMistralSmall:
            return {"", "", "", q("[TOOL_CALLS]"), "(" + q("[CALL_ID]") + " [a-zA-Z0-9]{9})? " + q("[ARGS]"), ""};
        case ToolFormat::kHarmony:
            // The recipient after the channel, as the model writes it, or before it, as the template does.
            return {"", "", "", "(" + q("<|channel|>commentary") + ")? " + q(" to=functions."),
                    "(" + q(" <|constrain|>json") + " | " + q("<|channel|>commentary") + " " + q(" json") + "? " +
                        q(" <|constrain|>json") + "?) " + q("<|message|>"),
                    "", true};
        case ToolFormat::kDeepSeek:
            // The literals are split after \x81 because a hex escape takes every hex digit that
            // follows it: joined up, the c of "calls" or the b of "begin" would become part of the
            // escape.
            return {q("<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c>"), q("\n"),
                    q("<\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "end\xef\xbd\x9c>"),
                    q("<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "begin\xef\xbd\x9c>function<\xef\xbd\x9ctool\xe2\x96\x81"
                      "sep\xef\xbd\x9c>"),
                    q("\n```json\n"), q("\n```<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "end\xef\xbd\x9c>")};
        case ToolFormat::kFunctionary: return {"", q(">>>"), "", "", q("\n"), ""};
        case ToolFormat::kCommandR:
            return {q("<|START_ACTION|>[\n    "), q(",\n    "), q("\n]<|END_ACTION|>"),
                    q("{\"tool_call_id\": \"") + " [0-9]{1,3} " + q("\", \"tool_name\": \""), q("\", \"parameters\": "),
                    q("}")};
        case ToolFormat::kToolCallToken: return {q("<|tool_call|>["), q(", "), q("]"), json_b, json_m, q("}")};
        case ToolFormat::kFunctools: return {q("functools["), q(", "), q("]"), json_b, json_m, q("}")};
        case ToolFormat::kGenericJson: return {q("{\"tool_calls\": ["), q(", "), q("]}"), json_b, json_m, q("}")};
    }
    // The switch has no default, so a compiler can warn about an enumerator without a case. An
    // empty envelope would leave a bare name followed directly by its arguments.
    return {};
}

// What may come before the calls when they are required: the reasoning the family writes first.
std::string reasoning_rule(ToolFormat format, const std::string& output_prefix, bool think_tags) {
    // Reasoning text stops at the first "</": a closing tag can only be the end of the block.
    const std::string think = "think-text ::= ([^<] | \"<\" [^/])* \"</think>\" [ \\n]{0,3}\n";
    // The prompt has already opened the block, so the output starts inside it and the closing tag
    // is mandatory here, whatever the format. The think_tags case below makes the whole block
    // optional, opening tag included.
    if (output_prefix == "<think>") return "reasoning ::= think-text\n" + think;
    if (format == ToolFormat::kHarmony) {
        // The block ends by starting a new assistant message, which is where the call envelope's
        // optional channel or its " to=functions." carries on.
        return "reasoning ::= (" + q("<|channel|>analysis<|message|>") + " [^<]* " + q("<|end|><|start|>assistant") +
               ")?\n";
    }
    if (format == ToolFormat::kCommandR) {
        return "reasoning ::= (" + q("<|START_THINKING|>") + " [^<]* " + q("<|END_THINKING|>") + ")?\n";
    }
    if (think_tags) return "reasoning ::= (\"<think>\" think-text)?\n" + think;
    // Empty tells build_tool_grammar to leave the reasoning rule out of root altogether, as a
    // reference to an undefined rule would make the grammar invalid.
    return "";
}

// A run of these characters is what prefix_rule_names takes for one rule name.
bool is_rule_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Arguments of Qwen3-Coder's XML calls: one <parameter=...> block per property, strings written as text and
// other values as JSON under their own schema.
int xml_arguments(const Json& schema, const std::string& prefix, bool strict, const std::string& tool, std::string& out) {
    std::string body;
    std::string rules;
    if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object()) {
        std::vector<std::string> required;
        if (schema.contains("required") && schema["required"].is_array()) {
            for (const Json& name : schema["required"]) {
                // Entries that are not strings are skipped, since get<std::string>() would throw
                // on them.
                if (name.is_string()) required.push_back(name.get<std::string>());
            }
        }
        int index = 0;
        // ordered_json keeps the schema's own property order, and the sequence built here makes
        // the model write its parameters in that order.
        for (const auto& [name, sub] : schema["properties"].items()) {
            std::string value = "xml-text";
            // Only a plain string, or a property with no type at all, is free text. A string with
            // enum or const goes through the converter, so its value is written as quoted JSON; so
            // does a type given as a list, such as ["string", "null"].
            const bool text = sub.is_object() && (!sub.contains("type") || sub["type"] == "string") &&
                              !sub.contains("enum") && !sub.contains("const");
            if (!text) {
                int status = ZELKO_SUCCESS;
                // index counts text properties too, so it is the property's position: the second
                // property of the first tool gets "tool0-p1-", which no other property shares.
                const std::string sub_prefix = fmt::format("{}p{}-", prefix, index);
                const std::string gbnf = schema_to_gbnf(sub.dump(), status);
                // An empty grammar is the sign of refusal; status is not looked at.
                if (gbnf.empty()) {
                    if (strict) {
                        ZELKO_ERROR("llama_cpp: tool {}: its strict schema is refused", tool);
                        return ZELKO_ERROR_INVALID_INPUT;
                    }
                    ZELKO_WARN("llama_cpp: tool {}: parameter {} takes any JSON value, its schema is refused", tool, name);
                    rules += prefix_rule_names(kJsonGrammar, sub_prefix);
                    // The parameter may be any JSON value and not just an object, so the reference
                    // goes to the fallback grammar's value rule instead of its root.
                    value = sub_prefix + "value";
                } else {
                    rules += prefix_rule_names(gbnf, sub_prefix);
                    value = sub_prefix + "root";
                }
            }
            const bool needed = std::find(required.begin(), required.end(), name) != required.end();
            body += fmt::format(" ({} {} {}){}", q("<parameter=" + name + ">\n"), value, q("\n</parameter>\n"),
                                needed ? "" : "?");
            ++index;
        }
    } else {
        // Without declared properties, any number of parameters with word-like names is accepted,
        // including none.
        body = " (\"<parameter=\" [a-zA-Z0-9_]+ \">\\n\" xml-text \"\\n</parameter>\\n\")*";
    }
    // The rule must be called prefix + "root", the name build_tool_grammar refers to. An empty
    // properties object leaves body empty, and the "" literal then keeps the rule well formed
    // while matching no text.
    out = prefix + "root ::=" + (body.empty() ? std::string(" \"\"") : body) + "\n" + rules;
    return ZELKO_SUCCESS;
}

// Regular expression that switches a lazy grammar on. The text from its first capture group
// onwards is what the grammar is fed, so whatever must be parsed as a call has to lie inside the
// parentheses. Empty means that kAuto puts no constraint on this format.
std::string trigger_pattern(ToolFormat format) {
    switch (format) {
        // These two formats open with plain JSON, so the pattern is anchored: only an object at
        // the very start of the output, after optional whitespace, counts as a call, and JSON
        // quoted later in an answer does not.
        case ToolFormat::kLlama3: return "^\\s*(\\{\"name\"[\\s\\S]*)";
        case ToolFormat::kGenericJson: return "^\\s*(\\{\"tool_calls\"[\\s\\S]*)";
        case ToolFormat::kHarmony:
        case ToolFormat::kFunctionary: return "";
        default: break;
    }
    std::string escaped;
    for (const char c : tool_call_opening(format)) {
        // Characters with a meaning in a regular expression get a backslash, so that "[" in an
        // opening becomes "\[" and matches itself.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped.push_back('\\');
        escaped.push_back(c);
    }
    if (format == ToolFormat::kFunctools) escaped = "functools\\[";
    // The lazy [\s\S]*? skips ordinary text, newlines included, up to the first opening marker,
    // and the group then takes the marker and everything after it.
    return "[\\s\\S]*?(" + escaped + "[\\s\\S]*)";
}

}  // namespace

// Text {"name": " becomes "{\"name\": \"" with its outer quotes. Bytes outside the listed cases
// are copied unchanged, so UTF-8 markers such as DeepSeek's pass through whole.
std::string gbnf_literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

// A single pass that copies everything except rule names. With prefix "tool0-", the text root ::=
// "a" [b-c] item{2,3} becomes tool0-root ::= "a" [b-c] tool0-item{2,3}.
std::string prefix_rule_names(const std::string& gbnf, const std::string& prefix) {
    std::string out;
    out.reserve(gbnf.size() * 2);
    for (std::size_t i = 0; i < gbnf.size();) {
        const char c = gbnf[i];
        if (c == '"' || c == '[') {
            // A literal or a character class: copied as it stands, escapes included.
            const char end = c == '"' ? '"' : ']';
            // The scan steps over a backslash together with the character after it, so an escaped
            // quote or bracket does not end the literal.
            std::size_t j = i + 1;
            while (j < gbnf.size() && gbnf[j] != end) j += gbnf[j] == '\\' ? 2 : 1;
            // An unterminated literal, or a backslash as the last character, can leave j beyond
            // the end; the clamp keeps the copy and the next index within the text.
            j = std::min(j + 1, gbnf.size());
            out.append(gbnf, i, j - i);
            i = j;
        } else if (c == '{') {
            // Repetition counts are digits, which is_rule_char accepts, so {2,3} has to be copied
            // whole or its numbers would be prefixed as names.
            const std::size_t j = gbnf.find('}', i);
            const std::size_t stop = j == std::string::npos ? gbnf.size() : j + 1;
            out.append(gbnf, i, stop - i);
            i = stop;
        } else if (c == '#') {
            // Words in a comment are not rule names. The newline stays behind for the last branch
            // to copy.
            const std::size_t j = gbnf.find('\n', i);
            const std::size_t stop = j == std::string::npos ? gbnf.size() : j;
            out.append(gbnf, i, stop - i);
            i = stop;
        } else if (is_rule_char(c)) {
            std::size_t j = i;
            while (j < gbnf.size() && is_rule_char(gbnf[j])) ++j;
            out += prefix;
            out.append(gbnf, i, j - i);
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

int build_tool_grammar(ToolFormat format, const std::vector<ToolSpec>& tools, const ToolChoice& choice, bool parallel,
                       const std::string& output_prefix, bool think_tags, ToolGrammar& out) {
    // The result is filled only at the very end, so each early return, success or error, leaves it
    // empty, which means no constraint.
    out = ToolGrammar{};
    if (choice.mode == ToolChoice::Mode::kNone) return ZELKO_SUCCESS;
    std::vector<const ToolSpec*> chosen;
    for (const ToolSpec& tool : tools) {
        // The pointers refer to the caller's vector, which outlives this call. Only kNamed
        // filters; the other modes keep the tools in their given order.
        if (choice.mode != ToolChoice::Mode::kNamed || tool.name == choice.name) chosen.push_back(&tool);
    }
    if (chosen.empty()) {
        if (choice.mode == ToolChoice::Mode::kAuto) return ZELKO_SUCCESS;
        if (choice.mode == ToolChoice::Mode::kNamed) {
            ZELKO_ERROR("llama_cpp: tool_choice names the function {}, which is not among the tools", choice.name);
        } else {
            ZELKO_ERROR("llama_cpp: tool_choice \"required\" needs at least one tool");
        }
        return ZELKO_ERROR_INVALID_INPUT;
    }
    const bool lazy = choice.mode == ToolChoice::Mode::kAuto;
    // This comes before any schema is converted, so for a format without a trigger kAuto succeeds
    // without looking at the schemas, strict ones included.
    if (lazy && trigger_pattern(format).empty()) return ZELKO_SUCCESS;

    const Envelope envelope = envelope_of(format);
    std::string rules;
    std::string alternatives;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const ToolSpec& tool = *chosen[i];
        // The prefix is built from the position and not from the tool's name, which may hold
        // characters that a rule name cannot.
        const std::string prefix = fmt::format("tool{}-", i);
        Json schema = Json::object();
        if (!tool.parameters.empty()) {
            // With exceptions turned off, a parse failure comes back as a discarded value. The
            // parsed form serves the XML branch only; the other formats hand the schema text
            // itself to the converter.
            schema = Json::parse(tool.parameters, nullptr, false);
            if (schema.is_discarded()) schema = Json::object();
        }
        std::string arguments;
        if (format == ToolFormat::kQwen3Coder) {
            if (const int status = xml_arguments(schema, prefix, tool.strict, tool.name, arguments); status != ZELKO_SUCCESS) {
                return status;
            }
        } else {
            int status = ZELKO_SUCCESS;
            const std::string gbnf = tool.parameters.empty() ? std::string() : schema_to_gbnf(tool.parameters, status);
            if (!gbnf.empty()) {
                arguments = prefix_rule_names(gbnf, prefix);
            } else if (tool.strict) {
                ZELKO_ERROR("llama_cpp: tool {}: its strict schema is refused", tool.name);
                return ZELKO_ERROR_INVALID_INPUT;
            } else {
                // No schema at all is a normal request for any JSON object, so only a refused one
                // is worth a warning.
                if (!tool.parameters.empty()) {
                    ZELKO_WARN("llama_cpp: tool {}: arguments take any JSON object, its schema is refused", tool.name);
                }
                arguments = prefix_rule_names(kJsonGrammar, prefix);
            }
        }
        rules += arguments;
        // Name and arguments rule stay together in one alternative, so the model cannot pair one
        // tool's name with another's arguments. For kHermes the first reads "f" "\",
        // \"arguments\": " tool0-root.
        alternatives += fmt::format("{}{} {} {}root", i == 0 ? "" : " | ", gbnf_literal(tool.name), envelope.between, prefix);
    }
    const bool one = !parallel || envelope.single;
    // With parallel calls, kMistralNemo gives calls ::= "[TOOL_CALLS][" call (", " call)* "]". At
    // least one call is always demanded.
    std::string calls = "calls ::= " + envelope.open + " call" + (one ? "" : " (" + envelope.separator + " call)*") +
                        " " + envelope.close + "\n";
    std::string call = "call ::= " + envelope.before_name + " (" + alternatives + ") " + envelope.after + "\n";
    // Shared by the text parameters of all tools, so it is written once and without a prefix. It
    // takes one or more characters and stops at "<", where the closing tag begins.
    if (format == ToolFormat::kQwen3Coder) call += "xml-text ::= [^<]+\n";
    if (lazy) {
        // No reasoning rule is needed here: the output is free until the trigger matches, and the
        // grammar sees only the text from the opening marker on.
        out.gbnf = "root ::= calls\n" + calls + call + rules;
        out.trigger_patterns.push_back(trigger_pattern(format));
    } else {
        const std::string reasoning = reasoning_rule(format, output_prefix, think_tags);
        // The shared rules (root, reasoning, calls, call) cannot clash with a tool's own, which
        // all begin with "tool" and a number.
        out.gbnf = (reasoning.empty() ? "root ::= calls\n" : "root ::= reasoning calls\n" + reasoning) + calls + call + rules;
    }
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
