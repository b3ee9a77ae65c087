// zelko's own Jinja engine for chat templates: the subset of Jinja2 that real model templates use,
// rendered the way model tooling renders them (trim_blocks, lstrip_blocks, loop controls, a tojson that
// keeps non-ASCII text, raise_exception and strftime_now). It is sandboxed: there is no include, import,
// extends or file access, no method that changes a value (only namespace attributes may be set), and
// every render is bounded by Limits.
//
// What the caller passed in (every string value of the context) stays marked as caller data in the
// output: Rendered::data_spans lists the byte ranges of the text that came from it, through
// concatenation, slicing, filters and methods. Text the template writes itself is never data.
//
// A Template is immutable after parse; render may be called from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelko::jinja {

struct Limits {
    std::size_t recursion = 64;                   // nested macro calls (and caller blocks)
    std::size_t loop_iterations = 1'000'000;      // loop bodies run in one render, all loops together
    std::size_t output_bytes = 16u * 1024 * 1024; // the rendered text, and any one string or list built
};

using Span = std::pair<std::size_t, std::size_t>; // [begin, end) byte offsets

struct Rendered {
    std::string text;
    std::vector<Span> data_spans; // sorted, disjoint, never adjacent
};

class TemplateError : public std::runtime_error {
  public:
    enum class Kind {
        syntax,      // the text is not a template this engine reads
        unsupported, // a construct the engine refuses (include, import, unsafe method ...)
        runtime,     // an evaluation failed (undefined value used, type error ...)
        limit,       // a Limits bound was reached
        raised,      // the template called raise_exception(message)
    };
    TemplateError(Kind kind, std::string message, int line, std::string construct);
    Kind kind() const { return kind_; }
    int line() const { return line_; }                             // 1-based line of the construct
    const std::string& construct() const { return construct_; }    // e.g. "for", "filter tojson"
    const std::string& message() const { return message_; }        // without line and construct
  private:
    Kind kind_;
    std::string message_;
    int line_;
    std::string construct_;
};

struct Node;

class Template {
  public:
    // Throws TemplateError (syntax or unsupported).
    static Template parse(std::string_view source);
    // Throws TemplateError; a raise_exception from the template has kind raised and its message.
    Rendered render(const nlohmann::ordered_json& context, const Limits& limits = {}) const;

  private:
    std::shared_ptr<const Node> root_;
};

} // namespace zelko::jinja
