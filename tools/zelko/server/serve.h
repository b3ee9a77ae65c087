// The state shared by the server's request handlers, and the handlers themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cli_common.h"
#include "openai_json.h"
#include "admission_gate.h"
#include "call_threads.h"
#include "model_handles.h"
#include "zelko/zelko.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zelko::cli::serve {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    int parallel = 1;
    std::size_t max_waiting = 16;
    std::size_t body_limit = 16u << 20;
    std::size_t max_connections = 512;
    std::string api_key;     // empty: no authentication
    int default_max_tokens = 0;  // 0: the runtime's default
    std::string grammar;         // GBNF for answers whose request sets no response_format; empty: none
    bool webui = true;           // the chat page at /
};

// One model this server serves: its name in requests' "model" field, its owned handle, and the gate that
// every request on it passes (the handle's own limit on calls at once, and a bounded line before it).
template <typename Handle>
struct ServedModel {
    std::string id;  // empty when not served
    std::string path;
    Handle handle;
    std::unique_ptr<AdmissionGate> gate;
    std::unique_ptr<CallThreads> threads;  // as many as the gate lets run; the last member: gone first

    explicit operator bool() const { return !id.empty(); }
    void serve(std::size_t width, std::size_t waiting) {
        gate = std::make_unique<AdmissionGate>(width, waiting);
        threads = std::make_unique<CallThreads>(width);
    }
};

struct ServerState {
    ServerOptions options;
    int64_t created = 0;  // start time, Unix seconds

    // Chat and completions; with --parallel N one handle with N sequences, its gate N wide.
    ServedModel<LlmModel> llm;
    int32_t vocab_size = 0;
    int32_t context_length = 0;  // tokens each request may use: prompt and answer together

    // With --mmproj, requests that carry images, under the chat model's name.
    ServedModel<VlmModel> vision;

    // Calls on one embedding handle must not overlap: their gates are one wide.
    ServedModel<EmbeddingModel> embedder;
    std::unique_ptr<Vocabulary> embedding_vocabulary;
    int32_t embedding_context = 0;  // 0: the file does not say
    ServedModel<EmbeddingModel> reranker;

    std::atomic<bool> stopping{false};  // set on SIGINT/SIGTERM: generations stop at the next token
};

// Passes `gate` or throws the 503 (with Retry-After) for a full line or a stopping server; a request whose
// client left while it waited gets ApiError 499, which nobody reads.
AdmissionPass admit(AdmissionGate& gate, const httplib::Request& request, httplib::Response& response);
// The 499 for a request whose client has gone before its work began.
ApiError client_gone();

// Routes, authentication, the body limit, error bodies and the request log.
void install_routes(httplib::Server& server, ServerState& state);

void handle_chat(const httplib::Request& request, httplib::Response& response, ServerState& state);
void handle_completions(const httplib::Request& request, httplib::Response& response, ServerState& state);
void handle_embeddings(const httplib::Request& request, httplib::Response& response, ServerState& state);
void handle_rerank(const httplib::Request& request, httplib::Response& response, ServerState& state);

// The request log: one line per request with its method, path, status and duration. A streamed answer
// outlives its handler, so it logs itself when the stream ends (log_later marks it).
using Clock = std::chrono::steady_clock;
Clock::time_point request_start();
void log_later();
void log_request(const std::string& method, const std::string& path, int status, Clock::time_point start);

void send_json(httplib::Response& response, int status, const json& body);
// The error body of an answer the transport gives by itself (413, 431, 503).
std::string refusal_body(int status, std::size_t body_limit);
void send_error(httplib::Response& response, const ApiError& error);
ApiError model_not_found(const std::string& requested);
// 404 for a model name this server does not serve at that endpoint.
template <typename Handle>
void check_model(const ServedModel<Handle>& model, const std::string& requested) {
    if (!model || requested != model.id) throw model_not_found(requested);
}

}  // namespace zelko::cli::serve
