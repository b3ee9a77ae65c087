// /v1/chat/completions and /v1/completions: one generation on a pooled handle, answered whole or
// streamed as server-sent events.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

#include "model_options.h"
#include "serve.h"
#include "sse.h"

namespace zelko::cli::serve {

namespace {

// A request's sampling as the runtime takes it.
void fill_settings(const SamplingRequest& sampling, bool tools, const ServerOptions& options, SamplingSettings& settings) {
    settings.stops = sampling.stop;
    settings.sampler.temperature = sampling.temperature;
    settings.sampler.top_p = sampling.top_p;
    settings.sampler.presence_penalty = sampling.presence_penalty;
    settings.sampler.frequency_penalty = sampling.frequency_penalty;
    settings.sampler.seed = sampling.seed;
    settings.sampler.json_mode = sampling.json_mode;
    settings.json_schema = sampling.json_schema;
    // The server's grammar gives way to a request's own format or tools: the sampler takes one constraint.
    if (!sampling.json_mode && sampling.json_schema.empty() && !tools) settings.grammar = options.grammar;
    settings.config.max_tokens = sampling.max_tokens.value_or(options.default_max_tokens);
    settings.link();
}

// Images of one request, decoded from their data: URLs into a private folder that goes away with them.
class MediaFiles {
public:
    MediaFiles() = default;
    MediaFiles(const MediaFiles&) = delete;
    MediaFiles& operator=(const MediaFiles&) = delete;
    ~MediaFiles() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    void add(const std::string& url, const std::string& param) {
        const auto comma = url.find(',');
        if (comma == std::string::npos || url.compare(0, 5, "data:") != 0 ||
            url.substr(0, comma).find(";base64") == std::string::npos)
            throw ApiError{400, "Images must be data: URLs with base64 content.", "invalid_request_error", param,
                           "invalid_value"};
        std::string bytes;
        if (!base64_decode(url.substr(comma + 1), bytes) || bytes.empty())
            throw ApiError{400, "The image's base64 content does not decode.", "invalid_request_error", param,
                           "invalid_value"};
        if (folder_.empty()) make_folder();
        const auto path = folder_ / ("image-" + std::to_string(paths_.size()));
        std::ofstream file(path, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file.flush()) throw ApiError{500, "Cannot store the request's image.", "server_error", "", ""};
        paths_.push_back(path.string());
    }
    const std::vector<std::string>& paths() const { return paths_; }

private:
    void make_folder() {
        namespace fs = std::filesystem;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / new_id("zelko-serve-");
            std::error_code error;
            if (fs::create_directory(candidate, error)) {
                fs::permissions(candidate, fs::perms::owner_all, error);
                folder_ = candidate;
                return;
            }
        }
        throw ApiError{500, "Cannot make a folder for the request's images.", "server_error", "", ""};
    }

    std::filesystem::path folder_;
    std::vector<std::string> paths_;
};

// Holds the result of zelko_llm_generate or zelko_llm_chat and frees its texts.
struct Output {
    zelko_LlmGenerateOutput out{};
    zelko_LlmChatOutput chat{};
    bool chat_call = false;
    ~Output() {
        zelko_free(out.text);
        zelko_free(chat.generation.text);
        zelko_free(chat.content);
        zelko_free(chat.reasoning);
        zelko_free(chat.tool_calls);
    }
    const zelko_LlmGenerateOutput& generation() const { return chat_call ? chat.generation : out; }
    const char* stop_reason() const { return chat_call ? chat.stop_reason : out.stop_reason; }
};

// One request's generation job, whichever endpoint it came from.
struct Job {
    bool chat = false;
    std::string model;
    std::string id;
    int64_t created = 0;
    std::vector<ChatMessage> messages;  // chat: rendered on the leased handle
    ChatTools tools;                    // what the runtime's chat call is given
    bool vision = false;                // runs on the vision handle

    // A text chat goes through the runtime's chat call, which keeps the messages' text from ever becoming
    // control tokens and reads reasoning and calls back; completions and vision chats are prompts.
    bool via_chat_call() const { return chat && !vision; }
    MediaFiles media;
    std::string prompt;
    std::vector<int32_t> tokens;
    SamplingRequest sampling;

