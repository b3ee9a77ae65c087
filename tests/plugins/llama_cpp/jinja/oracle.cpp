/*
 * Renders test cases with Python's Jinja2 in a child process, giving the tests a reference for the
 * engine's output. The cases go out in a temporary JSON file, the script's standard output comes
 * back through a pipe, and each element of its JSON array becomes one OracleResult in the same
 * order. run_oracle passes kFixedNow to the Python side alone, so fix_engine_clock must run before
 * the engine renders.
 */
#include "oracle.h"

#include "jinja/builtins.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace jinjatest {

void fix_engine_clock() {
    zelko::jinja::set_clock([] { return static_cast<std::time_t>(kFixedNow); });
}

std::vector<OracleResult> run_oracle(const nlohmann::ordered_json& cases) {
    namespace fs = std::filesystem;
    std::random_device seed;
    const fs::path input = fs::temp_directory_path() / ("zelko-jinja-" + std::to_string(seed()) + ".json");
    {
        // The inner scope closes the file, which flushes it, before the command reads it.
        std::ofstream out(input, std::ios::binary);
        out << cases.dump();
    }
    const std::string command = "ZELKO_JINJA_NOW=" + std::to_string(kFixedNow) + " python3 " ZELKO_JINJA_ORACLE " '" +
                                input.string() + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    fs::remove(input);
    std::vector<OracleResult> results;
    // With exceptions off, empty or malformed output parses to a discarded value, which is not an
    // array and so takes the failure path below.
    const auto parsed = nlohmann::json::parse(output, nullptr, false);
    if (!parsed.is_array() || parsed.size() != cases.size()) {
        ADD_FAILURE() << "the Jinja2 oracle gave no usable answer: " << output.substr(0, 500);
        return results;
    }
    for (const auto& r : parsed) {
        OracleResult o;
        o.ok = r.contains("text");
        if (o.ok) {
            o.text = r["text"].get<std::string>();
        } else {
            o.error = r["error"].get<std::string>();
            o.message = r["message"].get<std::string>();
        }
        results.push_back(std::move(o));
    }
    return results;
}

} // namespace jinjatest
