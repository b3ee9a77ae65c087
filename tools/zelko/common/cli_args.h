// A small command-line parser: "--name value", "--name=value", flags, repeatable options, positionals.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelko::cli {

struct OptionSpec {
    std::string name;      // long name without dashes, e.g. "max-tokens"
    char short_name = 0;   // e.g. 'm', or 0
    bool takes_value = false;
    bool repeatable = false;
    std::string value_name;  // shown in help, e.g. "N"
    std::string help;
};

struct UsageError {
    std::string message;
};

class Args {
public:
    // Throws UsageError for unknown options, missing values, or repeated non-repeatable options.
    Args(const std::vector<OptionSpec>& specs, const std::vector<std::string>& argv);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::optional<std::string> get(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

    // Typed access; throw UsageError naming the option when the text is not a number.
    std::optional<int> get_int(const std::string& name) const;
    std::optional<float> get_float(const std::string& name) const;

private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positionals_;
};

std::string format_help(const std::string& usage, const std::string& summary, const std::vector<OptionSpec>& specs);

}  // namespace zelko::cli
