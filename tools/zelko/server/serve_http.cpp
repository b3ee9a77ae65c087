// Routes of the server and what every request goes through: authentication, error bodies in the shape
// clients expect, and one log line.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "serve.h"
#include "system.h"
#include "web_files.h"

namespace zelko::cli::serve {

namespace {

thread_local Clock::time_point t_request_start{};
thread_local bool t_log_later = false;

// Compares without an early exit, so the time taken says nothing about where a guess went wrong.
bool same_secret(const std::string& given, const std::string& expected) {
    if (expected.empty()) return false;
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    return difference == 0;
}

bool authorized(const httplib::Request& request, const std::string& key) {
    const std::string header = request.get_header_value("Authorization");
    static const std::string kBearer = "Bearer ";
    if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) return false;
    return same_secret(header.substr(kBearer.size()), key);
}

using Handler = void (*)(const httplib::Request&, httplib::Response&, ServerState&);

// A body from which the server's heap keeps enough to be worth giving back.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

httplib::Server::Handler guarded(ServerState& state, Handler handler) {
    return [&state, handler](const httplib::Request& request, httplib::Response& response) {
        try {
            handler(request, response, state);
        } catch (const ApiError& error) {
            send_error(response, error);
        } catch (const std::bad_alloc&) {
            send_error(response, ApiError{500, "The server ran out of memory.", "server_error", "", ""});
        } catch (const std::exception& e) {
            send_error(response, ApiError{500, std::string("Internal server error: ") + e.what(), "server_error", "", ""});
        }
        // What parsing and counting a large body allocated is free again: its pages go back to the system
        // rather than staying with the thread that happened to serve it.
        if (request.body.size() >= kLargeBody) cli::return_free_memory();
    };
}

// Besides OpenAI's fields, each model lists what it is served for ("capabilities"), so that a client
// such as the chat page offers chat only with the chat model and images only when a projector is loaded.
json model_list(const ServerState& state) {
    json data = json::array();
    const auto add = [&](const auto& entry, json capabilities) {
        if (!entry) return;
        data.push_back({{"id", entry.id},
                        {"object", "model"},
                        {"created", state.created},
                        {"owned_by", "zelko"},
                        {"capabilities", std::move(capabilities)}});
    };
    json chat = json::array({"chat", "completion", "tools"});
    if (state.vision) chat.push_back("vision");
    add(state.llm, std::move(chat));
    add(state.embedder, json::array({"embedding"}));
    add(state.reranker, json::array({"rerank"}));
    return json{{"object", "list"}, {"data", std::move(data)}};
}

}  // namespace

Clock::time_point request_start() { return t_request_start; }

void log_later() { t_log_later = true; }

void log_request(const std::string& method, const std::string& path, int status, Clock::time_point start) {
    // A request refused before routing (a body over the limit) has no start time.
    const double ms =
        start == Clock::time_point{} ? 0.0 : std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::fprintf(stderr, "%s %s %d %.1f ms\n", method.c_str(), path.c_str(), status, ms);
}

void send_json(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(dump(body), "application/json");
}

std::string refusal_body(int status, std::size_t body_limit) {
    ApiError error{status, httplib::status_message(status), "invalid_request_error", "", ""};
    if (status == 413) {
        error.message = "The request body is larger than this server accepts (" + std::to_string(body_limit) + " bytes).";
        error.code = "request_too_large";
    } else if (status == 431) {
        error.message = "The request head is larger than this server accepts.";
        error.code = "request_too_large";
    } else if (status == 503) {
        error.message = "The server has no room for another connection.";
        error.type = "server_error";
        error.code = "server_busy";
    }
    return dump(error_body(error));
}

void send_error(httplib::Response& response, const ApiError& error) { send_json(response, error.status, error_body(error)); }

ApiError model_not_found(const std::string& requested) {
    return ApiError{404, "The model '" + requested + "' does not exist or is not served at this endpoint.",
                    "invalid_request_error", "model", "model_not_found"};
}