    json chunk_base() const {
        return json{{"id", id},
                    {"object", chat ? "chat.completion.chunk" : "text_completion"},
                    {"created", created},
                    {"model", model}};
    }
    json chunk(const std::string& piece, bool first) const {
        return chat ? delta_chunk(json{{"content", piece}}, first) : text_chunk(piece);
    }
    // A chat chunk; the first of a stream names the role.
    json delta_chunk(json delta, bool first) const {
        if (!first) return choice_chunk("delta", std::move(delta));
        json named{{"role", "assistant"}};
        named.update(delta);
        return choice_chunk("delta", std::move(named));
    }
    json text_chunk(const std::string& piece) const { return choice_chunk("text", piece); }
    json choice_chunk(const char* field, json value) const {
        json body = chunk_base();
        json choice{{"index", 0}};
        choice[field] = std::move(value);
        choice["logprobs"] = nullptr;
        choice["finish_reason"] = nullptr;
        body["choices"] = json::array({choice});
        if (sampling.include_usage) body["usage"] = nullptr;
        return body;
    }
    json final_chunk(const char* finish) const {
        json body = chunk_base();
        json choice{{"index", 0}};
        if (chat)
            choice["delta"] = json::object();
        else
            choice["text"] = "";
        choice["logprobs"] = nullptr;
        choice["finish_reason"] = finish;
        body["choices"] = json::array({choice});
        if (sampling.include_usage) body["usage"] = nullptr;
        return body;
    }
    json usage_chunk(const Output& output) const {
        const zelko_LlmGenerateOutput& out = output.generation();
        json body = chunk_base();
        body["choices"] = json::array();
        body["usage"] = usage_json(out.prompt_tokens, out.generated_tokens);
        return body;
    }
    json whole(const Output& output) const {
        const zelko_LlmGenerateOutput& out = output.generation();
        const std::string text = out.text ? out.text : "";
        json choice{{"index", 0}};
        if (output.chat_call)
            choice["message"] = tool_chat_message(output.chat.content ? output.chat.content : "",
                                                  output.chat.reasoning ? output.chat.reasoning : "",
                                                  output.chat.tool_calls ? output.chat.tool_calls : "");
        else if (chat)
            choice["message"] = json{{"role", "assistant"}, {"content", text}, {"refusal", nullptr}};
        else
            choice["text"] = text;
        choice["logprobs"] = nullptr;
        choice["finish_reason"] = finish_reason(output.stop_reason());
        return json{{"id", id},
                    {"object", chat ? "chat.completion" : "text_completion"},
                    {"created", created},
                    {"model", model},
                    {"choices", json::array({choice})},
                    {"usage", usage_json(out.prompt_tokens, out.generated_tokens)}};
    }
};

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The handle a job runs on: the text handle, or the vision handle.
struct Target {
    zelko_LLM* llm = nullptr;
    zelko_VLM* vlm = nullptr;
};

void render_vision_prompt(Job& job, zelko_VLM* handle) {
    std::vector<std::vector<zelko_VlmContentPart>> parts(job.messages.size());
    std::vector<zelko_VlmMessage> records;
    for (std::size_t i = 0; i < job.messages.size(); ++i) {
        const ChatMessage& message = job.messages[i];
        if (!message.content.empty()) parts[i].push_back({"text", message.content.c_str()});
        for (std::size_t k = 0; k < message.image_urls.size(); ++k) parts[i].push_back({"image_url", nullptr});
        records.push_back({message.role.c_str(), parts[i].data(), static_cast<int64_t>(parts[i].size())});
    }
    zelko_VlmApplyChatTemplateInput in{};
    in.messages = records.data();
    in.message_count = static_cast<int32_t>(records.size());
    zelko_VlmApplyChatTemplateOutput out{};
    const int status = zelko_vlm_apply_chat_template(handle, &in, &out);
    if (status != ZELKO_SUCCESS) {
        zelko_free(out.prompt);
        throw status_error(status);
    }
    job.prompt = out.prompt ? out.prompt : "";
    zelko_free(out.prompt);
}

// Renders the chat messages through the model's template on the handle the job runs on.
void render_prompt(Job& job, Target target) {
    if (!job.chat) return;
    if (target.vlm != nullptr) return render_vision_prompt(job, target.vlm);
    zelko_LLM* handle = target.llm;
    std::vector<zelko_LlmMessage> records;
    for (const auto& message : job.messages) records.push_back({message.role.c_str(), message.content.c_str()});
    zelko_LlmApplyChatTemplateInput in{};
    in.messages = records.data();
    in.message_count = static_cast<int32_t>(records.size());
    in.add_generation_prompt = true;
    zelko_LlmApplyChatTemplateOutput out{};
    const int status = zelko_llm_apply_chat_template(handle, &in, &out);
    if (status != ZELKO_SUCCESS) {
        zelko_free(out.prompt);
        throw status_error(status);
    }
    job.prompt = out.prompt ? out.prompt : "";
    zelko_free(out.prompt);
}

// The prompt as the text handle reads it, counted before anything is decoded: a prompt that leaves no room
// for one generated token is the client's fault (400), where the back-end would drop its middle to fit.
void count_prompt(Job& job, zelko_LLM* handle, int32_t context_length) {
    if (job.tokens.empty()) {
        const zelko_LlmTokenizeInput in{job.prompt.c_str(), true, true};
        zelko_LlmTokenizeOutput out{};
        const int status = zelko_llm_tokenize(handle, &in, &out);
        if (status != ZELKO_SUCCESS) {
            zelko_free(out.tokens);
            throw status_error(status);
        }
        job.tokens.assign(out.tokens, out.tokens + out.count);
        zelko_free(out.tokens);
        job.prompt.clear();  // generated from the ids: the text is read once
    }
    check_context_length(context_length, static_cast<int64_t>(job.tokens.size()), job.chat ? "messages" : "prompt");
}

// A chat with tools: the runtime renders it, checks its length, and reads the calls back. Its events go
// to `on_event`, empty ones too while the prompt is evaluated or a call is held back.
int chat_call(const Job& job, zelko_LLM* handle, const SamplingSettings& settings, zelko_ChatEventCallback on_event,
              void* user_data, Output& output) {
    const std::string messages = dump(job.tools.messages);
    zelko_LlmChatInput in{};
    in.messages = messages.c_str();
    in.tools = job.tools.tools.c_str();
    in.tool_choice = job.tools.tool_choice.c_str();
    in.template_variables = job.tools.template_variables.c_str();
    in.config = &settings.config;
    in.on_event = on_event;
    in.user_data = user_data;
    in.single_tool_call = job.tools.single_tool_call;
    output.chat_call = true;
    take_logged_error();
    return zelko_llm_chat(handle, &in, &output.chat);
}

// The runtime's answer to a chat call; the context-length refusal names the messages, as the count does.
ApiError chat_error(int status) {
    ApiError error = status_error(status);
    // The plug-in's reason (the prompt's and the context's sizes, a template's complaint) is its last ERROR
    // line, which the runtime also makes the call's last-error text; the runtime's own refusals stay out.
    const std::string detail = zelko_last_error_message();
    const std::string logged = take_logged_error();
    if (!logged.empty() && (detail.empty() || detail.ends_with(logged))) error.message += ": " + logged;
    if (error.code == "context_length_exceeded") {
        error.param = "messages";
        // The same answer as for a prompt the server counted itself, from the plug-in's two numbers.
        long long prompt = 0, context = 0;
        const std::size_t at = logged.find("the prompt has ");
        if (at != std::string::npos &&
            std::sscanf(logged.c_str() + at, "the prompt has %lld tokens, the context holds %lld", &prompt, &context) == 2) {
            try {
                check_context_length(context, prompt, "messages");
            } catch (const ApiError& counted) {
                return counted;
            }
        }
    }
    return error;
}

int generate(const Job& job, Target target, const ServerOptions& options, zelko_TokenCallback callback,
             zelko_ChatEventCallback on_event, void* user_data, Output& output) {
    SamplingSettings settings;
    fill_settings(job.sampling, job.tools.used, options, settings);
    if (job.via_chat_call()) return chat_call(job, target.llm, settings, on_event, user_data, output);
    if (target.vlm != nullptr) {
        std::vector<const char*> images;
        for (const auto& path : job.media.paths()) images.push_back(path.c_str());
        settings.config.image_paths = images.empty() ? nullptr : images.data();
        settings.config.image_count = static_cast<int32_t>(images.size());
        zelko_VlmGenerateInput in{job.prompt.c_str(), &settings.config, callback, user_data};
        return zelko_vlm_generate(target.vlm, &in, &output.out);
    }
    zelko_LLM* handle = target.llm;
    zelko_LlmGenerateInput in{};
    if (job.tokens.empty()) {
        in.prompt = job.prompt.c_str();
    } else {
        in.tokens = job.tokens.data();
        in.token_count = static_cast<int32_t>(job.tokens.size());
    }
    in.config = &settings.config;
    in.on_token = callback;
    in.user_data = user_data;
    return zelko_llm_generate(handle, &in, &output.out);
}

// Events of a stream, from the generating thread to the thread that writes the response.
struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> events;
    bool done = false;
    bool error = false;  // failed before the first event: answered with a status instead
    ApiError failure;
    std::atomic<bool> cancelled{false};  // the client is gone
    bool finished = false;               // the generating job has returned

