// generate and chat: text generation on one LLM handle.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "model_handles.h"
#include "model_options.h"
#include "system.h"

namespace zelko::cli {

namespace {

using nlohmann::ordered_json;

// One turn of a conversation. The role is copied into the JSON list as it stands; the code here
// writes "system", "user" and "assistant".
struct Message {
    std::string role, content;
};

// The ticker lives just for the length of the load and is gone before the caller prints or
// streams. On success `llm` holds the handle; the raw status is returned so that the caller can
// report it under the name of the library call.
int create_llm(const Context& context, const ModelSettings& settings, LlmModel& llm) {
    LoadTicker ticker(context, settings.model_path);
    return zelko_llm_create(&settings.create, llm.out());
}

// Streams to stdout (unless --json) and stops on Ctrl-C.
struct StreamTarget {
    bool print = true;
};

bool stream_piece(const char* piece, void* user_data) {
    if (static_cast<StreamTarget*>(user_data)->print) {
        std::fputs(piece, stdout);
        std::fflush(stdout);
    }
    // Tested even when printing is off, so Ctrl-C also stops a --json run. False asks the library
    // to stop.
    return !interrupt_requested();
}

// What --json prints of a generation: its text, why it stopped and its figures.
ordered_json generation_figures(const zelko_LlmGenerateOutput& out, const char* stop_reason) {
    // The text and the stop reason may be null and are then written as empty strings, so the keys
    // are present either way. The stop reason is a parameter because a chat reports its own beside
    // the generation's. Microseconds become milliseconds: 250000 gives 250.0.
    return ordered_json{{"text", out.text ? out.text : ""},
                        {"stop_reason", stop_reason ? stop_reason : ""},
                        {"prompt_tokens", out.prompt_tokens},
                        {"generated_tokens", out.generated_tokens},
                        {"prompt_tokens_per_second", out.prompt_tokens_per_second},
                        {"decode_tokens_per_second", out.decode_tokens_per_second},
                        {"time_to_first_token_ms", static_cast<double>(out.time_to_first_token_us) / 1000.0}};
}

// Runs one generation; `text` receives the generated text. Figures go to stderr.
int generate_once(const Context& context, zelko_LLM* llm, const std::string& prompt, const SamplingSettings& sampling,
                  std::string& text, ordered_json* figures) {
    // The callback gets a pointer to this local, so it must not be used after zelko_llm_generate
    // returns.
    StreamTarget target{!context.json};
    zelko_LlmGenerateInput in{};
    in.prompt = prompt.c_str();
    in.config = &sampling.config;
    in.on_token = stream_piece;
    in.user_data = &target;
    zelko_LlmGenerateOutput out{};
    const int status = zelko_llm_generate(llm, &in, &out);
    if (status == ZELKO_SUCCESS) {
        // Copied here because out.text is freed below on success and failure alike. `text` and
        // `figures` stay untouched when the call fails.
        text = out.text ? out.text : "";
        print_generation_figures(context, out);
        if (figures) *figures = generation_figures(out, out.stop_reason);
    }
    zelko_free(out.text);
    return status;
}

bool read_chat_file(const std::string& path, std::vector<Message>& messages, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    try {
        const auto document = nlohmann::json::parse(file);
        // Accepts both {"messages": [...]} and a bare array; the bare array is the form that /save
        // writes in run_chat.
        const auto& list = document.is_object() && document.contains("messages") ? document["messages"] : document;
        if (!list.is_array()) throw std::runtime_error("expected an array of {role, content} messages");
        // A missing role becomes "user" and a missing content an empty string. An item that is no
        // object, or a role or content that is no string, makes value() throw, which ends in the
        // catch below. Messages read before the bad item stay in `messages`, so a caller must drop
        // them on false.
        for (const auto& item : list)
            messages.push_back({item.value("role", "user"), item.value("content", "")});
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    return true;
}

// The whole text of `path`, or false with `error` set.
bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream content;
    // An empty file counts as read: the insertion copies nothing and sets the fail bit of
    // `content`, but str() still gives "" and the result is true.
    content << file.rdbuf();
    text = content.str();
    return true;
}

// Content streams to stdout; each call is printed as a line "tool_call ID NAME ARGUMENTS" when it is whole.
bool print_chat_event(int32_t kind, const char* text, void* user_data) {
    // Reasoning text is kept off the terminal, but the interrupt test at the end still runs for
    // it, so Ctrl-C works while the model is still reasoning.
    if (static_cast<StreamTarget*>(user_data)->print && kind != ZELKO_CHAT_EVENT_REASONING) {
        if (kind == ZELKO_CHAT_EVENT_TOOL_CALL) {
            // For this kind the text is one JSON object. Its "arguments" is itself JSON held in a
            // string, so it is printed as it stands, without another dump that would add quotes
            // and escapes.
            const auto call = nlohmann::json::parse(text);
            std::printf("\ntool_call %s %s %s\n", call["id"].get<std::string>().c_str(),
                        call["name"].get<std::string>().c_str(), call["arguments"].get<std::string>().c_str());
        } else {
            std::fputs(text, stdout);
        }
        std::fflush(stdout);
    }
    return !interrupt_requested();
}

// One chat call on the whole conversation, without tools: the content streams to stdout and `answer`
// receives it; `figures` gets the same fields as a generation's. The messages go to the plug-in as data,
// so their text is never read as the template's control tokens.
int chat_once(const Context& context, zelko_LLM* llm, const std::vector<Message>& messages,
              const SamplingSettings& sampling, std::string& answer, ordered_json* figures) {
    ordered_json list = ordered_json::array();
    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    const std::string messages_text = json_text(list, false);  // a model's invalid UTF-8 becomes U+FFFD
    StreamTarget target{!context.json};
    zelko_LlmChatInput in{};
    in.messages = messages_text.c_str();
    in.config = &sampling.config;
    in.on_event = print_chat_event;
    in.user_data = &target;
    zelko_LlmChatOutput out{};
    const int status = zelko_llm_chat(llm, &in, &out);
    if (status == ZELKO_SUCCESS) {
        const zelko_LlmGenerateOutput& generation = out.generation;
        // Only the content goes into the answer, so run_chat does not put the reasoning back into
        // the history.
        answer = out.content ? out.content : "";
        print_generation_figures(context, generation);
        if (figures) *figures = generation_figures(generation, out.stop_reason);
    }
    // Reached on success and failure. `generation` refers into `out`, so nothing may read its text
    // from here on; the answer and the figures hold copies by now.
    zelko_free(out.generation.text);
    zelko_free(out.content);
    zelko_free(out.reasoning);
    zelko_free(out.tool_calls);
    return status;
}

// generate --chat F --tools T: one chat call whose tool calls are read back from the model's output.
int chat_with_tools(const Context& context, zelko_LLM* llm, const std::string& messages, const std::string& tools,
                    const std::string& tool_choice, const SamplingSettings& sampling) {
    StreamTarget target{!context.json};
    zelko_LlmChatInput in{};
    in.messages = messages.c_str();
    in.tools = tools.c_str();
    in.tool_choice = tool_choice.empty() ? nullptr : tool_choice.c_str();
    in.config = &sampling.config;
    in.on_event = print_chat_event;
    in.user_data = &target;
    zelko_LlmChatOutput out{};
    const int status = zelko_llm_chat(llm, &in, &out);
    if (status == ZELKO_SUCCESS) {
        print_generation_figures(context, out.generation);
        if (context.json) {
            ordered_json calls = ordered_json::array();
            // "arguments" arrives as a string and is parsed, so the output nests it as a value:
            // "{\"city\": \"Oslo\"}" is printed as {"city": "Oslo"}, not as an escaped string.
            for (const auto& call : ordered_json::parse(out.tool_calls)) {
                calls.push_back({{"id", call["id"]}, {"name", call["name"]},
                                 {"arguments", ordered_json::parse(call["arguments"].get<std::string>())}});
            }
            std::cout << json_text(ordered_json{{"content", out.content},
                                                {"reasoning", out.reasoning},
                                                {"tool_calls", calls},
                                                {"stop_reason", out.stop_reason},
                                                {"text", out.generation.text ? out.generation.text : ""},
                                                {"prompt_tokens", out.generation.prompt_tokens},
                                                {"generated_tokens", out.generation.generated_tokens}},
                                   true)
                      << "\n";
        } else if (out.tool_call_count == 0) {
            // Ends the line of streamed content. When calls were made, print_chat_event has
            // already printed a newline after each.
            std::fputs("\n", stdout);
        }
    }
    zelko_free(out.generation.text);
    zelko_free(out.content);
    zelko_free(out.reasoning);
    zelko_free(out.tool_calls);
    return status;
}

std::vector<OptionSpec> generation_specs() {
    std::vector<OptionSpec> specs = model_option_specs();
    for (auto& spec : sampling_option_specs()) specs.push_back(spec);
    return specs;
}

}  // namespace

// Options are checked and input files read before the runtime starts, so a mistake there costs no
// model load. Then one of three routes runs: chat_with_tools, which prints its own result, or
// chat_once or generate_once, whose figures are printed at the end with --json.
int run_generate(const Argv& argv) {
    std::vector<OptionSpec> specs = generation_specs();
    specs.push_back({"prompt", 'p', true, false, "TEXT", "prompt text"});
    specs.push_back({"chat", 0, true, false, "FILE", "JSON file of chat messages [{\"role\", \"content\"}...]"});
    specs.push_back({"tools", 0, true, false, "FILE", "with --chat: JSON file of tools [{\"type\": \"function\", ...}]; prints the calls"});
    specs.push_back({"tool-choice", 0, true, false, "CHOICE", "with --tools: auto, none, required or a function name"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko generate -m MODEL (-p TEXT | --chat FILE.json) [options]",
                       "Streams generated text to standard output; figures go to standard error.", specs, args, code))
        return code;
    const Context context = apply_common(*args);
    ModelSettings model;
    SamplingSettings sampling;
    try {
        read_model_settings(*args, context, model);
        read_sampling_settings(*args, sampling);
        // The two flags are equal when both or neither were given, so this one test rejects both
        // cases.
        if (args->has("prompt") == args->has("chat")) throw UsageError{"give exactly one of -p TEXT or --chat FILE"};
        if (args->has("tools") && !args->has("chat")) throw UsageError{"--tools goes with --chat FILE"};
        if (args->has("tool-choice") && !args->has("tools")) throw UsageError{"--tool-choice goes with --tools FILE"};
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    std::string messages_text, tools_text;
    if (const auto tools = args->get("tools")) {
        std::string error;
        if (!read_whole_file(*args->get("chat"), messages_text, error) || !read_whole_file(*tools, tools_text, error)) {
            std::fprintf(stderr, "zelko: %s\n", error.c_str());
            return kExitNotFound;
        }
    }
    std::vector<Message> messages;
    // The route without tools parses the file into messages instead, so a file that is not valid
    // JSON is refused here, before the model loads. It ends with the same exit code as a missing
    // file.
    if (const auto chat = args->get("chat"); chat && tools_text.empty()) {
        std::string error;
        if (!read_chat_file(*chat, messages, error)) {
            std::fprintf(stderr, "zelko: %s\n", error.c_str());
            return kExitNotFound;
        }
    }

    // Declared before `llm` so that it is destroyed after it, whichever return is taken.
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    LlmModel llm;
    if (const int status = create_llm(context, model, llm); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_llm_create");
    if (!tools_text.empty()) {
        install_interrupt_handler();
        const int status = chat_with_tools(context, llm.get(), messages_text, tools_text,
                                           args->get("tool-choice").value_or(""), sampling);
        if (status != ZELKO_SUCCESS) return report_failure(status, "zelko_llm_chat");
        return interrupt_requested() ? kExitInterrupted : kExitOk;
    }
    // Installed after the load, so until here Ctrl-C has whatever effect it had before.
    install_interrupt_handler();
    std::string text;
    ordered_json figures;
    if (args->has("chat")) {
        const int status = chat_once(context, llm.get(), messages, sampling, text, &figures);
        if (status != ZELKO_SUCCESS) return report_failure(status, "zelko_llm_chat");
    } else {
        const int status = generate_once(context, llm.get(), args->get("prompt").value_or(""), sampling, text, &figures);
        if (status != ZELKO_SUCCESS) return report_failure(status, "zelko_llm_generate");
    }
    if (context.json) std::cout << json_text(figures, true) << "\n";
    // A generation stopped by Ctrl-C can come back as a success with partial text, so the flag,
    // not the status, decides the exit code.
    return interrupt_requested() ? kExitInterrupted : kExitOk;
}

// Reads lines until end of input or /quit. `messages` holds the conversation here and the handle
// holds its cache; /reset, /save and /load deal with the two together. A failed call is reported
// and the loop goes on.
int run_chat(const Argv& argv) {
    std::vector<OptionSpec> specs = generation_specs();
    specs.push_back({"system", 0, true, false, "TEXT", "system message that opens the conversation"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko chat -m MODEL [options]",
                       "An interactive conversation on one model handle: the cached prompt prefix is reused turn\n"
                       "after turn. Commands: /reset, /save FILE, /load FILE, /stats, /quit. Ctrl-C stops the\n"
                       "current answer.",
                       specs, args, code))
        return code;
    const Context context = apply_common(*args);
    ModelSettings model;
    SamplingSettings sampling;
    try {
        read_model_settings(*args, context, model);
        read_sampling_settings(*args, sampling);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    LlmModel llm;
    if (const int status = create_llm(context, model, llm); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_llm_create");
    install_interrupt_handler();

    // Kept apart from `messages` so that /reset can return to it: with --system it holds one
    // message, else none.
    std::vector<Message> opening;
    if (const auto system = args->get("system")) opening.push_back({"system", *system});
    std::vector<Message> messages = opening;
    const bool interactive = context.stdout_tty && !context.json;
    std::string line;
    while (true) {
        if (interactive) {
            std::fputs("\n> ", stdout);
            std::fflush(stdout);
        }
        if (!std::getline(std::cin, line)) break;
        if (line.empty()) continue;
        if (line == "/quit" || line == "/exit") break;
        if (line == "/reset") {
            if (const int status = zelko_llm_reset(llm.get()); status != ZELKO_SUCCESS)
                report_failure(status, "zelko_llm_reset");
            messages = opening;
            std::fputs(context.json ? "{\"event\": \"reset\"}\n" : "(conversation reset)\n", stdout);
            continue;
        }
        if (line.rfind("/save ", 0) == 0 || line.rfind("/load ", 0) == 0) {
            // Only the two prefixes tested above get here, so the second character tells them
            // apart. Both are six characters long: "/save talk.kv" gives the path "talk.kv" and
            // the transcript "talk.kv.messages.json".
            const bool save = line[1] == 's';
            const std::string path = line.substr(6);
            const std::string transcript = path + ".messages.json";
            int status;
            if (save) {
                zelko_KvCacheSaveInput in{path.c_str()};
                status = zelko_llm_save_kv_cache(llm.get(), &in, nullptr);
                // The messages go into a file beside the cache, because chat_once sends the whole
                // list each turn and needs it after a /load. It is written only once the cache is
                // saved.
                if (status == ZELKO_SUCCESS) {
                    ordered_json list = ordered_json::array();
                    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
                    std::ofstream(transcript) << json_text(list, true) << "\n";
                }
            } else {
                zelko_KvCacheLoadInput in{path.c_str()};
                status = zelko_llm_load_kv_cache(llm.get(), &in, nullptr);
                if (status == ZELKO_SUCCESS) {
                    // Read into a separate list, because read_chat_file may leave some messages
                    // behind when it fails. In that case the conversation starts over from
                    // `opening`, not from half a transcript.
                    std::vector<Message> restored;
                    std::string error;
                    messages = read_chat_file(transcript, restored, error) ? restored : opening;
                }
            }
            if (status != ZELKO_SUCCESS) {
                report_failure(status, save ? "zelko_llm_save_kv_cache" : "zelko_llm_load_kv_cache");
            } else if (context.json) {
                std::cout << json_text(ordered_json{{"event", save ? "saved" : "loaded"}, {"path", path}}, false) << "\n";
            } else {
                std::cout << (save ? "(saved to " : "(loaded from ") << path << ")\n";
            }
            continue;
        }
        if (line == "/stats") {
            zelko_LlmRuntimeStats stats{};
            if (const int status = zelko_llm_get_runtime_stats(llm.get(), &stats); status != ZELKO_SUCCESS) {
                report_failure(status, "zelko_llm_get_runtime_stats");
                continue;
            }
            const ordered_json figures{{"model_bytes", stats.model_bytes},
                                       {"state_bytes", stats.state_bytes},
                                       {"resident_bytes", stats.resident_bytes},
                                       {"device", stats.device_label ? stats.device_label : ""},
                                       {"messages", messages.size()}};
            std::cout << json_text(figures, !context.json) << "\n";
            continue;
        }
        // Added before the call because chat_once sends the list as it stands, new question
        // included.
        messages.push_back({"user", line});
        std::string answer;
        // Forgets a Ctrl-C pressed while waiting at the prompt; otherwise the first event would
        // ask to stop this answer at once.
        clear_interrupt();
        ordered_json figures;
        const int status = chat_once(context, llm.get(), messages, sampling, answer, &figures);
        if (status != ZELKO_SUCCESS) {
            // Takes the unanswered question back out, so that the next turn does not send two user
            // messages in a row and the line can be typed again.
            messages.pop_back();
            report_failure(status, "zelko_llm_chat");
            continue;
        }
        if (interrupt_requested() && !context.json) std::fputs("\n(stopped)\n", stderr);
        clear_interrupt();
        // An answer stopped by Ctrl-C is kept too, as far as it got, so the next turn builds on
        // what the user saw.
        messages.push_back({"assistant", answer});
        if (context.json) std::cout << json_text(figures, false) << "\n";
        std::fflush(stdout);
    }
    return kExitOk;
}

}  // namespace zelko::cli
