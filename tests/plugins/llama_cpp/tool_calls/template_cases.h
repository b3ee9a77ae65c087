// The real templates' folder and their renderings of a past tool call (render_tool_calls.py, Python's
// Jinja2), shared by the parser and the grammar tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tool_call_test {

// $ZELKO_SHARED_MODELS/../templates, or "" when the variable is not set.
inline std::string templates_dir() {
    const char* models = std::getenv("ZELKO_SHARED_MODELS");
    return models != nullptr && *models != '\0' ? std::string(models) + "/../templates" : std::string();
}

// The JSON the renderer prints, or "" when python3 with jinja2 or the templates are missing.
inline std::string rendered_cases() {
    const std::string dir = templates_dir();
    if (dir.empty()) return "";
    const std::string command = "python3 " ZELKO_TEST_SOURCE_DIR "/render_tool_calls.py '" + dir + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    return pclose(pipe) == 0 ? out : "";
}

}  // namespace tool_call_test