    void wait_finished() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished; });
    }

    void push(std::string event) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
};

struct StreamState {
    const Job* job;
    Channel* channel;
    const std::atomic<bool>* stopping;
    const httplib::Request* request;
    bool first = true;
};

bool stream_goes_on(const StreamState& state) {
    return !state.channel->cancelled && !state.stopping->load() && !state.request->is_connection_closed();
}

void push_delta(StreamState& state, json delta) {
    state.channel->push(sse_event(dump(state.job->delta_chunk(std::move(delta), state.first))));
    state.first = false;
}

// An empty piece comes between chunks of a long prompt: only a chance to stop.
bool on_stream_token(const char* piece, void* user_data) {
    auto* state = static_cast<StreamState*>(user_data);
    if (!stream_goes_on(*state)) return false;
    if (*piece == '\0') return true;
    state->channel->push(sse_event(dump(state->job->chunk(piece, state->first))));
    state->first = false;
    return true;
}

// Content and reasoning as deltas of their own fields; a call as its head, then its arguments.
bool on_stream_chat_event(int32_t kind, const char* text, void* user_data) {
    auto* state = static_cast<StreamState*>(user_data);
    if (!stream_goes_on(*state)) return false;
    if (*text == '\0') return true;
    if (kind == ZELKO_CHAT_EVENT_TOOL_CALL) {
        for (json& delta : tool_call_deltas(text)) push_delta(*state, std::move(delta));
    } else {
        push_delta(*state, json{{kind == ZELKO_CHAT_EVENT_REASONING ? "reasoning_content" : "content", text}});
    }
    return true;
}

