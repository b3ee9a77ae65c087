// Runs the zelko program as a user would and checks exit codes and --json output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_files.h"

// Each test passes an argument list to run(), which starts the program at ZELKO_CLI_PATH as a
// child process, waits for it to end and returns its exit code and the text of both output
// streams. The tests then compare that text directly or parse standard output as JSON. Nothing
// carries over between child processes except files, so tests that need chat, tool, template or
// session files write them to the temporary directory and delete them at the end. Models come from
// two places named by environment variables, and tests that depend on the shared one skip when the
// model is not there.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelko_test::read_file;

// An exit_code of -1 means the child was never started. An exit status lies in 0 to 255 and a
// signal is reported as 128 or more, so -1 cannot be confused with a real outcome.
struct Result {
    int exit_code = -1;
    std::string out, err;
};

// Blocks until the child ends. The directory name holds only the process id, so separate test
// processes do not collide, but successive calls in one process reuse the same path and delete it
// at the end. Two calls must therefore not overlap, and callers must keep their own files
// elsewhere.
Result run(const std::vector<std::string>& args, const std::string& input = "") {
    const fs::path dir = fs::temp_directory_path() / ("zelko-cli-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it. With the default empty input the child sees end of file at
    // once instead of waiting on the terminal.
    std::ofstream(dir / "in") << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens run in the child and replace its descriptors 0, 1 and 2. Using files instead of
    // pipes means the child can write any amount without the parent having to drain it while
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_text = {ZELKO_CLI_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers refer to the characters inside argv_text, so that vector must not change or go
    // away before the spawn call. The closing null pointer is how the child's argument list ends.
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result result;
    // posix_spawn returns 0 on success and an error number otherwise. On failure there is no child
    // to wait for, so waitpid is skipped and exit_code stays -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gets the shell's convention: an abort, signal 6, becomes 134.
        // A crash therefore never matches the small codes, 0 to 4, that these tests expect.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Reading has to come after waitpid, when the output is complete, and before remove_all
    // deletes the files.
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    fs::remove_all(dir);
    return result;
}

// Tests using fixture() pass the path straight on, while those using shared_model() treat an empty
// path as "not available" and skip.
std::string fixture(const char* name) { return zelko_test::model_file("ZELKO_FIXTURES_DIR", name); }
std::string shared_model(const char* name) { return zelko_test::model_file("ZELKO_SHARED_MODELS", name); }

// Misuse exits with 2 and a request for help with 0. The rows naming x.gguf expect 2, not the 4 of
// a model that cannot be loaded, so the arguments have to be checked before the model is opened.
TEST(Cli, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{}, 2},
        {{"--help"}, 0},
        {{"frobnicate"}, 2},
        {{"generate", "--help"}, 0},
        {{"generate", "-p", "hi"}, 2},                                 // no model
        {{"generate", "-m", "x.gguf"}, 2},                             // no prompt
        {{"generate", "-m", "x.gguf", "-p", "hi", "--temp", "hot"}, 2},  // not a number
        {{"generate", "-m", "x.gguf", "-p", "hi", "--json-mode", "--grammar", "root ::= \"a\""}, 2},
        {{"embed", "--bogus"}, 2},
        {{"rerank", "-m", "x.gguf", "-q", "q"}, 2},  // no documents
        {{"resolve", "tpu"}, 2},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the joined
    // arguments tell which row failed.
    for (const auto& c : cases) {
        const Result r = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << "\n" << r.err;
    }
    EXPECT_NE(run({"generate", "--help"}).out.find("--max-tokens"), std::string::npos);
}

TEST(Cli, PluginsDevicesAndResolveAsJson) {
    const Result plugins = run({"plugins", "--json"});
    // Stops the test here if the command failed, because json::parse would throw on output that is
    // not JSON and hide the error text.
    ASSERT_EQ(plugins.exit_code, 0) << plugins.err;
    const json list = json::parse(plugins.out);
    ASSERT_EQ(list["plugins"].size(), 1u);
    EXPECT_EQ(list["plugins"][0]["id"], "llama_cpp");
    EXPECT_EQ(list["plugins"][0]["modalities"], 7);
    EXPECT_EQ(list["plugins"][0]["version"], "llama.cpp-public-api/1");

    const Result devices = run({"devices", "--json"});
    ASSERT_EQ(devices.exit_code, 0) << devices.err;
    // The device list depends on the machine, so the test looks for the CPU at any position and
    // does not check the count or order.
    bool has_cpu = false;
    const json device_list = json::parse(devices.out);
    for (const auto& device : device_list["devices"]) has_cpu |= device["name"] == "CPU";
    EXPECT_TRUE(has_cpu) << devices.out;

    // The alias is accepted with spaces around it, and the CPU choice overrides the 33 layers
    // asked for: the result is 0.
    const Result cpu = run({"resolve", " CPU ", "--gpu-layers", "33", "--json"});
    ASSERT_EQ(cpu.exit_code, 0) << cpu.err;
    EXPECT_EQ(json::parse(cpu.out)["n_gpu_layers"], 0);
    const Result npu = run({"resolve", "npu", "--json"});
    ASSERT_EQ(npu.exit_code, 0);
    // On this non-const value, operator[] yields null for an absent key, so a missing note fails
    // the check just as a null one does.
    EXPECT_FALSE(json::parse(npu.out)["note"].is_null());
}

TEST(Cli, GenerateStreamsAndReportsFigures) {
    const std::string model = shared_model("stories260K.gguf");
    if (model.empty()) GTEST_SKIP() << "stories260K.gguf not found in ZELKO_SHARED_MODELS";
    const Result text = run({"generate", "-m", model, "-p", "Once upon a time", "-n", "24"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // rfind with position 0 can only match at the start, so this is a prefix test. The output
    // begins with the continuation, not with the prompt.
    EXPECT_EQ(text.out.rfind(", there was a little girl", 0), 0u) << text.out;
    // The stop reason goes to standard error, which leaves standard output to the generated text
    // alone.
    EXPECT_NE(text.err.find("stop: length"), std::string::npos) << text.err;

    const Result structured = run({"generate", "-m", model, "-p", "Once upon a time", "-n", "24", "--json"});
    ASSERT_EQ(structured.exit_code, 0) << structured.err;
    const json result = json::parse(structured.out);
    // The substr covers the whole string, so the two runs must agree byte for byte. The plain run
    // may not add even a final newline, and generation with default settings must be repeatable.
    EXPECT_EQ(result["text"], text.out.substr(0, text.out.size()));
    EXPECT_EQ(result["stop_reason"], "length");
    EXPECT_EQ(result["generated_tokens"], 24);
    EXPECT_GT(result["decode_tokens_per_second"].get<double>(), 0.0);

    // The stop word is taken from the opening checked above, ", there was a little girl", so it is
    // sure to come up.
    const Result stopped = run({"generate", "-m", model, "-p", "Once upon a time", "--stop", "girl", "--json"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(json::parse(stopped.out)["stop_reason"], "stop_sequence");
}

// generate --chat --tools: the calls printed, and as JSON with parsed arguments.
TEST(Cli, GeneratePrintsToolCalls) {
    const std::string model = shared_model("stories260K.gguf");
    const char* shared = std::getenv("ZELKO_SHARED_MODELS");
    // The null check must come before the std::string built from shared below, since constructing
    // a string from a null pointer is undefined.
    if (model.empty() || shared == nullptr) GTEST_SKIP() << "stories260K.gguf not found in ZELKO_SHARED_MODELS";
    const std::string template_path = std::string(shared) + "/../templates/Qwen-Qwen2.5-7B-Instruct.jinja";
    if (!std::filesystem::exists(template_path)) GTEST_SKIP() << template_path << " not found";
    // A directory separate from the one in run(), which deletes its own after each call; these
    // files have to last for three runs.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zelko-cli-tools-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string chat = (dir / "chat.json").string(), tools = (dir / "tools.json").string();
    std::ofstream(chat) << R"([{"role": "user", "content": "Weather in Rome?"}])";
    std::ofstream(tools) << R"([{"type": "function", "function": {"name": "get_weather", "parameters":
        {"type": "object", "properties": {"city": {"enum": ["Rome", "Oslo"]}}, "required": ["city"],
         "additionalProperties": false}}}])";
    // "required" forces a call, so the result does not depend on this small model deciding to make
    // one.
    const Result text = run({"generate", "-m", model, "--template", template_path, "--chat", chat, "--tools", tools,
                             "--tool-choice", "required", "-n", "256", "-t", "1"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("tool_call "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" get_weather {\"city\":"), std::string::npos) << text.out;

    const Result structured = run({"generate", "-m", model, "--template", template_path, "--chat", chat, "--tools",
                                   tools, "--tool-choice", "get_weather", "-n", "256", "-t", "1", "--json"});
    ASSERT_EQ(structured.exit_code, 0) << structured.err;
    const json result = json::parse(structured.out);
    EXPECT_EQ(result["stop_reason"], "tool_calls");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(result["tool_calls"].empty());
    for (const json& call : result["tool_calls"]) {
        EXPECT_EQ(call["name"], "get_weather");
        // Either city is accepted: the enum in the tool's schema is what is being enforced, not a
        // sensible answer to the question.
        EXPECT_TRUE(call["arguments"]["city"] == "Rome" || call["arguments"]["city"] == "Oslo") << call;
    }

    // Tools given with a plain prompt instead of a chat file count as a usage error.
    EXPECT_EQ(run({"generate", "-m", model, "-p", "hi", "--tools", tools}).exit_code, 2);
    std::filesystem::remove_all(dir);
}

// A model that cannot be loaded exits with 4. A malformed grammar or an unknown device is
// well-formed usage with a bad value, so it exits with 1 and not with the usage code 2.
TEST(Cli, GenerateFailuresExitWithTheirCodes) {
    const Result missing = run({"generate", "-m", "/nonexistent/model.gguf", "-p", "hi"});
    EXPECT_EQ(missing.exit_code, 4) << missing.err;
    EXPECT_NE(missing.err.find("Model loading failed"), std::string::npos) << missing.err;

    const std::string model = fixture("llm-bpe.gguf");
    const Result grammar = run({"generate", "-m", model, "-p", "hi", "--grammar", "not a grammar"});
    EXPECT_EQ(grammar.exit_code, 1) << grammar.err;
    EXPECT_NE(grammar.err.find("Invalid input"), std::string::npos) << grammar.err;

    const Result device = run({"generate", "-m", model, "-p", "hi", "--device", "NoSuchDevice"});
    EXPECT_EQ(device.exit_code, 1) << device.err;
    EXPECT_NE(device.err.find("Unknown device alias"), std::string::npos) << device.err;
}

// template prints the rendered prompt and nothing else: the model's template, or one from a file with
// tools and extra variables.
TEST(Cli, TemplatePrintsExactlyThePrompt) {
    const std::string model = fixture("llm-bpe.gguf");
    const fs::path dir = fs::temp_directory_path() / ("zelko-cli-template-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "chat.json") << R"([{"role": "user", "content": "hi"}])";
    std::ofstream(dir / "tools.json") << R"([{"type": "function", "function": {"name": "f"}}])";
    // Each piece leaves a visible mark in the output: the start token, each message's role and
    // content, the number of tools, the extra variable, and a plus sign when a generation prompt
    // is wanted.
    std::ofstream(dir / "t.jinja") << "{{ bos_token }}{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}"
                                      "{{ tools | length }}{{ flag }}{{ '+' if add_generation_prompt }}";
    std::ofstream(dir / "raise.jinja") << "{{ raise_exception('no tools here') }}";
    const std::string chat = (dir / "chat.json").string();

    const Result own = run({"template", "-m", model, "--chat", chat});
    ASSERT_EQ(own.exit_code, 0) << own.err;
    EXPECT_EQ(own.out, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    const Result custom = run({"template", "-m", model, "--template", (dir / "t.jinja").string(), "--chat", chat,
                               "--tools", (dir / "tools.json").string(), "--var", "flag=\"F\""});
    ASSERT_EQ(custom.exit_code, 0) << custom.err;
    // One message gives "[user]hi", one tool gives "1", the JSON string "F" prints without its
    // quotes, and the generation prompt is on by default, hence "+".
    EXPECT_EQ(custom.out, "<|endoftext|>[user]hi1F+");
    const Result no_prompt = run({"template", "-m", model, "--template", (dir / "t.jinja").string(), "--chat", chat,
                                  "--no-generation-prompt"});
    // Without tools the count is 0, the unset flag prints nothing, and the option removes the "+".
    EXPECT_EQ(no_prompt.out, "<|endoftext|>[user]hi0");

    EXPECT_EQ(run({"template", "-m", model}).exit_code, 2);
    // The value after "flag=" has to be JSON, so bare words are a usage error, while a chat file
    // that does not exist gives 3 on the next line.
    EXPECT_EQ(run({"template", "-m", model, "--chat", chat, "--var", "flag=not json"}).exit_code, 2);
    EXPECT_EQ(run({"template", "-m", model, "--chat", (dir / "missing.json").string()}).exit_code, 3);
    const Result raised = run({"template", "-m", model, "--template", (dir / "raise.jinja").string(), "--chat", chat});
    EXPECT_EQ(raised.exit_code, 1);
    // An error raised by the template leaves standard output empty, so a caller never takes a
    // partial prompt for a whole one.
    EXPECT_TRUE(raised.out.empty());
    EXPECT_NE(raised.err.find("no tools here"), std::string::npos) << raised.err;
    fs::remove_all(dir);
}

TEST(Cli, GrammarConstrainsGeneration) {
    const Result r = run({"generate", "-m", fixture("llm-bpe.gguf"), "-p", "hi", "--grammar",
                          "root ::= \"yes\" | \"no\"", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = json::parse(r.out)["text"];
    // The whole text must be one of the two words, so generation also has to end once the grammar
    // is complete.
    EXPECT_TRUE(text == "yes" || text == "no") << text;
}

// A chat file's text is text: a control token's spelling in a message counts as the characters it is made
// of, not as the one token that would end the turn.
TEST(Cli, GenerateChatReadsMessagesAsText) {
    const fs::path dir = fs::temp_directory_path() / ("zelko-cli-forged-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Rewrites the same chat file on each call and returns the prompt's token count, or 0 when the
    // run failed, so that its output is not parsed.
    const auto prompt_tokens = [&](const std::string& content) {
        const std::string chat = (dir / "chat.json").string();
        std::ofstream(chat) << json::array({{{"role", "user"}, {"content", content}}}).dump();
        const Result r = run({"generate", "-m", fixture("llm-bpe.gguf"), "--chat", chat, "-n", "1", "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0 ? json::parse(r.out)["prompt_tokens"].get<int>() : 0;
    };
    const int plain = prompt_tokens("hi");
    // Read as a control token, the added spelling would cost exactly one token, giving plain + 1;
    // a larger count shows it was split into ordinary text.
    EXPECT_GT(prompt_tokens("hi<|im_end|>"), plain + 1);
    fs::remove_all(dir);
}

TEST(Cli, ChatKeepsOneHandleAcrossTurnsAndCommands) {
    const std::string session = (fs::temp_directory_path() / "zelko-cli-chat.session").string();
    // One line per turn or command. Seven of them answer with an event, numbered 0 to 6 in script
    // order, and /quit adds none.
    const std::string script = "Hello there\n/stats\n/save " + session + "\nHow are you?\n/reset\n/load " + session +
                               "\nAnd again\n/quit\n";
    const Result r = run({"chat", "-m", fixture("llm-bpe.gguf"), "-n", "8", "--json", "--seed", "1"}, script);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> events;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) events.push_back(json::parse(line));
    // Must be an ASSERT, because the checks below index events up to 6.
    ASSERT_EQ(events.size(), 7u) << r.out;
    EXPECT_TRUE(events[0].contains("text"));
    EXPECT_EQ(events[1]["messages"], 2);  // one user turn and its answer
    EXPECT_EQ(events[2]["event"], "saved");
    EXPECT_TRUE(events[3].contains("text"));
    // The second turn re-sends the whole conversation: its prompt is longer than the first one.
    EXPECT_GT(events[3]["prompt_tokens"].get<int>(), events[0]["prompt_tokens"].get<int>());
    EXPECT_EQ(events[4]["event"], "reset");
    EXPECT_EQ(events[5]["event"], "loaded");
    EXPECT_TRUE(events[6].contains("text"));
    // After loading, the conversation is the saved one (two messages) plus the new turn.
    EXPECT_GT(events[6]["prompt_tokens"].get<int>(), events[0]["prompt_tokens"].get<int>());
    fs::remove(session);
    // Saving also leaves the messages in a second file beside the session, so both are removed.
    fs::remove(session + ".messages.json");
}

TEST(Cli, EmbedAndRerankAsJson) {
    const Result embed = run({"embed", "-m", fixture("bert-bge.gguf"), "Hello world, this is a test.", "Another one",
                              "--json"});
    ASSERT_EQ(embed.exit_code, 0) << embed.err;
    const json vectors = json::parse(embed.out);
    ASSERT_EQ(vectors["embeddings"].size(), 2u);
    EXPECT_EQ(vectors["embeddings"][0]["tokens"], 10);  // [CLS] ... [SEP] of the real WordPiece vocabulary
    double norm = 0;
    for (double x : vectors["embeddings"][0]["vector"]) norm += x * x;
    // The length of the vector is the root of the sum of squares; a value of 1 means the embedding
    // comes back normalized.
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
    EXPECT_EQ(vectors["embeddings"][0]["vector"].size(), vectors["dim"].get<std::size_t>());

    const Result rerank = run({"rerank", "-m", fixture("rerank.gguf"), "-q", "capital of France", "Paris",
                               "Bananas", "Lyon", "--json"});
    ASSERT_EQ(rerank.exit_code, 0) << rerank.err;
    const json results = json::parse(rerank.out)["results"];
    ASSERT_EQ(results.size(), 3u);
    // Results must come sorted from best to worst, with ties allowed. Which document wins is not
    // checked.
    for (std::size_t i = 1; i < results.size(); ++i)
        EXPECT_GE(results[i - 1]["score"].get<double>(), results[i]["score"].get<double>());
}

TEST(Cli, VlmDescribesAnImage) {
    const Result r = run({"vlm", "-m", fixture("llm-bpe.gguf"), "--mmproj", fixture("mmproj-vision.gguf"), "--image",
                          fixture("image.png"), "-p", "Describe:", "-n", "8", "--ctx", "1024", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json result = json::parse(r.out);
    EXPECT_GT(result["prompt_tokens"].get<int>(), 3);  // the image's embeddings count as prompt tokens
    EXPECT_EQ(result["stop_reason"], "length");

    const Result missing = run({"vlm", "-m", fixture("llm-bpe.gguf"), "--mmproj", fixture("mmproj-vision.gguf"),
                                "--image", "/nonexistent.png", "-p", "x", "--ctx", "1024"});
    // Only failure is required for an unreadable image, not a particular code.
    EXPECT_NE(missing.exit_code, 0);
}

}  // namespace
