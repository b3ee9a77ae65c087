// Python's str operations on UTF-8 text that keep caller-data spans: whitespace as str.isspace() sees
// it, strip, split, replace, case mapping (ASCII letters; other letters are left as they are).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/value.h"

namespace zelko::jinja {

std::size_t space_at(std::string_view s, std::size_t i);     // byte length of a whitespace code point at i, or 0
std::size_t space_before(std::string_view s, std::size_t i); // the same for the code point ending at i
Text strip(const Text& t, const std::optional<std::string>& chars, bool left, bool right);
std::vector<Text> split(const Text& t, const std::optional<std::string>& sep, std::int64_t maxsplit);
Text replace(const Text& t, const std::string& old, const Text& with, std::int64_t count);
Text upper(const Text& t);
Text lower(const Text& t);
Text capitalize(const Text& t);
Text python_title(const Text& t); // str.title()
Text jinja_title(const Text& t);  // the title filter: words start after "-", whitespace, "(", "{", "[", "<"

} // namespace zelko::jinja
