/*
 * Turns an argument list into option values and positionals, driven by a table of option specs
 * that also produces the help text. All parsing happens in the constructor, which stores each
 * value under the option's long name; the getters then only look values up, and the typed ones
 * convert the last value on demand. Bad input ends in a thrown UsageError, so a number is checked
 * only when its typed getter is called.
 */
#include "cli_args.h"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace zelko::cli {

namespace {

const OptionSpec* find_long(const std::vector<OptionSpec>& specs, const std::string& name) {
    for (const auto& spec : specs)
        if (spec.name == name) return &spec;
    return nullptr;
}

const OptionSpec* find_short(const std::vector<OptionSpec>& specs, char name) {
    for (const auto& spec : specs)
        if (spec.short_name != 0 && spec.short_name == name) return &spec;
    return nullptr;
}

}  // namespace

Args::Args(const std::vector<OptionSpec>& specs, const std::vector<std::string>& argv) {
    bool only_positionals = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // A lone "-" and an empty string count as positionals, as does everything after "--".
        if (only_positionals || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        const OptionSpec* spec = nullptr;
        std::optional<std::string> inline_value;
        std::string shown = arg;
        if (arg.rfind("--", 0) == 0) {
            std::string name = arg.substr(2);
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
                shown = "--" + name;
            }
            spec = find_long(specs, name);
        } else if (arg.size() == 2) {
            // Short options cannot be bundled or carry an attached value: "-vv" and "-n5" have
            // other lengths, leave spec null and are reported as unknown.
            spec = find_short(specs, arg[1]);
        }
        if (spec == nullptr) throw UsageError{"unknown option " + shown};
        std::string value;
        if (spec->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else {
                if (i + 1 >= argv.size()) throw UsageError{"option " + shown + " needs a value"};
                // The next argument is taken unseen, even when it starts with a dash; this is what
                // lets "--gpu-layers -1" work.
                value = argv[++i];
            }
        } else if (inline_value) {
            throw UsageError{"option " + shown + " takes no value"};
        }
        // Keyed by the long name, so "-m a --model b" counts as given twice. A flag stores an
        // empty string per use, which makes the list's size its number of occurrences.
        auto& slot = values_[spec->name];
        if (!slot.empty() && !spec->repeatable) throw UsageError{"option --" + spec->name + " given twice"};
        slot.push_back(std::move(value));
    }
}

std::optional<std::string> Args::get(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> Args::all(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<int> Args::get_int(const std::string& name) const {
    const auto text = get(name);
    if (!text) return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // "12x" fails because parsing stops at the x; "3000000000" fits a 64-bit long but exceeds
    // INT32_MAX, so the range is checked before narrowing.
    if (text->empty() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        throw UsageError{"option --" + name + " expects an integer, got '" + *text + "'"};
    return static_cast<int>(value);
}

std::optional<float> Args::get_float(const std::string& name) const {
    const auto text = get(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const float value = std::strtof(text->c_str(), &end);
    // strtof accepts "inf" and "nan" and turns "1e99" into infinity; the finite check rejects all
    // three.
    if (text->empty() || *end != '\0' || !std::isfinite(value))
        throw UsageError{"option --" + name + " expects a number, got '" + *text + "'"};
    return value;
}

std::string format_help(const std::string& usage, const std::string& summary, const std::vector<OptionSpec>& specs) {
    std::ostringstream out;
    out << "usage: " << usage << "\n\n" << summary << "\n";
    if (!specs.empty()) out << "\noptions:\n";
    for (const auto& spec : specs) {
        std::string left = "  ";
        left += spec.short_name ? std::string("-") + spec.short_name + ", " : "    ";
        left += "--" + spec.name;
        if (spec.takes_value) left += " " + (spec.value_name.empty() ? std::string("VALUE") : spec.value_name);
        // Help texts start at column 30. "  -n, --max-tokens N" has 20 characters and is padded; a
        // longer left part gets two spaces instead.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "  ";
        out << left << spec.help << (spec.repeatable ? " (repeatable)" : "") << "\n";
    }
    return out.str();
}

}  // namespace zelko::cli
