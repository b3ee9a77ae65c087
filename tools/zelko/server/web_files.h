// The chat page's files (HTML, CSS, JavaScript), compiled into the program from tools/zelko/webui/ by
// embed_files.cmake, and the routes that serve them.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace zelko::cli::serve {

struct WebFile {
    const char* name;  // file name, as in tools/zelko/webui/
    const unsigned char* bytes;
    std::size_t size;
};

// Every file of the page; static storage.
std::span<const WebFile> web_files();

// True for the paths the page is served at ("/" and "/NAME" for each file but index.html): they are
// public like /health, since a browser loads them before it can know any API key.
bool is_web_path(const std::string& path);

// GET routes for the page, each answer with the page's Content-Security-Policy and nosniff.
void install_web_routes(httplib::Server& server);

}  // namespace zelko::cli::serve
