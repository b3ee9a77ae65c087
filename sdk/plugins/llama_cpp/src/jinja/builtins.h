// Jinja2's filters and tests, the methods of strings, dicts and lists, and the global functions, as
// real chat templates use them. Everything here reads values and makes new ones: nothing is changed in
// place except a namespace's attributes (by the {% set %} statement, not here).
#pragma once

#include <ctime>
#include <string>

#include "jinja/renderer.h"

namespace zelko::jinja {

Value apply_filter(Renderer& r, const std::string& name, const Value& input, CallArgs& args);
bool apply_test(Renderer& r, const std::string& name, const Value& input, CallArgs& args);
// obj.name (attribute first, then item) and obj[key] (item first, then attribute), as Jinja2 reads them.
Value get_attribute(Renderer& r, const Value& obj, const std::string& name);
Value get_item(Renderer& r, const Value& obj, const Value& key);
Value slice(Renderer& r, const Value& obj, const Value& start, const Value& stop, const Value& step);
// The names the template sees when neither it nor the context defines them.
Value global_function(const std::string& name);
// The clock strftime_now reads (std::time by default); tests fix it to compare renders made at
// different moments. Set it before rendering, not while renders run.
using Clock = std::time_t (*)();
void set_clock(Clock clock);
// Items of a value a for loop or a filter iterates: list items, dict keys, string characters.
std::vector<Value> iterate(Renderer& r, const Value& v);
// Python's json.dumps(v, ensure_ascii=False, indent=indent); caller strings stay data.
Text to_json(Renderer& r, const Value& v, const std::string* indent, bool sort_keys,
             const std::string& item_separator, const std::string& key_separator);

} // namespace zelko::jinja
