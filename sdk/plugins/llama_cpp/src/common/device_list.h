// The device list of a create record, "NAME[=WEIGHT][,NAME[=WEIGHT]...]": the names in the caller's order
// and, when the caller splits the layers itself, each name's share of them.
#pragma once

#include <string>
#include <vector>

namespace zelko::llama_plugin {

struct DeviceEntry {
    // Trimmed of spaces; may be empty (the caller of parse_device_list reports an unknown device).
    std::string name;
    // The entry as written, for error lines.
    std::string text;
    // The caller's share of the layers; meaningful only when the list is weighted.
    double weight = 0;
};

struct DeviceList {
    std::vector<DeviceEntry> entries;
    // Whether every entry carries a weight (else none does, and llama.cpp splits by free memory).
    bool weighted = false;
};

// Splits `text` at its commas (a comma at the end ends the list). ZELKO_SUCCESS, or ZELKO_ERROR_INVALID_INPUT
// (logged, naming the entry) when a weight is not a non-negative finite number, some entries are weighted
// and others not, every weight is 0, or the only entry is weighted (there is nothing to split).
int parse_device_list(const char* log_prefix, const char* text, DeviceList& list);

}  // namespace zelko::llama_plugin
