/*
 * Reads a comma-separated device list in one pass, then checks the rules that need the whole list,
 * such as all entries or none having a weight. A failed call may leave entries in the list, so its
 * contents count only on success.
 */
#include "common/device_list.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "zelko/common.h"
#include "zelko/internal/logging.h"

namespace zelko::llama_plugin {
namespace {

// Removes spaces only, not tabs. For "  gpu0 " the first kept index is 2 and the last is 5, giving
// length 4.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The whole of `text` as a non-negative finite number (from_chars: no locale, no sign, no hexadecimal).
bool read_weight(std::string_view text, double& weight) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), weight);
    // Comparing `end` rejects trailing characters, as in "2x". from_chars also reads "inf", "nan"
    // and "-1", which the last two tests turn away.
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(weight) && weight >= 0;
}

}  // namespace

int parse_device_list(const char* log_prefix, const char* text, DeviceList& list) {
    list = DeviceList{};
    std::string_view rest = text != nullptr ? text : "";
    std::size_t weights = 0;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // "a,b," gives two entries, because nothing is left after the last comma, while "a,,b"
        // gives three with an empty one in the middle.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        DeviceEntry entry;
        entry.text = std::string(trimmed(item));
        const std::size_t equals = item.find('=');
        entry.name = std::string(trimmed(item.substr(0, equals)));
        if (equals != std::string_view::npos) {
            // Only the first "=" splits the entry, so "a=1=2" has the weight text "1=2" and is
            // rejected.
            const std::string_view weight = trimmed(item.substr(equals + 1));
            if (!read_weight(weight, entry.weight)) {
                ZELKO_ERROR("{}: device '{}': the weight '{}' is not a non-negative finite number", log_prefix,
                            entry.text, weight);
                return ZELKO_ERROR_INVALID_INPUT;
            }
            ++weights;
        }
        list.entries.push_back(std::move(entry));
    }
    // Plain names are done here, as is a null or empty text, which gives no entries.
    if (weights == 0) return ZELKO_SUCCESS;
    // A weight is written as "=", which no device name contains.
    for (const DeviceEntry& entry : list.entries) {
        if (entry.text.find('=') == std::string::npos) {
            ZELKO_ERROR("{}: device '{}' has no weight; give every listed device a weight or none", log_prefix,
                        entry.text);
            return ZELKO_ERROR_INVALID_INPUT;
        }
    }
    if (list.entries.size() == 1) {
        ZELKO_ERROR("{}: device '{}': a weight shares the layers among two or more listed devices", log_prefix,
                    list.entries.front().text);
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // Single zeros are allowed: "a=0,b=1" passes and "a=0,b=0" does not.
    bool any = false;
    for (const DeviceEntry& entry : list.entries) any = any || entry.weight > 0;
    if (!any) {
        ZELKO_ERROR("{}: device list '{}': every weight is 0; at least one device needs a share of the layers",
                    log_prefix, text);
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // Set last, so a weighted list has passed every check above.
    list.weighted = true;
    return ZELKO_SUCCESS;
}

}  // namespace zelko::llama_plugin
