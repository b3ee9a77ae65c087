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
#include "serve_pool.h"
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
    std::string api_key;     // empty: no authentication
    int default_max_tokens = 0;  // 0: the runtime's default
    std::string grammar;         // GBNF for answers whose request sets no response_format; empty: none
    bool webui = true;           // the chat page at /
};

// One model that requests name in their "model" field.
struct ModelEntry {
    std::string id;  // empty when not loaded
    std::string path;
};

struct ServerState {
    ServerOptions options;
    int64_t created = 0;  // start time, Unix seconds

    ModelEntry llm;
    std::unique_ptr<HandlePool> pool;
    int32_t vocab_size = 0;

    // With --mmproj: one vision handle for requests that carry images, one request at a time.
    zelko_VLM* vision_handle = nullptr;
    std::mutex vision_mutex;

    ModelEntry embedder;
    zelko_Embedding* embedding_handle = nullptr;
    std::unique_ptr<Vocabulary> embedding_vocabulary;
    std::mutex embedding_mutex;  // calls on one embedding handle must not overlap

    ModelEntry reranker;
    zelko_Embedding* rerank_handle = nullptr;
    std::mutex rerank_mutex;

    std::atomic<bool> stopping{false};  // set on SIGINT/SIGTERM: generations stop at the next token
};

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
void send_error(httplib::Response& response, const ApiError& error);
// 404 for a model name this server does not serve at that endpoint.
void check_model(const ModelEntry& entry, const std::string& requested);

}  // namespace zelko::cli::serve
