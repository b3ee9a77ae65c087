// Runs a parsed template: scopes, statements and expressions. Filters, tests, methods and the global
// functions live in builtins; this unit only walks the tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/ast.h"

namespace zelko::jinja {

struct Scope {
    std::vector<std::pair<std::string, Value>> vars;
    std::shared_ptr<Scope> parent;
    Value* find(std::string_view name);
    void set(const std::string& name, Value value);
};

class Renderer {
  public:
    Renderer(const Limits& limits, const nlohmann::ordered_json& context);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void run(const Node& root, Text& out);
    Value eval(const Expr& e);
    Value call(const Value& fn, CallArgs& args, int line, const std::string& construct);

    [[noreturn]] void fail(TemplateError::Kind kind, const std::string& message, int line,
                           const std::string& construct) const;
    [[noreturn]] void fail(const std::string& message) const; // runtime, at the construct being run
    void check_size(std::size_t size) const;                 // a string or list being built
    int line() const { return line_; }
    const std::string& construct() const { return construct_; }
    const Limits& limits() const { return limits_; }

  private:
    enum class Flow { normal, loop_break, loop_continue };

    Flow exec(const Body& body, Text& out);
    Flow exec(const Node& node, Text& out);
    Flow exec_loop(const Node& node, Text& out);
    void exec_assign(const Node& node);
    void define_macro(const Node& node);
    Value run_macro(const Node& node, const std::shared_ptr<Scope>& closure, CallArgs& args, const Value* caller);
    Value apply_filters(const Expr& chain, Value input); // a chain over a block's text: innermost a is null
    Value apply_filter_node(const Expr& filter, const Value& input);
    Value lookup(const std::string& name);
    Value eval_binary(const Expr& e);
    bool compare(const std::string& op, const Value& a, const Value& b);
    void emit(Text& out, const Text& piece);
    void unpack(Scope& scope, const std::vector<std::string>& targets, const Value& value);

    struct Enter; // a nested scope for the duration of a block

    const Limits& limits_;
    Value context_;
    std::shared_ptr<Scope> scope_;
    // Scopes a macro or caller block closes over. A macro lives in the scope it closes over (a cycle of
    // shared pointers), so the renderer empties these scopes when it ends.
    std::vector<std::shared_ptr<Scope>> closures_;
    std::size_t iterations_ = 0;
    std::size_t depth_ = 0;
    int line_ = 0;
    std::string construct_;
};

} // namespace zelko::jinja
