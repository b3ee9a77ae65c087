// The chat page: its files served from the program's own bytes, under a policy that lets the page load
// nothing but those files and talk to nothing but this server.
#include <httplib.h>

#include <string_view>

#include "web_files.h"

namespace zelko::cli::serve {

namespace {

// Scripts and styles only from the page's own files (no inline code, so model text that slipped into
// the document could not run), images only from the page itself or pasted data, requests only back here.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const char* content_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

std::string web_path(const WebFile& file) {
    const std::string_view name = file.name;
    return name == "index.html" ? "/" : "/" + std::string(name);
}

}  // namespace

bool is_web_path(const std::string& path) {
    for (const WebFile& file : web_files())
        if (web_path(file) == path) return true;
    return false;
}

void install_web_routes(httplib::Server& server) {
    for (const WebFile& file : web_files()) {
        std::string pattern;  // a route is a regular expression: the dot of "app.js" must match only itself
        for (const char c : web_path(file)) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
        server.Get(pattern, [&file](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Security-Policy", kPolicy);
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("Referrer-Policy", "no-referrer");
            // The page is small and changes with the program: always ask, never serve a stale copy.
            response.set_header("Cache-Control", "no-cache");
            response.set_content(reinterpret_cast<const char*>(file.bytes), file.size, content_type(file.name));
        });
    }
}

}  // namespace zelko::cli::serve
