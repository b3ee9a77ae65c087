// The conversations every real template is rendered with: the shapes chat clients send.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jinjatest {

struct Conversation {
    std::string name;
    nlohmann::ordered_json context; // messages, tools, flags; bos/eos tokens are added by the caller
};

std::vector<Conversation> conversations();

} // namespace jinjatest
