// serve: the OpenAI-compatible HTTP server. Flags, loading the models, and a clean stop on SIGINT/SIGTERM.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>

#include "commands.h"
#include "model_options.h"
#include "http_transport.h"
#include "serve.h"
#include "system.h"

namespace zelko::cli {

namespace {

using serve::ServerState;

// Read by the thread that stops the server: a sig_atomic_t is safe only within the interrupted thread. A
// lock-free atomic may be written from a signal handler.
std::atomic<int> g_stop_signal{0};
// Where an atomic int needed a lock, a handler that interrupted the lock's holder would wait on it
// forever, so such a platform fails at build time.
static_assert(std::atomic<int>::is_always_lock_free);

// Only stores the number. The watcher thread in serve_until_stopped polls it and does the real
// work, since closing gates and stopping the server is not something a signal handler may do.
void on_stop_signal(int signal_number) { g_stop_signal.store(signal_number); }

// Splits at the last '/': "models/a.gguf" gives "a.gguf", and a path without a slash comes back
// whole. The result serves as a model id, so files of the same name in different directories get
// the same id.
std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<OptionSpec> serve_specs() {
    std::vector<OptionSpec> specs = model_option_specs();
    // The defaults quoted in these help texts are plain text. The values in force come from
    // ServerOptions and read_server_options, so a changed default has to be changed here as well.
    const std::vector<OptionSpec> own = {
        {"alias", 0, true, false, "NAME", "model id that requests use (default: the model's file name)"},
        {"embedding-model", 0, true, false, "FILE", "embedding model for /v1/embeddings"},
        {"rerank-model", 0, true, false, "FILE", "reranking model for /v1/rerank"},
        {"mmproj", 0, true, false, "FILE", "vision projector: chat messages may then carry images"},
        {"host", 0, true, false, "ADDR", "address to listen on (default 127.0.0.1)"},
        {"port", 0, true, false, "N", "port to listen on (default 8080; 0 picks a free one)"},
        {"parallel", 0, true, false, "N", "requests that generate at once, each with the full --ctx (default 1)"},
        {"queue", 0, true, false, "N", "requests that may wait for a handle before 503 (default 16)"},
        {"api-key", 0, true, false, "KEY", "require 'Authorization: Bearer KEY' (visible in the process list)"},
        {"api-key-file", 0, true, false, "FILE", "read the API key from the first line of FILE"},
        {"max-body", 0, true, false, "BYTES", "largest request body accepted (default 16777216)"},
        {"max-connections", 0, true, false, "N", "open connections at most; a new one closes the longest idle (default 512)"},
        {"max-tokens", 'n', true, false, "N", "tokens generated when a request sets no limit (default 512)"},
        {"grammar-file", 0, true, false, "FILE", "GBNF grammar for every answer whose request sets no response_format"},
        {"no-webui", 0, false, false, "", "do not serve the chat page at /"},
    };
    specs.insert(specs.end(), own.begin(), own.end());
    return specs;
}

// A flag that is absent mostly leaves the value that options already holds. A bad value throws
// UsageError, which run_serve reports before any model is loaded; options may be half filled by
// then and must not be used.
void read_server_options(const Args& args, serve::ServerOptions& options) {
    options.host = args.get("host").value_or(options.host);
    options.port = args.get_int("port").value_or(options.port);
    options.parallel = args.get_int("parallel").value_or(options.parallel);
    // Kept as a signed int until its sign has been checked below: cast to size_t first, -1 would
    // turn into an enormous queue.
    const int queue = args.get_int("queue").value_or(static_cast<int>(options.max_waiting));
    const int connections = args.get_int("max-connections").value_or(static_cast<int>(options.max_connections));
    if (connections < 1 || connections > 65536) throw UsageError{"--max-connections must be between 1 and 65536"};
    options.max_connections = static_cast<std::size_t>(connections);
    const auto body = args.get("max-body");
    // 0 stands for a flag that was not given, and a given 0 reads the same, so only negative
    // numbers are refused below.
    options.default_max_tokens = args.get_int("max-tokens").value_or(0);
    if (options.port < 0 || options.port > 65535) throw UsageError{"--port must be between 0 and 65535"};
    if (options.parallel < 1 || options.parallel > 64) throw UsageError{"--parallel must be between 1 and 64"};
    if (queue < 0) throw UsageError{"--queue must not be negative"};
    if (options.default_max_tokens < 0) throw UsageError{"--max-tokens must not be negative"};
    options.max_waiting = static_cast<std::size_t>(queue);
    if (body) {
        try {
            std::size_t used = 0;
            // used receives the number of characters parsed. For "16M" stoull returns 16 with used
            // at 2 of 3 characters, so the text is refused instead of being read as 16 bytes. Text
            // without digits and numbers too large make stoull throw, and every case ends in the
            // one message below.
            const unsigned long long bytes = std::stoull(*body, &used);
            if (used != body->size() || bytes < 1024) throw std::invalid_argument("small");
            options.body_limit = static_cast<std::size_t>(bytes);
        } catch (const std::exception&) {
            throw UsageError{"--max-body must be a number of bytes, at least 1024"};
        }
    }
    if (args.has("api-key") && args.has("api-key-file")) throw UsageError{"give --api-key or --api-key-file, not both"};
    options.api_key = args.get("api-key").value_or("");
    if (const auto file = args.get("api-key-file")) {
        std::ifstream in(*file);
        // getline fails on a file with no content at all. A file whose first line is blank passes
        // here with an empty key and is caught by the check further down.
        if (!in || !std::getline(in, options.api_key)) throw UsageError{"cannot read the API key from " + *file};
        // getline drops the newline but keeps the '\r' of a CRLF file. Keys are compared byte for
        // byte, so a leftover '\r' or trailing space would make every client's key wrong. Leading
        // spaces stay part of the key.
        while (!options.api_key.empty() && (options.api_key.back() == '\r' || options.api_key.back() == ' '))
            options.api_key.pop_back();
    }
    // An empty key turns authentication off in the pre-routing handler. Someone who passed a key
    // flag asked for the opposite, so an empty result stops the start instead of opening the
    // server.
    if ((args.has("api-key") || args.has("api-key-file")) && options.api_key.empty())
        throw UsageError{"the API key must not be empty"};
    if (const auto file = args.get("grammar-file")) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) throw UsageError{"cannot read the grammar from " + *file};
        options.grammar.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (options.grammar.empty()) throw UsageError{"the grammar file " + *file + " is empty"};
    }
    // Decides two things in install_routes: whether the page's routes exist, and whether its paths
    // can be fetched without the API key.
    options.webui = !args.has("no-webui");
}