void stream_worker(Channel* channel, const std::shared_ptr<Job>& job, AdmissionPass& pass, Target target,
                   ServerState* state, const httplib::Request* request) {
    StreamState stream{job.get(), channel, &state->stopping, request};
    Output output;
    int status = ZELKO_SUCCESS;
    ApiError failure;
    try {
        if (target.vlm != nullptr) render_prompt(*job, target);
        status = generate(*job, target, state->options, on_stream_token, on_stream_chat_event, &stream, output);
        if (status != ZELKO_SUCCESS) failure = job->via_chat_call() ? chat_error(status) : status_error(status);
    } catch (const ApiError& error) {
        status = ZELKO_ERROR_UNKNOWN;
        failure = error;
    }
    pass.release();
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (status != ZELKO_SUCCESS && stream.first) {
        channel->error = true;
        channel->failure = failure;
    } else if (status != ZELKO_SUCCESS) {
        channel->events.push_back(sse_event(dump(error_body(failure))));
    } else {
        if (stream.first) channel->events.push_back(sse_event(dump(job->chunk("", true))));
        channel->events.push_back(sse_event(dump(job->final_chunk(finish_reason(output.stop_reason())))));
        if (job->sampling.include_usage) channel->events.push_back(sse_event(dump(job->usage_chunk(output))));
        channel->events.push_back(sse_done());
    }
    channel->done = true;
    channel->changed.notify_all();
}

void answer_streamed(const httplib::Request& request, httplib::Response& response, ServerState& state,
                     std::shared_ptr<Job> job, AdmissionPass pass, Target target, CallThreads& threads) {
    auto channel = std::make_shared<Channel>();
    // The request outlives the job: the stream's end (or its failure below) waits for the job first.
    auto held = std::make_shared<AdmissionPass>(std::move(pass));
    threads.post([channel, job, held, target, state = &state, request = &request] {
        stream_worker(channel.get(), job, *held, target, state, request);
        std::lock_guard<std::mutex> lock(channel->mutex);
        channel->finished = true;
        channel->changed.notify_all();
    });
    {
        // The status line goes out with the first event: wait for it, so that a request the runtime
        // refuses (a prompt longer than the context, say) still gets its proper status.
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->changed.wait(lock, [&] { return !channel->events.empty() || channel->done; });
        if (channel->error) {
            lock.unlock();
            channel->wait_finished();
            send_error(response, channel->failure);
            return;
        }
    }
    response.set_header("Cache-Control", "no-cache");
    log_later();
    response.set_chunked_content_provider(
        "text/event-stream",
        [channel](std::size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lock(channel->mutex);
            channel->changed.wait(lock, [&] { return !channel->events.empty() || channel->done; });
            while (!channel->events.empty()) {
                const std::string event = std::move(channel->events.front());
                channel->events.pop_front();
                lock.unlock();
                if (!sink.is_writable() || !sink.write(event.data(), event.size())) {
                    channel->cancelled = true;
                    return false;
                }
                lock.lock();
            }
            if (channel->done) sink.done();
            return true;
        },
        [channel, method = request.method, path = request.path, start = request_start()](bool) {
            channel->cancelled = true;
            channel->wait_finished();
            log_request(method, path, 200, start);
        });
}

