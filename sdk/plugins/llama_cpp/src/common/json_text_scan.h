// Walking JSON text a character at a time while knowing whether it is inside a string: enough to find
// where a value ends, or how deep it nests, without parsing it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelko::llama_plugin {

class JsonTextScan {
public:
    // text[i] when it is outside every string, else 0; an escape inside a string moves `i` past the
    // escaped character.
    char structural(std::string_view text, std::size_t& i) {
        const char c = text[i];
        if (in_string_) {
            if (c == '\\') ++i;
            else if (c == '"') in_string_ = false;
            return 0;
        }
        if (c == '"') {
            in_string_ = true;
            return 0;
        }
        return c;
    }

private:
    bool in_string_ = false;
};

}  // namespace zelko::llama_plugin