// Used for both the embedding and the reranking model. Returns the library's status, not an exit
// code, so callers compare it with ZELKO_SUCCESS and pass it to report_failure. The input struct
// only borrows the path and plugin strings, which outlive the call.
int create_embedding(const Context& context, const std::string& path, EmbeddingModel& model) {
    zelko_EmbeddingCreateInput create{};
    create.model_path = path.c_str();
    create.plugin_id = context.plugin.c_str();
    create.normalize = true;
    LoadTicker ticker(context, path);
    return zelko_embedding_create(&create, model.out());
}

// Several requests at once share one handle, one sequence each: the context holds N times the length
// that every request is promised (--ctx, else the model's trained length). Returns an exit code.
int open_text_handle(const Context& context, const ModelSettings& model, int parallel, LlmModel& handle,
                     std::int32_t& per_request_context) {
    // Works on a copy, because the vision model is later created from the same settings and must
    // get the length of one request, not the multiplied one.
    zelko_LlmCreateInput create = model.create;
    // 0 means that no length was set, in which case the trained length is read from the model
    // file. 64 bits leave room for the multiplication below, so the limit can be checked on the
    // true product.
    std::int64_t per_request = create.n_ctx;
    if (per_request == 0) {
        const std::unique_ptr<Vocabulary> vocabulary = Vocabulary::load(model.model_path);
        if (!vocabulary) return kExitBadModel;
        per_request = vocabulary->trained_context();
    }
    per_request_context = static_cast<std::int32_t>(std::clamp<std::int64_t>(per_request, 0, INT32_MAX));
    if (parallel > 1) {
        // With --ctx 8192 and --parallel 4 the handle gets n_ctx 32768 and n_seq_max 4, while
        // per_request_context stays 8192. At 64 requests the largest length that passes is
        // 33554431, as one more token makes the product 2147483648, just over the int32 limit.
        // With a single request n_ctx is passed on as it was set, even when it is 0.
        const std::int64_t total = per_request * parallel;
        if (per_request <= 0) {
            std::fprintf(stderr, "zelko: %s does not give its trained context length; give --ctx\n",
                         model.model_path.c_str());
            return kExitUsage;
        }
        if (total > std::numeric_limits<std::int32_t>::max()) {
            std::fprintf(stderr, "zelko: a context of %lld tokens for each of %d requests is too large\n",
                         static_cast<long long>(per_request), parallel);
            return kExitUsage;
        }
        create.n_ctx = static_cast<std::int32_t>(total);
        create.n_seq_max = parallel;
    }
    LoadTicker ticker(context, model.model_path);
    if (const int status = zelko_llm_create(&create, handle.out()); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_llm_create");
    return kExitOk;
}

int serve_until_stopped(const Context& context, const Args& args, const ModelSettings& model,
                        const serve::ServerOptions& options) {
    // Declared after zelko_init and gone before zelko_deinit: the state owns every model handle.
    ServerState state;
    // Every early return below destroys state and with it the models loaded so far, so failure
    // paths need no cleanup of their own.
    state.options = options;
    state.created = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Each model's gate gets a line of this length for itself; the models do not share one queue.
    const std::size_t waiting = state.options.max_waiting;
    if (const int code = open_text_handle(context, model, state.options.parallel, state.llm.handle,
                                          state.context_length);
        code != kExitOk)
        return code;
    zelko_LlmModelInfo info{};
    if (const int status = zelko_llm_get_model_info(state.llm.handle.get(), &info); status != ZELKO_SUCCESS)
        return report_failure(status, "zelko_llm_get_model_info");
    state.vocab_size = info.vocab_size;
    state.llm.id = args.get("alias").value_or(file_name(model.model_path));
    state.llm.path = model.model_path;
    // The handle places each call on a sequence of its own by the tokens it shares with what each holds.
    state.llm.serve(static_cast<std::size_t>(state.options.parallel), waiting);

    if (const auto projector = args.get("mmproj")) {
        // Starts from the settings as read, so the context is that of one request. Images are
        // served one at a time, whatever --parallel says.
        zelko_VlmCreateInput create = model.create;
        create.mmproj_path = projector->c_str();
        LoadTicker ticker(context, *projector);
        if (const int status = zelko_vlm_create(&create, state.vision.handle.out()); status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_vlm_create");
        zelko_VlmCapabilities capabilities{};
        if (const int status = zelko_vlm_get_capabilities(state.vision.handle.get(), &capabilities);
            status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_vlm_get_capabilities");
        // Known only once the projector is loaded. Refusing here keeps model_list from announcing
        // "vision" for a projector that cannot see.
        if (!capabilities.supports_vision) {
            std::fprintf(stderr, "zelko: %s has no vision encoder\n", projector->c_str());
            return kExitBadModel;
        }
        // Requests name one model whether or not they carry images, so both handles answer to the
        // same id. That is also why the name check below leaves vision out.
        state.vision.id = state.llm.id;
        state.vision.path = *projector;
        state.vision.serve(1, waiting);
    }
    if (const auto path = args.get("embedding-model")) {
        if (const int status = create_embedding(context, *path, state.embedder.handle); status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_embedding_create");
        // Loaded beside the handle to learn the model's trained length. The reranker below gets no
        // vocabulary of its own.
        state.embedding_vocabulary = Vocabulary::load(*path);
        if (!state.embedding_vocabulary) return kExitBadModel;
        state.embedding_context = state.embedding_vocabulary->trained_context();
        state.embedder.id = file_name(*path);
        state.embedder.path = *path;
        state.embedder.serve(1, waiting);
    }
    if (const auto path = args.get("rerank-model")) {
        if (const int status = create_embedding(context, *path, state.reranker.handle); status != ZELKO_SUCCESS)
            return report_failure(status, "zelko_embedding_create");
        state.reranker.id = file_name(*path);
        state.reranker.path = *path;
        state.reranker.serve(1, waiting);
    }
    const std::string* names[] = {&state.llm.id, &state.embedder.id, &state.reranker.id};
    // Compares each pair once. The id of a model that was not loaded is empty and is skipped, or
    // two absent models would count as a clash.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = i + 1; k < 3; ++k)
            if (!names[i]->empty() && *names[i] == *names[k]) {
                std::fprintf(stderr, "zelko: two models are both named '%s'; give the main one --alias\n",
                             names[i]->c_str());
                return kExitUsage;
            }

    // A request that runs or waits at a gate holds a worker, so the workers cover every gate's places and
    // line, and a few refusals besides; GET requests have workers of their own.
    serve::TransportOptions transport;
    // With --parallel 4, --queue 16 and an embedding model this comes to 4 + (4 + 16) + (1 + 16) =
    // 41 workers. A null gate adds none.
    transport.workers = 4;
    for (const serve::AdmissionGate* gate :
         {state.llm.gate.get(), state.vision.gate.get(), state.embedder.gate.get(), state.reranker.gate.get()})
        if (gate != nullptr) transport.workers += gate->width() + waiting;
    transport.max_connections = state.options.max_connections;
    transport.body_limit = state.options.body_limit;
    transport.refusal_body = [&state](int status) { return serve::refusal_body(status, state.options.body_limit); };
    // These requests never reached the routing handler that notes a start time. The empty time
    // point makes log_request print 0.0 ms.
    transport.log = [](const std::string& method, const std::string& path, int status) {
        serve::log_request(method, path, status, {});
    };
    map_large_blocks();
    // Declared after state and so destroyed before it: the routes and the callbacks above hold
    // references to state.
    serve::TransportServer server(std::move(transport));
    serve::install_routes(server, state);
    // A signal that arrives before the watcher runs is not lost: it stays in g_stop_signal, and
    // the watcher's first test sees it.
    install_stop_handlers(on_stop_signal);
    // Both ways of binding end in one number, the port in use or a negative value on failure. With
    // --port 0 the line printed below is where the user learns which port was picked.
    const int port = state.options.port == 0 ? server.bind_to_any_port(state.options.host)
                                             : (server.bind_to_port(state.options.host, state.options.port)
                                                    ? state.options.port
                                                    : -1);
    if (port < 0) {
        std::fprintf(stderr, "zelko: cannot listen on %s:%d\n", state.options.host.c_str(), state.options.port);
        return kExitFailed;
    }
    server.widen_backlog();
    std::fprintf(stderr, "zelko: serving %s on http://%s:%d (%d request%s at once)\n", state.llm.id.c_str(),
                 state.options.host.c_str(), port, state.options.parallel, state.options.parallel == 1 ? "" : "s");
    // Compares the text of the address only, so any other spelling of a loopback address also gets
    // the warning. The server starts regardless.
    if (state.options.api_key.empty() && state.options.host != "127.0.0.1" && state.options.host != "localhost" &&
        state.options.host != "::1")
        std::fprintf(stderr, "zelko: warning: listening beyond this machine without --api-key\n");
    std::fflush(stderr);

    // Lets the watcher end when listening stops without a signal; otherwise the join below would
    // wait forever.
    std::atomic<bool> listening_done{false};
    // Polls every 50 ms, then stops things in order: running generations are told to end, the
    // gates turn away those in line (admit answers 503), and last the server stops. Requests still
    // generating or queued would otherwise hold their workers and delay the stop.
    std::thread watcher([&] {
        while (g_stop_signal == 0 && !listening_done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.stopping = true;  // generations in flight stop at their next token
        for (serve::AdmissionGate* gate :
             {state.llm.gate.get(), state.vision.gate.get(), state.embedder.gate.get(), state.reranker.gate.get()})
            if (gate != nullptr) gate->shutdown();
        server.stop();
    });
    server.listen_after_bind();
    listening_done = true;
    // Must come before any return from here on: the watcher uses locals of this function by
    // reference, and destroying a joinable std::thread terminates the program.
    watcher.join();
    server.close();
    if (const int signal_number = g_stop_signal.load(); signal_number != 0)
        std::fprintf(stderr, "zelko: stopping (signal %d)\n", signal_number);
    return kExitOk;
}

}  // namespace

// Flags are checked before zelko_init, so a usage error costs no loading. After a successful init
// every path reaches zelko_deinit, and by then serve_until_stopped has returned and released its
// models.
int run_serve(const Argv& argv) {
    std::unique_ptr<Args> args;
    int code = 0;
    if (!parse_command(argv, "zelko serve -m MODEL [options]",
                       "Serves the model over an OpenAI-compatible HTTP interface: /health, /v1/models,\n"
                       "/v1/chat/completions, /v1/completions, /v1/embeddings, /v1/rerank, and a chat page at /\n"
                       "(unless --no-webui). Stops on Ctrl-C or SIGTERM.",
                       serve_specs(), args, code))
        return code;
    const Context context = apply_common(*args);
    ModelSettings model;
    serve::ServerOptions options;
    try {
        read_model_settings(*args, context, model);
        read_server_options(*args, options);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "zelko: %s\n", error.message.c_str());
        return kExitUsage;
    }
    if (const int status = zelko_init(); status != ZELKO_SUCCESS) return report_failure(status, "zelko_init");
    code = serve_until_stopped(context, *args, model, options);
    if (const int status = zelko_deinit(); status != ZELKO_SUCCESS) {
        report_failure(status, "zelko_deinit");
        // A failed deinit changes only a successful result; an earlier failure keeps its own exit
        // code.
        if (code == kExitOk) code = kExitFailed;
    }
    return code;
}

}  // namespace zelko::cli