struct WholeState {
    const httplib::Request* request;
    const std::atomic<bool>* stopping;
};

// Also asked with an empty piece between chunks of a long prompt.
bool on_whole_token(const char*, void* user_data) {
    const auto* state = static_cast<WholeState*>(user_data);
    return !state->stopping->load() && !state->request->is_connection_closed();
}

bool on_whole_chat_event(int32_t, const char*, void* user_data) { return on_whole_token("", user_data); }

void run(const httplib::Request& request, httplib::Response& response, ServerState& state, std::shared_ptr<Job> job) {
    job->id = new_id(job->chat ? "chatcmpl-" : "cmpl-");
    job->created = unix_now();
    for (const int32_t token : job->tokens)
        if (token >= state.vocab_size)
            throw ApiError{400, "Invalid 'prompt': token id " + std::to_string(token) + " is outside the vocabulary.",
                           "invalid_request_error", "prompt", "invalid_value"};
    const bool vision = job->vision;
    AdmissionPass pass = admit(vision ? *state.vision.gate : *state.llm.gate, request, response);
    const Target target = vision ? Target{nullptr, state.vision.handle.get()} : Target{state.llm.handle.get(), nullptr};
    CallThreads& threads = vision ? *state.vision.threads : *state.llm.threads;
    // Runtime failures become answers on the calling thread: the last-error text is per thread.
    // The chat call renders and counts its prompt itself.
    if (!vision && !job->via_chat_call()) threads.run([&] {
        render_prompt(*job, target);
        // Counting a long prompt takes a while: not for a client that has left.
        if (request.is_connection_closed()) throw client_gone();
        count_prompt(*job, target.llm, state.context_length);
    });
    if (job->sampling.stream) return answer_streamed(request, response, state, job, std::move(pass), target, threads);
    WholeState whole{&request, &state.stopping};
    Output output;
    threads.run([&] {
        if (vision) render_prompt(*job, target);
        const int status = generate(*job, target, state.options, on_whole_token, on_whole_chat_event, &whole, output);
        if (status != ZELKO_SUCCESS) throw job->via_chat_call() ? chat_error(status) : status_error(status);
    });
    pass.release();
    send_json(response, 200, job->whole(output));
}

}  // namespace

void handle_chat(const httplib::Request& request, httplib::Response& response, ServerState& state) {
    ChatRequest parsed = parse_chat_request(parse_body(request.body));
    check_model(state.llm, parsed.model);
    auto job = std::make_shared<Job>();
    job->chat = true;
    job->model = parsed.model;
    job->sampling = std::move(parsed.sampling);
    for (std::size_t i = 0; i < parsed.messages.size(); ++i) {
        const std::string param = "messages[" + std::to_string(i) + "].content";
        if (!parsed.messages[i].image_urls.empty() && !state.vision)
            throw ApiError{400, "This server has no vision projector loaded (start it with --mmproj) and cannot read images.",
                           "invalid_request_error", param, "unsupported_parameter"};
        for (const auto& url : parsed.messages[i].image_urls) job->media.add(url, param);
    }
    job->vision = !job->media.paths().empty();
    job->messages = std::move(parsed.messages);
    job->tools = std::move(parsed.tools);
    run(request, response, state, job);
}

void handle_completions(const httplib::Request& request, httplib::Response& response, ServerState& state) {
    CompletionRequest parsed = parse_completion_request(parse_body(request.body));
    check_model(state.llm, parsed.model);
    auto job = std::make_shared<Job>();
    job->model = parsed.model;
    job->prompt = std::move(parsed.prompt);
    job->tokens = std::move(parsed.prompt_tokens);
    job->sampling = std::move(parsed.sampling);
    run(request, response, state, job);
}

}  // namespace zelko::cli::serve
