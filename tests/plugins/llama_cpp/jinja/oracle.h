// Python's Jinja2, run at test time, as the reference renderer (jinja_oracle.py beside this file).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jinjatest {

struct OracleResult {
    bool ok = false;
    std::string text;    // the rendered text when ok
    std::string error;   // "raised" (raise_exception) or the Python exception's class
    std::string message;
};

// The moment both renderers take for strftime_now: 2024-07-26 12:00 UTC (the same date in every time
// zone within eleven hours of UTC). fix_engine_clock() sets it for the engine.
constexpr long long kFixedNow = 1721995200;
void fix_engine_clock();

// Each case: {"template": TEXT} or {"template_file": PATH}, and "context". Fails the test (and returns
// an empty list) when python3 or Jinja2 cannot be run.
std::vector<OracleResult> run_oracle(const nlohmann::ordered_json& cases);

} // namespace jinjatest
