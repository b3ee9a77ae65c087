// template: prints the prompt a chat template makes of a chat, and nothing else, for people debugging a
// template (the model's own, or one given with --template).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "model_options.h"

namespace zelko::cli {

namespace {

// False means just that the file could not be opened; an empty file reads as an empty text and
// gives true.
bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

} // namespace

int run_template(const Argv& argv) {
    std::vector<OptionSpec> specs = model_option_specs();
    specs.push_back({"chat", 0, true, false, "FILE", "JSON file of chat messages [{\"role\", \"content\", ...}, ...]"});
    specs.push_back({"tools", 0, true, false, "FILE", "JSON file of the tools offered [{\"type\": \"function\", ...}]"});
    specs.push_back({"var", 0, true, true, "NAME=JSON", "a further template variable, e.g. enable_thinking=false"});
    specs.push_back({"no-generation-prompt", 0, false, false, "", "end after the last message, without the reply's opening"});
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv,
                       "zelko template -m MODEL [--template FILE] --chat MESSAGES.json [--tools TOOLS.json] "
                       "[--var NAME=JSON ...]",
                       "Prints exactly the prompt the chat template renders for the chat.", specs, args, code))
        return code;
    const Context context = apply_common(*args);
    ModelSettings model;
    // Begins as an empty object, so without --var the library gets "{}" and not "null".
    nlohmann::ordered_json vars = nlohmann::ordered_json::object();
    try {
        read_model_settings(*args, context, model);
        if (!args->has("chat")) throw UsageError{"--chat FILE is required"};
        for (const std::string& var : args->all("var")) {
            // Splits at the first "=", so the value may hold more of them: enable_thinking=false
            // gives the name enable_thinking and the JSON value false. An empty name is refused.
            const std::size_t eq = var.find('=');
            if (eq == std::string::npos || eq == 0) throw UsageError{"--var takes NAME=JSON, got '" + var + "'"};
            // With exceptions turned off, bad JSON comes back as a discarded value, which becomes
            // a usage error. A text value needs its JSON quotes, so tone="dry" must still have
            // them after the shell has read the line.
            auto value = nlohmann::ordered_json::parse(var.substr(eq + 1), nullptr, false);
            if (value.is_discarded()) throw UsageError{"--var " + var.substr(0, eq) + ": the value is not JSON"};
            // A name given twice keeps its last value.
            vars[var.substr(0, eq)] = std::move(value);
        }
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    std::string messages, tools;
    if (!read_text(*args->get("chat"), messages)) {
        std::fprintf(stderr, "zelko: cannot read %s\n", args->get("chat")->c_str());
        return kExitNotFound;
    }
    // Without --tools the text stays empty and is passed as null below.
    if (const auto path = args->get("tools"); path && !read_text(*path, tools)) {
        std::fprintf(stderr, "zelko: cannot read %s\n", path->c_str());
        return kExitNotFound;
    }

    Runtime runtime;
    if (runtime.status() != ZELKO_SUCCESS) return report_failure(runtime.status(), "zelko_init");
    // A bare handle, so it has to be destroyed by hand: a return added between its creation and
    // zelko_llm_destroy would leak it.
    zelko_LLM* llm = nullptr;
    {
        // The inner block ends the ticker once the load is over, before the prompt is written.
        LoadTicker ticker(context, model.model_path);
        if (const int status = zelko_llm_create(&model.create, &llm); status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_llm_create");
    }
    const std::string vars_text = vars.dump();
    zelko_LlmRenderChatInput in{};
    in.messages_json = messages.c_str();
    in.tools_json = tools.empty() ? nullptr : tools.c_str();
    in.vars_json = vars_text.c_str();
    in.add_generation_prompt = !args->has("no-generation-prompt");
    zelko_LlmRenderChatOutput out{};
    const int status = zelko_llm_render_chat(llm, &in, &out);
    if (status == ZELKO_SUCCESS) {
        // Written byte for byte with no newline added, so the output can be compared with an
        // expected prompt.
        std::fwrite(out.prompt, 1, std::strlen(out.prompt), stdout);
        std::fflush(stdout);
    }
    zelko_free(out.prompt);
    zelko_llm_destroy(llm);
    return status == ZELKO_SUCCESS ? kExitOk : report_failure(status, "zelko_llm_render_chat");
}

} // namespace zelko::cli
