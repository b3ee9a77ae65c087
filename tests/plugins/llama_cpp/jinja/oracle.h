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

// Each case: {"template": TEXT} or {"template_file": PATH}, and "context". Fails the test (and returns
// an empty list) when python3 or Jinja2 cannot be run.
std::vector<OracleResult> run_oracle(const nlohmann::ordered_json& cases);

} // namespace jinjatest