ApiError client_gone() {
    return ApiError{499, "The client closed the connection before its answer.", "invalid_request_error", "",
                    "client_closed_request"};
}

AdmissionPass admit(AdmissionGate& gate, const httplib::Request& request, httplib::Response& response) {
    AdmissionPass pass;
    switch (gate.enter(pass, [&request] { return request.is_connection_closed(); })) {
        case AdmissionGate::Outcome::kAdmitted: break;
        case AdmissionGate::Outcome::kFull:
            response.set_header("Retry-After", "1");
            throw ApiError{503, "The server is busy: every place for this model is taken and its queue is full.",
                           "server_error", "", "server_busy"};
        case AdmissionGate::Outcome::kShutdown:
            throw ApiError{503, "The server is shutting down.", "server_error", "", "shutting_down"};
        case AdmissionGate::Outcome::kCancelled: throw client_gone();
    }
    return pass;
}

void install_routes(httplib::Server& server, ServerState& state) {
    server.set_payload_max_length(state.options.body_limit);
    // A streamed token is a small write: without this, each waits for the client's delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([&state](const httplib::Request& request, httplib::Response& response) {
        t_request_start = Clock::now();
        t_log_later = false;  // a stream cut off by its client may have left it set on this thread
        if (state.options.api_key.empty() || request.path == "/health" ||
            (state.options.webui && request.method == "GET" && is_web_path(request.path)))
            return httplib::Server::HandlerResponse::Unhandled;
        if (authorized(request, state.options.api_key)) return httplib::Server::HandlerResponse::Unhandled;
        response.set_header("WWW-Authenticate", "Bearer");
        send_error(response, ApiError{401, "Incorrect API key provided. Pass it as 'Authorization: Bearer KEY'.",
                                      "invalid_request_error", "", "invalid_api_key"});
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
        send_json(response, 200, json{{"status", "ok"}});
    });
    server.Get("/v1/models", [&state](const httplib::Request&, httplib::Response& response) {
        send_json(response, 200, model_list(state));
    });
    server.Get("/v1/models/(.+)", [&state](const httplib::Request& request, httplib::Response& response) {
        for (const auto& item : model_list(state)["data"])
            if (item["id"] == request.matches[1].str()) return send_json(response, 200, item);
        send_error(response, ApiError{404, "The model '" + request.matches[1].str() + "' does not exist.",
                                      "invalid_request_error", "model", "model_not_found"});
    });
    server.Post("/v1/chat/completions", guarded(state, handle_chat));
    server.Post("/v1/completions", guarded(state, handle_completions));
    server.Post("/v1/embeddings", guarded(state, handle_embeddings));
    server.Post("/v1/rerank", guarded(state, handle_rerank));
    if (state.options.webui) install_web_routes(server);

    // Whatever the library answers by itself (unknown route, body too large, bad HTTP) gets an error body
    // in the same shape as ours.
    server.set_error_handler([&state](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return;
        ApiError error{response.status, httplib::status_message(response.status), "invalid_request_error", "", ""};
        if (response.status == 404) {
            error.message = "Unknown request URL: " + request.method + " " + request.path + ".";
            error.code = "unknown_url";
        } else if (response.status == 405) {
            error.message = "Method " + request.method + " is not allowed for " + request.path + ".";
        } else if (response.status == 413) {
            return send_json(response, 413, json::parse(refusal_body(413, state.options.body_limit)));
        } else if (response.status >= 500) {
            error.type = "server_error";
        }
        send_error(response, error);
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        send_error(response, ApiError{500, "Internal server error.", "server_error", "", ""});
    });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        const auto start = t_request_start;
        t_request_start = {};
        if (std::exchange(t_log_later, false)) return;
        log_request(request.method, request.path, response.status, start);
    });
}

}  // namespace zelko::cli::serve
