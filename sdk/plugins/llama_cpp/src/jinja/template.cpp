// The public face of the engine: parse once, render many times.
#include "jinja/template.h"

#include "jinja/ast.h"
#include "jinja/renderer.h"

namespace zelko::jinja {

// The base class is built first, so what() reads message and construct before the member
// initialisers move them away.
TemplateError::TemplateError(Kind kind, std::string message, int line, std::string construct)
    : std::runtime_error(message + " (line " + std::to_string(line) + ", " + construct + ")"),
      kind_(kind), message_(std::move(message)), line_(line), construct_(std::move(construct)) {}

Template Template::parse(std::string_view source) {
    Template t;
    t.root_ = parse_template(source);
    return t;
}

// The Renderer lives for one call and root_ is only read, so renders of one Template share no
// changing state.
Rendered Template::render(const nlohmann::ordered_json& context, const Limits& limits) const {
    Renderer renderer(limits, context);
    Text out;
    renderer.run(*root_, out);
    return Rendered{std::move(out.s), std::move(out.data)};
}

} // namespace zelko::jinja
