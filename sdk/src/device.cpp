// Device alias resolution: a fixed rule table of this build, independent of any plug-in.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_support.h"
#include "last_error.h"
#include "zelko/internal/logging.h"

namespace {

// One row of the alias table. An unset optional means the row has no say: `device` then stays null
// in the output and `n_gpu_layers` keeps the number the caller asked for. A set one overrides it,
// even when its value is 0.
struct DeviceRule {
    const char* alias;
    std::optional<const char*> device;
    std::optional<std::int32_t> n_gpu_layers;
    const char* note;
};

// Aliases must be written in lower case, because `equals_lowered` lowers only the caller's side of
// the comparison. The "gpu" row has to exist, since an empty alias and "auto" are both turned into
// it.
const DeviceRule kRules[] = {
    {"cpu", std::nullopt, 0, nullptr},
    {"gpu", std::nullopt, std::nullopt, nullptr},
    {"npu", std::nullopt, std::nullopt, "no NPU backend in this build; using the backend's default device"},
    {"hybrid", std::nullopt, std::nullopt, "no hybrid scheduling in this build; using the backend's default device"},
};

constexpr std::string_view kTrimmed = " \t\n\r";

// Returns a view into the same characters, so it is valid only as long as they are. For " GPU\n",
// first is 1 and last is 3, giving substr(1, 3), "GPU". Text that is all blanks gives an empty
// view.
std::string_view trim(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(kTrimmed);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

// The cast to unsigned char matters: std::tolower is undefined for a negative value other than
// EOF, which a plain char above 127 can be.
char lower(char c) noexcept { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Compares without building a lowered copy, so resolution never allocates for long aliases.
bool equals_lowered(std::string_view alias, std::string_view rule) noexcept {
    // Equal sizes are what keep `rule[i]` in range below.
    if (alias.size() != rule.size()) return false;
    for (std::size_t i = 0; i < alias.size(); ++i) {
        if (lower(alias[i]) != rule[i]) return false;
    }
    return true;
}

// `text` must not be null. The copy includes the terminator and comes from malloc; the result is
// null when malloc fails.
char* heap_copy(const char* text) noexcept {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

std::string lowered_copy(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = lower(c);
    return lowered;
}

}  // namespace

int zelko_resolve_device(const zelko_ResolveDeviceInput* in, zelko_ResolveDeviceOutput* out) {
    // Cleared ahead of the checks, so a call refused for a null `in` still leaves null pointers in
    // a valid output.
    if (out != nullptr) {
        out->device = nullptr;
        out->n_gpu_layers = 0;
        out->note = nullptr;
    }
    if (out == nullptr || in == nullptr) {
        ZELKO_ERROR("resolve_device: null input/output");
        return zelko::bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "resolve_device", "input or output is NULL");
    }
    // Set before the alias is looked up, so a rule without a layer count keeps it: a request for
    // 99 stays 99 with "gpu" and becomes 0 with "cpu".
    out->n_gpu_layers = in->n_gpu_layers;
    if (in->plugin_id == nullptr) {
        ZELKO_ERROR("resolve_device: plugin_id is null");
        return zelko::bridge::refuse(ZELKO_ERROR_INVALID_INPUT, "resolve_device", "plugin_id is null");
    }

    // A string_view must not be built from a null pointer, so a missing alias becomes an empty
    // view and takes the default below.
    std::string_view alias = trim(in->device_alias != nullptr ? std::string_view(in->device_alias) : std::string_view());
    if (alias.empty() || equals_lowered(alias, "auto")) alias = "gpu";

    const DeviceRule* rule = nullptr;
    for (const DeviceRule& candidate : kRules) {
        if (equals_lowered(alias, candidate.alias)) {
            rule = &candidate;
            break;
        }
    }
    if (rule == nullptr) {
        // Building the message allocates and may throw, which must not leave this C entry point.
        try {
            const std::string why = "unknown alias '" + lowered_copy(alias) + "'";
            ZELKO_ERROR("resolve_device: {}", why);
            return zelko::bridge::refuse(ZELKO_ERROR_UNKNOWN_DEVICE, "resolve_device", why.c_str());
        } catch (...) {
            // No memory for the message; the status still tells the caller.
            zelko::clear_last_error();
            return ZELKO_ERROR_UNKNOWN_DEVICE;
        }
    }

    if (rule->device) out->device = heap_copy(*rule->device);
    if (rule->n_gpu_layers) out->n_gpu_layers = *rule->n_gpu_layers;
    if (rule->note != nullptr) out->note = heap_copy(rule->note);
    return ZELKO_SUCCESS;
}
